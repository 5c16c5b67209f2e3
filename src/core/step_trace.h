#pragma once

// Stamps of a processing run's steps, for bench/processing: a build with
// -DNUVREL_TRACE=ON writes "TRACE <step> <CLOCK_MONOTONIC ns>" on standard
// error at each step, so the benchmark can place each step between its own
// trigger and the request's first byte. In every other build a step is an
// empty inline function and costs nothing.

#ifdef NUVREL_TRACE
#include <cstdio>
#include <ctime>
#endif

namespace nuvrel {

#ifdef NUVREL_TRACE
inline void traceStep(const char* step) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Unbuffered: the line leaves at the step, not at exit.
    std::fprintf(stderr, "TRACE %s %lld\n", step,
                 static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
}
#else
inline void traceStep(const char*) {}
#endif

} // namespace nuvrel
