/*
 * Publishes our handle as a small JSON file in a shared folder, and looks through the other files
 * there for a free place beside another handle. Each search reads the folder afresh: entries that
 * pass every check become peers in y-up coordinates, each peer proposes slots, and the nearest one
 * that is in reach, on screen and clear wins. The folder path is the only state, so writing and
 * searching depend on each other only through the disk. The files hold y downwards, so reading and
 * writing must both be given the current top of the primary screen.
 */
#include "host/docking/DockRegistry.h"

#include "host/docking/DockGeometry.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>
#include <QStandardPaths>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <vector>

namespace qn::host {

namespace {

const QString kOwnFile = QStringLiteral("transfer.json");

// A NaN compares false with everything and would slip through range tests such as those in
// nativeRect, so it is refused here.
std::optional<double> finiteNumber(const QJsonValue &value) {
    if (!value.isDouble()) return std::nullopt;
    const double n = value.toDouble();
    return std::isfinite(n) ? std::optional(n) : std::nullopt;
}

// Shared sides count as inside, which lets a handle sit flush against the edge of the visible
// frame.
bool contains(const Rect &outer, const Rect &inner) {
    return inner.minX() >= outer.minX() && inner.maxX() <= outer.maxX() && inner.minY() >= outer.minY() &&
           inner.maxY() <= outer.maxY();
}

// Strict comparisons: rectangles that only touch do not overlap.
bool overlaps(const Rect &a, const Rect &b) {
    return a.minX() < b.maxX() && b.minX() < a.maxX() && a.minY() < b.maxY() && b.minY() < a.maxY();
}

Rect grown(const Rect &r, double by) { return {r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by}; }

bool isEdge(const QString &edge) {
    return edge == u"left" || edge == u"right" || edge == u"top" || edge == u"bottom";
}

struct Peer {
    Rect rect;
    Edge edge;
};

// Another application's entry, or none when anything about it is off.
std::optional<Peer> readPeer(const QString &path, const Rect &visible, double primaryTop, double now) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // The read itself is capped, so a huge file costs no more than a small one. A full buffer
    // means the file may go on: 4095 bytes pass, 4096 are refused.
    const QByteArray bytes = file.read(DockRegistry::kMaxEntrySize);
    if (bytes.size() >= DockRegistry::kMaxEntrySize) return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (!document.isObject()) return std::nullopt;
    const QJsonObject entry = document.object();

    if (finiteNumber(entry.value(u"version")) != 1.0) return std::nullopt;
    // Only a literal true counts in both tests, so a missing "visible" rejects the entry while a
    // missing "dragging" does not.
    if (entry.value(u"visible") != QJsonValue(true)) return std::nullopt;
    if (entry.value(u"dragging") == QJsonValue(true)) return std::nullopt;
    const auto updatedAt = finiteNumber(entry.value(u"updatedAt"));
    // The absolute difference also refuses timestamps too far in the future; exactly 3500 ms is
    // already too old.
    if (!updatedAt || std::abs(now - *updatedAt) >= DockRegistry::kFreshness) return std::nullopt;
    const auto rect = nativeRect(entry.value(u"bounds"), primaryTop);
    if (!rect || !contains(visible, *rect)) return std::nullopt;

    Edge edge;
    // A null, missing or non-string edge means a free handle, but an unknown string rejects the
    // whole entry.
    if (const QJsonValue value = entry.value(u"edge"); value.isString()) {
        if (!isEdge(value.toString())) return std::nullopt;
        edge = value.toString();
    }
    return Peer{*rect, edge};
}

// The places beside a peer, in the order they are preferred: along its edge for an edge handle, on all four
// sides of a free one.
std::vector<Rect> slotsBeside(const Peer &peer) {
    // The size is the one our handle takes on that edge, not the peer's own. For a 26 × 64 peer on
    // the left at y 400, the slots start at 400 + 64 + 8 = 472 and 400 - 8 - 64 = 328.
    const Size size = handleSize(peer.edge);
    const double w = size.width, h = size.height, gap = DockRegistry::kGap;
    const Rect &p = peer.rect;
    const auto at = [&](double x, double y) { return Rect{x, y, w, h}; };
    if (peer.edge == u"left") return {at(p.minX(), p.maxY() + gap), at(p.minX(), p.minY() - gap - h)};
    // Aligned by the right side, so the slot stays flush even when the peer's width differs from
    // ours.
    if (peer.edge == u"right") return {at(p.maxX() - w, p.maxY() + gap), at(p.maxX() - w, p.minY() - gap - h)};
    if (peer.edge == u"top") return {at(p.minX() - gap - w, p.maxY() - h), at(p.maxX() + gap, p.maxY() - h)};
    if (peer.edge == u"bottom") return {at(p.minX() - gap - w, p.minY()), at(p.maxX() + gap, p.minY())};
    return {at(p.midX() - w / 2, p.maxY() + gap), at(p.midX() - w / 2, p.minY() - gap - h),
            at(p.minX() - gap - w, p.midY() - h / 2), at(p.maxX() + gap, p.midY() - h / 2)};
}

// mkdir -p, each missing folder owner-only.
void makeFolder(const QString &path) {
    const QString absolute = QDir::cleanPath(QDir(path).absolutePath());
    QString built;
    for (const QString &part : absolute.split(u'/', Qt::SkipEmptyParts)) {
        // The result of mkdir is ignored: an existing folder fails harmlessly and keeps its mode,
        // and a real failure shows when the file cannot be opened.
        built += u'/' + part;
        ::mkdir(QFile::encodeName(built).constData(), 0700);
    }
}

} // namespace

// The y-down origin is the top-left corner, hence maxY. With primaryTop 1080, a handle at y 400
// and 64 high is stored as 1080 - 464 = 616, and nativeRect returns 1080 - 616 - 64 = 400.
QJsonObject topRect(const Rect &r, double primaryTop) {
    return {{QStringLiteral("x"), r.minX()},
            {QStringLiteral("y"), primaryTop - r.maxY()},
            {QStringLiteral("width"), r.width},
            {QStringLiteral("height"), r.height}};
}

std::optional<Rect> nativeRect(const QJsonValue &value, double primaryTop) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject o = value.toObject();
    const auto x = finiteNumber(o.value(u"x")), y = finiteNumber(o.value(u"y"));
    const auto width = finiteNumber(o.value(u"width")), height = finiteNumber(o.value(u"height"));
    if (!x || !y || !width || !height) return std::nullopt;
    if (*width <= 0 || *width > 256 || *height <= 0 || *height > 256) return std::nullopt;
    return Rect{*x, primaryTop - *y - *height, *width, *height};
}

DockRegistry::DockRegistry(QString folder) : m_folder(std::move(folder)) {}

QString DockRegistry::defaultFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/QuilSuite/dock-v1");
}

// Wall-clock time, because it is compared with timestamps written by other processes.
double DockRegistry::nowMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

QString DockRegistry::ownPath() const { return m_folder + u'/' + kOwnFile; }

void DockRegistry::write(const DockEntry &entry, double primaryTop) const {
    const QJsonObject object{
        {QStringLiteral("version"), 1},
        {QStringLiteral("id"), QStringLiteral("transfer")},
        {QStringLiteral("session"), entry.session},
        {QStringLiteral("pid"), entry.pid},
        {QStringLiteral("updatedAt"), entry.updatedAt},
        {QStringLiteral("visible"), entry.visible},
        {QStringLiteral("dragging"), entry.dragging},
        {QStringLiteral("edge"), entry.edge ? QJsonValue(*entry.edge) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("bounds"), topRect(entry.bounds, primaryTop)},
        {QStringLiteral("area"), topRect(entry.area, primaryTop)},
    };
    makeFolder(m_folder);
    QSaveFile file(ownPath());
    if (!file.open(QIODevice::WriteOnly)) return;
    file.write(QJsonDocument(object).toJson(QJsonDocument::Compact));
    // The new content replaces the old file only here; after a failed write, commit refuses and
    // the previous entry stays.
    file.commit();
}

void DockRegistry::remove() const { QFile::remove(ownPath()); }

std::optional<DockTarget> DockRegistry::peerTarget(const Rect &own, const Rect &visible, double primaryTop,
                                                   double now) const {
    const QDir dir(m_folder);
    if (!dir.exists()) return std::nullopt;
    // All peers are gathered before any slot is judged, since a slot beside one may be blocked by
    // another.
    std::vector<Peer> peers;
    const QStringList names = dir.entryList(QDir::Files | QDir::Hidden, QDir::Unsorted);
    for (const QString &name : names) {
        // Without skipping our own file, our handle would be taken for its own neighbour.
        if (name == kOwnFile || !name.endsWith(QStringLiteral(".json")) || name == u".json") continue;
        if (auto peer = readPeer(dir.filePath(name), visible, primaryTop, now)) peers.push_back(*peer);
    }

    std::optional<DockTarget> best;
    double bestDistance = 0;
    for (const Peer &peer : peers) {
        for (const Rect &slot : slotsBeside(peer)) {
            const double distance = std::hypot(slot.midX() - own.midX(), slot.midY() - own.midY());
            if (distance > kReach || !contains(visible, slot)) continue;
            // The slot's own peer is tested too and passes because the gap of 8 exceeds the
            // clearance of 7: a peer ending at 464 grows to 471, and the slot starts at 472.
            const bool clear = std::none_of(peers.begin(), peers.end(), [&](const Peer &other) {
                return overlaps(slot, grown(other.rect, kClearance));
            });
            if (!clear) continue;
            // On equal distances the first slot found stays, so slotsBeside's order decides within
            // one peer, and the unsorted folder order between peers.
            if (!best || distance < bestDistance) {
                best = DockTarget{slot, peer.edge};
                bestDistance = distance;
            }
        }
    }
    return best;
}

} // namespace qn::host
