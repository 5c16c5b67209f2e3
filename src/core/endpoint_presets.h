#pragma once

#include "core/types.h"

#include <QList>
#include <QString>

namespace nuvrel {

// A service the endpoint field offers by name, with the address its own
// documentation gives. An empty address is the provider's public service.
struct EndpointPreset {
    QString name;
    LLMProvider provider;
    QString address;
};

// Every preset, in the order they are offered.
const QList<EndpointPreset>& endpointPresets();
// Those that speak `provider`'s protocol.
QList<EndpointPreset> endpointPresets(LLMProvider provider);

} // namespace nuvrel
