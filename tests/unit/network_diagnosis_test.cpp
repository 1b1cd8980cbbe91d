/*
 * Checks how a snapshot of discovery state, network interfaces and port is turned into lines for
 * the user and into a JSON report. The tests start from a healthy machine, change some of its
 * facts and look at the outcome. The first line is the verdict and has a level; the later lines
 * give the facts behind it. The JSON repeats those lines and adds the raw values, and Avahi's
 * error codes are worded by a function tested on its own.
 */
#include "services/discovery/NetworkDiagnosis.h"

#include <avahi-common/error.h>

#include <gtest/gtest.h>

#include <functional>

using qn::DiagnosisLine;
using qn::DiscoveryStatus;
using qn::InterfaceReport;
using qn::NetworkDiagnosis;
using qn::SeenService;
using Level = DiagnosisLine::Level;

namespace {

// A machine where everything works and nobody has been seen yet.
NetworkDiagnosis healthy() {
    // The cases below change a fresh copy of this, so whatever they leave alone is in working
    // order.
    NetworkDiagnosis diagnosis;
    DiscoveryStatus discovery;
    discovery.running = true;
    discovery.daemonVersion = QStringLiteral("avahi 0.8");
    discovery.advertisement = DiscoveryStatus::Advertisement::Established;
    discovery.instanceName = QStringLiteral("qn-0123456789abcdef0123");
    diagnosis.discovery = discovery;
    // The two flags after the addresses are connected and multicast. eth1 is unconnected on
    // purpose, to check that a spare interface is left out.
    diagnosis.interfaces = {{"eth0", {"192.168.1.20", "fd00::20"}, true, true}, {"eth1", {}, false, true}};
    diagnosis.port = 41234;
    return diagnosis;
}

SeenService seen(const char *name, SeenService::Outcome outcome, const char *failure = "") {
    SeenService service;
    service.name = QString::fromLatin1(name);
    // All services share this id, so tests tell them apart by name and label.
    service.id = QString(64, QLatin1Char('e'));
    service.addresses = {"192.168.1.30"};
    service.port = 45000;
    service.outcome = outcome;
    service.failure = QString::fromUtf8(failure);
    return service;
}

void addSeen(NetworkDiagnosis &diagnosis, SeenService service, const char *label) {
    // Services and labels are parallel lists: label i belongs to service i, so both have to grow
    // together. Discovery must be set, since it is dereferenced here.
    diagnosis.discovery->services.append(std::move(service));
    diagnosis.labels.append(QString::fromUtf8(label));
}

QStringList texts(const QList<DiagnosisLine> &lines) {
    QStringList all;
    for (const DiagnosisLine &line : lines) all << line.text;
    return all;
}

} // namespace

// The first line names the one thing that keeps devices from being found; the lines after it show the facts.
TEST(NetworkDiagnosis, FirstLineSaysWhyNobodyIsFound) {
    using Outcome = SeenService::Outcome;
    struct Case {
        const char *what;
        std::function<void(NetworkDiagnosis &)> change;
        Level level;
        const char *verdict;   // the first line starts with it
        const char *lineShown; // a later line that must be there ("" for none)
    };
    // The cases also fix which fact wins. One paired service makes the verdict Good even beside a
    // failed one, and a failed one alone is a Problem, while one still connecting is a Note.
    // Discovery that was switched off is a Note too, not a Problem.
    const std::vector<Case> cases = {
        {"nobody seen", [](NetworkDiagnosis &) {}, Level::Problem, "局域网中没有发现其他栗舟设备：", "没有发现其他栗舟设备"},
        {"discovery off", [](NetworkDiagnosis &d) { d.discovery.reset(); }, Level::Note, "自动发现已关闭", ""},
        {"no daemon",
         [](NetworkDiagnosis &d) {
             // With a daemon error the verdict explains that error; the "stopped" case below
             // clears just the running flag and gets the plain text.
             d.discovery->running = false;
             d.discovery->daemonError = AVAHI_ERR_NO_DAEMON;
             d.discovery->advertisement = DiscoveryStatus::Advertisement::None;
         },
         Level::Problem, "无法自动发现设备：Avahi 守护进程没有运行（Daemon not running）",
         "Avahi 守护进程没有运行（Daemon not running）：请安装并启动 avahi-daemon"},
        {"stopped",
         [](NetworkDiagnosis &d) { d.discovery->running = false; },
         Level::Problem, "自动发现已停止", ""},
        {"not connected",
         [](NetworkDiagnosis &d) { d.interfaces = {{"eth0", {}, false, true}}; },
         Level::Problem, "本机没有连接到局域网", "网络接口 eth0：未连接"},
        {"only a VPN",
         [](NetworkDiagnosis &d) { d.interfaces = {{"tun0", {"10.8.0.2"}, true, false}}; },
         Level::Problem, "本机的网络接口都不支持组播", "网络接口 tun0：10.8.0.2，不支持组播"},
        {"name collision",
         [](NetworkDiagnosis &d) {
             // The daemon still runs here, so the verdict is not about finding others but about
             // others being unable to find this machine.
             d.discovery->advertisement = DiscoveryStatus::Advertisement::Collision;
             d.discovery->advertisementError = AVAHI_ERR_COLLISION;
         },
         Level::Problem, "其他设备找不到本机：本机的公告名称与局域网中的另一台设备冲突（Local name collision）",
         "本机未能在局域网中公布：本机的公告名称与局域网中的另一台设备冲突（Local name collision）：请点“刷新”重试"},
        {"seen, connect timed out",
         [](NetworkDiagnosis &d) { addSeen(d, seen("qn-b", Outcome::Failed, "连接超时"), "书房的电脑"); },
         Level::Problem, "发现了其他设备，但无法连接",
         "发现 书房的电脑，但连接失败：连接超时。请检查对方的防火墙是否允许 TCP 端口 45000"},
        {"seen and paired beside a failure",
         [](NetworkDiagnosis &d) {
             // The failure is added first and the paired service second, so the Good verdict does
             // not depend on the first entry. The count in it is 1, not 2.
             addSeen(d, seen("qn-b", Outcome::Failed, "连接超时"), "设备 eeeeeeeeeeee");
             addSeen(d, seen("qn-c", Outcome::Paired), "客厅");
         },
         Level::Good, "自动发现正常：已连接 1 台发现的设备", "发现 客厅（192.168.1.30:45000），已连接"},
        {"only an older version seen",
         [](NetworkDiagnosis &d) { addSeen(d, seen("qn-old", Outcome::Incompatible), "设备 eeeeeeeeeeee"); },
         Level::Problem, "发现的设备与本机的栗舟版本不兼容", "发现 设备 eeeeeeeeeeee，但它的栗舟版本不兼容"},
        {"still connecting",
         [](NetworkDiagnosis &d) { addSeen(d, seen("qn-b", Outcome::Connecting), "客厅"); },
         Level::Note, "正在连接发现的设备", "发现 客厅（192.168.1.30:45000），正在连接…"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew in each round, so one case's change cannot reach the next.
        NetworkDiagnosis diagnosis = healthy();
        c.change(diagnosis);
        const QList<DiagnosisLine> lines = qn::describe(diagnosis);
        // Has to stop the test when it fails: first() and begin() + 1 below need at least one
        // line.
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_EQ(lines.first().level, c.level);
        EXPECT_TRUE(lines.first().text.startsWith(QString::fromUtf8(c.verdict))) << lines.first().text.toStdString();
        const QStringList all = texts(lines);
        if (*c.lineShown) {
            // Starts after the verdict, so the first line cannot pass for the fact line that is
            // looked for.
            const bool shown = std::any_of(all.begin() + 1, all.end(),
                                           [&](const QString &text) { return text.startsWith(QString::fromUtf8(c.lineShown)); });
            EXPECT_TRUE(shown) << all.join(QLatin1Char('\n')).toStdString();
        }
        // The port is always there: it is what a firewall rule or an added-by-address friend needs.
        EXPECT_TRUE(all.contains(QStringLiteral("本机在 TCP 端口 41234 上接受连接；如果开启了防火墙，请允许这个端口")));
    }
}

TEST(NetworkDiagnosis, HealthyFactsAndUnusedInterfacesLeftOut) {
    NetworkDiagnosis diagnosis = healthy();
    const QStringList all = texts(qn::describe(diagnosis));
    EXPECT_TRUE(all.contains(QStringLiteral("Avahi 守护进程正在运行（avahi 0.8）")));
    EXPECT_TRUE(all.contains(QStringLiteral("本机已在局域网中公布为 qn-0123456789abcdef0123")));
    // Both addresses share one line, in the order in which they were stored.
    EXPECT_TRUE(all.contains(QStringLiteral("网络接口 eth0：192.168.1.20、fd00::20，支持组播")));
    // An unplugged second interface says nothing while another one is connected.
    EXPECT_FALSE(std::any_of(all.begin(), all.end(), [](const QString &text) { return text.contains("eth1"); }));
}

// Avahi's own words stay in parentheses after the Chinese, for the cases that occur and for any other.
TEST(NetworkDiagnosis, AvahiErrorsInChineseWithTheOriginalKept) {
    // The last code has no wording of its own and gets the general "Avahi 出错", still with Avahi's
    // text in parentheses.
    const std::vector<std::pair<int, const char *>> cases = {
        {AVAHI_ERR_NO_DAEMON, "Avahi 守护进程没有运行（Daemon not running）："},
        {AVAHI_ERR_COLLISION, "本机的公告名称与局域网中的另一台设备冲突（Local name collision）："},
        {AVAHI_ERR_BAD_STATE, "Avahi 处于异常状态（Bad state）："},
        {AVAHI_ERR_INVALID_PORT, "Avahi 出错（Invalid port number）："},
    };
    for (const auto &[error, start] : cases) {
        const QString text = qn::avahiErrorText(error);
        EXPECT_TRUE(text.startsWith(QString::fromUtf8(start))) << text.toStdString();
        // Each expected start ends with a colon, so a longer text means that something follows it.
        EXPECT_GT(text.size(), QString::fromUtf8(start).size()); // and what to do about it
    }
}

TEST(NetworkDiagnosis, JsonCarriesTheLinesAndTheFacts) {
    NetworkDiagnosis diagnosis = healthy();
    addSeen(diagnosis, seen("qn-b", SeenService::Outcome::Failed, "连接超时"), "书房的电脑");
    const qn::Json report = qn::toJson(diagnosis);
    // The summary is the text of the first line again, so a reader of the report need not search
    // the list.
    EXPECT_EQ(report["summary"], report["lines"][0]["text"]);
    EXPECT_EQ(report["lines"][0]["level"], "problem");
    EXPECT_EQ(report["port"], 41234);
    EXPECT_EQ(report["interfaces"][0]["addresses"], (qn::Json{"192.168.1.20", "fd00::20"}));
    const qn::Json &service = report["discovery"]["services"][0];
    EXPECT_EQ(service["outcome"], "failed");
    EXPECT_EQ(service["failure"], "连接超时");
    // The label comes from the separate label list and is joined to its service in the report.
    EXPECT_EQ(service["label"], "书房的电脑");
    EXPECT_EQ(report["discovery"]["advertisement"], "established");
    // No error is written as null, not as the number 0.
    EXPECT_TRUE(report["discovery"]["daemonError"].is_null());

    // With discovery off the whole section is null, so its fields cannot be looked up.
    diagnosis.discovery.reset();
    EXPECT_TRUE(qn::toJson(diagnosis)["discovery"].is_null());
}
