/*
 * Drives start at login from the settings window, the menu and the backend itself, then looks at
 * the real desktop entry that results. init() points XDG_CONFIG_HOME at a fresh temporary folder,
 * makes the backend, hands it to the delegate and launches, so a test begins with no entry unless
 * it writes one. The helpers ahead of the class read the entry back with their own parser and Exec
 * splitter, next to desktop-file-validate, so the backend's output is not judged by the backend's
 * own reading. The delegate holds a plain pointer to the backend, which is why cleanup() drops the
 * delegate first.
 */
#include "../dialogs/dialog_test_support.h"
#include "fakes/delegate_test.h"
#include "fakes/desktop_support.h"
#include "fakes/menu_lookup.h"
#include "fakes/settings_window.h"
#include "platform/linux/xdg_autostart.h"
#include "settings/settings_view.h"
#include "settings/toggle_switch.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace testing;

namespace {

// A desktop entry read as the freedesktop specification reads it. `error`
// says why the text is not one.
struct DesktopEntry {
    // Group name to its keys. A header without keys is still present, as an empty map.
    QMap<QString, QMap<QString, QString>> groups;
    // A later problem overwrites an earlier one, so this holds the last one found.
    QString error;

    // A missing group or key gives an empty string, so comparing with QString() does not tell an
    // absent key from one with an empty value.
    QString value(const QString& key, const QString& group = "Desktop Entry") const {
        return groups.value(group).value(key);
    }
};

// Only a file that cannot be opened ends the reading early. After a bad line it goes on, so the
// groups can be filled even when the error is set.
DesktopEntry readDesktopEntry(const QString& path) {
    DesktopEntry entry;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        entry.error = "cannot open " + path;
        return entry;
    }
    QString group;
    // The newline at the end of the file gives one empty last piece, which the blank test skips.
    // An empty file still gives one piece, so lines.first() below is valid.
    const QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    for (const QString& line : lines) {
        if (line.trimmed().isEmpty() || line.startsWith('#'))
            continue;
        if (line.startsWith('[') && line.endsWith(']')) {
            // Drops both brackets: "[Desktop Action quit]" has 21 characters, and the 19 from
            // position 1 are the name.
            group = line.mid(1, line.size() - 2);
            if (entry.groups.contains(group))
                entry.error = "group " + group + " twice";
            // Inserts the group even if no key follows, so that a second header of the same name
            // is noticed.
            entry.groups[group];
            continue;
        }
        // The first equals sign splits the line, so a value may contain more of them. Without one
        // the index is -1, and with an empty key it is 0; both are refused below.
        const qsizetype equals = line.indexOf('=');
        if (group.isEmpty() || equals <= 0) {
            entry.error = "not a key or group: " + line;
            continue;
        }
        entry.groups[group].insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
    }
    if (entry.groups.isEmpty() || lines.first() != "[Desktop Entry]")
        entry.error = "does not start with [Desktop Entry]";
    return entry;
}

// The arguments an Exec value runs: the string escapes first, then the
// quoting rules of the Exec key, then the %% field code.
QStringList execArguments(const QString& value) {
    // First pass, over the string escapes. A backslash inside a quoted argument is escaped twice
    // in the file: four of them become two here, and the second pass turns those two into one.
    QString unescaped;
    for (qsizetype i = 0; i < value.size(); ++i) {
        // A backslash that is the very last character has nothing to escape and is kept as it is.
        if (value[i] == '\\' && i + 1 < value.size()) {
            const QChar next = value[++i];
            if (next == 's')
                unescaped += ' ';
            else if (next == 'n')
                unescaped += '\n';
            else if (next == 't')
                unescaped += '\t';
            else if (next == 'r')
                unescaped += '\r';
            else if (next == '\\')
                unescaped += '\\';
            else
                unescaped += QString('\\') + next;
        } else {
            unescaped += value[i];
        }
    }
    // Second pass, over the quoting. `started` tells an empty argument from none: a pair of quotes
    // with nothing between them gives one empty argument, while two blanks in a row give nothing
    // extra.
    QStringList arguments;
    QString current;
    bool inQuotes = false;
    bool started = false;
    for (qsizetype i = 0; i < unescaped.size(); ++i) {
        const QChar c = unescaped[i];
        if (inQuotes) {
            // Within quotes a backslash makes the next character literal, so an escaped quote does
            // not end the argument.
            if (c == '\\' && i + 1 < unescaped.size())
                current += unescaped[++i];
            else if (c == '"')
                inQuotes = false;
            else
                current += c;
        } else if (c == '"') {
            // Quotes may open in the middle of an argument: a"b c"d is the single argument ab cd.
            inQuotes = started = true;
        } else if (c == ' ') {
            if (started)
                arguments << current;
            current.clear();
            started = false;
        } else if (c == '%' && i + 1 < unescaped.size() && unescaped[i + 1] == '%') {
            // 100%% becomes 100%. Any other field code stays as text, so an Exec of "nuvrel %U"
            // gives two arguments and fails a comparison with the binary alone.
            current += '%';
            started = true;
            ++i;
        } else {
            current += c;
            started = true;
        }
    }
    // The last argument has no blank after it to close it.
    if (started)
        arguments << current;
    return arguments;
}

// What desktop-file-validate says about a file; empty when it is content.
QString validatorComplaints(const QString& path) {
    // A missing validator is reported as a complaint, so the tests that need it fail instead of
    // passing unchecked.
    const QString validator = QStandardPaths::findExecutable("desktop-file-validate");
    if (validator.isEmpty())
        return "desktop-file-validate is not installed (scripts/install-deps.sh brings it)";
    const desktop_support::Finished f = desktop_support::run(validator, {path}, {}, 30000);
    if (!f.ok && !f.crashed)
        return "desktop-file-validate did not finish";
    const QString said = QString::fromUtf8(f.out + f.err);
    // Both exit code 0 and silence are needed, so a mere warning counts too. The exit code is
    // appended so that a failure without output still gives a text that is not empty.
    return f.exitCode == 0 && said.trimmed().isEmpty()
               ? QString()
               : said + QStringLiteral(" (exit %1)").arg(f.exitCode);
}

SettingsView* openSettings(AppDelegate& delegate) {
    delegate.showSettingsWindow();
    return openSettingsWindow();
}

// Passes a null view on as a null switch, so one QVERIFY in a test covers a missing window and a
// missing switch.
ToggleSwitch* loginSwitch(SettingsView* view) {
    return view ? view->findChild<ToggleSwitch*>("startAtLoginSwitch") : nullptr;
}

// Makes the folder first, because a fresh config folder has no autostart in it. A failing QVERIFY
// leaves only this function; the calling test is marked failed but runs on.
void writeFile(const QString& path, const QByteArray& bytes) {
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

} // namespace

// Start at login: the real autostart entry under a temporary
// $XDG_CONFIG_HOME, switched from the settings window and the menu.
class TestAutostart : public DelegateTest {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> config;
    // Lent to the delegate as a plain pointer, so it has to outlive it.
    std::unique_ptr<XdgAutostart> autostart;

    // Built from the temporary folder without asking the backend, so the two can be compared.
    QString entryPath() const { return config->path() + "/autostart/nuvrel.desktop"; }
    int menuState() const { return itemState(fake->statusItem.menu(), "Start at Login"); }

private Q_SLOTS:
    void init() {
        config = std::make_unique<QTemporaryDir>();
        QVERIFY(config->isValid());
        // Has to come before the backend is made, which takes its path from this variable.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config->path()));
        // The backend the program makes: its place from the environment,
        // this binary as the one to start.
        autostart = std::make_unique<XdgAutostart>();
        QVERIFY(makeDelegate({.loginItem = autostart.get()}));
        launch(*delegate, *fake);
    }
    void cleanup() {
        dropDelegate();
        autostart.reset();
        config.reset();
        qunsetenv("XDG_CONFIG_HOME");
    }

    // The other tests look for the file at the path built here, so they depend on the two
    // agreeing.
    void entryLivesUnderXdgConfigHome() { QCOMPARE(autostart->entryPath(), entryPath()); }

    void switchOnWritesAnEntryThatStartsThisBinary() {
        SettingsView* view = openSettings(*delegate);
        ToggleSwitch* toggle = loginSwitch(view);
        QVERIFY(toggle);
        QVERIFY(!toggle->isChecked());
        QCOMPARE(menuState(), 0);

        toggle->click();

        // Checked straight after the click without waiting: the entry must be written by the time
        // click() returns.
        QVERIFY(QFileInfo(entryPath()).isFile());
        QCOMPARE(validatorComplaints(entryPath()), QString());
        const DesktopEntry entry = readDesktopEntry(entryPath());
        QCOMPARE(entry.error, QString());
        QCOMPARE(entry.value("Type"), QString("Application"));
        QCOMPARE(entry.value("Name"), QString("Nuvrel"));
        QCOMPARE(entry.value("Hidden"), QString());
        const QString binary = QCoreApplication::applicationFilePath();
        QVERIFY(QFileInfo(binary).isAbsolute());
        // The whole list is compared, so a leftover field code or an extra argument fails as well.
        QCOMPARE(execArguments(entry.value("Exec")), QStringList{binary});
        // The launcher actions of the copy run the same binary.
        QCOMPARE(execArguments(entry.value("Exec", "Desktop Action settings")),
                 (QStringList{binary, "--settings"}));
        QVERIFY(toggle->isChecked());
        QCOMPARE(menuState(), 1);
        QVERIFY(fake->alerts.shown.isEmpty());

        toggle->click();

        // Switching off removes the file; an entry that stays behind with Hidden=true would fail
        // here.
        QVERIFY(!QFileInfo::exists(entryPath()));
        QVERIFY(!toggle->isChecked());
        QCOMPARE(menuState(), 0);
        QVERIFY(fake->alerts.shown.isEmpty());
    }

    void menuItemSwitchesTheEntry() {
        const MenuItem* item = findItem(fake->statusItem.menu(), "Start at Login");
        QVERIFY(item);
        QVERIFY(item->checkable);
        const Menu* settings = submenuAt(fake->statusItem.menu(), {"Settings"});
        QVERIFY(settings && findItem(*settings, "Start at Login"));

        QVERIFY(fake->statusItem.choose("Start at Login"));
        QVERIFY(QFileInfo(entryPath()).isFile());
        QCOMPARE(menuState(), 1);
        // An open settings window shows the same.
        SettingsView* view = openSettings(*delegate);
        QVERIFY(loginSwitch(view) && loginSwitch(view)->isChecked());

        QVERIFY(fake->statusItem.choose("Start at Login"));
        QVERIFY(!QFileInfo::exists(entryPath()));
        QCOMPARE(menuState(), 0);
        // The file and the menu must follow at once, while the switch in the open window may take
        // some turns of the event loop.
        QTRY_VERIFY(!loginSwitch(view)->isChecked());
    }

    void handMadeEntryShownAsItIs_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("on");
        // Has neither Hidden nor the GNOME key, which counts as switched on.
        const QByteArray head = "[Desktop Entry]\nType=Application\nName=Nuvrel\nExec=nuvrel\n";
        QTest::newRow("plain") << head << true;
        QTest::newRow("Hidden=true") << head + "Hidden=true\n" << false;
        QTest::newRow("Hidden = true, with blanks") << head + "Hidden = true\n" << false;
        QTest::newRow("Hidden=false") << head + "Hidden=false\n" << true;
        QTest::newRow("X-GNOME-Autostart-enabled=false")
            << head + "X-GNOME-Autostart-enabled=false\n"
            << false;
        QTest::newRow("X-GNOME-Autostart-enabled=true") << head + "X-GNOME-Autostart-enabled=true\n"
                                                        << true;
        // Only the main group decides. A reader that searched the whole text for Hidden=true would
        // get this row wrong.
        QTest::newRow("Hidden=true in another group")
            << head + "\n[Desktop Action quit]\nName=Quit\nExec=nuvrel --quit\nHidden=true\n"
            << true;
    }
    void handMadeEntryShownAsItIs() {
        QFETCH(QByteArray, text);
        QFETCH(bool, on);
        writeFile(entryPath(), text);
        // The menu was built at launch, before this entry existed, so it is set up again to read
        // it.
        delegate->setupMenu();
        QCOMPARE(menuState(), int(on));
        SettingsView* view = openSettings(*delegate);
        QVERIFY(loginSwitch(view));
        QCOMPARE(loginSwitch(view)->isChecked(), on);
    }

    // The file exists yet counts as off, so switching on may not stop at finding it there. The
    // foreign Exec path shows that the entry is written anew and does not merely lose its Hidden
    // line.
    void hiddenEntryIsReplacedWhenSwitchedOn() {
        writeFile(entryPath(), "[Desktop Entry]\nType=Application\nName=Nuvrel\n"
                               "Exec=/elsewhere/nuvrel\nHidden=true\n");
        SettingsView* view = openSettings(*delegate);
        QVERIFY(loginSwitch(view) && !loginSwitch(view)->isChecked());
        loginSwitch(view)->click();
        const DesktopEntry entry = readDesktopEntry(entryPath());
        QCOMPARE(entry.value("Hidden"), QString());
        QCOMPARE(execArguments(entry.value("Exec")),
                 QStringList{QCoreApplication::applicationFilePath()});
        QVERIFY(loginSwitch(view)->isChecked());
    }

    void entryFollowsEditsMadeWhileTheWindowIsOpen() {
        SettingsView* view = openSettings(*delegate);
        QVERIFY(loginSwitch(view));
        loginSwitch(view)->click();
        QVERIFY(loginSwitch(view)->isChecked());
        QFile entry(entryPath());
        QVERIFY(entry.open(QIODevice::ReadOnly));
        QByteArray text = entry.readAll();
        entry.close();
        // Put right behind the main header, because a line added at the end of the text could fall
        // into an action group, where it would not count.
        text.replace("[Desktop Entry]\n", "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n");
        writeFile(entryPath(), text);
        // Coming back to the window reads the entry again.
        view->hide();
        delegate->showSettingsWindow();
        QTRY_VERIFY(!loginSwitch(view)->isChecked());
    }

    void failureToWriteSaysWhy_data() {
        QTest::addColumn<QString>("obstacle");
        QTest::addColumn<QString>("named");
        // The autostart folder cannot be made, or the entry's place is taken.
        QTest::newRow("autostart is a file") << "file:autostart"
                                             << "autostart";
        QTest::newRow("entry is a folder") << "folder:autostart/nuvrel.desktop"
                                           << "autostart/nuvrel.desktop";
    }
    void failureToWriteSaysWhy() {
        QFETCH(QString, obstacle);
        QFETCH(QString, named);
        const QString kind = obstacle.section(':', 0, 0);
        // Everything after the first colon, so "folder:autostart/nuvrel.desktop" names the entry's
        // own place. A folder obstacle gets a child below, so it cannot be cleared away as an
        // empty folder.
        const QString path = config->path() + "/" + obstacle.section(':', 1);
        if (kind == "file")
            writeFile(path, "not a folder\n");
        else
            QVERIFY(QDir().mkpath(path + "/inside"));

        SettingsView* view = openSettings(*delegate);
        QVERIFY(loginSwitch(view));
        loginSwitch(view)->click();

        QCOMPARE(fake->alerts.shown.size(), 1);
        QCOMPARE(fake->alerts.shown[0].messageText, QString("Could not turn on Start at Login"));
        // The message has to name the full path that stands in the way, not just say that it
        // failed.
        QVERIFY2(fake->alerts.shown[0].informativeText.contains(config->path() + "/" + named),
                 qPrintable(fake->alerts.shown[0].informativeText));
        QCOMPARE(fake->alerts.shown[0].buttons, QStringList{"OK"});
        // Nothing pretends it worked.
        QVERIFY(!loginSwitch(view)->isChecked());
        QCOMPARE(menuState(), 0);
        // Asks for a file, not for mere existence, since in one row a folder stands at this very
        // path.
        QVERIFY(!QFileInfo(entryPath()).isFile());
    }

    void execNamesAnyBinaryPath_data() {
        // Each row after the first has characters that mean something in an Exec value or in a
        // shell, and each must come back unchanged.
        QTest::addColumn<QString>("binary");
        QTest::newRow("plain") << "/usr/bin/nuvrel";
        QTest::newRow("blank") << "/home/a user/My Apps/nuvrel";
        QTest::newRow("dollar and quote") << "/opt/$HOME \"x\"/nuvrel";
        QTest::newRow("percent") << "/opt/100%/nuvrel";
        QTest::newRow("backslash and backquote") << "/opt/a\\b`c/nuvrel";
    }
    void execNamesAnyBinaryPath() {
        QFETCH(QString, binary);
        // Made directly, without the delegate, so the binary can be chosen freely. It is only
        // named in the entry; the test does not run it.
        XdgAutostart item(entryPath(), ":/applications/nuvrel.desktop", binary);
        const LoginItem::Result result = item.setEnabled(true);
        QVERIFY2(result.ok, qPrintable(result.error));
        QVERIFY(item.isEnabled());
        QCOMPARE(validatorComplaints(entryPath()), QString());
        const DesktopEntry entry = readDesktopEntry(entryPath());
        QCOMPARE(entry.error, QString());
        QCOMPARE(execArguments(entry.value("Exec")), QStringList{binary});
        QCOMPARE(execArguments(entry.value("Exec", "Desktop Action process")),
                 (QStringList{binary, "--process"}));
    }

    void switchingOffWhatIsOffIsQuiet() {
        QVERIFY(!QFileInfo::exists(entryPath()));
        // Nothing to remove counts as success, so the call returns true and shows no alert.
        QVERIFY(delegate->setStartsAtLogin(false));
        QVERIFY(fake->alerts.shown.isEmpty());
        QVERIFY(!QFileInfo::exists(entryPath()));
    }
};

// The moc output is included below because the Q_OBJECT class is declared in a .cpp file; its
// meta-object would otherwise be undefined.
QTEST_MAIN(TestAutostart)
#include "test_autostart.moc"
