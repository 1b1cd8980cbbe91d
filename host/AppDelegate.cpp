#include "host/AppDelegate.h"

namespace qn::host {

void AppDelegate::applicationWillFinishLaunching() { m_launchGate.decide(true); }

} // namespace qn::host
