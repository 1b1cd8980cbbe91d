#pragma once

#include "core/engine/LanEngine.h"
#include "core/identity/DeviceIdentity.h"
#include "core/store/LocalStore.h"
#include "services/discovery/LanDiscovery.h"

#include <QObject>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace qn {

// The start-up sequence without screens: store, identity, device name and model, save folder, engine.
// The root screen and the headless front end both run it.
class Startup : public QObject {
    Q_OBJECT
public:
    explicit Startup(QObject *parent = nullptr);
    ~Startup() override;

    // QUILLNEST_DATA_DIR when set, else the support folder joined with "栗舟".
    static QString dataFolder();

    // The one store of this run, loaded on first use; a failed load is forgotten so the next call reads again.
    LocalStore &openStore();

    // Runs the sequence; on failure `error` holds "启动失败：" and the text. A call while one runs does nothing.
    QCoro::Task<> start();
    // Stops the discovery and closes the engine (which saves). Nothing runs afterwards.
    QCoro::Task<> dispose();
    // The application became active again: poll every peer now and restart the discovery.
    QCoro::Task<> resumed();

    // Discovery is on by default; the headless front end can leave it off.
    void setDiscoveryEnabled(bool enabled) { m_discoveryEnabled = enabled; }
    LanDiscovery *discovery() const { return m_discovery.get(); }

    LanEngine *engine() const { return m_engine.get(); }
    LocalStore *store() const { return m_store.get(); }
    const QString &error() const { return m_error; }
    const std::optional<QString> &discoveryWarning() const { return m_discoveryWarning; }
    bool starting() const { return m_starting; }

Q_SIGNALS:
    void stateChanged();

private:
    std::unique_ptr<LocalStore> m_store;
    std::unique_ptr<DeviceIdentity> m_identity;
    std::unique_ptr<LanEngine> m_engine;
    std::unique_ptr<LanDiscovery> m_discovery; // after the engine: it goes first
    QString m_error;
    std::optional<QString> m_discoveryWarning;
    std::optional<QString> m_refreshFailure; // the cause of the discovery failure last said, while it lasts
    bool m_starting = false;
    bool m_disposed = false;
    bool m_discoveryEnabled = true;
};

} // namespace qn
