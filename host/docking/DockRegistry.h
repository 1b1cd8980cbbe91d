#pragma once

#include "host/docking/Geometry.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

// The folder where the suite's applications publish their folded handles, so that the handles line up beside
// each other instead of overlapping. Each application writes only its own file, replacing it whole; the others'
// files are hints that expire after 3.5 s. There is no locking between the applications, and every failure here
// is silent: a bad entry is skipped, a failed write is tried again at the next tick.
namespace qn::host {

// A rectangle as the files hold it: {"x", "y", "width", "height"} with y measured downwards from the top of the
// primary screen. `primaryTop` is the primary screen frame's maxY in y-up coordinates.
QJsonObject topRect(const Rect &r, double primaryTop);
// The rectangle back in y-up coordinates; none unless all four are finite numbers and 0 < width, height ≤ 256.
std::optional<Rect> nativeRect(const QJsonValue &value, double primaryTop);

// What this application publishes while folded.
struct DockEntry {
    QString session;
    qint64 pid = 0;
    double updatedAt = 0; // ms since the epoch, with fraction
    bool visible = false;
    bool dragging = false;
    Edge edge;
    Rect bounds; // the handle
    Rect area;   // the visible frame of its screen
};

// Where our handle can sit next to the others.
class DockRegistry {
public:
    // Peer entries older or newer than this are ignored (a crashed application's file stays behind).
    static constexpr double kFreshness = 3500;       // ms
    static constexpr double kReach = 84;             // how far a slot's centre may be from our handle's centre
    static constexpr double kGap = 8;                // between two handles
    static constexpr double kClearance = 7;          // a slot must keep this far from every handle
    static constexpr qint64 kMaxEntrySize = 4096;    // bytes; larger files are not read

    // `folder` holds the entries; ours is "transfer.json" in it.
    explicit DockRegistry(QString folder);
    // $XDG_DATA_HOME/QuilSuite/dock-v1
    static QString defaultFolder();
    static double nowMs();

    const QString &folder() const { return m_folder; }
    QString ownPath() const;

    // Creates the folder (0700, with any missing parents) and atomically replaces our file.
    void write(const DockEntry &entry, double primaryTop) const;
    void remove() const;
    // The free slot beside another handle nearest to `own` (within reach, inside `visible`, clear of every
    // handle), with that handle's edge; none when there is no such slot.
    std::optional<DockTarget> peerTarget(const Rect &own, const Rect &visible, double primaryTop,
                                         double now) const;

private:
    QString m_folder;
};

} // namespace qn::host
