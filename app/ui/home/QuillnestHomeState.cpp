#include "ui/home/QuillnestHomeState.h"

#include "ui/common/Labels.h"
#include "ui/settings/SettingsState.h"
#include "core/UserError.h"
#include "core/engine/LanEngine.h"
#include "core/web/WebShare.h"
#include "embedder/ChannelTasks.h"
#include "embedder/FileChooser.h"
#include "embedder/LinuxServices.h"
#include "services/discovery/LanDiscovery.h"
#include "services/native_files/NativeFiles.h"


namespace qn {

namespace {

} // namespace

QString QuillnestHomeState::failureText(const std::exception &error) {
    QString text = errorText(error);
    if (text.isEmpty())
        if (auto *reply = dynamic_cast<const channel::ChannelError *>(&error)) text = reply->code();
    return text;
}

namespace {

// A save started without waiting for it; its failure has nobody to tell.
QCoro::Task<> saveInBackground(LocalStore &store) {
    try {
        co_await store.save();
    } catch (const std::exception &) {}
}

} // namespace

QuillnestHomeState::QuillnestHomeState(LocalStore &store, channel::MethodChannel &channel,
                                       platform::WindowManager &windowManager, QObject *parent)
    : QObject(parent), store(store), channel(channel), windowManager(windowManager), m_channelAlive(&channel),
      m_direct(new DirectConnect(*this)), m_webShare(new WebShareState(*this)), m_conversation(new ConversationState(*this)), m_fold(new FoldState(*this)),
      m_alerts(new MessageAlerts(*this)) {
    pinned = store.pinned;
    // Showing the window, or leaving it, may make a conversation read.
    connect(&windowManager, &platform::WindowManager::activeChanged, this, &QuillnestHomeState::rebuild);

    channel.setHandler([this](const channel::MethodCall &call, channel::Reply reply) {
        if (call.method == u"reopen") {
            m_fold->reopen();
            reply.success();
        } else if (call.method == u"dockState") {
            m_fold->applyDockState(call.argument);
            reply.success();
        } else if (call.method == u"notice") {
            // A line the launch has for the user (the installation says where it put the app): it comes first, and
            // what start-up showed meanwhile comes again after it.
            if (call.argument.isString() && !call.argument.toString().isEmpty()) {
                if (!m_snack.isEmpty()) m_snacks.emplace_front(m_snack, snackDuration);
                m_snacks.emplace_front(call.argument.toString(), snackDuration);
                nextSnack();
            }
            reply.success();
        } else {
            reply.notImplemented();
        }
    });

    m_snackTimer.setSingleShot(true);
    m_snackTimer.setInterval(snackDuration);
    connect(&m_snackTimer, &QTimer::timeout, this, &QuillnestHomeState::nextSnack);

    m_friends.rebuild(store.peerList(), m_search, {});
    m_alerts->update();
    m_files = std::make_unique<NativeFiles>();
    m_settings = std::make_unique<SettingsState>(*this);
}

QuillnestHomeState::~QuillnestHomeState() {
    m_settings.reset(); // ends a settings() still waiting, before the rest of the state goes
    m_fold->autoFoldTimer.stop();
    m_snackTimer.stop();
    if (m_channelAlive) channel.setHandler({});
}

void QuillnestHomeState::setFileChooser(platform::FileChooser *chooser) {
    m_chooser = chooser;
    m_files = std::make_unique<NativeFiles>(chooser);
}

void QuillnestHomeState::setEngine(LanEngine *engine) {
    if (m_engine) disconnect(m_engine, nullptr, this, nullptr);
    m_engine = engine;
    m_webShare->setEngine(engine);
    if (!engine) return;
    connect(engine, &LanEngine::changes, this, &QuillnestHomeState::rebuild);
    connect(engine, &LanEngine::notices, this, [this](const QString &text) { notify(text); });
    connect(engine, &LanEngine::arrived, m_alerts, &MessageAlerts::arrived);
}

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

void QuillnestHomeState::launch(QCoro::Task<> action) {
    auto running = run(std::move(action));
    Q_UNUSED(running);
}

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
        m_snackTimer.start(m_snacks.front().second);
        m_snacks.pop_front();
    }
    Q_EMIT snackChanged();
}

void QuillnestHomeState::select(Peer *peer) {
    Peer *const from = selected;
    if (!peer || (selected && selected->id == peer->id))
        selected = nullptr;
    else
        selected = peer;
    m_conversation->switchFriend(from, selected);
    rebuild();
    m_conversation->bottom();
}

QCoro::Task<> QuillnestHomeState::togglePinned() {
    const bool next = !pinned;
    windowManager.setAlwaysOnTop(next);
    pinned = next;
    store.pinned = next;
    auto saving = saveInBackground(store);
    Q_UNUSED(saving);
    rebuild();
    co_return;
}

QCoro::Task<> QuillnestHomeState::refresh() {
    if (m_discovery) co_await m_discovery->refresh();
}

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
    m_alerts->closeAll();
    if (WebShare *share = m_webShare->share()) co_await share->stop();
    co_await records.save();
    if (engine) co_await engine->close();
    window.destroy();
}

QCoro::Task<> QuillnestHomeState::requestClose() {
    if (closing || m_fold->collapsing || (updateInProgress && updateInProgress())) co_return;
    closing = true;
    m_fold->unfocusedSince.reset();
    rebuild();
    QPointer self(this);
    co_await run([](QuillnestHomeState *home) -> QCoro::Task<> {
        QPointer self(home);
        const QString behavior = home->store.closeBehavior;
        std::optional<CloseChoiceResult> choice;
        if (const auto question = homeCloseQuestion(behavior)) {
            choice =
                co_await showWindowCloseChoice(home->closeChoice(), question->canRemember, question->hasSideHandle);
            if (!self || !choice) co_return;
        }
        const ClosePlan plan = homeClosePlan(behavior, home->m_fold->folded, choice);
        if (plan.remember) co_await home->store.setCloseBehavior(*plan.remember);
        if (!self) co_return;
        if (plan.action == CloseAction::collapse) {
            Q_EMIT home->closeDialogsRequested();
            co_await home->m_fold->collapse();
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
    setSettingsOpen(true);
    QPointer self(this);
    std::optional<bool> launch;
    try {
        launch = co_await channel::call(channel, QStringLiteral("launchAtLogin")) == channel::Value(true);
    } catch (const std::exception &) {
        if (self) notify(QStringLiteral("无法读取开机启动状态"));
    }
    if (self) co_await m_settings->showDialog(launch);
    if (!self) co_return;
    m_fold->unfocusedSince.reset();
    setSettingsOpen(false);
}

void QuillnestHomeState::rebuild() {
    m_alerts->markVisibleRead();
    m_friends.rebuild(store.peerList(), m_search, selectedId());
    m_conversation->show(selected);
    Q_EMIT changed();
    m_alerts->update();
}

QCoro::Task<> QuillnestHomeState::saveAlias(Peer &peer, QString alias) {
    peer.alias = alias.trimmed();
    QPointer self(this);
    if (m_engine)
        co_await m_engine->commit();
    else
        co_await store.save();
    if (self) Q_EMIT aliasSaved();
}

int QuillnestHomeState::selectedWaitingOffers() const {
    if (!selected) return 0;
    int waiting = 0;
    for (const auto &message : selected->messages)
        waiting += !message->mine && !message->isText() && message->state == MessageState::pending ? 1 : 0;
    return waiting;
}

int QuillnestHomeState::onlineCount() const { return qn::onlineCount(store.peerList()); }

void QuillnestHomeState::setSearchText(const QString &text) {
    if (text == m_search) return;
    m_search = text;
    Q_EMIT searchTextChanged();
    rebuild();
}

void QuillnestHomeState::setSettingsOpen(bool value) {
    if (value == settingsOpen) return;
    settingsOpen = value;
    rebuild();
}

bool QuillnestHomeState::reduceMotion() { return platform::reduceMotion(); }

void QuillnestHomeState::selectPeer(const QString &peerId) { select(store.peer(peerId)); }

void QuillnestHomeState::saveAliasTool(const QString &peerId, const QString &alias) {
    if (Peer *peer = store.peer(peerId)) launch(saveAlias(*peer, alias));
}

void QuillnestHomeState::openRecords() { m_records.show(selected); }

void QuillnestHomeState::revealRecord(const QString &messageId) {
    const ChatMessage *message = selected ? selected->message(messageId) : nullptr;
    if (!message || !message->savedPath) return;
    launch(m_files->open(*message->savedPath, true));
}

void QuillnestHomeState::pinTool() { launch(togglePinned()); }

void QuillnestHomeState::refreshTool() { launch(refresh()); }

void QuillnestHomeState::windowDrag() {
    try {
        windowManager.startDragging();
    } catch (const std::exception &) {}
}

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

void QuillnestHomeState::firstFrame() {
    if (m_firstFrameSeen) return;
    m_firstFrameSeen = true;
    store.primeCache();
    auto initializing = initializeDesktop();
    Q_UNUSED(initializing);
    if (m_notice) notify(*m_notice);
}

} // namespace qn
