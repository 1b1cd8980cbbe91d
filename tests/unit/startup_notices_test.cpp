#include "main/Startup.h"

#include "core/engine/LanEngine.h"
#include "TestSupport.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace qn;
using test::waitUntil;

// With no discovery daemon to be reached, the start-up warning names the cause in Chinese, and the refresh that
// every unfold makes says nothing more while the cause stays the same.
TEST(StartupNotices, ADiscoveryFailureIsSaidOncePerCause) {
    QTemporaryDir dir;
    qputenv("QUILLNEST_DATA_DIR", (dir.path() + QStringLiteral("/data")).toUtf8());
    const QByteArray home = qgetenv("HOME");
    qputenv("HOME", dir.path().toUtf8());
    // No system bus at all: Avahi's client cannot reach its daemon.
    const QByteArray bus = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.path() + QStringLiteral("/no-bus")).toUtf8());
    {
        Startup startup;
        auto starting = startup.start();
        ASSERT_TRUE(waitUntil([&] { return !startup.starting(); }, std::chrono::seconds(20)));
        ASSERT_NE(startup.engine(), nullptr) << startup.error().toStdString();
        ASSERT_TRUE(startup.discoveryWarning().has_value());
        EXPECT_EQ(*startup.discoveryWarning(), QStringLiteral("自动发现暂不可用，请检查本地网络权限：Avahi 守护进程没有运行"));

        QStringList notices;
        QObject::connect(startup.engine(), &LanEngine::notices, [&](const QString &text) { notices << text; });
        for (int unfold = 0; unfold < 3; ++unfold) {
            bool done = false;
            auto resuming = [](Startup &s, bool &d) -> QCoro::Task<> {
                co_await s.resumed();
                d = true;
            }(startup, done);
            ASSERT_TRUE(waitUntil([&] { return done; }, std::chrono::seconds(20)));
        }
        EXPECT_TRUE(notices.isEmpty()) << "the same cause said again on an unfold: " << notices.join(u'|').toStdString();
        auto closing = startup.dispose();
        waitUntil([&] { return startup.engine() == nullptr; });
    }
    qputenv("HOME", home);
    if (bus.isEmpty()) qunsetenv("DBUS_SYSTEM_BUS_ADDRESS"); else qputenv("DBUS_SYSTEM_BUS_ADDRESS", bus);
}
