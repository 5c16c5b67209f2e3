#pragma once

#include "desktop/clipboard_snapshot.h"

#include <QString>

#include <functional>
#include <optional>

// The general clipboard: plain text, and every format at once as a snapshot.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    // Grows with every change by any program, this one's own writes included.
    virtual qint64 changeCount() const = 0;
    // None when the clipboard holds no text.
    virtual std::optional<QString> string() const = 0;
    // Whether the clipboard's owner says it has text, without the text
    // coming over. False when that cannot be told.
    virtual bool offersString() const { return false; }
    // The copy is a password: password managers mark theirs, and such a
    // text is neither logged nor announced.
    virtual bool isMarkedSecret() const { return false; }
    // The clipboard still holds this program's own last write, on a
    // clipboard that may have missed what the user copied since (X11
    // through XWayland, where the compositor passes copies over only while
    // an X11 window is active): the text is no copy of the user's.
    virtual bool holdsStaleOwnWrite() const { return false; }
    // Whether the clipboard holds `written`, this program's last write, as
    // others will paste it: a compositor may refuse or drop a write.
    virtual bool holdsWrite(const QString& written) const { return string() == written; }
    virtual void clearContents() = 0;
    // Replaces all of the clipboard's contents with `text`.
    virtual void setString(const QString& text) = 0;

    // Puts `text` on the clipboard, as setString() does, and calls
    // `fetched` each time another program takes the text from it. This
    // default cannot tell, and never calls it.
    virtual void offerString(const QString& text, std::function<void()> fetched) {
        (void)fetched;
        setString(text);
    }
    // The text selected last anywhere (X's PRIMARY selection); none where
    // there is no such selection.
    virtual std::optional<QString> selectionString() const { return std::nullopt; }

    using SnapshotCallback = std::function<void(const ClipboardSnapshot&)>;
    // Takes every format the clipboard holds now, within the snapshot's
    // limits, without making the caller wait on the clipboard's owner.
    // `done` runs once, on the main thread, possibly before this returns;
    // never after the pasteboard is gone. This default keeps the text only.
    virtual void takeSnapshot(SnapshotCallback done) {
        const std::optional<QString> text = string();
        ClipboardSnapshot snapshot = text ? ClipboardSnapshot::ofText(*text) : ClipboardSnapshot();
        if (text && isMarkedSecret())
            snapshot.formats.append({QStringLiteral("x-kde-passwordManagerHint"), "secret"});
        done(snapshot);
    }
    // Replaces the clipboard's contents with a snapshot, every format as it
    // was. An empty snapshot clears the clipboard.
    virtual void setSnapshot(const ClipboardSnapshot& snapshot) {
        if (const std::optional<QString> text = snapshot.text())
            setString(*text);
        else
            clearContents();
    }
};
