// Event sounds through libcanberra: into the test desktop's sound server (a
// PulseAudio null sink), and on a machine that has no sound at all.

#include "core/log.h"
#include "fakes/log_capture.h"
#include "platform/linux/canberra_sound_player.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <map>
#include <optional>
#include <string>

class TestSounds : public QObject {
    Q_OBJECT

    QStringList log;
    std::optional<LogCapture> capture;

    // Plays a few sounds and ends the player, which hands every sound over
    // before it goes: afterwards nothing more can be logged.
    void playSeveral() {
        CanberraSoundPlayer player;
        for (int i = 0; i < 3; ++i) {
            player.play("Tink");
            player.play("Ping");
        }
        player.play("Basso");
    }

    // Streams the test desktop's sound server was sent for `event`: its log
    // lists each new stream's properties, one a line.
    static int streamsOf(const QString& event) {
        QFile file(qEnvironmentVariable("NUVREL_TEST_TMP") + QStringLiteral("/pulse.log"));
        if (!file.open(QIODevice::ReadOnly))
            return -1;
        const QByteArray line = "     event.id = \"" + event.toUtf8() + "\"\n";
        return int(file.readAll().count(line));
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(qEnvironmentVariable("NUVREL_IN_TEST_DESKTOP") == "1",
                 "run under scripts/test-desktop.sh");
        QVERIFY2(streamsOf(QStringLiteral("message")) == 0, "no sound server log");
    }

    void init() {
        log.clear();
        capture.emplace(log);
    }
    void cleanup() { capture.reset(); }

    void themeEvents_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("event");
        QTest::newRow("Tink") << "Tink"
                              << "message";
        QTest::newRow("Ping") << "Ping"
                              << "complete";
        QTest::newRow("unknown") << "Basso"
                                 << "";
        QTest::newRow("case matters") << "tink"
                                      << "";
    }
    void themeEvents() {
        QFETCH(QString, name);
        QFETCH(QString, event);
        QCOMPARE(CanberraSoundPlayer::eventId(name), event);
    }

    // Each sound reaches the sound server as a stream of its own that names
    // the theme's event, and nothing is logged.
    void soundReachesTheServer_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("event");
        QTest::newRow("Tink") << "Tink"
                              << "message";
        QTest::newRow("Ping") << "Ping"
                              << "complete";
    }
    void soundReachesTheServer() {
        QFETCH(QString, name);
        QFETCH(QString, event);
        const int before = streamsOf(event);
        {
            CanberraSoundPlayer player;
            player.play(name);
            QTRY_COMPARE_WITH_TIMEOUT(streamsOf(event), before + 1, 20000);
        }
        QVERIFY2(log.isEmpty(), qPrintable(log.join('\n')));
    }

    // Sounds played in a row all play: the first one does not use up the
    // server.
    void severalSoundsAllPlay() {
        const int tinks = streamsOf(QStringLiteral("message"));
        const int pings = streamsOf(QStringLiteral("complete"));
        playSeveral();
        QTRY_COMPARE_WITH_TIMEOUT(streamsOf(QStringLiteral("message")), tinks + 3, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(streamsOf(QStringLiteral("complete")), pings + 3, 20000);
        QVERIFY2(log.isEmpty(), qPrintable(log.join('\n')));
    }

    // No sound server and no sound theme: nothing plays, one line says so.
    void nothingToPlayLogsOnce() {
        QTemporaryDir empty;
        const char* const names[] = {"XDG_DATA_DIRS", "XDG_DATA_HOME", "PULSE_SERVER"};
        std::map<std::string, std::optional<QByteArray>> saved;
        for (const char* name : names)
            saved[name] =
                qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt;
        qputenv("XDG_DATA_DIRS", empty.path().toUtf8());
        qputenv("XDG_DATA_HOME", empty.path().toUtf8());
        qputenv("PULSE_SERVER", "unix:" + empty.filePath("no-such-server").toUtf8());
        playSeveral();
        for (const auto& [name, value] : saved) {
            if (value)
                qputenv(name.c_str(), *value);
            else
                qunsetenv(name.c_str());
        }
        QCOMPARE(log.size(), 1);
        QVERIFY2(log.first().startsWith("Sound \"Tink\" not played: "), qPrintable(log.first()));
    }

    // An unknown name is not a sound: nothing starts, nothing is logged.
    void unknownNamePlaysNothing() {
        {
            CanberraSoundPlayer player;
            player.play("Basso");
            player.play(QString());
        }
        QVERIFY(log.isEmpty());
    }
};

QTEST_MAIN(TestSounds)
#include "test_sounds.moc"
