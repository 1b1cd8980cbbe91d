#include "host/docking/CollapseVisual.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

namespace qn::host {

namespace {

template <std::size_t N>
using Keys = std::array<double, N>;

// Straight lines between the keyframes; before the first and after the last the end values hold.
template <std::size_t N>
double linear(const Keys<N> &times, const Keys<N> &values, double u) {
    if (u <= times[0]) return values[0];
    for (std::size_t i = 1; i < N; ++i)
        if (u <= times[i]) {
            const double s = (u - times[i - 1]) / (times[i] - times[i - 1]);
            return values[i - 1] + s * (values[i] - values[i - 1]);
        }
    return values[N - 1];
}

// A Catmull-Rom spline through the keyframes: each segment is a cubic Hermite curve whose slope at a keyframe is
// that of the line between its neighbours (at the ends, half the slope towards the only neighbour).
template <std::size_t N>
double cubic(const Keys<N> &times, const Keys<N> &values, double u) {
    if (u <= times[0]) return values[0];
    if (u >= times[N - 1]) return values[N - 1];
    const auto slope = [&](std::size_t i) {
        if (i == 0) return (values[1] - values[0]) / (times[1] - times[0]) / 2;
        if (i == N - 1) return (values[N - 1] - values[N - 2]) / (times[N - 1] - times[N - 2]) / 2;
        return (values[i + 1] - values[i - 1]) / (times[i + 1] - times[i - 1]);
    };
    std::size_t i = 0;
    while (u > times[i + 1]) ++i;
    const double h = times[i + 1] - times[i];
    const double s = (u - times[i]) / h;
    const double s2 = s * s, s3 = s2 * s;
    return (2 * s3 - 3 * s2 + 1) * values[i] + (s3 - 2 * s2 + s) * h * slope(i) + (-2 * s3 + 3 * s2) * values[i + 1] +
           (s3 - s2) * h * slope(i + 1);
}

// One coordinate of the cubic Bézier from 0 to 1 with control values p1 and p2.
double bezier(double p1, double p2, double s) {
    const double r = 1 - s;
    return 3 * r * r * s * p1 + 3 * r * s * s * p2 + s * s * s;
}

} // namespace

Rect foldOverlayFrame(const Rect &full, const Rect &target) {
    const double x = std::min(full.minX(), target.minX()) - kFoldOverlayMargin;
    const double y = std::min(full.minY(), target.minY()) - kFoldOverlayMargin;
    const double maxX = std::max(full.maxX(), target.maxX()) + kFoldOverlayMargin;
    const double maxY = std::max(full.maxY(), target.maxY()) + kFoldOverlayMargin;
    return {x, y, maxX - x, maxY - y};
}

Rect relativeTo(const Rect &r, const Rect &origin) { return {r.x - origin.x, r.y - origin.y, r.width, r.height}; }

CollapseVisual::CollapseVisual(const Rect &from, const Rect &to) : from(from), to(to) {
    a = {from.midX(), from.midY()};
    b = {to.midX(), to.midY()};
    lift = std::min(0.12 * std::hypot(b.x - a.x, b.y - a.y), 54.0);
    control = {(a.x + b.x) / 2, (a.y + b.y) / 2 + 2 * lift};
    const double side = std::max(to.width, to.height) + 24;
    ringBounds = {b.x - side / 2, b.y - side / 2, side, side};
}

double CollapseVisual::easeInEaseOut(double u) {
    if (u <= 0) return 0;
    if (u >= 1) return 1;
    // x grows with s, so halving finds the s where x(s) = u.
    double lo = 0, hi = 1;
    for (int i = 0; i < 40; ++i) {
        const double mid = (lo + hi) / 2;
        (bezier(0.42, 0.58, mid) < u ? lo : hi) = mid;
    }
    return bezier(0, 1, (lo + hi) / 2);
}

CollapseVisual::Picture CollapseVisual::picture(double t) const { return pictureAt(easeInEaseOut(t / kFlight)); }

CollapseVisual::Picture CollapseVisual::pictureAt(double progress) const {
    // Shrinks a little, then flies along the arc down to the handle's size, fading out at the very end.
    static constexpr Keys<4> times{0, 0.2, 0.62, 1};
    const double dx = b.x - a.x, dy = b.y - a.y;
    const Keys<4> widths{from.width, 0.88 * from.width, std::max(to.width, 0.4 * from.width), to.width};
    const Keys<4> heights{from.height, 0.88 * from.height, std::max(to.height, 0.4 * from.height), to.height};
    const Keys<4> xs{a.x, a.x + 0.04 * dx, a.x + 0.55 * dx, b.x};
    const Keys<4> ys{a.y, a.y + 0.04 * dy, a.y + 0.55 * dy + lift, b.y};

    const double width = std::max(cubic(times, widths, progress), 0.0);
    const double height = std::max(cubic(times, heights, progress), 0.0);
    const double x = cubic(times, xs, progress), y = cubic(times, ys, progress);
    const double opacity = linear(Keys<3>{0, 0.9, 1}, Keys<3>{1, 1, 0}, progress);
    return {{x - width / 2, y - height / 2, width, height}, opacity};
}

double CollapseVisual::trailOpacity(double t) const {
    return linear(Keys<4>{0, 0.22, 0.64, 1}, Keys<4>{0, 0.65, 0.65, 0}, t / kDuration);
}

CollapseVisual::Ring CollapseVisual::ring(int index, double t) const {
    const double u = std::clamp((t - kRingStart - kRingDelays[index]) / kRingDuration, 0.0, 1.0);
    return {0.65 + (1.5 - 0.65) * u, linear(Keys<4>{0, 0.12, 0.5, 1}, Keys<4>{0, 0.95, 0.85, 0}, u)};
}

} // namespace qn::host
