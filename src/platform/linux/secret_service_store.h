#pragma once

#include "shell/desktop/credential_store.h"

// STUB: replaced by the preference-store work.
// The API key as one Secret Service item (service=nuvrel, account=apiKey).
class SecretServiceStore : public CredentialStore {
public:
    SecretServiceStore();
    ~SecretServiceStore() override;
    ReadResult read() override;
    WriteResult write(const QString& secret) override;
};
