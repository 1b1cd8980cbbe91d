#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstddef>
#include <memory>
#include <vector>

struct archive;

namespace qn::web {

// One entry of a folder's archive.
struct ZipItem {
    QString path; // in the archive, "/" between segments ("Docs/a.txt"); folders without a trailing "/"
    QString file; // where its bytes are (files only)
    qint64 size = 0;
    bool directory = false;
};

// A folder as a zip archive made while it is sent (libarchive; stored, not compressed; UTF-8 names; Zip64 where
// sizes or offsets pass 4 GiB), with no copy on the disk. The same items always give the same bytes, so a
// download can resume: the stream then starts `skip` bytes in. Not thread-safe: produce() runs on one worker at
// a time.
class ZipStream {
public:
    ZipStream(std::vector<ZipItem> items, qint64 modified, qint64 skip = 0);
    ~ZipStream();
    ZipStream(const ZipStream &) = delete;
    ZipStream &operator=(const ZipStream &) = delete;

    // The archive's whole length, found by writing it without reading a file (blocking: on a worker).
    static qint64 length(const std::vector<ZipItem> &items, qint64 modified);

    // The next piece of the archive, about `piece` bytes; empty once it has all been produced. Blocking (reads the
    // files). Throws UserError when a file cannot be read or no longer has its size.
    QByteArray produce(qint64 piece = 512 * 1024);

private:
    ZipStream(std::vector<ZipItem> items, qint64 modified, qint64 skip, bool dry);
    static std::ptrdiff_t take(struct archive *, void *self, const void *data, size_t size); // la_ssize_t
    void open();
    // Writes the next header, a piece of the current file, or the end; false once everything is written.
    bool step();

    std::vector<ZipItem> m_items;
    qint64 m_modified;
    qint64 m_skip;
    bool m_dry;
    struct archive *m_archive = nullptr;
    size_t m_next = 0;        // the next item to start
    bool m_inFile = false;    // an item's data is being written
    qint64 m_left = 0;        // its bytes still to write
    QFile m_file;
    QByteArray m_buffer;      // read from the file
    QByteArray m_out;         // produced, not yet taken
    qint64 m_written = 0;     // archive bytes produced so far (skipped ones included)
    bool m_done = false;
};

} // namespace qn::web
