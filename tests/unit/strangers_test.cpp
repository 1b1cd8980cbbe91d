/*
 * Exercises the bounded list of strangers and the rate limit on new identities, both kept by a
 * Strangers object. The first test fills the list, then updates, overflows and takes from it, each
 * step relying on what the one before left. The second passes made-up times to admitIdentity, so
 * it can cover an hour without sleeping.
 */
#include "core/engine/Strangers.h"
#include "core/models/Ids.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using qn::Strangers;

namespace {
Strangers::Entry stranger(int n) {
    // The port follows n, so id-5 must come back with port 40005. The remainder keeps the last
    // address part within 0 to 249, even for n = 1000.
    return Strangers::Entry{QStringLiteral("id-%1").arg(n), QStringLiteral("N%1").arg(n), QStringLiteral("M"),
                            QStringLiteral("192.168.1.%1").arg(n % 250), 40000 + n, {}};
}
} // namespace

TEST(Strangers, KeepTheNewestOnesAndTheTokenEachWasGiven) {
    Strangers strangers;
    for (int i = 0; i < Strangers::maxKept; ++i) EXPECT_EQ(strangers.keep(stranger(i)), std::nullopt) << i;
    const QString firstToken = strangers.find(QStringLiteral("id-0"))->receiveToken;
    EXPECT_TRUE(qn::isMessageId(firstToken));
    EXPECT_NE(strangers.find(QStringLiteral("id-1"))->receiveToken, firstToken);

    // Saying hello again updates the address but keeps the token, and does not make the device any newer.
    Strangers::Entry moved = stranger(0);
    moved.host = QStringLiteral("10.0.0.9");
    EXPECT_EQ(strangers.keep(moved), std::nullopt);
    EXPECT_EQ(strangers.find(QStringLiteral("id-0"))->host, QStringLiteral("10.0.0.9"));
    EXPECT_EQ(strangers.find(QStringLiteral("id-0"))->receiveToken, firstToken);

    // One more than the bound: the oldest goes.
    EXPECT_EQ(strangers.keep(stranger(1000)), QStringLiteral("id-0"));
    EXPECT_FALSE(strangers.find(QStringLiteral("id-0")));
    EXPECT_EQ(strangers.entries().size(), size_t(Strangers::maxKept));
    EXPECT_EQ(strangers.entries().back().id, QStringLiteral("id-1000"));

    // take hands the entry over and removes it, so a second take of the same id yields nothing.
    const auto taken = strangers.take(QStringLiteral("id-5"));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->port, 40005);
    EXPECT_FALSE(strangers.find(QStringLiteral("id-5")));
    EXPECT_FALSE(strangers.take(QStringLiteral("id-5")));
}

TEST(Strangers, NewIdentitiesPerSourceComeInABurstThenSlowly) {
    Strangers strangers;
    const auto start = std::chrono::steady_clock::time_point() + 1h;
    const QString one = QStringLiteral("192.168.1.7"), other = QStringLiteral("fd00:1:2:3::/64");
    int let = 0;
    for (int i = 0; i < 20; ++i) let += strangers.admitIdentity(one, start);
    EXPECT_EQ(let, int(Strangers::identityBurst));
    // The first source has just spent its burst, yet this one is admitted: the allowance is
    // counted per source.
    EXPECT_TRUE(strangers.admitIdentity(other, start));
    // One interval later, one more; a long pause refills the burst, no more.
    EXPECT_FALSE(strangers.admitIdentity(one, start + Strangers::identityInterval - 1ms));
    EXPECT_TRUE(strangers.admitIdentity(one, start + Strangers::identityInterval + 1ms));
    EXPECT_FALSE(strangers.admitIdentity(one, start + Strangers::identityInterval + 2ms));
    let = 0;
    // The long pause would cover many intervals, but unused time does not pile up beyond one
    // burst.
    for (int i = 0; i < 20; ++i) let += strangers.admitIdentity(one, start + 1h);
    EXPECT_EQ(let, int(Strangers::identityBurst));
}
