#include "DesktopEntry.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

using namespace Qt::StringLiterals;

namespace qn::host {
namespace {

constexpr qint64 iconCap = 8 << 20;

// A value of type string: backslashes and control characters escaped.
QString escapeValue(const QString &text) {
    QString out;
    for (const QChar c : text) {
        if (c == u'\\')
            out += u"\\\\"_s;
        else if (c == u'\n')
            out += u"\\n"_s;
        else if (c == u'\t')
            out += u"\\t"_s;
        else if (c == u'\r')
            out += u"\\r"_s;
        else
            out += c;
    }
    return out;
}

// One argument of an Exec line: quoted when it holds a reserved character, '%' doubled so it is no field code.
QString execArgument(const QString &argument) {
    static const QString reserved = u" \t\n\"'\\><~|&;$*?#()`"_s;
    bool quote = false;
    for (const QChar c : argument) quote = quote || reserved.contains(c);
    QString out;
    if (quote) out += u'"';
    for (const QChar c : argument) {
        if (quote && (c == u'"' || c == u'`' || c == u'$' || c == u'\\')) out += u'\\';
        if (c == u'%') out += u'%';
        out += c;
    }
    if (quote) out += u'"';
    return out;
}

// Writes `content` to `path` unless the file already holds exactly that.
bool writeIfDifferent(const QString &path, const QByteArray &content) {
    QFile existing(path);
    if (existing.open(QIODevice::ReadOnly) && existing.size() == content.size() && existing.readAll() == content)
        return true;
    existing.close();
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.commit();
}

} // namespace

QString desktopEntryText(const QString &bundle) {
    const QString executable = QDir::cleanPath(QFileInfo(bundle).absoluteFilePath() + u"/bin/quillnest"_s);
    // Qt's windows carry WM_CLASS "quillnest", "栗舟" (executable and application name); desktops match the class.
    return u"[Desktop Entry]\n"
           u"Type=Application\n"
           u"Name=栗舟\n"
           u"Comment=在局域网内的设备之间发送文字和文件\n"
           u"Exec=%1\n"
           u"TryExec=%2\n"
           u"Icon=com.mossgrid.quillnest\n"
           u"Terminal=false\n"
           u"Categories=Network;FileTransfer;\n"
           u"StartupWMClass=栗舟\n"_s.arg(escapeValue(execArgument(executable)), escapeValue(executable));
}

bool installDesktopEntry(const QString &bundle, const QString &dataHome) {
    if (dataHome.isEmpty()) return false;
    // Icons first, so the entry never names an icon that is not there yet.
    const QString icons = QDir::cleanPath(QFileInfo(bundle).absoluteFilePath() + u"/share/icons"_s);
    QDirIterator it(icons, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink() || info.size() > iconCap) continue;
        QFile file(source);
        if (!file.open(QIODevice::ReadOnly)) continue;
        if (!writeIfDifferent(dataHome + u"/icons/"_s + source.mid(icons.size() + 1), file.readAll())) return false;
    }
    return writeIfDifferent(dataHome + u"/applications/com.mossgrid.quillnest.desktop"_s,
                            desktopEntryText(bundle).toUtf8());
}

} // namespace qn::host
