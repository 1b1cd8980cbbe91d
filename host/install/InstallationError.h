#pragma once

#include <QString>

#include <stdexcept>

namespace qn::host {

// A failure of the self-installation or of a lock file (the installation's own errors and the system file
// errors it reports). Its message is the text the launch's failure alert shows under "栗舟启动或安装未完成".
class InstallationError : public std::runtime_error {
public:
    explicit InstallationError(const QString &message) : std::runtime_error(message.toStdString()) {}

    QString message() const { return QString::fromUtf8(what()); }
};

} // namespace qn::host
