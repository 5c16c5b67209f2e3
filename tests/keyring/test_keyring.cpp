// The API key against a real Secret Service: gnome-keyring, unlocked, in the
// private D-Bus session of scripts/test-desktop.sh.

#include "core/log.h"
#include "core/settings_store.h"
#include "fakes/fake_desktop.h"
#include "fakes/log_capture.h"
#include "keyring_support.h"
#include "mock_llm_server.h"
#include "platform/linux/qsettings_preferences.h"
#include "platform/linux/secret_service_store.h"

#include <QAbstractEventDispatcher>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QElapsedTimer>
#include <QtTest>

using Status = CredentialStore::Status;

class TestKeyring : public QObject {
    Q_OBJECT

    QStringList log;
    std::optional<LogCapture> capture;

    QByteArray lookup() { return secretTool(QStringList{"lookup"} + itemAttributes()).out; }
    // The items that match, as `secret-tool search --all` lists them: one
    // "[/path]" line each, attributes on standard error.
    QByteArray search() {
        const ToolResult r =
            secretTool(QStringList{"search", "--all", "--unlock"} + itemAttributes());
        return r.out + r.err;
    }
    int itemCount() {
        int n = 0;
        for (const QByteArray& line : search().split('\n'))
            n += line.startsWith("[/") ? 1 : 0;
        return n;
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(qEnvironmentVariableIsSet("NUVREL_TEST_TMP"), "run under scripts/test-desktop.sh");
        // Recorded for whoever reads the log: the wait for the keyring relies on it.
        qInfo() << "event dispatcher:"
                << QAbstractEventDispatcher::instance()->metaObject()->className();
    }
    void init() {
        secretTool(QStringList{"clear"} + itemAttributes());
        QCOMPARE(itemCount(), 0);
        log.clear();
        capture.emplace(log);
        QFile::remove(QSettingsPreferences::defaultPath());
    }
    void cleanup() { capture.reset(); }

    void nothingStoredIsNotFound() {
        SecretServiceStore store;
        const auto r = store.read();
        QCOMPARE(int(r.status), int(Status::notFound));
        QVERIFY(r.secret.isEmpty());
    }

    void storedKeyIsWhatSecretToolFinds() {
        SecretServiceStore store;
        const auto w = store.write("sk-stored-by-nuvrel-\u00e9");
        QVERIFY2(w.ok, qPrintable(w.error));
        QCOMPARE(QString::fromUtf8(lookup()), QString("sk-stored-by-nuvrel-\u00e9"));
        const auto r = store.read();
        QCOMPARE(int(r.status), int(Status::ok));
        QCOMPARE(r.secret, QString("sk-stored-by-nuvrel-\u00e9"));
        QCOMPARE(itemCount(), 1);
        QVERIFY(search().contains("label = Nuvrel API key"));
    }

    void itemStoredBySecretToolIsTheKey() {
        QCOMPARE(
            secretTool(QStringList{"store", "--label=Nuvrel"} + itemAttributes(), "sk-from-tool")
                .exitCode,
            0);
        SecretServiceStore store;
        const auto r = store.read();
        QCOMPARE(int(r.status), int(Status::ok));
        QCOMPARE(r.secret, QString("sk-from-tool"));

        // Replacing it keeps one item, the user's, with the new secret.
        QVERIFY(store.write("sk-replaced").ok);
        QCOMPARE(lookup(), QByteArray("sk-replaced"));
        QCOMPARE(itemCount(), 1);
        QVERIFY(search().contains("label = Nuvrel\n"));
    }

    void replaceKeepsOneItem() {
        SecretServiceStore store;
        QVERIFY(store.write("sk-first").ok);
        QVERIFY(store.write("sk-second").ok);
        QCOMPARE(lookup(), QByteArray("sk-second"));
        QCOMPARE(store.read().secret, QString("sk-second"));
        QCOMPARE(itemCount(), 1);
        // A later secret-tool store replaces Nuvrel's item too.
        QCOMPARE(secretTool(QStringList{"store", "--label=Nuvrel"} + itemAttributes(), "sk-third")
                     .exitCode,
                 0);
        QCOMPARE(store.read().secret, QString("sk-third"));
    }

    void emptyTextRemovesTheItem() {
        SecretServiceStore store;
        QVERIFY(store.write("sk-doomed").ok);
        QVERIFY(store.write(QString()).ok);
        QCOMPARE(itemCount(), 0);
        const ToolResult after = secretTool(QStringList{"lookup"} + itemAttributes());
        QVERIFY(after.out.isEmpty());
        QCOMPARE(int(store.read().status), int(Status::notFound));
        // Nothing left to remove is not a failure.
        QVERIFY(store.write(QString()).ok);
    }

    void legacyPlainKeyMovesIntoTheKeyring() {
        const QString path = QSettingsPreferences::defaultPath(); // inside the temporary HOME
        {
            QSettings seed(path, QSettings::IniFormat);
            seed.setValue("apiKey", "sk-legacy-plain-42");
            seed.setValue("customModel", "gpt-4o");
        }
        QSettingsPreferences prefs;
        SecretServiceStore keyring;
        SettingsStore settings(prefs, keyring);
        settings.migrateLegacyApiKey();

        QCOMPARE(lookup(), QByteArray("sk-legacy-plain-42"));
        QCOMPARE(settings.apiKey(), QString("sk-legacy-plain-42"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QVERIFY(!bytes.contains("sk-legacy"));
        QVERIFY(!bytes.contains("apiKey"));
        QVERIFY(bytes.contains("customModel=gpt-4o"));
        QVERIFY(!log.join('\n').contains("sk-legacy"));
        QVERIFY(!log.isEmpty());
    }

    void keyThroughTheSettingsStore() {
        QSettingsPreferences prefs; // the real path, inside the temporary HOME
        SecretServiceStore keyring;
        SettingsStore settings(prefs, keyring);
        QVERIFY(settings.setApiKey("sk-through-settings-7").ok);
        QCOMPARE(settings.apiKey(), QString("sk-through-settings-7"));
        QCOMPARE(lookup(), QByteArray("sk-through-settings-7"));
        settings.setCustomModel("marker-model-91"); // something that does land on disk

        // On disk only inside the encrypted keyring: never in the clear.
        QCOMPARE(filesContaining("sk-through-settings-7"), QStringList());
        // The same search finds what was stored in the clear.
        QCOMPARE(filesContaining("marker-model-91"), QStringList{prefs.fileName()});
        QVERIFY(log.isEmpty());

        QVERIFY(settings.setApiKey(QString()).ok);
        QCOMPARE(settings.apiKey(), QString());
        QCOMPARE(itemCount(), 0);
    }

    // A run reads the key while its thread is busy reading the clipboard:
    // the keyring's exchanges go on without this thread's event loop, and
    // the answer is handed over, once, as soon as the caller asks for it.
    void aReadGoesOnWhileTheCallerIsBusy() {
        SecretServiceStore store;
        QVERIFY(store.write(QStringLiteral("sk-busy-thread-3")).ok);
        int answers = 0;
        CredentialStore::ReadResult got;
        store.readAsync([&](const CredentialStore::ReadResult& r) {
            ++answers;
            got = r;
        });
        // No turn of the event loop from here to the answer.
        for (QDeadlineTimer deadline(30000); answers == 0 && !deadline.hasExpired();) {
            QThread::msleep(5);
            store.deliverArrivedReads();
        }
        QCOMPARE(answers, 1);
        QVERIFY2(got.status == Status::ok, qPrintable(got.error));
        QCOMPARE(got.secret, QStringLiteral("sk-busy-thread-3"));
        // The event loop has nothing more to hand over.
        QTest::qWait(300);
        store.deliverArrivedReads();
        QCOMPARE(answers, 1);
    }

    // The reads a run makes: one item takes the short way (its path, then its
    // secret), several are compared by when they were changed. A read that
    // may not prompt finds the same in an unlocked keyring.
    void aRunsReadFindsTheKeyChangedLast_data() {
        QTest::addColumn<int>("items");
        QTest::addColumn<bool>("mayPrompt");
        for (const bool mayPrompt : {true, false}) {
            const char* kind = mayPrompt ? "" : ", without a prompt";
            QTest::addRow("nothing stored%s", kind) << 0 << mayPrompt;
            QTest::addRow("one item%s", kind) << 1 << mayPrompt;
            QTest::addRow("two items, the second changed last%s", kind) << 2 << mayPrompt;
            QTest::addRow("three items, the third changed last%s", kind) << 3 << mayPrompt;
        }
    }
    void aRunsReadFindsTheKeyChangedLast() {
        QFETCH(int, items);
        QFETCH(bool, mayPrompt);
        for (int i = 0; i < items; ++i) {
            // An extra attribute makes each a separate item that still
            // matches, as a copy stored by another tool would.
            QCOMPARE(secretTool(QStringList{"store", "--label=Nuvrel"} + itemAttributes() +
                                    QStringList{"copy", QString::number(i)},
                                QByteArray("sk-key-") + QByteArray::number(i))
                         .exitCode,
                     0);
            // The keyring keeps whole seconds.
            if (i + 1 < items)
                QTest::qWait(1100);
        }
        QCOMPARE(itemCount(), items);
        SecretServiceStore store;
        std::optional<CredentialStore::ReadResult> got;
        int answers = 0;
        if (mayPrompt) {
            store.readAsync([&](const CredentialStore::ReadResult& r) {
                ++answers;
                got = r;
            });
        } else {
            store.readAsyncWithoutPrompt([&](const std::optional<CredentialStore::ReadResult>& r) {
                ++answers;
                got = r;
            });
        }
        QTRY_COMPARE_WITH_TIMEOUT(answers, 1, 30000);
        QVERIFY(got.has_value());
        if (items == 0) {
            QCOMPARE(int(got->status), int(Status::notFound));
            return;
        }
        QVERIFY2(got->status == Status::ok, qPrintable(got->error));
        QCOMPARE(got->secret, QStringLiteral("sk-key-%1").arg(items - 1));
    }

    // Every run asks the keyring again: a key replaced with secret-tool while
    // Nuvrel runs is the one the next request carries.
    void eachRunUsesTheKeyStoredNow() {
        MockLlmServer server;
        QVERIFY(server.listen());
        qputenv("NUVREL_OPENAI_BASE_URL", server.baseUrl().toUtf8());
        FakeDesktop fake;
        SecretServiceStore store;
        auto delegate = fake.makeDelegate({.credentials = &store});
        delegate->applicationDidFinishLaunching();

        const QByteArray keys[] = {"sk-first-0123456789", "sk-second-0123456789"};
        for (int run = 0; run < 2; ++run) {
            QCOMPARE(
                secretTool(QStringList{"store", "--label=Nuvrel"} + itemAttributes(), keys[run])
                    .exitCode,
                0);
            fake.pasteboard.text = QStringLiteral("text %1").arg(run);
            delegate->processClipboardText();
            QTRY_VERIFY_WITH_TIMEOUT(!delegate->isAutoProcessing, 30000);
            QCOMPARE(server.requests().size(), run + 1);
            QCOMPARE(server.requests().last().header("Authorization").value_or(QByteArray()),
                     "Bearer " + keys[run]);
        }
        QVERIFY(fake.alerts.shown.isEmpty());
        qunsetenv("NUVREL_OPENAI_BASE_URL");
    }

    // A key for each endpoint of the user's own, beside the public one, and
    // each sent only where it was stored for.
    void eachEndpointHasItsOwnKey() {
        qunsetenv("NUVREL_OPENAI_BASE_URL");
        MockLlmServer routerLike, gatewayLike, keyless;
        QVERIFY(routerLike.listen() && gatewayLike.listen() && keyless.listen());
        QCOMPARE(secretTool(QStringList{"store", "--label=Nuvrel"} + itemAttributes(),
                            "sk-public-0123456789")
                     .exitCode,
                 0);
        FakeDesktop fake;
        SecretServiceStore store;
        auto delegate = fake.makeDelegate({.credentials = &store});
        delegate->applicationDidFinishLaunching();

        // As the services write their addresses: with a version, a trailing slash.
        const QString first = routerLike.baseUrl() + "/api/v1";
        const QString second = gatewayLike.baseUrl() + "/v1/";
        QVERIFY(delegate->setStoredBaseUrl(LLMProvider::openAI, first).isEmpty());
        QVERIFY(delegate->setApiKey("sk-first-endpoint-42").ok);
        QVERIFY(delegate->setStoredBaseUrl(LLMProvider::openAI, second).isEmpty());
        QVERIFY(delegate->setApiKey("sk-second-endpoint-42").ok);

        // The public item is as it was, found by the exact lookup alone.
        QCOMPARE(lookup(), QByteArray("sk-public-0123456789"));
        QCOMPARE(itemCount(), 1);
        const auto endpointKey = [](const QString& base) {
            return secretTool({"lookup", "service", "nuvrel", "account", "endpoint:" + base}).out;
        };
        QCOMPARE(endpointKey(first), QByteArray("sk-first-endpoint-42"));
        QCOMPARE(endpointKey(gatewayLike.baseUrl() + "/v1"), QByteArray("sk-second-endpoint-42"));

        const auto run = [&](const QString& text) {
            fake.pasteboard.text = text;
            delegate->processClipboardText();
            QTRY_VERIFY_WITH_TIMEOUT(!delegate->isAutoProcessing, 30000);
        };
        const auto authorization = [](const MockLlmServer& server) {
            return server.requests().last().header("Authorization").value_or("<none>");
        };
        run("to the second");
        QCOMPARE(gatewayLike.requests().size(), 1);
        QCOMPARE(gatewayLike.requests().last().path, QByteArray("/v1/chat/completions"));
        QCOMPARE(authorization(gatewayLike), QByteArray("Bearer sk-second-endpoint-42"));

        QVERIFY(delegate->setStoredBaseUrl(LLMProvider::openAI, first).isEmpty());
        run("to the first");
        QCOMPARE(routerLike.requests().size(), 1);
        QCOMPARE(routerLike.requests().last().path, QByteArray("/api/v1/chat/completions"));
        QCOMPARE(authorization(routerLike), QByteArray("Bearer sk-first-endpoint-42"));

        // A server on this computer with no key of its own is asked without
        // one: neither the public key nor another endpoint's goes there.
        QVERIFY(delegate->setStoredBaseUrl(LLMProvider::openAI, keyless.baseUrl()).isEmpty());
        run("to the keyless one");
        QCOMPARE(keyless.requests().size(), 1);
        QCOMPARE(authorization(keyless), QByteArray("<none>"));
        for (const QByteArray& secret :
             {QByteArray("sk-public"), QByteArray("sk-first"), QByteArray("sk-second")})
            QVERIFY(!keyless.requests().last().head.contains(secret));

        // The variable moves the public endpoint, and the public key with it.
        qputenv("NUVREL_OPENAI_BASE_URL", keyless.baseUrl().toUtf8());
        run("to the public key's endpoint");
        QCOMPARE(keyless.requests().size(), 2);
        QCOMPARE(authorization(keyless), QByteArray("Bearer sk-public-0123456789"));
        qunsetenv("NUVREL_OPENAI_BASE_URL");
        QVERIFY(fake.alerts.shown.isEmpty());

        // Deleting one endpoint's key deletes its item only.
        QVERIFY(delegate->setStoredBaseUrl(LLMProvider::openAI, first).isEmpty());
        QVERIFY(delegate->setApiKey(QString()).ok);
        QCOMPARE(endpointKey(first), QByteArray());
        QCOMPARE(endpointKey(gatewayLike.baseUrl() + "/v1"), QByteArray("sk-second-endpoint-42"));
        QCOMPARE(lookup(), QByteArray("sk-public-0123456789"));
        // Without its key it borrows no other.
        run("to the first again");
        QCOMPARE(routerLike.requests().size(), 2);
        QCOMPARE(authorization(routerLike), QByteArray("<none>"));
        QVERIFY(fake.alerts.shown.isEmpty());
        secretTool(
            {"clear", "service", "nuvrel", "account", "endpoint:" + gatewayLike.baseUrl() + "/v1"});
    }

    // Last: leaves the keyring locked, its unlock prompt open.
    void lockedKeyringIsNotNoKey() {
        QVERIFY(SecretServiceStore().write("sk-behind-the-lock").ok);
        // Plain messages: a QDBusInterface would keep an introspected
        // meta-object for the life of the process.
        const auto call = [](const QString& method, const QVariant& argument) {
            QDBusMessage m = QDBusMessage::createMethodCall(
                "org.freedesktop.secrets", "/org/freedesktop/secrets",
                "org.freedesktop.Secret.Service", method);
            m << argument;
            return QDBusConnection::sessionBus().call(m);
        };
        const QDBusReply<QDBusObjectPath> collection = call("ReadAlias", QString("default"));
        QVERIFY2(collection.isValid(), qPrintable(collection.error().message()));
        const QDBusMessage locked =
            call("Lock", QVariant::fromValue(QList<QDBusObjectPath>{collection.value()}));
        QCOMPARE(locked.type(), QDBusMessage::ReplyMessage);

        const QString keyringOwner =
            QDBusConnection::sessionBus().interface()->serviceOwner("org.freedesktop.secrets");
        QVERIFY(!keyringOwner.isEmpty());

        // A run's first read, which may not prompt, hears at once that the
        // key is locked.
        SecretServiceStore store(std::chrono::seconds(3));
        int quietAnswers = 0;
        std::optional<CredentialStore::ReadResult> quiet;
        store.readAsyncWithoutPrompt([&](const std::optional<CredentialStore::ReadResult>& r) {
            ++quietAnswers;
            quiet = r;
        });
        QElapsedTimer clock;
        clock.start();
        QTRY_COMPARE_WITH_TIMEOUT(quietAnswers, 1, 30000);
        QVERIFY2(!quiet, quiet ? qPrintable(quiet->error) : "");
        // Not the deadline's answer, which takes three seconds.
        QVERIFY(clock.elapsed() < 2500);

        // Unlocking now needs a person at a prompt; nobody answers it here.
        clock.restart();
        const auto r = store.read();
        QCOMPARE(int(r.status), int(Status::unavailable));
        QVERIFY(!r.error.isEmpty());
        QVERIFY(!r.error.contains("sk-behind"));
        QVERIFY(clock.elapsed() < 60000);
        // The wait ended without dismissing the prompt: the keyring still runs.
        QCOMPARE(QDBusConnection::sessionBus()
                     .interface()
                     ->serviceOwner("org.freedesktop.secrets")
                     .value(),
                 keyringOwner);
        qInfo() << "locked keyring:" << r.error;
    }
};

QTEST_MAIN(TestKeyring)
#include "test_keyring.moc"
