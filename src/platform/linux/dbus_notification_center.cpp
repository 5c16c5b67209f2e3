#include "platform/linux/dbus_notification_center.h"

DBusNotificationCenter::DBusNotificationCenter(QObject* parent) : QObject(parent) {}
void DBusNotificationCenter::requestAuthorization(
    std::function<void(bool, std::optional<QString>)> completion) {
    completion(false, std::nullopt);
}
void DBusNotificationCenter::add(const NotificationRequest&,
                                 std::function<void(std::optional<QString>)> completion) {
    completion(std::nullopt);
}
