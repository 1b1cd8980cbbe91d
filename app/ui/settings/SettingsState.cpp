/*
 * Backs the settings dialog: showDialog copies the name and expiry out of the home's store for
 * editing and waits until the dialog closes. The switches and the close behaviour are written at
 * once and put back when saving fails, while the name and expiry reach the store only through
 * save. The methods ending in Tool are the entry points for QML and hand their coroutines to the
 * home's launch. This object can be destroyed while a coroutine waits, so they hold a QPointer to
 * it.
 */
#include "ui/settings/SettingsState.h"

#include "ui/home/QuillnestHomeState.h"
#include "core/UserError.h"
#include "core/engine/LanEngine.h"
#include "embedder/ChannelTasks.h"
#include "embedder/FileChooser.h"
#include "services/native_files/NativeFiles.h"
#include "services/suite/WebSite.h"

#include <QFile>
#include <QPointer>

#include <qcoro/qcorosignal.h>

namespace qn {

namespace {

// Saves through the engine's commit (a change event follows) when it runs, else the store alone.
QCoro::Task<> commit(LanEngine *engine, LocalStore &store) {
    if (engine)
        co_await engine->commit();
    else
        co_await store.save();
}

} // namespace

SettingsState::SettingsState(QuillnestHomeState &home) : QObject(nullptr), m_home(home) {}

SettingsState::~SettingsState() {
    if (m_shown) Q_EMIT closed();
}

QCoro::Task<> SettingsState::showDialog(std::optional<bool> launch) {
    launchState = launch;
    closeSaving = false;
    m_name = m_home.store.name;
    m_expiry = m_home.store.expiryDays;
    m_shown = true;
    Q_EMIT changed();
    Q_EMIT shownChanged();
    co_await qCoro(this, &SettingsState::closed);
}

void SettingsState::dialogClosed() {
    if (!m_shown) return;
    // Cleared before the signals, so a second call does nothing and the destructor does not emit
    // closed again.
    m_shown = false;
    Q_EMIT shownChanged();
    Q_EMIT closed();
}

QCoro::Task<> SettingsState::chooseCloseBehavior(QString value) {
    // One save at a time: a value picked while another is being written is ignored.
    if (closeSaving) co_return;
    closeSaving = true;
    Q_EMIT changed();
    QPointer self(this);
    bool failed = false;
    try {
        co_await m_home.store.setCloseBehavior(value); // puts the old value back when the write fails
    } catch (const std::exception &) {
        failed = true;
    }
    if (!self) co_return;
    if (failed) m_home.notify(QStringLiteral("关闭设置保存失败"));
    // If the dialog closed meanwhile the flag stays set, and showDialog clears it at the next
    // opening.
    if (m_shown) closeSaving = false;
    Q_EMIT changed();
}

QCoro::Task<> SettingsState::toggleAutoFold(bool value) {
    co_await toggleSwitch(&LocalStore::autoFold, value, QStringLiteral("自动折叠设置保存失败"));
}

QCoro::Task<> SettingsState::toggleNotifications(bool value) {
    co_await toggleSwitch(&LocalStore::notifications, value, QStringLiteral("新消息通知设置保存失败"));
    if (!m_home.store.notifications) m_home.rebuild(); // notifications shown go
}

// A switch saved at once: the old value comes back when the save fails.
QCoro::Task<> SettingsState::toggleSwitch(bool LocalStore::*setting, bool value, QString failure) {
    LocalStore &store = m_home.store;
    const bool old = store.*setting;
    // Set before saving, because save takes no value and writes what the store holds.
    store.*setting = value;
    QPointer self(this);
    bool failed = false;
    try {
        co_await store.save();
    } catch (const std::exception &) {
        failed = true;
    }
    // Comes before the check on self, so the store gets its old value back even when the settings
    // are gone. Turning a switch from true to false with a failing save leaves it true again.
    if (failed) store.*setting = old;
    if (!self) co_return;
    if (failed) m_home.notify(failure);
    Q_EMIT changed();
}

QCoro::Task<> SettingsState::toggleLaunch(bool value) {
    channel::MethodChannel &channel = m_home.channel;
    QPointer self(this);
    bool failed = false;
    bool now = false;
    try {
        co_await channel::call(channel, QStringLiteral("setLaunchAtLogin"), value);
        // The host is asked again, since the system may not have applied the request. Any reply
        // other than true counts as off.
        now = co_await channel::call(channel, QStringLiteral("launchAtLogin")) == channel::Value(true);
    } catch (const std::exception &) {
        failed = true;
    }
    // A late reply can be dropped: the next showDialog is given a fresh launch state.
    if (!self || !m_shown) co_return;
    if (failed) {
        m_home.notify(QStringLiteral("开机启动设置失败，请检查系统设置"));
    } else {
        launchState = now;
        // The call succeeded but the host still reports off, so the user is sent to the system
        // settings.
        if (value && !now) m_home.notify(QStringLiteral("请在系统设置中允许栗舟开机启动"));
    }
    Q_EMIT changed();
}

QCoro::Task<> SettingsState::changeSaveFolder() {
    platform::FileChooser *chooser = m_home.fileChooser();
    if (!chooser) co_return;
    QPointer self(this);
    LanEngine *engine = m_home.engine();
    LocalStore &store = m_home.store;
    const std::optional<QString> chosen = co_await chooser->chooseFolder(QStringLiteral("用作接收位置"));
    if (!self || !chosen) co_return;
    store.saveDirectory = *chosen;
    co_await commit(engine, store);
    if (self) Q_EMIT changed();
}

QCoro::Task<> SettingsState::save(QString name) {
    const QString trimmed = name.trimmed();
    // Thrown before anything is written, so a blank name changes neither the store nor the edited
    // expiry.
    if (trimmed.isEmpty()) throw UserError("请输入设备名称");
    LocalStore &store = m_home.store;
    store.name = trimmed;
    store.nameCustomized = true;
    store.expiryDays = m_expiry;
    QPointer self(this);
    co_await commit(m_home.engine(), store);
    // Reached only when the commit succeeded; a failure leaves as an exception and the dialog
    // stays open.
    if (self && m_shown) Q_EMIT closeRequested();
}

QCoro::Task<> SettingsState::openWebSite() {
    const QUrl site = webSite();
    QPointer self(this);
    bool failed = false;
    try {
        co_await NativeFiles::openAddress(site);
    } catch (const std::exception &) {
        failed = true;
    }
    if (failed && self && m_shown)
        m_home.notify(QStringLiteral("无法打开默认浏览器，请访问") + site.host() + QStringLiteral("。"),
                      webSiteNoticeDuration);
}

void SettingsState::closeBehaviorTool(const QString &value) { m_home.launch(chooseCloseBehavior(value)); }

void SettingsState::autoFoldTool(bool value) { m_home.launch(toggleAutoFold(value)); }

void SettingsState::notificationsTool(bool value) { m_home.launch(toggleNotifications(value)); }

void SettingsState::launchTool(bool value) { m_home.launch(toggleLaunch(value)); }

void SettingsState::openFolderTool() { m_home.launch(m_home.nativeFiles().open(m_home.store.saveDirectory)); }

void SettingsState::changeFolderTool() { m_home.launch(changeSaveFolder()); }

void SettingsState::saveTool(const QString &name) { m_home.launch(save(name)); }

void SettingsState::webSiteTool() { m_home.launch(openWebSite()); }

QString SettingsState::legalText(const QString &name) {
    // Only these two names become part of the resource path; any other gives an empty text.
    if (name != u"service" && name != u"privacy") return {};
    QFile file(QStringLiteral(":/assets/legal/") + name + QStringLiteral(".txt"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

QString SettingsState::closeBehavior() const { return m_home.store.closeBehavior; }

bool SettingsState::autoFold() const { return m_home.store.autoFold; }

bool SettingsState::notifications() const { return m_home.store.notifications; }

void SettingsState::setExpiryChoice(int days) {
    // Setting the same value emits nothing, so a QML control bound both ways does not trigger
    // itself.
    if (days == m_expiry) return;
    m_expiry = days;
    Q_EMIT changed();
}

QString SettingsState::saveDirectory() const { return m_home.store.saveDirectory; }

} // namespace qn
