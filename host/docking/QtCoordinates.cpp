#include "host/docking/QtCoordinates.h"

#include <cmath>

namespace qn::host {

Rect fromQt(const QRectF &r, qreal primaryHeight) {
    return {r.x(), primaryHeight - (r.y() + r.height()), r.width(), r.height()};
}

// QRect's bottom() is one pixel short of y + height, so the edges are taken from x, y and the size.
Rect fromQt(const QRect &r, qreal primaryHeight) {
    return fromQt(QRectF(r.x(), r.y(), r.width(), r.height()), primaryHeight);
}

QRectF toQt(const Rect &r, qreal primaryHeight) { return {r.x, primaryHeight - (r.y + r.height), r.width, r.height}; }

QRect toQtPixels(const Rect &r, qreal primaryHeight) {
    const QRectF f = toQt(r, primaryHeight);
    return {int(std::lround(f.x())), int(std::lround(f.y())), int(std::lround(f.width())),
            int(std::lround(f.height()))};
}

ScreenInfo screenFromQt(const QRect &geometry, const QRect &availableGeometry, qreal primaryHeight) {
    return {fromQt(geometry, primaryHeight), fromQt(availableGeometry, primaryHeight)};
}

} // namespace qn::host
