#include "StateFile.h"

#include "core/UserError.h"
#include "embedder/SystemErrors.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qn {

namespace {

// "无法保存本地记录：打开“…/state.json.tmp”失败：没有权限"; `step` is UTF-8.
QString failure(const QByteArray &path, const char *step, int code) {
    return QStringLiteral("无法保存本地记录：%1“%2”失败：%3")
        .arg(QString::fromUtf8(step), QFile::decodeName(path), platform::systemErrorText(code));
}

// Writes the bytes to a new or truncated file that only the owner can read, synced before it is closed.
QString writeSynced(const QByteArray &path, const char *data, std::size_t size) {
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return failure(path, "打开", errno);
    // A file left by an earlier run keeps its mode through O_CREAT; it holds the peers' tokens.
    if (::fchmod(fd, 0600) != 0) {
        const int code = errno;
        ::close(fd);
        return failure(path, "设置权限", code);
    }
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            ::close(fd);
            return failure(path, "写入", code);
        }
        data += n;
        size -= std::size_t(n);
    }
    if (::fsync(fd) != 0) {
        const int code = errno;
        ::close(fd);
        return failure(path, "同步到磁盘", code);
    }
    if (::close(fd) != 0) return failure(path, "关闭", errno);
    return {};
}

bool exists(const QByteArray &path) {
    struct stat info;
    return ::lstat(path.constData(), &info) == 0;
}

QString syncFolder(const QByteArray &file) {
    const QByteArray folder = QFile::encodeName(QFileInfo(QFile::decodeName(file)).absolutePath());
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failure(folder, "打开", errno);
    const int result = ::fsync(fd);
    const int code = errno;
    ::close(fd);
    return result == 0 ? QString() : failure(folder, "同步到磁盘", code);
}

} // namespace

void makeDataFolder(const QString &folder) {
    const QByteArray path = QFile::encodeName(folder);
    for (qsizetype end = 1; end <= path.size(); ++end) {
        if (end < path.size() && path[end] != '/') continue;
        if (path[end - 1] == '/') continue;
        const QByteArray prefix = path.left(end);
        struct stat info;
        if (::stat(prefix.constData(), &info) == 0) {
            if (S_ISDIR(info.st_mode)) continue;
            throw UserError(QStringLiteral("无法创建数据文件夹：%1 不是文件夹").arg(QFile::decodeName(prefix)));
        }
        if (::mkdir(prefix.constData(), 0700) == 0)
            ::chmod(prefix.constData(), 0700); // the umask may have taken bits away
        else if (errno != EEXIST)
            throw UserError(QStringLiteral("无法创建数据文件夹：%1：%2")
                                .arg(QFile::decodeName(prefix), platform::systemErrorText(errno)));
    }
}

QString writeStateFile(const QString &path, const std::string &text) {
    const QByteArray target = QFile::encodeName(path);
    const QByteArray temporary = target + ".tmp";
    const QByteArray backup = target + ".backup";
    if (QString error = writeSynced(temporary, text.data(), text.size()); !error.isEmpty()) return error;
    if (exists(target)) {
        if (::unlink(backup.constData()) != 0 && errno != ENOENT) return failure(backup, "删除", errno);
        if (::rename(target.constData(), backup.constData()) != 0) return failure(target, "重命名", errno);
    }
    if (::rename(temporary.constData(), target.constData()) != 0) return failure(temporary, "重命名", errno);
    return syncFolder(target);
}

QString restoreStateFile(const QString &path, const QByteArray &bytes) {
    const QByteArray target = QFile::encodeName(path);
    const QByteArray temporary = target + ".tmp";
    if (QString error = writeSynced(temporary, bytes.constData(), std::size_t(bytes.size())); !error.isEmpty())
        return error;
    if (::rename(temporary.constData(), target.constData()) != 0) return failure(temporary, "重命名", errno);
    return syncFolder(target);
}

namespace {

// A JSON number token (exactly the grammar's form) whose value lies beyond the range of double. Tiny values
// are not: the library reads them as zero.
bool overflows(std::string_view token) {
    const std::size_t n = token.size();
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < n && token[i] >= '0' && token[i] <= '9') ++i;
        return i - start;
    };
    if (i < n && token[i] == '-') ++i;
    const std::size_t integerStart = i;
    if (i < n && token[i] == '0')
        ++i;
    else if (digits() == 0)
        return false;
    const std::size_t integerEnd = i;
    std::size_t fractionStart = i, fractionEnd = i;
    if (i < n && token[i] == '.') {
        ++i;
        fractionStart = i;
        if (digits() == 0) return false;
        fractionEnd = i;
    }
    long long exponent = 0;
    if (i < n && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < n && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
        const std::size_t start = i;
        if (digits() == 0) return false;
        for (std::size_t k = start; k < i; ++k) exponent = std::min(exponent * 10 + (token[k] - '0'), 1LL << 40);
        if (negative) exponent = -exponent;
    }
    if (i != n) return false;

    double value = 0;
    if (std::from_chars(token.data(), token.data() + n, value).ec != std::errc::result_out_of_range) return false;
    // Out of range one way or the other: the power of ten of the first significant digit tells which.
    long long leading = 0;
    std::size_t k = integerStart;
    while (k < integerEnd && token[k] == '0') ++k;
    if (k < integerEnd) {
        leading = static_cast<long long>(integerEnd - k) - 1;
    } else {
        k = fractionStart;
        while (k < fractionEnd && token[k] == '0') ++k;
        leading = -static_cast<long long>(k - fractionStart) - 1;
    }
    return leading + exponent > 0;
}

// Builds the tree the way the library's own parser does, except that the numbers at the given places (counted
// among all numbers in document order) become infinities of the given sign.
class MarkedNumbers {
public:
    using Mark = std::pair<std::size_t, bool>; // place, negative

    MarkedNumbers(Json &root, std::vector<Mark> marks)
        : m_tree(root, /*allow_exceptions=*/false), m_marks(std::move(marks)) {}

    bool null() { return m_tree.null(); }
    bool boolean(bool value) { return m_tree.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return marked() || m_tree.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return marked() || m_tree.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const Json::string_t &text) {
        return marked() || m_tree.number_float(value, text);
    }
    bool string(Json::string_t &value) { return m_tree.string(value); }
    bool binary(Json::binary_t &value) { return m_tree.binary(value); }
    bool start_object(std::size_t size) { return m_tree.start_object(size); }
    bool key(Json::string_t &value) { return m_tree.key(value); }
    bool end_object() { return m_tree.end_object(); }
    bool start_array(std::size_t size) { return m_tree.start_array(size); }
    bool end_array() { return m_tree.end_array(); }
    template <typename Error>
    bool parse_error(std::size_t position, const std::string &token, const Error &error) {
        return m_tree.parse_error(position, token, error);
    }
    bool failed() const { return m_tree.is_errored(); }

private:
    // Puts the infinity when this number is the next marked one.
    bool marked() {
        const std::size_t place = m_count++;
        if (m_next == m_marks.size() || m_marks[m_next].first != place) return false;
        const double infinity = std::numeric_limits<double>::infinity();
        m_tree.number_float(m_marks[m_next++].second ? -infinity : infinity, {});
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<Json> m_tree;
    std::vector<Mark> m_marks;
    std::size_t m_next = 0;
    std::size_t m_count = 0;
};

} // namespace

Json parseState(const QByteArray &bytes) {
    Json root = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    if (!root.is_discarded()) return root;

    // The library refuses a number beyond the range of double as a whole. Such a number is only an invalid value
    // of its key: read it as 0 at first, then as an infinity, which every check of a value refuses.
    std::string text(bytes.constData(), std::size_t(bytes.size()));
    std::vector<MarkedNumbers::Mark> marks;
    std::size_t numbers = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) continue;
        std::size_t end = i;
        while (end < text.size() && std::strchr("0123456789+-.eE", text[end]) && text[end] != '\0') ++end;
        if (overflows(std::string_view(text).substr(i, end - i))) {
            marks.emplace_back(numbers, c == '-');
            text[i] = '0';
            std::fill(text.begin() + std::ptrdiff_t(i) + 1, text.begin() + std::ptrdiff_t(end), ' ');
        }
        ++numbers;
        i = end - 1;
    }
    if (marks.empty()) return root;

    Json marked;
    MarkedNumbers reader(marked, std::move(marks));
    if (!Json::sax_parse(text.begin(), text.end(), &reader) || reader.failed()) return Json(Json::value_t::discarded);
    return marked;
}

} // namespace qn
