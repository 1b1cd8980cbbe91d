/*
 * Launches the CLI with its home, data and download folders inside one temporary folder, then
 * talks to it through m_lines, which shares m_process. The id and port are filled in only once the
 * ready line arrives, so an early return from the constructor leaves the id empty and started()
 * false. Problems are reported as non-fatal gtest failures, so a test has to check started()
 * itself.
 */
#include "CliPeer.h"

#include "TestSupport.h"

#include <QDir>

#include <gtest/gtest.h>

#include <csignal>

namespace qn::test {

CliPeer::CliPeer() {
    const QString program = qEnvironmentVariable("QUILLNEST_CLI");
    if (program.isEmpty()) {
        ADD_FAILURE() << "QUILLNEST_CLI names no program";
        return;
    }
    const QString root = m_home.path();
    for (const char *folder : {"data", "config", "share", "Downloads"})
        QDir().mkpath(root + u'/' + QLatin1String(folder));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), root);
    environment.insert(QStringLiteral("QUILLNEST_DATA_DIR"), root + QStringLiteral("/data"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/share"));
    environment.insert(QStringLiteral("XDG_DOWNLOAD_DIR"), root + QStringLiteral("/Downloads"));
    m_process.setProcessEnvironment(environment);
    // Only stderr is passed through to the test's output; stdout stays readable for the JSON
    // replies.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(program, {QStringLiteral("--no-discovery")});
    if (!m_process.waitForStarted(10000)) {
        ADD_FAILURE() << "quillnest-cli did not start: " << m_process.errorString().toStdString();
        return;
    }
    if (const auto ready = m_lines.ready(std::chrono::seconds(30), 20)) {
        m_id = ready->first;
        m_port = ready->second;
        return;
    }
    ADD_FAILURE() << "quillnest-cli never said it was ready";
}

CliPeer::~CliPeer() {
    if (m_process.state() == QProcess::NotRunning) return;
    // A stopped process can't read the quit command, so without this the wait below would run its
    // full ten seconds and end in a kill.
    resume();
    m_process.write("{\"cmd\":\"quit\"}\n");
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

Json CliPeer::command(Json command, std::chrono::milliseconds limit) {
    if (auto reply = m_lines.ask(command, limit)) return std::move(*reply);
    ADD_FAILURE() << "no reply to " << command.dump();
    return Json::object();
}

Json CliPeer::messagesOf(const QString &peerId) {
    const Json reply = command(Json{{"cmd", "peers"}});
    // An unknown peer, a peer without messages and a failed command all end as an empty array.
    for (const Json &peer : reply.value("peers", Json::array()))
        if (peer.value("id", "") == peerId.toStdString()) return peer.value("messages", Json::array());
    return Json::array();
}

void CliPeer::pause() {
    // processId() is 0 when nothing runs, and kill() with 0 would stop the test's own process
    // group.
    if (m_paused || m_process.state() != QProcess::Running) return;
    ::kill(pid_t(m_process.processId()), SIGSTOP);
    m_paused = true;
}

void CliPeer::resume() {
    if (!m_paused) return;
    ::kill(pid_t(m_process.processId()), SIGCONT);
    m_paused = false;
}

} // namespace qn::test
