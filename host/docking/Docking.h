#pragma once

#include "host/docking/DockWindow.h"
#include "host/docking/Geometry.h"

#include <QString>

#include <functional>
#include <optional>

namespace qn::host {

// Folding the main window into a handle on a screen edge, snapping the handle after a drag, and remembering
// its place. Works only through the DockWindow, so it runs the same on the real window and in tests.
class Docking {
public:
    explicit Docking(DockWindow &window);

    // true folds the window into its handle, false opens the full window; asking for the current state does nothing.
    void fold(bool fold);
    // One beat of the dock timer: notices moves, settles the handle, watches for neighbours.
    void tick();
    // Settles the handle after a move: onto a neighbour's slot, flush against a near edge, or free.
    void snap();
    // r moved inside the screen it overlaps most.
    Rect clamped(const Rect &r) const;
    void rememberHandle();
    std::optional<Rect> storedHandle();
    void glow();
    void sendDockState();

    // The "hover" call: the pointer entered or left the handle.
    void setHovered(bool hovered);
    // The "drag" call: a drag of the handle starts (the system move itself is the window's business).
    void startMove();

    // Supplied by the dock registry: a free slot beside another suite application's handle within reach, the
    // registry entry written on every tick while folded, and its removal on unfolding.
    std::function<std::optional<DockTarget>()> peerTarget = [] { return std::optional<DockTarget>(); };
    std::function<void()> writeRegistry = [] {};
    std::function<void()> deleteRegistry = [] {};

    bool folded = false;
    bool moving = false;
    bool near = false;
    Rect savedFrame;
    Rect lastFrame;
    Edge edge;
    int stable = 0;
    std::optional<Rect> parkedFrame;
    std::optional<OverlayId> foldAnimation; // the running fold animation's overlay
    bool animatingFold = false;             // ticks wait while the fold animates
    bool hovered = false;
    const QString anchorKey = QStringLiteral("collapseAnchorV1");

private:
    void foldIntoHandle();
    void unfold();

    DockWindow &window;
};

} // namespace qn::host
