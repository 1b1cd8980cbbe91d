/*
 * Reads and prints the variant inside a Value. Each accessor asks for exactly one type and gives
 * its fallback for any other. The accessors that return references point into the Value itself or
 * to a static empty object, so a result from inside the Value lasts only as long as that content
 * does.
 */
#include "embedder/Value.h"

namespace qn::channel {

namespace {

// Static, so operator[] can return a reference to it for a missing entry.
const Value &nullValue() {
    static const Value value;
    return value;
}

void describeTo(const Value &value, QString &out) {
    switch (value.type()) {
    case Value::Type::Null: out += u"null"; break;
    case Value::Type::Bool: out += value.toBool() ? u"true" : u"false"; break;
    case Value::Type::Int: out += QString::number(value.toInt()); break;
    // 17 digits are enough to read the same double back, and the "d" keeps 1.0 ("1d") apart from
    // the integer 1 ("1").
    case Value::Type::Double: out += QString::number(value.toDouble(), 'g', 17) + u'd'; break;
    // Quotes inside the text are not escaped: the output is for reading, not for parsing.
    case Value::Type::String: out += u'"' + value.toString() + u'"'; break;
    case Value::Type::List: {
        out += u'[';
        bool first = true;
        for (const Value &item : value.toList()) {
            if (!first) out += u", ";
            first = false;
            describeTo(item, out);
        }
        out += u']';
        break;
    }
    case Value::Type::Map: {
        out += u'{';
        bool first = true;
        for (const auto &[key, item] : value.toMap()) {
            if (!first) out += u", ";
            first = false;
            out += u'"' + key + QStringLiteral("\": ");
            describeTo(item, out);
        }
        out += u'}';
        break;
    }
    }
}

} // namespace

bool Value::toBool(bool fallback) const {
    const bool *value = std::get_if<bool>(&m_data);
    return value ? *value : fallback;
}

qint64 Value::toInt(qint64 fallback) const {
    const qint64 *value = std::get_if<qint64>(&m_data);
    return value ? *value : fallback;
}

double Value::toDouble(double fallback) const {
    const double *value = std::get_if<double>(&m_data);
    return value ? *value : fallback;
}

QString Value::toString(const QString &fallback) const {
    const QString *value = std::get_if<QString>(&m_data);
    return value ? *value : fallback;
}

const List &Value::toList() const {
    static const List empty;
    const List *value = std::get_if<List>(&m_data);
    return value ? *value : empty;
}

const Map &Value::toMap() const {
    static const Map empty;
    const Map *value = std::get_if<Map>(&m_data);
    return value ? *value : empty;
}

// Lookups can be chained, since a missing step yields null and indexing null yields null again. A
// key stored with a null value looks the same as a missing one; toMap() tells them apart.
const Value &Value::operator[](const QString &key) const {
    const Map *map = std::get_if<Map>(&m_data);
    if (!map) return nullValue();
    auto found = map->find(key);
    return found == map->end() ? nullValue() : found->second;
}

QString Value::describe() const {
    QString out;
    describeTo(*this, out);
    return out;
}

} // namespace qn::channel
