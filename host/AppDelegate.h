#pragma once

#include "host/DesktopLaunchGate.h"

#include <QObject>

namespace qn::host {

// The application's delegate: owns the launch decision that "claimInstance" is answered from.
class AppDelegate : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    DesktopLaunchGate &launchGate() { return m_launchGate; }

    // Decides whether this process runs. Self-installation and the single-instance rule come later; for now
    // every launch runs.
    void applicationWillFinishLaunching();

private:
    DesktopLaunchGate m_launchGate;
};

} // namespace qn::host
