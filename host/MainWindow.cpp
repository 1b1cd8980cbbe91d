#include "host/MainWindow.h"

#include "host/AppDelegate.h"
#include "host/CollapseOverlay.h"
#include "host/HostChannel.h"
#include "host/LoginItem.h"
#include "host/install/UpdateInstaller.h"
#include "host/docking/DockGeometry.h"
#include "host/docking/QtCoordinates.h"
#include "host/platform/linux/LinuxFileChooser.h"
#include "host/platform/linux/LinuxWindowManager.h"
#include "host/platform/linux/X11Desktop.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPlatformSurfaceEvent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QRegion>
#include <QScreen>
#include <QSurfaceFormat>
#include <QUuid>

namespace qn::host {

namespace {

constexpr int kDockInterval = 120; // ms

} // namespace

MainWindow::MainWindow(AppDelegate *delegate)
    : m_delegate(delegate), m_docking(*this), m_session(QUuid::createUuid().toString(QUuid::WithoutBraces)),
      m_savedBackground(QColor(0xFA, 0xFA, 0xF8)), m_settings(QStringLiteral("mossgrid"), QStringLiteral("quillnest")) {
    // An alpha channel, so the folded handle can be transparent around its rounded content.
    QSurfaceFormat surface = format();
    surface.setAlphaBufferSize(8);
    setFormat(surface);
}

MainWindow::~MainWindow() {
    m_dockTimer.stop();
    // The library's items live in this window's content item and were made by this engine: delete them first.
    const auto children = contentItem()->childItems();
    for (QQuickItem *child : children) delete child;
    if (m_channel) m_channel->setHandler({});
}

void MainWindow::awake() {
    const QRect before = geometry();
    m_engine = std::make_unique<QQmlEngine>();
    m_engine->setIncubationController(incubationController());
    setGeometry(before); // hosting the engine must not move or resize the window

    m_windowManager = std::make_unique<LinuxWindowManager>(this);
    m_deviceInfo = std::make_unique<platform::LinuxDeviceInfo>();
    m_packageInfo = std::make_unique<platform::LinuxPackageInfo>(bundlePath(), QCoreApplication::applicationVersion());
    m_folders = std::make_unique<platform::LinuxStandardFolders>();

    m_channel = std::make_unique<channel::MethodChannel>(QString::fromLatin1(channel::kWindowChannel));
    m_appChannel = std::make_unique<channel::MethodChannel>(QString::fromLatin1(channel::kWindowChannel));
    channel::MethodChannel::link(*m_channel, *m_appChannel);
    m_channel->setHandler(hostHandler(QPointer<QObject>(this), this));

    m_uiHost.engine = m_engine.get();
    m_uiHost.surface = contentItem();
    m_uiHost.channel = m_appChannel.get();
    m_uiHost.services.windowManager = m_windowManager.get();
    m_uiHost.services.deviceInfo = m_deviceInfo.get();
    m_uiHost.services.packageInfo = m_packageInfo.get();
    m_uiHost.services.folders = m_folders.get();
    m_fileChooser = std::make_unique<LinuxFileChooser>(this);
    m_uiHost.services.fileChooser = m_fileChooser.get();

    wireRegistry();
    m_dockTimer.setInterval(kDockInterval);
    connect(&m_dockTimer, &QTimer::timeout, this, [window = QPointer(this)] {
        if (window) window->m_docking.tick();
    });
    connect(this, &QWindow::visibilityChanged, this, &MainWindow::updateDockTimer);
    updateDockTimer();
}

void MainWindow::updateDockTimer() {
    const Visibility now = visibility();
    if (m_destroying || now == QWindow::Hidden || now == QWindow::Minimized)
        m_dockTimer.stop();
    else if (!m_dockTimer.isActive())
        m_dockTimer.start();
}

void MainWindow::reopen() {
    fold(false);
    if (windowStates() & Qt::WindowMinimized) setWindowStates(windowStates() & ~Qt::WindowMinimized);
    show();
    raise();
    requestActivate();
    if (m_channel) m_channel->notify(QStringLiteral("reopen"));
}

void MainWindow::destroyForGood() {
    m_destroying = true;
    m_dockTimer.stop();
    close();
    QCoreApplication::quit();
}

bool MainWindow::startMove() {
    // Qt may still think the button is down after the window manager's move took the pointer and ended: a drag that
    // starts then would be a move with no button, following the pointer until the next click. The X server knows.
    if (x11::buttonDown() == false) return false;
    // A system move lets the window manager follow the pointer; without one we follow it ourselves until release.
    if (startSystemMove()) return true;
    m_manualMove = true;
    m_moveOffset = QCursor::pos() - position();
    return true;
}

bool MainWindow::event(QEvent *event) {
    // Until the first frame is drawn the X server shows the window's own background: make it ours, not black.
    if (event->type() == QEvent::PlatformSurface &&
        static_cast<QPlatformSurfaceEvent *>(event)->surfaceEventType() == QPlatformSurfaceEvent::SurfaceCreated &&
        color().alpha() == 255)
        x11::setBackground(winId(), color().rgb());
    if (event->type() == QEvent::Close && m_preventClose && !m_destroying) {
        event->ignore();
        emit closeRequested();
        return true;
    }
    return QQuickWindow::event(event);
}

void MainWindow::mouseMoveEvent(QMouseEvent *event) {
    QQuickWindow::mouseMoveEvent(event);
    if (m_manualMove) setPosition(event->globalPosition().toPoint() - m_moveOffset);
}

void MainWindow::mouseReleaseEvent(QMouseEvent *event) {
    m_manualMove = false;
    QQuickWindow::mouseReleaseEvent(event);
}

// --- docking --------------------------------------------------------------------------------------------------

double MainWindow::primaryBottom() const {
    const QScreen *primary = QGuiApplication::primaryScreen();
    return primary ? primary->geometry().y() + primary->geometry().height() : 0;
}

ScreenInfo MainWindow::screenInfo(const QScreen *screen) const {
    const double bottom = primaryBottom();
    return screenFromQt(screen->geometry(), screen->availableGeometry(), bottom);
}

Rect MainWindow::frame() const {
    // A frameless window has no frame, whatever margins the window manager reported before it took its frame off
    // (stale margins would look like a move right after folding).
    const bool frameless = flags() & Qt::FramelessWindowHint;
    if (m_requestedFrame) {
        // Qt reports the asked-for geometry at once, and then whatever the window manager sends, stale or not.
        if (m_requestedSince.elapsed() < 500) return fromQt(*m_requestedFrame, primaryBottom());
        m_requestedFrame.reset();
    }
    return fromQt(frameless ? geometry() : frameGeometry(), primaryBottom());
}

void MainWindow::setFrame(const Rect &frame) {
    const QRect outer = toQtPixels(frame, primaryBottom());
    QMargins margins;
    if (!(flags() & Qt::FramelessWindowHint)) {
        // Right after a restore the window manager has not framed the window again yet: use the frame it had.
        margins = frameMargins();
        if (margins.isNull()) margins = m_savedMargins;
    }
    m_requestedFrame = outer;
    m_requestedSince.start();
    setGeometry(outer.marginsRemoved(margins));
}

std::vector<ScreenInfo> MainWindow::screens() const {
    std::vector<ScreenInfo> result;
    const QList<QScreen *> all = QGuiApplication::screens(); // the primary one first
    if (QScreen *primary = QGuiApplication::primaryScreen()) result.push_back(screenInfo(primary));
    for (const QScreen *screen : all)
        if (screen != QGuiApplication::primaryScreen()) result.push_back(screenInfo(screen));
    return result;
}

std::optional<ScreenInfo> MainWindow::windowScreen() const {
    if (const QScreen *own = screen()) return screenInfo(own);
    return mainScreen();
}

std::optional<ScreenInfo> MainWindow::mainScreen() const {
    if (const QScreen *primary = QGuiApplication::primaryScreen()) return screenInfo(primary);
    return std::nullopt;
}

bool MainWindow::mouseButtonDown() const {
    if (QGuiApplication::mouseButtons() != Qt::NoButton) return true;
    // While the window manager moves us it holds the pointer and we see no release: ask the X server.
    return x11::buttonDown().value_or(false);
}

void MainWindow::wireRegistry() {
    // Rectangles in the files are measured from the top of the primary screen.
    const auto primaryTop = [this] {
        const std::vector<ScreenInfo> all = screens();
        return all.empty() ? 0.0 : all.front().frame.maxY();
    };
    m_docking.peerTarget = [this, primaryTop]() -> std::optional<DockTarget> {
        const auto screen = windowScreen();
        if (!screen) return std::nullopt;
        return m_registry.peerTarget(frame(), screen->visible, primaryTop(), DockRegistry::nowMs());
    };
    m_docking.writeRegistry = [this, primaryTop] {
        const auto screen = windowScreen();
        if (!screen) return;
        DockEntry entry;
        entry.session = m_session;
        entry.pid = QCoreApplication::applicationPid();
        entry.updatedAt = DockRegistry::nowMs();
        entry.visible = isVisible();
        entry.dragging = m_docking.moving;
        entry.edge = m_docking.edge;
        entry.bounds = frame();
        entry.area = screen->visible;
        m_registry.write(entry, primaryTop());
    };
    m_docking.deleteRegistry = [this] { m_registry.remove(); };
}

void MainWindow::saveAppearance() {
    m_savedStyle = flags();
    m_savedMargins = frameMargins();
    m_savedBackground = color();
    m_savedOpaque = color().alpha() == 255;
}

void MainWindow::becomeHandle() {
    setMinimumSize(QSize(22, 22));
    setFlags(flags() | Qt::FramelessWindowHint);
    // Only a compositing manager shows transparent pixels as such; without one they are black, so the handle stays
    // opaque, its shape cut by a mask (applyLook) and its corners drawn by the handle itself.
    setColor(x11::compositing().value_or(true) ? QColor(Qt::transparent) : m_savedBackground);
}

void MainWindow::restoreAppearance() {
    // Pinning may have changed while folded; the current keep-above state wins over the saved one.
    const bool above = flags().testFlag(Qt::WindowStaysOnTopHint);
    Qt::WindowFlags style = m_savedStyle ? m_savedStyle : Qt::WindowFlags(Qt::Window);
    style.setFlag(Qt::WindowStaysOnTopHint, above);
    setFlags(style);
    setMinimumSize(QSize(640, 460));
    QColor background = m_savedBackground;
    if (m_savedOpaque) background.setAlpha(255);
    setColor(background);
}

void MainWindow::applyLook(double cornerRadius, bool clip) {
    // With a compositor the transparent corners show what is behind, antialiased; without one a shape mask cuts
    // them off.
    if (!clip || cornerRadius <= 0 || x11::compositing().value_or(true)) {
        setMask(QRegion());
        return;
    }
    QRegion mask;
    for (const QRect &span : roundedSpans(width(), height(), cornerRadius)) mask += span;
    setMask(mask);
}

void MainWindow::makeKeyAndOrderFront() {
    show();
    raise();
    requestActivate();
}

bool MainWindow::isVisible() const { return QQuickWindow::isVisible() && !(windowStates() & Qt::WindowMinimized); }

QVariant MainWindow::setting(const QString &key) const { return m_settings.value(key); }

void MainWindow::setSetting(const QString &key, const QVariant &value) {
    m_settings.setValue(key, value);
    m_settings.sync();
}

void MainWindow::sendDockState(const Edge &edge, bool near) {
    if (!m_channel) return;
    channel::Map state;
    state[QStringLiteral("edge")] = edge ? channel::Value(*edge) : channel::Value();
    state[QStringLiteral("near")] = near;
    m_channel->notify(QStringLiteral("dockState"), state);
}

std::optional<OverlayId> MainWindow::snapshotWindow(const Rect &target) {
    removeOverlay(m_foldOverlayId);
    if (platform::reduceMotion()) return std::nullopt;
    // Without a compositing manager the overlay's transparent parts would show black: fold without it.
    if (!x11::compositing().value_or(false)) return std::nullopt;
    const QImage picture = grabWindow();
    if (picture.isNull()) {
        qWarning("fold animation: no picture of the window");
        return std::nullopt;
    }
    const double bottom = primaryBottom();
    m_foldOverlay = CollapseOverlay::create(picture, frame(), fromQt(geometry(), bottom), target, bottom);
    if (!m_foldOverlay) return std::nullopt;
    m_foldOverlay->play();
    return ++m_foldOverlayId;
}

void MainWindow::removeOverlay(OverlayId overlay) {
    if (overlay == m_foldOverlayId) m_foldOverlay.reset();
}

void MainWindow::schedule(double seconds, std::function<void()> block) {
    QTimer::singleShot(qRound(seconds * 1000), this, std::move(block));
}

// --- window channel -------------------------------------------------------------------------------------------

DesktopLaunchGate *MainWindow::launchGate() { return m_delegate ? &m_delegate->launchGate() : nullptr; }

void MainWindow::placeInitially() {
    // Placed before it was first shown: moving it again now would be a visible jump.
    if (m_placed) return;
    const std::optional<ScreenInfo> screen = windowScreen();
    // With no screen there is nowhere to place it; folded already, the handle keeps its own place.
    if (!screen || m_docking.folded) return;
    m_placed = true;
    setFrame(firstPlacement(frame(), screen->visible));
}

void MainWindow::sendLaunchNotice() {
    if (m_noticeSent || !m_channel || !m_delegate) return;
    m_noticeSent = true;
    const QString notice = m_delegate->launchNotice();
    if (!notice.isEmpty()) m_channel->notify(QStringLiteral("notice"), notice);
}

void MainWindow::fold(bool folded) { m_docking.fold(folded); }

void MainWindow::hover(bool hovered) { m_docking.setHovered(hovered); }

void MainWindow::drag() {
    if (startMove()) m_docking.startMove();
}

QString MainWindow::bundlePath() const {
    // The executable lives in <bundle>/bin.
    return QFileInfo(QCoreApplication::applicationDirPath() + QStringLiteral("/..")).canonicalFilePath();
}

QString MainWindow::homePath() const { return QDir::homePath(); }

bool MainWindow::loginEnabled() const {
    return LoginItem(LoginItem::defaultEntryPath(), QCoreApplication::applicationFilePath()).isEnabled();
}

void MainWindow::setLoginEnabled(bool enabled) {
    LoginItem(LoginItem::defaultEntryPath(), QCoreApplication::applicationFilePath()).setEnabled(enabled);
}

void MainWindow::install(const QString &imagePath) {
    // The update quits the way the last window closing for good does.
    UpdateInstaller::forThisProcess(bundlePath(), [window = QPointer(this)] {
        if (window) window->destroyForGood();
    }).install(imagePath);
}

} // namespace qn::host
