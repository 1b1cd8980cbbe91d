/*
 * Maps message states to their stored names and back through one table indexed by the enum's
 * value, and tells which states are final.
 */
#include "MessageState.h"

#include <array>
#include <string_view>

namespace qn {

namespace {
// Must follow the enum's declared order: paused has the value 3, so names[3] is "paused".
constexpr std::array<std::string_view, 10> names{"queued",   "pending",   "transferring", "paused", "completed",
                                                 "rejected", "cancelled", "expired",      "failed", "delivered"};
}

QString stateName(MessageState state) {
    const auto name = names.at(size_t(state));
    return QString::fromLatin1(name.data(), qsizetype(name.size()));
}

std::optional<MessageState> stateFromName(const std::string &name) {
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return MessageState(i);
    return std::nullopt;
}

bool isTerminal(MessageState state) {
    switch (state) {
    case MessageState::completed:
    case MessageState::rejected:
    case MessageState::cancelled:
    case MessageState::expired: return true;
    // failed and delivered end up here, so such a message may still change.
    default: return false;
    }
}

} // namespace qn
