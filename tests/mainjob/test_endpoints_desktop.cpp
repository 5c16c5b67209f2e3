// The real program with its endpoint stored in the preferences file and no key
// at all: a local service (the mock on 127.0.0.1) is asked without one. Also a
// prompt's own shortcut pressed with xdotool, and the model list the settings
// window asks for and offers, read as a screen reader reads the window.

#include "fake_notification_server.h"
#include "fakes/accessible_tree.h"
#include "fakes/desktop_support.h"
#include "mock_service.h"

#include <QDBusConnection>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QtTest>

using namespace desktop_support;

namespace {

const QString selectedId = QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E");
const QString pirateId = QStringLiteral("7C9E6679-7425-40DE-944B-E07FC1F90AE7");

} // namespace

class TestEndpointsDesktop : public QObject {
    Q_OBJECT

    const QString nuvrel = QStringLiteral(NUVREL_BINARY);
    MockLlmServer mock;
    std::unique_ptr<FakeNotificationServer> notifications;
    QProcess program;
    QStringList log;
    QByteArray partialLine;
    QString configPath;

    void readLog() { log << takeLines(program, partialLine); }
    QList<MockLlmServer::Request> chatRequests() const {
        QList<MockLlmServer::Request> list;
        for (const auto& r : mock.requests())
            if (r.method == "POST")
                list << r;
        return list;
    }
    // The provider segments are checkable buttons: toggled, not clicked.
    static bool press(const AccessibleTree& tree, const AccessibleTree::Node& app,
                      const QString& name) {
        return tree.press(app, "check box", name);
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(qEnvironmentVariable("NUVREL_IN_TEST_DESKTOP") == "1",
                 "run under scripts/test-desktop.sh");
        QVERIFY(mock.listen());
        notifications = std::make_unique<FakeNotificationServer>(QDBusConnection::sessionBus());
        QVERIFY(notifications->start());

        configPath = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                     "/nuvrel/nuvrel.conf";
        {
            QSettings preferences(configPath, QSettings::IniFormat);
            preferences.setValue("openaiBaseURL", mock.baseUrl() + "/local");
            // Switching to Anthropic in the settings window asks this server too.
            preferences.setValue("anthropicBaseURL", mock.baseUrl() + "/claude");
            const QJsonArray prompts{
                QJsonObject{{"id", selectedId}, {"name", "Polish"}, {"text", "POLISH IT"}},
                QJsonObject{{"id", pirateId}, {"name", "Pirate"}, {"text", "TALK LIKE A PIRATE"}}};
            preferences.setValue("promptsData", QJsonDocument(prompts).toJson());
            preferences.setValue("selectedPromptId", selectedId);
            preferences.setValue("lastUsedPrompt", "POLISH IT");
            preferences.setValue("shortcuts/prompt_" + pirateId, "Ctrl+Alt+8");
            preferences.sync();
            QCOMPARE(preferences.status(), QSettings::NoError);
        }
        QVERIFY(primeXTestKeyboard());

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove("NUVREL_OPENAI_BASE_URL");
        environment.remove("NUVREL_ANTHROPIC_BASE_URL");
        environment.remove("NUVREL_API_KEY");
        // The window's widgets reach the accessibility bus, where the test reads them.
        environment.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        program.setProcessEnvironment(environment);
        connect(&program, &QProcess::readyReadStandardOutput, this, [this] { readLog(); });
        // Answered once the first start has launched.
        QVERIFY(launchListening(program, nuvrel));
        const Finished second = run(nuvrel, {});
        QVERIFY2(second.ok && second.exitCode == 0, second.err.constData());
        readLog();
        // Said once, at launch: which endpoint is in force and why.
        QVERIFY2(log.contains("OpenAI endpoint: " + mock.baseUrl() +
                              "/local/v1/chat/completions (from the stored openaiBaseURL)"),
                 qPrintable(log.join('\n')));
    }

    void init() {
        QCOMPARE(program.state(), QProcess::Running);
        mock.reset();
        notifications->clear();
    }

    void theStoredEndpointIsAskedWithoutAKey() {
        const QString answer = QStringLiteral("Answered by the local service.");
        mock.setAnswerText(answer);
        QVERIFY(copy(QStringLiteral("asked of a local service")));

        QVERIFY(remoteCommand(nuvrel, "--process"));

        QTRY_COMPARE_WITH_TIMEOUT(clipboardText(), std::optional<QString>(answer), uiTimeout);
        QCOMPARE(chatRequests().size(), 1);
        const MockLlmServer::Request request = chatRequests().first();
        QCOMPARE(request.path, "/local/v1/chat/completions");
        QVERIFY(!request.header("authorization"));
        QVERIFY(!request.header("x-api-key"));
        QVERIFY(userMessage(request).contains("POLISH IT"));
        for (const QString& line : std::as_const(log))
            QVERIFY2(!line.contains("Missing API Key") && !line.contains("No API Key"),
                     qPrintable(line));
    }

    void aPromptShortcutUsesItsPrompt() {
        mock.setAnswerText(QStringLiteral("Arr, matey."));
        QVERIFY(copy(QStringLiteral("hello friend")));

        const Finished pressed =
            run(QStringLiteral("xdotool"), {"key", "--clearmodifiers", "ctrl+alt+8"});
        QVERIFY(pressed.ok && pressed.exitCode == 0);

        QTRY_COMPARE_WITH_TIMEOUT(clipboardText(), std::optional<QString>("Arr, matey."),
                                  uiTimeout);
        QCOMPARE(chatRequests().size(), 1);
        const QString sent = userMessage(chatRequests().first());
        QVERIFY2(sent.contains("TALK LIKE A PIRATE"), qPrintable(sent));
        QVERIFY(!sent.contains("POLISH IT"));
        QVERIFY(log.contains("Processing with OpenAI using \"Pirate\": hello friend..."));
        // The selection in the preferences file is as it was.
        QSettings preferences(configPath, QSettings::IniFormat);
        QCOMPARE(preferences.value("selectedPromptId").toString(), selectedId);
    }

    // The window offers the models the service listed; a list asked for
    // before a switch of provider, answered after it, offers nothing.
    void theSettingsWindowListsTheServicesModels() {
        mock.setModels({"served-model-b", "served-model-a"});
        const QStringList offered{"served-model-a", "served-model-b"};
        AccessibleTree tree;
        QVERIFY(tree.connect());
        QVERIFY(remoteCommand(nuvrel, "--settings"));
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const auto& r : mock.requests())
                    if (r.method == "GET" && r.path == "/local/v1/models")
                        return true;
                return false;
            }(),
            uiTimeout);
        std::optional<AccessibleTree::Node> app;
        QTRY_VERIFY_WITH_TIMEOUT((app = tree.application(program.processId())).has_value(),
                                 uiTimeout);
        QTRY_VERIFY_WITH_TIMEOUT(tree.comboBoxItems(*app).contains(offered), uiTimeout);
        for (const auto& r : mock.requests())
            if (r.method == "GET")
                QVERIFY(!r.header("authorization"));
        readLog();
        for (const QString& line : std::as_const(log))
            QVERIFY2(!line.startsWith("Model list from"), qPrintable(line));

        // Anthropic's list comes late, and fails: an answer the window still
        // took would empty the list it shows by then.
        const int lateMs = 8000;
        MockLlmServer::Reply late;
        late.status = 500;
        late.body = QByteArray(R"({"error":{"message":"late and broken"}})");
        late.delayMs = lateMs;
        mock.enqueueReply(late);
        const auto askedAnthropic = [&] {
            for (const auto& r : mock.requests())
                if (r.method == "GET" && r.path.startsWith("/claude/v1/models"))
                    return true;
            return false;
        };
        QVERIFY(press(tree, *app, "Anthropic"));
        QTRY_VERIFY_WITH_TIMEOUT(askedAnthropic(), uiTimeout);
        QElapsedTimer sinceAsked;
        sinceAsked.start();
        // Back to OpenAI, whose list the program still has, before the answer.
        QVERIFY(press(tree, *app, "OpenAI"));
        QVERIFY2(sinceAsked.elapsed() < lateMs, "the switch back came after the answer");
        // The failure is logged just before the window is handed the answer.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                readLog();
                for (const QString& line : std::as_const(log))
                    if (line.startsWith("Model list from Anthropic unavailable: "))
                        return true;
                return false;
            }(),
            uiTimeout);
        QVERIFY(tree.comboBoxItems(*app).contains(offered));
        QSettings preferences(configPath, QSettings::IniFormat);
        QCOMPARE(preferences.value("selectedProvider").toString(), QString("OpenAI"));
    }

    void cleanupTestCase() {
        QCOMPARE(program.state(), QProcess::Running);
        const Finished quit = run(nuvrel, {"--quit"});
        QVERIFY2(quit.ok && quit.exitCode == 0, quit.err.constData());
        const QString ended = endedCleanly(program);
        QVERIFY2(ended.isEmpty(), qPrintable(ended));
    }
};

QTEST_GUILESS_MAIN(TestEndpointsDesktop)
#include "test_endpoints_desktop.moc"
