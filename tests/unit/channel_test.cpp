/*
 * Exercises the method channel with two linked ends in one process, one standing for the host and
 * one for the application library. Calls and answers travel as encoded frames that arrive through
 * the event loop, so a test starts a call and then lets the loop run, through waitUntil, ask or
 * settle, before it looks at the result. A handler gets a Reply that it can use at once, keep for
 * later or drop, and it may also throw; taskHandler lets it be a coroutine. The tests fix what the
 * caller sees in each of these cases, and also when an end is destroyed or a frame is malformed.
 */
#include "embedder/ChannelTasks.h"
#include "embedder/Codec.h"
#include "embedder/DeviceInfoService.h"
#include "embedder/FileChooser.h"
#include "embedder/PackageInfoService.h"
#include "embedder/StandardFolders.h"
#include "embedder/WindowManager.h"

#include "ChannelProbe.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include <deque>
#include <ostream>
#include <vector>

using namespace qn::channel;
using qn::test::ask;
using qn::test::Outcome;
using qn::test::outcomeOf;
using namespace std::chrono_literals;

namespace {

// The two ends as the host and the application library hold them.
class ChannelTest : public ::testing::Test {
protected:
    // Both ends carry the same name, since link refuses ends whose names differ. The handlers set
    // in the tests capture local variables by reference, and these ends outlive those variables,
    // so no events may be processed once a test body has returned.
    MethodChannel host{QString::fromUtf8(kWindowChannel)};
    MethodChannel library{QString::fromUtf8(kWindowChannel)};

    void SetUp() override { MethodChannel::link(host, library); }

    // Lets every queued frame arrive.
    static void settle() {
        // Several passes, because handling one frame can queue another, as an answer follows a
        // call. This serves checks that nothing more happens, where waitUntil would have no
        // condition to wait for.
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    }
};

} // namespace

TEST_F(ChannelTest, ClaimInstanceAnsweredLaterInTheOrderAsked) {
    std::deque<Reply> waiting;
    host.setHandler([&](const MethodCall &call, Reply reply) {
        ASSERT_EQ(call.method, QStringLiteral("claimInstance"));
        // The Reply outlives the handler, and the call stays pending until it is used.
        waiting.push_back(std::move(reply)); // the launch gate has not decided yet
    });

    std::vector<std::pair<int, Value>> answers;
    // The coroutine's frame holds its own copy of asker but reaches answers through the lambda
    // object, so claim has to live until all three have finished.
    auto claim = [&](int asker) -> QCoro::Task<> {
        Value answer = co_await call(library, QStringLiteral("claimInstance"));
        answers.emplace_back(asker, std::move(answer));
    };
    // Each call runs as far as its co_await and returns, so all three are waiting at the same
    // time. The returned task is dropped, and the coroutine carries on without it.
    for (int asker = 0; asker < 3; ++asker) claim(asker);

    ASSERT_TRUE(qn::test::waitUntil([&] { return waiting.size() == 3; }));
    settle();
    // All three calls have reached the handler, yet no asker may have resumed, and the library
    // still counts each one as pending.
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(library.pendingCalls(), 3);

    // The gate decides: every queued asker is answered, first asked first.
    for (Reply &reply : waiting) reply.success(true);
    ASSERT_TRUE(qn::test::waitUntil([&] { return answers.size() == 3; }));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(answers[i].first, i);
        EXPECT_EQ(answers[i].second, Value(true));
    }
    EXPECT_EQ(library.pendingCalls(), 0);
}

TEST_F(ChannelTest, NothingHappensInsideTheCall) {
    bool handled = false;
    std::vector<Response> responses;
    host.setHandler([&](const MethodCall &call, Reply reply) {
        handled = true;
        reply.success(call.argument); // answered at once, yet not delivered inside the handler
        // Checks that success() only queues the answer. A callback run from inside it would
        // already have filled responses.
        EXPECT_TRUE(responses.empty());
    });
    // Nests a whole number, a fraction and Chinese text in a list in a map, so the comparison
    // below also covers encoding and decoding in both directions.
    const Value argument = Map{{"list", List{1, 2.5, "栗舟"}}};
    library.invoke(QStringLiteral("hover"), argument,
                   [&](Response response) { responses.push_back(std::move(response)); });
    // The event loop has not run since invoke, so neither the handler nor the callback may have
    // been called.
    EXPECT_FALSE(handled);
    EXPECT_TRUE(responses.empty());

    ASSERT_TRUE(qn::test::waitUntil([&] { return !responses.empty(); }));
    EXPECT_EQ(responses[0].kind, Response::Kind::Success);
    EXPECT_EQ(responses[0].value, argument);
    EXPECT_TRUE(handled);
}

TEST_F(ChannelTest, AnswersArriveInTheOrderGiven) {
    std::vector<std::pair<Value, Reply>> received;
    host.setHandler(
        [&](const MethodCall &call, Reply reply) { received.emplace_back(call.argument, std::move(reply)); });
    std::vector<qint64> order;
    // Each callback captures its own i by value and so records which call was answered, whatever
    // the answer holds.
    for (int i = 0; i < 5; ++i)
        library.invoke(QStringLiteral("fold"), i, [&order, i](Response) { order.push_back(i); });
    ASSERT_TRUE(qn::test::waitUntil([&] { return received.size() == 5; }));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(received[i].first, Value(i)); // calls arrive in order too

    // Answers out of turn. The callbacks must follow this order and not that of the calls, and
    // each answer must still find its own call: the first one given goes to call 3.
    for (int i : {3, 0, 4, 1, 2}) received[i].second.success();
    ASSERT_TRUE(qn::test::waitUntil([&] { return order.size() == 5; }));
    EXPECT_EQ(order, (std::vector<qint64>{3, 0, 4, 1, 2}));
}

TEST_F(ChannelTest, ErrorAndNotImplementedReplies) {
    const Value details = Map{{"path", "/tmp/x.sqfs"}, {"tries", List{1, 2}}};
    // Takes each way a handler can end: an error reply, a ChannelError with details, another
    // exception, NotImplemented, a value, and notImplemented() for unknown names.
    host.setHandler([&](const MethodCall &call, Reply reply) {
        if (call.method == u"setLaunchAtLogin")
            return reply.error(QStringLiteral("LOGIN"), QStringLiteral("开机启动需要 macOS 13 或以上"));
        if (call.method == u"install")
            throw ChannelError(QStringLiteral("INSTALL"), QStringLiteral("镜像无效"), details);
        // An exception that is not a ChannelError reaches the caller as kFailed, with its what()
        // text as the message and no details.
        if (call.method == u"drag") throw std::runtime_error("window gone");
        if (call.method == u"hover") throw NotImplemented(call.method);
        if (call.method == u"launchAtLogin") return reply.success(false);
        reply.notImplemented();
    });
    const struct {
        const char *method;
        QString kind;
        QString code;
        QString message;
        Value details;
    } cases[] = {
        {"setLaunchAtLogin", "error", "LOGIN", "开机启动需要 macOS 13 或以上", Value()},
        {"install", "error", "INSTALL", "镜像无效", details},
        {"drag", "error", errors::kFailed, "window gone", Value()},
        {"hover", "not implemented", {}, {}, Value()},
        {"selfDestruct", "not implemented", {}, {}, Value()},
        {"launchAtLogin", "value", {}, {}, Value()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method);
        const Outcome outcome = ask(library, QString::fromUtf8(c.method));
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.code, c.code);
        EXPECT_EQ(outcome.message, c.message);
        EXPECT_EQ(outcome.details, c.details);
        // NotImplemented names the method.
        const Value expected = c.kind == u"not implemented" ? Value(c.method)
                               : c.kind == u"value"         ? Value(false)
                                                            : Value();
        // Errors are expected to carry a null value, so a value left in an error outcome would be
        // noticed.
        EXPECT_EQ(outcome.value, expected);
    }
}

TEST_F(ChannelTest, HostToLibrary) {
    // No application handler yet: the host's calls change nothing and are not implemented.
    EXPECT_EQ(ask(host, QStringLiteral("reopen")).kind, QStringLiteral("not implemented"));

    std::vector<MethodCall> seen;
    library.setHandler([&](const MethodCall &call, Reply reply) {
        seen.push_back(call);
        reply.success();
    });
    host.notify(QStringLiteral("dockState"), Map{{"edge", "left"}, {"near", true}});
    // A null edge inside the map must arrive as null, just as the missing argument of reopen does
    // below.
    host.notify(QStringLiteral("dockState"), Map{{"edge", Value()}, {"near", false}});
    host.notify(QStringLiteral("reopen"));
    // Holds before any frame has been handled, because notify registers no call to wait for.
    EXPECT_EQ(host.pendingCalls(), 0); // the host does not wait for these
    ASSERT_TRUE(qn::test::waitUntil([&] { return seen.size() == 3; }));
    EXPECT_EQ(seen[0].method, QStringLiteral("dockState"));
    EXPECT_EQ(seen[0].argument, Value(Map{{"edge", "left"}, {"near", true}}));
    EXPECT_TRUE(seen[1].argument["edge"].isNull());
    EXPECT_EQ(seen[2].method, QStringLiteral("reopen"));
    EXPECT_TRUE(seen[2].argument.isNull());

    // A call the host does wait for, answered through the same handler.
    const Outcome outcome = ask(host, QStringLiteral("reopen"));
    EXPECT_EQ(outcome.kind, QStringLiteral("value"));
    EXPECT_EQ(seen.size(), 4u);

    // Removing the handler goes back to not implemented.
    library.setHandler({});
    // An empty handler counts as none, so the end behaves as it did at the start of the test.
    EXPECT_EQ(ask(host, QStringLiteral("reopen")).kind, QStringLiteral("not implemented"));
}

TEST_F(ChannelTest, CoroutineHandlers) {
    bool gateOpen = false;
    // The call is taken by value because the coroutine goes on after the handler has returned,
    // when a reference could be dangling. co_return gives the answer, and a thrown exception
    // becomes the matching reply.
    host.setHandler(taskHandler([&](MethodCall call) -> QCoro::Task<Value> {
        if (call.method == u"claimInstance") {
            while (!gateOpen) co_await QCoro::sleepFor(5ms);
            co_return true;
        }
        if (call.method == u"setLaunchAtLogin") {
            // Suspends first, so the exception is thrown after the handler has returned and not
            // during the initial call.
            co_await QCoro::sleepFor(1ms);
            throw ChannelError(QStringLiteral("LOGIN"), QStringLiteral("写入失败"));
        }
        throw NotImplemented(call.method);
    }));
    library.setHandler(taskHandler([](MethodCall call) -> QCoro::Task<Value> { co_return call.argument; }));

    std::optional<Outcome> claim;
    auto claimIt = [&]() -> QCoro::Task<> { claim = co_await outcomeOf(library, QStringLiteral("claimInstance")); };
    claimIt();
    // Expected to time out: the handler looks at the gate every 5 ms, and for 50 ms it must not
    // answer.
    EXPECT_FALSE(qn::test::waitUntil([&] { return claim.has_value(); }, 50ms));
    gateOpen = true;
    ASSERT_TRUE(qn::test::waitUntil([&] { return claim.has_value(); }));
    EXPECT_EQ(claim->value, Value(true));

    const Outcome login = ask(library, QStringLiteral("setLaunchAtLogin"), true);
    EXPECT_EQ(login.kind, QStringLiteral("error"));
    EXPECT_EQ(login.code, QStringLiteral("LOGIN"));
    EXPECT_EQ(login.message, QStringLiteral("写入失败"));
    EXPECT_EQ(ask(library, QStringLiteral("bogus")).kind, QStringLiteral("not implemented"));

    const Value state = Map{{"edge", "bottom"}, {"near", false}};
    EXPECT_EQ(ask(host, QStringLiteral("dockState"), state).value, state);
}

TEST_F(ChannelTest, CallsNeverWaitForever) {
    std::vector<Reply> kept;
    host.setHandler([&](const MethodCall &call, Reply reply) {
        // Returning destroys the last copy of the Reply, which the caller sees as kNoReply instead
        // of waiting on.
        if (call.method == u"drop") return; // lets go without answering
        if (call.method == u"twice") {
            reply.success(1);
            // Only the first answer counts; the caller below gets 1.
            reply.success(2);
            return;
        }
        // Half of a surrogate pair is not valid text and can't be encoded. The caller gets a
        // kCodec error in place of the value.
        if (call.method == u"unencodable") return reply.success(QString(QChar(0xD800)));
        kept.push_back(reply);
    });
    EXPECT_EQ(ask(library, QStringLiteral("drop")).code, QString::fromUtf8(errors::kNoReply));
    EXPECT_EQ(ask(library, QStringLiteral("twice")).value, Value(1));
    EXPECT_EQ(ask(library, QStringLiteral("unencodable")).code, QString::fromUtf8(errors::kCodec));
    // Here the argument is what can't be encoded, so the call fails on the caller's side with its
    // own kind of outcome, and the next line shows that it leaves nothing pending.
    EXPECT_EQ(ask(library, QStringLiteral("x"), QString(QChar(0xDC00))).kind, QStringLiteral("codec"));
    EXPECT_EQ(library.pendingCalls(), 0);

    // The host end goes away with a call kept unanswered, and with an answer already sent.
    auto hostEnd = std::make_unique<MethodChannel>(QString::fromUtf8(kWindowChannel));
    MethodChannel appEnd(QString::fromUtf8(kWindowChannel));
    MethodChannel::link(*hostEnd, appEnd);
    std::vector<Reply> hostKept;
    hostEnd->setHandler([&](const MethodCall &call, Reply reply) {
        // "now" is answered and its Reply is kept as well, so hostKept reaches two entries once
        // both calls have arrived.
        if (call.method == u"now") reply.success(QStringLiteral("sent"));
        hostKept.push_back(reply);
    });
    std::optional<Outcome> answered, waiting;
    auto first = [&]() -> QCoro::Task<> { answered = co_await outcomeOf(appEnd, QStringLiteral("now")); };
    auto second = [&]() -> QCoro::Task<> { waiting = co_await outcomeOf(appEnd, QStringLiteral("later")); };
    first();
    second();
    ASSERT_TRUE(qn::test::waitUntil([&] { return hostKept.size() == 2; }));
    // Destroys the host end with "later" still open. The answer already given to "now" must get
    // through all the same, while "later" ends with kClosed.
    hostEnd.reset();
    hostKept[1].success(QStringLiteral("too late")); // does nothing
    ASSERT_TRUE(qn::test::waitUntil([&] { return answered && waiting; }));
    EXPECT_EQ(answered->value, Value("sent"));
    EXPECT_EQ(waiting->code, QString::fromUtf8(errors::kClosed));

    // An end with no peer answers its own calls with CLOSED; one going away fails what it still waits for.
    EXPECT_EQ(ask(appEnd, QStringLiteral("claimInstance")).code, QString::fromUtf8(errors::kClosed));
    auto lonely = std::make_unique<MethodChannel>(QString::fromUtf8(kWindowChannel));
    std::optional<Response> lost;
    lonely->invoke(QStringLiteral("fold"), true, [&](Response response) { lost = std::move(response); });
    // Destroyed before the event loop runs. The callback must still be called afterwards, so it
    // may touch only things that outlive the channel, such as lost.
    lonely.reset();
    ASSERT_TRUE(qn::test::waitUntil([&] { return lost.has_value(); }));
    EXPECT_EQ(lost->code, QString::fromUtf8(errors::kClosed));
}

TEST_F(ChannelTest, MalformedFramesAreDropped) {
    host.setHandler([](const MethodCall &call, Reply reply) { reply.success(call.method); });
    // In a well-formed frame the first number is the kind (0 call, 1 value, 2 error, 3 not
    // implemented) and the second is the call's id. A call then has its method and argument. Each
    // entry breaks one of these rules or, like id 999, matches no open call.
    const QByteArray frames[] = {
        QByteArray(),
        QByteArray("\x09", 1),
        encode(Value("not a frame")),
        encode(List{0}),
        encode(List{7, 1}),
        encode(List{0, 1, 5, Value()}),       // method is not text
        encode(List{0, -1, "fold", Value()}), // negative id
        encode(List{1, 999, true}),           // answer to no call
        encode(List{2, 1, "LOGIN"}),          // error reply cut short
        encode(List{3, 1, Value()}),          // not implemented with extra parts
    };
    // Hands the bytes straight to the host end, as if its peer had sent them.
    for (const QByteArray &frame : frames) host.deliver(frame);
    settle();
    // An ordinary call still works, so the bad frames have neither stopped the channel nor upset
    // its state.
    EXPECT_EQ(ask(library, QStringLiteral("fold")).value, Value("fold"));
}

TEST(Channel, LinksOnlyMatchingFreeEnds) {
    MethodChannel a(QString::fromUtf8(kWindowChannel)), b(QString::fromUtf8(kWindowChannel)),
        c(QString::fromUtf8(kWindowChannel)), other(QStringLiteral("quillnest/other"));
    // The refused attempts must leave a untouched, since it is linked to b right after them. In
    // the same way c has to stay free after a, already taken, is refused.
    EXPECT_THROW(MethodChannel::link(a, other), std::logic_error);
    EXPECT_THROW(MethodChannel::link(a, a), std::logic_error);
    MethodChannel::link(a, b);
    EXPECT_THROW(MethodChannel::link(a, c), std::logic_error);
    EXPECT_TRUE(a.isLinked() && b.isLinked());
    EXPECT_FALSE(c.isLinked());
}

// The platform services are interfaces only; this keeps their headers compiling together.
static_assert(std::is_abstract_v<qn::platform::WindowManager> && std::is_abstract_v<qn::platform::FileChooser> &&
              std::is_abstract_v<qn::platform::DeviceInfoService> &&
              std::is_abstract_v<qn::platform::PackageInfoService> &&
              std::is_abstract_v<qn::platform::StandardFolders>);
