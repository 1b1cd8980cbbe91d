#pragma once

// Calls over a method channel in tests: what a call ended with, waited for a bounded time.

#include "embedder/ChannelTasks.h"
#include "embedder/Codec.h"

#include "TestSupport.h"

#include <memory>
#include <optional>
#include <ostream>

namespace qn::channel {
inline void PrintTo(const Value &value, std::ostream *out) { *out << value.describe().toStdString(); }
} // namespace qn::channel

namespace qn::test {

using namespace std::chrono_literals;

// What a call ended with, flattened for comparison.
struct Outcome {
    QString kind; // "value", "error", "not implemented", "codec", "other"
    channel::Value value;
    QString code, message;
    channel::Value details;
};

inline QCoro::Task<Outcome> outcomeOf(channel::MethodChannel &channel, QString method, channel::Value argument = {}) {
    try {
        channel::Value value = co_await channel::call(channel, method, std::move(argument));
        co_return Outcome{QStringLiteral("value"), std::move(value), {}, {}, {}};
    } catch (const channel::ChannelError &error) {
        co_return Outcome{QStringLiteral("error"), {}, error.code(), error.message(), error.details()};
    } catch (const channel::NotImplemented &error) {
        co_return Outcome{QStringLiteral("not implemented"), error.method(), {}, {}, {}};
    } catch (const channel::CodecError &) {
        co_return Outcome{QStringLiteral("codec"), {}, {}, {}, {}};
    }
}

// Makes a call and waits a bounded time for its outcome (a lost answer fails the test instead of hanging it).
inline Outcome ask(channel::MethodChannel &channel, QString method, channel::Value argument = {}) {
    // Shared, so that an answer arriving after the time-out still has somewhere to go.
    auto outcome = std::make_shared<std::optional<Outcome>>();
    auto asking = [](std::shared_ptr<std::optional<Outcome>> into, QCoro::Task<Outcome> task) -> QCoro::Task<> {
        *into = co_await std::move(task);
    };
    asking(outcome, outcomeOf(channel, std::move(method), std::move(argument)));
    if (!qn::test::waitUntil([&] { return outcome->has_value(); }, 5s))
        return Outcome{QStringLiteral("no answer"), {}, {}, {}, {}};
    return std::move(**outcome);
}

} // namespace qn::test
