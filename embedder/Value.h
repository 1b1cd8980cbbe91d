#pragma once

#include <QString>
#include <QtGlobal>

#include <cstddef>
#include <map>
#include <type_traits>
#include <variant>
#include <vector>

namespace qn::channel {

class Value;
using List = std::vector<Value>;
using Map = std::map<QString, Value>; // keys sorted, so a map always encodes to the same bytes

// One value that crosses the window channel: null, bool, 64-bit integer, double, text, list, or map with text
// keys. Nothing else can be put in. Text is held as QString and travels as UTF-8. Integers and doubles are
// distinct types: 1 and 1.0 are different values and the to*() accessors never convert between them.
class Value {
public:
    enum class Type { Null, Bool, Int, Double, String, List, Map };
    using Data = std::variant<std::monostate, bool, qint64, double, QString, List, Map>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool value) : m_data(value) {}
    template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && (std::is_signed_v<T> || sizeof(T) < 8)) Value(T value)
        : m_data(qint64(value)) {}
    Value(double value) : m_data(value) {}
    Value(const QString &value) : m_data(value) {}
    Value(QString &&value) : m_data(std::move(value)) {}
    Value(const char *utf8) : m_data(QString::fromUtf8(utf8)) {}
    Value(List value) : m_data(std::move(value)) {}
    Value(Map value) : m_data(std::move(value)) {}
    // Any other pointer would silently become a bool.
    template <typename T>
    Value(const T *) = delete;

    Type type() const { return Type(m_data.index()); }
    bool isNull() const { return type() == Type::Null; }
    bool isBool() const { return type() == Type::Bool; }
    bool isInt() const { return type() == Type::Int; }
    bool isDouble() const { return type() == Type::Double; }
    bool isString() const { return type() == Type::String; }
    bool isList() const { return type() == Type::List; }
    bool isMap() const { return type() == Type::Map; }

    // The value when it has that type, otherwise the fallback (or an empty list / map).
    bool toBool(bool fallback = false) const;
    qint64 toInt(qint64 fallback = 0) const;
    double toDouble(double fallback = 0) const;
    QString toString(const QString &fallback = {}) const;
    const List &toList() const;
    const Map &toMap() const;

    // A map's entry; null when this is not a map or has no such key.
    const Value &operator[](const QString &key) const;
    const Value &operator[](const char *key) const { return (*this)[QString::fromUtf8(key)]; }

    Data &data() { return m_data; }
    const Data &data() const { return m_data; }

    // Same type and same contents (so NaN is never equal to itself).
    friend bool operator==(const Value &a, const Value &b) { return a.m_data == b.m_data; }

    // A JSON-like rendering for messages and test output.
    QString describe() const;

private:
    Data m_data;
};

} // namespace qn::channel
