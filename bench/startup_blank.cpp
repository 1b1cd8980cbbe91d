// The baseline of bench/startup.sh: a blank Qt Quick window with the fonts the app uses (its text font for a line of
// text, the icon font for one icon), nothing else, measured as the app is.
//
//   startup_blank <width>x<height>
#include "startup_probe.h"

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    const QStringList size = QString::fromLocal8Bit(argc > 1 ? argv[1] : "960x640").split(u'x');
    QFontDatabase::addApplicationFont(
        QStringLiteral("/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf"));
    QFont font = QGuiApplication::font();
    font.setFamilies({QStringLiteral("Noto Sans CJK SC")});
    QGuiApplication::setFont(font);

    QQuickWindow window;
    window.resize(size.value(0).toInt(), size.value(1).toInt());
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(R"(import QtQuick
Rectangle {
    color: "#ffffff"
    Column {
        x: 16; y: 16; spacing: 8
        Text { text: "栗舟 quillnest"; font.pixelSize: 14 }
        Text { text: "\ue8b6"; font.family: "Material Icons"; font.pixelSize: 20 }
    }
})",
                      QUrl());
    auto *scene = qobject_cast<QQuickItem *>(component.create());
    if (!scene) {
        std::fprintf(stderr, "startup_blank: %s\n", qPrintable(component.errorString()));
        return 1;
    }
    scene->setParentItem(window.contentItem());
    scene->setSize(window.size());
    startup::FirstFrame first(window);
    first.arm();
    window.show();

    // Measured at the same moments as the app: 5 s after the first frame, and again after as long as the app takes
    // to open its conversation (about 7 s more).
    startup::Memory idle, open;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!first.seen()) return;
        poll.stop();
        QTimer::singleShot(5000, [&] {
            idle = startup::memory();
            QTimer::singleShot(7000, [&] {
                open = startup::memory();
                startup::report("blank", first, idle, open, window.size());
                QGuiApplication::quit();
            });
        });
    });
    poll.start(1);
    return app.exec();
}
