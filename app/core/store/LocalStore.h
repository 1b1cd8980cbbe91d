#pragma once

#include "core/models/Peer.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QThreadPool;

namespace qn {

class StateCache;

// Everything the application remembers between runs: settings, known peers and their conversations.
// Lives on the UI thread; saves write the whole state to "state.json" in the data folder on a worker
// thread, one write after another in the order save() was called. The encoded text of every record is kept
// between saves, so a save encodes only the records that changed since the last one.
class LocalStore {
public:
    explicit LocalStore(QString dataFolder);
    ~LocalStore();
    LocalStore(const LocalStore &) = delete;
    LocalStore &operator=(const LocalStore &) = delete;

    const QString &folder() const;
    QString file() const;

    std::vector<std::unique_ptr<Peer>> peers;
    QString name;
    bool nameCustomized = false;
    int expiryDays = 0;
    QString saveDirectory;
    bool autoFold = true;
    QString closeBehavior = QStringLiteral("ask");
    bool pinned = true;
    std::optional<std::array<double, 4>> collapseAnchor;
    bool notifications = true; // desktop notifications of new messages

    // Restores "state.json" from the backup when only the backup exists, then loads.
    void recover();
    // Creates the data folder and reads "state.json" when it exists. Changes nothing when it fails.
    void load();
    // Takes the state from the text of a state file, as load() does with the file's. Changes nothing when it fails.
    void read(const QByteArray &bytes);
    // Takes the state as it is now; completes when this write is on disk, fails when this write fails.
    QCoro::Task<> save();
    // Starts encoding the records just loaded for the cache, on the writer thread; the first save does it when
    // nothing asked for it before. The window asks once its first frame is drawn, so that this work does not
    // compete with drawing it.
    void primeCache();
    QCoro::Task<> setCloseBehavior(const QString &value);

    std::vector<Peer *> peerList() const;
    Peer *peer(const QString &id) const;
    Peer &append(std::unique_ptr<Peer> peer);

    // The whole state encoded from the records at once: the text a save writes.
    std::string encode() const;
    // Messages encoded by saves so far, counting each re-encoding of a changed one.
    std::uint64_t messageEncodes() const;

    // Runs on the writer thread at the start of each write queued after it was set (tests watch the
    // writes through it). Never touches the records.
    std::function<void()> writeHook;

private:
    QString m_folder;
    std::unique_ptr<StateCache> m_cache;
    std::unique_ptr<QThreadPool> m_writer;
    std::function<void()> m_priming; // the cache's priming after a load, until it is queued

    std::string encodeSettings() const;
};

} // namespace qn
