#pragma once

#include <QString>

#include <stdexcept>

namespace qn {

// A failure whose text is meant for the user, as the screens and the CLI show it.
class UserError : public std::runtime_error {
public:
    explicit UserError(const QString &text) : std::runtime_error(text.toStdString()), m_text(text) {}
    explicit UserError(const char *utf8) : UserError(QString::fromUtf8(utf8)) {}

    const QString &text() const noexcept { return m_text; }

private:
    QString m_text;
};

// The text to show for any failure: a UserError's own text, otherwise the exception's message.
inline QString errorText(const std::exception &error) {
    if (auto *user = dynamic_cast<const UserError *>(&error)) return user->text();
    return QString::fromUtf8(error.what());
}

} // namespace qn
