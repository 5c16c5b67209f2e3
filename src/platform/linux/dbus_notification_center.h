#pragma once

#include "shell/desktop/notification_center.h"

#include <QObject>

// STUB: replaced by the feedback work.
// org.freedesktop.Notifications on the session bus, called asynchronously.
class DBusNotificationCenter : public QObject, public NotificationCenter {
    Q_OBJECT
public:
    explicit DBusNotificationCenter(QObject* parent = nullptr);
    void requestAuthorization(
        std::function<void(bool granted, std::optional<QString> error)> completion) override;
    void add(const NotificationRequest& request,
             std::function<void(std::optional<QString> error)> completion) override;
};
