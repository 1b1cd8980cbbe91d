/*
 * Pins down a binary message format in which a tag byte is followed by the value's data, with
 * little-endian numbers and lengths. Valid values must survive encoding and decoding with the same
 * type and bytes, and some are also compared with literal bytes, because a round trip would miss a
 * change made to both directions. Bad input must end in CodecError, whether it comes from a
 * hand-built table or from damaging a good message. The encoder is held to matching limits, and
 * the last test covers the accessors of Value itself.
 */
#include "embedder/Codec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <ostream>

namespace qn::channel {
// GoogleTest finds this through the argument's namespace, so it has to live beside Value; failed
// comparisons then print the described value.
void PrintTo(const Value &value, std::ostream *out) { *out << value.describe().toStdString(); }
} // namespace qn::channel

using namespace qn::channel;

namespace {

QByteArray bytes(std::initializer_list<int> list) {
    QByteArray out;
    for (int b : list) out.append(char(b));
    return out;
}

// Least significant byte first: 0x01020304 becomes 04 03 02 01.
QByteArray u32(quint32 n) { return bytes({int(n & 0xFF), int((n >> 8) & 0xFF), int((n >> 16) & 0xFF), int(n >> 24)}); }

// Builds a string message without checking its UTF-8, so broken sequences can be fed to the
// decoder. The length counts bytes: "a\x80" gives 05 02 00 00 00 61 80.
QByteArray text(QByteArrayView utf8) {
    return bytes({codec::kString}) + u32(quint32(utf8.size())) + utf8.toByteArray();
}

// Wraps the number 1 in `depth` lists, so nested(2) is [[1]]. The tests use kMaxDepth as the
// deepest accepted value and kMaxDepth + 1 as the first refused.
Value nested(int depth) {
    Value value = Value(1);
    for (int i = 0; i < depth; ++i) value = List{value};
    return value;
}

// Puts the unit between two ordinary letters, where a surrogate has no partner on either side.
QString withUnit(char16_t unit, QString around = QStringLiteral("ab")) {
    around.insert(1, QChar(unit));
    return around;
}

} // namespace

TEST(Codec, RoundTripsEveryTypeAndNesting) {
    const struct {
        const char *name;
        Value value;
    } cases[] = {
        {"null", Value()},
        {"false", false},
        {"true", true},
        {"zero", 0},
        {"minus one", -1},
        {"int64 min", std::numeric_limits<qint64>::min()},
        {"int64 max", std::numeric_limits<qint64>::max()},
        {"double", 1.5},
        {"negative zero", -0.0},
        {"infinity", std::numeric_limits<double>::infinity()},
        {"smallest subnormal", std::numeric_limits<double>::denorm_min()},
        {"empty text", QString()},
        {"ascii", "hello"},
        {"chinese", "栗舟 · 轻松连接，直接传"},
        {"outside the BMP", "a😀b"},
        {"leading byte-order mark", QStringLiteral("\uFEFFabc")},
        {"embedded NUL", QString::fromUtf8("a\0b", 3)},
        {"longest code point", QString::fromUcs4(U"\U0010FFFF")},
        {"empty list", List{}},
        {"empty map", Map{}},
        {"mixed list", List{Value(), true, 7, 2.5, "x", List{}, Map{}}},
        {"dock state", Map{{"edge", "left"}, {"near", true}}},
        {"null edge", Map{{"edge", Value()}, {"near", false}}},
        {"empty and unicode keys", Map{{"", 1}, {"栗", List{Map{{"a", List{1, 2}}}}}}},
        {"deepest nesting allowed", nested(codec::kMaxDepth)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray encoded = encode(c.value);
        const Value decoded = decode(encoded);
        EXPECT_EQ(decoded, c.value);
        EXPECT_EQ(decoded.type(), c.value.type());
        // Same bytes again: keeps the sign of zero and every bit of a double.
        EXPECT_EQ(encode(decoded), encoded);
    }

    // Kept out of the table because NaN does not equal itself. The low bits 0x1234 show that the
    // payload survives, not just the fact of being NaN.
    const double nan = std::bit_cast<double>(quint64(0x7FF8'0000'0000'1234));
    const Value nanBack = decode(encode(nan));
    ASSERT_TRUE(nanBack.isDouble());
    EXPECT_EQ(std::bit_cast<quint64>(nanBack.toDouble()), 0x7FF8'0000'0000'1234u);
    EXPECT_TRUE(std::signbit(decode(encode(-0.0)).toDouble()));
}

TEST(Codec, WritesTheDocumentedBytes) {
    EXPECT_EQ(encode(Value()), bytes({0x00}));
    EXPECT_EQ(encode(false), bytes({0x01}));
    EXPECT_EQ(encode(true), bytes({0x02}));
    EXPECT_EQ(encode(0x0102030405060708), bytes({0x03, 8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(encode(-2), bytes({0x03, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(encode(1.0), bytes({0x04, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
    // The length is 6 because é takes two bytes and the emoji four; it is not a count of
    // characters.
    EXPECT_EQ(encode("é😀"), bytes({0x05, 6, 0, 0, 0, 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80}));
    EXPECT_EQ(encode(List{true, Value()}), bytes({0x06, 2, 0, 0, 0, 0x02, 0x00}));
    // Keys come out sorted whatever order they were given in.
    EXPECT_EQ(encode(Map{{"b", 1}, {"a", true}}),
              bytes({0x07, 2, 0, 0, 0, 1, 0, 0, 0, 'a', 0x02, 1, 0, 0, 0, 'b', 0x03, 1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Codec, RefusesMalformedInput) {
    QByteArray tooDeep;
    // The <= gives kMaxDepth + 1 lists of one item each, a single level beyond the limit.
    for (int i = 0; i <= codec::kMaxDepth; ++i) tooDeep += bytes({codec::kList}) + u32(1);
    tooDeep += bytes({codec::kNull});

    // With the list itself this makes kMaxValues + 1 values. A null is a single zero byte, so the
    // declared count agrees with the bytes present and the limit on values is what refuses it.
    const QByteArray manyNulls = bytes({codec::kList}) + u32(codec::kMaxValues) + QByteArray(codec::kMaxValues, '\0');

    // A count is checked against the bytes left before the items are read. A map entry needs at
    // least 5 bytes, 4 for the key length and 1 for the value, so 2 entries in 5 bytes are refused
    // by count. A list of 2 with 2 bytes left passes that check and fails later inside its second
    // item.
    const struct {
        const char *name;
        QByteArray input;
        const char *error;
    } cases[] = {
        {"empty", {}, "truncated"},
        {"unknown tag", bytes({0x08}), "unknown tag 8 at byte 0"},
        {"tag 0xFF inside a list", bytes({codec::kList}) + u32(1) + bytes({0xFF}), "unknown tag 255 at byte 5"},
        {"short int", bytes({codec::kInt, 1, 2, 3}), "truncated"},
        {"short double", bytes({codec::kDouble, 0, 0, 0, 0, 0, 0, 0}), "truncated"},
        {"short length", bytes({codec::kString, 1, 0}), "truncated"},
        {"text longer than the input", bytes({codec::kString}) + u32(10) + "abc", "length larger than the input"},
        {"text length 4 GiB", bytes({codec::kString}) + u32(0xFFFFFFFF), "length larger than the input"},
        {"list count 4 G", bytes({codec::kList}) + u32(0xFFFFFFFF), "count larger than the input"},
        {"map count beyond its bytes", bytes({codec::kMap}) + u32(2) + u32(0) + bytes({codec::kNull}),
         "count larger than the input"},
        {"list missing its last item", bytes({codec::kList}) + u32(2) + bytes({codec::kNull, codec::kInt}),
         "truncated"},
        {"trailing byte", bytes({codec::kNull, codec::kNull}), "trailing bytes at byte 1"},
        {"trailing byte after a list", bytes({codec::kList}) + u32(0) + bytes({0}), "trailing bytes"},
        {"lone continuation byte", text("a\x80"), "invalid UTF-8"},
        {"overlong slash", text("\xC0\xAF"), "invalid UTF-8"},
        {"overlong three bytes", text("\xE0\x80\xAF"), "invalid UTF-8"},
        {"overlong four bytes", text("\xF0\x8F\xBF\xBF"), "invalid UTF-8"},
        {"encoded surrogate", text("\xED\xA0\x80"), "invalid UTF-8"},
        {"above U+10FFFF", text("\xF4\x90\x80\x80"), "invalid UTF-8"},
        {"byte 0xF5", text("\xF5\x80\x80\x80"), "invalid UTF-8"},
        {"byte 0xFF", text("\xFF"), "invalid UTF-8"},
        {"sequence cut short", text("\xE6\xA0"), "invalid UTF-8"},
        {"sequence cut by ASCII",
         text("\xE6\xA0"
              "a"),
         "invalid UTF-8"},
        {"bad key", bytes({codec::kMap}) + u32(1) + u32(1) + "\xC3" + bytes({codec::kNull}), "invalid UTF-8"},
        {"duplicate key",
         bytes({codec::kMap}) + u32(2) + u32(1) + "k" + bytes({codec::kTrue}) + u32(1) + "k" + bytes({codec::kFalse}),
         "duplicate map key"},
        {"nesting too deep", tooDeep, "nesting too deep"},
        {"too many values", manyNulls, "too many values"},
        {"message too large", QByteArray(codec::kMaxMessageBytes + 1, '\0'), "message too large"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const Value value = decode(c.input);
            ADD_FAILURE() << "decoded to " << value.describe().toStdString();
        } catch (const CodecError &error) {
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
        }
    }
}

// Every prefix and every single-byte change of a rich message either fails with CodecError or decodes to a value
// that encodes and decodes again unchanged.
TEST(Codec, DamagedMessagesFailCleanly) {
    // Changing one byte cannot turn -2.5 into a NaN, because its top two bytes, C0 04, would both
    // have to change. A NaN would fail the equality check below, so another number here needs the
    // same property.
    const QByteArray good = encode(Map{{"edge", "top"},
                                       {"near", true},
                                       {"list", List{1, -2.5, "栗舟😀", Value(), Map{{"k", false}}}},
                                       {"n", std::numeric_limits<qint64>::min()}});
    int refused = 0;
    const auto check = [&](const QByteArray &input) {
        try {
            const Value value = decode(input);
            EXPECT_EQ(decode(encode(value)), value);
        } catch (const CodecError &) {
            ++refused;
        }
    };
    for (qsizetype size = 0; size < good.size(); ++size) check(good.left(size));
    // The loop ran good.size() times, from the empty prefix to one byte short, so this count means
    // that not one was accepted.
    EXPECT_EQ(refused, good.size()); // no proper prefix is a whole message
    for (qsizetype at = 0; at < good.size(); ++at) {
        for (int b = 0; b < 256; ++b) {
            QByteArray damaged = good;
            damaged[at] = char(b);
            check(damaged);
        }
    }
}

TEST(Codec, RefusesToEncodeWhatCouldNotBeDecoded) {
    // List(n) with parentheses makes n null values. The text of kMaxMessageBytes letters goes over
    // the size limit once its tag and 4-byte length are added.
    const struct {
        const char *name;
        Value value;
        const char *error;
    } cases[] = {
        {"lone high surrogate", withUnit(0xD800), "unpaired surrogate"},
        {"lone low surrogate", withUnit(0xDC00), "unpaired surrogate"},
        {"high surrogate at the end", QString(QChar(0xDBFF)), "unpaired surrogate"},
        {"surrogates in the wrong order", QString(QChar(0xDC00)) + QChar(0xD800), "unpaired surrogate"},
        {"bad key", Map{{withUnit(0xD834), 1}}, "unpaired surrogate"},
        {"nesting too deep", nested(codec::kMaxDepth + 1), "nesting too deep"},
        {"too many values", List(codec::kMaxValues), "too many values"},
        {"message too large", QString(codec::kMaxMessageBytes, u'x'), "message too large"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            encode(c.value);
            ADD_FAILURE() << "encoded";
        } catch (const CodecError &error) {
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
        }
    }
}

TEST(Value, AccessorsNeverConvertBetweenTypes) {
    EXPECT_NE(Value(1), Value(1.0));
    EXPECT_NE(Value(0), Value(false));
    EXPECT_NE(Value(""), Value());
    EXPECT_FALSE(Value(1).toBool());
    EXPECT_FALSE(Value("true").toBool());
    EXPECT_TRUE(Value(true).toBool());
    // A whole 2.0 is still not an int: a type mismatch gives the caller's fallback, here -1,
    // instead of a converted number.
    EXPECT_EQ(Value(2.0).toInt(-1), -1);
    EXPECT_EQ(Value(2).toDouble(-1), -1);
    EXPECT_EQ(Value(3).toString(QStringLiteral("none")), QStringLiteral("none"));
    EXPECT_TRUE(Value(Map{{"a", 1}}).toList().empty());

    const Value state = Map{{"edge", "right"}, {"near", 1}};
    EXPECT_EQ(state["edge"], Value("right"));
    EXPECT_TRUE(state["missing"].isNull());
    EXPECT_FALSE(state["near"].toBool()); // only a real true counts
    // Looking up a key in something that is not a map gives null instead of failing, so lookups
    // can be chained.
    EXPECT_TRUE(Value(List{1})["edge"].isNull());
}
