#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <string>

namespace qn {

// JSON with the keys kept in the order they were written: the state file and the wire have fixed orders.
using Json = nlohmann::ordered_json;

// The value under `key`, or null when it is missing or `object` is not an object.
inline const Json &member(const Json &object, const char *key) {
    static const Json none;
    const auto found = object.find(key);
    return found == object.end() ? none : *found;
}

inline QString fromUtf8(const std::string &text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// Encodes straight into the std::string (records write many short strings); a lone surrogate becomes U+FFFD
// so that the JSON writer never meets invalid UTF-8.
inline std::string toUtf8(const QString &text) {
    std::string out(size_t(text.size()) * 3, '\0'); // a UTF-16 unit never needs more than 3 bytes
    char *o = out.data();
    const char16_t *p = reinterpret_cast<const char16_t *>(text.constData());
    const char16_t *end = p + text.size();
    while (p < end) {
        char32_t c = *p++;
        if (c < 0x80) {
            *o++ = char(c);
            continue;
        }
        if (c >= 0xD800 && c <= 0xDBFF && p < end && *p >= 0xDC00 && *p <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(*p++) - 0xDC00);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x800) {
            *o++ = char(0xC0 | (c >> 6));
        } else if (c < 0x10000) {
            *o++ = char(0xE0 | (c >> 12));
            *o++ = char(0x80 | ((c >> 6) & 0x3F));
        } else {
            *o++ = char(0xF0 | (c >> 18));
            *o++ = char(0x80 | ((c >> 12) & 0x3F));
            *o++ = char(0x80 | ((c >> 6) & 0x3F));
        }
        *o++ = char(0x80 | (c & 0x3F));
    }
    out.resize(size_t(o - out.data()));
    return out;
}

} // namespace qn
