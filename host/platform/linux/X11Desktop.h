#pragma once

#include <optional>

// Questions only the X server can answer. Each gives nullopt where the application does not run on X.
namespace qn::host::x11 {

// Whether a pointer button is down right now (Qt's own view goes stale while the window manager moves a window).
std::optional<bool> buttonDown();
// Whether a compositing manager runs on the default screen: without one, transparent pixels of a window show black.
std::optional<bool> compositing();

// Gives a native window a solid background the X server paints whenever it is exposed, so that a window shows this
// colour rather than black until its first frame is drawn. Does nothing off X.
void setBackground(unsigned long window, unsigned rgb);

} // namespace qn::host::x11
