#include "core/http/Client.h"

#include "core/UserError.h"
#include "core/http/Channel.h"
#include "core/http/Errors.h"
#include "core/http/PeerTls.h"
#include "core/identity/DeviceIdentity.h"

#include <QHostAddress>
#include <QPointer>
#include <QScopeGuard>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>

namespace qn::http {

namespace {

constexpr qint64 kSocketBuffer = 512 * 1024; // decrypted bytes held before the socket stops reading
constexpr qint64 kReadPiece = 256 * 1024;

bool isToken(QByteArrayView text) {
    if (text.isEmpty()) return false;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
              QByteArrayView("!#$%&'*+-.^_`|~").contains(c)))
            return false;
    }
    return true;
}

bool isFieldValue(QByteArrayView text) {
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u == 0x7f || (u < 0x20 && u != '\t')) return false;
    }
    return true;
}

bool isTarget(QByteArrayView text) {
    if (text.isEmpty() || text.front() != '/') return false;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f || c == '#') return false;
    }
    return true;
}

// The names this client writes itself.
bool isOwnHeader(QByteArrayView name) {
    for (QByteArrayView own : {"host", "content-length", "connection", "transfer-encoding"})
        if (name.compare(own, Qt::CaseInsensitive) == 0) return true;
    return false;
}

QByteArray hostHeader(const QString &host, int port) {
    QHostAddress address;
    QByteArray text;
    if (address.setAddress(host) && address.protocol() == QAbstractSocket::IPv6Protocol) {
        address.setScopeId({}); // a zone means nothing to the server
        text = '[' + address.toString().toLatin1() + ']';
    } else {
        text = host.toLatin1();
    }
    return text + ':' + QByteArray::number(port);
}

} // namespace

DeviceId certificateId(const QSslCertificate &certificate) {
    if (certificate.isNull()) return {};
    return DeviceId::ofCertificate(certificate.toDer());
}

Client::Client(DeviceId expectedId, Limits limits, QObject *parent)
    : QObject(parent), m_expectedId(std::move(expectedId)), m_limits(limits) {
    m_idleTimer.setSingleShot(true);
    connect(&m_idleTimer, &QTimer::timeout, this, [this] {
        if (m_kept) dropConnection();
    });
}

Client::Client(QList<QSslCertificate> authorities, Limits limits, QObject *parent)
    : Client(DeviceId(), limits, parent) {
    m_pinned = false;
    m_authorities = std::move(authorities);
}

Client::Client(AcceptAnyCertificate, Limits limits, QObject *parent) : Client(DeviceId(), limits, parent) {
    m_pinned = false;
    m_acceptAny = true;
}

Client::~Client() { abort(); }

void Client::abort() {
    m_aborted = true;
    m_idleTimer.stop();
    if (m_channel) m_channel->abort();
}

void Client::dropConnection() {
    m_idleTimer.stop();
    m_kept = false;
    if (m_channel) m_channel->abort();
    m_channel.reset();
}

void Client::finishBody() {
    m_bodyLeft = 0;
    // Bytes beyond the body would belong to no request: such a connection is not trusted again.
    if (m_reusable && m_channel && !m_channel->aborted() && m_channel->connected() && m_channel->pending.isEmpty() &&
        m_channel->socket()->bytesAvailable() == 0) {
        m_kept = true;
        m_idleTimer.start(m_limits.pooledIdle);
    } else {
        dropConnection();
    }
}

QCoro::Task<> Client::connectSecure(std::shared_ptr<detail::Channel> channel, QString host, int port,
                                    std::optional<DeviceId> pin, QList<QSslCertificate> authorities,
                                    QDeadlineTimer deadline, bool acceptAny) {
    QSslSocket *socket = channel->socket();
    const bool pinned = pin.has_value();
    const DeviceId expectedId = pin.value_or(DeviceId());
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    if (pinned || acceptAny) {
        // No authority is trusted (and none is loaded later on demand): the pin, or the caller, alone decides.
        tls.setCaCertificates({});
    } else {
        tls.setCaCertificates(QSslConfiguration::systemCaCertificates() + authorities);
    }
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    if (pinned || acceptAny) useDeviceCiphers(tls); // another device; the update server gets the system's defaults
    socket->setSslConfiguration(tls);
    socket->setReadBufferSize(kSocketBuffer);
    auto mismatch = std::make_shared<bool>(false);
    // Untrusted and wrongly named certificates are expected when pinned; the handshake goes on only for the pinned
    // one; when any certificate is accepted, the caller judges it by its id. Otherwise every error ends the handshake.
    QObject::connect(socket, &QSslSocket::sslErrors, socket, [socket, mismatch, expectedId, pinned, acceptAny] {
        if (acceptAny || (pinned && certificateId(socket->peerCertificate()) == expectedId))
            socket->ignoreSslErrors();
        else
            *mismatch = true; // not ignoring the errors ends the handshake
    });
    socket->connectToHostEncrypted(host, quint16(port));

    co_await channel->waitFor([socket] { return socket->isEncrypted(); }, deadline);
    // Requests and answers are small and follow each other on kept connections: send each at once.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    const char *refused = pinned ? kPinMismatchText : kUntrustedText;
    if (*mismatch) throw UserError(refused);
    if (!socket->isEncrypted()) {
        // Why the connection never came about, where the system says so.
        switch (socket->error()) {
        case QAbstractSocket::ConnectionRefusedError: throw UserError(kRefusedText);
        case QAbstractSocket::NetworkError:
        case QAbstractSocket::HostNotFoundError: throw UserError(kUnreachableText);
        default: throw UserError(kBrokenText);
        }
    }
    // Checked again: a certificate that chains to a trusted root raises no sslErrors at all.
    if (pinned && certificateId(socket->peerCertificate()) != expectedId) throw UserError(refused);
}

QCoro::Task<ResponseHead> Client::send(const QString &host, int port, const QByteArray &method,
                                       const QByteArray &target, const Headers &headers, const QByteArray &body) {
    if (m_aborted || m_sending) throw UserError(kBrokenText);
    // Refuse what would not be one well-formed request (a peer's token is text from outside).
    if (!isToken(method) || !isTarget(target) || port <= 0 || port > 65535 || host.isEmpty())
        throw UserError(kBrokenText);
    QByteArray request = method + ' ' + target + " HTTP/1.1\r\nHost: " + hostHeader(host, port) + "\r\n";
    for (const auto &[name, value] : headers.all()) {
        if (!isToken(name) || !isFieldValue(value)) throw UserError(kBrokenText);
        if (isOwnHeader(name)) continue;
        request += name + ": " + value + "\r\n";
    }
    if (!body.isEmpty() || (method != "GET" && method != "HEAD"))
        request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    request += "\r\n";
    request += body;

    // The kept connection serves only the address it leads to, and only when nothing arrived on it meanwhile
    // (a server closing it, or bytes that answer nothing).
    if (m_bodyLeft != 0 || !m_kept || m_host != host || m_port != port || m_channel->aborted() ||
        !m_channel->connected() || m_channel->hasData())
        dropConnection();
    m_idleTimer.stop();
    m_kept = false;
    m_haveHead = false;
    m_bodyLeft = 0;
    m_host = host;
    m_port = port;

    // Only the frame's own copies are used after a wait that may outlive the client; `self` tells.
    const QPointer<Client> self(this);
    const Limits limits = m_limits;
    const std::optional<DeviceId> pin = m_pinned ? std::optional(m_expectedId) : std::nullopt;
    const QList<QSslCertificate> authorities = m_authorities;
    const bool acceptAny = m_acceptAny;
    m_sending = true;
    const auto done = qScopeGuard([self] {
        if (self) self->m_sending = false;
    });

    std::shared_ptr<detail::Channel> channel = m_channel;
    HeadReader reader(limits.maxHead);
    // At most twice: a kept connection, then a new one.
    for (bool reused = bool(channel);; reused = false) {
        if (!reused) {
            channel = m_channel = std::make_shared<detail::Channel>(new QSslSocket);
            ++m_opened;
            m_serverId = DeviceId();
        }
        const QDeadlineTimer openDeadline(limits.open);
        bool retry = false;
        try {
            if (!reused) {
                co_await connectSecure(channel, host, port, pin, authorities,
                                       std::min(QDeadlineTimer(limits.connect), openDeadline), acceptAny);
                if (self) self->m_serverId = certificateId(channel->socket()->peerCertificate());
            }
            channel->socket()->write(request);
            co_await channel->drain(0, limits.open, openDeadline);
            co_await channel->readHead(reader, QDeadlineTimer(limits.head), kReadPiece);
        } catch (const UserError &error) {
            channel->abort(); // not this->abort(): the client may be gone
            // A kept connection that ended before a byte of the answer: the server closed it (idle, or its last
            // request), and never saw this request or never answered it.
            retry = reused && reader.empty() && error.text() == QString::fromUtf8(kBrokenText) && self && !m_aborted;
            if (!retry) throw;
        } catch (...) {
            channel->abort();
            throw;
        }
        if (!retry) break;
    }

    try {
        if (reader.status() != ParseStatus::Complete) throw UserError(kBrokenText);
        auto parsed = parseResponseHead(reader.head(), limits.maxHead);
        if (parsed.status != ParseStatus::Complete || parsed.head.status < 200) throw UserError(kBrokenText);
        channel->pending = reader.takeRest();
        const int status = parsed.head.status;
        const bool bodiless = method == "HEAD" || status == 204 || status == 304;
        m_haveHead = true;
        m_reusable = parsed.head.keepAlive && parsed.head.contentLength >= 0 && !bodiless;
        m_bodyLeft = bodiless ? 0 : parsed.head.contentLength;
        if (m_bodyLeft == 0) finishBody();
        co_return std::move(parsed.head);
    } catch (...) {
        channel->abort();
        throw;
    }
}

QCoro::Task<QByteArray> Client::readBody(qint64 cap) {
    if (!m_haveHead || m_aborted) throw UserError(kBrokenText);
    if (m_bodyLeft == 0) co_return QByteArray();
    const auto channel = m_channel;
    if (m_bodyLeft > cap) {
        channel->abort();
        throw UserError(kTooLargeText);
    }
    QByteArray body;
    QDeadlineTimer gap(m_limits.jsonGap);
    try {
        while (m_bodyLeft != 0) {
            const qint64 want = m_bodyLeft < 0 ? kReadPiece : std::min(m_bodyLeft, kReadPiece);
            const QByteArray piece = channel->readSome(want);
            if (piece.isEmpty()) {
                if (channel->atEnd()) {
                    if (m_bodyLeft > 0) throw UserError(kBrokenText);
                    break;
                }
                co_await channel->waitReadable(gap);
                continue;
            }
            body += piece;
            if (m_bodyLeft > 0) m_bodyLeft -= piece.size();
            if (body.size() > cap) throw UserError(kTooLargeText);
            gap.setRemainingTime(m_limits.jsonGap);
        }
    } catch (...) {
        channel->abort();
        throw;
    }
    finishBody();
    co_return body;
}

QCoro::Task<QByteArray> Client::readChunk(qint64 max) {
    QByteArray piece;
    co_await readChunkInto(piece, max);
    co_return piece;
}

QCoro::Task<qint64> Client::readChunkInto(QByteArray &into, qint64 max) {
    if (!m_haveHead || m_aborted || max <= 0) throw UserError(kBrokenText);
    if (m_bodyLeft == 0) co_return 0;
    const auto channel = m_channel;
    const QDeadlineTimer gap(m_limits.dataGap);
    try {
        for (;;) {
            const qint64 got = channel->readInto(into, m_bodyLeft < 0 ? max : std::min(m_bodyLeft, max));
            if (got > 0) {
                if (m_bodyLeft > 0) m_bodyLeft -= got;
                if (m_bodyLeft == 0) finishBody();
                co_return got;
            }
            if (channel->atEnd()) {
                if (m_bodyLeft > 0) throw UserError(kBrokenText);
                finishBody();
                co_return 0;
            }
            co_await channel->waitReadable(gap);
        }
    } catch (...) {
        channel->abort();
        throw;
    }
}

} // namespace qn::http
