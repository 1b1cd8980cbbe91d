#pragma once

// Where other devices can reach this one when discovery cannot tell them: its addresses with the server's port,
// and the short device number people compare on both screens.

#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <optional>

namespace qn {

// "host:port", an IPv6 address in brackets: "192.168.1.20:41234", "[fd00::5]:41234". A host name stays as it is.
QString hostAndPort(const QString &host, int port);

// A host as typed, without the brackets of an IPv6 address: "[fd00::5]" -> "fd00::5".
QString bareHost(const QString &host);

// A device's address as a person or a script gave it: the host and, apart or inside it, the port.
struct DeviceAddress {
    QString host; // without brackets
    int port = 0;
};
// Accepts "192.168.1.20", "fd00::5", "[fd00::5]", "desk.local", and any of them followed by ":port" ("[v6]:port"
// for IPv6); `port` is the port given apart, if one was. Throws UserError "参数无效：host" (empty or
// malformed, or a port inside it that differs from the one given apart) or "参数无效：port" (none, or outside
// 1–65535), each with what was wrong.
DeviceAddress checkedAddress(const QString &host, std::optional<qint64> port);

// An interface address another device on the network can use: not loopback, link-local (fe80::/10,
// 169.254/16), unspecified or multicast.
bool isUsableAddress(const QHostAddress &address);

// "host:port" for every usable address of every interface that is up, running and not loopback.
QStringList usableAddresses(int port);

// The first 12 characters of a device id, as screens show it.
QString deviceNumber(const QString &deviceId);

} // namespace qn
