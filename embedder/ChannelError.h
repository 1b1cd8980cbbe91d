#pragma once

#include "embedder/Value.h"

#include <QString>

#include <stdexcept>

namespace qn::channel {

// An error reply: a code, a message (what() gives it too) and details.
class ChannelError : public std::runtime_error {
public:
    explicit ChannelError(QString code, QString message = {}, Value details = {})
        : std::runtime_error(message.toStdString()), m_code(std::move(code)), m_message(std::move(message)),
          m_details(std::move(details)) {}

    const QString &code() const noexcept { return m_code; }
    const QString &message() const noexcept { return m_message; }
    const Value &details() const noexcept { return m_details; }

private:
    QString m_code;
    QString m_message;
    Value m_details;
};

// The not-implemented reply: the other side has no answer for this method. Not a ChannelError, so that a
// caller handling error replies does not take it for one by accident.
class NotImplemented : public std::runtime_error {
public:
    explicit NotImplemented(QString method)
        : std::runtime_error("not implemented: " + method.toStdString()), m_method(std::move(method)) {}

    const QString &method() const noexcept { return m_method; }

private:
    QString m_method;
};

// Error codes the channel produces by itself (the methods' own codes belong to their handlers).
namespace errors {
inline constexpr char kClosed[] = "CLOSED";    // the other side went away before it answered
inline constexpr char kNoReply[] = "NO_REPLY"; // the handler let go of the call without answering
inline constexpr char kCodec[] = "CODEC";      // the answer could not be encoded
inline constexpr char kFailed[] = "FAILED";    // the handler threw something other than ChannelError
} // namespace errors

} // namespace qn::channel
