#pragma once

#include "core/Json.h"
#include "main/Startup.h"

#include <QObject>
#include <QSocketNotifier>

#include <optional>

#include <qcoro/qcorotask.h>

namespace qn {

// The headless front end: one JSON object per line on stdin, one per line on stdout.
class Cli : public QObject {
    Q_OBJECT
public:
    explicit Cli(QObject *parent = nullptr);

    // Runs the start-up, then serves commands until quit, end of input or a signal, then closes the engine at
    // once (running transfers are cut off). Returns the exit code.
    QCoro::Task<int> run(bool discovery = true);
    // Ends the run as soon as possible (SIGINT, SIGTERM).
    void interrupt();

Q_SIGNALS:
    void finished();
    void commandEnded();

private:
    void readInput();
    QCoro::Task<> handle(std::string line);
    QCoro::Task<Json> execute(const std::string &name, const Json &command);
    static void print(const Json &line);

    Startup m_startup;
    QSocketNotifier *m_input = nullptr;
    QByteArray m_buffer;
    int m_running = 0;
    bool m_ending = false;
    bool m_interrupted = false;
    std::optional<Json> m_quitReply;
};

} // namespace qn
