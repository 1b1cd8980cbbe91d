#include "Bootstrap.h"

#include "Startup.h"
#include "ui/QuillnestHomeState.h"

#include <QGuiApplication>

namespace qn {

namespace {

// Startup keeps working after its owner has gone until the engine is closed; then it goes too.
QCoro::Task<> disposeStartup(Startup *startup) {
    co_await startup->dispose();
    delete startup;
}

} // namespace

BootstrapState::BootstrapState(channel::MethodChannel &channel, platform::WindowManager &windowManager, QObject *parent)
    : QObject(parent), m_channel(channel), m_windowManager(windowManager), m_startup(std::make_unique<Startup>()) {
    setObjectName(QStringLiteral("bootstrapState"));
    connect(m_startup.get(), &Startup::stateChanged, this, &BootstrapState::startupChanged);
    connect(&windowManager, &platform::WindowManager::closeRequested, this, &BootstrapState::closeRequested);
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        m_applicationState = app->applicationState();
        connect(app, &QGuiApplication::applicationStateChanged, this, &BootstrapState::applicationStateChanged);
    }
}

BootstrapState::~BootstrapState() {
    delete std::exchange(m_home, nullptr);
    disconnect(m_startup.get(), nullptr, this, nullptr);
    auto disposing = disposeStartup(m_startup.release());
    Q_UNUSED(disposing);
}

QString BootstrapState::error() const { return m_startup->error(); }

void BootstrapState::start() {
    auto starting = m_startup->start();
    Q_UNUSED(starting);
}

void BootstrapState::startupChanged() {
    if (!m_home && m_startup->engine()) {
        m_home = new QuillnestHomeState(*m_startup->store(), m_channel, m_windowManager, this);
        m_home->setObjectName(QStringLiteral("homeState"));
        m_home->setEngine(m_startup->engine());
        m_home->setDiscovery(m_startup->discovery());
        m_home->setFileChooser(fileChooser);
        m_home->setNotice(m_startup->discoveryWarning());
        Q_EMIT homeCreated(m_home);
    }
    Q_EMIT changed();
}

void BootstrapState::closeRequested() {
    // Until the close choice exists, closing the window quits: through the home's exitApp once it runs
    // (store saved, engine closed), before that by destroying the window at once.
    if (m_home) {
        m_home->launch(m_home->exitApp());
        return;
    }
    m_windowManager.destroy();
}

void BootstrapState::applicationStateChanged(Qt::ApplicationState state) {
    const bool resumed = state == Qt::ApplicationActive && m_applicationState != Qt::ApplicationActive;
    m_applicationState = state;
    if (!resumed) return;
    auto polling = m_startup->resumed();
    Q_UNUSED(polling);
}

} // namespace qn
