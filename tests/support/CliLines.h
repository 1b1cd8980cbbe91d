#pragma once

// The JSON lines of a running quillnest-cli: commands go in with a tag, replies and events come out one per line.

#include "core/Json.h"

#include <QByteArray>
#include <QProcess>
#include <QString>

#include <chrono>
#include <optional>

namespace qn::test {

class CliLines {
public:
    explicit CliLines(QProcess &process) : m_process(process) {}

    // The next whole line, waited for at most `limit` (an empty object when it is no JSON); none when the time is up
    // or the program ended.
    std::optional<Json> next(std::chrono::milliseconds limit);
    // Waits for the ready line (reading at most `lines` lines, each within `limit`): the device's id and port.
    std::optional<std::pair<QString, int>> ready(std::chrono::milliseconds limit, int lines);
    // Sends the command with a tag of its own; returns the tag.
    int send(Json command);
    // Sends the command and waits (at most `limit`) for the reply with its tag.
    std::optional<Json> ask(Json command, std::chrono::milliseconds limit);
    // Reads what the program wrote so far, so that its pipe never fills while nobody asks (past 1 MiB unread, the
    // whole lines go).
    void drain();
    // Forgets what was read and not yet taken (a new run of the program).
    void clear() { m_buffer.clear(); }

private:
    QProcess &m_process;
    QByteArray m_buffer;
    int m_tag = 0;
};

} // namespace qn::test
