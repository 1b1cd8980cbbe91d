#pragma once

#include "core/Clock.h"
#include "embedder/MethodChannel.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <optional>

namespace qn {

class QuillnestHomeState;

// Folding the window to its handle and back: the fold in flight, the folded state, the host's report on where the
// handle sits, the handle's own actions and the auto-fold timer, which folds the window once it has been left
// alone for 5 s (never while a panel, a close, a send or a drag is under way). Owned by the home state.
class FoldState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the home state")

    Q_PROPERTY(bool collapsing READ isCollapsing NOTIFY changed)
    Q_PROPERTY(bool folded READ isFolded NOTIFY changed)
    Q_PROPERTY(QString dockEdge READ dockEdgeText NOTIFY changed) // "" when the handle floats
    Q_PROPERTY(bool dockNear READ isDockNear NOTIFY changed)
    // Any panel or dialog open above the workspace (the screens report it): auto-fold waits for it to close.
    Q_PROPERTY(bool panelOpen READ isPanelOpen WRITE setPanelOpen NOTIFY changed)

public:
    static constexpr int autoFoldInterval = 500; // ms
    static constexpr int autoFoldSeconds = 5;

    // Starts the auto-fold timer.
    explicit FoldState(QuillnestHomeState &home);
    ~FoldState() override;

    QuillnestHomeState &home;
    bool collapsing = false;
    bool folded = false;
    bool panelOpen = false;
    QTimer autoFoldTimer;
    std::optional<Instant> unfocusedSince;
    std::optional<QString> dockEdge;
    bool dockNear = false;

    // Asks the host to fold (or unfold) and flips `folded` once it has answered. Ignored while one is in flight.
    // A fold first closes every panel above the workspace.
    QCoro::Task<> collapse();
    // One tick of the auto-fold timer.
    void autoFoldTick();
    // The host's calls: "reopen" (shown again at once) and "dockState".
    void reopen();
    void applyDockState(const channel::Value &state);

    // For the screen: the fold tool and the handle's actions.
    Q_INVOKABLE void foldTool();
    Q_INVOKABLE void dockOpen();
    Q_INVOKABLE void dockDrag();
    Q_INVOKABLE void dockHover(bool hovered);
    Q_INVOKABLE void dockExit();

    bool isCollapsing() const { return collapsing; }
    bool isFolded() const { return folded; }
    QString dockEdgeText() const { return dockEdge.value_or(QString()); }
    bool isDockNear() const { return dockNear; }
    bool isPanelOpen() const { return panelOpen; }
    void setPanelOpen(bool open);

Q_SIGNALS:
    void changed();
};

} // namespace qn
