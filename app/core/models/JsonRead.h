#pragma once

#include "core/Json.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace qn::json {

// The value of an integer key that fits in 64 signed bits; floats like 1.0 are not integers.
inline std::optional<std::int64_t> int64(const Json &value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return std::int64_t(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

// The member `key` of an object, or nullptr when it is absent. The first of duplicate keys wins, as with find.
inline const Json *member(const Json &object, std::string_view key) {
    for (const auto &[name, value] : object.get_ref<const Json::object_t &>())
        if (name == key) return &value;
    return nullptr;
}

// "exactly true"
inline bool isTrue(const Json &object, std::string_view key) {
    const Json *value = member(object, key);
    return value && value->is_boolean() && value->get<bool>();
}

} // namespace qn::json
