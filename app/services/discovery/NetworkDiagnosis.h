#pragma once

// Why nobody is found: the discovery's state, this device's interfaces and port, and what became of every
// device announced, put in lines a user can act on.

#include "LanDiscovery.h"
#include "core/Json.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace qn {

class LanEngine;

struct InterfaceReport {
    QString name;
    QStringList addresses; // usable ones (see isUsableAddress)
    bool up = false;       // up and running
    bool multicast = false;
};

struct NetworkDiagnosis {
    std::optional<DiscoveryStatus> discovery; // none when discovery is off
    QList<InterfaceReport> interfaces;        // loopback left out
    int port = 0;
    QStringList labels; // per discovery->services entry: the friend's name, else "设备 <device number>"
};

struct DiagnosisLine {
    enum class Level { Good, Note, Problem };
    Level level;
    QString text;
    const char *levelName() const; // "good", "note", "problem"
};

// Reads the state now. `discovery` may be null (discovery is off).
NetworkDiagnosis diagnoseNetwork(const LanEngine &engine, const LanDiscovery *discovery);

// The report: its first line says why nobody is found (or that all is well), then the daemon, the
// announcement, the interfaces, the port and every device seen.
QList<DiagnosisLine> describe(const NetworkDiagnosis &diagnosis);

// The same report with the facts it rests on, for the headless front end.
Json toJson(const NetworkDiagnosis &diagnosis);

// Avahi's error in Chinese, the original in parentheses: "Avahi 守护进程没有运行，…（Daemon not running）".
QString avahiErrorText(int error);

} // namespace qn
