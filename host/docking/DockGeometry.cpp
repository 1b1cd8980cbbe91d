/*
 * Places and measures rectangles for docking, in coordinates where y grows upwards, so a top edge
 * is maxY. One group of functions finds the edge a window is nearest to and gives the folded
 * handle its size, corner radius and place there. Another keeps rectangles inside a screen's
 * visible area and chooses where the full window opens or unfolds. The rest turns a rounded shape
 * into pixel rows and converts the handle's rectangle and edge to and from a settings map. The
 * functions share no state: each result depends only on the arguments.
 */
#include "host/docking/DockGeometry.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace qn::host {

namespace {

// A window larger than its area gives a negative margin, which becomes 0; a roomy area gives at
// most 64.
double limitMargin(double margin) { return std::clamp(margin, 0.0, 64.0); }

double overlapArea(const Rect &a, const Rect &b) {
    const double width = std::min(a.maxX(), b.maxX()) - std::max(a.minX(), b.minX());
    const double height = std::min(a.maxY(), b.maxY()) - std::max(a.minY(), b.minY());
    // Both sides must be positive: rectangles apart in both directions would otherwise multiply
    // two negatives into a positive area.
    return width > 0 && height > 0 ? width * height : 0;
}

// Numbers as the settings hand them back; booleans and numeric text are not numbers.
std::optional<double> number(const QVariant &value) {
    switch (value.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Float:
    case QMetaType::Double: return value.toDouble();
    default: return std::nullopt;
    }
}

} // namespace

// Distances are absolute, so a window 10 beyond an edge counts the same as one 10 short of it.
EdgeDistances edgeDistances(const Rect &r, const Rect &v) {
    return {
        .left = std::abs(r.minX() - v.minX()),
        .right = std::abs(r.maxX() - v.maxX()),
        .top = std::abs(r.maxY() - v.maxY()),
        .bottom = std::abs(r.minY() - v.minY()),
    };
}

NearestEdge nearestEdge(const Rect &r, const Rect &v) {
    const EdgeDistances d = edgeDistances(r, v);
    const std::array<NearestEdge, 4> sides{{
        {QStringLiteral("left"), d.left},
        {QStringLiteral("right"), d.right},
        {QStringLiteral("top"), d.top},
        {QStringLiteral("bottom"), d.bottom},
    }};
    // Starting from the left side makes it win ties: a window exactly in the top left corner docks
    // left.
    NearestEdge nearest = sides[0];
    for (const NearestEdge &side : sides) {
        if (side.distance < nearest.distance) nearest = side; // strictly smaller: ties keep the earlier side
    }
    return nearest;
}

Size handleSize(const Edge &edge) {
    if (edge == u"left" || edge == u"right") return {26, 64};
    if (edge == u"top" || edge == u"bottom") return {80, 22};
    return {52, 52};
}

double cornerRadius(bool folded, const Edge &edge) {
    if (!folded) return 0;
    // Tests whether there is an edge at all, not which one.
    return edge ? 8 : 12;
}

// Centres the handle on around, then replaces only the coordinate across the edge; the one along
// it is not clamped to v.
Rect placeHandle(Size size, const Edge &edge, const Rect &around, const Rect &v) {
    Rect r{around.midX() - size.width / 2, around.midY() - size.height / 2, size.width, size.height};
    if (edge == u"left")
        r.x = v.minX();
    else if (edge == u"right")
        r.x = v.maxX() - size.width;
    else if (edge == u"top")
        r.y = v.maxY() - size.height;
    else if (edge == u"bottom")
        r.y = v.minY();
    return r;
}

// The lower bound is applied last, so a rectangle larger than v starts at v's minimum and sticks
// out at the far side. The size never changes.
Rect clampInto(const Rect &r, const Rect &v) {
    return {
        std::max(v.minX(), std::min(v.maxX() - r.width, r.minX())),
        std::max(v.minY(), std::min(v.maxY() - r.height, r.minY())),
        r.width,
        r.height,
    };
}

Rect clamped(const Rect &r, const std::vector<ScreenInfo> &screens, const std::optional<ScreenInfo> &mainScreen) {
    // With no screens and no main screen the rectangle comes back unchanged.
    if (screens.empty()) return mainScreen ? clampInto(r, mainScreen->visible) : r;
    const ScreenInfo *best = &screens.front();
    double bestArea = overlapArea(r, best->visible);
    for (const ScreenInfo &screen : screens) {
        const double area = overlapArea(r, screen.visible);
        if (area > bestArea) { // strictly larger: ties keep the earlier screen
            best = &screen;
            bestArea = area;
        }
    }
    // A rectangle that overlaps no screen is moved into the first one.
    return clampInto(r, best->visible);
}

Rect unfoldFrame(const Rect &handle, Size size, const Rect &v) {
    const double w = size.width;
    const double h = size.height;
    double x = handle.midX() - w / 2;
    double y = handle.midY() - h / 2;
    // In an area 1920 wide, a window of 1800 gets margin 60 and is exactly centred, while one of
    // 1000 gets 64, so unfolding from the left edge puts it at x = 64.
    const double mx = limitMargin((v.width - w) / 2);
    const double my = limitMargin((v.height - h) / 2);
    x = std::max(v.minX() + mx, std::min(v.maxX() - w - mx, x));
    y = std::max(v.minY() + my, std::min(v.maxY() - h - my, y));
    return {x, y, w, h};
}

std::vector<QRect> roundedSpans(int width, int height, double radius) {
    std::vector<QRect> spans;
    // No more than half the shorter side, so opposite corners cannot overlap.
    const double r = std::clamp(radius, 0.0, std::min(width, height) / 2.0);
    const double reach = r + 0.5;
    for (int y = 0; y < height; ++y) {
        const double centre = y + 0.5;
        // How far the row's centre lies into a corner's quarter circle, vertically.
        const double dy = std::max({0.0, r - centre, centre - (height - r)});
        // For a 10 by 10 shape with radius 4, row 0 has dy 3.5 and half about 2.83, so left is 1
        // and the span is 8 wide; row 1 is already full width.
        const double half = std::sqrt(std::max(0.0, reach * reach - dy * dy));
        // The leftmost pixel whose centre is within reach of the corner circle's centre (at x = r).
        const int left = std::max(0, static_cast<int>(std::ceil(r - half - 0.5)));
        if (width - 2 * left > 0) spans.emplace_back(left, y, width - 2 * left, 1);
    }
    return spans;
}

Rect firstPlacement(const Rect &window, const Rect &v) {
    const double m = limitMargin((v.width - window.width) / 2);
    return {v.maxX() - window.width - m, v.midY() - window.height / 2, window.width, window.height};
}

QVariantMap encodeAnchor(const Rect &frame, const Edge &edge) {
    return {
        {QStringLiteral("x"), frame.x},
        {QStringLiteral("y"), frame.y},
        {QStringLiteral("width"), frame.width},
        {QStringLiteral("height"), frame.height},
        {QStringLiteral("edge"), edge.value_or(QString())},
    };
}

std::optional<Anchor> decodeAnchor(const QVariant &stored) {
    const QVariantMap map = stored.toMap();
    const auto x = number(map.value(QStringLiteral("x")));
    const auto y = number(map.value(QStringLiteral("y")));
    const auto width = number(map.value(QStringLiteral("width")));
    const auto height = number(map.value(QStringLiteral("height")));
    // Written as !(x > 0) so that NaN sizes are rejected along with zero and negative ones.
    if (!x || !y || !width || !height || !(*width > 0) || !(*height > 0)) return std::nullopt;

    Anchor anchor{{*x, *y, *width, *height}, std::nullopt};
    const QVariant edge = map.value(QStringLiteral("edge"));
    // The encoder stores an absent edge as empty text, which is read back here as no edge.
    if (edge.metaType().id() == QMetaType::QString && !edge.toString().isEmpty()) anchor.edge = edge.toString();
    return anchor;
}

} // namespace qn::host
