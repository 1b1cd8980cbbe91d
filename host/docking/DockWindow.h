#pragma once

#include "host/docking/Geometry.h"

#include <QString>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace qn::host {

// Names one fold animation's overlay window.
using OverlayId = std::uint64_t;

// The window and the desktop as the docking logic sees them, in y-up coordinates. The real one is the main
// window; tests use a simulated one.
class DockWindow {
public:
    virtual ~DockWindow() = default;

    virtual Rect frame() const = 0;
    virtual void setFrame(const Rect &frame) = 0; // moves and resizes at once, and repaints
    // Attached screens in the system's order; the first is the primary one.
    virtual std::vector<ScreenInfo> screens() const = 0;
    // The screen the window is on, else the main screen; none only when no screen is attached at all.
    virtual std::optional<ScreenInfo> windowScreen() const = 0;
    virtual std::optional<ScreenInfo> mainScreen() const = 0;
    virtual bool mouseButtonDown() const = 0;

    // Remembers the full window's frame style, background and opacity.
    virtual void saveAppearance() = 0;
    // Borderless, movable by its background, with shadow, not opaque, clear background, minimum size 22 × 22.
    virtual void becomeHandle() = 0;
    // The remembered style, minimum size 640 × 460, not movable by background, remembered background and opacity.
    virtual void restoreAppearance() = 0;
    // The content's corner radius and clipping; full alpha; the shadow recomputed.
    virtual void applyLook(double cornerRadius, bool clip) = 0;
    virtual void makeKeyAndOrderFront() = 0;
    virtual bool isVisible() const = 0;

    // The user settings the host keeps (QSettings on the real window).
    virtual QVariant setting(const QString &key) const = 0;
    virtual void setSetting(const QString &key, const QVariant &value) = 0;

    // Tells the application library the handle's edge and whether a neighbour slot is near.
    virtual void sendDockState(const Edge &edge, bool near) = 0;

    // The fold animation from the full window to target, shown at once over both without taking focus; none when
    // it cannot or should not be shown. Call before the window becomes the handle.
    virtual std::optional<OverlayId> snapshotWindow(const Rect &target) = 0;
    // Removes the overlay; one that is gone already is fine.
    virtual void removeOverlay(OverlayId overlay) = 0;
    // Runs block on the main thread after the delay, unless the window is gone by then.
    virtual void schedule(double seconds, std::function<void()> block) = 0;
};

} // namespace qn::host
