// Arbitrary bytes as what a browser sends the web exchange: a Range header, an upload's offset, a file name and the
// JSON that announces files. A range that is served lies inside the file; an offset is the number it reads; a
// portable name is stored as it is by the rules of a friend's offer and stays the same when made portable again; an
// announced file is refused only with a UserError, and one that is taken keeps its announced size under its
// portable name.
#include "core/Json.h"
#include "core/UserError.h"
#include "core/models/ChatMessage.h"
#include "core/models/Paths.h"
#include "core/web/WebShare.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using qn::WebShare;

namespace {

[[noreturn]] void fail(const char *what, const QString &name) {
    std::fprintf(stderr, "%s: %s\n", what, qPrintable(name));
    std::abort();
}

void checkName(const QString &announced) {
    const QString name = WebShare::portableName(announced);
    if (name.isEmpty() || name.toUtf8().size() > 200 || name.contains(u'/')) fail("not a portable name", name);
    try {
        qn::safeRelative(name);
    } catch (const qn::UserError &) {
        fail("portable name refused as a path", name);
    }
    if (WebShare::portableName(name) != name) fail("portable name changed when made portable again", name);
}

void checkAnnounced(const qn::Json &file) {
    std::unique_ptr<qn::ChatMessage> message;
    try {
        message = WebShare::announcedFile(file);
    } catch (const qn::UserError &) {
        return;
    }
    const QString announced = qn::fromUtf8(file.at("name").get<std::string>());
    if (message->name != WebShare::portableName(announced) || message->folder || message->entries.size() != 1 ||
        message->entries.front().path != message->name || message->entries.front().size != file.at("size"))
        fail("announced file taken otherwise", message->name);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));

    for (const qint64 length : {qint64(0), qint64(1), qint64(4096), qint64(1) << 40}) {
        const auto range = WebShare::byteRange(bytes, length);
        if (range && *range != std::pair<qint64, qint64>(-1, -1) &&
            (range->first < 0 || range->first > range->second || range->second >= length))
            fail("range outside the file", QString::fromLatin1(bytes));
    }

    if (const auto offset = WebShare::decimalCount(bytes); offset && (*offset < 0 || bytes.toLongLong() != *offset))
        fail("offset read otherwise", QString::fromLatin1(bytes));

    checkName(QString::fromUtf8(bytes));

    const qn::Json body = qn::Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (body.is_discarded()) return 0;
    checkAnnounced(body);
    if (const auto files = body.find("files"); body.is_object() && files != body.end() && files->is_array())
        for (const qn::Json &file : *files) checkAnnounced(file);
    return 0;
}
