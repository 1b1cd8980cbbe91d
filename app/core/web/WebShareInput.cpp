// What the web exchange reads from a browser, apart from the server, so that it can be checked on its own.
#include "WebShare.h"

#include "core/Clock.h"
#include "core/UserError.h"
#include "core/models/ChatMessage.h"
#include "core/models/Ids.h"
#include "core/models/JsonRead.h"

#include <QRegularExpression>

#include <algorithm>

namespace qn {

// Eighteen digits stay below 10^18, which fits in qint64, so the loop needs no overflow check.
// Signs, blanks and an empty text give nullopt; leading zeros pass and count as digits.
std::optional<qint64> WebShare::decimalCount(QByteArrayView text) {
    if (text.isEmpty() || text.size() > 18) return std::nullopt;
    qint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::optional<std::pair<qint64, qint64>> WebShare::byteRange(QByteArrayView header, qint64 size) {
    // A comma means several ranges, which the caller answers with the whole file.
    if (!header.startsWith("bytes=") || header.contains(',')) return std::nullopt;
    const QByteArrayView wanted = header.sliced(6).trimmed();
    const qsizetype dash = wanted.indexOf('-');
    if (dash < 0) return std::nullopt;
    const QByteArrayView from = wanted.first(dash), to = wanted.sliced(dash + 1);
    const std::pair<qint64, qint64> none{-1, -1};
    // "bytes=-500" over 1000 bytes gives {500, 999}; over 200 bytes the start is held at 0, giving
    // {0, 199}.
    if (from.isEmpty()) { // the last N bytes
        const auto suffix = decimalCount(to);
        if (!suffix) return std::nullopt;
        if (*suffix == 0 || size == 0) return none;
        return std::pair{std::max<qint64>(0, size - *suffix), size - 1};
    }
    const auto first = decimalCount(from);
    if (!first) return std::nullopt;
    qint64 last = size - 1;
    if (!to.isEmpty()) {
        const auto given = decimalCount(to);
        // The order of the two ends is checked before the end is clamped. "1200-1300" over 1000
        // bytes is therefore well formed and ends as unsatisfiable, not as ignored, while "9-5" is
        // ignored.
        if (!given || *given < *first) return std::nullopt;
        // An end past the file is cut to its last byte: "900-5000" over 1000 bytes gives {900,
        // 999}.
        last = std::min(*given, size - 1);
    }
    // This also covers an empty file, where last is -1 and no first can be below size.
    if (*first >= size) return none;
    return std::pair{*first, last};
}

QString WebShare::portableName(const QString &announced) {
    QString name;
    name.reserve(announced.size());
    for (const QChar c : announced) {
        const char16_t u = c.unicode();
        const bool control = u < 0x20 || (u >= 0x7f && u < 0xa0);
        // Marks that turn the text around ("photo\u202Egpj.exe" shows as "photoexe.jpg").
        const bool direction = (u >= 0x202a && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069) || u == 0x200e ||
                               u == 0x200f || u == 0x061c;
        name += (control || direction || QStringView(u"/\\:<>|?*\"").contains(c)) ? u'_' : c;
    }
    while (!name.isEmpty() && (name.endsWith(u'.') || name.endsWith(u' '))) name.chop(1);
    // Trailing dots are gone by now, so a name of dots alone is already empty and gets the
    // fallback name, not underscores.
    for (qsizetype i = 0; i < name.size() && name[i] == u'.'; ++i) name[i] = u'_';
    if (name.isEmpty()) return QStringLiteral("未命名");
    static const QRegularExpression device(QStringLiteral("^(con|prn|aux|nul|com[1-9]|lpt[1-9])(\\.|$)"),
                                           QRegularExpression::CaseInsensitiveOption);
    // The name counts up to its first dot: "con.txt" becomes "_con.txt", while "console.txt"
    // stays.
    if (device.match(name).hasMatch()) name.prepend(u'_');
    constexpr qsizetype maxBytes = 200;
    if (name.toUtf8().size() > maxBytes) {
        const qsizetype dot = name.lastIndexOf(u'.');
        // At most 16 UTF-16 units, dot included, count as an extension, so it always leaves room
        // for a stem within maxBytes. A longer tail is cut like the rest of the name.
        const QString extension = dot > 0 && name.size() - dot <= 16 ? name.mid(dot) : QString();
        QString stem = name.left(name.size() - extension.size());
        // The limit is in bytes, not characters: 100 Chinese characters of 3 bytes each plus
        // ".txt" shrink to 65 characters, 199 bytes.
        while (!stem.isEmpty() && (stem + extension).toUtf8().size() > maxBytes) {
            stem.chop(1);
            // Chopping the low half of a surrogate pair would leave a lone high half, which is not
            // valid text, so both go.
            if (!stem.isEmpty() && stem.back().isHighSurrogate()) stem.chop(1);
        }
        while (!stem.isEmpty() && (stem.endsWith(u'.') || stem.endsWith(u' '))) stem.chop(1);
        name = (stem.isEmpty() ? QStringLiteral("未命名") : stem) + extension;
    }
    return name;
}

QString WebShare::visitorName(const QString &userAgent) {
    const auto has = [&](const char *text) { return userAgent.contains(QLatin1String(text)); };
    QString browser = QStringLiteral("浏览器");
    // The order matters: Edge and Opera also send "Chrome/" and "Safari/", and Chrome sends
    // "Safari/", so the more specific marks are tried first.
    if (has("MicroMessenger/")) browser = QStringLiteral("微信");
    else if (has("Edg/") || has("EdgA/") || has("EdgiOS/")) browser = QStringLiteral("Edge");
    else if (has("OPR/")) browser = QStringLiteral("Opera");
    else if (has("Firefox/") || has("FxiOS/")) browser = QStringLiteral("Firefox");
    else if (has("Chrome/") || has("CriOS/")) browser = QStringLiteral("Chrome");
    else if (has("Safari/")) browser = QStringLiteral("Safari");
    QString system = QStringLiteral("未知系统");
    // Android texts usually contain "Linux" too, and iPhone ones "like Mac OS X", so those systems
    // come before the general ones.
    if (has("HarmonyOS")) system = QStringLiteral("HarmonyOS");
    else if (has("Android")) system = QStringLiteral("Android");
    else if (has("iPhone") || has("iPod")) system = QStringLiteral("iOS");
    else if (has("iPad")) system = QStringLiteral("iPadOS");
    else if (has("Windows")) system = QStringLiteral("Windows");
    else if (has("CrOS")) system = QStringLiteral("ChromeOS");
    else if (has("Mac OS X") || has("Macintosh")) system = QStringLiteral("macOS");
    else if (has("Linux")) system = QStringLiteral("Linux");
    return QStringLiteral("网页访客 · ") + browser + QStringLiteral(", ") + system;
}

std::unique_ptr<ChatMessage> WebShare::announcedFile(const Json &file) {
    const Json *name = file.is_object() ? json::member(file, "name") : nullptr;
    const Json *size = file.is_object() ? json::member(file, "size") : nullptr;
    if (!name || !name->is_string() || !size || !size->is_number_integer()) throw UserError("文件清单无效");
    auto message = std::make_unique<ChatMessage>();
    message->id = newId();
    message->createdAt = Clock::now();
    message->name = portableName(fromUtf8(name->get_ref<const std::string &>()));
    ManifestEntry entry;
    // The portable name has no separators, so the entry is a single file directly in its folder.
    entry.path = message->name;
    const auto bytes = json::int64(*size);
    // A size that json::int64 yields no value for becomes -1 and is left to the fromJson check
    // below.
    entry.size = bytes.value_or(-1);
    entry.digest = ManifestEntry::unknownDigest();
    message->entries.push_back(entry);
    // Set before the round trip through JSON, so that the check covers the finished message. The
    // parsed result is dropped; the call matters only for what it throws.
    message->state = MessageState::pending;
    // The rules of an offer from a friend.
    ChatMessage::fromJson(message->toJson());
    return message;
}

} // namespace qn
