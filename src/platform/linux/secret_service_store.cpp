#include "platform/linux/secret_service_store.h"

SecretServiceStore::SecretServiceStore() = default;
SecretServiceStore::~SecretServiceStore() = default;
CredentialStore::ReadResult SecretServiceStore::read() { return {Status::notFound, {}, {}}; }
CredentialStore::WriteResult SecretServiceStore::write(const QString&) {
    return {false, QStringLiteral("not built yet")};
}
