#pragma once

#include <chrono>
#include <functional>

namespace qn {

// Instants with microsecond precision: times read from peers keep their microseconds.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// The current time. Tests can move it (expiry without waiting a day).
class Clock {
public:
    static Instant now();
    // Replaces the time source; pass nullptr to go back to the system clock.
    static void set(std::function<Instant()> source);
};

} // namespace qn
