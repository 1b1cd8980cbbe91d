#pragma once

#include <functional>
#include <optional>
#include <vector>

namespace qn::host {

// The launch decision: whether this process is the one instance that runs. Decided once; askers that come before
// the decision wait and are answered in the order they asked.
class DesktopLaunchGate {
public:
    using Callback = std::function<void(bool accepted)>;

    // Calls back at once when decided, else when the decision comes.
    void whenReady(Callback callback);
    // The first decision counts; later ones are ignored.
    void decide(bool accepted);

    const std::optional<bool> &accepted() const { return m_accepted; }

private:
    std::optional<bool> m_accepted;
    std::vector<Callback> m_callbacks;
};

} // namespace qn::host
