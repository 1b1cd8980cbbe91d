/*
 * Checks the limits on what one device may ask for: a request allowance that refills with time,
 * and a cap on undecided file offers by number and by total entries. Times are passed in as
 * arguments, so nothing here has to sleep.
 */
#include "core/engine/PeerAdmission.h"
#include "core/models/Peer.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using qn::PeerAdmission;

TEST(PeerAdmission, ABurstThenASteadyRateEachDeviceOnItsOwn) {
    PeerAdmission admission;
    const auto start = std::chrono::steady_clock::time_point() + 1h;
    int let = 0;
    // admit returns a bool, so the sum counts the requests let through.
    for (int i = 0; i < 150; ++i) let += admission.admit(QStringLiteral("a"), start);
    EXPECT_EQ(let, int(PeerAdmission::burst));
    EXPECT_TRUE(admission.admit(QStringLiteral("b"), start)); // another device has its own allowance
    // Half a second later, half a second's worth.
    let = 0;
    for (int i = 0; i < 50; ++i) let += admission.admit(QStringLiteral("a"), start + 500ms);
    EXPECT_EQ(let, int(PeerAdmission::perSecond / 2));
    // A long pause refills the burst, no more.
    let = 0;
    for (int i = 0; i < 150; ++i) let += admission.admit(QStringLiteral("a"), start + 1h);
    EXPECT_EQ(let, int(PeerAdmission::burst));
}

TEST(PeerAdmission, RoomForOffersCountsOnlyUndecidedFileOffersFromTheDevice) {
    qn::Peer peer;
    const auto offer = [&](qn::MessageState state, size_t entries, bool mine = false) {
        auto message = std::make_unique<qn::ChatMessage>();
        message->mine = mine;
        message->name = QStringLiteral("f");
        // Empty entries will do, as it is their number that counts.
        message->entries.resize(entries);
        message->state = state;
        peer.messages.push_back(std::move(message));
    };
    // Stops one short of the maximum, leaving room for exactly one more offer.
    for (qsizetype i = 0; i + 1 < PeerAdmission::maxUndecidedOffers; ++i) offer(qn::MessageState::pending, 1);
    offer(qn::MessageState::rejected, 40000);     // decided
    offer(qn::MessageState::transferring, 40000); // accepted
    offer(qn::MessageState::pending, 40000, true); // our own
    EXPECT_TRUE(PeerAdmission::roomForOffer(peer, 1));
    // The pending offers already hold entries, so a further full quota no longer fits.
    EXPECT_FALSE(PeerAdmission::roomForOffer(peer, PeerAdmission::maxUndecidedEntries));
    offer(qn::MessageState::pending, 1);
    EXPECT_FALSE(PeerAdmission::roomForOffer(peer, 1)); // the count is full
}
