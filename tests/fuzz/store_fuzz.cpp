// Reads arbitrary bytes as the text of the state file. A refusal must be a UserError; an accepted state must be
// encoded exactly as the JSON library would write it, and read again to the same text. Nothing touches the disk.
#include "core/Json.h"
#include "core/UserError.h"
#include "core/store/LocalStore.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Never created: read() only parses.
    static const QString folder = QStringLiteral("/nonexistent/quillnest-fuzz");
    qn::LocalStore store(folder);
    try {
        store.read(QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size)));
    } catch (const qn::UserError &) {
        return 0;
    }

    const std::string first = store.encode();
    if (qn::Json::parse(first).dump() != first) {
        std::fprintf(stderr, "encoded text differs from the library's form: %s\n", first.c_str());
        std::abort();
    }
    qn::LocalStore again(folder);
    try {
        again.read(QByteArray::fromStdString(first));
    } catch (const qn::UserError &error) {
        std::fprintf(stderr, "written state rejected (%s): %s\n", error.what(), first.c_str());
        std::abort();
    }
    if (again.encode() != first) {
        std::fprintf(stderr, "reloading changed the state\n%s\n%s\n", first.c_str(), again.encode().c_str());
        std::abort();
    }
    return 0;
}
