#include "ui/home/UpdateShake.h"

#include <algorithm>
#include <array>

namespace qn {

namespace {

// One coordinate of a cubic Bézier from 0 to 1 with inner control values a and b, at curve parameter s.
double bezier(double a, double b, double s) {
    const double r = 1 - s;
    return 3 * r * r * s * a + 3 * r * s * s * b + s * s * s;
}

struct Segment {
    int weight; // hundredths of the cycle
    double from;
    double to;
};

constexpr std::array<Segment, 6> kSegments{{
    {2, 0, 2},
    {2, 2, -2},
    {2, -2, 1},
    {2, 1, -1},
    {2, -1, 0},
    {90, 0, 0},
}};

} // namespace

double easeInOut(double p) {
    if (p <= 0) return 0;
    if (p >= 1) return 1;
    // x(s) rises monotonically from 0 to 1, so halving the interval finds s; 60 halvings reach double precision.
    double low = 0;
    double high = 1;
    for (int i = 0; i < 60; ++i) {
        const double middle = (low + high) / 2;
        if (bezier(0.42, 0.58, middle) < p)
            low = middle;
        else
            high = middle;
    }
    return bezier(0, 1, (low + high) / 2);
}

double updateShakeOffset(double t) {
    const double position = std::clamp(t, 0.0, 1.0) * 100;
    int start = 0;
    for (const Segment &segment : kSegments) {
        const int end = start + segment.weight;
        if (position < end || end == 100) {
            const double local = std::clamp((position - start) / segment.weight, 0.0, 1.0);
            return segment.from + (segment.to - segment.from) * easeInOut(local);
        }
        start = end;
    }
    return 0;
}

} // namespace qn
