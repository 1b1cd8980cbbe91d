#pragma once

#include "core/Clock.h"

#include <QString>

#include <optional>
#include <string>

namespace qn {

// ISO 8601 in UTC: 2025-03-01T08:15:30.123Z, or 2025-03-01T08:15:30.123456Z when there are microseconds.
QString formatInstant(Instant instant);

// Reads YYYY-MM-DDTHH:MM:SS, an optional fraction of 1 to 9 digits (kept to the microsecond) and "Z" or
// an offset ±hh:mm. Anything else, an impossible date, or a result outside the years 0000-9999 is nullopt.
std::optional<Instant> parseInstant(const std::string &text);

} // namespace qn
