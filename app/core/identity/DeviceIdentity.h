#pragma once

#include "core/models/Ids.h"

#include <QByteArray>
#include <QSslConfiguration>
#include <QString>

#include <qcoro/qcorotask.h>

namespace qn {

// This installation's long-lived identity: an RSA key and a self-signed certificate in the data folder.
// The certificate's fingerprint is the device id by which peers know, address and pin this device.
struct DeviceIdentity {
    DeviceId id;                           // the SHA-256 of the certificate's DER
    QSslConfiguration serverConfiguration; // certificate and key for the HTTPS server; trusts no CA
    QString keyFile;
    QString certificateFile;

    // Creates the folder when missing and the key pair when neither file exists; loads it otherwise.
    static QCoro::Task<DeviceIdentity> load(const QString &folder);
};

} // namespace qn
