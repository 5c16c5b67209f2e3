#include "platform/linux/clipboard_pasteboard.h"

#include <QClipboard>
#include <QGuiApplication>

ClipboardPasteboard::ClipboardPasteboard(QObject* parent)
    : QObject(parent), clipboard(QGuiApplication::clipboard()) {
    connect(clipboard, &QClipboard::changed, this, [this](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard) {
            forgetHeld();
            clipboardChanged();
        }
    });
}

// Every question Qt puts to the X clipboard begins with a round trip for its
// owner, and a run asks several in a row (formats, text, the password mark).
// Qt itself takes in a new owner, and forgets the formats it keeps, only from
// the event loop; so until the loop turns the answers cannot change, and they
// are asked once. The program's own writes, and a change Qt reports, drop
// them at once.
const QMimeData* ClipboardPasteboard::heldData() const {
    // Also asked again when Qt has deleted its own data meanwhile.
    if (!held) {
        formats.reset();
        held = const_cast<QMimeData*>(clipboard->mimeData(QClipboard::Clipboard));
        if (held && !forgetQueued) {
            forgetQueued = true;
            QMetaObject::invokeMethod(
                const_cast<ClipboardPasteboard*>(this),
                [this] {
                    forgetQueued = false;
                    forgetHeld();
                },
                Qt::QueuedConnection);
        }
    }
    return held.data();
}

QStringList ClipboardPasteboard::heldFormats() const {
    const QMimeData* data = heldData();
    if (!data)
        return {};
    if (!formats)
        formats = data->formats();
    return *formats;
}

void ClipboardPasteboard::forgetHeld() const {
    held.clear();
    formats.reset();
}

qint64 ClipboardPasteboard::changeCount() const {
    return count;
}

std::optional<QString> ClipboardPasteboard::string() const {
    const QMimeData* data = heldData();
    if (!data)
        return std::nullopt;
    // The text first, in one read and one conversion; asking the owner for its
    // formats is needed only to tell an empty text from none.
    QString text = data->text();
    if (text.isEmpty() && !data->hasText())
        return std::nullopt;
    return text;
}

bool ClipboardPasteboard::offersString() const {
    // The owner's list of formats, which reading the text asks for anyway
    // and Qt keeps for that read.
    const QStringList offered = heldFormats();
    return offered.contains(QStringLiteral("text/plain")) ||
           offered.contains(QStringLiteral("text/plain;charset=utf-8"));
}

bool ClipboardPasteboard::isMarkedSecret() const {
    const QString hint = QStringLiteral("x-kde-passwordManagerHint");
    // Only a copy that carries the mark costs a transfer.
    if (!heldFormats().contains(hint))
        return false;
    const QMimeData* data = heldData();
    return data && data->data(hint).trimmed() == "secret";
}

bool ClipboardPasteboard::holdsStaleOwnWrite() const {
    return mayMissCopies && ownData && clipboard->mimeData(QClipboard::Clipboard) == ownData.data();
}

bool ClipboardPasteboard::holdsWrite(const QString& written) const {
    // Qt answers from its own data while it owns the selection: no transfer.
    const QMimeData* current = clipboard->mimeData(QClipboard::Clipboard);
    return ownData && current == ownData.data() && current->text() == written;
}

void ClipboardPasteboard::setMayMissCopies(bool may) {
    mayMissCopies = may;
}

void ClipboardPasteboard::clearContents() {
    forgetHeld();
    ++count;
    writing = true;
    ownData.clear();
    clipboard->clear(QClipboard::Clipboard);
    writing = false;
    // Until someone writes, a late report of the clear is still ours.
    ownClear = true;
}

void ClipboardPasteboard::setString(const QString& text) {
    forgetHeld();
    ++count;
    auto* data = new QMimeData;
    data->setText(text);
    writing = true;
    ownData = data;
    ownClear = false;
    clipboard->setMimeData(data, QClipboard::Clipboard);
    writing = false;
}

bool ClipboardPasteboard::isOwnWrite() const {
    if (writing)
        return true;
    const QMimeData* current = clipboard->mimeData(QClipboard::Clipboard);
    if (ownData && current == ownData.data())
        return true;
    return ownClear && (!current || current->formats().isEmpty());
}

void ClipboardPasteboard::clipboardChanged() {
    if (isOwnWrite())
        return;
    ownClear = false;
    ++count;
}
