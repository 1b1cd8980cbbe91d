#pragma once

// Readable docking values in test failures, and a short way to name an edge.

#include "host/docking/Geometry.h"

#include <ostream>

inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace qn::host {
inline void PrintTo(const Rect &r, std::ostream *os) {
    *os << "{" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << "}";
}

inline Edge side(const char *name) { return QString::fromLatin1(name); }
} // namespace qn::host
