/*
 * Keeps the state of the home window and carries its actions to the LAN engine, the store, the
 * window manager and the host's method channel. Actions mostly start through launch, which lets
 * run turn a failure into a snack bar message. Changes of state end in rebuild, which refreshes
 * the friend and message models before it emits changed. Flags such as collapsing, closing,
 * sending and settingsOpen refuse a second run of the same action and also hold back the automatic
 * fold. Coroutines guard themselves with a QPointer, since the window state may be destroyed while
 * they wait.
 */
#include "QuillnestHomeState.h"

#include "Labels.h"
#include "SettingsState.h"
#include "core/UserError.h"
#include "core/engine/LanEngine.h"
#include "embedder/ChannelTasks.h"
#include "embedder/FileChooser.h"
#include "embedder/LinuxServices.h"
#include "services/discovery/LanDiscovery.h"
#include "services/native_files/NativeFiles.h"

#include <QFileInfo>

namespace qn {

namespace {

// A failure's text for the snack bar; an error reply without a message shows its code.
QString failureText(const std::exception &error) {
    QString text = errorText(error);
    if (text.isEmpty())
        if (auto *reply = dynamic_cast<const channel::ChannelError *>(&error)) text = reply->code();
    return text;
}

// A save started without waiting for it; its failure has nobody to tell.
QCoro::Task<> saveInBackground(LocalStore &store) {
    // The store is held by reference and must outlive the save, which may end after the screen
    // that began it.
    try {
        co_await store.save();
    } catch (const std::exception &) {}
}

// Each path as a message of its own, in order; the first failure ends the run.
QCoro::Task<> sendEach(LanEngine *engine, Peer &peer, QStringList paths) {
    // The peer is held by reference across the waits and must stay alive until the last path is
    // sent; the list is this coroutine's own copy.
    if (!engine) co_return;
    for (const QString &path : paths) {
        // Links are followed here; the engine refuses them itself.
        const bool folder = QFileInfo(path).isDir();
        QStringList one; // not a braced list: GCC 12 cannot keep its array across the wait
        one << path;
        co_await engine->sendPaths(peer, std::move(one), folder);
    }
}

} // namespace

QuillnestHomeState::QuillnestHomeState(LocalStore &store, channel::MethodChannel &channel,
                                       platform::WindowManager &windowManager, QObject *parent)
    : QObject(parent), store(store), channel(channel), windowManager(windowManager), m_channelAlive(&channel),
      m_direct(new DirectConnect(*this)) {
    // Only the remembered value is taken over here; initializeDesktop applies it to the window.
    pinned = store.pinned;

    // Each call gets exactly one reply, and an unknown method is answered as not implemented. The
    // handler captures this, so the destructor has to remove it.
    channel.setHandler([this](const channel::MethodCall &call, channel::Reply reply) {
        if (call.method == u"reopen") {
            reopen();
            reply.success();
        } else if (call.method == u"dockState") {
            applyDockState(call.argument);
            reply.success();
        } else if (call.method == u"notice") {
            // A line the launch has for the user (the installation says where it put the app): it comes first, and
            // what start-up showed meanwhile comes again after it.
            if (call.argument.isString() && !call.argument.toString().isEmpty()) {
                // The shown text goes to the front first, then the notice before it. With A on
                // show and B waiting, a notice N makes the queue N, A, B, and nextSnack shows N at
                // once. A later returns for a full default duration.
                if (!m_snack.isEmpty()) m_snacks.emplace_front(m_snack, snackDuration);
                m_snacks.emplace_front(call.argument.toString(), snackDuration);
                nextSnack();
            }
            reply.success();
        } else {
            reply.notImplemented();
        }
    });

    // The timer runs for the whole life of the window; autoFoldTick decides on each tick whether
    // the countdown may go on.
    autoFoldTimer.setInterval(autoFoldInterval);
    connect(&autoFoldTimer, &QTimer::timeout, this, &QuillnestHomeState::autoFoldTick);
    autoFoldTimer.start();

    m_snackTimer.setSingleShot(true);
    m_snackTimer.setInterval(snackDuration);
    connect(&m_snackTimer, &QTimer::timeout, this, &QuillnestHomeState::nextSnack);

    m_friends.rebuild(store.peerList(), m_search, {});
    // Made without a chooser at first; setFileChooser replaces it when one is known.
    m_files = std::make_unique<NativeFiles>();
    m_settings = std::make_unique<SettingsState>(*this);
}

QuillnestHomeState::~QuillnestHomeState() {
    m_settings.reset(); // ends a settings() still waiting, before the rest of the state goes
    autoFoldTimer.stop();
    m_snackTimer.stop();
    // The channel may be destroyed before this object, so it is reached only while its guard still
    // points to it.
    if (m_channelAlive) channel.setHandler({});
}

// NativeFiles receives its chooser on construction, so a new chooser needs a new object.
void QuillnestHomeState::setFileChooser(platform::FileChooser *chooser) {
    m_chooser = chooser;
    m_files = std::make_unique<NativeFiles>(chooser);
}

// The old engine is disconnected first, otherwise its changes and notices would still arrive here.
// Null is allowed and leaves the window without an engine.
void QuillnestHomeState::setEngine(LanEngine *engine) {
    if (m_engine) disconnect(m_engine, nullptr, this, nullptr);
    m_engine = engine;
    if (!engine) return;
    connect(engine, &LanEngine::changes, this, &QuillnestHomeState::rebuild);
    connect(engine, &LanEngine::notices, this, [this](const QString &text) { notify(text); });
}

// Waits for the action and shows its failure in the snack bar. If this object has gone meanwhile,
// the failure is dropped. Callers can rely on getting control back after a std::exception, which
// is how requestClose and dropFiles reset their flags.
QCoro::Task<> QuillnestHomeState::run(QCoro::Task<> action) {
    QPointer self(this);
    std::optional<QString> failure;
    try {
        co_await std::move(action);
    } catch (const std::exception &error) {
        failure = failureText(error);
    }
    if (failure && self) notify(*failure);
}

// For callers that cannot wait. The action begins at once and goes on after the task handle is
// dropped.
void QuillnestHomeState::launch(QCoro::Task<> action) {
    auto running = run(std::move(action));
    Q_UNUSED(running);
}

// An active timer means a message is on show, so the new one waits its turn. Two calls in a row
// show the first text at once and the second when the first one's time is up.
void QuillnestHomeState::notify(const QString &text, int duration) {
    m_snacks.emplace_back(text, duration);
    if (!m_snackTimer.isActive()) nextSnack();
}

void QuillnestHomeState::nextSnack() {
    if (m_snacks.empty()) {
        m_snackTimer.stop();
        m_snack.clear();
    } else {
        m_snack = m_snacks.front().first;
        // Starting also restarts a timer that is still running, which the "notice" handler needs
        // when it cuts a message short. The duration belongs to the message, so it is set anew
        // each time.
        m_snackTimer.start(m_snacks.front().second);
        m_snacks.pop_front();
    }
    Q_EMIT snackChanged();
}

// Choosing the selected peer again clears the selection, as does null. The draft is stored under
// the old peer before the switch: "hi" typed for one peer is back when that peer is selected
// again.
void QuillnestHomeState::select(Peer *peer) {
    if (selected) unsentTexts.insert(selected->id, m_composer);
    if (!peer || (selected && selected->id == peer->id))
        selected = nullptr;
    else
        selected = peer;
    setComposerText(selected ? unsentTexts.value(selected->id) : QString());
    rebuild();
    bottom();
}

// Toggles between folded and open. `folded` changes only after the host has answered "fold", so a
// refused call leaves the state as the window really is.
QCoro::Task<> QuillnestHomeState::collapse() {
    if (collapsing) co_return;
    collapsing = true;
    rebuild();
    const bool target = !folded;
    // Nothing stays open above the workspace while only the handle shows.
    if (target) Q_EMIT closeDialogsRequested();
    QPointer self(this);
    try {
        co_await channel::call(channel, QStringLiteral("fold"), target);
    } catch (...) {
        // Without this reset, collapsing would stay set and later folds would be ignored. The
        // error is passed on so that run can show it.
        if (self) {
            collapsing = false;
            rebuild();
        }
        throw;
    }
    if (!self) co_return;
    folded = target;
    collapsing = false;
    rebuild();
}

void QuillnestHomeState::autoFoldTick() {
    // While one of these holds, the countdown is cleared, not paused: the full time must pass
    // again afterwards.
    if (folded || collapsing || settingsOpen || panelOpen || closing || sending || dragOver || !store.autoFold) {
        unfocusedSince.reset();
        return;
    }
    try {
        if (windowManager.isFocused() || !windowManager.isVisible()) {
            unfocusedSince.reset();
            return;
        }
    } catch (const std::exception &) {
        // When the window's focus cannot be read, it is treated as focused, so the window does not
        // fold on a guess.
        unfocusedSince.reset();
        return;
    }
    const Instant now = Clock::now();
    if (!unfocusedSince) unfocusedSince = now;
    // The cast drops fractions: with a limit of 5, a wait of 4.9 seconds counts as 4 and does not
    // fold yet.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - *unfocusedSince).count() >= autoFoldSeconds) {
        // Cleared before the fold starts, so a failed fold is tried again only after another full
        // wait, not on the next tick.
        unfocusedSince.reset();
        launch(collapse());
    }
}

QCoro::Task<> QuillnestHomeState::togglePinned() {
    const bool next = !pinned;
    // The window comes first: if this throws, neither the state nor the store has changed, and the
    // button still shows the truth.
    windowManager.setAlwaysOnTop(next);
    pinned = next;
    store.pinned = next;
    auto saving = saveInBackground(store);
    Q_UNUSED(saving);
    rebuild();
    // Makes this function a coroutine, so that an exception above reaches run through the task.
    co_return;
}

QCoro::Task<> QuillnestHomeState::refresh() {
    if (m_discovery) co_await m_discovery->refresh();
}

// Both steps are optional. A host that fails the call does not keep the pin state from being
// applied afterwards.
QCoro::Task<> QuillnestHomeState::initializeDesktop() {
    QPointer self(this);
    try {
        co_await channel::call(channel, QStringLiteral("initializeDesktop"));
    } catch (const std::exception &) {}
    if (!self) co_return;
    try {
        windowManager.setAlwaysOnTop(pinned);
    } catch (const std::exception &) {}
}

QCoro::Task<> QuillnestHomeState::exitApp() {
    // Locals only: the screen may go away while this waits.
    LocalStore &records = store;
    LanEngine *engine = m_engine;
    platform::WindowManager &window = windowManager;
    // The order matters: if saving fails, the exception leaves the engine running and the window
    // open, and run shows the reason. The window is destroyed last.
    co_await records.save();
    if (engine) co_await engine->close();
    window.destroy();
}

// closing stays set while the question is open, which refuses a second request and stops the
// automatic fold. An unset updateInProgress counts as no update.
QCoro::Task<> QuillnestHomeState::requestClose() {
    if (closing || collapsing || (updateInProgress && updateInProgress())) co_return;
    closing = true;
    unfocusedSince.reset();
    rebuild();
    QPointer self(this);
    // The state is passed as a parameter because parameters live in the coroutine's frame, while a
    // capture would live in the lambda object.
    co_await run([](QuillnestHomeState *home) -> QCoro::Task<> {
        QPointer self(home);
        // Copied, so that the question and the plan use the same setting even if the store changes
        // while the user decides.
        const QString behavior = home->store.closeBehavior;
        std::optional<CloseChoiceResult> choice;
        if (const auto question = homeCloseQuestion(behavior)) {
            choice =
                co_await showWindowCloseChoice(home->closeChoice(), question->canRemember, question->hasSideHandle);
            // A question left without an answer gives up the close; the window stays as it was.
            if (!self || !choice) co_return;
        }
        const ClosePlan plan = homeClosePlan(behavior, home->folded, choice);
        // Stored before the action, because an exit would leave no later moment for it.
        if (plan.remember) co_await home->store.setCloseBehavior(*plan.remember);
        if (!self) co_return;
        if (plan.action == CloseAction::collapse) {
            Q_EMIT home->closeDialogsRequested();
            co_await home->collapse();
        } else if (plan.action == CloseAction::exitApp) {
            co_await home->exitApp();
        }
    }(this));
    if (!self) co_return;
    closing = false;
    rebuild();
}

QCoro::Task<> QuillnestHomeState::settings() {
    if (settingsOpen) co_return;
    // Set before the first wait, so a second call during the channel request is refused.
    setSettingsOpen(true);
    QPointer self(this);
    // Stays empty when the state could not be read. The dialog opens all the same and is told that
    // the value is unknown.
    std::optional<bool> launch;
    try {
        launch = co_await channel::call(channel, QStringLiteral("launchAtLogin")) == channel::Value(true);
    } catch (const std::exception &) {
        if (self) notify(QStringLiteral("无法读取开机启动状态"));
    }
    if (self) co_await m_settings->showDialog(launch);
    if (!self) co_return;
    // Time spent in the dialog must not count towards the automatic fold.
    unfocusedSince.reset();
    setSettingsOpen(false);
}

// Runs when the host sends "reopen", so `folded` is set directly instead of asking the host
// through collapse. Window errors are swallowed so that the handler still replies.
void QuillnestHomeState::reopen() {
    folded = false;
    rebuild();
    try {
        windowManager.show();
        windowManager.focus();
    } catch (const std::exception &) {}
}

// An edge that is not text clears dockEdge, and only a real true sets dockNear, so an incomplete
// message resets the state instead of keeping old values.
void QuillnestHomeState::applyDockState(const channel::Value &state) {
    const channel::Value &edge = state["edge"];
    dockEdge = edge.isString() ? std::optional(edge.toString()) : std::nullopt;
    dockNear = state["near"] == channel::Value(true);
    rebuild();
}

// The models are brought up to date before the signal, so that whoever reacts to changed already
// reads the new rows.
void QuillnestHomeState::rebuild() {
    m_friends.rebuild(store.peerList(), m_search, selectedId());
    m_messages.show(selected);
    Q_EMIT changed();
}

void QuillnestHomeState::sendText() {
    Peer *peer = selected;
    const QString text = m_composer;
    // Blank text is ignored, but other text is sent untrimmed, with its spaces and line breaks.
    if (!peer || text.trimmed().isEmpty()) return;
    setComposerText(QString());
    unsentTexts.remove(peer->id);
    if (m_engine) launch(m_engine->sendText(*peer, text));
    bottom();
}

QCoro::Task<> QuillnestHomeState::chooseFiles(bool folder) {
    // Fixed before the dialog opens: selecting someone else meanwhile does not redirect the files.
    Peer *peer = selected;
    if (!peer || sending) co_return;
    QPointer self(this);
    LanEngine *engine = m_engine;
    std::optional<QString> failure;
    try {
        QStringList paths;
        if (folder) {
            if (const auto chosen = co_await m_files->pickFolder()) paths << *chosen;
        } else if (m_chooser) {
            paths = co_await m_chooser->chooseFiles(QStringLiteral("发送"));
        }
        if (self && !paths.isEmpty() && engine) {
            // Set only once there is something to send. A cancelled dialog yields no paths and
            // never shows the sending state.
            setSending(true);
            co_await engine->sendPaths(*peer, paths, folder);
            if (self) bottom();
        }
    } catch (const std::exception &error) {
        failure = failureText(error);
    }
    if (!self) co_return;
    if (failure) notify(*failure);
    setSending(false);
}

QCoro::Task<> QuillnestHomeState::dropFiles(QStringList paths) {
    Peer *peer = selected;
    if (!peer || sending || paths.isEmpty()) co_return;
    QPointer self(this);
    LanEngine *engine = m_engine;
    // Set directly rather than through the setters, so both changes share one rebuild.
    sending = true;
    dragOver = false;
    rebuild();
    co_await run(sendEach(engine, *peer, std::move(paths)));
    if (!self) co_return;
    setSending(false);
    bottom();
}

QCoro::Task<> QuillnestHomeState::cardAction(Peer &peer, ChatMessage &message, QString key) {
    LanEngine *engine = m_engine;
    // Opening needs only the saved file, so it works without an engine. The remaining keys need
    // one, and an unknown key does nothing.
    if (key == u"open" || key == u"reveal") {
        if (!message.savedPath) co_return;
        co_await m_files->open(*message.savedPath, key == u"reveal");
        co_return;
    }
    if (!engine) co_return;
    if (key == u"receive" || key == u"resume")
        co_await engine->receive(peer, message);
    else if (key == u"reject")
        co_await engine->setTransferState(peer, message, MessageState::rejected);
    else if (key == u"pause")
        co_await engine->setTransferState(peer, message, MessageState::paused);
    else if (key == u"cancel")
        co_await engine->setTransferState(peer, message, MessageState::cancelled);
}

QCoro::Task<> QuillnestHomeState::saveAlias(Peer &peer, QString alias) {
    peer.alias = alias.trimmed();
    QPointer self(this);
    if (m_engine)
        co_await m_engine->commit();
    else
        co_await store.save();
    // Reached only when the save succeeded; a failure goes to the caller instead. An alias of
    // spaces has been trimmed to empty by then.
    if (self) Q_EMIT aliasSaved();
}

// The namespace is needed because this member hides the free function of the same name; sendsOnKey
// below is written so for the same reason.
int QuillnestHomeState::onlineCount() const { return qn::onlineCount(store.peerList()); }

// The early return for an unchanged text keeps a two-way binding with the input field from echoing
// back and forth.
void QuillnestHomeState::setComposerText(const QString &text) {
    if (text == m_composer) return;
    m_composer = text;
    Q_EMIT composerTextChanged();
}

void QuillnestHomeState::setSearchText(const QString &text) {
    if (text == m_search) return;
    m_search = text;
    Q_EMIT searchTextChanged();
    rebuild();
}

void QuillnestHomeState::setSending(bool value) {
    if (value == sending) return;
    sending = value;
    rebuild();
}

void QuillnestHomeState::setSettingsOpen(bool value) {
    if (value == settingsOpen) return;
    settingsOpen = value;
    rebuild();
}

void QuillnestHomeState::setDragOver(bool value) {
    if (value == dragOver) return;
    dragOver = value;
    rebuild();
}

bool QuillnestHomeState::reduceMotion() { return platform::reduceMotion(); }

void QuillnestHomeState::selectPeer(const QString &peerId) { select(store.peer(peerId)); }

// Not started through launch, because chooseFiles reports its failures itself.
void QuillnestHomeState::chooseTool(bool folder) {
    auto choosing = chooseFiles(folder);
    Q_UNUSED(choosing);
}

void QuillnestHomeState::dropUrls(const QList<QUrl> &urls) {
    // Only items of this machine's file system can be sent.
    QStringList paths;
    for (const QUrl &url : urls)
        if (url.isLocalFile()) paths << url.toLocalFile();
    if (paths.isEmpty()) {
        // dropFiles returns at once for an empty list and would leave the drop highlight on.
        setDragOver(false);
        return;
    }
    auto dropping = dropFiles(std::move(paths));
    Q_UNUSED(dropping);
}

void QuillnestHomeState::messageAction(const QString &messageId, const QString &key) {
    Peer *peer = selected;
    ChatMessage *message = peer ? peer->message(messageId) : nullptr;
    // The key comes from the screen, and the message may have changed state since the button was
    // drawn, so it is checked against the actions allowed now.
    if (!message || !MessagesModel::actionsOf(*message).contains(key)) return;
    launch(cardAction(*peer, *message, key));
}

bool QuillnestHomeState::sendsOnKey(int key, int modifiers, bool autoRepeat, bool composing) {
    return qn::sendsOnKey(key, Qt::KeyboardModifiers(modifiers), autoRepeat, composing);
}

void QuillnestHomeState::saveAliasTool(const QString &peerId, const QString &alias) {
    if (Peer *peer = store.peer(peerId)) launch(saveAlias(*peer, alias));
}

void QuillnestHomeState::openRecords() { m_records.show(selected); }

void QuillnestHomeState::revealRecord(const QString &messageId) {
    const ChatMessage *message = selected ? selected->message(messageId) : nullptr;
    if (!message || !message->savedPath) return;
    launch(m_files->open(*message->savedPath, true));
}

// A folder is shown with a closing slash and no size, as in "docs/"; a file keeps its path and
// gets a formatted size. An unknown message gives an empty list.
QVariantList QuillnestHomeState::folderEntries(const QString &messageId) const {
    QVariantList rows;
    const ChatMessage *message = selected ? selected->message(messageId) : nullptr;
    if (!message) return rows;
    rows.reserve(qsizetype(message->entries.size()));
    for (const ManifestEntry &entry : message->entries)
        rows.push_back(QVariantMap{{QStringLiteral("path"), entry.directory ? entry.path + u'/' : entry.path},
                                   {QStringLiteral("directory"), entry.directory},
                                   {QStringLiteral("size"), entry.directory ? QString() : bytes(entry.size)}});
    return rows;
}

void QuillnestHomeState::pinTool() { launch(togglePinned()); }

void QuillnestHomeState::foldTool() { launch(collapse()); }

void QuillnestHomeState::refreshTool() { launch(refresh()); }

void QuillnestHomeState::windowDrag() {
    try {
        windowManager.startDragging();
    } catch (const std::exception &) {}
}

// collapse toggles, so from the folded state this opens the window.
void QuillnestHomeState::dockOpen() { launch(collapse()); }

// Sent without waiting for a reply, like the hover message below.
void QuillnestHomeState::dockDrag() { channel.notify(QStringLiteral("drag")); }

void QuillnestHomeState::dockHover(bool hovered) { channel.notify(QStringLiteral("hover"), hovered); }

// Goes straight to saving and closing, without the question requestClose may ask.
void QuillnestHomeState::dockExit() { launch(exitApp()); }

void QuillnestHomeState::settingsTool() {
    auto showing = settings();
    Q_UNUSED(showing);
}

void QuillnestHomeState::setSuite(SuiteService *suite) {
    if (suite == m_suite) return;
    m_suite = suite;
    rebuild();
}

void QuillnestHomeState::updateTool() {
    if (m_suite && !m_suite->installing) launch(m_suite->install());
}

// Acts on the first call only, so the host is asked to set up the desktop once and a start-up
// notice is not repeated.
void QuillnestHomeState::firstFrame() {
    if (m_firstFrameSeen) return;
    m_firstFrameSeen = true;
    auto initializing = initializeDesktop();
    Q_UNUSED(initializing);
    if (m_notice) notify(*m_notice);
}

} // namespace qn
