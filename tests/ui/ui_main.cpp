#include "FakeDesktop.h"

#include <QGuiApplication>
#include <gtest/gtest.h>

int main(int argc, char **argv) {
    // Before the application exists: nothing of the tests may reach the user's own session bus.
    qn::test::startPrivateSessionBus();
    QGuiApplication app(argc, argv);
    QGuiApplication::setOrganizationName(QStringLiteral("mossgrid"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
