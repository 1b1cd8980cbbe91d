#pragma once
// Fixtures shared by the HTTP tests: a throwaway certificate, a raw TLS client, and a scripted TLS server that
// answers whatever bytes a test gives it.

#include "core/http/Client.h"

#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

namespace qn::test {

struct TestCertificate {
    QSslCertificate certificate;
    QSslKey key;
    DeviceId id; // the SHA-256 of the DER form

    QSslConfiguration serverTls() const {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(certificate);
        tls.setPrivateKey(key);
        return tls;
    }
};

// A new self-signed certificate, made with the openssl tool.
inline TestCertificate makeCertificate() {
    QTemporaryDir dir;
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=test", "-days", "2",
                              "-keyout", dir.filePath("key.pem"), "-out", dir.filePath("cert.pem")});
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0) throw std::runtime_error("openssl req failed");
    QFile certFile(dir.filePath("cert.pem")), keyFile(dir.filePath("key.pem"));
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly))
        throw std::runtime_error("no certificate written");
    TestCertificate result;
    result.certificate = QSslCertificate(certFile.readAll(), QSsl::Pem);
    result.key = QSslKey(keyFile.readAll(), QSsl::Rsa, QSsl::Pem);
    result.id = http::certificateId(result.certificate);
    if (result.certificate.isNull() || result.key.isNull() || result.id.isNull())
        throw std::runtime_error("unreadable certificate");
    return result;
}

// The certificate most tests use, made once per test program.
inline const TestCertificate &testCertificate() {
    static const TestCertificate made = makeCertificate();
    return made;
}

// A TLS client that sends raw bytes and trusts anything: for feeding the server what a real client never would.
struct RawClient {
    std::unique_ptr<QSslSocket> socket = std::make_unique<QSslSocket>();
    QByteArray received;

    RawClient(const QString &host, quint16 port, bool tls = true) {
        QObject::connect(socket.get(), &QSslSocket::readyRead, socket.get(), [this] { received += socket->readAll(); });
        if (tls) {
            socket->setPeerVerifyMode(QSslSocket::VerifyNone);
            socket->connectToHostEncrypted(host, port);
        } else {
            socket->connectToHost(host, port);
        }
    }
    bool closed() const { return socket->state() == QAbstractSocket::UnconnectedState; }
};

// A TLS server that answers the first complete request head of each connection with `reply` (then closes when
// `closeAfter`), and counts the decrypted bytes it received. A later head on the same connection gets
// `laterReply`, after which the connection is closed. With tls = false it accepts TCP connections and does nothing
// else.
class ScriptedServer : public QTcpServer {
public:
    QByteArray reply;
    QByteArray laterReply;
    bool closeAfter = false;
    bool tls = true;
    qint64 received = 0;
    int accepted = 0;
    int encrypted = 0;
    int heads = 0;

    explicit ScriptedServer(const TestCertificate &certificate = testCertificate(), quint16 port = 0)
        : m_tls(certificate.serverTls()) {
        listen(QHostAddress::LocalHost, port);
    }

protected:
    void incomingConnection(qintptr descriptor) override {
        auto *socket = new QSslSocket(this);
        socket->setSocketDescriptor(descriptor);
        ++accepted;
        if (!tls) return;
        socket->setSslConfiguration(m_tls);
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QSslSocket::encrypted, this, [this] { ++encrypted; });
        connect(socket, &QSslSocket::readyRead, this, [this, socket, buffer] {
            const QByteArray data = socket->readAll();
            received += data.size();
            *buffer += data;
            // Requests without bodies: every blank line ends one head.
            for (qsizetype end; (end = buffer->indexOf("\r\n\r\n")) >= 0;) {
                buffer->remove(0, end + 4);
                if (++*seen(socket) > 1) {
                    ++heads;
                    socket->write(laterReply);
                    socket->disconnectFromHost();
                    return;
                }
                ++heads;
                socket->write(reply);
                if (closeAfter) socket->disconnectFromHost();
            }
        });
        socket->startServerEncryption();
    }

private:
    int *seen(QSslSocket *socket) { return &m_seen[socket]; }

    QSslConfiguration m_tls;
    std::map<QSslSocket *, int> m_seen;
};

} // namespace qn::test
