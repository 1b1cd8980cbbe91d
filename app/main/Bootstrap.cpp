/*
 * Connects the start-up sequence, the home workspace and the window's close requests. Each
 * start-up state change arrives in one handler, which builds the home state once an engine exists
 * and then tells the screens to look again. Closing goes to the home state when there is one;
 * otherwise a coroutine here asks, remembers and carries out the choice. That coroutine can
 * outlive this object, so it checks a guard after waiting and before touching members.
 */
#include "Bootstrap.h"

#include "Startup.h"
#include "services/suite/SuiteService.h"
#include "ui/home/QuillnestHomeState.h"

#include <QGuiApplication>
#include <QPointer>

namespace qn {

namespace {

// Startup keeps working after its owner has gone until the engine is closed; then it goes too.
QCoro::Task<> disposeStartup(Startup *startup) {
    co_await startup->dispose();
    delete startup;
}

} // namespace

BootstrapState::BootstrapState(channel::MethodChannel &channel, platform::WindowManager &windowManager, QObject *parent)
    : QObject(parent), m_channel(channel), m_windowManager(windowManager), m_startup(std::make_unique<Startup>()),
      m_suite(new SuiteService(channel, UpdateSource::configured(), this)) {
    setObjectName(QStringLiteral("bootstrapState"));
    m_suite->setObjectName(QStringLiteral("suiteService"));
    // The home state gets a copy of this function, so it holds a guarded pointer: once the service
    // is gone the answer is false.
    updateInProgress = [suite = QPointer(m_suite)] { return suite && suite->installing; };
    connect(m_startup.get(), &Startup::stateChanged, this, &BootstrapState::startupChanged);
    connect(&windowManager, &platform::WindowManager::closeRequested, this, &BootstrapState::closeRequested);
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        // Recorded now so that the first change is compared with the real state rather than the
        // member's default.
        m_applicationState = app->applicationState();
        connect(app, &QGuiApplication::applicationStateChanged, this, &BootstrapState::applicationStateChanged);
    }
}

BootstrapState::~BootstrapState() {
    m_suite->dispose();
    // The home state works with the store and engine that the start-up object owns, so it must go
    // before they are shut down.
    delete std::exchange(m_home, nullptr);
    // Disposal continues after this destructor, and its signals must not reach an object that is
    // gone.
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
    // State changes also come without an engine, when a start begins or fails; a later retry can
    // still get here, and an existing home is never replaced.
    if (!m_home && m_startup->engine()) {
        m_home = new QuillnestHomeState(*m_startup->store(), m_channel, m_windowManager, this);
        m_home->setObjectName(QStringLiteral("homeState"));
        m_home->setEngine(m_startup->engine());
        m_home->setDiscovery(m_startup->discovery());
        m_home->setFileChooser(fileChooser);
        m_home->setNotifications(notifications);
        m_home->setNotice(m_startup->discoveryWarning());
        m_home->setCloseChoice(&m_closeChoice);
        m_home->setVersion(version);
        m_home->setSuite(m_suite);
        m_home->updateInProgress = updateInProgress;
        // Announced only after every setter has run, so listeners receive a fully equipped home.
        Q_EMIT homeCreated(m_home);
    }
    Q_EMIT changed();
}

void BootstrapState::closeRequested() {
    auto closing = windowClose();
    Q_UNUSED(closing);
}

QCoro::Task<> BootstrapState::windowClose() {
    // A second close request while the first is still being answered is dropped, so only one
    // question is open at a time.
    if (m_closing || (updateInProgress && updateInProgress())) co_return;
    if (m_home) {
        co_await m_home->requestClose();
        co_return;
    }
    if (!screenShown) co_return;
    m_closing = true;
    QPointer self(this);
    bool failed = false;
    try {
        std::optional<QString> stored;
        try {
            stored = m_startup->openStore().closeBehavior;
        } catch (const std::exception &) {} // asked without a store, and nothing remembered
        std::optional<CloseChoiceResult> choice;
        // Stays true when no question is needed; a question that returns no choice makes it false,
        // and the window is left as it is.
        bool answered = true;
        if (const auto question = rootCloseQuestion(stored)) {
            choice = co_await showWindowCloseChoice(m_closeChoice, question->canRemember, question->hasSideHandle);
            answered = self && choice;
        }
        if (answered) {
            // The home may have been created while the question was open, so its presence is read
            // here and not earlier.
            const ClosePlan plan = rootClosePlan(stored, m_home != nullptr, choice);
            if (plan.remember) co_await m_startup->store()->setCloseBehavior(*plan.remember);
            // Saving the choice suspends again, so the guard is checked a second time.
            if (self) {
                if (plan.action == CloseAction::minimize)
                    m_windowManager.minimize();
                else if (plan.action == CloseAction::exitApp)
                    co_await m_home->exitApp();
                else if (plan.action == CloseAction::destroyWindow)
                    m_windowManager.destroy();
            }
        }
    } catch (const std::exception &) {
        failed = true;
    }
    if (!self) co_return;
    m_closing = false;
    if (failed) m_closeAlert = true;
    Q_EMIT changed();
}

void BootstrapState::dismissCloseAlert() {
    if (!m_closeAlert) return;
    m_closeAlert = false;
    Q_EMIT changed();
}

void BootstrapState::applicationStateChanged(Qt::ApplicationState state) {
    // Only a change into the active state counts: inactive to active resumes, active to active
    // does not.
    const bool resumed = state == Qt::ApplicationActive && m_applicationState != Qt::ApplicationActive;
    m_applicationState = state;
    if (!resumed) return;
    auto polling = m_startup->resumed();
    Q_UNUSED(polling);
}

} // namespace qn
