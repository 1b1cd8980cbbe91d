#pragma once

// Where other devices can reach this one when discovery cannot tell them: its addresses with the server's port,
// and the short device number people compare on both screens.

#include <QHostAddress>
#include <QString>
#include <QStringList>

namespace qn {

// "host:port", an IPv6 address in brackets: "192.168.1.20:41234", "[fd00::5]:41234". A host name stays as it is.
QString hostAndPort(const QString &host, int port);

// A host as typed, without the brackets of an IPv6 address: "[fd00::5]" -> "fd00::5".
QString bareHost(const QString &host);

// An interface address another device on the network can use: not loopback, link-local (fe80::/10,
// 169.254/16), unspecified or multicast.
bool isUsableAddress(const QHostAddress &address);

// "host:port" for every usable address of every interface that is up, running and not loopback.
QStringList usableAddresses(int port);

// The first 12 characters of a device id, as screens show it.
QString deviceNumber(const QString &deviceId);

} // namespace qn
