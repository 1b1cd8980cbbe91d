/*
 * Folds and unfolds the window through the host and folds it by itself after a spell without
 * focus. Requests go through collapse(), which toggles: it asks the host for the opposite state
 * and adopts it only once the call succeeds. The timer, the fold tool and the handle all use that
 * path, while reopen() sets the unfolded state directly.
 */
#include "ui/dock/FoldState.h"

#include "embedder/ChannelTasks.h"
#include "embedder/WindowManager.h"
#include "ui/conversation/ConversationState.h"
#include "ui/home/QuillnestHomeState.h"

#include <QPointer>

namespace qn {

FoldState::FoldState(QuillnestHomeState &home) : QObject(&home), home(home) {
    connect(&home, &QuillnestHomeState::changed, this, &FoldState::changed);
    autoFoldTimer.setInterval(autoFoldInterval);
    connect(&autoFoldTimer, &QTimer::timeout, this, &FoldState::autoFoldTick);
    autoFoldTimer.start();
}

FoldState::~FoldState() { autoFoldTimer.stop(); }

QCoro::Task<> FoldState::collapse() {
    if (collapsing) co_return;
    collapsing = true;
    home.rebuild();
    // Fixed before the wait, so a reopen() in between cannot alter what this call asked for.
    const bool target = !folded;
    // Nothing stays open above the workspace while only the handle shows.
    if (target) Q_EMIT home.closeDialogsRequested();
    QPointer self(this);
    try {
        co_await channel::call(home.channel, QStringLiteral("fold"), target);
    } catch (...) {
        // The flag must be cleared on failure, or every later fold would be ignored. The exception
        // then goes on to whoever awaits the task.
        if (self) {
            collapsing = false;
            home.rebuild();
        }
        throw;
    }
    if (!self) co_return;
    folded = target;
    collapsing = false;
    home.rebuild();
}

void FoldState::autoFoldTick() {
    const ConversationState &conversation = *home.conversation();
    // Each of these restarts the wait: the idle time counts from the first quiet tick after them.
    if (folded || collapsing || home.settingsOpen || panelOpen || home.closing || conversation.sending ||
        conversation.dragOver || !home.store.autoFold) {
        unfocusedSince.reset();
        return;
    }
    try {
        if (home.windowManager.isFocused() || !home.windowManager.isVisible()) {
            unfocusedSince.reset();
            return;
        }
    } catch (const std::exception &) {
        // When the window state cannot be read, it is treated as in use and not folded.
        unfocusedSince.reset();
        return;
    }
    const Instant now = Clock::now();
    if (!unfocusedSince) unfocusedSince = now;
    // The cast drops fractions, so 4.9 s counts as 4 and the fold comes on the first tick at 5 s
    // or later.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - *unfocusedSince).count() >= autoFoldSeconds) {
        unfocusedSince.reset();
        home.launch(collapse());
    }
}

void FoldState::reopen() {
    folded = false;
    home.rebuild();
    // The unfolded state already stands by now, so a window call that throws does not undo it.
    try {
        home.windowManager.show();
        home.windowManager.focus();
    } catch (const std::exception &) {}
}

void FoldState::applyDockState(const channel::Value &state) {
    const channel::Value &edge = state["edge"];
    // Anything but a string means no edge, which the screen reads as "".
    dockEdge = edge.isString() ? std::optional(edge.toString()) : std::nullopt;
    dockNear = state["near"] == channel::Value(true);
    home.rebuild();
}

void FoldState::setPanelOpen(bool open) {
    if (open == panelOpen) return;
    panelOpen = open;
    if (open) unfocusedSince.reset();
    Q_EMIT changed();
    if (!open) home.rebuild(); // the conversation is in view again, and may now be read
}

void FoldState::foldTool() { home.launch(collapse()); }

// The same toggle as the fold tool: it unfolds because the handle is used while folded.
void FoldState::dockOpen() { home.launch(collapse()); }

void FoldState::dockDrag() { home.channel.notify(QStringLiteral("drag")); }

void FoldState::dockHover(bool hovered) { home.channel.notify(QStringLiteral("hover"), hovered); }

void FoldState::dockExit() { home.launch(home.exitApp()); }

} // namespace qn
