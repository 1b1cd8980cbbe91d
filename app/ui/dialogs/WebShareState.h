#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace qn {

class LanEngine;
class QuillnestHomeState;
class WebShare;

// A QR code of the text as a PNG data address, for an Image; empty when the text cannot be encoded.
QString qrImage(const QString &text);

// 网页互传 as the panel shows it: whether sharing is on, the page's address and its QR code, this device's number,
// and the plain HTTP switch. Owned by the home state; the sharing ends with it (the app quits).
class WebShareState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the home state")

    Q_PROPERTY(bool running READ isRunning NOTIFY changed)
    Q_PROPERTY(bool plain READ isPlain NOTIFY changed)
    Q_PROPERTY(QString address READ address NOTIFY changed) // the page's address; "" while not sharing
    Q_PROPERTY(QString qrCode READ qrCode NOTIFY changed)   // the address as a QR code image
    Q_PROPERTY(QString deviceNumber READ deviceNumber NOTIFY changed)

public:
    explicit WebShareState(QuillnestHomeState &home);
    ~WebShareState() override;

    void setEngine(LanEngine *engine);
    WebShare *share() const { return m_share.get(); }

    // Starts sharing (again with a fresh token when `plain` changes); a failure is a snack bar.
    Q_INVOKABLE void start(bool plain);
    Q_INVOKABLE void stop();
    Q_INVOKABLE void copyAddress();

    bool isRunning() const;
    bool isPlain() const;
    QString address() const;
    const QString &qrCode() const { return m_qr; }
    QString deviceNumber() const;

Q_SIGNALS:
    void changed();

private:
    void refresh();

    QuillnestHomeState &m_home;
    LanEngine *m_engine = nullptr;
    std::unique_ptr<WebShare> m_share;
    QString m_qr;
    QString m_qrFor;
};

} // namespace qn
