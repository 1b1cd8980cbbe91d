// Arbitrary bytes into the request and response head parsers, whole and in two pieces through the HeadReader:
// both ways must agree, and nothing may read outside the input.
#include "core/http/HeadParser.h"

#include <cstdint>
#include <cstdlib>

using namespace qn::http;

namespace {

template <typename Parse>
void check(QByteArrayView bytes, qsizetype split, qsizetype maxHead, Parse parse) {
    const auto whole = parse(bytes, maxHead);
    HeadReader reader(maxHead);
    reader.feed(bytes.first(split));
    const ParseStatus status = reader.feed(bytes.sliced(split)); // after the end, pieces go to the rest
    if (status == ParseStatus::Complete) {
        const auto pieced = parse(reader.head(), maxHead);
        if (pieced.status != whole.status) abort();
        if (whole.status == ParseStatus::Complete &&
            (pieced.consumed != whole.consumed || reader.takeRest() != bytes.sliced(whole.consumed)))
            abort();
    } else if (status != whole.status) {
        abort();
    }
    if (whole.status == ParseStatus::Complete && (whole.consumed <= 0 || whole.consumed > maxHead)) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    // The first two bytes choose the split point and a cap, the rest is the head.
    const QByteArrayView bytes(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2));
    const qsizetype split = bytes.isEmpty() ? 0 : data[0] % (bytes.size() + 1);
    const qsizetype maxHead = (data[1] & 1) ? 16 * 1024 : 64 + data[1];
    check(bytes, split, maxHead, [](QByteArrayView b, qsizetype m) { return parseRequestHead(b, m); });
    check(bytes, split, maxHead, [](QByteArrayView b, qsizetype m) { return parseResponseHead(b, m); });
    if (const auto parsed = parseRequestHead(bytes, maxHead); parsed.status == ParseStatus::Complete) {
        (void)queryValue(parsed.head.query, "offset");
        (void)parsed.head.headers.get("content-length");
    }
    return 0;
}
