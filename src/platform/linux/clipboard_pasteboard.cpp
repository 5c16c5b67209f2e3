#include "platform/linux/clipboard_pasteboard.h"

#include <QClipboard>
#include <QGuiApplication>

ClipboardPasteboard::ClipboardPasteboard(QObject* parent)
    : QObject(parent), clipboard(QGuiApplication::clipboard()) {
    connect(clipboard, &QClipboard::changed, this, [this](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard)
            clipboardChanged();
    });
}

qint64 ClipboardPasteboard::changeCount() const {
    return count;
}

std::optional<QString> ClipboardPasteboard::string() const {
    const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard);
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
    const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard);
    // The owner's list of formats, which reading the text asks for anyway
    // and Qt keeps for that read.
    return data && (data->hasFormat(QStringLiteral("text/plain")) ||
                    data->hasFormat(QStringLiteral("text/plain;charset=utf-8")));
}

bool ClipboardPasteboard::isMarkedSecret() const {
    const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard);
    const QString hint = QStringLiteral("x-kde-passwordManagerHint");
    // The owner's list of formats is kept from the last read, so only a copy
    // that carries the mark costs a transfer.
    return data && data->hasFormat(hint) && data->data(hint).trimmed() == "secret";
}

void ClipboardPasteboard::clearContents() {
    ++count;
    writing = true;
    ownData.clear();
    clipboard->clear(QClipboard::Clipboard);
    writing = false;
    // Until someone writes, a late report of the clear is still ours.
    ownClear = true;
}

void ClipboardPasteboard::setString(const QString& text) {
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
