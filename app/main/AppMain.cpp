// The application library's entry point: claim the single instance, prepare and show the main window, then put
// the root screen into it.

#include "Bootstrap.h"
#include "services/notifications/DesktopNotifications.h"
#include "embedder/AppEntry.h"
#include "embedder/ChannelTasks.h"
#include "embedder/PackageInfoService.h"
#include "services/suite/SuiteService.h"
#include "embedder/WindowManager.h"
#include "ui/home/QuillnestHomeState.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QtQml/qqml.h>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>

void qml_register_types_Quillnest();

namespace qn {

namespace {

constexpr char kIconFontFile[] = "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf";

// The look every screen shares; before the first Controls import.
void prepareToolkit(QQmlEngine &engine) {
    // Each engine finds the module in the resources; the rest is once per process.
    engine.addImportPath(QStringLiteral("qrc:/"));
    static bool done = false;
    if (done) return;
    done = true;
    QQuickStyle::setStyle(QStringLiteral("Material"));
    if (qEnvironmentVariableIsEmpty("QT_QUICK_CONTROLS_MATERIAL_VARIANT"))
        qputenv("QT_QUICK_CONTROLS_MATERIAL_VARIANT", "Dense");
    if (!QFontDatabase::families().contains(QStringLiteral("Material Icons")))
        QFontDatabase::addApplicationFont(QString::fromLatin1(kIconFontFile));
    QFont font = QGuiApplication::font();
    font.setFamilies({QStringLiteral("Noto Sans CJK SC")});
    QGuiApplication::setFont(font);
    // The screens' C++ types (states and models, made here and never in QML) and QML files.
    qml_register_types_Quillnest();
}

// Puts the root screen into the window's content item, filling it.
void showRoot(embedder::UiHost &host, BootstrapState *root) {
    QQmlComponent component(host.engine, QUrl(QStringLiteral("qrc:/Quillnest/Bootstrap.qml")));
    QObject *object = component.beginCreate(host.engine->rootContext());
    auto *item = qobject_cast<QQuickItem *>(object);
    if (!item) {
        qWarning().noquote() << "quillnest: the root screen cannot be loaded:" << component.errorString();
        delete object;
        return;
    }
    component.setInitialProperties(item, {{QStringLiteral("root"), QVariant::fromValue<QObject *>(root)}});
    item->setParentItem(host.surface);
    item->setParent(host.surface);
    component.completeCreate();
    root->screenShown = true;
}

QCoro::Task<> runApplication(embedder::UiHost *host) {
    prepareToolkit(*host->engine);

    // Nothing else happens until the host says this process is the one that runs.
    bool claimed = false;
    try {
        claimed = co_await channel::call(*host->channel, QStringLiteral("claimInstance")) == channel::Value(true);
    } catch (const std::exception &) {}
    if (!claimed) co_return;

    platform::WindowManager &window = *host->services.windowManager;
    try {
        window.setPreventClose(true);
        platform::WindowOptions options;
        options.title = QStringLiteral("栗舟");
        window.prepare(options);
        window.show();
    } catch (const std::exception &error) {
        // The screens still go in; the window system may show the window its own way.
        qWarning().noquote() << "quillnest: the window could not be prepared:" << error.what();
    }

    auto *root = new BootstrapState(*host->channel, window, host->engine);
    root->fileChooser = host->services.fileChooser;
    root->notifications = new DesktopNotifications(QDBusConnection::sessionBus(), root);
    if (host->services.packageInfo) root->version = host->services.packageInfo->version();
    QPointer<QQuickWindow> quickWindow = host->surface->window();
    QObject::connect(root, &BootstrapState::homeCreated, root, [quickWindow](QuillnestHomeState *home) {
        if (!quickWindow) return;
        // The home workspace's first frame: the next one drawn after it exists.
        QObject::connect(quickWindow, &QQuickWindow::frameSwapped, home, &QuillnestHomeState::firstFrame,
                         Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
        quickWindow->update();
    });
    showRoot(*host, root);
    auto updating = root->suite().initialize(host->services.packageInfo);
    Q_UNUSED(updating);
    root->start();
}

} // namespace

} // namespace qn

extern "C" Q_DECL_EXPORT void quillnest_main(qn::embedder::UiHost *host) {
    auto running = qn::runApplication(host);
    Q_UNUSED(running);
}
