/*
 * Turns a Value into the bytes of one message and back. A Writer or a Reader is made for a single
 * call and walks the value tree recursively: nesting depth travels down as an argument, while the
 * number of values is kept in the object and so covers the whole message. A refusal goes through
 * fail(), which throws CodecError, so encode and decode hand back a complete result or none at
 * all.
 */
#include "embedder/Codec.h"

#include <QtEndian>

#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

namespace qn::channel {

namespace {

using namespace codec;

[[noreturn]] void fail(const std::string &what) { throw CodecError(what); }

// ---- writing ----

class Writer {
public:
    QByteArray out;

    // depth is the number of containers around this value, 0 for the root. Only containers check
    // it, so 64 lists inside each other pass (depths 0 to 63), a plain value may sit at depth 64,
    // and a 65th list fails.
    void write(const Value &value, int depth) {
        // Counts before comparing, so exactly kMaxValues values pass. Map keys are not counted,
        // here or in the Reader.
        if (++m_values > kMaxValues) fail("too many values");
        switch (value.type()) {
        case Value::Type::Null: out.append(kNull); break;
        case Value::Type::Bool: out.append(value.toBool() ? kTrue : kFalse); break;
        case Value::Type::Int:
            out.append(kInt);
            appendU64(quint64(value.toInt()));
            break;
        case Value::Type::Double:
            out.append(kDouble);
            appendU64(std::bit_cast<quint64>(value.toDouble()));
            break;
        case Value::Type::String:
            out.append(kString);
            appendText(std::get<QString>(value.data()));
            break;
        case Value::Type::List: {
            enter(depth);
            const List &list = std::get<List>(value.data());
            out.append(kList);
            appendU32(list.size());
            for (const Value &item : list) write(item, depth + 1);
            break;
        }
        case Value::Type::Map: {
            enter(depth);
            const Map &map = std::get<Map>(value.data());
            out.append(kMap);
            appendU32(map.size());
            for (const auto &[key, item] : map) {
                appendText(key);
                write(item, depth + 1);
            }
            break;
        }
        }
        // Runs after each nested value too, so an oversized tree stops early instead of being
        // built to its end first.
        checkSize();
    }

private:
    qsizetype m_values = 0;

    void enter(int depth) {
        if (depth >= kMaxDepth) fail("nesting too deep");
    }

    void checkSize() {
        if (out.size() > kMaxMessageBytes) fail("message too large");
    }

    void appendU32(size_t value) {
        if (value > std::numeric_limits<quint32>::max()) fail("message too large");
        char bytes[4];
        qToLittleEndian(quint32(value), bytes);
        out.append(bytes, 4);
    }

    void appendU64(quint64 value) {
        char bytes[8];
        qToLittleEndian(value, bytes);
        out.append(bytes, 8);
    }

    // Length-prefixed UTF-8, written straight from UTF-16; an unpaired surrogate cannot be written.
    void appendText(const QString &text) {
        const char16_t *units = reinterpret_cast<const char16_t *>(text.constData());
        const qsizetype count = text.size();
        if (count > kMaxMessageBytes) fail("message too large"); // every unit takes at least one byte
        // An offset, not a pointer, because the resize may move the buffer.
        const qsizetype lengthAt = out.size();
        // At most three bytes per UTF-16 unit (a surrogate pair takes four for two units).
        out.resize(lengthAt + 4 + count * 3);
        uchar *write = reinterpret_cast<uchar *>(out.data()) + lengthAt + 4;
        const uchar *const start = write;
        for (qsizetype i = 0; i < count; ++i) {
            char32_t c = units[i];
            if (c < 0x80) {
                *write++ = uchar(c);
                continue;
            }
            if (QChar::isHighSurrogate(c)) {
                if (i + 1 == count || !QChar::isLowSurrogate(units[i + 1])) fail("text with an unpaired surrogate");
                c = QChar::surrogateToUcs4(char16_t(c), units[++i]);
            } else if (QChar::isLowSurrogate(c)) {
                fail("text with an unpaired surrogate");
            }
            // Each branch writes all bytes but the last, which the shared line after them adds.
            // U+20AC takes the middle branch: E2, 82, then AC.
            if (c < 0x800) {
                *write++ = uchar(0xC0 | (c >> 6));
            } else if (c < 0x10000) {
                *write++ = uchar(0xE0 | (c >> 12));
                *write++ = uchar(0x80 | ((c >> 6) & 0x3F));
            } else {
                *write++ = uchar(0xF0 | (c >> 18));
                *write++ = uchar(0x80 | ((c >> 12) & 0x3F));
                *write++ = uchar(0x80 | ((c >> 6) & 0x3F));
            }
            *write++ = uchar(0x80 | (c & 0x3F));
        }
        // The byte length is known only now, so the prefix is filled in last, after the unused
        // room is cut off.
        const qsizetype length = write - start;
        out.truncate(lengthAt + 4 + length);
        checkSize();
        qToLittleEndian(quint32(length), out.data() + lengthAt);
    }
};

// ---- reading ----

// Strict UTF-8 to UTF-16; none when the bytes are not well-formed UTF-8. (QString::fromUtf8 would drop a
// leading byte-order mark and replace bad sequences instead of refusing them.)
std::optional<QString> decodeUtf8(const uchar *bytes, qsizetype size) {
    // One unit per byte is always enough: one to three bytes give one unit, four bytes give two.
    QString text(size, Qt::Uninitialized);
    char16_t *units = reinterpret_cast<char16_t *>(text.data());
    qsizetype written = 0;
    qsizetype i = 0;
    while (i < size) {
        const uchar lead = bytes[i];
        if (lead < 0x80) {
            units[written++] = lead;
            ++i;
            continue;
        }
        int follow;
        char32_t c;
        uchar low = 0x80, high = 0xBF; // allowed range of the first continuation byte
        // C0 and C1 could only start overlong forms of ASCII, and 80 to BF are continuation bytes,
        // so as leads they end in the refusal below.
        if (lead >= 0xC2 && lead <= 0xDF) {
            follow = 1;
            c = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            follow = 2;
            c = lead & 0x0F;
            if (lead == 0xE0) low = 0xA0;  // overlong
            if (lead == 0xED) high = 0x9F; // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            follow = 3;
            c = lead & 0x07;
            if (lead == 0xF0) low = 0x90;  // overlong
            if (lead == 0xF4) high = 0x8F; // above U+10FFFF
        } else {
            return std::nullopt;
        }
        if (size - i - 1 < follow) return std::nullopt;
        for (int k = 1; k <= follow; ++k) {
            const uchar next = bytes[i + k];
            // Only the first continuation byte has the narrowed range. E0 9F BF would give U+07FF,
            // which fits in two bytes, and fails here because 9F is below A0.
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return std::nullopt;
            c = (c << 6) | (next & 0x3F);
        }
        i += follow + 1;
        // F0 9F 98 80 gives U+1F600, stored as the pair D83D DE00.
        if (c >= 0x10000) {
            units[written++] = QChar::highSurrogate(c);
            units[written++] = QChar::lowSurrogate(c);
        } else {
            units[written++] = char16_t(c);
        }
    }
    text.truncate(written);
    return text;
}

// Reads from the caller's bytes without copying them, so they must outlive the Reader; the values
// it returns own their text.
class Reader {
public:
    explicit Reader(QByteArrayView bytes)
        : m_bytes(reinterpret_cast<const uchar *>(bytes.data())), m_size(bytes.size()) {}

    Value read(int depth) {
        if (++m_values > kMaxValues) failAt("too many values");
        const uchar tag = take(1)[0];
        switch (tag) {
        case kNull: return Value();
        case kFalse: return Value(false);
        case kTrue: return Value(true);
        case kInt: return Value(qint64(qFromLittleEndian<quint64>(take(8))));
        case kDouble: return Value(std::bit_cast<double>(qFromLittleEndian<quint64>(take(8))));
        case kString: return Value(readText());
        case kList: {
            enter(depth);
            // Every item takes at least its tag byte.
            const quint32 count = readCount(1);
            List list;
            // count was already held to the bytes left, so a short message cannot ask for a huge
            // reservation.
            list.reserve(count);
            for (quint32 i = 0; i < count; ++i) list.push_back(read(depth + 1));
            return Value(std::move(list));
        }
        case kMap: {
            enter(depth);
            // Every entry takes at least a key length and a tag byte.
            const quint32 count = readCount(5);
            Map map;
            for (quint32 i = 0; i < count; ++i) {
                // Key and value are read in separate statements because the evaluation order of
                // function arguments is not fixed, and the key comes first in the bytes.
                QString key = readText();
                Value item = read(depth + 1);
                if (!map.try_emplace(std::move(key), std::move(item)).second) failAt("duplicate map key");
            }
            return Value(std::move(map));
        }
        // Steps back over the tag, so the error names its own position.
        default: --m_at; failAt("unknown tag " + std::to_string(tag));
        }
    }

    bool atEnd() const { return m_at == m_size; }
    [[noreturn]] void failAt(const std::string &what) const { fail(what + " at byte " + std::to_string(m_at)); }

private:
    const uchar *m_bytes;
    qsizetype m_size;
    qsizetype m_at = 0;
    qsizetype m_values = 0;

    // The one place that moves forward through the input; it checks first, so m_at stays at or
    // below m_size and a failure leaves it unmoved.
    const uchar *take(qsizetype count) {
        if (m_size - m_at < count) failAt("truncated input");
        const uchar *start = m_bytes + m_at;
        m_at += count;
        return start;
    }

    void enter(int depth) {
        if (depth >= kMaxDepth) failAt("nesting too deep");
    }

    quint32 readCount(qsizetype minimumBytesEach) {
        const quint32 count = qFromLittleEndian<quint32>(take(4));
        // With 12 bytes left and at least 5 per map entry, the quotient is 2, so a count of 2
        // passes and 3 fails before any entry is read.
        if (count > (m_size - m_at) / minimumBytesEach) failAt("count larger than the input");
        return count;
    }

    QString readText() {
        const quint32 length = qFromLittleEndian<quint32>(take(4));
        if (length > m_size - m_at) failAt("length larger than the input");
        const qsizetype start = m_at;
        const uchar *bytes = take(length);
        std::optional<QString> text = decodeUtf8(bytes, length);
        if (!text) {
            // Rewinds so that the error names the first byte of the text, not the byte after it.
            m_at = start;
            failAt("invalid UTF-8");
        }
        return std::move(*text);
    }
};

} // namespace

QByteArray encode(const Value &value) {
    Writer writer;
    writer.write(value, 0);
    return std::move(writer.out);
}

Value decode(QByteArrayView bytes) {
    if (bytes.size() > kMaxMessageBytes) fail("message too large");
    Reader reader(bytes);
    Value value = reader.read(0);
    // Without this, bytes after a complete value would be ignored.
    if (!reader.atEnd()) reader.failAt("trailing bytes");
    return value;
}

} // namespace qn::channel
