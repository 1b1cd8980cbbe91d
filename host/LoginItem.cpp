#include "host/LoginItem.h"

#include "embedder/SystemErrors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <stdexcept>

namespace qn::host {

namespace {

constexpr char kEntryName[] = "com.mossgrid.quillnest.desktop";

[[noreturn]] void fail(const QString &text) { throw std::runtime_error(text.toStdString()); }

// Qt's reason for a failed file operation, in Chinese.
[[noreturn]] void failFile(const QFileDevice &file) { fail(platform::systemErrorText(file.errorString())); }

} // namespace

LoginItem::LoginItem(QString entryPath, QString executable)
    : m_entryPath(std::move(entryPath)), m_executable(std::move(executable)) {}

QString LoginItem::defaultEntryPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + u"/autostart/"_qs +
           QString::fromLatin1(kEntryName);
}

QString desktopExecQuoted(const QString &path) {
    // Inside double quotes a backslash, double quote, backtick and dollar are escaped with a backslash; the
    // escaping backslash is itself escaped once more because the value is a desktop-entry string.
    QString quoted = u"\""_qs;
    for (const QChar c : path) {
        if (c == u'"' || c == u'`' || c == u'$')
            quoted += u"\\\\"_qs;
        else if (c == u'\\')
            quoted += u"\\\\\\"_qs;
        quoted += c;
    }
    return quoted + u'"';
}

bool LoginItem::isEnabled() const {
    QFile file(m_entryPath);
    if (!QFileInfo::exists(m_entryPath)) return false;
    // An entry that is there but cannot be read says nothing either way.
    if (!file.open(QIODevice::ReadOnly)) failFile(file);
    bool inEntry = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(u'[')) {
            inEntry = line == u"[Desktop Entry]";
            continue;
        }
        if (!inEntry) continue;
        if (line == u"Hidden=true" || line == u"X-GNOME-Autostart-enabled=false") return false;
    }
    return true;
}

void LoginItem::setEnabled(bool enabled) const {
    if (!enabled) {
        QFile file(m_entryPath);
        if (file.exists() && !file.remove()) failFile(file);
        return;
    }
    const QString folder = QFileInfo(m_entryPath).absolutePath();
    if (!QDir().mkpath(folder)) fail(u"无法创建文件夹 "_qs + folder);
    QSaveFile file(m_entryPath);
    if (!file.open(QIODevice::WriteOnly)) failFile(file);
    const QString text = u"[Desktop Entry]\n"
                         "Type=Application\n"
                         "Name=栗舟\n"
                         "Exec="_qs +
                         desktopExecQuoted(m_executable) +
                         u"\n"
                         "Terminal=false\n"
                         "X-GNOME-Autostart-enabled=true\n"_qs;
    file.write(text.toUtf8());
    if (!file.commit()) failFile(file);
}

} // namespace qn::host
