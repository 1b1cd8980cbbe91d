#pragma once

#include <QString>

#include <optional>

namespace qn::host {

// A rectangle in desktop coordinates with y growing upwards: the origin is the bottom-left corner of the primary
// screen, so a screen's "top" edge is its largest y. Converted from and to Qt's y-down coordinates only where the
// window system is touched.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const { return x; }
    double maxX() const { return x + width; }
    double minY() const { return y; }
    double maxY() const { return y + height; }
    double midX() const { return x + width / 2; }
    double midY() const { return y + height / 2; }

    friend bool operator==(const Rect &, const Rect &) = default;
};

// One attached screen: its whole frame and the part not covered by panels.
struct ScreenInfo {
    Rect frame;
    Rect visible;
};

// "left", "right", "top", "bottom", or none for a handle floating free of any edge.
using Edge = std::optional<QString>;

// A candidate place for the handle.
struct DockTarget {
    Rect bounds;
    Edge edge;
};

} // namespace qn::host
