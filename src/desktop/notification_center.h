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

// How a request for permission ended.
struct NotificationAuthorization {
    enum class Answer {
        granted,
        denied,   // the service said no; `detail` is its reason, if it gave one
        noAnswer, // nothing answered; `detail` says what happened instead
    };
    Answer answer = Answer::granted;
    std::optional<QString> detail;
};

// The desktop's notification service. Completions may run on any thread.
class NotificationCenter {
public:
    virtual ~NotificationCenter() = default;
    virtual void
    requestAuthorization(std::function<void(const NotificationAuthorization&)> completion) = 0;
    virtual void add(const NotificationRequest& request,
                     std::function<void(std::optional<QString> error)> completion) = 0;
};
