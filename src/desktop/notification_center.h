#pragma once

#include <QString>

#include <functional>
#include <optional>

struct NotificationRequest {
    QString identifier; // "brenlow.nuvrel." + time
    QString title;
    QString body;
    QString categoryIdentifier; // "brenlow.nuvrel"
};

// The desktop's notification service. Completions may run on any thread.
class NotificationCenter {
public:
    virtual ~NotificationCenter() = default;
    virtual void requestAuthorization(
        std::function<void(bool granted, std::optional<QString> error)> completion) = 0;
    virtual void add(const NotificationRequest& request,
                     std::function<void(std::optional<QString> error)> completion) = 0;
};
