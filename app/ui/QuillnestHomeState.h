#pragma once

#include "CloseFlow.h"
#include "DirectConnect.h"
#include "Friends.h"
#include "MessagesModel.h"
#include "RecordsModel.h"
#include "SettingsState.h"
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

// The state every part of the home workspace shares: the selected friend, the composer and search texts, the
// busy flags, the folded state and the host's report on the dock handle; with `run` and `notify` for errors.
// The screen (QuillnestHome.qml) draws from it and calls its invokables. It needs no GUI: tests drive it with a
// store, one end of the window channel and a window manager of their own.
//
// While it exists the state is "mounted": it answers the host's "reopen" and "dockState" and runs the auto-fold
// timer. Destroying it is the screen's disposal; tasks still waiting then end without touching it.
class QuillnestHomeState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the entry point")

    Q_PROPERTY(qn::FriendsModel *friends READ friends CONSTANT)
    Q_PROPERTY(qn::MessagesModel *messages READ messages CONSTANT)
    Q_PROPERTY(qn::RecordsModel *records READ records CONSTANT)
    Q_PROPERTY(int onlineCount READ onlineCount NOTIFY changed)
    Q_PROPERTY(int peerCount READ peerCount NOTIFY changed)
    Q_PROPERTY(QString selectedId READ selectedId NOTIFY changed)
    Q_PROPERTY(QString selectedName READ selectedName NOTIFY changed)
    // The selected friend as the conversation and its dialogs show it ("" / false / 0 when none).
    Q_PROPERTY(bool selectedOnline READ selectedOnline NOTIFY changed)
    Q_PROPERTY(QString selectedModel READ selectedModel NOTIFY changed)
    Q_PROPERTY(QString selectedIcon READ selectedIcon NOTIFY changed)
    Q_PROPERTY(QString selectedDeviceName READ selectedDeviceName NOTIFY changed)
    Q_PROPERTY(QString selectedAlias READ selectedAlias NOTIFY changed)
    Q_PROPERTY(int selectedMessageCount READ selectedMessageCount NOTIFY changed)
    Q_PROPERTY(QString selectedNumber READ selectedNumber NOTIFY changed)
    Q_PROPERTY(QString composerText READ composerText WRITE setComposerText NOTIFY composerTextChanged)
    Q_PROPERTY(bool canSend READ canSend NOTIFY composerTextChanged) // the composer holds more than blanks
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    Q_PROPERTY(bool pinned READ isPinned NOTIFY changed)
    Q_PROPERTY(bool collapsing READ isCollapsing NOTIFY changed)
    Q_PROPERTY(bool folded READ isFolded NOTIFY changed)
    Q_PROPERTY(bool closing READ isClosing NOTIFY changed)
    Q_PROPERTY(bool sending READ isSending WRITE setSending NOTIFY changed)
    Q_PROPERTY(bool settingsOpen READ isSettingsOpen WRITE setSettingsOpen NOTIFY changed)
    // Any panel or dialog open above the workspace (the screens report it): auto-fold waits for it to close.
    Q_PROPERTY(bool panelOpen MEMBER panelOpen NOTIFY changed)
    Q_PROPERTY(bool dragOver READ isDragOver WRITE setDragOver NOTIFY changed)
    Q_PROPERTY(QString dockEdge READ dockEdgeText NOTIFY changed) // "" when the handle floats
    Q_PROPERTY(bool dockNear READ isDockNear NOTIFY changed)
    Q_PROPERTY(QString snackText READ snackText NOTIFY snackChanged) // "" when no snack bar is shown
    Q_PROPERTY(bool reduceMotion READ reduceMotion CONSTANT)
    Q_PROPERTY(qn::SettingsState *settingsState READ settingsState CONSTANT)
    Q_PROPERTY(QString version READ version CONSTANT) // the installed package's version
    Q_PROPERTY(qn::DirectConnect *direct READ direct CONSTANT) // addresses, and adding a device by address
    Q_PROPERTY(qn::SuiteService *suite READ suite NOTIFY changed) // null: no update rows or button

public:
    static constexpr int autoFoldInterval = 500; // ms
    static constexpr int autoFoldSeconds = 5;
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
    QHash<QString, QString> unsentTexts; // peer id → unsent composer text
    bool sending = false;
    bool pinned = true;
    bool collapsing = false;
    bool folded = false;
    bool settingsOpen = false;
    bool panelOpen = false;
    bool closing = false;
    QTimer autoFoldTimer;
    std::optional<Instant> unfocusedSince;
    std::optional<QString> dockEdge;
    bool dockNear = false;
    bool dragOver = false;

    // Waits for the action; a failure becomes a snack bar with its text, and run completes normally.
    QCoro::Task<> run(QCoro::Task<> action);
    // Shows the text in a snack bar for 5 s (or the given time); snack bars wait their turn.
    void notify(const QString &text, int duration = snackDuration);
    // Opens a friend's conversation, or closes it when it is the selected one (or none); keeps unsent texts.
    void select(Peer *peer);
    // Asks the host to fold (or unfold) and flips `folded` once it has answered. Ignored while one is in flight.
    QCoro::Task<> collapse();
    // One tick of the auto-fold timer.
    void autoFoldTick();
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
    // The host's calls: "reopen" and "dockState".
    void reopen();
    void applyDockState(const channel::Value &state);
    // Every change the screen shows goes through here.
    void rebuild();

    // The conversation: the composer's text to the selected friend; files or a folder from the chooser; dropped
    // items, each a message of its own. Each keeps the friend selected when it began.
    void sendText();
    QCoro::Task<> chooseFiles(bool folder = false);
    QCoro::Task<> dropFiles(QStringList paths);
    // A file card's action (MessagesModel::actionsOf) on one of the selected friend's messages.
    QCoro::Task<> cardAction(Peer &peer, ChatMessage &message, QString key);
    // The details dialog's "保存备注": trims, stores and commits the alias; aliasSaved() once it is on disk.
    QCoro::Task<> saveAlias(Peer &peer, QString alias);

    // The next snack bar now (the 5 s timer calls it).
    void nextSnack();
    const std::deque<std::pair<QString, int>> &waitingSnacks() const { return m_snacks; }

    // For the screen.
    Q_INVOKABLE void selectPeer(const QString &peerId);
    Q_INVOKABLE void pinTool();
    Q_INVOKABLE void foldTool();
    Q_INVOKABLE void refreshTool();
    Q_INVOKABLE void windowDrag(); // a pan started in the title bar's drag area
    Q_INVOKABLE void dockOpen();   // the dock handle's actions
    Q_INVOKABLE void dockDrag();
    Q_INVOKABLE void dockHover(bool hovered);
    Q_INVOKABLE void dockExit();
    Q_INVOKABLE void firstFrame(); // the screen's first frame has been drawn
    Q_INVOKABLE void settingsTool();
    Q_INVOKABLE void updateTool(); // the title bar's update button: installs the offered version
    Q_INVOKABLE void sendComposer() { sendText(); }
    Q_INVOKABLE void chooseTool(bool folder);
    Q_INVOKABLE void dropUrls(const QList<QUrl> &urls);
    Q_INVOKABLE void messageAction(const QString &messageId, const QString &key);
    Q_INVOKABLE static bool sendsOnKey(int key, int modifiers, bool autoRepeat, bool composing);
    Q_INVOKABLE void saveAliasTool(const QString &peerId, const QString &alias);
    Q_INVOKABLE void openRecords(); // fills `records` for the selected friend
    Q_INVOKABLE void revealRecord(const QString &messageId);
    // The entries of one of the selected friend's folder messages: [{path, directory, size}] in manifest order.
    Q_INVOKABLE QVariantList folderEntries(const QString &messageId) const;
    // Starts an action through `run` without waiting for it.
    void launch(QCoro::Task<> action);

    FriendsModel *friends() { return &m_friends; }
    MessagesModel *messages() { return &m_messages; }
    RecordsModel *records() { return &m_records; }
    bool selectedOnline() const { return selected && selected->online; }
    QString selectedModel() const { return selected ? selected->model : QString(); }
    QString selectedIcon() const { return selected ? deviceIcon(*selected) : QString(); }
    QString selectedDeviceName() const { return selected ? selected->name : QString(); }
    QString selectedAlias() const { return selected ? selected->alias : QString(); }
    int selectedMessageCount() const { return selected ? int(selected->messages.size()) : 0; }
    QString selectedNumber() const { return selected ? selected->id.left(12) : QString(); }
    int onlineCount() const;
    int peerCount() const { return int(store.peers.size()); }
    QString selectedId() const { return selected ? selected->id : QString(); }
    QString selectedName() const { return selected ? selected->displayName() : QString(); }
    const QString &composerText() const { return m_composer; }
    void setComposerText(const QString &text);
    bool canSend() const { return !m_composer.trimmed().isEmpty(); }
    const QString &searchText() const { return m_search; }
    void setSearchText(const QString &text);
    bool isPinned() const { return pinned; }
    bool isCollapsing() const { return collapsing; }
    bool isFolded() const { return folded; }
    bool isClosing() const { return closing; }
    bool isSending() const { return sending; }
    void setSending(bool value);
    bool isSettingsOpen() const { return settingsOpen; }
    void setSettingsOpen(bool value);
    bool isDragOver() const { return dragOver; }
    void setDragOver(bool value);
    QString dockEdgeText() const { return dockEdge.value_or(QString()); }
    bool isDockNear() const { return dockNear; }
    SettingsState *settingsState() { return m_settings.get(); }
    LanEngine *engine() const { return m_engine; }
    DirectConnect *direct() const { return m_direct; }
    LanDiscovery *discovery() const { return m_discovery; }
    platform::FileChooser *fileChooser() const { return m_chooser; }
    const QString &snackText() const { return m_snack; }
    static bool reduceMotion();

Q_SIGNALS:
    void changed();
    void composerTextChanged();
    void searchTextChanged();
    void snackChanged();
    // The message list should jump to its end after the next frame.
    void bottomRequested();
    // The alias was saved; the details dialog closes.
    void aliasSaved();
    // Every dialog above the workspace closes (the window folds away for a close request).
    void closeDialogsRequested();

private:
    void bottom() { Q_EMIT bottomRequested(); }

    QPointer<channel::MethodChannel> m_channelAlive; // the host may take its end down first at exit
    LanEngine *m_engine = nullptr;
    DirectConnect *m_direct; // a child
    LanDiscovery *m_discovery = nullptr;
    std::optional<QString> m_notice;
    bool m_firstFrameSeen = false;
    FriendsModel m_friends;
    MessagesModel m_messages;
    RecordsModel m_records;
    platform::FileChooser *m_chooser = nullptr;
    std::unique_ptr<NativeFiles> m_files;
    QString m_composer;
    QString m_search;
    QString m_snack;
    std::deque<std::pair<QString, int>> m_snacks; // text, duration
    QTimer m_snackTimer;
    CloseChoice m_ownCloseChoice;
    CloseChoice *m_closeChoice = &m_ownCloseChoice;
    std::unique_ptr<SettingsState> m_settings;
    QString m_version;
    QPointer<SuiteService> m_suite;
};

} // namespace qn
