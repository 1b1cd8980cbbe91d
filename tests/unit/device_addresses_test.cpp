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
    EXPECT_EQ(hostAndPort(QStringLiteral("192.168.1.20"), 41234), QStringLiteral("192.168.1.20:41234"));
    EXPECT_EQ(hostAndPort(QStringLiteral("fd00::5"), 41234), QStringLiteral("[fd00::5]:41234"));
    EXPECT_EQ(hostAndPort(QStringLiteral("desk.local"), 80), QStringLiteral("desk.local:80"));
    EXPECT_EQ(bareHost(QStringLiteral(" [fd00::5] ")), QStringLiteral("fd00::5"));
    EXPECT_EQ(bareHost(QStringLiteral("desk.local")), QStringLiteral("desk.local"));
}

TEST(DeviceAddresses, ThisDevicesListHasTheirPortAndNoLoopback) {
    // What the machine running the test has; every entry must still be a usable address with the port.
    for (const QString &entry : usableAddresses(41234)) {
        ASSERT_TRUE(entry.endsWith(QStringLiteral(":41234"))) << entry.toStdString();
        const QString host = bareHost(entry.chopped(6));
        EXPECT_TRUE(isUsableAddress(QHostAddress(host))) << entry.toStdString();
        EXPECT_EQ(QHostAddress(host).protocol() == QAbstractSocket::IPv6Protocol, entry.startsWith(u'['));
    }
    EXPECT_EQ(deviceNumber(QString(64, u'a')), QString(12, u'a'));
}
