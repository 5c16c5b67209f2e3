#pragma once

// Shared by the fuzz targets: a broken invariant aborts with a message, so
// libFuzzer keeps the input as a crash; the program's log goes nowhere.

#include "core/log.h"

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <cstdlib>

namespace fuzz {

[[noreturn]] inline void broken(const char* invariant, const QString& detail = {}) {
    std::fprintf(stderr, "broken invariant: %s\n%s\n", invariant, qPrintable(detail));
    std::abort();
}

inline void check(bool holds, const char* invariant, const QString& detail = {}) {
    if (!holds)
        broken(invariant, detail);
}

// Once per process: the log writes standard output, which only slows a run.
inline void quietLog() {
    static const bool once = [] {
        if (!std::freopen("/dev/null", "w", stdout))
            std::abort();
        return true;
    }();
    (void)once;
}

inline QByteArray bytes(const uint8_t* data, size_t size) {
    return QByteArray(reinterpret_cast<const char*>(data), qsizetype(size));
}

} // namespace fuzz
