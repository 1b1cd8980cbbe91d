/*
 * Builds a zip in memory piece by piece. produce() runs step() until enough output has gathered;
 * step() hands libarchive one header, one stretch of file data or the closing records, and
 * libarchive passes the resulting bytes to take(), which fills m_out. A dry stream goes the same
 * way but opens no files and only counts bytes.
 */
#include "ZipStream.h"

#include "core/UserError.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstring>

namespace qn::web {

namespace {

constexpr qint64 kReadPiece = 256 * 1024;

[[noreturn]] void failed(struct archive *archive) {
    throw UserError(QStringLiteral("无法打包文件夹：") +
                    QString::fromUtf8(archive ? archive_error_string(archive) : "libarchive"));
}

} // namespace

ZipStream::ZipStream(std::vector<ZipItem> items, qint64 modified, qint64 skip)
    : ZipStream(std::move(items), modified, skip, false) {}

ZipStream::ZipStream(std::vector<ZipItem> items, qint64 modified, qint64 skip, bool dry)
    : m_items(std::move(items)), m_modified(modified), m_skip(skip), m_dry(dry) {
    open();
}

ZipStream::~ZipStream() {
    if (m_archive) archive_write_free(m_archive);
}

void ZipStream::open() {
    m_archive = archive_write_new();
    if (!m_archive) failed(nullptr);
    // Block size 0 turns off libarchive's output buffering, so m_out and m_written are current
    // after each call. A dry run needs only lengths, so it skips the real checksum.
    if (archive_write_set_format_zip(m_archive) != ARCHIVE_OK ||
        archive_write_set_options(m_archive, "zip:compression=store,zip:hdrcharset=UTF-8") != ARCHIVE_OK ||
        (m_dry && archive_write_set_options(m_archive, "zip:fakecrc32") != ARCHIVE_OK) ||
        archive_write_set_bytes_per_block(m_archive, 0) != ARCHIVE_OK ||
        archive_write_open2(m_archive, this, nullptr, &ZipStream::take, nullptr, nullptr) != ARCHIVE_OK)
        failed(m_archive);
}

// Drops what falls before m_skip: with 100 bytes written, a skip of 150 and a size of 80, 50 are
// dropped and 30 kept. The full size is returned even so, because libarchive takes a smaller count
// as a partial write.
std::ptrdiff_t ZipStream::take(struct archive *, void *client, const void *data, size_t size) {
    auto *self = static_cast<ZipStream *>(client);
    qint64 from = 0;
    if (self->m_written < self->m_skip) from = std::min<qint64>(qint64(size), self->m_skip - self->m_written);
    self->m_written += qint64(size);
    if (!self->m_dry && qint64(size) > from)
        self->m_out.append(static_cast<const char *>(data) + from, qint64(size) - from);
    return std::ptrdiff_t(size);
}

bool ZipStream::step() {
    if (m_done) return false;
    if (m_inFile) {
        // A 600 KiB file goes out as 256, 256 and 88 KiB.
        const qint64 want = std::min(m_left, kReadPiece);
        if (m_dry) {
            if (m_buffer.size() < want) m_buffer = QByteArray(kReadPiece, '\0');
        } else {
            m_buffer.resize(want);
            const qint64 got = m_file.read(m_buffer.data(), want);
            if (got != want) throw UserError(QStringLiteral("文件已变化或无法读取：") + m_file.fileName());
        }
        if (archive_write_data(m_archive, m_buffer.constData(), size_t(want)) != la_ssize_t(want)) failed(m_archive);
        m_left -= want;
        if (m_left == 0) {
            m_inFile = false;
            m_file.close();
            if (archive_write_finish_entry(m_archive) != ARCHIVE_OK) failed(m_archive);
        }
        return true;
    }
    if (m_next == m_items.size()) {
        // Closing still emits the central directory through take(), so m_out may grow although
        // this returns false.
        if (archive_write_close(m_archive) != ARCHIVE_OK) failed(m_archive);
        m_done = true;
        return false;
    }
    const ZipItem &item = m_items[m_next++];
    struct archive_entry *entry = archive_entry_new();
    const auto free = [entry] { archive_entry_free(entry); };
    const QByteArray path = item.path.toUtf8();
    archive_entry_set_pathname_utf8(entry, path.constData());
    archive_entry_set_filetype(entry, item.directory ? AE_IFDIR : AE_IFREG);
    // Fixed modes and one shared time keep file metadata out of the bytes, which a resumed
    // download must match.
    archive_entry_set_perm(entry, item.directory ? 0755 : 0644);
    archive_entry_set_mtime(entry, time_t(m_modified), 0);
    archive_entry_set_size(entry, item.directory ? 0 : item.size);
    if (!item.directory && !m_dry) {
        m_file.setFileName(item.file);
        if (!m_file.open(QIODevice::ReadOnly) || m_file.size() != item.size) {
            free();
            throw UserError(QStringLiteral("文件已变化或无法读取：") + item.file);
        }
    }
    const int status = archive_write_header(m_archive, entry);
    // Freed before the check, since failed() throws.
    free();
    if (status != ARCHIVE_OK) failed(m_archive);
    if (item.directory || item.size == 0) {
        m_file.close();
        if (archive_write_finish_entry(m_archive) != ARCHIVE_OK) failed(m_archive);
    } else {
        m_inFile = true;
        m_left = item.size;
    }
    return true;
}

QByteArray ZipStream::produce(qint64 piece) {
    // Skipped bytes add nothing to m_out, so a resumed stream reads through the whole skipped part
    // first. `piece` must be positive, or the empty result looks like the end.
    while (m_out.size() < piece && step()) {
    }
    QByteArray result;
    result.swap(m_out);
    return result;
}

qint64 ZipStream::length(const std::vector<ZipItem> &items, qint64 modified) {
    ZipStream dry(items, modified, 0, true);
    while (dry.step()) {
    }
    return dry.m_written;
}

} // namespace qn::web
