// Event sounds through libcanberra on a machine that may have no sound at all.

#include "core/log.h"
#include "platform/linux/canberra_sound_player.h"

#include <QTemporaryDir>
#include <QtTest>

#include <map>
#include <optional>
#include <string>

class TestSounds : public QObject {
    Q_OBJECT

    QStringList log;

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

private Q_SLOTS:
    void init() {
        log.clear();
        nuvrel::setLogSink([this](const QString& line) { log << line; });
    }
    void cleanup() { nuvrel::setLogSink({}); }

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

    // Whatever this machine has: at most one line, however many sounds.
    void thisMachineLogsAtMostOnce() {
        playSeveral();
        QVERIFY2(log.size() <= 1, qPrintable(log.join('\n')));
        if (!log.isEmpty())
            QVERIFY2(log.first().startsWith("Sound \""), qPrintable(log.first()));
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
