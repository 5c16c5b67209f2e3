#pragma once

#include "desktop/login_item.h"

#include <QString>

// Start at login through the freedesktop autostart folder: the entry
// $XDG_CONFIG_HOME/autostart/nuvrel.desktop is a copy of the application's
// desktop file that runs this very binary. Turning it off removes the entry.
class XdgAutostart : public LoginItem {
public:
    // The entry at its standard place, made from the desktop file installed
    // beside the running binary (the built-in copy when there is none), and
    // running the running binary.
    XdgAutostart();
    XdgAutostart(const QString& entryPath, const QString& templatePath, const QString& executable);

    static QString defaultEntryPath();
    // The desktop file of the installation the binary belongs to, else the
    // copy built into the program.
    static QString defaultTemplatePath(const QString& executable);

    bool isEnabled() const override;
    Result setEnabled(bool enabled) override;

    QString entryPath() const { return entry; }

    // The value of a desktop entry's Exec key that runs `program` with
    // `arguments` (a space-separated rest, kept as given): quoted and escaped
    // where the path needs it.
    static QString execValue(const QString& program, const QString& arguments);
    // The desktop file `text` with each Exec that runs `nuvrel` pointed at
    // `executable` instead.
    static QString withExecutable(const QString& text, const QString& executable);

private:
    Result write();

    QString entry;
    QString templateFile;
    QString executable;
};
