/*
 * Turns Avahi's numeric error codes into a Chinese description and a remedy for the user. One
 * switch maps the codes, some sharing an answer where the remedy is the same, and the one-line
 * text is built from its result, so both forms agree on the wording.
 */
#include "AvahiErrors.h"

#include <avahi-common/error.h>

namespace qn {

namespace {

// The texts are UTF-8 literals; known stays true unless the caller says otherwise.
AvahiProblem problem(const char *what, const char *remedy, bool known = true) {
    return {QString::fromUtf8(what), QString::fromUtf8(remedy), known};
}

} // namespace

AvahiProblem avahiProblem(int error) {
    switch (error) {
    case AVAHI_ERR_NO_DAEMON:
        return problem("Avahi 守护进程没有运行",
                       "请安装并启动 avahi-daemon，例如 sudo systemctl enable --now avahi-daemon");
    case AVAHI_ERR_DISCONNECTED:
        return problem("与 Avahi 守护进程的连接已断开", "请确认 avahi-daemon 仍在运行，再点“刷新”");
    case AVAHI_ERR_COLLISION: return problem("本机的公告名称与局域网中的另一台设备冲突", "请点“刷新”重试");
    case AVAHI_ERR_BAD_STATE: return problem("Avahi 处于异常状态", "请重启 avahi-daemon，再点“刷新”");
    case AVAHI_ERR_TIMEOUT: return problem("Avahi 没有及时回应", "请稍后点“刷新”重试");
    case AVAHI_ERR_ACCESS_DENIED:
    case AVAHI_ERR_NOT_PERMITTED: return problem("没有使用 Avahi 的权限", "请检查系统 D-Bus 的访问规则");
    case AVAHI_ERR_TOO_MANY_CLIENTS:
    case AVAHI_ERR_TOO_MANY_OBJECTS:
    case AVAHI_ERR_TOO_MANY_ENTRIES: return problem("Avahi 的连接或公告已满", "请重启 avahi-daemon");
    case AVAHI_ERR_DBUS_ERROR: return problem("无法通过系统 D-Bus 联系 Avahi", "请确认 dbus 服务正在运行");
    case AVAHI_ERR_NO_NETWORK: return problem("没有可用的网络", "请检查网线或无线网络，再点“刷新”");
    case AVAHI_ERR_NO_MEMORY: return problem("Avahi 内存不足", "请重启 avahi-daemon，再点“刷新”");
    case AVAHI_ERR_INVALID_HOST_NAME:
        return problem("本机的主机名不能在局域网中公布", "请把主机名改为只含字母、数字和连字符的名称");
    case AVAHI_ERR_NOT_SUPPORTED: return problem("Avahi 不支持所需的操作", "请更新 avahi-daemon");
    case AVAHI_ERR_FAILURE: return problem("Avahi 操作失败", "请重启 avahi-daemon，再点“刷新”");
    default: break;
    }
    // Codes without a case end here, the only result marked as not known.
    return problem("Avahi 出错", "请重启 avahi-daemon，再点“刷新”", false);
}

// The number is added only when the description is generic: an unlisted -99 gives "Avahi 出错（错误
// -99）", while a listed code gives its description alone, without the remedy.
QString avahiText(int error) {
    const AvahiProblem problem = avahiProblem(error);
    return problem.known ? problem.what : problem.what + QStringLiteral("（错误 %1）").arg(error);
}

} // namespace qn
