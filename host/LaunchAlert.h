#pragma once

#include <QString>

namespace qn::host {

// Shows why this launch ends ("栗舟启动或安装未完成" with `informative` below it) in a small modal window and returns
// when it is dismissed. The text also goes to standard error, which is all there is without a display.
void showLaunchAlert(const QString &informative);

} // namespace qn::host
