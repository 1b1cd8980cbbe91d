#pragma once

#include "host/docking/Geometry.h"

#include <QImage>
#include <QQuickWindow>

#include <memory>

class QQmlEngine;

namespace qn::host {

class CollapseScene;

// The window the fold animation plays in: laid over the full window and the handle's place, above everything,
// click-through, transparent around what it draws. It plays once from when it is shown.
class CollapseOverlay : public QQuickWindow {
    Q_OBJECT

public:
    // picture: the full window's content, which fills from (y-up desktop coordinates) at the start; full: the whole
    // window with its frame; target: the handle's place. Null when the scene cannot be made.
    static std::unique_ptr<CollapseOverlay> create(const QImage &picture, const Rect &full, const Rect &from,
                                                   const Rect &target, qreal primaryHeight);
    ~CollapseOverlay() override;

    // Shows the overlay without activating it and starts the animation: its time 0 is now.
    void play();

private:
    CollapseOverlay();

    std::unique_ptr<QQmlEngine> m_engine;
    CollapseScene *m_scene = nullptr; // owned by this window
    QQuickItem *m_root = nullptr;
};

} // namespace qn::host
