/*
 * Asks for permission to notify and posts the notifications, logging what goes wrong.
 * showNotification does nothing while the setting is off; otherwise it names the request after the
 * current time and hands it to desktop.notifications. Neither callback captures the delegate, so
 * both may run after it is gone.
 */
#include "core/log.h"
#include "feedback/notification_identifier.h"
#include "shell/app_delegate.h"

#include <QLocale>

#include <chrono>

namespace {

const QString categoryIdentifier = QStringLiteral("brenlow.nuvrel");

} // namespace

QString nuvrel::notificationRequestIdentifier(double secondsSince1970) {
    // 'f' rather than 'g': the shortest 'g' form of a whole second is
    // exponential ("1.7e+09").
    QString time = QString::number(secondsSince1970, 'f', QLocale::FloatingPointShortest);
    // A whole second such as 1700000000 comes out without a point and becomes "1700000000.0";
    // 1700000000.25 stays as it is.
    if (!time.contains(u'.'))
        time += QStringLiteral(".0");
    return categoryIdentifier + u'.' + time;
}

void AppDelegate::requestNotificationAuthorization() {
    // The completion only logs, so it needs nothing of the delegate.
    desktop.notifications.requestAuthorization([](const NotificationAuthorization& outcome) {
        switch (outcome.answer) {
        case NotificationAuthorization::Answer::granted:
            nuvrel::logLine(QStringLiteral("Notification permission granted"));
            break;
        case NotificationAuthorization::Answer::denied:
            // A denial without a detail is not logged at all.
            if (outcome.detail)
                nuvrel::logLine(QStringLiteral("Notification permission denied: ") +
                                *outcome.detail);
            break;
        case NotificationAuthorization::Answer::noAnswer:
            // Nobody refused anything: say what went wrong instead.
            nuvrel::logLine(QStringLiteral("Could not ask for notification permission: ") +
                            outcome.detail.value_or(QStringLiteral("no answer")));
            break;
        }
    });
}

void AppDelegate::showNotification(const QString& title, const QString& body) {
    if (!showNotifications())
        return;
    // Keeps the fraction of the second: at this size a double still tells times less than a
    // microsecond apart, so notifications in the same second get different identifiers.
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    NotificationRequest request;
    request.identifier = nuvrel::notificationRequestIdentifier(now);
    request.title = title;
    request.body = body;
    request.categoryIdentifier = categoryIdentifier;
    desktop.notifications.add(request, [](std::optional<QString> error) {
        if (error)
            nuvrel::logLine(QStringLiteral("Error showing notification: ") + *error);
    });
}
