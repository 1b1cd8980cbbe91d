#pragma once

#include "host/docking/Geometry.h"

#include <QString>
#include <QVariant>

#include <optional>
#include <vector>

namespace qn::host {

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
};

} // namespace qn::host
