/*
 * Stores shortcuts through XcbShortcutRegistry in a settings file in a temporary directory and
 * checks them both as raw text and through a newly built registry. Each test first makes a
 * QSettingsPreferences on path() and then a registry on top of it, so the preferences outlive the
 * registry. The file is removed before each test, which keeps recorded shortcuts from leaking into
 * the next. Key grabs are expected to be absent, so handlers are checked only for staying silent.
 */
#include "core/log.h"
#include "fakes/log_capture.h"
#include "platform/linux/qsettings_preferences.h"
#include "platform/linux/xcb_shortcut_registry.h"

#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QtTest>

// Storage of recorded shortcuts in the preferences file, on a platform
// without X key grabs (offscreen).
class TestShortcutStorage : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    QString path() const { return dir.path() + QStringLiteral("/nuvrel/nuvrel.conf"); }
    // Reads from disk while the preferences object is still alive, so a change has to be written
    // out by the time setShortcut() returns. A file that can't be opened gives an empty string.
    QString fileText() const {
        QFile f(path());
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll());
    }
    void writeFile(const QByteArray& text) {
        // A fresh temporary directory lacks this subdirectory, and QFile::open() does not create
        // one.
        QDir().mkpath(dir.path() + QStringLiteral("/nuvrel"));
        QFile f(path());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }

private Q_SLOTS:
    // Runs before each test function and each data row. On the first run there is no file yet, and
    // the failed removal does no harm.
    void init() { QFile::remove(path()); }

    void storedInTheShortcutsGroup() {
        QSettingsPreferences preferences(path());
        XcbShortcutRegistry registry(preferences);
        QVERIFY(!registry.grabsKeys());
        registry.setShortcut(QStringLiteral("processText"),
                             QKeySequence(Qt::ControlModifier | Qt::AltModifier | Qt::Key_P));
        registry.setShortcut(QStringLiteral("language_german"),
                             QKeySequence(Qt::MetaModifier | Qt::ShiftModifier | Qt::Key_F2));
        const QString text = fileText();
        QVERIFY2(text.contains(QStringLiteral("[shortcuts]\n")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("processText=Ctrl+Alt+P\n")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("language_german=Meta+Shift+F2\n")),
                 qPrintable(text));

        // There are two ways to clear: std::nullopt here and an empty QKeySequence below. Both
        // must remove the line from the file, not leave a key without a value.
        registry.setShortcut(QStringLiteral("processText"), std::nullopt);
        QVERIFY(!fileText().contains(QStringLiteral("processText")));
        QCOMPARE(registry.shortcut(QStringLiteral("processText")), std::nullopt);
        registry.setShortcut(QStringLiteral("language_german"), QKeySequence());
        QVERIFY(!fileText().contains(QStringLiteral("language_german")));
    }

    void readFromTheFile_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("expected"); // portable text; empty: none
        QTest::newRow("plain") << QByteArray("processText=Ctrl+Alt+P") << "Ctrl+Alt+P";
        QTest::newRow("quoted comma") << QByteArray("processText=\"Ctrl+,\"") << "Ctrl+,";
        // In its INI format QSettings splits an unquoted value at commas, so this line arrives as
        // a list and not as text. It still has to come out as Ctrl+, just like the quoted row
        // above.
        QTest::newRow("bare comma") << QByteArray("processText=Ctrl+,") << "Ctrl+,";
        QTest::newRow("two chords") << QByteArray("processText=\"Ctrl+A, Ctrl+B\"") << "Ctrl+A";
        // The comma now separates two chords, bare or quoted, and the first chord alone is kept.
        QTest::newRow("two chords bare") << QByteArray("processText=Ctrl+A, Ctrl+B") << "Ctrl+A";
        QTest::newRow("function key") << QByteArray("processText=F7") << "F7";
        QTest::newRow("garbage") << QByteArray("processText=Ctrl+Nonsense") << "";
        QTest::newRow("empty") << QByteArray("processText=") << "";
        QTest::newRow("absent") << QByteArray("other=Ctrl+X") << "";
    }
    void readFromTheFile() {
        QFETCH(QByteArray, line);
        QFETCH(QString, expected);
        // The file must be complete before the preferences object is built on it. The extra group
        // shows that the key is looked up under [shortcuts].
        writeFile("[General]\nselectedLanguageRaw=English\n\n[shortcuts]\n" + line + "\n");
        QSettingsPreferences preferences(path());
        XcbShortcutRegistry registry(preferences);
        const auto got = registry.shortcut(QStringLiteral("processText"));
        // An empty expectation calls for std::nullopt, not for an empty sequence. In the other
        // branch value_or() turns a missing shortcut into a failed comparison instead of a read
        // from an empty optional.
        if (expected.isEmpty())
            QCOMPARE(got, std::nullopt);
        else
            QCOMPARE(got.value_or(QKeySequence()).toString(QKeySequence::PortableText), expected);
    }

    void roundTripOfEveryRecordableKind_data() {
        QTest::addColumn<QKeySequence>("sequence");
        QTest::newRow("letters") << QKeySequence(Qt::ControlModifier | Qt::ShiftModifier |
                                                 Qt::Key_K);
        QTest::newRow("digit") << QKeySequence(Qt::AltModifier | Qt::Key_1);
        // The comma doubles as the list separator in the file, so this row fails if it is written
        // unquoted and not joined again on reading.
        QTest::newRow("punctuation") << QKeySequence(Qt::ControlModifier | Qt::Key_Comma);
        QTest::newRow("super") << QKeySequence(Qt::MetaModifier | Qt::Key_Space);
        QTest::newRow("f-key") << QKeySequence(Qt::Key_F12);
    }
    void roundTripOfEveryRecordableKind() {
        QFETCH(QKeySequence, sequence);
        {
            // This scope destroys the first registry and its preferences, so the second pair has
            // to get the sequence from the file.
            QSettingsPreferences preferences(path());
            XcbShortcutRegistry registry(preferences);
            registry.setShortcut(QStringLiteral("switchLanguage"), sequence);
        }
        QSettingsPreferences preferences(path());
        XcbShortcutRegistry registry(preferences);
        QCOMPARE(registry.shortcut(QStringLiteral("switchLanguage")), std::optional(sequence));
    }

    void withoutGrabsHandlersNeverFire() {
        QSettingsPreferences preferences(path());
        XcbShortcutRegistry registry(preferences);
        int fired = 0;
        registry.setShortcut(QStringLiteral("processText"),
                             QKeySequence(Qt::ControlModifier | Qt::Key_P));
        registry.addKeyUpHandler(QStringLiteral("processText"), [&] { ++fired; });
        // Suspending and resuming must be harmless when nothing is grabbed, and resuming must not
        // start a grab.
        registry.setSuspended(true);
        registry.setSuspended(false);
        QVERIFY(registry.grabbedNames().isEmpty());
        QCOMPARE(fired, 0);
    }

    // Last: the note is made once per process.
    void waylandSessionIsToldOnce() {
        QStringList lines;
        // Kept in an optional so that the capture can be ended before the checks; `lines` is
        // declared first and so outlives it.
        std::optional<LogCapture> capture(std::in_place, lines);
        // Set before either registry is built, as the session type has to be in place when their
        // constructors run. Two registries must still produce one line.
        qputenv("XDG_SESSION_TYPE", "wayland");
        QSettingsPreferences preferences(path());
        {
            XcbShortcutRegistry first(preferences);
            XcbShortcutRegistry second(preferences);
        }
        qunsetenv("XDG_SESSION_TYPE");
        capture.reset();
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines[0].contains(QStringLiteral("\"nuvrel --process\"")));
        QVERIFY(lines[0].contains(QStringLiteral("\"nuvrel --toggle-auto-mode\"")));
        QVERIFY(lines[0].contains(QStringLiteral("\"nuvrel --switch-language\"")));
    }
};

QTEST_MAIN(TestShortcutStorage)
#include "test_shortcut_storage.moc"
