#pragma once

// How much a paired device may ask of this one: new messages and state changes come at a bounded rate, undecided
// file offers (with their manifests) are bounded in number and size. Beyond either, the request is answered 429
// and the sender keeps its copy for a later pass.

#include <QHash>
#include <QString>

#include <chrono>

namespace qn {

struct Peer;

class PeerAdmission {
public:
    // A burst of this many requests is let through at once; then this many per second.
    static constexpr double burst = 100;
    static constexpr double perSecond = 20;
    // Offers waiting for the user's decision, per device, and the manifest entries they hold.
    static constexpr qsizetype maxUndecidedOffers = 32;
    static constexpr qsizetype maxUndecidedEntries = 50000;

    // Takes one request of that device from its allowance; false when there is none left.
    bool admit(const QString &peerId, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    // Whether one more offer with that many entries keeps the device's undecided offers within bounds.
    static bool roomForOffer(const Peer &from, qsizetype entries);

private:
    struct Allowance {
        double left = burst;
        std::chrono::steady_clock::time_point at;
    };
    // Only devices holding a token get here, no faster than new identities are let in.
    QHash<QString, Allowance> m_allowances;
};

} // namespace qn
