// What the delegate hands to the notification centre and logs from its
// answers, with the centre faked (the D-Bus side has its own desktop test).

#include "core/log.h"
#include "fakes/delegate_test.h"

#include <QtTest>

// Each test sets up the fake notification centre, calls the delegate once or twice, then reads
// what the fake recorded and what reached `log`. The fake answers within the call, so results are
// compared at once without waiting for an event loop. `init` starts the log capture and builds a
// new delegate for every data row, and `cleanup` drops it, so request counts start from zero each
// time. Answers have to be set on the fake before the delegate call that uses them.
class TestNotificationRequests : public DelegateTest {
    Q_OBJECT

private Q_SLOTS:
    void init() {
        captureLog();
        // When this check fails, Qt Test skips the test function, so no test runs with a null
        // delegate.
        QVERIFY(makeDelegate());
    }
    void cleanup() { dropDelegate(); }

    void authorizationAnswer_data() {
        QTest::addColumn<bool>("granted");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("granted") << true << QString() << QString()
                                 << QStringList{"Notification permission granted"};
        QTest::newRow("refused with an error")
            << false << "Not for this program" << QString()
            << QStringList{"Notification permission denied: Not for this program"};
        // A refusal that carries no error text leaves the log empty, unlike the row above, where
        // the text follows "denied: ".
        QTest::newRow("refused without an error")
            << false << QString() << QString() << QStringList{};
        QTest::newRow("no answer") << false << QString() << "the server stopped"
                                   << QStringList{"Could not ask for notification permission: "
                                                  "the server stopped"};
    }
    void authorizationAnswer() {
        QFETCH(bool, granted);
        QFETCH(QString, error);
        QFETCH(QString, failure);
        QFETCH(QStringList, lines);
        fake->notifications.grant = granted;
        // A null string in a row means the fake's field is left untouched, so "no error" differs
        // from an error with empty text.
        if (!error.isNull())
            fake->notifications.authorizationError = error;
        if (!failure.isNull())
            fake->notifications.authorizationFailure = failure;
        delegate->requestNotificationAuthorization();
        QCOMPARE(fake->notifications.authorizationRequests, 1);
        QCOMPARE(log, lines);
        // Nothing is remembered: a later post goes to the centre all the same.
        delegate->showNotification("Error", "Clipboard does not contain text");
        QCOMPARE(fake->notifications.requests.size(), 1);
    }

    void requestFields() {
        delegate->showNotification("Language Changed", "Now using language: French");
        QCOMPARE(fake->notifications.requests.size(), 1);
        const NotificationRequest r = fake->notifications.requests.first();
        QCOMPARE(r.title, QStringLiteral("Language Changed"));
        QCOMPARE(r.body, QStringLiteral("Now using language: French"));
        QCOMPARE(r.categoryIdentifier, QStringLiteral("brenlow.nuvrel"));
        // Just the prefix is compared, because the rest of the identifier is made from the time of
        // the post.
        QVERIFY(r.identifier.startsWith("brenlow.nuvrel."));
        QVERIFY(log.isEmpty());
    }

    void failedPostIsLogged() {
        fake->notifications.addError = QStringLiteral("Server refused");
        delegate->showNotification("Text Enhanced", "body");
        QCOMPARE(log, QStringList{"Error showing notification: Server refused"});
    }

    void gateOff() {
        delegate->setShowNotifications(false);
        // The armed error is a second check on the gate: a post that got through would show up in
        // the log as well as in the fake's requests.
        fake->notifications.addError = QStringLiteral("would be logged if posted");
        delegate->showNotification("Text Enhanced", "body");
        QVERIFY(fake->notifications.requests.isEmpty());
        QVERIFY(log.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestNotificationRequests)
#include "test_notification_requests.moc"
