/*
 * Replaces the static time source with a fixed instant and puts it back, then checks how error
 * text comes out for the user.
 */
#include "core/Clock.h"
#include "core/UserError.h"

#include <gtest/gtest.h>

using namespace std::chrono;

TEST(Clock, CanBeMovedByTestsAndRestored) {
    const qn::Instant fixed{sys_days{2030y / January / 2} + 3h};
    qn::Clock::set([fixed] { return fixed; });
    EXPECT_EQ(qn::Clock::now(), fixed);
    // The replacement outlives the test, so leaving it set would freeze time for later ones.
    qn::Clock::set(nullptr);
    EXPECT_GT(qn::Clock::now(), qn::Instant{sys_days{2026y / January / 1}});
}

TEST(UserError, CarriesTheTextForTheUser) {
    const qn::UserError error("消息过大");
    EXPECT_EQ(error.text(), QStringLiteral("消息过大"));
    EXPECT_EQ(qn::errorText(error), QStringLiteral("消息过大"));
    EXPECT_EQ(qn::errorText(std::runtime_error("disk full")), QStringLiteral("disk full"));
}
