#pragma once

#include "core/Json.h"
#include "core/models/MessageState.h"
#include "core/web/WebShare.h"
#include "main/Startup.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <map>
#include <memory>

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
    // After end of input, keep serving (events, requests of other devices) until interrupted.
    void setStay(bool stay) { m_stay = stay; }

    // The text --help prints, and the same as JSON (the help command's answer).
    static QString usage();
    static Json help();

Q_SIGNALS:
    void finished();
    void commandEnded();

private:
    void readInput();
    QCoro::Task<> handle(std::string line);
    QCoro::Task<Json> execute(const std::string &name, const Json &command);
    static void print(const Json &line);
    // Compares the engine's records with the last snapshot, keeps the new one, and returns the change event
    // (null when nothing the event reports changed).
    Json takeSnapshot(LanEngine &engine);
    void reportChanges();

    struct PeerSnapshot {
        bool online = false;
        QString name;
        int unread = 0;
        std::map<QString, std::pair<MessageState, qint64>> messages; // state and bytes transferred
    };
    std::map<QString, PeerSnapshot> m_snapshot;
    QTimer m_changeTimer;

    Startup m_startup;
    std::unique_ptr<WebShare> m_web; // made by the first webShare
    QSocketNotifier *m_input = nullptr;
    QByteArray m_buffer;
    int m_running = 0;
    bool m_ending = false;
    bool m_interrupted = false;
    bool m_stay = false;
    std::optional<Json> m_quitReply;
};

} // namespace qn
