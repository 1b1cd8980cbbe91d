/*
 * Keeps repeated fields side by side, since adding never replaces, and finds one by scanning from
 * the front, ignoring case.
 */
#include "core/http/Headers.h"

namespace qn::http {

void Headers::add(QByteArray name, QByteArray value) { m_fields.emplace_back(std::move(name), std::move(value)); }

std::optional<QByteArray> Headers::get(QByteArrayView name) const {
    for (const auto &[key, value] : m_fields)
        if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0) return value;
    return std::nullopt;
}

} // namespace qn::http
