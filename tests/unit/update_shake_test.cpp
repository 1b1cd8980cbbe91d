#include "ui/home/UpdateShake.h"

#include <gtest/gtest.h>

using namespace qn;

namespace {

// The curve's y at x = 0.25 (and 1 − that at 0.75), from the Bézier solved independently.
constexpr double kEaseAtQuarter = 0.12916193104732;

double offsetAtMs(double ms) { return updateShakeOffset(ms / UpdateShake::cycleMs); }

TEST(UpdateShake, OffsetsThroughTheCycle) {
    const struct {
        double ms;
        double offset;
    } cases[] = {
        {0, 0},
        {20, 2 * kEaseAtQuarter},          // a quarter into the first step: eased, not linear (0.5)
        {40, 1},                           // halfway: the curve is symmetric
        {80, 2},
        {100, 2 - 4 * kEaseAtQuarter},     // a quarter from 2 to −2
        {120, 0},
        {160, -2},
        {200, -0.5},
        {240, 1},
        {280, 0},
        {320, -1},
        {360, -0.5},
        {400, 0},
        {1000, 0},
        {2000, 0},
        {3999, 0},
        {4000, 0},
    };
    for (const auto &c : cases) EXPECT_NEAR(offsetAtMs(c.ms), c.offset, 1e-9) << c.ms << " ms";
}

TEST(UpdateShake, EachStepIsEasedInAndOut) {
    EXPECT_NEAR(easeInOut(0.25), kEaseAtQuarter, 1e-9);
    EXPECT_NEAR(easeInOut(0.75), 1 - kEaseAtQuarter, 1e-9);
    EXPECT_EQ(easeInOut(0), 0);
    EXPECT_EQ(easeInOut(1), 1);
    // Slow at both ends, rising all the way.
    EXPECT_LT(easeInOut(0.05), 0.05);
    EXPECT_GT(easeInOut(0.95), 0.95);
    double last = 0;
    for (int i = 1; i <= 100; ++i) {
        const double eased = easeInOut(i / 100.0);
        EXPECT_GT(eased, last) << i;
        last = eased;
    }
}

TEST(UpdateShake, ValuesOutsideTheCycleRest) {
    EXPECT_EQ(updateShakeOffset(-0.5), 0);
    EXPECT_EQ(updateShakeOffset(1.5), 0);
}

} // namespace
