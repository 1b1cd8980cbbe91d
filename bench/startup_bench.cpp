// The app's side of bench/startup.sh: the desktop window started as the installed app starts it (a widget
// application, the host window, the application library on the state in <home>/data), measured as the blank
// window is: the first frame of the home workspace, CPU until then, memory 5 s after it and once the friend with the
// most messages has been opened and its conversation drawn.
//
//   startup_bench <home>
#include "core/Heap.h"
#include "embedder/AppEntry.h"
#include "host/AppDelegate.h"
#include "host/MainWindow.h"
#include "host/platform/linux/QtTranslations.h"
#include "main/Bootstrap.h"
#include "main/Startup.h"
#include "startup_probe.h"
#include "window_bench.h"
#include "ui/home/QuillnestHomeState.h"

#include <QApplication>
#include <QQmlEngine>
#include <QQuickItem>

#include <chrono>
#include <functional>

using namespace qn;
using bench::findItem;
using namespace std::chrono_literals;

namespace {

// Polled every millisecond: the first frame is timed to it.
bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    return bench::waitUntil(done, limit, 1ms);
}

int fail(const char *what) {
    std::fprintf(stderr, "startup_bench: %s\n", what);
    std::fflush(stderr);
    std::_Exit(1);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: startup_bench <home>\n");
        return 2;
    }
    tuneHeapForStreaming();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    host::installQtTranslations();
    QGuiApplication::setApplicationName(QStringLiteral("栗舟"));
    QGuiApplication::setOrganizationName(QStringLiteral("mossgrid"));
    QGuiApplication::setDesktopFileName(QStringLiteral("com.mossgrid.quillnest"));
    bench::usePrivateHome(QDir(QString::fromLocal8Bit(argv[1])).absolutePath());

    host::AppDelegate delegate;
    host::MainWindow window(&delegate);
    startup::FirstFrame first(window);
    std::atomic<long long> lastSwap = 0;
    QObject::connect(
        &window, &QQuickWindow::frameSwapped, &window, [&] { lastSwap.store(startup::realtimeNs()); },
        Qt::DirectConnection);
    window.awake();
    delegate.launchGate().decide(true);
    quillnest_main(window.uiHost());

    // The first frame counted is the first one after the home workspace was made, as the app itself counts it.
    BootstrapState *root = nullptr;
    if (!waitUntil(
            [&] {
                root = window.engine()->findChild<BootstrapState *>(QStringLiteral("bootstrapState"));
                return root != nullptr;
            },
            60s))
        fail("no root screen");
    if (root->home())
        first.arm();
    else
        QObject::connect(
            root, &BootstrapState::homeCreated, root, [&] { first.arm(); }, Qt::DirectConnection);
    if (!waitUntil([&] { return first.seen(); }, 60s)) fail("no first frame of the home workspace");
    if (!findItem(window.contentItem(), QStringLiteral("homeWorkspace"))) fail("the home workspace is not shown");

    waitUntil([] { return false; }, 5s);
    const startup::Memory idle = startup::memory();

    // The friend with the most messages, opened as a click on its row opens it; then until nothing is drawn for
    // half a second, and two seconds more.
    QuillnestHomeState *home = root->home();
    const Peer *largest = nullptr;
    for (const Peer *peer : root->startup().store()->peerList())
        if (!largest || peer->messages.size() > largest->messages.size()) largest = peer;
    if (!home || !largest) fail("no friend to open");
    home->selectPeer(largest->id);
    QQuickItem *list = nullptr;
    if (!waitUntil(
            [&] {
                list = findItem(window.contentItem(), QStringLiteral("messageList"));
                return list && list->property("count").toInt() == int(largest->messages.size());
            },
            30s))
        fail("the conversation is not shown");
    waitUntil([&] { return startup::realtimeNs() - lastSwap.load() > 500'000'000LL; }, 30s);
    waitUntil([] { return false; }, 2s);
    const startup::Memory open = startup::memory();
    startup::report("ours", first, idle, open, window.size());
    std::_Exit(0); // the copy of the home is thrown away; no need to wind the engine down
}
