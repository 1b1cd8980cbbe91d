#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>
#include <utility>
#include <vector>

namespace qn::http {

// Header fields in the order received or added; names compare case-insensitively.
class Headers {
public:
    void add(QByteArray name, QByteArray value);
    // The first field with this name.
    std::optional<QByteArray> get(QByteArrayView name) const;
    bool contains(QByteArrayView name) const { return get(name).has_value(); }
    const std::vector<std::pair<QByteArray, QByteArray>> &all() const { return m_fields; }

private:
    std::vector<std::pair<QByteArray, QByteArray>> m_fields;
};

} // namespace qn::http
