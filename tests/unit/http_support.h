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

#include <memory>
#include <stdexcept>
#include <vector>

namespace qn::test {

struct TestCertificate {
    QSslCertificate certificate;
    QSslKey key;
    QString id;   // lowercase hex SHA-256 of the DER form

    QSslConfiguration serverTls() const {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(certificate);
        tls.setPrivateKey(key);
        return tls;
    }
};

// A self-signed certificate made once per test program with the openssl tool.
inline const TestCertificate &testCertificate() {
    static const TestCertificate made = [] {
        QTemporaryDir dir;
        QProcess openssl;
        openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=test", "-days", "2",
                                  "-keyout", dir.filePath("key.pem"), "-out", dir.filePath("cert.pem")});
        if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
            throw std::runtime_error("openssl req failed");
        QFile certFile(dir.filePath("cert.pem")), keyFile(dir.filePath("key.pem"));
        if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly))
            throw std::runtime_error("no certificate written");
        TestCertificate result;
        result.certificate = QSslCertificate(certFile.readAll(), QSsl::Pem);
        result.key = QSslKey(keyFile.readAll(), QSsl::Rsa, QSsl::Pem);
        result.id = http::certificateId(result.certificate);
        if (result.certificate.isNull() || result.key.isNull() || result.id.size() != 64)
            throw std::runtime_error("unreadable certificate");
        return result;
    }();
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

// A TLS server that answers the first complete request head with `reply` (then closes when `closeAfter`), and
// counts the decrypted bytes it received. With tls = false it accepts TCP connections and does nothing else.
class ScriptedServer : public QTcpServer {
public:
    QByteArray reply;
    bool closeAfter = false;
    bool tls = true;
    qint64 received = 0;
    int accepted = 0;
    int encrypted = 0;

    ScriptedServer() { listen(QHostAddress::LocalHost); }

protected:
    void incomingConnection(qintptr descriptor) override {
        auto *socket = new QSslSocket(this);
        socket->setSocketDescriptor(descriptor);
        ++accepted;
        if (!tls) return;
        socket->setSslConfiguration(testCertificate().serverTls());
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QSslSocket::encrypted, this, [this] { ++encrypted; });
        connect(socket, &QSslSocket::readyRead, this, [this, socket, buffer] {
            const QByteArray data = socket->readAll();
            received += data.size();
            const bool hadHead = buffer->contains("\r\n\r\n");
            *buffer += data;
            if (hadHead || !buffer->contains("\r\n\r\n")) return;
            socket->write(reply);
            if (closeAfter) socket->disconnectFromHost();
        });
        socket->startServerEncryption();
    }
};

} // namespace qn::test
