#include "DeviceAddresses.h"

#include <QNetworkInterface>

namespace qn {

QString hostAndPort(const QString &host, int port) {
    const QHostAddress address(host);
    const bool bracketed = address.protocol() == QAbstractSocket::IPv6Protocol && !host.startsWith(u'[');
    return (bracketed ? u'[' + host + u']' : host) + u':' + QString::number(port);
}

QString bareHost(const QString &host) {
    const QString trimmed = host.trimmed();
    if (trimmed.size() > 2 && trimmed.startsWith(u'[') && trimmed.endsWith(u']'))
        return trimmed.mid(1, trimmed.size() - 2);
    return trimmed;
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
            if (!result.contains(text)) result.append(text);
        }
    }
    return result;
}

QString deviceNumber(const QString &deviceId) { return deviceId.left(12); }

} // namespace qn
