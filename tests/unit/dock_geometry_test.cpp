/*
 * Checks the docking arithmetic and the conversion from Qt coordinates against rectangles worked
 * out by hand. In a Rect, x and y name the lower left corner and y grows upwards, so the distance
 * to the top is the visible frame's maxY minus the rectangle's. Several tests chain two functions:
 * handleSize feeds placeHandle, encodeAnchor feeds decodeAnchor, and fromQt feeds toQt and
 * toQtPixels. Tables of cases carry their expected values, and SCOPED_TRACE names the row that
 * failed.
 */
#include "host/docking/DockGeometry.h"
#include "host/docking/QtCoordinates.h"

#include "DockPrinting.h"

#include <gtest/gtest.h>

using namespace qn::host;

namespace {

const Rect kVisible{0, 0, 1440, 875}; // a 1440 × 900 screen with a 25-point panel on top

} // namespace

// Ties go to the first of left, right, top, bottom. In "right and top equal" both are 40 away
// (1440 - 1400 and 875 - 835), and right wins. Distances count without sign, so a rectangle
// hanging 30 over the left side is 30 from it.
TEST(DockGeometry, NearestEdgeMeasuresEachSideAndBreaksTiesInOrder) {
    struct Case {
        const char *name;
        Rect r;
        const char *edge;
        double distance;
    };
    const Case cases[] = {
        {"right", {600, 150, 800, 600}, "right", 40},
        {"left and right equal", {100, 200, 1240, 400}, "left", 100},
        {"right and top equal", {500, 300, 900, 535}, "right", 40},
        {"top", {300, 400, 800, 450}, "top", 25},
        {"top and bottom equal", {300, 10, 1000, 855}, "top", 10},
        {"bottom", {500, 12, 200, 200}, "bottom", 12},
        {"outside counts by distance", {-30, 300, 200, 200}, "left", 30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const NearestEdge nearest = nearestEdge(c.r, kVisible);
        EXPECT_EQ(nearest.edge, QString::fromLatin1(c.edge));
        EXPECT_EQ(nearest.distance, c.distance);
    }
    // The right side is at 600 + 800 = 1400, 40 short of 1440, and the top is at 150 + 600 = 750,
    // 125 short of 875.
    const EdgeDistances d = edgeDistances({600, 150, 800, 600}, kVisible);
    EXPECT_EQ(d.left, 600);
    EXPECT_EQ(d.right, 40);
    EXPECT_EQ(d.top, 125);
    EXPECT_EQ(d.bottom, 150);
}

TEST(DockGeometry, HandleSizeAndCornerRadiusByEdge) {
    struct Case {
        Edge edge;
        Size size;
        double radius;
    };
    const Case cases[] = {
        {side("left"), {26, 64}, 8},   {side("right"), {26, 64}, 8}, {side("top"), {80, 22}, 8},
        {side("bottom"), {80, 22}, 8}, {std::nullopt, {52, 52}, 12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.edge.value_or(QStringLiteral("none")).toStdString());
        EXPECT_EQ(handleSize(c.edge), c.size);
        EXPECT_EQ(cornerRadius(true, c.edge), c.radius);
        // The flag stands for the folded state: an open window has square corners whichever edge
        // it belongs to.
        EXPECT_EQ(cornerRadius(false, c.edge), 0);
    }
}

// The handle is first centred on the window, then one axis is moved to the edge. On the right, y =
// 450 - 32 = 418 comes from the centre and x = 1440 - 26 = 1414 from the edge; a free handle keeps
// both centred values.
TEST(DockGeometry, PlacesTheHandleCentredThenFlushWithItsEdge) {
    const Rect window{1000, 300, 400, 300}; // centre (1200, 450)
    struct Case {
        Edge edge;
        Rect expected;
    };
    const Case cases[] = {
        {side("left"), {0, 418, 26, 64}},    {side("right"), {1414, 418, 26, 64}}, {side("top"), {1160, 853, 80, 22}},
        {side("bottom"), {1160, 0, 80, 22}}, {std::nullopt, {1174, 424, 52, 52}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.edge.value_or(QStringLiteral("none")).toStdString());
        EXPECT_EQ(placeHandle(handleSize(c.edge), c.edge, window, kVisible), c.expected);
    }
}

// The screen is chosen by overlap first, and only then is the rectangle pushed into its visible
// frame. At x = 1420 a 52-wide handle has 20 points on the first screen and 32 on the second, so
// it moves right to 1440 instead of back to 1388.
TEST(DockGeometry, ClampsIntoTheScreenOverlappedMost) {
    const std::vector<ScreenInfo> screens{
        {{0, 0, 1440, 900}, kVisible},
        {{1440, 0, 1920, 1080}, {1440, 0, 1920, 1050}},
    };
    const std::optional<ScreenInfo> main = screens.front();
    struct Case {
        const char *name;
        Rect r;
        Rect expected;
    };
    const Case cases[] = {
        {"inside stays", {100, 100, 52, 52}, {100, 100, 52, 52}},
        {"mostly on the second", {1420, 500, 52, 52}, {1440, 500, 52, 52}},
        {"past the second's right side", {3340, 1040, 52, 52}, {3308, 998, 52, 52}},
        {"equal halves go to the first", {1340, 100, 200, 100}, {1240, 100, 200, 100}},
        {"on no screen goes to the first", {-500, -500, 50, 50}, {0, 0, 50, 50}},
        {"larger than the screen aligns left and bottom", {-10, -10, 1400, 1000}, {0, 0, 1400, 1000}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clamped(c.r, screens, main), c.expected);
    }
    // With an empty list the third argument is the screen to clamp into, here the second one.
    EXPECT_EQ(clamped({1420, 500, 52, 52}, {}, screens[1]), (Rect{1440, 500, 52, 52}));
    // Without a screen to clamp into, the rectangle comes back unchanged.
    EXPECT_EQ(clamped({-99, 5000, 52, 52}, {}, std::nullopt), (Rect{-99, 5000, 52, 52}));
}

// The window is centred on the handle, then held inside margins of at most 64. In "left top
// corner" the handle's centre is at y = 843, which would put the window at 543; the limit is 875 -
// 64 - 600 = 211. A margin is never more than half the free room, as in (1440 - 1400) / 2 = 20,
// and is 0 when the window doesn't fit.
TEST(DockGeometry, UnfoldFrameCentresOnTheHandleWithinTheMargins) {
    struct Case {
        const char *name;
        Rect handle;
        Size size;
        Rect expected;
    };
    const Case cases[] = {
        // Right edge: right side 64 from V's right side, vertical centre on the handle's (450).
        {"right edge", {1414, 418, 26, 64}, {800, 600}, {576, 150, 800, 600}},
        {"left top corner", {0, 811, 26, 64}, {800, 600}, {64, 211, 800, 600}},
        // mx = 20, my = 2.5: margins shrink with the free room.
        {"tight fit", {1414, 418, 26, 64}, {1400, 870}, {20, 2.5, 1400, 870}},
        {"too big: left and bottom win", {1414, 418, 26, 64}, {1600, 900}, {0, 0, 1600, 900}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unfoldFrame(c.handle, c.size, kVisible), c.expected);
    }
}

// Only the window's size matters; its old position is ignored. x = 1440 - 64 - 800 = 576 and y =
// (875 - 600) / 2 = 137.5. A window that is too wide keeps its right side on the screen and
// overhangs on the left, the opposite of unfoldFrame.
TEST(DockGeometry, FirstPlacementSitsAtTheRightSideVerticallyCentred) {
    const Rect second{1440, 0, 1920, 1050};
    struct Case {
        const char *name;
        Rect window;
        Rect visible;
        Rect expected;
    };
    const Case cases[] = {
        {"margin 64", {10, 10, 800, 600}, kVisible, {576, 137.5, 800, 600}},
        {"margin shrinks", {10, 10, 1340, 600}, kVisible, {50, 137.5, 1340, 600}},
        {"wider than the screen: margin 0", {10, 10, 1600, 600}, kVisible, {-160, 137.5, 1600, 600}},
        {"second screen", {0, 0, 800, 600}, second, {2496, 225, 800, 600}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Rect placed = firstPlacement(c.window, c.visible);
        EXPECT_EQ(placed, c.expected);
    }
    EXPECT_EQ(firstPlacement({10, 10, 1600, 600}, kVisible).maxX(), kVisible.maxX());
}

TEST(DockGeometry, AnchorRoundTripsAndCountsOnlyWithNumbersAndAPositiveSize) {
    const QVariantMap encoded = encodeAnchor({1414, 418.5, 26, 64}, side("right"));
    EXPECT_EQ(encoded.value("x").toDouble(), 1414);
    EXPECT_EQ(encoded.value("edge"), QVariant(QStringLiteral("right")));
    const auto decoded = decodeAnchor(encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->frame, (Rect{1414, 418.5, 26, 64}));
    EXPECT_EQ(decoded->edge, side("right"));
    // The key is still written when there is no edge: a missing key would give an invalid
    // QVariant, which differs from one holding a QString.
    EXPECT_EQ(encodeAnchor({1, 2, 52, 52}, std::nullopt).value("edge"), QVariant(QString()));

    // Integers and doubles are mixed on purpose of the check, since decodeAnchor has to accept
    // both kinds of number while refusing text and booleans.
    const QVariantMap valid{{"x", 10}, {"y", 20.5}, {"width", 52}, {"height", 52.0}, {"edge", "left"}};
    struct Case {
        const char *name;
        QString key;
        QVariant value; // replaces the key's value; invalid removes it
        bool counts;
        Edge edge;
    };
    const Case cases[] = {
        {"valid", "edge", "left", true, side("left")},
        {"empty edge", "edge", "", true, std::nullopt},
        {"edge missing", "edge", QVariant(), true, std::nullopt},
        {"edge not a string", "edge", 3, true, std::nullopt},
        {"width 0", "width", 0, false, {}},
        {"height negative", "height", -4.0, false, {}},
        {"x missing", "x", QVariant(), false, {}},
        {"x as text", "x", "10", false, {}},
        {"y a boolean", "y", true, false, {}},
        {"height long long", "height", qlonglong(64), true, side("left")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QVariantMap stored = valid;
        if (c.value.isValid())
            stored.insert(c.key, c.value);
        else
            stored.remove(c.key);
        const auto anchor = decodeAnchor(stored);
        ASSERT_EQ(anchor.has_value(), c.counts);
        if (anchor) {
            EXPECT_EQ(anchor->edge, c.edge);
            // The accepted rows change just the edge or the height, so x and y must still be those
            // of the valid map.
            EXPECT_EQ(anchor->frame.x, 10);
            EXPECT_EQ(anchor->frame.y, 20.5);
        }
    }
    EXPECT_FALSE(decodeAnchor(QVariant()));
    EXPECT_FALSE(decodeAnchor(QStringLiteral("x=1")));
}

// The flip is y = 1080 - (50 + 200) = 830, because Qt measures a rectangle's top from above and
// Rect its bottom from below. The QRect form must use the height itself: QRect::bottom() is 249
// here and would give 831.
TEST(QtCoordinates, FlipsAboutThePrimaryScreenHeightAndRoundTrips) {
    const qreal primaryHeight = 1080;
    EXPECT_EQ(fromQt(QRect(100, 50, 300, 200), primaryHeight), (Rect{100, 830, 300, 200}));
    EXPECT_EQ(fromQt(QRectF(100, 50, 300, 200), primaryHeight), (Rect{100, 830, 300, 200}));
    // A screen below the primary one lies at negative y.
    EXPECT_EQ(fromQt(QRect(0, 1080, 1920, 1080), primaryHeight), (Rect{0, -1080, 1920, 1080}));

    // A panel along the top of the primary screen lowers the visible frame's top, not its bottom.
    const ScreenInfo screen = screenFromQt(QRect(0, 0, 1920, 1080), QRect(0, 27, 1920, 1053), primaryHeight);
    EXPECT_EQ(screen.frame, (Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(screen.visible, (Rect{0, 0, 1920, 1053}));

    // Flipping twice gives back the start, also for fractions, negative positions and an empty
    // rectangle.
    for (const QRectF r : {QRectF(-1920.5, 12.25, 640, 460), QRectF(3000, 1500.75, 26, 64), QRectF(0, 0, 0, 0)}) {
        EXPECT_EQ(toQt(fromQt(r, primaryHeight), primaryHeight), r);
    }
    for (const QRect r : {QRect(-1920, 12, 640, 460), QRect(3000, 1501, 26, 64), QRect(1, 2, 1, 1)}) {
        EXPECT_EQ(toQtPixels(fromQt(r, primaryHeight), primaryHeight), r);
    }
    // Pixels are rounded to the nearest after the flip: 1080 - 830.2 - 200 = 49.8 becomes 50, and
    // 10.4 becomes 10.
    EXPECT_EQ(toQtPixels({10.4, 830.2, 300, 200}, primaryHeight), QRect(10, 50, 300, 200));
}
