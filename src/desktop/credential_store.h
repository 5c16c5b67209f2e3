#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

// The desktop's protected store for API keys: one item per account. The
// public services' key is the account "apiKey"; a key stored for one
// endpoint has an account of its own ("endpoint:<address>").
class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    static inline const QString publicAccount = QStringLiteral("apiKey");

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
    using QuietReadCallback = std::function<void(const std::optional<ReadResult>&)>;
    using WriteCallback = std::function<void(const WriteResult&)>;

    ReadResult read(const QString& account = publicAccount) { return readItem(account); }
    // Starts a read and hands its result to `done` on this thread once the
    // keyring has answered (or given up), from the event loop; the caller
    // goes on meanwhile. `done` is called exactly once. Nothing is kept
    // between reads: each one asks the keyring again.
    void readAsync(ReadCallback done) { readItemAsync(publicAccount, std::move(done)); }
    void readAsync(const QString& account, ReadCallback done) {
        readItemAsync(account, std::move(done));
    }
    // As readAsync(), but never unlocks: when the key is behind a locked
    // keyring, `done` gets none, no prompt comes up and nothing is read.
    // Also none, at once, from a store that cannot tell.
    void readAsyncWithoutPrompt(QuietReadCallback done) {
        readItemAsyncWithoutPrompt(publicAccount, std::move(done));
    }
    void readAsyncWithoutPrompt(const QString& account, QuietReadCallback done) {
        readItemAsyncWithoutPrompt(account, std::move(done));
    }
    // Hands the reads that have been answered meanwhile to their `done` now,
    // rather than from the event loop, for a caller about to act on one.
    virtual void deliverArrivedReads() {}
    // Empty text removes the item; any other text creates or replaces it.
    WriteResult write(const QString& secret) { return writeItem(publicAccount, secret); }
    WriteResult write(const QString& account, const QString& secret) {
        return writeItem(account, secret);
    }
    // As write(), but gives up after `limit` (the program is ending and
    // cannot wait for a prompt to be answered).
    WriteResult writeWithin(const QString& secret, std::chrono::milliseconds limit) {
        return writeItemWithin(publicAccount, secret, limit);
    }
    WriteResult writeWithin(const QString& account, const QString& secret,
                            std::chrono::milliseconds limit) {
        return writeItemWithin(account, secret, limit);
    }
    // As write(), without waiting: `done` gets the result on this thread,
    // exactly once (at once from a store that cannot do otherwise).
    void writeAsync(const QString& account, const QString& secret, WriteCallback done) {
        writeItemAsync(account, secret, std::move(done));
    }

protected:
    virtual ReadResult readItem(const QString& account) = 0;
    virtual void readItemAsync(const QString& account, ReadCallback done) = 0;
    virtual void readItemAsyncWithoutPrompt(const QString& account, QuietReadCallback done) {
        static_cast<void>(account);
        done(std::nullopt);
    }
    virtual WriteResult writeItem(const QString& account, const QString& secret) = 0;
    virtual WriteResult writeItemWithin(const QString& account, const QString& secret,
                                        std::chrono::milliseconds limit) {
        static_cast<void>(limit);
        return writeItem(account, secret);
    }
    virtual void writeItemAsync(const QString& account, const QString& secret, WriteCallback done) {
        done(writeItem(account, secret));
    }
};
