#include "FakeDesktop.h"

#include "host/platform/linux/QtTranslations.h"

#include <QApplication>
#include <QGuiApplication>
#include <gtest/gtest.h>

int main(int argc, char **argv) {
    // Before the application exists: nothing of the tests may reach the user's own session bus.
    qn::test::startPrivateSessionBus();
    QApplication app(argc, argv); // as the program has it: Qt's file dialog needs one
    qn::host::installQtTranslations();
    QGuiApplication::setOrganizationName(QStringLiteral("mossgrid"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
