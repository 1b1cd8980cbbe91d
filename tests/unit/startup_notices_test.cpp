#include "main/Startup.h"

#include "core/engine/LanEngine.h"
#include "TestSupport.h"

#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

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

// A first start stores the device name and save folder it chose; a later one starts on the state file as it is,
// without writing it again (for a long history that is a whole encoding and write before the window can show it).
TEST(StartupNotices, OnlyAFirstStartWritesTheStateFile) {
    QTemporaryDir dir;
    const QString data = dir.path() + QStringLiteral("/data");
    qputenv("QUILLNEST_DATA_DIR", data.toUtf8());
    const QByteArray home = qgetenv("HOME");
    qputenv("HOME", dir.path().toUtf8());
    const QString state = data + QStringLiteral("/state.json");
    struct stat before {};
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "first start" : "second start");
        Startup startup;
        startup.setDiscoveryEnabled(false);
        auto starting = startup.start();
        ASSERT_TRUE(waitUntil([&] { return !startup.starting(); }, std::chrono::seconds(20)));
        ASSERT_NE(startup.engine(), nullptr) << startup.error().toStdString();
        struct stat now {};
        ASSERT_EQ(::stat(QFile::encodeName(state).constData(), &now), 0);
        if (start == 0) {
            QFile file(state);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            const QByteArray text = file.readAll();
            EXPECT_FALSE(text.contains("\"name\":\"\"")) << text.left(200).toStdString();
            EXPECT_TRUE(text.contains(QStringLiteral("/栗舟\"").toUtf8())) << text.left(300).toStdString();
        } else {
            EXPECT_EQ(now.st_ino, before.st_ino) << "written again";
            EXPECT_EQ(now.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        }
        auto closing = startup.dispose();
        ASSERT_TRUE(waitUntil([&] { return closing.isReady(); }, std::chrono::seconds(20)));
        ASSERT_EQ(::stat(QFile::encodeName(state).constData(), &before), 0); // as the quit left it
    }
    qputenv("HOME", home);
}
