#pragma once

// A real peer for the screens: quillnest-cli in a process of its own with a private home, on loopback, driven
// by its JSON lines.

#include "CliLines.h"
#include "core/Json.h"

#include <QProcess>
#include <QTemporaryDir>

namespace qn::test {

class CliPeer {
public:
    // Starts the program named by QUILLNEST_CLI (discovery off) and waits until it is ready.
    CliPeer();
    ~CliPeer(); // quits it, or kills it after a while

    const QString &id() const { return m_id; }
    int port() const { return m_port; }
    qint64 pid() const { return m_process.processId(); }
    QString home() const { return m_home.path(); }
    bool started() const { return !m_id.isEmpty(); }

    // Sends one command and waits (at most `limit`) for its reply; an empty object when none came.
    Json command(Json command, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // The messages it keeps for a peer, as the state file writes them.
    Json messagesOf(const QString &peerId);

    // Holds the process still, or lets it go on (SIGSTOP / SIGCONT).
    void pause();
    void resume();

private:
    QTemporaryDir m_home;
    QProcess m_process;
    CliLines m_lines{m_process};
    QString m_id;
    int m_port = 0;
    bool m_paused = false;
};

} // namespace qn::test
