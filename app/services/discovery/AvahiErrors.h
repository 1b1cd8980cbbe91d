#pragma once

// Avahi's errors as a person reads them: what went wrong and what to do about it, in Chinese. The network
// diagnosis adds Avahi's own words for support; start-up warnings and notices show the Chinese alone.

#include <QString>

namespace qn {

struct AvahiProblem {
    QString what;   // "Avahi 守护进程没有运行"
    QString remedy; // "请安装并启动 avahi-daemon，……"
    bool known;     // false: the generic "Avahi 出错"
};

AvahiProblem avahiProblem(int error);

// The Chinese alone: an error without a text of its own keeps its number, "Avahi 出错（错误 -15）".
QString avahiText(int error);

} // namespace qn
