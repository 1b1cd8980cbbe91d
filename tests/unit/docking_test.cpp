/*
 * Runs the fold and unfold logic against a simulated window, with no real screen, timer or mouse.
 * A test sets the window's frame or button state, calls fold or tick by hand, then reads what
 * Docking did to the window, its settings and the dock states it sent. Time passes only through
 * these calls: a moved handle needs one tick to be noticed and two quiet ones to settle, and a
 * scheduled block runs when the test invokes it. Positions follow from the visible frame, 1440 by
 * 875 on the first screen, with y growing upwards.
 */
#include "host/docking/DockGeometry.h"
#include "host/docking/Docking.h"

#include "DockPrinting.h"

#include <gtest/gtest.h>

using namespace qn::host;

namespace {

// A window on simulated screens. It is on the screen its frame overlaps most, else on the first one.
class FakeWindow : public DockWindow {
public:
    struct DockState {
        Edge edge;
        bool near;
    };

    Rect current;
    std::vector<ScreenInfo> attached;
    bool buttonDown = false;
    QVariantMap settings;
    std::vector<DockState> sent;
    // Set by becomeHandle and cleared by restoreAppearance, so a test can tell a real fold from
    // one that merely changed the state.
    bool handle = false; // looks like a handle (becomeHandle) rather than the full window
    double radius = 0;   // the last look applied
    bool clip = false;
    int looks = 0;
    // Sending a dock state, taking a picture and scheduling are not counted, so tests check those
    // through their own lists.
    int changes = 0;       // every call that changes the window or the settings
    bool animates = false; // snapshotWindow gives an overlay; off as with reduced motion
    OverlayId lastOverlay = 0;
    std::vector<OverlayId> overlays;              // shown and not yet removed
    std::vector<std::pair<Rect, bool>> snapshots; // the window's frame and whether it was a handle, per picture
    std::vector<std::pair<double, std::function<void()>>> scheduled;

    Rect frame() const override { return current; }
    void setFrame(const Rect &frame) override {
        current = frame;
        ++changes;
    }
    std::vector<ScreenInfo> screens() const override { return attached; }
    std::optional<ScreenInfo> windowScreen() const override {
        if (attached.empty()) return std::nullopt;
        const ScreenInfo *best = &attached.front();
        double bestArea = 0;
        for (const ScreenInfo &screen : attached) {
            const double w =
                std::min(current.maxX(), screen.frame.maxX()) - std::max(current.minX(), screen.frame.minX());
            const double h =
                std::min(current.maxY(), screen.frame.maxY()) - std::max(current.minY(), screen.frame.minY());
            // The strict comparison keeps the earlier screen on equal areas, and a frame that
            // overlaps no screen stays with the first one.
            if (w > 0 && h > 0 && w * h > bestArea) {
                best = &screen;
                bestArea = w * h;
            }
        }
        return *best;
    }
    std::optional<ScreenInfo> mainScreen() const override {
        if (attached.empty()) return std::nullopt;
        return attached.front();
    }
    bool mouseButtonDown() const override { return buttonDown; }

    void saveAppearance() override { ++changes; }
    void becomeHandle() override {
        handle = true;
        ++changes;
    }
    void restoreAppearance() override {
        handle = false;
        ++changes;
    }
    void applyLook(double cornerRadius, bool clips) override {
        radius = cornerRadius;
        clip = clips;
        ++looks;
        ++changes;
    }
    void makeKeyAndOrderFront() override { ++changes; }
    bool isVisible() const override { return true; }

    // A key that was never stored gives an invalid QVariant, which is how a first fold without an
    // anchor is simulated.
    QVariant setting(const QString &key) const override { return settings.value(key); }
    void setSetting(const QString &key, const QVariant &value) override {
        settings.insert(key, value);
        ++changes;
    }
    void sendDockState(const Edge &edge, bool near) override { sent.push_back({edge, near}); }
    std::optional<OverlayId> snapshotWindow(const Rect &) override {
        // Recorded before the check below, so a test can see that a picture was asked for even
        // when no overlay results. The frame and the handle flag show whether it was taken before
        // or after the window changed.
        snapshots.emplace_back(current, handle);
        if (!animates) return std::nullopt;
        // Ids count up from 1 and are not reused, which lets tests tell the overlay of a first
        // fold from that of a second.
        overlays.push_back(++lastOverlay);
        return lastOverlay;
    }
    // Removing an id that is already gone does nothing, so an overlay may be removed by an unfold
    // and again by its late end.
    void removeOverlay(OverlayId overlay) override { std::erase(overlays, overlay); }
    void schedule(double seconds, std::function<void()> block) override {
        // The block is only stored. Tests call it themselves, and can do so late or out of turn.
        scheduled.emplace_back(seconds, std::move(block));
    }

    std::optional<Anchor> anchor() const { return decodeAnchor(settings.value(QStringLiteral("collapseAnchorV1"))); }
};

const ScreenInfo kScreen{{0, 0, 1440, 900}, {0, 0, 1440, 875}}; // V: a 25-point panel on top
const ScreenInfo kSecond{{1440, 0, 1920, 1080}, {1440, 0, 1920, 1050}};

// 40 from V's right side, 125 from its top, 150 from its bottom; centre (1000, 450).
const Rect kFull{600, 150, 800, 600};

class DockingTest : public testing::Test {
protected:
    // Docking is built on a still empty window; the screen and the frame are in place before a
    // test body makes its first call.
    DockingTest() {
        window.attached = {kScreen};
        window.current = kFull;
        docking.writeRegistry = [this] { ++registryWrites; };
        docking.deleteRegistry = [this] { ++registryDeletes; };
    }

    // Moves the folded handle as a drag would and lets the ticks settle it.
    void drop(const Rect &where) {
        window.current = where;
        // The first tick notices the new frame, the next two are the quiet ones that settle it. A
        // place equal to the last known frame would not count as a move.
        for (int i = 0; i < 3; ++i) docking.tick();
    }

    FakeWindow window;
    // Holds on to the window, so it must be declared after it: members are built in order and
    // destroyed in reverse.
    Docking docking{window};
    int registryWrites = 0;
    int registryDeletes = 0;
};

// The edge is the one nearest to the full window, and the handle is centred on the window along
// that edge. For "top" the window's centre is at x = 700, so the 80-wide handle starts at 660, and
// y = 875 - 22 = 853. Each case needs its own window and Docking, because a later fold would reuse
// the place of the earlier one.
TEST_F(DockingTest, FirstFoldWithoutAnchorGoesFlushToTheNearestEdge) {
    struct Case {
        const char *name;
        Rect full;
        Edge edge;
        Rect handle;
        double radius;
    };
    const Case cases[] = {
        // Flush right, vertically centred on the window's centre.
        {"right", kFull, side("right"), {1414, 418, 26, 64}, 8},
        // Left and right both 100, top 275, bottom 200.
        {"left and right equal", {100, 200, 1240, 400}, side("left"), {0, 368, 26, 64}, 8},
        {"top", {300, 400, 800, 450}, side("top"), {660, 853, 80, 22}, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeWindow fresh;
        fresh.attached = {kScreen};
        fresh.current = c.full;
        Docking folding(fresh);

        folding.fold(true);

        EXPECT_TRUE(folding.folded);
        EXPECT_EQ(fresh.current, c.handle);
        EXPECT_EQ(folding.edge, c.edge);
        EXPECT_EQ(folding.savedFrame, c.full);
        EXPECT_EQ(folding.lastFrame, c.handle);
        EXPECT_TRUE(fresh.handle);
        EXPECT_EQ(fresh.radius, c.radius);
        EXPECT_TRUE(fresh.clip);
        ASSERT_EQ(fresh.sent.size(), 1u);
        EXPECT_EQ(fresh.sent[0].edge, c.edge);
        // No neighbour callback is set here, so a slot can't be near.
        EXPECT_FALSE(fresh.sent[0].near);
        const auto anchor = fresh.anchor();
        ASSERT_TRUE(anchor);
        EXPECT_EQ(anchor->frame, c.handle);
        EXPECT_EQ(anchor->edge, c.edge);
    }
}

// Repeating a request must not touch the window, the settings, the registry or the state sent to
// the page's side of the window.
TEST_F(DockingTest, AskingForTheCurrentStateChangesNothing) {
    docking.fold(false);
    EXPECT_EQ(window.changes, 0);
    EXPECT_TRUE(window.sent.empty());
    EXPECT_TRUE(window.settings.isEmpty());
    EXPECT_EQ(registryDeletes, 0);

    docking.fold(true);
    const int changes = window.changes;
    const Rect handle = window.current;
    window.current = {700, 300, 26, 64}; // moved, not yet seen by a tick
    docking.fold(true);
    EXPECT_EQ(window.changes, changes);
    EXPECT_EQ(window.sent.size(), 1u);
    // The second fold must not take over the new frame: lastFrame still holds the old one, so the
    // next tick can notice the move.
    EXPECT_EQ(docking.lastFrame, handle);
    EXPECT_FALSE(docking.moving);
}

TEST_F(DockingTest, UnfoldOpensTheSavedSizeAtTheHandleAndKeepsTheEdge) {
    docking.fold(true);
    docking.setHovered(true);
    EXPECT_TRUE(docking.hovered);
    // x = 1440 - 64 - 800 = 576, and y = 450 - 300 = 150 from the handle's centre. Hover ends with
    // the fold, but the edge stays known for the next one.
    docking.fold(false);

    // Right side 64 from V's right side; the handle's centre (y 450) fits between the vertical margins.
    EXPECT_EQ(window.current, (Rect{576, 150, 800, 600}));
    EXPECT_FALSE(docking.folded);
    EXPECT_FALSE(window.handle);
    EXPECT_EQ(window.radius, 0);
    EXPECT_FALSE(window.clip);
    EXPECT_FALSE(docking.hovered);
    EXPECT_EQ(docking.edge, side("right"));
    ASSERT_EQ(window.sent.size(), 2u);
    EXPECT_EQ(window.sent[1].edge, side("right"));
    EXPECT_FALSE(window.sent[1].near);
    EXPECT_EQ(registryDeletes, 1);
    // The stored anchor is the handle's place, not the frame of the window that was just opened.
    EXPECT_EQ(window.anchor()->frame, (Rect{1414, 418, 26, 64}));
}

TEST_F(DockingTest, UnfoldNearTheTopKeepsTheWindowWithinTheMargin) {
    docking.fold(true);
    // The handle's top is at 864, only 11 from the upper side, but its right side is at distance
    // 0, so it stays a right-edge handle.
    drop({1414, 800, 26, 64});
    ASSERT_EQ(window.current, (Rect{1414, 800, 26, 64})); // still flush right
    docking.fold(false);
    // Centred on the handle's y of 832 the window would start at 532; the margin limits it to 875
    // - 64 - 600 = 211.
    EXPECT_EQ(window.current, (Rect{576, 211, 800, 600})); // top at 875 - 64
}

// A handle snaps when its nearest edge is less than 32 away, and changes size around its own
// centre. At x = 32 the centre is (45, 432), so the free 52-point square lands at (19, 406). Near
// the bottom the centre's x of 713 gives 713 - 40 = 673 for the wide handle.
TEST_F(DockingTest, DroppedHandleSnapsToANearEdgeOrFloatsFree) {
    struct Case {
        const char *name;
        Rect dropped;
        Edge edge;
        Rect settled;
    };
    const Case cases[] = {
        {"31 from the left", {31, 400, 26, 64}, side("left"), {0, 400, 26, 64}},
        {"32 from the left", {32, 400, 26, 64}, std::nullopt, {19, 406, 52, 52}},
        {"near the bottom", {700, 20, 26, 64}, side("bottom"), {673, 0, 80, 22}},
        {"partly off the screen", {-20, 400, 52, 52}, side("left"), {0, 394, 26, 64}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        docking.fold(true);
        // Drops the report sent by the fold, so that the single entry expected below is the one
        // from settling.
        window.sent.clear();

        window.current = c.dropped;
        docking.tick(); // sees the move
        docking.tick();
        EXPECT_TRUE(docking.moving);
        EXPECT_EQ(window.current, c.dropped);
        docking.tick(); // second quiet tick: settles

        EXPECT_FALSE(docking.moving);
        EXPECT_EQ(window.current, c.settled);
        EXPECT_EQ(docking.edge, c.edge);
        EXPECT_EQ(docking.lastFrame, c.settled);
        EXPECT_EQ(window.radius, c.edge ? 8 : 12);
        ASSERT_EQ(window.sent.size(), 1u);
        EXPECT_EQ(window.sent[0].edge, c.edge);
        EXPECT_FALSE(window.sent[0].near);
        EXPECT_EQ(window.anchor()->frame, c.settled);
        EXPECT_EQ(window.anchor()->edge, c.edge);

        // The free square now sits 19 from the left, within snapping distance, yet it must not
        // snap: without a new move nothing is placed again.
        docking.tick();
        EXPECT_EQ(window.sent.size(), 1u); // settled handles stay put
        docking.fold(false);
    }
}

// A held button keeps the count of quiet ticks at 0, however long the handle rests. After the
// release two ticks are needed, so the first one below still leaves the frame alone.
TEST_F(DockingTest, SnapsOnlyAfterTheMouseButtonIsReleased) {
    docking.fold(true);
    window.current = {31, 400, 26, 64};
    window.buttonDown = true;
    for (int i = 0; i < 5; ++i) docking.tick();
    EXPECT_TRUE(docking.moving);
    EXPECT_EQ(docking.stable, 0);
    EXPECT_EQ(window.current, (Rect{31, 400, 26, 64}));

    window.buttonDown = false;
    docking.tick();
    EXPECT_EQ(window.current, (Rect{31, 400, 26, 64}));
    docking.tick();
    EXPECT_EQ(window.current, (Rect{0, 400, 26, 64}));
}

TEST_F(DockingTest, DragCallMarksTheHandleMovingUntilItSettles) {
    docking.fold(true);
    window.current = {31, 400, 26, 64};
    docking.tick();
    docking.tick();
    docking.tick();
    ASSERT_FALSE(docking.moving);

    // Marks the move before the frame has changed, without waiting for a tick to notice it.
    docking.startMove();
    EXPECT_TRUE(docking.moving);
    window.current = {31, 100, 26, 64};
    docking.tick();
    docking.tick();
    docking.tick();
    EXPECT_FALSE(docking.moving);
    EXPECT_EQ(window.current, (Rect{0, 100, 26, 64}));
}

// A free slot beside another handle takes precedence over edges. The dropped square at (900, 300)
// is far from all four edges and would float free, but it takes the slot's place, size and edge.
TEST_F(DockingTest, NeighbourSlotIsReportedAndTaken) {
    std::optional<DockTarget> slot = DockTarget{{1414, 200, 26, 64}, side("right")};
    // Captured by reference, so the test can withdraw the slot later. The callback offers it
    // wherever the handle is; judging the distance is not Docking's task here.
    docking.peerTarget = [&slot] { return slot; };
    docking.fold(true);
    window.sent.clear();

    docking.tick(); // the slot comes into reach
    EXPECT_TRUE(docking.near);
    ASSERT_EQ(window.sent.size(), 1u);
    EXPECT_TRUE(window.sent[0].near);
    EXPECT_EQ(window.sent[0].edge, side("right"));
    docking.tick();
    EXPECT_EQ(window.sent.size(), 1u); // only changes are reported

    drop({900, 300, 52, 52});
    EXPECT_EQ(window.current, (Rect{1414, 200, 26, 64}));
    EXPECT_EQ(docking.edge, side("right"));
    EXPECT_TRUE(docking.near);
    ASSERT_EQ(window.sent.size(), 2u);
    EXPECT_TRUE(window.sent[1].near);

    slot.reset(); // the neighbour went away
    docking.tick();
    EXPECT_FALSE(docking.near);
    ASSERT_EQ(window.sent.size(), 3u);
    EXPECT_FALSE(window.sent[2].near);
    // Two ticks before the drop, three in it and one after the slot went away make 6; folding
    // itself writes nothing.
    EXPECT_EQ(registryWrites, 6); // every tick while folded

    // Unfolding reports no neighbour but keeps the edge.
    slot = DockTarget{{1414, 200, 26, 64}, side("right")};
    docking.tick();
    ASSERT_TRUE(docking.near);
    docking.fold(false);
    EXPECT_FALSE(docking.near);
    EXPECT_FALSE(window.sent.back().near);
    EXPECT_EQ(window.sent.back().edge, side("right"));
}

// A usable anchor decides both place and edge. The one outside the screens is clamped to (0, 875 -
// 52 = 823) and then touches two sides, but stays a free handle because clamping doesn't choose an
// edge. An anchor that can't be decoded is ignored, and the fold goes to the nearest edge as if
// none were stored.
TEST_F(DockingTest, StoredAnchorPlacesTheFirstFold) {
    struct Case {
        const char *name;
        QVariantMap anchor;
        Rect handle;
        Edge edge;
    };
    const Case cases[] = {
        {"left",
         {{"x", 0}, {"y", 100}, {"width", 26}, {"height", 64}, {"edge", "left"}},
         {0, 100, 26, 64},
         side("left")},
        {"free",
         {{"x", 300.5}, {"y", 200}, {"width", 52}, {"height", 52}, {"edge", ""}},
         {300.5, 200, 52, 52},
         std::nullopt},
        {"outside the screens is clamped",
         {{"x", -80}, {"y", 5000}, {"width", 52}, {"height", 52}, {"edge", ""}},
         {0, 823, 52, 52},
         std::nullopt},
        {"width 0 is ignored",
         {{"x", 0}, {"y", 100}, {"width", 0}, {"height", 64}, {"edge", "left"}},
         {1414, 418, 26, 64},
         side("right")},
        {"x missing is ignored",
         {{"y", 100}, {"width", 26}, {"height", 64}, {"edge", "left"}},
         {1414, 418, 26, 64},
         side("right")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeWindow fresh;
        fresh.attached = {kScreen};
        fresh.current = kFull;
        fresh.settings.insert("collapseAnchorV1", c.anchor);
        Docking folding(fresh);

        folding.fold(true);

        EXPECT_EQ(fresh.current, c.handle);
        EXPECT_EQ(folding.edge, c.edge);
        EXPECT_EQ(fresh.radius, c.edge ? 8 : 12);
        EXPECT_EQ(fresh.sent.at(0).edge, c.edge);
    }
}

// The anchor lies above the first screen's top of 900, so only the second screen overlaps it, by
// 32 by 40 points. Its visible frame gives y = 1050 - 52 = 998. The unfolded window is then held
// to the margins there: x = 1440 + 64 = 1504 and y = 1050 - 64 - 600 = 386.
TEST_F(DockingTest, TwoScreensClampIntoTheOneOverlappedMost) {
    window.attached = {kScreen, kSecond};
    window.settings.insert("collapseAnchorV1", encodeAnchor({1420, 1040, 52, 52}, std::nullopt));
    docking.fold(true);
    EXPECT_EQ(window.current, (Rect{1440, 998, 52, 52}));

    // Unfolding there opens on the second screen, within its margins.
    docking.fold(false);
    EXPECT_EQ(window.current, (Rect{1504, 386, 800, 600}));
}

TEST_F(DockingTest, LaterFoldsReturnToWhereTheHandleWasLastUnfolded) {
    docking.fold(true);
    drop({31, 400, 26, 64});
    ASSERT_EQ(window.current, (Rect{0, 400, 26, 64}));
    docking.fold(false);

    // The parked place wins over whatever the settings hold now.
    window.settings.insert("collapseAnchorV1", encodeAnchor({900, 900, 52, 52}, std::nullopt));
    // The window now lies nearest to the bottom, 100 away, so the left edge below can come only
    // from the parked place. The new frame replaces savedFrame and gives the next unfold its size.
    window.current = {500, 100, 700, 500};
    docking.fold(true);
    EXPECT_EQ(window.current, (Rect{0, 400, 26, 64}));
    EXPECT_EQ(docking.edge, side("left"));
    EXPECT_EQ(docking.savedFrame, (Rect{500, 100, 700, 500}));
    EXPECT_EQ(docking.parkedFrame, (Rect{0, 400, 26, 64}));
}

// Both states stop a tick before it writes the registry or looks at the frame. The move made
// meanwhile isn't lost: lastFrame is unchanged, so the first tick after the animation notices it
// and the third settles it.
TEST_F(DockingTest, TicksDoNothingWhileUnfoldedOrWhileTheFoldAnimates) {
    docking.tick();
    EXPECT_EQ(registryWrites, 0);

    docking.fold(true);
    docking.animatingFold = true;
    window.current = {31, 400, 26, 64};
    for (int i = 0; i < 4; ++i) docking.tick();
    EXPECT_FALSE(docking.moving);
    EXPECT_EQ(window.current, (Rect{31, 400, 26, 64}));
    EXPECT_EQ(registryWrites, 0);

    docking.animatingFold = false;
    for (int i = 0; i < 3; ++i) docking.tick();
    EXPECT_EQ(window.current, (Rect{0, 400, 26, 64}));
    EXPECT_EQ(registryWrites, 3);
}

TEST_F(DockingTest, FoldAnimationHoldsTheTicksUntilItEnds) {
    window.animates = true;
    docking.fold(true);

    // The picture is of the full window.
    ASSERT_EQ(window.snapshots.size(), 1u);
    // The picture has to be taken before the fold changes the window, otherwise it would show the
    // handle.
    EXPECT_EQ(window.snapshots[0], std::make_pair(kFull, false));
    EXPECT_TRUE(docking.animatingFold);
    EXPECT_EQ(docking.foldAnimation, OverlayId(1));
    EXPECT_EQ(window.overlays, std::vector<OverlayId>{1});
    ASSERT_EQ(window.scheduled.size(), 1u);
    EXPECT_EQ(window.scheduled[0].first, 1.3);

    window.current = {31, 400, 26, 64}; // dragged while the animation runs
    for (int i = 0; i < 4; ++i) docking.tick();
    EXPECT_FALSE(docking.moving);
    EXPECT_EQ(window.current, (Rect{31, 400, 26, 64}));
    EXPECT_EQ(registryWrites, 0);

    // Stands in for the timer: the block removes the overlay, clears the animation state and lets
    // ticks work again.
    window.scheduled[0].second();
    EXPECT_TRUE(window.overlays.empty());
    EXPECT_FALSE(docking.animatingFold);
    EXPECT_FALSE(docking.foldAnimation);
    for (int i = 0; i < 3; ++i) docking.tick();
    EXPECT_EQ(window.current, (Rect{0, 400, 26, 64}));
}

// A scheduled end can't be called back, so it has to check that its own overlay is still the
// current one. Without that check the first fold's end would clear animatingFold while overlay 2
// is showing, and ticks would start too early.
TEST_F(DockingTest, ALateEndLeavesANewerFoldAlone) {
    window.animates = true;
    docking.fold(true);
    docking.fold(false); // unfolding removes the overlay at once
    EXPECT_TRUE(window.overlays.empty());
    EXPECT_FALSE(docking.animatingFold);
    EXPECT_FALSE(docking.foldAnimation);
    EXPECT_EQ(window.snapshots.size(), 1u); // unfolding has no animation

    docking.fold(true);
    EXPECT_EQ(window.overlays, std::vector<OverlayId>{2});
    ASSERT_EQ(window.scheduled.size(), 2u);
    window.scheduled[0].second(); // the first fold's end comes during the second fold
    EXPECT_TRUE(docking.animatingFold);
    EXPECT_EQ(docking.foldAnimation, OverlayId(2));
    EXPECT_EQ(window.overlays, std::vector<OverlayId>{2});

    docking.fold(false);
    window.scheduled[1].second(); // and after the unfold
    EXPECT_FALSE(docking.animatingFold);
    EXPECT_FALSE(docking.foldAnimation);
    EXPECT_TRUE(window.overlays.empty());
}

// With no overlay there is nothing to wait for: no end is scheduled and animatingFold stays false,
// so the very next tick can notice a drag.
TEST_F(DockingTest, WithoutAnOverlayTheHandleReactsAtOnce) {
    docking.fold(true); // no overlay, as with reduced motion
    EXPECT_EQ(window.snapshots.size(), 1u);
    EXPECT_FALSE(docking.animatingFold);
    EXPECT_FALSE(docking.foldAnimation);
    EXPECT_TRUE(window.scheduled.empty());
    drop({31, 400, 26, 64});
    EXPECT_EQ(window.current, (Rect{0, 400, 26, 64}));
}

TEST_F(DockingTest, HoverRefreshesTheLook) {
    docking.fold(true);
    const int looks = window.looks;
    docking.setHovered(true);
    EXPECT_TRUE(docking.hovered);
    EXPECT_EQ(window.looks, looks + 1);
    docking.setHovered(false);
    EXPECT_FALSE(docking.hovered);
}

// Folding without screens changes the state and reports it, but there is nowhere to place a
// handle, so the frame, the look and the settings stay untouched. Unfolding likewise leaves the
// window at its present frame and doesn't bring back the one it had before the fold.
TEST_F(DockingTest, WithoutAnyScreenTheWindowStaysWhereItIs) {
    window.attached.clear();
    docking.fold(true);
    EXPECT_TRUE(docking.folded);
    EXPECT_EQ(window.current, kFull);
    EXPECT_FALSE(window.handle);
    EXPECT_EQ(window.sent.size(), 1u);

    window.current = {10, 10, 800, 600};
    docking.tick();
    docking.tick();
    docking.tick();
    EXPECT_EQ(window.current, (Rect{10, 10, 800, 600}));

    docking.fold(false);
    EXPECT_FALSE(docking.folded);
    EXPECT_EQ(window.current, (Rect{10, 10, 800, 600}));
    EXPECT_EQ(window.sent.size(), 2u);
    EXPECT_TRUE(window.settings.isEmpty());
}

} // namespace
