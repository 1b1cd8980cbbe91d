/*
 * Rate limiting is a token bucket per device, refilled from the elapsed time on each request, so
 * no timer runs. The offer limit is counted afresh from the messages, leaving no counter to keep
 * in step.
 */
#include "PeerAdmission.h"

#include "core/models/Peer.h"

#include <algorithm>

namespace qn {

bool PeerAdmission::admit(const QString &peerId, std::chrono::steady_clock::time_point now) {
    const auto found = m_allowances.find(peerId);
    if (found == m_allowances.end()) {
        m_allowances.insert(peerId, Allowance{burst - 1, now});
        return true;
    }
    Allowance &allowance = *found;
    const double seconds = std::chrono::duration<double>(now - allowance.at).count();
    // Credit accrues in fractions: an empty allowance refused after 0.04 s keeps 0.8, then passes
    // 0.02 s later at 1.2 and keeps 0.2.
    allowance.left = std::min(burst, allowance.left + std::max(0.0, seconds) * perSecond);
    allowance.at = now;
    if (allowance.left < 1) return false;
    allowance.left -= 1;
    return true;
}

bool PeerAdmission::roomForOffer(const Peer &from, qsizetype entries) {
    qsizetype offers = 0, held = 0;
    for (const auto &message : from.messages) {
        if (message->mine || message->isText() || message->state != MessageState::pending) continue;
        ++offers;
        held += qsizetype(message->entries.size());
    }
    return offers < maxUndecidedOffers && held + entries <= maxUndecidedEntries;
}

} // namespace qn
