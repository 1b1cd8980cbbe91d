/*
 * Checks and formats the addresses of devices. checkedAddress splits typed text into host and
 * port, lets the dotted-quad, host-name or IPv6 test judge the host, and reports a failure as a
 * UserError. In the other direction, usableAddresses walks the running interfaces, filters their
 * addresses through isUsableAddress and writes each with hostAndPort. Names are checked for their
 * form and not resolved.
 */
#include "DeviceAddresses.h"

#include "core/UserError.h"

#include <QNetworkInterface>
#include <QRegularExpression>

namespace qn {

QString hostAndPort(const QString &host, int port) {
    const QHostAddress address(host);
    // Without brackets the port would read as one more IPv6 group. A host that already has them is
    // not wrapped twice.
    const bool bracketed = address.protocol() == QAbstractSocket::IPv6Protocol && !host.startsWith(u'[');
    return (bracketed ? u'[' + host + u']' : host) + u':' + QString::number(port);
}

QString bareHost(const QString &host) {
    const QString trimmed = host.trimmed();
    // The size test leaves "[]" as it is instead of turning it into an empty host.
    if (trimmed.size() > 2 && trimmed.startsWith(u'[') && trimmed.endsWith(u']'))
        return trimmed.mid(1, trimmed.size() - 2);
    return trimmed;
}

namespace {

// An IPv4 address written out in full: four decimal numbers. ("192.168.1" or "0x7f.1" would be read as addresses
// by the system's older rules, somewhere nobody meant.)
bool isDottedQuad(const QString &host) {
    static const QRegularExpression quad(QStringLiteral(R"(^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$)"));
    return quad.match(host).hasMatch() && QHostAddress(host).protocol() == QAbstractSocket::IPv4Protocol;
}

// A DNS name: labels of letters, digits and hyphens, not starting or ending with a hyphen, one label at least with
// something that is not a number (decimal, or hexadecimal with 0x).
bool isHostName(const QString &host) {
    static const QRegularExpression label(QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"));
    static const QRegularExpression number(QStringLiteral("^([0-9]+|0[xX][0-9A-Fa-f]*)$"));
    // A final dot, as in "desk.local.", would otherwise split off an empty label and fail.
    // "desk..local" still does.
    const QString name = host.endsWith(u'.') ? host.chopped(1) : host;
    if (name.isEmpty() || name.size() > 253) return false;
    bool numeric = true;
    for (const QString &part : name.split(u'.')) {
        if (!label.match(part).hasMatch()) return false;
        // Stays true only while every label is a number: "192.168.1" is refused, "desk.1" passes.
        numeric = numeric && number.match(part).hasMatch();
    }
    return !numeric;
}

[[noreturn]] void badHost(const QString &why) { throw UserError(QStringLiteral("参数无效：host（") + why + u'）'); }

} // namespace

DeviceAddress checkedAddress(const QString &given, std::optional<qint64> port) {
    const QString text = given.trimmed();
    if (text.isEmpty()) badHost(QStringLiteral("地址为空"));
    QString host = text;
    QString portText;
    bool ipv6 = false;
    if (text.startsWith(u'[')) {
        const qsizetype close = text.indexOf(u']');
        if (close < 0) badHost(QStringLiteral("缺少 ]：") + text);
        host = text.mid(1, close - 1);
        const QString rest = text.mid(close + 1);
        if (!rest.isEmpty() && !rest.startsWith(u':')) badHost(QStringLiteral("] 之后只能是 :端口：") + text);
        if (!rest.isEmpty()) portText = rest.mid(1);
        if (!rest.isEmpty() && portText.isEmpty()) badHost(QStringLiteral("冒号之后缺少端口：") + text);
        ipv6 = true;
    } else if (text.count(u':') == 1) {
        const qsizetype colon = text.indexOf(u':');
        host = text.left(colon);
        portText = text.mid(colon + 1);
        if (portText.isEmpty()) badHost(QStringLiteral("冒号之后缺少端口：") + text);
    } else if (text.count(u':') > 1) {
        // Several colons without brackets all belong to the address: fd00::5:80 is one IPv6
        // address, and its port must be given apart.
        ipv6 = true;
    }
    if (ipv6 ? QHostAddress(host).protocol() != QAbstractSocket::IPv6Protocol
             : !isDottedQuad(host) && !isHostName(host))
        badHost(QStringLiteral("不是 IP 地址或主机名：") + text);

    if (!portText.isEmpty()) {
        bool number = false;
        const int inside = portText.toInt(&number);
        // toInt also takes a sign or leading space, so the first character must be a digit: "+80"
        // is refused. A number too large for int fails here as well.
        if (!number || !portText.front().isDigit()) badHost(QStringLiteral("端口不是数字：") + text);
        if (port && *port != inside)
            badHost(QStringLiteral("其中的端口 %1 与 port %2 不一致").arg(portText).arg(*port));
        port = inside;
    }
    if (!port) throw UserError("参数无效：port（缺少端口）");
    // Checked after both sources of the port are merged, so either one is covered and the
    // narrowing to int below loses nothing.
    if (*port < 1 || *port > 65535)
        throw UserError(QStringLiteral("参数无效：port（%1 不在 1–65535 之间）").arg(*port));
    return DeviceAddress{host, int(*port)};
}

bool isUsableAddress(const QHostAddress &address) {
    if (address.isNull() || address.isLoopback() || address.isLinkLocal() || address.isMulticast() ||
        address == QHostAddress(QHostAddress::AnyIPv4) || address == QHostAddress(QHostAddress::AnyIPv6))
        return false;
    return address.protocol() == QAbstractSocket::IPv4Protocol || address.protocol() == QAbstractSocket::IPv6Protocol;
}

QStringList usableAddresses(int port) {
    QStringList result;
    const auto wanted = QNetworkInterface::IsUp | QNetworkInterface::IsRunning;
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
        if ((interface.flags() & wanted) != wanted || interface.flags().testFlag(QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
            QHostAddress address = entry.ip();
            if (!isUsableAddress(address)) continue;
            address.setScopeId({}); // only link-local addresses need their interface named
            const QString text = hostAndPort(address.toString(), port);
            // An address found on two interfaces is listed once, in the place where it was first
            // seen.
            if (!result.contains(text)) result.append(text);
        }
    }
    return result;
}

// An id shorter than 12 characters comes back whole.
QString deviceNumber(const QString &deviceId) { return deviceId.left(12); }

} // namespace qn
