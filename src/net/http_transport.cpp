#include "net/http_transport.h"

#include <dlfcn.h>
#include <link.h>

#include <vector>

namespace {

// Found through the program's run path: next to it in the build tree, in
// its private library folder once installed.
constexpr const char* moduleName = "libnuvrel-http.so";

void* openModule(QString* why) {
    if (void* module = ::dlopen(moduleName, RTLD_NOW | RTLD_LOCAL))
        return module;
    *why = QString::fromLocal8Bit(::dlerror());
    // dlopen searches the run path of whoever called it. Under a sanitizer
    // that is the sanitizer's runtime, which intercepts the call, so the
    // program's own search path is walked here.
    void* program = ::dlopen(nullptr, RTLD_NOW);
    Dl_serinfo size{};
    if (!program || ::dlinfo(program, RTLD_DI_SERINFOSIZE, &size) != 0)
        return nullptr;
    std::vector<char> buffer(size.dls_size);
    auto* info = reinterpret_cast<Dl_serinfo*>(buffer.data());
    if (::dlinfo(program, RTLD_DI_SERINFOSIZE, info) != 0 ||
        ::dlinfo(program, RTLD_DI_SERINFO, info) != 0)
        return nullptr;
    for (unsigned i = 0; i < info->dls_cnt; ++i) {
        const QByteArray path = QByteArray(info->dls_serpath[i].dls_name) + '/' + moduleName;
        if (void* module = ::dlopen(path.constData(), RTLD_NOW | RTLD_LOCAL))
            return module;
    }
    return nullptr;
}

} // namespace

std::unique_ptr<HttpTransport> loadHttpTransport(DirectHostTest direct, QString* error) {
    // Opened once and never closed: transports made from it may live until exit.
    static MakeHttpTransport make = nullptr;
    static QString why;
    if (!make && why.isEmpty()) {
        if (void* module = openModule(&why)) {
            why.clear();
            make = reinterpret_cast<MakeHttpTransport>(::dlsym(module, makeHttpTransportSymbol));
            if (!make)
                why = QString::fromLocal8Bit(::dlerror());
        } else if (why.isEmpty()) {
            why = QStringLiteral("%1 not found").arg(QLatin1String(moduleName));
        }
    }
    if (!make) {
        if (error)
            *error = why;
        return nullptr;
    }
    return std::unique_ptr<HttpTransport>(make(direct));
}
