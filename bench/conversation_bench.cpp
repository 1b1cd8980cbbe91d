// Conversation benchmark: the real host window running the application library, opening one friend's
// conversation and living with it, for a long conversation against a short one with the same mix of messages.
//
//   conversation_bench prepare <home> <messages>   writes the state file under <home>/data
//   conversation_bench run <home> <messages>       launches on $DISPLAY, measures, prints one "result" line
//   conversation_bench report <file>               medians and ratios of the result lines in <file>
//
// One process per run keeps caches and peak memory of one run out of the next; bench/conversation.sh runs the
// sizes in alternating rounds on a private X display and prints the report.
#include "core/models/Ids.h"
#include "core/store/LocalStore.h"
#include "embedder/AppEntry.h"
#include "host/AppDelegate.h"
#include "host/MainWindow.h"
#include "main/Bootstrap.h"
#include "main/Startup.h"
#include "window_bench.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QSettings>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace qn;
using bench::findItem;
using bench::waitUntil;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kOtherFriends = 5;
constexpr int kTicker = 1;         // the transferring card: the last message
// The run splits into events alone until 1500 ms, flicking until 2500 ms, jumping until 3500 ms,
// then events alone again until 5000 ms. At one change event each 100 ms that makes about 50
// events.
constexpr auto kEventRun = 5000ms; // change events arrive for this long
constexpr auto kEventInterval = 100ms;
constexpr auto kFlickFrom = 1500ms, kJumpFrom = 2500ms, kScrollUntil = 3500ms;

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Builds the text from blocks of 8 hex digits, each the multiplied seed plus the length so far,
// wrapping at 32 bits. The same seed gives the same text in every process; a length of 64 takes 8
// blocks.
QString hex(quint32 seed, int length) {
    QString text;
    while (text.size() < length)
        text += QString::number(quint32(seed * 2654435761u + quint32(text.size())), 16).rightJustified(8, u'0');
    return text.left(length);
}

// prepare stores the friend under this id and run looks it up in another process, so it must not
// depend on anything but constants.
QString friendId() { return hex(7, 64); }

// A small deterministic generator, so both sizes hold the same kinds of message in the same proportions.
struct Mix {
    quint32 state = 12345;
    quint32 next(quint32 bound) {
        // The unsigned state wraps at 32 bits by design. The low 8 bits are dropped because in
        // such a generator they repeat after short periods. The result lies in 0 to bound - 1, so
        // bound must not be zero.
        state = state * 1103515245u + 12345u;
        return (state >> 8) % bound;
    }
};

QString textOfLength(Mix &mix) {
    static const QString words[] = {
        QStringLiteral("好的"),
        QStringLiteral("收到，"),
        QStringLiteral("明天上午把报告发给你。"),
        QStringLiteral("the build is green again, "),
        QStringLiteral("照片在文件夹里，"),
        QStringLiteral("ok "),
        QStringLiteral("会议改到下午三点，记得带上投影转接头。"),
        QStringLiteral("see the second page for the numbers; "),
        QStringLiteral("\n"),
        QStringLiteral("我这边网络有点慢，稍等一下。"),
    };
    // Mostly short chat lines, some paragraphs, a few long notes.
    const quint32 kind = mix.next(100);
    // Out of 100 draws, 0 to 59 give 2 to 41 characters, 60 to 91 give 40 to 299, and 92 to 99
    // give 300 to 1499.
    const int length = kind < 60   ? 2 + int(mix.next(40))
                       : kind < 92 ? 40 + int(mix.next(260))
                                   : 300 + int(mix.next(1200));
    QString text;
    while (text.size() < length) text += words[mix.next(10)];
    // The loop overshoots, so the text is cut to the drawn length. A short draw can consist of
    // line breaks alone, and a fixed character then replaces it so that no message is blank.
    return text.left(length).trimmed().isEmpty() ? QStringLiteral("嗯") : text.left(length);
}

// Index is the message's distance to the end. It goes into names, paths and hashes, so a card has
// the same content in both sizes. The order of the draws matters too: adding one changes
// everything drawn after it in this message.
std::unique_ptr<ChatMessage> fileMessage(Mix &mix, int index, const QString &home) {
    auto message = std::make_unique<ChatMessage>();
    message->mine = mix.next(2) == 0;
    message->folder = mix.next(4) == 0;
    if (message->folder) {
        message->name = QStringLiteral("项目资料-%1").arg(index);
        message->entries.push_back(ManifestEntry{QStringLiteral("原图"), 0, QString(), true});
        // Between 2 and 13 files. Odd ones go into the subfolder added above and even ones lie at
        // the top, so f = 0 is a text file and f = 1 an image below the subfolder.
        const int files = 2 + int(mix.next(12));
        for (int f = 0; f < files; ++f)
            message->entries.push_back(
                ManifestEntry{(f % 2 ? QStringLiteral("原图/IMG_%1.jpg") : QStringLiteral("说明-%1.txt")).arg(f),
                              qint64(1000 + mix.next(5'000'000)), hex(quint32(index * 31 + f), 64), false});
    } else {
        static const char *const kinds[] = {"pdf", "docx", "mp4", "zip", "png"};
        message->name = QStringLiteral("文件-%1.%2").arg(index).arg(QLatin1String(kinds[mix.next(5)]));
        message->entries.push_back(
            ManifestEntry{message->name, qint64(1000 + mix.next(900'000'000)), hex(quint32(index), 64), false});
    }
    // Read only once the entries are in place, because the states below derive their progress from
    // it.
    const qint64 size = message->size();
    // pending, transferring with progress, completed, cancelled; received ones may also wait paused or failed.
    switch (mix.next(message->mine ? 4 : 6)) {
    case 0: message->state = MessageState::pending; break;
    case 1:
        message->state = MessageState::transferring;
        // The draw is 0 to 99 percent, so a transferring card is never complete. Multiplying
        // before dividing keeps the precision, and 64 bits hold the product: the largest size here
        // is about 900 million bytes.
        message->transferred = size * qint64(mix.next(100)) / 100;
        break;
    case 2:
        message->state = MessageState::completed;
        message->transferred = size;
        break;
    case 3: message->state = MessageState::cancelled; break;
    case 4:
        message->state = MessageState::paused;
        message->transferred = size / 3;
        break;
    default:
        message->state = MessageState::paused;
        message->transferred = size / 5;
        message->error = QStringLiteral("连接中断，可继续接收");
        break;
    }
    // Own files point at a copy in the outbox, whatever their state; received ones get a saved
    // path only once completed.
    if (message->mine) {
        message->announced = true;
        message->cachePath = home + QStringLiteral("/data/outbox/") + QString::number(index);
    } else if (message->state == MessageState::completed) {
        message->savedPath = home + QStringLiteral("/Downloads/栗舟/") + message->name;
    }
    return message;
}

// The friend with `count` messages: about one in eight a file or folder card, the rest texts. Each message is
// made from its distance to the end, so the short conversation is the last part of the long one and both
// runs draw the same rows. The transferring card the run ticks is the last message, so its row is on screen.
void fill(LocalStore &store, int count, const QString &home) {
    // A fixed end time, so the timestamps do not depend on when the state is prepared.
    const Instant end{std::chrono::sys_days{std::chrono::year{2025} / 6 / 1}};
    Peer &peer = store.append(Peer::create(friendId(), QStringLiteral("小林的笔记本"), QStringLiteral("127.0.0.1"), 9,
                                           QStringLiteral("ThinkPad X1 · Linux")));
    for (int i = 0; i < count; ++i) {
        const int fromEnd = count - 1 - i;
        // Each message has its own generator, seeded by its distance to the end. The message 3
        // before the end therefore draws the same values among 500 messages as among 5000, however
        // many draws the others used. The extra 1 gives the last message a seed other than zero.
        Mix mix{quint32(fromEnd) * 2654435761u + 1u};
        mix.next(2);
        std::unique_ptr<ChatMessage> message;
        // With kTicker at 1 this is the last message alone. It starts at 600 million of 2,000
        // million bytes, 30 percent, which leaves room for the run to advance it.
        if (fromEnd < kTicker) {
            message = std::make_unique<ChatMessage>();
            message->name = QStringLiteral("会议录像.mp4");
            message->entries.push_back(ManifestEntry{message->name, 2'000'000'000, hex(99, 64), false});
            message->state = MessageState::transferring;
            message->transferred = 600'000'000;
        } else if (mix.next(8) == 0) {
            message = fileMessage(mix, fromEnd, home);
        } else {
            message = std::make_unique<ChatMessage>();
            message->mine = mix.next(2) == 0;
            message->text = textOfLength(mix);
            message->state = MessageState::delivered;
            if (message->mine && mix.next(50) == 0) message->state = MessageState::queued;
        }
        message->id = newId();
        // Messages are appended oldest first, 311 seconds apart. With a count of 10 the first lies
        // 9 * 311 = 2799 seconds before the end and the last exactly on it.
        message->createdAt = end - std::chrono::seconds(311) * fromEnd;
        peer.append(std::move(message));
    }
    for (int f = 0; f < kOtherFriends; ++f) {
        Peer &other = store.append(Peer::create(hex(quint32(100 + f), 64), QStringLiteral("同事 %1").arg(f + 1),
                                                QStringLiteral("127.0.0.1"), 9, QStringLiteral("Desktop · Windows")));
        auto hello = std::make_unique<ChatMessage>();
        hello->id = newId();
        hello->createdAt = end;
        hello->text = QStringLiteral("你好");
        hello->state = MessageState::delivered;
        other.append(std::move(hello));
    }
}

// Writes the state and then reads it back through a second store, so a state that cannot be loaded
// fails here and not in the middle of a measurement.
int prepare(const QString &home, int count) {
    const QString data = home + QStringLiteral("/data");
    QDir().mkpath(data);
    {
        // The inner scope destroys this store before the check below opens the same folder.
        LocalStore store(data);
        store.recover();
        store.load();
        store.autoFold = false;
        fill(store, count, home);
        QCoro::waitFor(store.save());
    }
    LocalStore check(data); // the app must be able to load what was written
    check.recover();
    Peer *peer = check.peer(friendId());
    // Compares the number of messages only, not their content.
    if (!peer || int(peer->messages.size()) != count) {
        std::fprintf(stderr, "the prepared state does not load back\n");
        return 1;
    }
    return 0;
}

// VmRSS / VmHWM of this process in KiB.
long statusKiB(const char *key) {
    // The key includes its colon, as in "VmRSS:". From a line such as "VmRSS:   123456 kB" the key
    // is cut off, the rest trimmed and the first word taken, giving 123456. The result is -1 when
    // the file or the key is missing.
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : file.readAll().split('\n'))
        if (line.startsWith(key)) return line.mid(int(qstrlen(key))).trimmed().split(' ').front().toLong();
    return -1;
}

void settle(std::chrono::milliseconds time) {
    // A condition that never holds makes the wait last the whole time.
    waitUntil([] { return false; }, time);
}

// Frames as the render loop reports them (on its own thread when the loop is threaded).
struct FrameLog {
    // The handlers write from the render thread while the main thread reads, so each access to the
    // two lists takes the lock.
    std::mutex lock;
    // Times are appended as they happen on a steady clock, so both lists are ascending, as the
    // binary searches in frameAfter require.
    std::vector<Steady::time_point> syncs, swaps;

    void sync() {
        std::lock_guard guard(lock);
        syncs.push_back(Steady::now());
    }
    void swap() {
        std::lock_guard guard(lock);
        swaps.push_back(Steady::now());
    }
    std::optional<Steady::time_point> lastSwap() {
        std::lock_guard guard(lock);
        if (swaps.empty()) return std::nullopt;
        return swaps.back();
    }
    // The first sync starting at or after `from`, and the first swap after that sync.
    std::optional<std::pair<Steady::time_point, Steady::time_point>> frameAfter(Steady::time_point from) {
        std::lock_guard guard(lock);
        // Looks for the sync first, because a swap after `from` may belong to a frame whose
        // content was taken earlier. With syncs at 10 and 26, swaps at 14 and 30, and `from` at
        // 12, the answer is 26 and 30, not the swap at 14.
        const auto s = std::lower_bound(syncs.begin(), syncs.end(), from);
        if (s == syncs.end()) return std::nullopt;
        const auto w = std::upper_bound(swaps.begin(), swaps.end(), *s);
        if (w == swaps.end()) return std::nullopt;
        return std::pair{*s, *w};
    }
    std::vector<Steady::time_point> swapsBetween(Steady::time_point from, Steady::time_point to) {
        std::lock_guard guard(lock);
        std::vector<Steady::time_point> out;
        for (auto t : swaps)
            if (t >= from && t <= to) out.push_back(t);
        return out;
    }
};

// Waits until no frame has been drawn for `quiet`, within the limit.
bool waitQuiet(FrameLog &frames, std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    return waitUntil(
        [&] {
            const auto last = frames.lastSwap();
            // A window that has not drawn at all counts as quiet.
            return !last || Steady::now() - *last >= quiet;
        },
        limit);
}

// With CONVERSATION_BENCH_SHOTS set, the window as drawn at each step goes there, to look at what was measured.
void shoot(QQuickWindow &window, int count, const char *step) {
    const QString folder = qEnvironmentVariable("CONVERSATION_BENCH_SHOTS");
    if (folder.isEmpty()) return;
    QDir().mkpath(folder);
    window.grabWindow().save(folder + QStringLiteral("/%1-%2.png").arg(count).arg(QLatin1String(step)));
}

// Whether the row is drawn inside the list's viewport; with Edge::top, whether its top edge is.
enum class Edge { any, top };
bool rowInView(QQuickItem *list, int row, Edge edge) {
    QQuickItem *item = nullptr;
    // A list view keeps items only for rows in or near its viewport, so a null item means the row
    // is not shown.
    QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, item), Q_ARG(int, row));
    if (!item || !item->isVisible()) return false;
    const QRectF rect = item->mapRectToItem(list, QRectF(0, 0, item->width(), item->height()));
    // The half pixel allows for fractional positions. In a list 600 high, a row from -200 to 100
    // is in view for Edge::any but not for Edge::top, while one from 550 to 900 passes both.
    const auto inside = [&](double y) { return y >= -0.5 && y <= list->height() + 0.5; };
    return edge == Edge::top ? inside(rect.top()) : rect.bottom() > 0 && rect.top() < list->height();
}

// How far the row's bottom lies below the viewport's bottom (negative: above it); NaN when it has no item.
double rowBottomBelow(QQuickItem *list, int row) {
    QQuickItem *item = nullptr;
    QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, item), Q_ARG(int, row));
    if (!item) return NAN;
    return item->mapRectToItem(list, QRectF(0, 0, item->width(), item->height())).bottom() - list->height();
}

int fail(const char *what) {
    std::fprintf(stderr, "conversation_bench: %s\n", what);
    return 1;
}

int run(const QString &home, int count) {
    bench::usePrivateHome(home);

    const bool debug = qEnvironmentVariableIsSet("CONVERSATION_BENCH_DEBUG"); // progress of the run on stderr
    QElapsedTimer sinceStart;
    sinceStart.start();
    const auto note = [&](const char *step) {
        std::fprintf(stderr, "  %6lld ms  %d messages: %s\n", sinceStart.elapsed(), count, step);
    };

    host::AppDelegate delegate;
    auto window = std::make_unique<host::MainWindow>(&delegate);
    FrameLog frames;
    QObject::connect(
        window.get(), &QQuickWindow::beforeSynchronizing, window.get(), [&] { frames.sync(); }, Qt::DirectConnection);
    QObject::connect(
        window.get(), &QQuickWindow::frameSwapped, window.get(), [&] { frames.swap(); }, Qt::DirectConnection);
    window->awake();
    delegate.launchGate().decide(true);
    quillnest_main(window->uiHost());

    // The home workspace, running on the engine with the prepared state.
    BootstrapState *root = nullptr;
    QuillnestHomeState *homeState = nullptr;
    QQuickItem *workspace = nullptr;
    const bool up = waitUntil(
        [&] {
            if (!root) root = window->engine()->findChild<BootstrapState *>(QStringLiteral("bootstrapState"));
            homeState = root ? root->home() : nullptr;
            workspace = findItem(window->contentItem(), QStringLiteral("homeWorkspace"));
            return homeState && root->startup().engine() && workspace && workspace->isVisible() && frames.lastSwap();
        },
        60s);
    if (!up) {
        std::fprintf(
            stderr,
            "root %d, home %d, engine %d, starting %d, error \"%s\", workspace %d, visible %d, exposed %d, drawn %d\n",
            root != nullptr, homeState != nullptr, root && root->startup().engine(), root && root->startup().starting(),
            root ? qPrintable(root->startup().error()) : "", workspace != nullptr, workspace && workspace->isVisible(),
            window->isExposed(), frames.lastSwap().has_value());
        return fail("the home workspace did not come up");
    }
    note("home workspace up");
    LanEngine *engine = root->startup().engine();
    Peer *peer = root->startup().store()->peer(friendId());
    if (!peer || int(peer->messages.size()) != count) return fail("the prepared friend is missing");
    ChatMessage *ticker = peer->messages[size_t(count - kTicker)].get();
    // Downloads do not survive a restart; this one runs again, as if the user had resumed it.
    ticker->state = MessageState::transferring;

    // Let start-up finish: the discovery notice (no system bus here) goes away, the window stops drawing.
    settle(500ms);
    for (int i = 0; i < 10 && !homeState->snackText().isEmpty(); ++i) homeState->nextSnack();
    if (!waitQuiet(frames, 400ms, 8s)) note("the window never went quiet before selecting");
    note("quiet; selecting");

    // 1. Select the friend; the first frame drawn after it.
    const long rssBefore = statusKiB("VmRSS:");
    const auto selectStart = Steady::now();
    homeState->selectPeer(peer->id);
    const auto selectEnd = Steady::now();
    std::optional<std::pair<Steady::time_point, Steady::time_point>> first;
    if (!waitUntil([&] { return (first = frames.frameAfter(selectEnd)).has_value(); }, 30s))
        return fail("no frame after selecting");
    const double firstFrame = ms(first->second - selectStart);
    const double selectCall = ms(selectEnd - selectStart);
    const double untilSync = ms(first->first - selectStart);
    const long rssFirst = statusKiB("VmRSS:");

    // The list follows its end: the first frame drawn after the last move that brought its end into view.
    QQuickItem *list = findItem(window->contentItem(), QStringLiteral("messageList"));
    if (!list || list->property("count").toInt() != count) return fail("the message list does not show the friend");
    // Polled: a move seen now happened after the previous poll, so the frame showing it syncs after that.
    Steady::time_point lastMove = selectEnd, previousPoll = selectEnd;
    QPointF seen(-1, -1);
    waitUntil(
        [&] {
            const QPointF now(list->property("contentY").toDouble(), list->property("contentHeight").toDouble());
            if (now != seen) lastMove = previousPoll;
            seen = now;
            previousPoll = Steady::now();
            const auto last = frames.lastSwap();
            return rowInView(list, count - 1, Edge::any) && last && previousPoll - *last >= 300ms &&
                   previousPoll - lastMove >= 300ms;
        },
        20s);
    const auto endFrame = rowInView(list, count - 1, Edge::any) ? frames.frameAfter(lastMove) : std::nullopt;
    const double endFrameMs = endFrame ? ms(endFrame->second - selectStart) : -1;
    waitQuiet(frames, 300ms, 5s);
    const long rssSettled = statusKiB("VmRSS:");
    const double endCut = rowBottomBelow(list, count - 1);
    note(endFrame ? "at the end of the list" : "the list never settled at its end");
    if (debug)
        for (const char *p :
             {"contentY", "contentHeight", "height", "originY", "atYEnd", "atYBeginning", "following", "moving"})
            std::fprintf(stderr, "    %s = %s\n", p, qPrintable(list->property(p).toString()));
    shoot(*window, count, "1-selected"); // screenshots only when asked for: they cost frames and memory

    // 2. To the top and back, as dragging the scroll bar does. Each move: its first frame, then quiet.
    const auto moveAndSettle = [&](const char *method, int row, Edge edge) {
        const auto from = Steady::now();
        QMetaObject::invokeMethod(list, method);
        const bool there = waitUntil([&] { return rowInView(list, row, edge) && frames.frameAfter(from); }, 10s);
        waitQuiet(frames, 300ms, 5s);
        return there;
    };
    list->setProperty("following", false);
    if (!moveAndSettle("positionViewAtBeginning", 0, Edge::top)) note("the list did not reach its top");
    shoot(*window, count, "2-top");
    if (!moveAndSettle("toEnd", count - 1, Edge::any)) note("the list did not come back to its end");
    const long rssScrolled = statusKiB("VmRSS:");
    const long hwm = statusKiB("VmHWM:");
    note("to the top and back");

    // 3. Ten change events a second for five seconds; from 1.5 s to 3.5 s the list is flicked up, then jumped
    // through row by row groups, as a scroll bar drag does, and finally sent back to its end.
    enum Phase { eventsOnly, flicking, jumping, phases };
    double longestGap[phases] = {}, longestChange = 0, changeTotal = 0;
    int changes = 0, jumpRow = count - 1, flickedTo = -1;
    QEventLoop loop;
    const auto start = Steady::now();
    auto last = start;
    const auto phaseAt = [&](Steady::duration at) {
        return at < kFlickFrom || at >= kScrollUntil ? eventsOnly : at < kJumpFrom ? flicking : jumping;
    };
    QTimer beat;
    beat.setTimerType(Qt::PreciseTimer);
    beat.setInterval(1);
    QObject::connect(&beat, &QTimer::timeout, &loop, [&] {
        const auto now = Steady::now();
        double &longest = longestGap[phaseAt(now - start)];
        longest = std::max(longest, ms(now - last));
        if (debug && ms(now - last) > 30)
            std::fprintf(stderr, "    gap of %.1f ms ending at %.1f ms\n", ms(now - last), ms(now - start));
        last = now;
        if (now - start >= kEventRun) loop.quit();
    });
    QTimer events;
    events.setTimerType(Qt::PreciseTimer);
    events.setInterval(int(kEventInterval.count()));
    const qint64 total = ticker->size();
    QObject::connect(&events, &QTimer::timeout, &loop, [&] {
        ticker->transferred = std::min(total, ticker->transferred + total / 200);
        const auto began = Steady::now();
        engine->changed();
        const double took = ms(Steady::now() - began);
        longestChange = std::max(longestChange, took);
        changeTotal += took;
        ++changes;
    });
    QTimer scroll;
    scroll.setInterval(50);
    QObject::connect(&scroll, &QTimer::timeout, &loop, [&] {
        const auto at = Steady::now() - start;
        if (debug)
            std::fprintf(stderr, "    scroll tick at %.1f ms, contentY %.0f originY %.0f contentHeight %.0f\n", ms(at),
                         list->property("contentY").toDouble(), list->property("originY").toDouble(),
                         list->property("contentHeight").toDouble());
        switch (phaseAt(at)) {
        case flicking:
            if ((at - kFlickFrom) % 250ms < 50ms)
                QMetaObject::invokeMethod(list, "flick", Q_ARG(qreal, 0), Q_ARG(qreal, 4000));
            break;
        case jumping:
            if (flickedTo < 0)
                QMetaObject::invokeMethod(list, "indexAt", Q_RETURN_ARG(int, flickedTo), Q_ARG(qreal, 30),
                                          Q_ARG(qreal, list->property("contentY").toDouble() + 1));
            // The same rows in both sizes: the last hundred, five at a time.
            jumpRow = std::max(0, jumpRow - 5);
            QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, jumpRow), Q_ARG(int, 1 /* Beginning */));
            break;
        default:
            if (at >= kScrollUntil) {
                scroll.stop();
                QMetaObject::invokeMethod(list, "toEnd");
            }
        }
    });
    const long rssBeforeEvents = statusKiB("VmRSS:");
    beat.start();
    events.start();
    scroll.start();
    loop.exec();
    const auto stop = Steady::now();
    events.stop();
    beat.stop();
    scroll.stop();
    const std::vector<Steady::time_point> swaps = frames.swapsBetween(start, stop);
    double longestFrame = swaps.empty() ? ms(stop - start) : ms(swaps.front() - start);
    for (size_t i = 1; i < swaps.size(); ++i) longestFrame = std::max(longestFrame, ms(swaps[i] - swaps[i - 1]));
    if (!swaps.empty()) longestFrame = std::max(longestFrame, ms(stop - swaps.back()));
    const long rssEvents = statusKiB("VmRSS:");
    note("change events done");
    std::fprintf(stderr, "  flicked up to row %d of %d, jumped up to row %d\n", flickedTo, count, jumpRow);
    shoot(*window, count, "3-after-events");

    std::printf("result messages=%d first_frame_ms=%.2f select_call_ms=%.2f until_sync_ms=%.2f end_frame_ms=%.2f "
                "end_cut_px=%.1f "
                "rss_first_kib=%ld rss_settled_kib=%ld rss_scrolled_kib=%ld hwm_kib=%ld rss_events_kib=%ld "
                "stall_ms=%.2f stall_events_ms=%.2f stall_flick_ms=%.2f stall_jump_ms=%.2f frame_gap_ms=%.2f "
                "frames=%zu change_max_ms=%.2f change_mean_ms=%.3f\n",
                count, firstFrame, selectCall, untilSync, endFrameMs, endCut, rssFirst - rssBefore,
                rssSettled - rssBefore, rssScrolled - rssBefore, hwm, rssEvents - rssBeforeEvents,
                *std::max_element(std::begin(longestGap), std::end(longestGap)), longestGap[eventsOnly],
                longestGap[flicking], longestGap[jumping], longestFrame, swaps.size(), longestChange,
                changes ? changeTotal / changes : 0.0);
    std::fflush(stdout);

    window->hide();
    window.reset();
    settle(50ms);
    return 0;
}

// ---- report ----

double median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int report(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return fail("no results to report");
    // The outer map is ordered by size, so its first entry is the short conversation and its last
    // the long one.
    std::map<int, std::map<std::string, std::vector<double>>> runs; // size → figure → values
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!line.startsWith("result ")) continue;
        std::map<std::string, double> fields;
        for (const QByteArray &pair : line.mid(7).split(' ')) {
            const int eq = pair.indexOf('=');
            // Pieces without a key before the equals sign are skipped.
            if (eq > 0) fields[pair.left(eq).toStdString()] = pair.mid(eq + 1).toDouble();
        }
        const int size = int(fields["messages"]);
        for (const auto &[key, value] : fields) runs[size][key].push_back(value);
    }
    if (runs.size() != 2) return fail("the report needs results of exactly two sizes");
    const int small = runs.begin()->first, large = runs.rbegin()->first;
    // Used for the heading only; the medians take in every value, even when one size has more
    // runs.
    const size_t rounds = std::min(runs[small]["messages"].size(), runs[large]["messages"].size());

    struct Figure {
        const char *key, *label;
        double scale;
    };
    const Figure figures[] = {
        {"first_frame_ms", "select → first frame (ms)", 1},
        {"select_call_ms", "  of it: selectPeer call (ms)", 1},
        {"until_sync_ms", "  of it: until the frame's sync (ms)", 1},
        {"end_frame_ms", "select → frame with the list at its end (ms)", 1},
        {"end_cut_px", "  last row's bottom below the view then (px)", 1},
        {"rss_first_kib", "RSS growth at first frame (MiB)", 1.0 / 1024},
        {"rss_settled_kib", "RSS growth, settled at the end (MiB)", 1.0 / 1024},
        {"rss_scrolled_kib", "RSS growth after top and back (MiB)", 1.0 / 1024},
        {"hwm_kib", "VmHWM after top and back (MiB)", 1.0 / 1024},
        {"stall_ms", "events: longest gap of a 1 ms timer (ms)", 1},
        {"stall_events_ms", "  while only events arrive (ms)", 1},
        {"stall_flick_ms", "  while flicking (ms)", 1},
        {"stall_jump_ms", "  while jumping through rows (ms)", 1},
        {"frame_gap_ms", "events: longest frame interval (ms)", 1},
        {"frames", "events: frames drawn in 5 s", 1},
        {"change_max_ms", "events: longest change handling (ms)", 1},
        {"change_mean_ms", "events: mean change handling (ms)", 1},
        {"rss_events_kib", "events: RSS growth (MiB)", 1.0 / 1024},
    };
    std::printf("conversation of %d against %d messages: %zu rounds each, alternating, one process per run; medians\n",
                large, small, rounds);
    // The byte arrays are temporaries that live until the end of the statement, long enough for
    // printf to read them.
    std::printf("%-46s %12s %12s %8s\n", "", QByteArray::number(small).append(" msgs").constData(),
                QByteArray::number(large).append(" msgs").constData(), "ratio");
    double firstRatio = NAN;
    for (const Figure &f : figures) {
        const double a = median(runs[small][f.key]) * f.scale, b = median(runs[large][f.key]) * f.scale;
        // A figure of zero for the short conversation has no meaningful ratio and prints as NaN.
        const double ratio = std::fabs(a) > 1e-9 ? b / a : NAN;
        if (std::string(f.key) == "first_frame_ms") firstRatio = ratio;
        std::printf("%-46s %12.2f %12.2f %8.2f\n", f.label, a, b, ratio);
    }
    std::printf("per round, select → first frame (ms):\n");
    for (const int size : {small, large}) {
        std::printf("  %6d:", size);
        for (double v : runs[size]["first_frame_ms"]) std::printf(" %8.2f", v);
        std::printf("\n");
    }
    // A ratio of NaN compares false, so a missing figure reads as not met. Medians of 18 and 30 ms
    // give 1.67, which meets the target.
    const bool met = firstRatio < 2;
    std::printf("target: first frame of %d messages under 2x that of %d: %s (ratio %.2f)\n", large, small,
                met ? "MET" : "NOT MET", firstRatio);
    // The return value says that the report was printed, not that the target was met.
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "report" && argc == 3) {
        QCoreApplication app(argc, argv);
        return report(QString::fromLocal8Bit(argv[2]));
    }
    // Text that is not a number becomes 0 and is turned away here. At least kTicker messages are
    // needed, as run takes the transferring card from the end of the list.
    if ((mode != "prepare" && mode != "run") || argc != 4 || std::atoi(argv[3]) < kTicker) {
        std::fprintf(stderr, "usage: conversation_bench prepare|run <home> <messages>\n"
                             "       conversation_bench report <results>\n");
        return 2;
    }
    // Made absolute because it goes into environment variables and into the file paths stored with
    // the messages.
    const QString home = QDir(QString::fromLocal8Bit(argv[2])).absolutePath();
    const int count = std::atoi(argv[3]);
    if (mode == "prepare") {
        // Writing the state needs no display, so the core application is enough.
        QCoreApplication app(argc, argv);
        return prepare(home, count);
    }
    // Only a default, and set before the application object, which loads its platform plugin on
    // construction.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("栗舟"));
    QGuiApplication::setOrganizationName(QStringLiteral("mossgrid"));
    return run(home, count);
}
