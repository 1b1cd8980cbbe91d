/*
 * Carries out the window service's commands on the main window and passes the window's signals on
 * as the service's own. Commands reach the window through window(), which throws once it has been
 * destroyed, while the two state queries answer false instead. prepare() sets up size, state and
 * look without showing anything; show() then places a hidden window before making it visible.
 */
#include "host/platform/linux/LinuxWindowManager.h"

#include "host/MainWindow.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

#include <stdexcept>

namespace qn::host {

LinuxWindowManager::LinuxWindowManager(MainWindow *window) : m_window(window) {
    connect(window, &MainWindow::closeRequested, this, &WindowManager::closeRequested);
    connect(window, &QWindow::activeChanged, this, &WindowManager::activeChanged);
    // Changes of visibility and window state are reported as activeChanged as well, so a listener
    // has one signal after which to ask isFocused() and isVisible() again.
    connect(window, &QWindow::visibleChanged, this, &WindowManager::activeChanged);
    connect(window, &QWindow::windowStateChanged, this, &WindowManager::activeChanged);
}

MainWindow &LinuxWindowManager::window() const {
    if (!m_window) throw std::runtime_error("the main window is gone");
    return *m_window;
}

void LinuxWindowManager::prepare(const platform::WindowOptions &options) {
    MainWindow &w = window();
    if (options.normalTitleBar) w.setFlags((w.flags() & ~Qt::FramelessWindowHint) | Qt::Window);
    // The options only take states away. A window both maximized and minimized, with only restore
    // set, stays maximized.
    Qt::WindowStates states = w.windowStates();
    if (options.leaveFullScreen) states &= ~Qt::WindowFullScreen;
    if (options.unmaximize) states &= ~Qt::WindowMaximized;
    if (options.restore) states &= ~Qt::WindowMinimized;
    w.setWindowStates(states);
    w.resize(options.width, options.height);
    if (options.centerOnPointerScreen) {
        const QScreen *screen = QGuiApplication::screenAt(QCursor::pos());
        // The pointer can be on no known screen; the window's own screen and then the primary one
        // stand in, and with none the position is left alone.
        if (!screen) screen = w.screen() ? w.screen() : QGuiApplication::primaryScreen();
        if (screen) {
            const QRect area = screen->availableGeometry().isValid() ? screen->availableGeometry() : screen->geometry();
            // Uses the requested size, not the window's current one. On a 1920x1040 area at the
            // origin the centre is (959, 519), so an 800x600 window goes to (559, 219).
            w.setPosition(area.center() - QPoint(options.width / 2, options.height / 2));
        }
    }
    w.setMinimumSize(QSize(options.minimumWidth, options.minimumHeight));
    const QColor background(options.background);
    if (background.isValid()) w.setColor(background);
    w.setTitle(options.title);
}

void LinuxWindowManager::show() {
    MainWindow &w = window();
    // Only the minimized bit is cleared, so a maximized window comes back maximized.
    if (w.windowStates() & Qt::WindowMinimized) w.setWindowStates(w.windowStates() & ~Qt::WindowMinimized);
    // In its place before it first appears, whatever the start-up is doing meanwhile.
    if (!w.isVisible()) w.placeInitially();
    w.show();
}

void LinuxWindowManager::focus() {
    MainWindow &w = window();
    w.raise();
    w.requestActivate();
}

void LinuxWindowManager::minimize() { window().showMinimized(); }

void LinuxWindowManager::setAlwaysOnTop(bool above) { window().setFlag(Qt::WindowStaysOnTopHint, above); }

void LinuxWindowManager::setPreventClose(bool prevent) { window().setPreventClose(prevent); }

void LinuxWindowManager::destroy() { window().destroyForGood(); }

void LinuxWindowManager::startDragging() { window().startMove(); }

bool LinuxWindowManager::isFocused() const { return m_window && m_window->isActive(); }

bool LinuxWindowManager::isVisible() const { return m_window && m_window->isVisible(); }

void LinuxWindowManager::setTitle(const QString &title) { window().setTitle(title); }

} // namespace qn::host
