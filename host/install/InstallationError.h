#pragma once
#include <QString>
#include <stdexcept>
namespace qn::host {
// A failure of installing or launching, with the text the launch's alert shows.
class InstallationError : public std::runtime_error {
public:
    explicit InstallationError(const QString &message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromStdString(what()); }
};
} // namespace qn::host
