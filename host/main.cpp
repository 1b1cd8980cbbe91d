#include "core/Heap.h"
#include "embedder/AppEntry.h"
#include "host/AppDelegate.h"
#include "host/MainWindow.h"
#include "host/install/UpdateInstaller.h"
#include "host/platform/linux/QtTranslations.h"

#include <QApplication>
#include <QFile>
#include <QGuiApplication>

#include <cstdio>

namespace {
// The display variable that the first of the platforms Qt will try lacks (Qt aborts when none of them can
// start); empty when one of them has its display, or needs none (offscreen, vnc…).
QByteArray missingDisplay(const QByteArray &platforms) {
    QByteArray missing;
    for (const QByteArray &platform : platforms.split(';')) {
        const char *variable = platform.startsWith("xcb")       ? "DISPLAY"
                               : platform.startsWith("wayland") ? "WAYLAND_DISPLAY"
                                                                : nullptr;
        if (!variable || !qEnvironmentVariableIsEmpty(variable)) return {};
        if (missing.isEmpty()) missing = variable;
    }
    return missing;
}
} // namespace

int main(int argc, char **argv) {
    // The update's swap script, run from the new copy: nothing else of the application starts.
    if (argc >= 2 && qstrcmp(argv[1], "--quil-exchange") == 0) {
        if (argc != 4) {
            std::fputs("usage: quillnest --quil-exchange STAGED BUNDLE\n", stderr);
            return 2;
        }
        return qn::host::UpdateInstaller::exchange(QFile::decodeName(argv[2]), QFile::decodeName(argv[3]));
    }
    qn::tuneHeapForStreaming();
    // Window placement needs X11 (or XWayland): Wayland compositors do not let clients place windows.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
    QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    for (int i = 1; i + 1 < argc; ++i) // -platform on the command line wins over the environment
        if (qstrcmp(argv[i], "-platform") == 0 || qstrcmp(argv[i], "--platform") == 0) platform = argv[i + 1];
    if (const QByteArray missing = missingDisplay(platform); !missing.isEmpty()) {
        QByteArray line = "栗舟需要图形界面：没有可用的显示（" + missing + " 未设置）。无界面时请用 quillnest-cli。\n";
        if (missing == "DISPLAY" && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
            line = "栗舟的窗口需要 X11 或 XWayland：没有可用的 X11 显示（DISPLAY 未设置）。无界面时请用 quillnest-cli。\n";
        std::fputs(line.constData(), stderr);
        return 1;
    }
    // A widget application: Qt's file dialog is the chooser where no desktop portal runs.
    QApplication app(argc, argv);
    qn::host::installQtTranslations();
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
