#include "host/DesktopLaunchGate.h"

#include <utility>

namespace qn::host {

void DesktopLaunchGate::whenReady(Callback callback) {
    if (m_accepted) {
        callback(*m_accepted);
        return;
    }
    m_callbacks.push_back(std::move(callback));
}

void DesktopLaunchGate::decide(bool accepted) {
    if (m_accepted) return;
    m_accepted = accepted;
    // A callback may ask again; it is answered at once, after the ones already waiting.
    const auto waiting = std::exchange(m_callbacks, {});
    for (const auto &callback : waiting) callback(accepted);
}

} // namespace qn::host
