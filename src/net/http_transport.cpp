#include "net/http_transport.h"

#include <dlfcn.h>

namespace {

// Found through the program's run path: next to it in the build tree, in
// its private library folder once installed.
constexpr const char* moduleName = "libnuvrel-http.so";

} // namespace

std::unique_ptr<HttpTransport> loadHttpTransport(DirectHostTest direct, QString* error) {
    // Opened once and never closed: transports made from it may live until exit.
    static MakeHttpTransport make = nullptr;
    static QString why;
    if (!make && why.isEmpty()) {
        if (void* module = ::dlopen(moduleName, RTLD_NOW | RTLD_LOCAL)) {
            make = reinterpret_cast<MakeHttpTransport>(::dlsym(module, makeHttpTransportSymbol));
            if (!make)
                why = QString::fromLocal8Bit(::dlerror());
        } else {
            why = QString::fromLocal8Bit(::dlerror());
        }
    }
    if (!make) {
        if (error)
            *error = why;
        return nullptr;
    }
    return std::unique_ptr<HttpTransport>(make(direct));
}
