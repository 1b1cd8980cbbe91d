#pragma once

#include <QString>

namespace qn::host {

// Starting the application at login: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/<id>.desktop, that runs
// the given executable.
class LoginItem {
public:
    LoginItem(QString entryPath, QString executable);

    // The entry of this user's configuration folder.
    static QString defaultEntryPath();

    // True when the entry exists and is neither hidden nor switched off. Throws std::runtime_error with the
    // system's text when an entry exists but cannot be read.
    bool isEnabled() const;
    // Writes the entry (atomically) or removes it. Throws std::runtime_error with the system's text on failure.
    void setEnabled(bool enabled) const;

    const QString &entryPath() const { return m_entryPath; }

private:
    QString m_entryPath;
    QString m_executable;
};

// The executable's path quoted for an Exec line of a desktop entry.
QString desktopExecQuoted(const QString &path);

} // namespace qn::host
