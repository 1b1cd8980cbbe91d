/*
 * Writes instants as UTC text and reads such text back strictly. The formatter fills a stack
 * buffer from left to right. The parser checks date and time at fixed positions, then walks the
 * optional fraction and the zone with a cursor that must stop exactly at the end of the text.
 */
#include "Time.h"

#include <cstdio>

namespace qn {

using namespace std::chrono;

namespace {

// Fills from the right and pads with zeros: 7 at width 2 gives "07". Digits beyond the width are
// dropped, and the value must not be negative.
char *putDigits(char *out, long long value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = char('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

// Reads exactly `width` decimal digits at `pos`.
bool digits(const std::string &text, size_t pos, int width, int &value) {
    if (pos + size_t(width) > text.size()) return false;
    value = 0;
    for (int i = 0; i < width; ++i) {
        const char c = text[pos + size_t(i)];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

const Instant earliest{sys_days{year{0} / January / 1}};
const Instant latest{sys_days{year{10000} / January / 1} - microseconds{1}};

} // namespace

QString formatInstant(Instant instant) {
    // Rounding down, not toward zero, keeps the time of day non-negative before 1970: one
    // microsecond before the epoch is day -1 plus 86399999999 microseconds.
    const auto day = floor<days>(instant);
    const year_month_day date{day};
    long long inDay = (instant - day).count();
    const long long micros = inDay % 1000000;
    inDay /= 1000000;

    char buffer[48];
    char *out = buffer;
    const int y = int(date.year());
    if (y >= 0 && y <= 9999) {
        out = putDigits(out, y, 4);
    } else {
        out += std::snprintf(out, 16, "%+d", y); // never read back; only for instants far outside any use
    }
    *out++ = '-';
    out = putDigits(out, unsigned(date.month()), 2);
    *out++ = '-';
    out = putDigits(out, unsigned(date.day()), 2);
    *out++ = 'T';
    out = putDigits(out, inDay / 3600, 2);
    *out++ = ':';
    out = putDigits(out, inDay / 60 % 60, 2);
    *out++ = ':';
    out = putDigits(out, inDay % 60, 2);
    *out++ = '.';
    if (micros % 1000 == 0) {
        out = putDigits(out, micros / 1000, 3);
    } else {
        out = putDigits(out, micros, 6);
    }
    *out++ = 'Z';
    return QString::fromLatin1(buffer, qsizetype(out - buffer));
}

std::optional<Instant> parseInstant(const std::string &text) {
    int y, mo, d, h, mi, s;
    // The size test must come before text[4] and the other direct indexing; digits checks its own
    // bounds.
    if (!digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, mo) || text[7] != '-' ||
        !digits(text, 8, 2, d) || text[10] != 'T' || !digits(text, 11, 2, h) || text[13] != ':' ||
        !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s))
        return std::nullopt;
    const year_month_day date{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
    // Hour 24 and a leap second written as 60 are refused.
    if (!date.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;

    size_t pos = 19;
    long long micros = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        int count = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Digits past the sixth are counted but dropped, not rounded: ".1234567" gives 123456.
            if (count < 6) micros = micros * 10 + (text[pos] - '0');
            ++count;
            ++pos;
        }
        if (count < 1 || count > 9) return std::nullopt;
        // Scales a short fraction up to microseconds: ".5" is read as 5 and becomes 500000.
        for (int i = count; i < 6; ++i) micros *= 10;
    }

    minutes offset{0};
    if (pos < text.size() && text[pos] == 'Z') {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const bool negative = text[pos] == '-';
        int oh, om;
        if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
            !digits(text, pos + 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offset = hours{oh} + minutes{om};
        if (negative) offset = -offset;
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;

    // Subtracting the offset gives UTC: 08:00:00+08:00 becomes 00:00:00Z.
    const Instant result =
        Instant{sys_days{date}} + hours{h} + minutes{mi} + seconds{s} + microseconds{micros} - offset;
    // The offset can push a valid date out of range: 0000-01-01T00:00:00+01:00 lands in the year
    // before 0000.
    if (result < earliest || result > latest) return std::nullopt;
    return result;
}

} // namespace qn
