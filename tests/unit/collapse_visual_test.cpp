/*
 * Checks the geometry and timing of an animation that shrinks a window into a small handle. A
 * visual is built from a start and an end rectangle, and the tests sample it at chosen moments
 * instead of running it. pictureAt takes progress from 0 to 1, while picture takes seconds, eases
 * them and must land on the same frames. The rings and the trail follow their own timelines in
 * seconds, and from 1.3 s on the picture, trail and both rings must be invisible. Many expected
 * numbers are worked out from the two shared rectangles, so changing those means recalculating
 * them.
 */
#include "host/docking/CollapseVisual.h"

#include "DockPrinting.h"

#include <gtest/gtest.h>

using namespace qn::host;

namespace {

// In the overlay's coordinates: a full window and a handle at the right, centres (440, 336) and (1413, 432).
const Rect kFrom{40, 36, 800, 600};
const Rect kTo{1400, 400, 26, 64};

void expectNear(const Rect &actual, const Rect &expected, double tolerance = 1e-9) {
    SCOPED_TRACE(testing::PrintToString(actual));
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.width, expected.width, tolerance);
    EXPECT_NEAR(actual.height, expected.height, tolerance);
}

Rect centredAt(double x, double y, double width, double height) {
    return {x - width / 2, y - height / 2, width, height};
}

} // namespace

TEST(CollapseVisual, OverlayCoversBothRectanglesWithAMargin) {
    // The handle on a second screen to the right.
    const Rect overlay = foldOverlayFrame({100, 100, 800, 600}, {2000, 30, 52, 52});
    // Together the rectangles span (100, 30) to (2052, 700); 36 more on each side gives x 64, y
    // -6, width 2024 and height 742.
    EXPECT_EQ(overlay, (Rect{64, -6, 2024, 742}));
    EXPECT_EQ(relativeTo({100, 100, 800, 600}, overlay), (Rect{36, 106, 800, 600}));
}

TEST(CollapseVisual, ArcRisesWithTheDistanceUpToALimit) {
    // The second row is 60 away in x and 80 in y, so it is also 100 apart and gets the same lift
    // of 12. Ten times the distance gives 54, not 120, because the limit applies.
    struct Case {
        const char *name;
        Rect to;
        double lift;
    };
    // From a window centred on (100, 50).
    const Case cases[] = {
        {"100 apart", {187, 18, 26, 64}, 12},
        {"100 apart diagonally", {147, 98, 26, 64}, 12},
        {"1000 apart", {1087, 18, 26, 64}, 54},
        {"same centre", {87, 18, 26, 64}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const CollapseVisual visual({0, 0, 200, 100}, c.to);
        EXPECT_NEAR(visual.lift, c.lift, 1e-9);
        EXPECT_NEAR(visual.control.x, (100 + c.to.midX()) / 2, 1e-9);
        // A quadratic curve passes halfway between its control point and the middle of its ends,
        // so the control point needs twice the lift for the curve itself to be displaced by lift.
        EXPECT_NEAR(visual.control.y, (50 + c.to.midY()) / 2 + 2 * c.lift, 1e-9);
    }

    const CollapseVisual visual(kFrom, kTo);
    EXPECT_EQ(visual.a, (Point{440, 336}));
    EXPECT_EQ(visual.b, (Point{1413, 432}));
    // The centres are about 978 apart, so the lift is at its limit: 384 + 2 * 54 = 492.
    EXPECT_EQ(visual.control, (Point{926.5, 492}));
    EXPECT_EQ(visual.ringBounds, (Rect{1369, 388, 88, 88})); // 64 + 24 square around the handle's centre
}

TEST(CollapseVisual, PictureHitsEveryKeyframe) {
    const CollapseVisual visual(kFrom, kTo);
    struct Case {
        double progress;
        Rect frame;
    };
    // Centres are measured along the line from (440, 336) to (1413, 432): at the third keyframe x
    // is 440 + 0.55 * 973 = 975.15.
    const Case cases[] = {
        {0, kFrom},
        {0.2, centredAt(478.92, 339.84, 704, 528)},      // 0.04 of the way, 0.88 of the size
        {0.62, centredAt(975.15, 388.8 + 54, 320, 240)}, // 0.55 of the way and lifted; 0.4 of the size
        {1, kTo},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.progress);
        expectNear(visual.pictureAt(c.progress).frame, c.frame);
    }
    // The fade fills the last tenth of the progress, so 0.95 is halfway through it.
    const double opacities[][2] = {{0, 1}, {0.62, 1}, {0.9, 1}, {0.95, 0.5}, {1, 0}};
    for (const auto &o : opacities) EXPECT_NEAR(visual.pictureAt(o[0]).opacity, o[1], 1e-9) << o[0];

    // A handle larger than 0.4 of a small window keeps its own size at the third keyframe.
    const CollapseVisual small({0, 0, 100, 100}, {300, 0, 52, 52});
    // Here 0.4 of the window would be 40, less than the handle's 52.
    EXPECT_NEAR(small.pictureAt(0.62).frame.width, 52, 1e-9);
    EXPECT_NEAR(small.pictureAt(0.62).frame.height, 52, 1e-9);
}

TEST(CollapseVisual, PictureShrinksSteadilyBetweenKeyframes) {
    // A spline through the keyframes may bend, but the picture must not grow back or jump.
    const CollapseVisual visual(kFrom, kTo);
    double width = visual.pictureAt(0).frame.width;
    for (int i = 1; i <= 100; ++i) {
        const Rect frame = visual.pictureAt(i / 100.0).frame;
        EXPECT_LE(frame.width, width + 1e-9) << i;
        EXPECT_GT(frame.width, 0) << i;
        width = frame.width;
    }
}

TEST(CollapseVisual, FlightEasesInAndOutOverItsDuration) {
    struct Case {
        double u;
        double eased;
    };
    // A negative u is held at 0, and the curve is symmetric: 0.1291619 + 0.8708381 = 1.
    const Case cases[] = {{-1, 0}, {0, 0}, {0.1, 0.0197225}, {0.25, 0.1291619}, {0.5, 0.5}, {0.75, 0.8708381}, {1, 1}};
    for (const Case &c : cases) EXPECT_NEAR(CollapseVisual::easeInEaseOut(c.u), c.eased, 1e-6) << c.u;

    const CollapseVisual visual(kFrom, kTo);
    expectNear(visual.picture(0.39).frame, visual.pictureAt(0.5).frame, 1e-6);
    // A quarter of the 0.78 s flight. The eased value is written with seven decimals, so the
    // frames are compared more loosely.
    expectNear(visual.picture(0.78 / 4).frame, visual.pictureAt(0.1291619).frame, 1e-3);
    expectNear(visual.picture(0.78).frame, kTo);
    EXPECT_EQ(visual.picture(0.78).opacity, 0);
}

TEST(CollapseVisual, RingsPulseOneAfterTheOther) {
    const CollapseVisual visual(kFrom, kTo);
    struct Case {
        int ring;
        double t;
        double scale;
        double opacity;
    };
    // Each ring lives 0.65 s, ring 0 from 0.3 s and ring 1 from 0.6 s. At 0.378 s ring 0 is 0.078
    // / 0.65 = 0.12 through, so its scale is 0.65 + 0.12 * 0.85 = 0.752.
    const Case cases[] = {
        {0, 0, 0.65, 0},   {0, 0.3, 0.65, 0}, {0, 0.378, 0.752, 0.95}, {0, 0.625, 1.075, 0.85}, {0, 0.95, 1.5, 0},
        {1, 0.3, 0.65, 0}, {1, 0.6, 0.65, 0}, {1, 0.678, 0.752, 0.95}, {1, 0.925, 1.075, 0.85}, {1, 1.25, 1.5, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "ring " << c.ring << " at " << c.t);
        const CollapseVisual::Ring ring = visual.ring(c.ring, c.t);
        EXPECT_NEAR(ring.scale, c.scale, 1e-9);
        EXPECT_NEAR(ring.opacity, c.opacity, 1e-9);
    }
}

TEST(CollapseVisual, TrailFadesInAndOut) {
    const CollapseVisual visual(kFrom, kTo);
    // The opacity climbs to 0.65 by 0.286 s, holds until 0.832 s and reaches 0 at 1.3 s; 0.143 s
    // is half the climb, hence 0.325.
    const double cases[][2] = {{0, 0}, {0.143, 0.325}, {0.286, 0.65}, {0.5, 0.65}, {0.832, 0.65}, {1.3, 0}};
    for (const auto &c : cases) EXPECT_NEAR(visual.trailOpacity(c[0]), c[1], 1e-9) << c[0];
}

TEST(CollapseVisual, NothingShowsOnceTheOverlayIsDue) {
    const CollapseVisual visual(kFrom, kTo);
    for (const double t : {1.3, 2.0, 60.0}) {
        SCOPED_TRACE(t);
        // Compared exactly: late times must be held at the end state, not extrapolated beyond it.
        EXPECT_EQ(visual.picture(t).opacity, 0);
        EXPECT_EQ(visual.picture(t).frame, kTo);
        EXPECT_EQ(visual.trailOpacity(t), 0);
        EXPECT_EQ(visual.ring(0, t).opacity, 0);
        EXPECT_EQ(visual.ring(1, t).opacity, 0);
    }
}
