/*
 * Takes a snapshot of the local network state and turns it into text for the user or into JSON.
 * diagnoseNetwork() collects the interfaces, the engine's port and the discovery status in a
 * NetworkDiagnosis, and the later steps work from that snapshot alone. describe() puts the single
 * conclusion from verdict() first and then adds the supporting lines. toJson() calls describe(),
 * so both outputs agree, and then adds the raw facts. The labels and the discovered services are
 * parallel lists matched by index, so they must keep the same order and length.
 */
#include "NetworkDiagnosis.h"

#include "AvahiErrors.h"
#include "core/engine/DeviceAddresses.h"
#include "core/engine/LanEngine.h"
#include "core/http/Errors.h"

#include <avahi-common/error.h>

#include <QNetworkInterface>

namespace qn {

namespace {

using Level = DiagnosisLine::Level;
using Outcome = SeenService::Outcome;
using Advertisement = DiscoveryStatus::Advertisement;

// "Avahi 守护进程没有运行（Daemon not running）"
QString avahiWhat(int error) {
    // Leaves out the remedy, so that the verdict stays short; avahiErrorText() builds on this text
    // and adds it for the detailed lines.
    return avahiProblem(error).what + QStringLiteral("（") + QString::fromUtf8(avahi_strerror(error)) +
           QStringLiteral("）");
}

// The names go into the JSON, so changing one changes what its reader gets. With no default case,
// a compiler that warns about unhandled enum values can point out a newly added outcome.
// Connecting leaves the switch and shares the final return, which also catches a value outside the
// enum.
const char *outcomeName(Outcome outcome) {
    switch (outcome) {
    case Outcome::Paired: return "paired";
    case Outcome::Failed: return "failed";
    case Outcome::Incompatible: return "incompatible";
    case Outcome::Connecting: break;
    }
    return "connecting";
}

// Built like outcomeName(): None shares the final return, and the strings are part of the JSON.
const char *advertisementName(Advertisement state) {
    switch (state) {
    case Advertisement::Registering: return "registering";
    case Advertisement::Established: return "established";
    case Advertisement::Collision: return "collision";
    case Advertisement::Failed: return "failed";
    case Advertisement::None: break;
    }
    return "none";
}

// The address list was already filtered by isUsableAddress(), so one entry is enough to count as
// connected.
bool usable(const InterfaceReport &interface) { return interface.up && !interface.addresses.isEmpty(); }

// Uses the first address only, and gives an empty string when none is known so that describe() can
// leave out the parentheses.
QString servicePlace(const SeenService &service) {
    return service.addresses.isEmpty() ? QString() : hostAndPort(service.addresses.first(), service.port);
}

// The one line that answers "why is nobody found?".
DiagnosisLine verdict(const NetworkDiagnosis &diagnosis) {
    // The checks run from the most basic cause to the most specific, and the first match wins. A
    // new check belongs after those whose failure would explain it too.
    if (!diagnosis.discovery)
        return {Level::Note, QStringLiteral("自动发现已关闭：只能连接已知的设备，或用“添加设备”按地址添加")};
    const DiscoveryStatus &discovery = *diagnosis.discovery;
    if (!discovery.running) {
        // A zero daemonError means discovery stopped without an error to report, so the user is
        // only asked to refresh.
        if (discovery.daemonError)
            return {Level::Problem, QStringLiteral("无法自动发现设备：") + avahiWhat(discovery.daemonError) +
                                        QStringLiteral("。修好之前，可以用“添加设备”按地址添加")};
        return {Level::Problem, QStringLiteral("自动发现已停止：请点“刷新”重新开始")};
    }
    const auto &interfaces = diagnosis.interfaces;
    // Must come before the multicast check: with no usable interface that check would match as
    // well and blame multicast for a missing connection.
    if (std::none_of(interfaces.begin(), interfaces.end(), usable))
        return {Level::Problem, QStringLiteral("本机没有连接到局域网：请检查网线或无线网络")};
    // One interface has to be both usable and able to multicast. A connected VPN without multicast
    // next to an unplugged network card with it still ends here.
    if (std::none_of(interfaces.begin(), interfaces.end(),
                     [](const InterfaceReport &interface) { return usable(interface) && interface.multicast; }))
        return {Level::Problem, QStringLiteral("本机的网络接口都不支持组播，无法自动发现：请用“添加设备”按地址添加")};
    // Checked before the services, so a failed announcement is reported even when other devices
    // are connected. AVAHI_ERR_FAILURE fills in when the state says failed but no error code was
    // stored.
    if (discovery.advertisement == Advertisement::Collision || discovery.advertisement == Advertisement::Failed)
        return {Level::Problem,
                QStringLiteral("其他设备找不到本机：") +
                    avahiWhat(discovery.advertisementError ? discovery.advertisementError : AVAHI_ERR_FAILURE)};

    // Adds the comparison results as 0 or 1. A service has one outcome, so it raises at most one
    // counter, and a connecting one raises none: paired, failed and connecting services give 1, 1
    // and 0.
    qsizetype paired = 0, failed = 0, incompatible = 0;
    for (const SeenService &service : discovery.services) {
        paired += service.outcome == Outcome::Paired;
        failed += service.outcome == Outcome::Failed;
        incompatible += service.outcome == Outcome::Incompatible;
    }
    // One working connection proves that discovery works, so failures of other devices do not
    // change the conclusion; they still get their own lines in describe().
    if (paired > 0) return {Level::Good, QStringLiteral("自动发现正常：已连接 %1 台发现的设备").arg(paired)};
    if (failed > 0)
        return {Level::Problem, QStringLiteral("发现了其他设备，但无法连接：请检查对方的防火墙是否允许栗舟的端口，"
                                               "以及路由器是否开启了客户端隔离（AP 隔离）")};
    // No service is paired or failed at this point, so the rest are incompatible or connecting.
    // With one of each, 1 differs from 2 and the next check reports that connecting is still under
    // way.
    if (incompatible > 0 && incompatible == discovery.services.size())
        return {Level::Problem, QStringLiteral("发现的设备与本机的栗舟版本不兼容：请双方都更新到最新版本")};
    if (!discovery.services.isEmpty()) return {Level::Note, QStringLiteral("正在连接发现的设备…")};
    return {Level::Problem,
            QStringLiteral("局域网中没有发现其他栗舟设备：对方可能不在同一网络，或者路由器（访客网络、客户端隔离）、"
                           "VPN 挡住了组播。可以在对方的“局域网直连”里查看地址，再用“添加设备”按地址添加")};
}

// Matches the failure by its exact text, so the stored failure must be one of these http constants
// unchanged. Any other failure gets no firewall advice. The result starts with a full stop because
// it is appended to the failure sentence.
QString failureAdvice(const QString &failure, int port) {
    if (failure == QString::fromUtf8(http::kTimeoutText) || failure == QString::fromUtf8(http::kBrokenText) ||
        failure == QString::fromUtf8(http::kRefusedText))
        return QStringLiteral("。请检查对方的防火墙是否允许 TCP 端口 %1，以及路由器是否开启了客户端隔离").arg(port);
    return QString();
}

} // namespace

// Note shares the final return, as in the name functions above.
const char *DiagnosisLine::levelName() const {
    switch (level) {
    case Level::Good: return "good";
    case Level::Problem: return "problem";
    case Level::Note: break;
    }
    return "note";
}

QString avahiErrorText(int error) { return avahiWhat(error) + QStringLiteral("：") + avahiProblem(error).remedy; }

// Works on the state at the time of the call; the result does not follow later changes, so a fresh
// report needs a new call.
NetworkDiagnosis diagnoseNetwork(const LanEngine &engine, const LanDiscovery *discovery) {
    NetworkDiagnosis diagnosis;
    diagnosis.port = engine.port();
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
        const auto flags = interface.flags();
        // Loopback reaches only this device, and counting it would hide a missing network
        // connection from verdict().
        if (flags.testFlag(QNetworkInterface::IsLoopBack)) continue;
        InterfaceReport report;
        report.name = interface.humanReadableName();
        // Both flags are needed: an interface can be enabled by the administrator (IsUp) while it
        // has no resources to carry traffic (IsRunning), for example with the cable unplugged.
        report.up = flags.testFlag(QNetworkInterface::IsUp) && flags.testFlag(QNetworkInterface::IsRunning);
        report.multicast = flags.testFlag(QNetworkInterface::CanMulticast);
        // Interfaces left without an address are still kept in the report, so that describe() can
        // say what is wrong with them.
        for (const QNetworkAddressEntry &entry : interface.addressEntries())
            if (isUsableAddress(entry.ip())) report.addresses.append(entry.ip().toString());
        diagnosis.interfaces.append(report);
    }
    // Leaves discovery unset and labels empty, which the other functions read as discovery being
    // switched off.
    if (!discovery) return diagnosis;
    diagnosis.discovery = discovery->status();
    // Iterates by reference because the outcome is corrected inside the diagnosis itself. Exactly
    // one label is appended per service, which keeps the indexes of both lists equal.
    for (SeenService &service : diagnosis.discovery->services) {
        // The engine may not know the announced device; the pointer is then null, the outcome
        // stays as it was and the label falls back to the device number.
        const Peer *peer = engine.peer(service.id);
        // The poll may have reached it since; and a device that is online is not failing.
        if (peer && peer->online && service.outcome != Outcome::Incompatible) service.outcome = Outcome::Paired;
        diagnosis.labels.append(peer && !peer->name.isEmpty() ? peer->name
                                                              : QStringLiteral("设备 ") + deviceNumber(service.id));
    }
    return diagnosis;
}

QList<DiagnosisLine> describe(const NetworkDiagnosis &diagnosis) {
    // The list starts with the verdict and is therefore never empty, which toJson() relies on when
    // it takes the first line as its summary.
    QList<DiagnosisLine> lines{verdict(diagnosis)};

    if (!diagnosis.discovery) {
        lines.append({Level::Note, QStringLiteral("自动发现已关闭")});
    } else {
        const DiscoveryStatus &discovery = *diagnosis.discovery;
        if (discovery.running) {
            lines.append(
                {Level::Good, QStringLiteral("Avahi 守护进程正在运行") +
                                  (discovery.daemonVersion.isEmpty()
                                       ? QString()
                                       : QStringLiteral("（") + discovery.daemonVersion + QStringLiteral("）"))});
        } else if (discovery.daemonError) {
            lines.append({Level::Problem, avahiErrorText(discovery.daemonError)});
        } else {
            lines.append({Level::Problem, QStringLiteral("自动发现已停止")});
        }
        // Reported separately from the daemon's state, since finding others and being found can
        // fail independently of each other.
        switch (discovery.advertisement) {
        case Advertisement::Established:
            lines.append({Level::Good, QStringLiteral("本机已在局域网中公布为 ") + discovery.instanceName});
            break;
        case Advertisement::Registering: lines.append({Level::Note, QStringLiteral("正在向局域网公布本机…")}); break;
        case Advertisement::Collision:
        case Advertisement::Failed:
            lines.append({Level::Problem, QStringLiteral("本机未能在局域网中公布：") +
                                              avahiErrorText(discovery.advertisementError ? discovery.advertisementError
                                                                                          : AVAHI_ERR_FAILURE)});
            break;
        case Advertisement::None: lines.append({Level::Problem, QStringLiteral("本机没有在局域网中公布")}); break;
        }
    }

    // Concerns an empty list only; interfaces that exist but are not connected get their own lines
    // in the loop below.
    if (diagnosis.interfaces.isEmpty()) lines.append({Level::Problem, QStringLiteral("本机没有可用的网络接口")});
    // Unplugged and unused interfaces matter only when nothing else is connected.
    const bool anyUsable = std::any_of(diagnosis.interfaces.begin(), diagnosis.interfaces.end(), usable);
    for (const InterfaceReport &interface : diagnosis.interfaces) {
        // With a connected Ethernet port and an unused wireless card, only the Ethernet line
        // appears. With neither connected, both are listed with their reasons.
        if (anyUsable && !usable(interface)) continue;
        const QString head = QStringLiteral("网络接口 ") + interface.name + QStringLiteral("：");
        if (!interface.up)
            lines.append({Level::Note, head + QStringLiteral("未连接")});
        else if (interface.addresses.isEmpty())
            lines.append({Level::Note, head + QStringLiteral("没有局域网地址")});
        else if (interface.multicast)
            lines.append(
                {Level::Good, head + interface.addresses.join(QStringLiteral("、")) + QStringLiteral("，支持组播")});
        else
            lines.append({Level::Problem, head + interface.addresses.join(QStringLiteral("、")) +
                                              QStringLiteral("，不支持组播（VPN 等），这里无法自动发现")});
    }

    lines.append(
        {Level::Good,
         QStringLiteral("本机在 TCP 端口 %1 上接受连接；如果开启了防火墙，请允许这个端口").arg(diagnosis.port)});

    // Without a running discovery an empty list says nothing about the network, so the services
    // are left out altogether.
    if (diagnosis.discovery && diagnosis.discovery->running) {
        const auto &services = diagnosis.discovery->services;
        if (services.isEmpty()) lines.append({Level::Note, QStringLiteral("没有发现其他栗舟设备")});
        for (qsizetype i = 0; i < services.size(); ++i) {
            const SeenService &service = services[i];
            // value() returns an empty string for an index out of range, so a diagnosis with too
            // few labels loses a name instead of failing.
            const QString found = QStringLiteral("发现 ") + diagnosis.labels.value(i);
            const QString place = servicePlace(service);
            const QString at = place.isEmpty() ? QString() : QStringLiteral("（") + place + QStringLiteral("）");
            switch (service.outcome) {
            case Outcome::Paired: lines.append({Level::Good, found + at + QStringLiteral("，已连接")}); break;
            case Outcome::Connecting: lines.append({Level::Note, found + at + QStringLiteral("，正在连接…")}); break;
            case Outcome::Failed:
                // Leaves out the address, unlike the two cases above, and adds the firewall advice
                // with the device's own port, not the local one.
                lines.append({Level::Problem, found + QStringLiteral("，但连接失败：") + service.failure +
                                                  failureAdvice(service.failure, service.port)});
                break;
            case Outcome::Incompatible:
                lines.append(
                    {Level::Problem, found + QStringLiteral("，但它的栗舟版本不兼容：请双方都更新到最新版本")});
                break;
            }
        }
    }
    return lines;
}

Json toJson(const NetworkDiagnosis &diagnosis) {
    const QList<DiagnosisLine> lines = describe(diagnosis);
    Json report = Json::object();
    // Relies on describe() putting the verdict first.
    report["summary"] = toUtf8(lines.first().text);
    Json texts = Json::array();
    for (const DiagnosisLine &line : lines) texts.push_back({{"level", line.levelName()}, {"text", toUtf8(line.text)}});
    report["lines"] = std::move(texts);

    Json interfaces = Json::array();
    for (const InterfaceReport &interface : diagnosis.interfaces) {
        Json addresses = Json::array();
        for (const QString &address : interface.addresses) addresses.push_back(toUtf8(address));
        interfaces.push_back({{"name", toUtf8(interface.name)},
                              {"addresses", std::move(addresses)},
                              {"up", interface.up},
                              {"multicast", interface.multicast}});
    }
    report["interfaces"] = std::move(interfaces);
    report["port"] = diagnosis.port;

    // Writes an explicit null, so a reader can tell that discovery is off from a status that is
    // not running.
    if (!diagnosis.discovery) {
        report["discovery"] = nullptr;
        return report;
    }
    const DiscoveryStatus &discovery = *diagnosis.discovery;
    Json services = Json::array();
    for (qsizetype i = 0; i < discovery.services.size(); ++i) {
        const SeenService &service = discovery.services[i];
        Json addresses = Json::array();
        for (const QString &address : service.addresses) addresses.push_back(toUtf8(address));
        // Carries the announced name and the label side by side: the label is the friendly name
        // chosen in diagnoseNetwork(). The outcome includes the correction made there.
        services.push_back({{"name", toUtf8(service.name)},
                            {"id", toUtf8(service.id)},
                            {"label", toUtf8(diagnosis.labels.value(i))},
                            {"addresses", std::move(addresses)},
                            {"port", service.port},
                            {"outcome", outcomeName(service.outcome)},
                            {"failure", toUtf8(service.failure)}});
    }
    // daemonError becomes Avahi's own message or null, not the number and not the Chinese text,
    // which is already among the lines.
    report["discovery"] = {
        {"running", discovery.running},
        {"daemonError", discovery.daemonError ? Json(avahi_strerror(discovery.daemonError)) : Json(nullptr)},
        {"daemonVersion", toUtf8(discovery.daemonVersion)},
        {"advertisement", advertisementName(discovery.advertisement)},
        {"instanceName", toUtf8(discovery.instanceName)},
        {"services", std::move(services)},
    };
    return report;
}

} // namespace qn
