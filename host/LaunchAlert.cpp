/*
 * Reports a failed launch on standard error first, then in a QML window that keeps the caller
 * waiting.
 */
#include "host/LaunchAlert.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QWindow>

#include <cstdio>
#include <memory>

namespace qn::host {

void showLaunchAlert(const QString &informative) {
    std::fprintf(stderr, "栗舟启动或安装未完成：%s\n", informative.toLocal8Bit().constData());
    // Without an application object or a real display no window could be seen or dismissed, and
    // the loop below would not end.
    if (!qGuiApp || QGuiApplication::platformName() == u"offscreen") return;

    QQmlEngine engine;
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/quillnest/host/LaunchAlert.qml")));
    std::unique_ptr<QObject> alert(
        component.createWithInitialProperties({{QStringLiteral("informative"), informative}}));
    auto *window = qobject_cast<QWindow *>(alert.get());
    if (!window) {
        std::fprintf(stderr, "%s\n", component.errorString().toLocal8Bit().constData());
        return;
    }
    QEventLoop loop;
    // The signal is declared in QML, unknown to the C++ compiler, so it is connected by name.
    QObject::connect(alert.get(), SIGNAL(dismissed()), &loop, SLOT(quit()));
    window->show();
    window->requestActivate();
    loop.exec();
}

} // namespace qn::host
