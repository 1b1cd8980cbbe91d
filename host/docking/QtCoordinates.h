#pragma once

#include "host/docking/Geometry.h"

#include <QRect>
#include <QRectF>

// Qt places windows in y-down logical pixels from the top-left corner of the desktop; the docking logic works
// y-up. The two are a flip about the primary screen's full height (x is shared), so the y-up origin is the
// bottom-left corner of a primary screen that sits at the top of the desktop.
namespace qn::host {

Rect fromQt(const QRectF &r, qreal primaryHeight);
Rect fromQt(const QRect &r, qreal primaryHeight);
QRectF toQt(const Rect &r, qreal primaryHeight);
// To whole pixels, for the window system: each of x, y, width and height rounded in y-down form.
QRect toQtPixels(const Rect &r, qreal primaryHeight);

ScreenInfo screenFromQt(const QRect &geometry, const QRect &availableGeometry, qreal primaryHeight);

} // namespace qn::host
