#pragma once

#include "desktop/pasteboard.h"

#include <QMimeData>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <optional>

class QClipboard;

// The CLIPBOARD selection, with a change count.
//
// The count grows once for every change, whoever made it. QClipboard reports
// other programs' changes through changed(); this program's own writes are
// counted here exactly once, whether Qt reports them once, twice (late, after
// the write returned) or not at all.
class ClipboardPasteboard : public QObject, public Pasteboard {
    Q_OBJECT
public:
    explicit ClipboardPasteboard(QObject* parent = nullptr);
    qint64 changeCount() const override;
    std::optional<QString> string() const override;
    bool offersString() const override;
    // KeePassXC, KDE's clipboard and others mark a password with the type
    // x-kde-passwordManagerHint holding "secret".
    bool isMarkedSecret() const override;
    bool holdsStaleOwnWrite() const override;
    bool holdsWrite(const QString& written) const override;
    // This clipboard may miss what the user copies (XWayland on a
    // compositor that bridges only for X11 windows).
    void setMayMissCopies(bool may);
    void clearContents() override;
    void setString(const QString& text) override;
    // On X the formats are read on a thread of their own, over a connection
    // of its own, within the snapshot's limits; this program's own copy is
    // taken straight from its data.
    void takeSnapshot(SnapshotCallback done) override;
    // Knows a fetch by Qt asking the offered data for its bytes, which it
    // does to answer another program; this program's own reads are not
    // counted.
    void offerString(const QString& text, std::function<void()> fetched) override;
    std::optional<QString> selectionString() const override;
    void setSnapshot(const ClipboardSnapshot& snapshot) override;

    // The data Qt would offer for `snapshot`: X's names for plain text
    // become the one MIME type Qt offers them under again.
    static QMimeData* mimeDataFor(const ClipboardSnapshot& snapshot);
    static ClipboardSnapshot snapshotOf(const QMimeData& data);

private:
    void clipboardChanged();
    bool isOwnWrite() const;
    // The clipboard's data and its owner's list of formats, asked once and
    // held until the event loop turns (see the definition).
    const QMimeData* heldData() const;
    QStringList heldFormats() const;
    void forgetHeld() const;
    void putData(QMimeData* data);

    QClipboard* clipboard;
    qint64 count = 0;
    bool writing = false;
    bool ownClear = false;
    // Nonzero while this program reads the clipboard itself.
    mutable int ownReads = 0;
    bool mayMissCopies = false;
    // The data of the last own write while it is still on the clipboard; Qt
    // deletes it when another owner takes over.
    QPointer<QMimeData> ownData;
    mutable QPointer<QMimeData> held;
    mutable std::optional<QStringList> formats;
    mutable bool forgetQueued = false;
};
