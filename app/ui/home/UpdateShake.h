#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace qn {

// One shake cycle of the title bar's update button: the horizontal offset in logical pixels at t (0..1) of the
// 4-second cycle. A short wiggle (0 → 2 → −2 → 1 → −1 → 0) in the first tenth, each step eased in and out,
// then rest.
double updateShakeOffset(double t);

// The standard ease-in-out curve, cubic Bézier (0.42, 0, 0.58, 1), at progress p (0..1): the curve's y where its
// x equals p.
double easeInOut(double p);

// The offset for the screens.
class UpdateShake : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

    Q_PROPERTY(int cycleMs READ cycleLength CONSTANT)

public:
    using QObject::QObject;

    static constexpr int cycleMs = 4000;

    static int cycleLength() { return cycleMs; }
    // The offset at t (0..1) of the cycle.
    Q_INVOKABLE static double offset(double t) { return updateShakeOffset(t); }
};

} // namespace qn
