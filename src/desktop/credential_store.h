#pragma once

#include <QString>

// The desktop's protected store for the API key.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    enum class Status { ok, notFound, unavailable };
    struct ReadResult {
        Status status = Status::notFound;
        QString secret; // only with ok
        QString error;  // only with unavailable; never contains the secret
    };
    struct WriteResult {
        bool ok = false;
        QString error; // why not; never contains the secret
    };

    virtual ReadResult read() = 0;
    // Empty text removes the item; any other text creates or replaces it.
    virtual WriteResult write(const QString& secret) = 0;
};
