#pragma once

#include <QString>

#include <optional>
#include <string>

namespace qn {

// Declared order matters: screens map the states to labels by it.
enum class MessageState {
    queued,
    pending,
    transferring,
    paused,
    completed,
    rejected,
    cancelled,
    expired,
    failed,
    delivered
};

// States are stored and sent by these names, never by number.
QString stateName(MessageState state);
std::optional<MessageState> stateFromName(const std::string &name);

// completed, rejected, cancelled and expired; a message in one of these never changes again.
bool isTerminal(MessageState state);

} // namespace qn
