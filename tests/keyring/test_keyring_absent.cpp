// The API key on a desktop without any Secret Service: the private D-Bus
// session of scripts/test-desktop.sh with NUVREL_TEST_NO_KEYRING=1.

#include "core/log.h"
#include "core/settings_store.h"
#include "fakes/log_capture.h"
#include "keyring_support.h"
#include "platform/linux/qsettings_preferences.h"
#include "platform/linux/secret_service_store.h"

#include <QAbstractEventDispatcher>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QTimer>
#include <QtTest>

using Status = CredentialStore::Status;

namespace {

// A Secret Service that takes every call and never answers: a keyring stuck
// behind a prompt nobody sees.
class SilentService : public QDBusVirtualObject {
public:
    // Lets the test prove that a request really reached this object, so that the error it then
    // sees comes from waiting and not from a missing service.
    int calls = 0;
    QString introspect(const QString&) const override { return {}; }
    // Returning false would make Qt answer the caller with an error, and the read would fail at
    // once instead of running into its time limit.
    bool handleMessage(const QDBusMessage&, const QDBusConnection&) override {
        ++calls;
        return true; // handled, never replied to
    }
};

// Generous: the point is that the answer comes at once, not after the
// two-minute bound of a keyring that is slow to answer.
constexpr qint64 promptly = 30000;

} // namespace

// Qt Test runs the private slots in the order they are declared, with init() and cleanup() around
// each test. The tests that need the bus without a Secret Service therefore come before the one
// that registers a silent one.
class TestKeyringAbsent : public QObject {
    Q_OBJECT

    QStringList log;
    // Optional so that init() can start a fresh capture for each test and cleanup() can end it;
    // between tests nothing is recorded into log.
    std::optional<LogCapture> capture;

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(qEnvironmentVariableIsSet("NUVREL_TEST_TMP"), "run under scripts/test-desktop.sh");
        // Exit code 1 means secret-tool ran and failed. A tool that could not be run would give -1
        // from secretTool(), so this also proves the tool is there.
        QCOMPARE(secretTool(QStringList{"lookup"} + itemAttributes()).exitCode, 1);
        const QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
        qInfo() << "event dispatcher:" << dispatcher->metaObject()->className();
        // Ties the dispatcher to the environment: GLib's unless QT_NO_GLIB is set. A run meant to
        // cover one dispatcher cannot silently use the other.
        QCOMPARE(dispatcher->inherits("QEventDispatcherGlib"),
                 !qEnvironmentVariableIsSet("QT_NO_GLIB"));
    }
    void init() {
        log.clear();
        capture.emplace(log);
        // A key left in the environment would be served by apiKey() and hide what the test is
        // about.
        qunsetenv("NUVREL_API_KEY");
        QFile::remove(QSettingsPreferences::defaultPath());
    }
    void cleanup() {
        capture.reset();
        qunsetenv("NUVREL_API_KEY");
    }

    void readingSaysUnavailableAtOnce() {
        SecretServiceStore store;
        QElapsedTimer clock;
        clock.start();
        const auto r = store.read();
        QVERIFY(clock.elapsed() < promptly);
        QCOMPARE(int(r.status), int(Status::unavailable));
        QVERIFY2(r.error.contains("no Secret Service"), qPrintable(r.error));
    }

    // The answer comes from the event loop, under either event dispatcher.
    void readAsyncSaysUnavailable() {
        SecretServiceStore store;
        std::optional<CredentialStore::ReadResult> r;
        store.readAsync([&](const CredentialStore::ReadResult& answer) { r = answer; });
        // The callback must not run inside readAsync() itself; the answer is still empty here and
        // arrives only once the wait below turns the event loop.
        QVERIFY(!r);
        QTRY_VERIFY_WITH_TIMEOUT(r.has_value(), promptly);
        QCOMPARE(int(r->status), int(Status::unavailable));
        QVERIFY2(r->error.contains("no Secret Service"), qPrintable(r->error));
    }

    // An empty secret means removal. With no service that has to fail too, and not pass as having
    // nothing to remove.
    void writingFailsAtOnce_data() {
        QTest::addColumn<QString>("secret");
        QTest::newRow("store") << "sk-unsaved";
        QTest::newRow("remove") << "";
    }
    void writingFailsAtOnce() {
        QFETCH(QString, secret);
        SecretServiceStore store;
        QElapsedTimer clock;
        clock.start();
        const auto w = store.write(secret);
        QVERIFY(clock.elapsed() < promptly);
        QVERIFY(!w.ok);
        QVERIFY2(w.error.contains("no Secret Service"), qPrintable(w.error));
    }

    void settingTheKeyLeavesItNowhere() {
        QSettingsPreferences prefs; // the real path, inside the temporary HOME
        SecretServiceStore keyring;
        SettingsStore settings(prefs, keyring);
        settings.setCustomModel("marker-model-17");
        // Drops whatever was logged so far, so the count of one below belongs to setApiKey()
        // alone.
        log.clear();

        const auto result = settings.setApiKey("sk-nowhere-0123456789");
        QVERIFY(!result.ok);
        QVERIFY(!result.error.isEmpty());
        QCOMPARE(log.size(), 1);
        QVERIFY2(log.first().contains("no Secret Service"), qPrintable(log.first()));
        QVERIFY(!log.first().contains("sk-nowhere"));
        // The refused key is not kept in memory for the session either.
        QCOMPARE(settings.apiKey(), QString());

        QCOMPARE(filesContaining("sk-nowhere"), QStringList());
        // The same search finds what was stored in the clear.
        QCOMPARE(filesContaining("marker-model-17"), QStringList{prefs.fileName()});
    }

    void environmentKeyServes() {
        qputenv("NUVREL_API_KEY", "sk-from-env-55");
        QSettingsPreferences prefs;
        SecretServiceStore keyring;
        SettingsStore settings(prefs, keyring);
        QCOMPARE(settings.apiKey(), QString("sk-from-env-55"));
        // The second read asks again on purpose: the key is still served, and the log must not
        // grow.
        QCOMPARE(settings.apiKey(), QString("sk-from-env-55"));
        QCOMPARE(log.size(), 1); // the keyring's absence, said once
        QVERIFY(!log.join('\n').contains("sk-from-env"));
        QCOMPARE(filesContaining("sk-from-env"), QStringList());
    }

    void legacyPlainKeyStaysAndServes() {
        {
            // The inner scope matters: QSettings writes its changes when destroyed, so the file
            // holds the key before the preferences open it.
            QSettings seed(QSettingsPreferences::defaultPath(), QSettings::IniFormat);
            seed.setValue("apiKey", "sk-legacy-kept-8");
        }
        QSettingsPreferences prefs;
        SecretServiceStore keyring;
        SettingsStore settings(prefs, keyring);
        settings.migrateLegacyApiKey();
        QCOMPARE(settings.apiKey(), QString("sk-legacy-kept-8"));
        QCOMPARE(filesContaining("sk-legacy-kept-8"), QStringList{prefs.fileName()});
        QVERIFY(!log.join('\n').contains("sk-legacy"));
        bool said = false;
        // Both parts must stand in the same line: the failed move and its cause.
        for (const QString& line : log)
            said = said || (line.startsWith("Could not move the API key") &&
                            line.contains("no Secret Service"));
        QVERIFY2(said, qPrintable(log.join('\n')));
    }

    // Last: owns the Secret Service's name on this bus.
    void silentKeyringIsCancelledAtTheBound() {
        QDBusConnection bus = QDBusConnection::sessionBus();
        SilentService silent;
        // SubPath sends calls for paths below this one here too. The object is registered before
        // the name, so whoever sees the name finds it answering to the path.
        QVERIFY(bus.registerVirtualObject("/org/freedesktop/secrets", &silent,
                                          QDBusConnection::SubPath));
        QVERIFY(bus.registerService("org.freedesktop.secrets"));

        // A short bound keeps the test quick: read() and write() each wait it out.
        SecretServiceStore store(std::chrono::milliseconds(400));
        // The program keeps running while it waits for the keyring.
        int ticks = 0;
        QTimer tick;
        // Ticks arrive only if read() lets this thread handle events. At 20 ms against a 400 ms
        // wait about twenty could fit; one is enough.
        connect(&tick, &QTimer::timeout, [&] { ++ticks; });
        tick.start(20);
        const auto r = store.read();
        QCOMPARE(int(r.status), int(Status::unavailable));
        QVERIFY2(r.error.contains("did not answer"), qPrintable(r.error));
        QVERIFY(silent.calls > 0);
        QVERIFY(ticks > 0);
        const auto w = store.write("sk-never-answered");
        QVERIFY(!w.ok);
        QVERIFY2(w.error.contains("did not answer"), qPrintable(w.error));

        bus.unregisterService("org.freedesktop.secrets");
        bus.unregisterObject("/org/freedesktop/secrets", QDBusConnection::UnregisterTree);
    }
};

QTEST_MAIN(TestKeyringAbsent)
#include "test_keyring_absent.moc"
