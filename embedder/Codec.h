#pragma once

#include "embedder/Value.h"

#include <QByteArray>
#include <QByteArrayView>

#include <stdexcept>

namespace qn::channel {

// The bytes could not be read as a value, or the value cannot be written.
class CodecError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The binary form of a Value. A message is exactly one value, nothing after it.
// Each value is one tag byte followed by its body; all numbers are little-endian:
//   0x00 null   0x01 false   0x02 true
//   0x03 int    8 bytes, two's complement
//   0x04 double 8 bytes, IEEE 754 binary64 (any bit pattern, NaN payloads kept)
//   0x05 string u32 byte length, then that many bytes of UTF-8
//   0x06 list   u32 item count, then the items
//   0x07 map    u32 entry count, then per entry the key (u32 byte length + UTF-8, no tag) and its value
// Decoding is strict: unknown tags, truncation, trailing bytes, counts larger than the bytes left could hold,
// malformed UTF-8 (overlong forms, surrogates, code points above U+10FFFF), duplicate keys and the limits below
// all fail. Encoding applies the same limits and refuses text with unpaired surrogates, so whatever encodes
// also decodes to an equal value.
namespace codec {
inline constexpr qsizetype kMaxMessageBytes = 8 * 1024 * 1024;
inline constexpr int kMaxDepth = 64;            // lists and maps nested inside each other
inline constexpr qsizetype kMaxValues = 262144; // values in one message, containers and map values included

inline constexpr char kNull = 0x00;
inline constexpr char kFalse = 0x01;
inline constexpr char kTrue = 0x02;
inline constexpr char kInt = 0x03;
inline constexpr char kDouble = 0x04;
inline constexpr char kString = 0x05;
inline constexpr char kList = 0x06;
inline constexpr char kMap = 0x07;
} // namespace codec

// Both throw CodecError.
QByteArray encode(const Value &value);
Value decode(QByteArrayView bytes);

} // namespace qn::channel
