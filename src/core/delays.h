#pragma once

#include <cmath>
#include <limits>

namespace nuvrel {

// Seconds as timer milliseconds. A delay comes from settings and callers as
// a double; cast to int without a bound, a negative one never fires and a
// NaN or huge one is undefined. Negative and NaN mean "now", anything beyond
// what a timer takes means "as late as a timer can".
inline int delayMilliseconds(double seconds, int minimum = 0) {
    constexpr int longest = std::numeric_limits<int>::max();
    if (std::isnan(seconds) || seconds <= 0)
        return minimum;
    const double ms = std::ceil(seconds * 1000.0);
    if (ms >= double(longest))
        return longest;
    return ms < minimum ? minimum : int(ms);
}

// The shortest interval of a repeating timer: anything faster would only
// keep a core busy.
inline constexpr int shortestRepeatMilliseconds = 10;

} // namespace nuvrel
