#pragma once

#include <QString>

#include <optional>

// The general clipboard, plain text only.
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
};
