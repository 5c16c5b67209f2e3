#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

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
    using ReadCallback = std::function<void(const ReadResult&)>;

    virtual ReadResult read() = 0;
    // Starts a read and hands its result to `done` on this thread once the
    // keyring has answered (or given up), from the event loop; the caller
    // goes on meanwhile. `done` is called exactly once. Nothing is kept
    // between reads: each one asks the keyring again.
    virtual void readAsync(ReadCallback done) = 0;
    // As readAsync(), but never unlocks: when the key is behind a locked
    // keyring, `done` gets none, no prompt comes up and nothing is read.
    // Also none, at once, from a store that cannot tell.
    using QuietReadCallback = std::function<void(const std::optional<ReadResult>&)>;
    virtual void readAsyncWithoutPrompt(QuietReadCallback done) { done(std::nullopt); }
    // Hands the reads that have been answered meanwhile to their `done` now,
    // rather than from the event loop, for a caller about to act on one.
    virtual void deliverArrivedReads() {}
    // Empty text removes the item; any other text creates or replaces it.
    virtual WriteResult write(const QString& secret) = 0;
    // As write(), but gives up after `limit` (the program is ending and
    // cannot wait for a prompt to be answered).
    virtual WriteResult writeWithin(const QString& secret, std::chrono::milliseconds limit) {
        static_cast<void>(limit);
        return write(secret);
    }
};
