/*
 * Serves the current time from a replaceable function, falling back to the system clock cut to
 * microseconds while none is set.
 */
#include "Clock.h"

namespace qn {

namespace {
std::function<Instant()> &source() {
    static std::function<Instant()> value;
    return value;
}
} // namespace

Instant Clock::now() {
    if (auto &s = source()) return s();
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

void Clock::set(std::function<Instant()> value) { source() = std::move(value); }

} // namespace qn
