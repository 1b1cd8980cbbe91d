#include "host/docking/Docking.h"

#include "host/docking/CollapseVisual.h"
#include "host/docking/DockGeometry.h"

// With no screen attached at all there is no visible frame to place anything in, so fold, unfold and snap
// leave the window as it is (frame, look and remembered handle) and only change the docking state; fold and
// unfold still report it. The next fold, unfold or snap with a screen places the window again.

namespace qn::host {

Docking::Docking(DockWindow &window) : window(window) {}

void Docking::fold(bool fold) {
    if (fold == folded) return;
    if (foldAnimation) window.removeOverlay(*foldAnimation);
    foldAnimation.reset();
    animatingFold = false;
    folded = fold;
    if (fold)
        foldIntoHandle();
    else
        unfold();
}

void Docking::foldIntoHandle() {
    // 1. Save the full window.
    savedFrame = window.frame();
    window.saveAppearance();

    // 2. The visible frame of the window's screen.
    const auto screen = window.windowScreen();
    if (!screen) {
        sendDockState();
        return;
    }
    const Rect v = screen->visible;

    // 3. The remembered handle, else a handle on the edge nearest to the full window.
    std::optional<Rect> target = storedHandle();
    if (!target) {
        edge = nearestEdge(savedFrame, v).edge;
        target = clamped(placeHandle(handleSize(edge), edge, savedFrame, v));
    }

    // 4. The animation's picture is taken from the full window, before it changes.
    const std::optional<OverlayId> overlay = window.snapshotWindow(*target);

    // 5, 6. Become the handle, at its place.
    window.becomeHandle();
    window.setFrame(*target);

    // 7.
    rememberHandle();
    sendDockState();
    glow();
    lastFrame = window.frame();

    // 8. Ticks wait until the animation is over. A later fold or unfold has replaced the overlay by then, and its
    // own end must not be cut short.
    if (overlay) {
        animatingFold = true;
        foldAnimation = overlay;
        window.schedule(CollapseVisual::kDuration, [this, overlay] {
            window.removeOverlay(*overlay);
            if (foldAnimation != overlay) return;
            foldAnimation.reset();
            animatingFold = false;
        });
    }

    // 9.
    window.makeKeyAndOrderFront();
}

void Docking::unfold() {
    const auto screen = window.windowScreen();
    if (!screen) {
        near = false;
        hovered = false;
        sendDockState();
        return;
    }

    // 1. The handle is remembered where it is now.
    rememberHandle();

    // 2-5. The saved size, opened at the handle within the margins.
    const Rect v = screen->visible;
    const Rect full = unfoldFrame(window.frame(), {savedFrame.width, savedFrame.height}, v);

    // 6, 7. The full window again.
    window.restoreAppearance();
    window.setFrame(clamped(full));

    // 8. The edge stays: the application keeps drawing from the handle's last place.
    near = false;
    hovered = false;
    glow();
    sendDockState();

    // 9, 10.
    deleteRegistry();
    window.makeKeyAndOrderFront();
}

void Docking::tick() {
    if (!folded || animatingFold) return;

    // 1, 2. Notice moves; settle two quiet ticks after the last one once no mouse button is down.
    const Rect frame = window.frame();
    if (frame != lastFrame) {
        moving = true;
        stable = 0;
        lastFrame = frame;
    } else if (moving && !window.mouseButtonDown()) {
        stable += 1;
        if (stable == 2) {
            moving = false;
            snap();
            lastFrame = window.frame();
        }
    }

    // 3. A neighbour slot coming into or going out of reach.
    const bool found = peerTarget().has_value();
    if (found != near) {
        near = found;
        glow();
        sendDockState();
    }

    // 4.
    writeRegistry();
}

void Docking::snap() {
    // 1.
    const auto screen = window.windowScreen();
    if (!screen) return;
    const Rect v = screen->visible;
    const Rect f = window.frame();
    edge.reset();

    Rect target;
    if (const auto slot = peerTarget()) {
        // 2. A neighbour's free slot.
        target = slot->bounds;
        edge = slot->edge;
        near = true;
    } else {
        // 3. Flush against an edge less than 32 away, else free-floating where it was dropped.
        near = false;
        const NearestEdge nearest = nearestEdge(f, v);
        if (nearest.distance < 32) edge = nearest.edge;
        target = placeHandle(handleSize(edge), edge, f, v);
    }

    // 4.
    sendDockState();
    window.setFrame(clamped(target));
    glow();
    lastFrame = window.frame();
    rememberHandle();
}

Rect Docking::clamped(const Rect &r) const { return host::clamped(r, window.screens(), window.mainScreen()); }

void Docking::rememberHandle() {
    parkedFrame = window.frame();
    window.setSetting(anchorKey, encodeAnchor(*parkedFrame, edge));
}

std::optional<Rect> Docking::storedHandle() {
    // Later folds of a run return to where the handle was last; the first one to where the previous run left it.
    if (parkedFrame) return parkedFrame;
    const auto anchor = decodeAnchor(window.setting(anchorKey));
    if (!anchor) return std::nullopt;
    edge = anchor->edge;
    return clamped(anchor->frame);
}

void Docking::glow() { window.applyLook(cornerRadius(folded, edge), folded); }

void Docking::sendDockState() { window.sendDockState(edge, near); }

void Docking::setHovered(bool hovered) {
    this->hovered = hovered;
    glow();
}

void Docking::startMove() { moving = true; }

} // namespace qn::host
