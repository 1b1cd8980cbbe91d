#include "core/Heap.h"
#include "embedder/AppEntry.h"
#include "host/AppDelegate.h"
#include "host/MainWindow.h"

#include <QGuiApplication>

int main(int argc, char **argv) {
    qn::tuneHeapForStreaming();
    // Window placement needs X11 (or XWayland): Wayland compositors do not let clients place windows.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("栗舟"));
    QGuiApplication::setOrganizationName(QStringLiteral("mossgrid"));
    QGuiApplication::setApplicationVersion(QStringLiteral(QUILLNEST_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("com.mossgrid.quillnest"));

    // Installed where it belongs and the only instance of this user, or this launch ends here.
    qn::host::AppDelegate delegate(QGuiApplication::arguments());
    if (!delegate.applicationWillFinishLaunching()) return delegate.exitCode();

    qn::host::MainWindow window(&delegate);
    window.awake();
    quillnest_main(window.uiHost());
    return app.exec();
}
