/*
 * Connects the web sharing service to its panel and draws the address as a QR code. setEngine()
 * must supply an engine before start() has any effect. Changes then arrive through the share's
 * signals or a direct call and pass through refresh(), which redraws the code when the address
 * differs and notifies the panel.
 */
#include "ui/dialogs/WebShareState.h"

#include "core/UserError.h"
#include "core/engine/DeviceAddresses.h"
#include "core/engine/LanEngine.h"
#include "core/web/WebShare.h"
#include "ui/home/QuillnestHomeState.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>

#include <qrencode.h>

namespace qn {

QString qrImage(const QString &text) {
    const QByteArray data = text.toUtf8();
    // Version 0 lets the library choose the smallest size that fits, and the final 1 keeps upper
    // and lower case apart. The result belongs to the caller and is freed below.
    QRcode *code = QRcode_encodeString(data.constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (!code) return {};
    // Modules of 4 pixels, shown at their own size; the dialog's white around the quiet zone widens it further.
    constexpr int scale = 4, quiet = 2;
    // The quiet margin counts on both sides: a code 21 modules wide gives (21 + 4) * 4 = 100
    // pixels.
    const int side = (code->width + 2 * quiet) * scale;
    QImage image(side, side, QImage::Format_Grayscale8);
    image.fill(255);
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x)
            if (code->data[y * code->width + x] & 1)
                for (int dy = 0; dy < scale; ++dy) {
                    // Each pixel row is fetched through scanLine() because QImage may pad its
                    // rows. Module (0, 0) fills pixels 8 to 11 both ways.
                    uchar *line = image.scanLine((y + quiet) * scale + dy);
                    std::fill_n(line + (x + quiet) * scale, scale, uchar(0));
                }
    QRcode_free(code);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

WebShareState::WebShareState(QuillnestHomeState &home) : QObject(&home), m_home(home) {}

// Defined here, where WebShare is a complete type, as unique_ptr needs that to delete it.
WebShareState::~WebShareState() = default;

void WebShareState::setEngine(LanEngine *engine) {
    // The old share goes first, and its signal connections with it, so it cannot report into the
    // state of the new engine.
    m_share.reset();
    m_engine = engine;
    if (engine) {
        m_share = std::make_unique<WebShare>(*engine);
        connect(m_share.get(), &WebShare::changed, this, &WebShareState::refresh);
        connect(m_share.get(), &WebShare::stopped, this, [this](bool idle) {
            if (idle) m_home.notify(QStringLiteral("网页互传已停止：15 分钟无人访问"));
        });
    }
    refresh();
}

void WebShareState::start(bool plain) {
    if (!m_share) return;
    try {
        m_share->start(plain);
    } catch (const std::exception &error) {
        m_home.notify(QuillnestHomeState::failureText(error));
    }
    // Runs after a failure too, so the panel shows the actual state and not the one asked for.
    refresh();
}

void WebShareState::stop() {
    if (m_share) m_home.launch(m_share->stop());
}

void WebShareState::copyAddress() {
    const QString text = address();
    if (text.isEmpty()) return;
    if (QClipboard *clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
    m_home.notify(QStringLiteral("已复制网页地址"), 2000);
}

bool WebShareState::isRunning() const { return m_share && m_share->isRunning(); }

bool WebShareState::isPlain() const { return m_share && m_share->isPlain(); }

QString WebShareState::address() const {
    if (!isRunning()) return {};
    const QStringList addresses = m_share->addresses();
    // Without a LAN address only this computer can open it.
    return addresses.isEmpty() ? m_share->address(QStringLiteral("127.0.0.1")) : addresses.constFirst();
}

QString WebShareState::deviceNumber() const {
    return m_engine ? qn::deviceNumber(m_engine->identity.id.text()) : QString();
}

void WebShareState::refresh() {
    const QString now = address();
    // Encoding is skipped while the address stays the same; changed() is still sent, since the
    // other properties may differ.
    if (now != m_qrFor) {
        m_qrFor = now;
        m_qr = now.isEmpty() ? QString() : qrImage(now);
    }
    Q_EMIT changed();
}

} // namespace qn
