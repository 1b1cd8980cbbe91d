// Arbitrary bytes as an update manifest envelope, as a payload and as version strings: every failure is a
// UserError, nothing reads outside the input, and a manifest that is taken keeps the rules it was taken by.
#include "core/UserError.h"
#include "core/update/ReleaseManifest.h"

#include <cstdint>
#include <cstdlib>

using namespace qn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    static const QByteArray key(32, '\x5a');

    const Json envelope = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (envelope.is_object()) {
        try {
            update::verifiedPayload(envelope, key);
            abort(); // nothing random is signed by this key
        } catch (const UserError &) {}
    }
    try {
        update::rawPublicKey(bytes);
    } catch (const UserError &) {}
    try {
        if (const auto manifest = update::readManifest(bytes)) {
            if (!manifest->is_object() || manifest->at("app") != update::kAppId ||
                manifest->at("releaseSeries") != update::kReleaseSeries)
                abort();
            const QString version = fromUtf8(manifest->at("version").get<std::string>());
            if (update::compareVersions(version, version) != 0) abort();
        }
    } catch (const UserError &) {}
    const qsizetype half = bytes.size() / 2;
    try {
        const QString a = QString::fromUtf8(bytes.first(half)), b = QString::fromUtf8(bytes.sliced(half));
        const int ab = update::compareVersions(a, b), ba = update::compareVersions(b, a);
        if ((ab > 0) != (ba < 0) || (ab == 0) != (ba == 0)) abort();
    } catch (const UserError &) {}
    return 0;
}
