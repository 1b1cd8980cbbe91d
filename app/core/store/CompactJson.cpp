/*
 * Serializes a JSON tree by recursion, appending straight to the caller's string. appendValue
 * picks the form by type and calls itself for nested values; strings, object keys included, go
 * through appendString, which copies stretches without escapes in bulk. Text already in the output
 * is kept, so a caller can build a larger document piece by piece.
 */
#include "CompactJson.h"

#include <charconv>

namespace qn {

namespace {

// Takes an unsigned char because UTF-8 bytes from 0x80 up would be negative in a signed char and
// pass for control characters.
bool needsEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void appendString(std::string &out, const std::string &text) {
    out.push_back('"');
    const char *data = text.data();
    const std::size_t size = text.size();
    std::size_t plain = 0; // start of the run not yet copied
    for (std::size_t i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (!needsEscape(c)) continue;
        // Copies the run before this character. For a"b it appends a, then the escaped quote, and
        // the append after the loop adds b.
        out.append(data + plain, i - plain);
        plain = i + 1;
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\t': out.append("\\t"); break;
        case '\n': out.append("\\n"); break;
        case '\f': out.append("\\f"); break;
        case '\r': out.append("\\r"); break;
        default: {
            static const char digits[] = "0123456789abcdef";
            const char escaped[] = {'\\', 'u', '0', '0', digits[c >> 4], digits[c & 15]};
            out.append(escaped, sizeof escaped);
        }
        }
    }
    out.append(data + plain, size - plain);
    out.push_back('"');
}

template <typename Integer>
void appendInteger(std::string &out, Integer value) {
    // The longest values, -9223372036854775808 and 18446744073709551615, take 20 characters, so
    // to_chars cannot run out of room.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void appendValue(std::string &out, const Json &value) {
    switch (value.type()) {
    case Json::value_t::object: {
        out.push_back('{');
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it != value.begin()) out.push_back(',');
            appendString(out, it.key());
            out.push_back(':');
            appendValue(out, it.value());
        }
        out.push_back('}');
        break;
    }
    case Json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const Json &element : value) {
            if (!first) out.push_back(',');
            first = false;
            appendValue(out, element);
        }
        out.push_back(']');
        break;
    }
    case Json::value_t::string: appendString(out, value.get_ref<const std::string &>()); break;
    case Json::value_t::boolean: out.append(value.get<bool>() ? "true" : "false"); break;
    case Json::value_t::number_integer: appendInteger(out, value.get<std::int64_t>()); break;
    // Kept apart from the signed case because values above 9223372036854775807 do not fit in
    // int64_t.
    case Json::value_t::number_unsigned: appendInteger(out, value.get<std::uint64_t>()); break;
    case Json::value_t::null: out.append("null"); break;
    default: out.append(value.dump()); break; // floating point and the rest: rare, keep the library's form
    }
}

} // namespace

void appendCompactJson(std::string &out, const Json &value) { appendValue(out, value); }

} // namespace qn
