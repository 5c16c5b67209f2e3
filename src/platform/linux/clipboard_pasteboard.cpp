#include "platform/linux/clipboard_pasteboard.h"

#include "platform/linux/xcb_clipboard_reader.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QThread>

#include <memory>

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

namespace {

// Counts this program's own reads, which are no fetch by another program.
struct OwnRead {
    explicit OwnRead(int& reads) : reads(reads) { ++reads; }
    ~OwnRead() { --reads; }
    OwnRead(const OwnRead&) = delete;
    OwnRead& operator=(const OwnRead&) = delete;
    int& reads;
};

// Text whose every read outside this program is reported.
class OfferedText : public QMimeData {
public:
    OfferedText(std::function<void()> fetched, const int& ownReads)
        : fetched(std::move(fetched)), ownReads(ownReads) {}

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override {
        if (fetched && ownReads == 0) {
            // Reported once Qt has sent what it is asked for.
            QMetaObject::invokeMethod(qApp, std::function<void()>(fetched), Qt::QueuedConnection);
        }
        return QMimeData::retrieveData(mimeType, type);
    }

private:
    std::function<void()> fetched;
    const int& ownReads;
};

} // namespace

std::optional<QString> ClipboardPasteboard::string() const {
    const OwnRead own(ownReads);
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
    const OwnRead own(ownReads);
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
    auto* data = new QMimeData;
    data->setText(text);
    putData(data);
}

void ClipboardPasteboard::putData(QMimeData* data) {
    forgetHeld();
    ++count;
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

namespace {

// X's own names for plain text; Qt offers "text/plain" under all of them.
bool isXTextName(const QString& name) {
    return name == QStringLiteral("UTF8_STRING") || name == QStringLiteral("STRING") ||
           name == QStringLiteral("TEXT") || name == QStringLiteral("COMPOUND_TEXT");
}

} // namespace

QMimeData* ClipboardPasteboard::mimeDataFor(const ClipboardSnapshot& snapshot) {
    auto* data = new QMimeData;
    for (const ClipboardSnapshot::Format& f : snapshot.formats) {
        if (!isXTextName(f.name))
            data->setData(f.name, f.bytes);
    }
    if (!data->hasFormat(QStringLiteral("text/plain"))) {
        if (const std::optional<QString> text = snapshot.text())
            data->setData(QStringLiteral("text/plain"), text->toUtf8());
    }
    return data;
}

ClipboardSnapshot ClipboardPasteboard::snapshotOf(const QMimeData& data) {
    ClipboardSnapshot snapshot;
    for (const QString& name : data.formats()) {
        // Qt's image in its own form; its PNG is what other programs get.
        if (name == QStringLiteral("application/x-qt-image"))
            continue;
        QByteArray bytes = data.data(name);
        if (snapshot.size() + bytes.size() > ClipboardSnapshot::sizeLimit) {
            snapshot.complete = false;
            continue;
        }
        snapshot.formats.append({name, std::move(bytes)});
    }
    if (data.hasImage() && !snapshot.find(QStringLiteral("image/png"))) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        qvariant_cast<QImage>(data.imageData()).save(&buffer, "PNG");
        snapshot.formats.append({QStringLiteral("image/png"), png});
    }
    return snapshot;
}

void ClipboardPasteboard::takeSnapshot(SnapshotCallback done) {
    const QMimeData* current = clipboard->mimeData(QClipboard::Clipboard);
    // Asked of the X server, the program's own copy would have to be served
    // by this very thread: it is read from its data instead, as is any
    // clipboard that is not X's.
    if (QGuiApplication::platformName() != QStringLiteral("xcb") ||
        (ownData && current == ownData.data())) {
        const OwnRead own(ownReads);
        done(current ? snapshotOf(*current) : ClipboardSnapshot());
        return;
    }
    auto result = std::make_shared<ClipboardSnapshot>();
    QThread* reader = QThread::create([result] { *result = nuvrel::x11::readClipboardSnapshot(); });
    connect(reader, &QThread::finished, this, [result, done = std::move(done)] { done(*result); });
    connect(reader, &QThread::finished, reader, &QObject::deleteLater);
    reader->start();
}

void ClipboardPasteboard::setSnapshot(const ClipboardSnapshot& snapshot) {
    if (snapshot.isEmpty()) {
        clearContents();
        return;
    }
    putData(mimeDataFor(snapshot));
}

void ClipboardPasteboard::offerString(const QString& text, std::function<void()> fetched) {
    auto* data = new OfferedText(std::move(fetched), ownReads);
    {
        const OwnRead own(ownReads);
        data->setText(text);
    }
    putData(data);
}

std::optional<QString> ClipboardPasteboard::selectionString() const {
    if (!clipboard->supportsSelection())
        return std::nullopt;
    const QMimeData* data = clipboard->mimeData(QClipboard::Selection);
    if (!data || !data->hasText())
        return std::nullopt;
    return data->text();
}
