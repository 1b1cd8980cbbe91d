#pragma once

#include "core/Json.h"

#include <string>

namespace qn {

// Appends the same text as value.dump() (compact), written without per-character work for plain strings: the
// state file's long texts are copied as they are. Strings must be valid UTF-8, as QString::toUtf8 makes them.
void appendCompactJson(std::string &out, const Json &value);

} // namespace qn
