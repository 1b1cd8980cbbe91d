#include "Startup.h"

#include "Platform.h"
#include "core/UserError.h"

#include <QDir>

namespace qn {

Startup::Startup(QObject *parent) : QObject(parent) {
    // QUILLNEST_NO_DISCOVERY=1 starts without discovery, as quillnest-cli's --no-discovery does: only known devices
    // and those added by address (the window's own tests run so, apart from whatever else runs on the machine).
    if (qEnvironmentVariable("QUILLNEST_NO_DISCOVERY") == u"1") m_discoveryEnabled = false;
}

Startup::~Startup() = default;

QString Startup::dataFolder() {
    const QString overridden = qEnvironmentVariable("QUILLNEST_DATA_DIR");
    if (!overridden.isEmpty()) return overridden;
    return supportFolder() + QStringLiteral("/栗舟");
}

LocalStore &Startup::openStore() {
    if (m_store) return *m_store;
    auto store = std::make_unique<LocalStore>(dataFolder());
    store->recover(); // throws: nothing is remembered, so the next call reads the disk again
    m_store = std::move(store);
    return *m_store;
}

QCoro::Task<> Startup::start() {
    if (m_starting || m_engine || m_disposed) co_return;
    m_starting = true;
    m_error.clear();
    Q_EMIT stateChanged();

    QString failure;
    try {
        LocalStore &store = openStore();
        if (!m_identity) m_identity = std::make_unique<DeviceIdentity>(co_await DeviceIdentity::load(store.folder()));
        const DeviceInfo info = deviceInfo();
        const QString label = info.model + QStringLiteral(" · Linux");
        // A first start stores what it chose; a later one finds the state file as it left it.
        bool chosen = false;
        if (store.name.isEmpty()) {
            store.name = info.computerName;
            chosen = true;
        }
        if (store.saveDirectory.isEmpty()) {
            const QString downloads = downloadsFolder();
            store.saveDirectory = (downloads.isEmpty() ? documentsFolder() : downloads) + QStringLiteral("/栗舟");
            chosen = true;
        }
        if (!QDir().mkpath(store.saveDirectory))
            throw UserError(QStringLiteral("无法创建接收文件夹：") + store.saveDirectory);
        if (chosen) co_await store.save();

        auto engine = std::make_unique<LanEngine>(store, *m_identity, label);
        engine->start();

        // Without discovery the app still works with the peers it knows: a warning, not a failure.
        std::unique_ptr<LanDiscovery> discovery;
        std::optional<QString> warning;
        if (m_discoveryEnabled) {
            discovery = std::make_unique<LanDiscovery>(*engine);
            try {
                co_await discovery->start();
            } catch (const std::exception &e) {
                warning = QStringLiteral("自动发现暂不可用，请检查本地网络权限：") + errorText(e);
                m_refreshFailure = errorText(e); // said once here; an unfold does not say it again
            }
        }
        if (m_disposed) {
            if (discovery) co_await discovery->stop();
            co_await engine->close();
        } else {
            m_engine = std::move(engine);
            m_discovery = std::move(discovery);
            m_discoveryWarning = warning;
        }
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    if (!failure.isEmpty() && !m_disposed) m_error = QStringLiteral("启动失败：") + failure;
    m_starting = false;
    Q_EMIT stateChanged();
}

QCoro::Task<> Startup::dispose() {
    m_disposed = true;
    if (auto discovery = std::move(m_discovery)) co_await discovery->stop();
    if (auto engine = std::move(m_engine)) co_await engine->close();
}

QCoro::Task<> Startup::resumed() {
    if (!m_engine) co_return;
    m_engine->tick();
    if (!m_discovery) co_return;
    // A failure is said once per cause: the daemon that stays away is not news on every unfold.
    std::optional<QString> cause;
    try {
        co_await m_discovery->refresh();
    } catch (const std::exception &e) {
        cause = errorText(e);
    }
    if (m_disposed) co_return;
    const bool news = cause && cause != m_refreshFailure;
    m_refreshFailure = cause;
    if (news && m_engine) m_engine->notice(QStringLiteral("重新发现设备失败，请检查网络权限"));
}

} // namespace qn
