#pragma once

#include "ui/settings/CloseFlow.h"
#include "ui/dialogs/DirectConnect.h"
#include "ui/home/Friends.h"
#include "ui/home/MessageAlerts.h"
#include "ui/conversation/ConversationState.h"
#include "ui/conversation/MessagesModel.h"
#include "ui/dialogs/RecordsModel.h"
#include "ui/dialogs/WebShareState.h"
#include "ui/dock/FoldState.h"
#include "ui/settings/SettingsState.h"
#include "core/Clock.h"
#include "core/store/LocalStore.h"
#include "embedder/MethodChannel.h"
#include "embedder/WindowManager.h"
#include "services/suite/SuiteService.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace qn {

class LanEngine;
class LanDiscovery;
class NativeFiles;
namespace platform {
class FileChooser;
}

// The state every part of the home workspace shares: the selected friend, the search text, the busy flags and
// the snack bars, with `run` and `notify` for errors. It owns the conversation's state (`conversation`: composer,
// sending, dropping, card actions) and the folding state (`fold`: folding, the handle, auto-fold).
// The screen (QuillnestHome.qml) draws from them and calls their invokables. It needs no GUI: tests drive it with
// a store, one end of the window channel and a window manager of their own.
//
// While it exists the state is "mounted": it answers the host's "reopen" and "dockState" and runs the auto-fold
// timer. Destroying it is the screen's disposal; tasks still waiting then end without touching it.
class QuillnestHomeState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the entry point")

    Q_PROPERTY(qn::FriendsModel *friends READ friends CONSTANT)
    Q_PROPERTY(qn::ConversationState *conversation READ conversation CONSTANT)
    Q_PROPERTY(qn::FoldState *fold READ fold CONSTANT)
    Q_PROPERTY(qn::RecordsModel *records READ records CONSTANT)
    Q_PROPERTY(int onlineCount READ onlineCount NOTIFY changed)
    Q_PROPERTY(int peerCount READ peerCount NOTIFY changed)
    Q_PROPERTY(int unreadTotal READ unreadTotal NOTIFY changed) // messages from friends not yet seen
    Q_PROPERTY(QString selectedId READ selectedId NOTIFY changed)
    Q_PROPERTY(QString selectedName READ selectedName NOTIFY changed)
    // The selected friend as the conversation and its dialogs show it ("" / false / 0 when none).
    Q_PROPERTY(bool selectedOnline READ selectedOnline NOTIFY changed)
    Q_PROPERTY(QString selectedModel READ selectedModel NOTIFY changed)
    // The friend shown is a browser of 网页互传.
    Q_PROPERTY(bool selectedVisitor READ selectedVisitor NOTIFY changed)
    Q_PROPERTY(QString selectedIcon READ selectedIcon NOTIFY changed)
    Q_PROPERTY(QString selectedDeviceName READ selectedDeviceName NOTIFY changed)
    Q_PROPERTY(QString selectedAlias READ selectedAlias NOTIFY changed)
    Q_PROPERTY(int selectedMessageCount READ selectedMessageCount NOTIFY changed)
    // Files and folders from the friend shown that wait for 接收 or 拒绝.
    Q_PROPERTY(int selectedWaitingOffers READ selectedWaitingOffers NOTIFY changed)
    Q_PROPERTY(QString selectedNumber READ selectedNumber NOTIFY changed)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    Q_PROPERTY(bool pinned READ isPinned NOTIFY changed)
    Q_PROPERTY(bool closing READ isClosing NOTIFY changed)
    Q_PROPERTY(bool settingsOpen READ isSettingsOpen WRITE setSettingsOpen NOTIFY changed)
    Q_PROPERTY(QString snackText READ snackText NOTIFY snackChanged) // "" when no snack bar is shown
    Q_PROPERTY(bool reduceMotion READ reduceMotion CONSTANT)
    Q_PROPERTY(qn::SettingsState *settingsState READ settingsState CONSTANT)
    Q_PROPERTY(QString version READ version CONSTANT) // the installed package's version
    Q_PROPERTY(qn::DirectConnect *direct READ direct CONSTANT) // addresses, and adding a device by address
    Q_PROPERTY(qn::WebShareState *webShare READ webShare CONSTANT) // 网页互传
    Q_PROPERTY(qn::SuiteService *suite READ suite NOTIFY changed) // null: no update rows or button

public:
    static constexpr int snackDuration = 5000;        // ms

    // Creation: takes `pinned` from the store, installs the handler for the host's calls and starts the
    // auto-fold timer. The engine and discovery are attached afterwards (tests may leave them out).
    QuillnestHomeState(LocalStore &store, channel::MethodChannel &channel, platform::WindowManager &windowManager,
                       QObject *parent = nullptr);
    // Disposal: stops the timer and removes the handler for the host's calls.
    ~QuillnestHomeState() override;

    // Rebuilds on every engine change and shows every engine notice.
    void setEngine(LanEngine *engine);
    void setDiscovery(LanDiscovery *discovery) { m_discovery = discovery; }
    // The desktop's file choosers (none in tests that do not choose).
    void setFileChooser(platform::FileChooser *chooser);
    // The desktop's notifications of new messages (none: unread marks only).
    void setNotifications(DesktopNotifications *notifications) { m_alerts->setNotifications(notifications); }
    MessageAlerts &alerts() { return *m_alerts; }
    NativeFiles &nativeFiles() { return *m_files; }
    // Shown once after the first frame (the discovery warning of start-up).
    void setNotice(std::optional<QString> notice) { m_notice = std::move(notice); }
    // Where the close-choice dialog shows (the root screen's); the home keeps its own until given one.
    void setCloseChoice(CloseChoice *place) { m_closeChoice = place ? place : &m_ownCloseChoice; }
    CloseChoice &closeChoice() { return *m_closeChoice; }
    void setVersion(const QString &version) { m_version = version; }
    const QString &version() const { return m_version; }
    // True while an update downloads or installs; close requests wait for it. None until an update service exists.
    std::function<bool()> updateInProgress;
    // The update service the title bar's update button and the settings' product panel show (may be null).
    void setSuite(SuiteService *suite);
    SuiteService *suite() const { return m_suite; }

    LocalStore &store;
    channel::MethodChannel &channel;
    platform::WindowManager &windowManager;

    Peer *selected = nullptr;
    bool pinned = true;
    bool settingsOpen = false;
    bool closing = false;

    // Waits for the action; a failure becomes a snack bar with its text, and run completes normally.
    QCoro::Task<> run(QCoro::Task<> action);
    // Shows the text in a snack bar for 5 s (or the given time); snack bars wait their turn.
    void notify(const QString &text, int duration = snackDuration);
    // Opens a friend's conversation, or closes it when it is the selected one (or none); keeps unsent texts.
    void select(Peer *peer);
    // Pin tool: keep the window above others or not, then remember it in the store.
    QCoro::Task<> togglePinned();
    // Refresh tool: restarts the LAN discovery.
    QCoro::Task<> refresh();
    // After the first frame: "initializeDesktop" (errors ignored), then the pinned state.
    QCoro::Task<> initializeDesktop();
    // Saves the store, closes the engine, destroys the window (which ends the application).
    QCoro::Task<> exitApp();
    // The answer to a window close request: asks, folds or quits as the store's closeBehavior says.
    QCoro::Task<> requestClose();
    // The settings dialog; completes when it has closed.
    QCoro::Task<> settings();
    // Every change the screen shows goes through here.
    void rebuild();
    // A failure's text for the snack bar; an error reply without a message shows its code.
    static QString failureText(const std::exception &error);

    ConversationState *conversation() const { return m_conversation; }
    FoldState *fold() const { return m_fold; }

    // The details dialog's "保存备注": trims, stores and commits the alias; aliasSaved() once it is on disk.
    QCoro::Task<> saveAlias(Peer &peer, QString alias);

    // The next snack bar now (the 5 s timer calls it).
    void nextSnack();
    const std::deque<std::pair<QString, int>> &waitingSnacks() const { return m_snacks; }

    // For the screen.
    Q_INVOKABLE void selectPeer(const QString &peerId);
    Q_INVOKABLE void pinTool();
    Q_INVOKABLE void refreshTool();
    Q_INVOKABLE void windowDrag(); // a pan started in the title bar's drag area
    Q_INVOKABLE void firstFrame(); // the screen's first frame has been drawn
    Q_INVOKABLE void settingsTool();
    Q_INVOKABLE void updateTool(); // the title bar's update button: installs the offered version
    Q_INVOKABLE void saveAliasTool(const QString &peerId, const QString &alias);
    Q_INVOKABLE void openRecords(); // fills `records` for the selected friend
    Q_INVOKABLE void revealRecord(const QString &messageId);
    // Starts an action through `run` without waiting for it.
    void launch(QCoro::Task<> action);

    FriendsModel *friends() { return &m_friends; }
    RecordsModel *records() { return &m_records; }
    bool selectedOnline() const { return selected && selected->online; }
    QString selectedModel() const { return selected ? selected->model : QString(); }
    bool selectedVisitor() const { return selected && selected->visitor; }
    QString selectedIcon() const { return selected ? deviceIcon(*selected) : QString(); }
    QString selectedDeviceName() const { return selected ? selected->name : QString(); }
    QString selectedAlias() const { return selected ? selected->alias : QString(); }
    int selectedMessageCount() const { return selected ? int(selected->messages.size()) : 0; }
    int selectedWaitingOffers() const;
    QString selectedNumber() const { return selected ? selected->id.left(12) : QString(); }
    int onlineCount() const;
    int peerCount() const { return int(store.peers.size()); }
    int unreadTotal() const { return m_alerts->unreadTotal(); }
    QString selectedId() const { return selected ? selected->id : QString(); }
    QString selectedName() const { return selected ? selected->displayName() : QString(); }
    const QString &searchText() const { return m_search; }
    void setSearchText(const QString &text);
    bool isPinned() const { return pinned; }
    bool isClosing() const { return closing; }
    bool isSettingsOpen() const { return settingsOpen; }
    void setSettingsOpen(bool value);
    SettingsState *settingsState() { return m_settings.get(); }
    LanEngine *engine() const { return m_engine; }
    DirectConnect *direct() const { return m_direct; }
    WebShareState *webShare() const { return m_webShare; }
    LanDiscovery *discovery() const { return m_discovery; }
    platform::FileChooser *fileChooser() const { return m_chooser; }
    const QString &snackText() const { return m_snack; }
    static bool reduceMotion();

Q_SIGNALS:
    void changed();
    void searchTextChanged();
    void snackChanged();
    // The alias was saved; the details dialog closes.
    void aliasSaved();
    // Every dialog above the workspace closes (the window folds away for a close request).
    void closeDialogsRequested();

private:
    QPointer<channel::MethodChannel> m_channelAlive; // the host may take its end down first at exit
    LanEngine *m_engine = nullptr;
    DirectConnect *m_direct; // a child
    WebShareState *m_webShare; // a child
    LanDiscovery *m_discovery = nullptr;
    std::optional<QString> m_notice;
    bool m_firstFrameSeen = false;
    FriendsModel m_friends;
    RecordsModel m_records;
    platform::FileChooser *m_chooser = nullptr;
    std::unique_ptr<NativeFiles> m_files;
    QString m_search;
    QString m_snack;
    std::deque<std::pair<QString, int>> m_snacks; // text, duration
    QTimer m_snackTimer;
    ConversationState *m_conversation; // children
    FoldState *m_fold;
    MessageAlerts *m_alerts;
    CloseChoice m_ownCloseChoice;
    CloseChoice *m_closeChoice = &m_ownCloseChoice;
    std::unique_ptr<SettingsState> m_settings;
    QString m_version;
    QPointer<SuiteService> m_suite;
};

} // namespace qn
