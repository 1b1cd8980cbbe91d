#pragma once

#include "core/Json.h"
#include "core/http/Limits.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <vector>

namespace qn::channel {
class MethodChannel;
}
namespace qn::platform {
class PackageInfoService;
}
namespace qn::http {
class Client;
}

namespace qn {

// Where updates come from and whom to trust for them.
struct UpdateSource {
    QUrl server;                              // an https origin
    QByteArray publicKeyPem;                  // the release key that signs manifests (Ed25519)
    QList<QSslCertificate> authorities;       // trusted besides the system's roots
    QString tempFolder;                       // where download folders are made
    QString platformKey = QStringLiteral("linux-x86_64");

    // The program's own: the setting "updateServer" (QUILLNEST_UPDATE_SERVER overrides it), else the build's
    // QUILLNEST_UPDATE_SERVER (none: no server, no checks); the key and the certificate authority built into the
    // library; the system's temporary folder.
    static UpdateSource configured();
};

// The update service: checks the signed release manifest at start and periodically, offers a newer version, and
// downloads, verifies and hands its image to the host's installer. Every change the screens show is followed by
// one `changed`. Failures never escape; they end up in `statusText`.
class SuiteService : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the start-up sequence")

    Q_PROPERTY(QString version READ currentVersion NOTIFY changed)
    Q_PROPERTY(QString statusText READ status NOTIFY changed)
    Q_PROPERTY(bool checking READ isChecking NOTIFY changed)
    Q_PROPERTY(bool installing READ isInstalling NOTIFY changed)
    Q_PROPERTY(bool offered READ isOffered NOTIFY changed) // a newer version is available
    Q_PROPERTY(QString offeredVersion READ offeredVersion NOTIFY changed)

public:
    static constexpr qint64 kManifestCap = 1048576;

    SuiteService(channel::MethodChannel &channel, UpdateSource source, QObject *parent = nullptr);
    ~SuiteService() override; // disposes

    QString version = QStringLiteral("0.0.1");
    QString statusText;
    bool checking = false;
    bool installing = false;
    bool disposed = false;
    std::optional<Json> available; // the verified manifest of a newer version
    int checkMinutes = 10;
    // Time-outs of the manifest request (tests shorten them).
    http::Limits manifestLimits = defaultManifestLimits();
    http::Limits imageLimits = defaultImageLimits();

    // The start: the version from the package information, the client, the first check (which installs a newer
    // version at once), then the periodic check.
    QCoro::Task<> initialize(platform::PackageInfoService *package);
    QCoro::Task<> checkUpdate();
    QCoro::Task<> install();
    // The service's JSON GET of a path on the update server: the decoded object with "_status" added.
    QCoro::Task<Json> request(QString path);
    void scheduleUpdate();
    // The check period in minutes: taken only when it is a whole number from 1 to 1440 that differs from the
    // current one; re-arms an armed timer at once.
    void setCheckMinutes(const QVariant &minutes);
    void dispose();

    // The screens' buttons.
    Q_INVOKABLE void checkTool();
    Q_INVOKABLE void installTool();

    QString currentVersion() const { return version; }
    QString status() const { return statusText; }
    bool isChecking() const { return checking; }
    bool isInstalling() const { return installing; }
    bool isOffered() const { return available.has_value(); }
    QString offeredVersion() const;

    // Emits `changed` unless disposed.
    void notify();

    // Connections still open (for tests: a dispose leaves none).
    int activeClients() const;
    // The folder of the last download (for tests), empty before one.
    const QString &downloadFolder() const { return m_downloadFolder; }

    // Removes the download work folders ("quillnest-update-*") of this user in `folder` untouched for `age`.
    static void removeStaleDownloads(const QString &folder, std::chrono::seconds age);

Q_SIGNALS:
    void changed();

private:
    static http::Limits defaultManifestLimits();
    static http::Limits defaultImageLimits();
    std::unique_ptr<http::Client> newClient(const http::Limits &limits);
    QCoro::Task<QString> download(const Json &entry, QString imagePath);
    QCoro::Task<> periodicCheck(QTimer *timer);

    channel::MethodChannel &m_channel;
    UpdateSource m_source;
    bool m_ready = false; // initialize made the client
    QTimer *m_updateTimer = nullptr;
    std::vector<QPointer<http::Client>> m_clients;
    QString m_downloadFolder;
    bool m_installAsked = false; // the folder was handed to the installer: it is its own from then on
};

} // namespace qn
