/*
 * Exchanges newline-delimited JSON with a child process through one shared buffer. next() cuts the
 * first line off it, and ready() and ask() loop over next(), so lines they pass over are gone for
 * later callers. send() numbers each command, which lets ask() tell its reply from events and
 * older replies.
 */
#include "CliLines.h"

#include "TestSupport.h"

namespace qn::test {

std::optional<Json> CliLines::next(std::chrono::milliseconds limit) {
    qsizetype end = -1;
    waitUntil(
        [&] {
            m_buffer += m_process.readAllStandardOutput();
            end = m_buffer.indexOf('\n');
            return end >= 0 || m_process.state() == QProcess::NotRunning;
        },
        limit);
    // An unfinished line stays in m_buffer for a later call to complete.
    if (end < 0) return std::nullopt;
    const QByteArray line = m_buffer.left(end);
    m_buffer.remove(0, end + 1);
    Json parsed = Json::parse(line.toStdString(), nullptr, false);
    // Not nullopt, which would end the loops in ready() and ask().
    return parsed.is_discarded() ? Json::object() : parsed;
}

std::optional<std::pair<QString, int>> CliLines::ready(std::chrono::milliseconds limit, int lines) {
    for (int i = 0; i < lines; ++i) {
        const auto line = next(limit);
        if (!line) break;
        if (line->value("event", "") == "ready") {
            const Json &profile = (*line)["profile"];
            return std::pair{QString::fromStdString(profile["id"].get<std::string>()), profile["port"].get<int>()};
        }
    }
    return std::nullopt;
}

int CliLines::send(Json command) {
    command["tag"] = ++m_tag;
    m_process.write(QByteArray::fromStdString(command.dump() + "\n"));
    return m_tag;
}

std::optional<Json> CliLines::ask(Json command, std::chrono::milliseconds limit) {
    const int tag = send(std::move(command));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Passing only the remaining time keeps skipped lines from extending the limit.
        const auto line =
            next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (!line) break;
        if (line->contains("reply") && line->value("tag", 0) == tag) return line;
    }
    return std::nullopt;
}

void CliLines::drain() {
    m_buffer += m_process.readAllStandardOutput();
    // Keeps the unfinished last line; without a newline, -1 + 1 gives mid(0), which drops nothing.
    if (m_buffer.size() > (1 << 20)) m_buffer = m_buffer.mid(m_buffer.lastIndexOf('\n') + 1);
}

} // namespace qn::test
