#pragma once

#include "desktop/credential_store.h"

#include <chrono>
#include <functional>

// Each API key as one Secret Service item (GNOME Keyring, KWallet, KeePassXC)
// found by the attributes service=nuvrel and account=<account> alone, so an
// item stored with `secret-tool store --label=Nuvrel service nuvrel account
// apiKey` is the public key Nuvrel uses.
//
// read() and write() wait for the keyring in a local event loop, so the
// program stays responsive while the desktop shows an unlock or "choose a
// password" prompt; readAsync() and writeAsync() do not wait at all, and
// their calls go on in a thread of their own whatever the caller's thread is
// doing. Every wait is
// bounded: past `timeout` the request is cancelled and reported as
// unavailable. A
// local wait also ends as soon as the application is quitting, so a prompt
// nobody answers never holds the program up on its way out. glib stays
// inside the .cpp: its headers clash with Qt's.
class SecretServiceStore : public CredentialStore {
public:
    // Generous: a person may be answering the keyring's prompt.
    static constexpr std::chrono::milliseconds defaultTimeout = std::chrono::minutes(2);

    explicit SecretServiceStore(std::chrono::milliseconds timeout = defaultTimeout);
    ~SecretServiceStore() override;

    void deliverArrivedReads() override;

    // Tells a local wait that the program is ending before its own event
    // loop runs (at start-up there is no loop for quit() to end yet). Checked
    // several times a second while a wait lasts.
    void setEndingCheck(std::function<bool()> ending);

protected:
    ReadResult readItem(const QString& account) override;
    void readItemAsync(const QString& account, ReadCallback done) override;
    void readItemAsyncWithoutPrompt(const QString& account, QuietReadCallback done) override;
    WriteResult writeItem(const QString& account, const QString& secret) override;
    WriteResult writeItemWithin(const QString& account, const QString& secret,
                                std::chrono::milliseconds limit) override;
    void writeItemAsync(const QString& account, const QString& secret, WriteCallback done) override;

private:
    void startRead(const QString& account, bool mayUnlock, QuietReadCallback done);
    WriteResult writeFor(const QString& account, const QString& secret,
                         std::chrono::milliseconds limit);

    std::chrono::milliseconds timeout;
    std::function<bool()> ending;
};
