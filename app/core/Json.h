#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <string>

namespace qn {

// JSON with the keys kept in the order they were written: the state file and the wire have fixed orders.
using Json = nlohmann::ordered_json;

inline QString fromUtf8(const std::string &text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

inline std::string toUtf8(const QString &text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), size_t(bytes.size()));
}

} // namespace qn
