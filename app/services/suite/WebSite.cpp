#include "WebSite.h"

#include <QSettings>

namespace qn {

namespace {

constexpr char kDefaultWebSite[] = "https://quillnest.mossgrid.example/";

bool usable(const QUrl &url) { return url.isValid() && url.scheme() == u"https" && !url.host().isEmpty(); }

} // namespace

QUrl webSite() {
    QString configured = qEnvironmentVariable("QUILLNEST_WEBSITE");
    if (configured.isEmpty())
        configured = QSettings(QStringLiteral("mossgrid"), QStringLiteral("quillnest"))
                         .value(QStringLiteral("webSite"))
                         .toString();
    // The address is handed to xdg-open: a file path or another scheme would open something else entirely.
    const QUrl url(configured, QUrl::StrictMode);
    return usable(url) ? url : QUrl(QString::fromLatin1(kDefaultWebSite));
}

} // namespace qn
