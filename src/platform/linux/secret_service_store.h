#pragma once

#include "desktop/credential_store.h"

#include <chrono>

// The API key as one Secret Service item (GNOME Keyring, KWallet, KeePassXC)
// found by the attributes service=nuvrel and account=apiKey alone, so an item
// stored with `secret-tool store --label=Nuvrel service nuvrel account apiKey`
// is the key Nuvrel uses.
//
// Each call waits for the keyring in a local event loop, so the program stays
// responsive while the desktop shows an unlock or "choose a password" prompt.
// The wait is bounded: past `timeout` the request is cancelled and reported
// as unavailable. glib stays inside the .cpp: its headers clash with Qt's.
class SecretServiceStore : public CredentialStore {
public:
    // Generous: a person may be answering the keyring's prompt.
    static constexpr std::chrono::milliseconds defaultTimeout = std::chrono::minutes(2);

    explicit SecretServiceStore(std::chrono::milliseconds timeout = defaultTimeout);
    ~SecretServiceStore() override;

    ReadResult read() override;
    WriteResult write(const QString& secret) override;

private:
    std::chrono::milliseconds timeout;
};
