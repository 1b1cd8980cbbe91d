/*
 * Checks the helpers that judge, format and parse the addresses devices use to reach each other.
 * Most of the tests are tables or plain comparisons with fixed answers, while the list of this
 * machine's own addresses is checked by taking each entry apart again with the same helpers.
 * Parsing goes through checkedAddress, which either returns a host and port or throws a UserError
 * whose exact text is compared, so rewording a message means changing the table too.
 */
#include "core/UserError.h"
#include "core/engine/DeviceAddresses.h"

#include <QHostAddress>

#include <gtest/gtest.h>

using namespace qn;

TEST(DeviceAddresses, OnlyAddressesAnotherDeviceCanReach) {
    const struct {
        const char *address;
        bool usable;
    } cases[] = {
        {"192.168.1.20", true},   {"10.0.0.7", true},      {"2001:db8::5", true}, {"fd00::1", true},
        {"127.0.0.1", false},     {"::1", false},          {"169.254.3.4", false}, {"fe80::1", false},
        {"0.0.0.0", false},       {"::", false},           {"224.0.0.251", false}, {"ff02::fb", false},
    };
    for (const auto &c : cases) EXPECT_EQ(isUsableAddress(QHostAddress(QString::fromLatin1(c.address))), c.usable) << c.address;
}

TEST(DeviceAddresses, HostAndPortBracketsIPv6Only) {
    // Brackets are needed only where the host has colons of its own: without them the end of
    // fd00::5:41234 could be read as one more group of the address.
    EXPECT_EQ(hostAndPort(QStringLiteral("192.168.1.20"), 41234), QStringLiteral("192.168.1.20:41234"));
    EXPECT_EQ(hostAndPort(QStringLiteral("fd00::5"), 41234), QStringLiteral("[fd00::5]:41234"));
    EXPECT_EQ(hostAndPort(QStringLiteral("desk.local"), 80), QStringLiteral("desk.local:80"));
    // bareHost undoes the brackets and also trims surrounding spaces; a name without brackets
    // passes through unchanged.
    EXPECT_EQ(bareHost(QStringLiteral(" [fd00::5] ")), QStringLiteral("fd00::5"));
    EXPECT_EQ(bareHost(QStringLiteral("desk.local")), QStringLiteral("desk.local"));
}

TEST(DeviceAddresses, ThisDevicesListHasTheirPortAndNoLoopback) {
    // What the machine running the test has; every entry must still be a usable address with the port.
    for (const QString &entry : usableAddresses(41234)) {
        ASSERT_TRUE(entry.endsWith(QStringLiteral(":41234"))) << entry.toStdString();
        // The suffix :41234 is six characters long, so [fd00::5]:41234 becomes [fd00::5] and then
        // fd00::5. The assertion before this line makes sure those six characters really are the
        // port. On a machine with no usable address the loop body does not run.
        const QString host = bareHost(entry.chopped(6));
        EXPECT_TRUE(isUsableAddress(QHostAddress(host))) << entry.toStdString();
        EXPECT_EQ(QHostAddress(host).protocol() == QAbstractSocket::IPv6Protocol, entry.startsWith(u'['));
    }
    // The 64 characters are shortened to 12. As they are all the same letter, this fixes the
    // length but not which twelve are kept.
    EXPECT_EQ(deviceNumber(QString(64, u'a')), QString(12, u'a'));
}

// What a person or a script types as an address: split where the port is inside, refused with the reason before any
// network work where it is not an address at all (old numeric forms included: they would reach somewhere else).
TEST(DeviceAddresses, CheckedAddressSplitsOrRefuses) {
    // One input and its outcome. An empty port means that none was given separately, which is
    // different from 0: the first is reported as missing, the second as out of range.
    struct Row {
        const char *host;
        std::optional<qint64> port;
        const char *wantHost; // null: refused with `error`
        int wantPort;
        const char *error;
    };
    const Row rows[] = {
        {"192.168.1.20", 41234, "192.168.1.20", 41234, nullptr},
        {" 192.168.1.20:41234 ", std::nullopt, "192.168.1.20", 41234, nullptr},
        {"192.168.1.20:41234", 41234, "192.168.1.20", 41234, nullptr},
        {"desk.local", 5, "desk.local", 5, nullptr},
        {"desk-2.local.:80", std::nullopt, "desk-2.local.", 80, nullptr},
        {"fd00::5", 5, "fd00::5", 5, nullptr},
        {"[fd00::5]", 5, "fd00::5", 5, nullptr},
        {"[fd00::5]:41234", std::nullopt, "fd00::5", 41234, nullptr},
        {"fe80::1%eth0", 7, "fe80::1%eth0", 7, nullptr},
        {"", 5, nullptr, 0, "参数无效：host（地址为空）"},
        {"   ", 5, nullptr, 0, "参数无效：host（地址为空）"},
        {"192.168.1", 5, nullptr, 0, "参数无效：host（不是 IP 地址或主机名：192.168.1）"},
        {"0x7f.1", 5, nullptr, 0, "参数无效：host（不是 IP 地址或主机名：0x7f.1）"},
        {"300.1.1.1", 5, nullptr, 0, "参数无效：host（不是 IP 地址或主机名：300.1.1.1）"},
        {"a b", 5, nullptr, 0, "参数无效：host（不是 IP 地址或主机名：a b）"},
        {"http://desk", 5, nullptr, 0, "参数无效：host（端口不是数字：http://desk）"},
        {"-desk", 5, nullptr, 0, "参数无效：host（不是 IP 地址或主机名：-desk）"},
        {"fd00::zz", 5, nullptr, 0, "参数无效：host（不是 IP 地址或主机名：fd00::zz）"},
        {"[fd00::5", 5, nullptr, 0, "参数无效：host（缺少 ]：[fd00::5）"},
        {"[fd00::5]x", 5, nullptr, 0, "参数无效：host（] 之后只能是 :端口：[fd00::5]x）"},
        {"desk:", 5, nullptr, 0, "参数无效：host（冒号之后缺少端口：desk:）"},
        {"desk:+5", std::nullopt, nullptr, 0, "参数无效：host（端口不是数字：desk:+5）"},
        {"desk:41234", 5, nullptr, 0, "参数无效：host（其中的端口 41234 与 port 5 不一致）"},
        {"desk", std::nullopt, nullptr, 0, "参数无效：port（缺少端口）"},
        {"desk", 0, nullptr, 0, "参数无效：port（0 不在 1–65535 之间）"},
        {"desk", 70000, nullptr, 0, "参数无效：port（70000 不在 1–65535 之间）"},
        {"desk", -1, nullptr, 0, "参数无效：port（-1 不在 1–65535 之间）"},
        {"desk:99999", std::nullopt, nullptr, 0, "参数无效：port（99999 不在 1–65535 之间）"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.host);
        try {
            const DeviceAddress address = checkedAddress(QString::fromUtf8(row.host), row.port);
            // Returning at all is the failure for a row that should be refused, and there is no
            // expected host to compare with, so the loop moves on to the next row.
            if (!row.wantHost) {
                ADD_FAILURE() << "accepted as " << address.host.toStdString() << " port " << address.port;
                continue;
            }
            EXPECT_EQ(address.host, QString::fromUtf8(row.wantHost));
            EXPECT_EQ(address.port, row.wantPort);
        } catch (const UserError &error) {
            // A throw for a row that should be accepted fails here and prints the reason. Such
            // rows have a null error text, which is replaced by an empty string before the
            // comparison.
            EXPECT_EQ(row.wantHost, nullptr) << error.text().toStdString();
            EXPECT_EQ(error.text(), QString::fromUtf8(row.error ? row.error : ""));
        }
    }
}
