#pragma once

#include "host/docking/Geometry.h"

namespace qn::host {

struct Point {
    double x = 0;
    double y = 0;

    friend bool operator==(const Point &, const Point &) = default;
};

// The overlay shown while the window folds: a window spanning the full window and the handle's place, grown by
// this margin on every side.
constexpr double kFoldOverlayMargin = 36;
Rect foldOverlayFrame(const Rect &full, const Rect &target);
// r in the coordinates of a rectangle within the same desktop (still y-up, origin at its bottom-left corner).
Rect relativeTo(const Rect &r, const Rect &origin);

// The fold animation as values over time: the picture of the full window flies along an arc into the handle's place
// and fades, a dashed trail marks the arc, and two rings pulse at the handle. Everything is in the overlay's own
// y-up coordinates; t is seconds since the fold.
class CollapseVisual {
public:
    static constexpr double kDuration = 1.3; // the overlay's whole life
    static constexpr double kFlight = 0.78;
    static constexpr double kRingDelays[2] = {0, 0.3};
    static constexpr double kRingStart = 0.3; // after the fold, before a ring's own delay
    static constexpr double kRingDuration = 0.65;
    static constexpr double kCornerRadius = 10; // of the picture

    CollapseVisual(const Rect &from, const Rect &to);

    // The centres of from and to and how high the arc between them rises.
    Point a;
    Point b;
    double lift = 0;
    // The trail: a quadratic curve from a to b bowing upwards through this control point.
    Point control;
    // Both rings before scaling: a square around b, the ring drawn as the ellipse inset by 3.
    Rect ringBounds;

    struct Picture {
        Rect frame;
        double opacity = 1;
    };
    // The picture at t.
    Picture picture(double t) const;
    // The picture at a point of its flight, 0 … 1 after easing.
    Picture pictureAt(double progress) const;
    double trailOpacity(double t) const;
    struct Ring {
        double scale = 1; // about b
        double opacity = 0;
    };
    Ring ring(int index, double t) const;

    // Ease-in-ease-out: the cubic Bézier through (0, 0), (0.42, 0), (0.58, 1), (1, 1), as y for x = u.
    static double easeInEaseOut(double u);

private:
    Rect from;
    Rect to;
};

} // namespace qn::host
