#pragma once

#include "core/http/Server.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

namespace qn {

class LanEngine;

// 网页互传: while sharing is on, a page server that browsers on the LAN open at
// https://<address>:<port>/<token>/ (http:// when sharing in plain text). Each sharing has a fresh token of 192
// random bits in its address; a request without it learns nothing but 401. The server stops on stop(), when this
// object goes, and after idleLimit without a request that carried the token. Its port is kept between runs in the
// data folder ("web-port"), like the engine's.
class WebShare : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::minutes defaultIdleLimit{15};

    explicit WebShare(LanEngine &engine, QObject *parent = nullptr);
    ~WebShare() override;

    // Starts sharing with a fresh token, or, when sharing already, starts it again if `plain` differs. Throws
    // UserError when no port can be had.
    void start(bool plain = false);
    // Stops sharing; every connection is cut. Completes when the server has closed.
    QCoro::Task<> stop();

    bool isRunning() const { return m_server != nullptr; }
    bool isPlain() const { return m_plain; }
    int port() const { return m_port; }
    const QString &token() const { return m_token; }
    // The page's address for every usable address of this device (empty while not sharing).
    QStringList addresses() const;
    // The page's address on another host (loopback in tests).
    QString address(const QString &host) const;
    QString portFile() const;

    // Tests shorten it.
    void setIdleLimit(std::chrono::milliseconds limit) { m_idle.setInterval(limit); }

Q_SIGNALS:
    // Started, stopped (`idle` true when it stopped for lack of requests), or anything the panel shows changed.
    void changed();
    void stopped(bool idle);

private:
    QCoro::Task<> serve(http::Exchange &request);
    QCoro::Task<> idleStop();

    LanEngine &m_engine;
    std::unique_ptr<http::Server> m_server;
    QString m_token;
    int m_port = 0;
    bool m_plain = false;
    QTimer m_idle;
};

} // namespace qn
