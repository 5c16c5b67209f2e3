#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <optional>

// A stand-in for the desktop's notification server: owns
// org.freedesktop.Notifications on a bus and records every Notify call.
//
// It answers like a real server, or refuses every call with a D-Bus error, or
// never answers at all, or dies at the first call without answering (as a
// crashing server does; only for the program, never inside a test). Whether it claims to render
// body markup is a switch. Each recorded call is kept in memory, appended as one JSON line to a
// record file when one is set, and returned by the control method
// org.nuvrel.FakeNotifications.Recorded on the same object path, so tests in
// other processes can read them too.
class FakeNotificationServer : public QObject {
    Q_OBJECT
public:
    enum class Mode { answer, refuse, silent, crash };

    struct Call {
        QString appName;
        uint replacesId = 0;
        QString appIcon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int expireTimeout = 0;
        uint id = 0;
    };

    static constexpr const char* refusalName = "org.nuvrel.FakeNotifications.Refused";
    static constexpr const char* refusalMessage = "The test server refuses notifications";

    explicit FakeNotificationServer(const QDBusConnection& bus, QObject* parent = nullptr);
    ~FakeNotificationServer() override;

    // Registers the object and takes the name; false when someone else has it.
    bool start();
    void stop();

    void setMode(Mode m) { mode = m; }
    static std::optional<Mode> modeNamed(const QString& name);
    void setBodyMarkup(bool on) { bodyMarkup = on; }
    void setRecordFile(const QString& path) { recordFile = path; }
    QList<Call> calls() const { return recorded; }
    QStringList summaries() const {
        QStringList list;
        for (const Call& call : recorded)
            list << call.summary;
        return list;
    }
    QStringList bodiesOf(const QString& summary) const {
        QStringList list;
        for (const Call& call : recorded)
            if (call.summary == summary)
                list << call.body;
        return list;
    }
    void clear() { recorded.clear(); }

    static QJsonObject toJson(const Call& call);

    // Called by the adaptors.
    uint notify(const Call& call, const QDBusMessage& message);
    QStringList capabilities(const QDBusMessage& message);
    bool answerOrWithhold(const QDBusMessage& message);
    QStringList recordedJson() const;

Q_SIGNALS:
    void notified(const FakeNotificationServer::Call& call);

private:
    QDBusConnection bus;
    Mode mode = Mode::answer;
    bool bodyMarkup = false;
    bool registered = false;
    QString recordFile;
    QList<Call> recorded;
    uint lastId = 0;
};
