/*
 * Holds devices in a queue ordered by arrival, one entry per id, and apart from it an allowance of
 * new identities per source. keep() does not consult the allowance, so a caller that wants the
 * limit has to ask admitIdentity() first.
 */
#include "Strangers.h"

#include "core/models/Ids.h"

#include <algorithm>

namespace qn {

namespace {
// Sources remembered for their allowance; a LAN has far fewer, so reaching this means addresses are being made up.
constexpr qsizetype kRememberedSources = 1024;
} // namespace

const Strangers::Entry *Strangers::find(const QString &id) const {
    const auto found = std::ranges::find(m_entries, id, &Entry::id);
    return found == m_entries.end() ? nullptr : &*found;
}

std::optional<QString> Strangers::keep(Entry entry) {
    if (const auto found = std::ranges::find(m_entries, entry.id, &Entry::id); found != m_entries.end()) {
        // The device already holds its earlier token, so the new details take that one over.
        // Replacing in place also keeps the entry's age: a repeated hello does not save it from
        // being dropped.
        entry.receiveToken = found->receiveToken;
        *found = std::move(entry);
        return std::nullopt;
    }
    if (entry.receiveToken.isEmpty()) entry.receiveToken = newId();
    m_entries.push_back(std::move(entry));
    if (m_entries.size() <= size_t(maxKept)) return std::nullopt;
    QString dropped = m_entries.front().id;
    m_entries.pop_front();
    return dropped;
}

std::optional<Strangers::Entry> Strangers::take(const QString &id) {
    const auto found = std::ranges::find(m_entries, id, &Entry::id);
    if (found == m_entries.end()) return std::nullopt;
    Entry entry = std::move(*found);
    m_entries.erase(found);
    return entry;
}

bool Strangers::admitIdentity(const QString &source, std::chrono::steady_clock::time_point now) {
    auto found = m_allowances.find(source);
    if (found == m_allowances.end()) {
        if (m_allowances.size() >= kRememberedSources) m_allowances.clear();
        found = m_allowances.insert(source, Allowance{identityBurst, now});
    }
    Allowance &allowance = *found;
    // Refills in fractions: with 0 left and 25 s gone, 2.5 is added, two identities pass and 0.5
    // stays. A refused call moves `at` too but loses nothing, as the fraction is in `left`.
    const double intervals = std::chrono::duration<double>(now - allowance.at) / identityInterval;
    allowance.left = std::min(identityBurst, allowance.left + std::max(0.0, intervals));
    allowance.at = now;
    if (allowance.left < 1) return false;
    allowance.left -= 1;
    return true;
}

} // namespace qn
