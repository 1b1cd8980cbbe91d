#pragma once

#include "host/docking/Geometry.h"

#include <QRect>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <optional>
#include <vector>

// The geometry of the folded handle: pure functions on y-up rectangles. V is always a screen's visible frame.
namespace qn::host {

struct Size {
    double width = 0;
    double height = 0;

    friend bool operator==(const Size &, const Size &) = default;
};

// How far each side of a rectangle lies from the same side of V, in the order left, right, top, bottom.
struct EdgeDistances {
    double left = 0;
    double right = 0;
    double top = 0;
    double bottom = 0;
};

struct NearestEdge {
    QString edge;    // always one of the four
    double distance; // its distance
};

EdgeDistances edgeDistances(const Rect &r, const Rect &visible);
// The side with the smallest distance; on a tie the earlier one in the order left, right, top, bottom.
NearestEdge nearestEdge(const Rect &r, const Rect &visible);

// The handle's size: 26 × 64 on the left or right, 80 × 22 on the top or bottom, 52 × 52 free-floating.
Size handleSize(const Edge &edge);
// The content's corner radius: 0 unfolded, 8 folded on an edge, 12 folded free-floating.
double cornerRadius(bool folded, const Edge &edge);

// A handle of the given size centred on `around`, then pushed flush against the edge of V it belongs to.
Rect placeHandle(Size size, const Edge &edge, const Rect &around, const Rect &visible);

// Moves r inside V without resizing it; when r is larger than V it is aligned to V's left or bottom side.
Rect clampInto(const Rect &r, const Rect &visible);
// Moves r inside the visible frame of the screen it overlaps most (ties to the earlier screen), or of the main
// screen when no screen is listed. With no screen at all r comes back unchanged.
Rect clamped(const Rect &r, const std::vector<ScreenInfo> &screens, const std::optional<ScreenInfo> &mainScreen);

// The full window of the given size opened at a handle: centred on it and kept within margins of up to 64 from
// V's sides (the left and bottom bounds win when it does not fit). Not yet clamped to a screen.
Rect unfoldFrame(const Rect &handle, Size size, const Rect &visible);

// The window's first place: at the right side of V, vertically centred, at most 64 from the right edge.
Rect firstPlacement(const Rect &window, const Rect &visible);

// The pixels of a w × h rounded rectangle as one span per row, for a window shape: a pixel is in when its centre is
// within half a pixel of the rounded outline, so that the antialiased rim of a border drawn along the outline is
// kept whole around the corners.
std::vector<QRect> roundedSpans(int width, int height, double radius);

// The remembered handle as stored in the settings.
struct Anchor {
    Rect frame;
    Edge edge;
};

// {"x", "y", "width", "height", "edge"}, the edge "" when there is none.
QVariantMap encodeAnchor(const Rect &frame, const Edge &edge);
// None unless x, y, width and height are all numbers and the size is positive. Any edge that is not a non-empty
// string means none.
std::optional<Anchor> decodeAnchor(const QVariant &stored);

} // namespace qn::host
