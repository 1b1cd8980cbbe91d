#pragma once

// Devices that said hello and were given a token, but are not peers yet: this device has not reached them back and
// they have sent nothing. They live in memory only and are bounded in number, the oldest going first, so that
// identities made up by anyone on the LAN neither fill the stored state nor the polling passes.

#include <QHash>
#include <QString>

#include <chrono>
#include <deque>
#include <optional>

namespace qn {

class Strangers {
public:
    struct Entry {
        QString id;
        QString name;
        QString model;
        QString host;
        int port = 0;
        QString receiveToken; // handed to the device in answer to its hello
    };

    // Strangers kept at once.
    static constexpr qsizetype maxKept = 64;
    // New identities one source may introduce: a burst of this many, then one more every identityInterval.
    static constexpr double identityBurst = 6;
    static constexpr std::chrono::seconds identityInterval{10};

    const Entry *find(const QString &id) const;
    // Keeps the device as it introduced itself now; one already kept keeps its token. Returns the id of the
    // stranger dropped to make room, if one was.
    std::optional<QString> keep(Entry entry);
    // Forgets the device and returns what was kept of it.
    std::optional<Entry> take(const QString &id);
    // Oldest first.
    const std::deque<Entry> &entries() const { return m_entries; }

    // Takes one new identity from that source's allowance; false when there is none left.
    bool admitIdentity(const QString &source,
                       std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

private:
    struct Allowance {
        double left = identityBurst;
        std::chrono::steady_clock::time_point at;
    };
    std::deque<Entry> m_entries;
    QHash<QString, Allowance> m_allowances; // by source
};

} // namespace qn
