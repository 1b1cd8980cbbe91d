// Reads arbitrary JSON as a manifest entry, a message (from a peer and from the state file) and a peer.
// Whatever is accepted must be written and read back to the same JSON.
#include "core/Json.h"
#include "core/UserError.h"
#include "core/models/ChatMessage.h"
#include "core/models/ManifestEntry.h"
#include "core/models/Peer.h"

#include <cstdint>
#include <cstdlib>
#include <cstdio>

namespace {

template <typename Read, typename Write>
void roundTrip(const qn::Json &input, Read read, Write write) {
    std::string first;
    try {
        first = write(read(input)).dump();
    } catch (const qn::UserError &) {
        return;
    }
    std::string second;
    try {
        second = write(read(qn::Json::parse(first))).dump();
    } catch (const qn::UserError &error) {
        std::fprintf(stderr, "written form rejected (%s): %s\n", error.what(), first.c_str());
        std::abort();
    }
    if (first != second) {
        std::fprintf(stderr, "round trip changed\n%s\n%s\n", first.c_str(), second.c_str());
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    qn::Json input;
    try {
        input = qn::Json::parse(data, data + size);
    } catch (const qn::Json::exception &) {
        return 0;
    }
    roundTrip(
        input, [](const qn::Json &json) { return qn::ManifestEntry::fromJson(json); },
        [](const qn::ManifestEntry &entry) { return entry.toJson(); });
    for (const bool remote : {true, false}) {
        roundTrip(
            input, [remote](const qn::Json &json) { return qn::ChatMessage::fromJson(json, remote); },
            [remote](const qn::ChatMessage &message) { return message.toJson(remote); });
    }
    roundTrip(
        input, [](const qn::Json &json) { return qn::Peer::fromJson(json); },
        [](const std::unique_ptr<qn::Peer> &peer) { return peer->toJson(); });
    return 0;
}
