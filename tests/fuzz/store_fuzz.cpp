// Loads arbitrary bytes as the state file. A refusal must be a UserError; an accepted state must be
// encoded exactly as the JSON library would write it, and load again to the same text.
#include "core/Json.h"
#include "core/UserError.h"
#include "core/store/LocalStore.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

const QString &folder() {
    static QTemporaryDir temp;
    static const QString path = temp.path() + QStringLiteral("/data");
    return path;
}

void put(const QString &path, const char *data, size_t size) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data, qint64(size)) != qint64(size)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The first load creates the folder; later inputs overwrite the same file.
    static const bool ready = [] {
        qn::LocalStore(folder()).load();
        return true;
    }();
    (void)ready;

    qn::LocalStore store(folder());
    put(store.file(), reinterpret_cast<const char *>(data), size);
    try {
        store.load();
    } catch (const qn::UserError &) {
        return 0;
    }

    const std::string first = store.encode();
    if (qn::Json::parse(first).dump() != first) {
        std::fprintf(stderr, "encoded text differs from the library's form: %s\n", first.c_str());
        std::abort();
    }
    put(store.file(), first.data(), first.size());
    qn::LocalStore again(folder());
    try {
        again.load();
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
