// fake-notification-server: the test desktop's notification server.
//
//   fake-notification-server [--record FILE] [--mode answer|refuse|silent|crash] [--markup]
//
// Environment, used when the option is absent:
//   NUVREL_FAKE_NOTIFY_RECORD  record file (default: $NUVREL_TEST_TMP/notifications.jsonl
//                              inside scripts/test-desktop.sh)
//   NUVREL_FAKE_NOTIFY_MODE    answer (default), refuse, silent or crash
//   NUVREL_FAKE_NOTIFY_MARKUP  1: claim to render body markup
//
// Exits 1 when the session bus is missing or the name is already taken.

#include "fake_notification_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption recordOption(QStringLiteral("record"),
                                          QStringLiteral("Append each Notify as a JSON line."),
                                          QStringLiteral("file"));
    const QCommandLineOption modeOption(QStringLiteral("mode"),
                                        QStringLiteral("answer, refuse, silent or crash."),
                                        QStringLiteral("mode"));
    const QCommandLineOption markupOption(QStringLiteral("markup"),
                                          QStringLiteral("Claim to render body markup."));
    parser.addOptions({recordOption, modeOption, markupOption});
    parser.process(app);

    QTextStream err(stderr);
    QString record = parser.value(recordOption);
    if (record.isEmpty())
        record = qEnvironmentVariable("NUVREL_FAKE_NOTIFY_RECORD");
    if (record.isEmpty() && qEnvironmentVariableIsSet("NUVREL_TEST_TMP"))
        record = qEnvironmentVariable("NUVREL_TEST_TMP") + QStringLiteral("/notifications.jsonl");
    QString modeName = parser.value(modeOption);
    if (modeName.isEmpty())
        modeName = qEnvironmentVariable("NUVREL_FAKE_NOTIFY_MODE", QStringLiteral("answer"));
    const auto mode = FakeNotificationServer::modeNamed(modeName);
    if (!mode) {
        err << "fake-notification-server: unknown mode " << modeName << Qt::endl;
        return 2;
    }

    FakeNotificationServer server(QDBusConnection::sessionBus());
    server.setRecordFile(record);
    server.setMode(*mode);
    server.setBodyMarkup(parser.isSet(markupOption) ||
                         qEnvironmentVariable("NUVREL_FAKE_NOTIFY_MARKUP") == QLatin1String("1"));
    if (!server.start()) {
        err << "fake-notification-server: cannot own org.freedesktop.Notifications" << Qt::endl;
        return 1;
    }
    QTextStream(stdout) << "fake-notification-server: ready, recording to "
                        << (record.isEmpty() ? QStringLiteral("memory only") : record) << Qt::endl;
    return app.exec();
}
