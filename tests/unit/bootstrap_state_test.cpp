#include "main/Bootstrap.h"
#include "main/Startup.h"

#include "embedder/WindowManager.h"

#include "FakeWindow.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace qn;
using channel::MethodChannel;
using test::waitUntil;

namespace {

using Window = test::FakeWindow;

} // namespace

// The root state from a failed start through "重试" to the home workspace; the close button on the error view
// (no store to be had: asked without the box, minimised) and on the home (asked, quits).
TEST(BootstrapState, RetryAfterAFailedStartThenCloseQuits) {
    QTemporaryDir dir;
    const QString data = dir.path() + QStringLiteral("/data");
    test::writeFile(data, "not a folder");
    qputenv("QUILLNEST_DATA_DIR", data.toUtf8());
    // The default save folder (Downloads, else Documents) lands in here too.
    const QByteArray home = qgetenv("HOME");
    qputenv("HOME", dir.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (dir.path() + QStringLiteral("/config")).toUtf8());

    MethodChannel host{QString::fromUtf8(channel::kWindowChannel)};
    MethodChannel library{QString::fromUtf8(channel::kWindowChannel)};
    MethodChannel::link(host, library);
    host.setHandler([](const channel::MethodCall &, channel::Reply reply) { reply.success(); });
    Window window;
    {
        BootstrapState root(library, window);
        root.startup().setDiscoveryEnabled(false);
        root.start();
        ASSERT_TRUE(waitUntil([&] { return !root.startup().starting(); }));
        EXPECT_TRUE(root.error().startsWith(QStringLiteral("启动失败：")));
        EXPECT_EQ(root.home(), nullptr);

        // Before the screen is in the window a close is ignored; then it asks.
        window.requestClose();
        EXPECT_FALSE(root.closeChoice()->isOpen());
        root.screenShown = true;
        window.requestClose();
        ASSERT_TRUE(waitUntil([&] { return root.closeChoice()->isOpen(); }));
        EXPECT_FALSE(root.closeChoice()->canRemember());
        EXPECT_FALSE(root.closeChoice()->hasSideHandle());
        window.requestClose(); // a second request while the first is open: nothing
        root.closeChoice()->answer(QStringLiteral("background"), true);
        ASSERT_TRUE(waitUntil([&] { return window.minimizes == 1 && !root.isClosing(); }));
        EXPECT_FALSE(root.closeAlert());

        QFile::remove(data);
        root.start();
        ASSERT_TRUE(waitUntil([&] { return root.home() != nullptr; }));
        EXPECT_EQ(root.error(), QString());
        EXPECT_EQ(root.home()->objectName(), QStringLiteral("homeState"));
        EXPECT_EQ(QDir(data).exists(QStringLiteral("state.json")), true);

        // Now the home answers, in the root's dialog; quitting saves, closes the engine, destroys the window.
        window.requestClose();
        ASSERT_TRUE(waitUntil([&] { return root.closeChoice()->isOpen(); }));
        EXPECT_TRUE(root.home()->closing);
        EXPECT_TRUE(root.closeChoice()->canRemember());
        EXPECT_TRUE(root.closeChoice()->hasSideHandle());
        root.closeChoice()->answer(QStringLiteral("quit"), false);
        ASSERT_TRUE(waitUntil([&] { return window.destroys == 1; }));
        EXPECT_TRUE(root.startup().engine()->isClosed());
    }
    EXPECT_TRUE(QDir(dir.path() + QStringLiteral("/Documents/栗舟")).exists());
    qunsetenv("QUILLNEST_DATA_DIR");
    qunsetenv("XDG_CONFIG_HOME");
    qputenv("HOME", home);
}
