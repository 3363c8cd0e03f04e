/*
 * Recognises a packed log by its first bytes and unpacks its text into a temporary file that can
 * then be read like a plain one. unpackToTemporary makes the file, picks the gzip or the zip
 * reader and hands back the descriptor, which the caller must close. The readers, where built in,
 * pass their bytes through copyOut, which does the writing and watches for text without lines. A
 * failure sets the error and yields no descriptor; an early stop sets the note and still yields
 * the text unpacked so far.
 */
#include "unpack.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#if KESU_CAMLOGCAT_LIBZIP
#include <zip.h>
#endif
#if KESU_CAMLOGCAT_ZLIB
#include <zlib.h>
#endif

#include <cstdlib>
#include <cstring>
#include <vector>

#include "kesu/fd_io.h"
#include "source.h"

namespace camlogcat {

namespace {

int openTemporary(std::string* error) {
    const char* dir = getenv("TMPDIR");
    if (dir == nullptr || dir[0] == '\0') dir = "/tmp";
    // O_TMPFILE makes a file that has no name, so nothing is left behind even if the process dies.
    // Not every file system supports it, hence the named fallback below.
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string name = std::string(dir) + "/camlogcat-XXXXXX";
    // mkostemp writes the chosen name back into the string, which unlink then needs. Once
    // unlinked, the data lives until the last descriptor closes.
    fd = mkostemp(&name[0], O_CLOEXEC);
    if (fd < 0) {
        *error = std::string("cannot make a temporary file in ") + dir + ": " + strerror(errno);
        return -1;
    }
    unlink(name.c_str());
    return fd;
}

// Writes what a reader gives into `out` until it ends, fails, or runs too long without a
// line feed. `read(buffer, size)` returns the bytes read, 0 at the end, -1 on failure.
template <class Read>
bool copyOut(Read&& read, int out, const std::string& path, std::string* error, std::string* note) {
    std::vector<char> buffer(1 << 16);
    uint64_t sinceLine = 0;
    for (;;) {
        const long n = read(buffer.data(), buffer.size());
        if (n < 0) {
            *error = path + ": " + *error;
            return false;
        }
        if (n == 0) return true;
        const char* const data = buffer.data();
        const void* lastFeed = memrchr(data, '\n', static_cast<size_t>(n));
        // Bytes after the last line feed carry over to the next round: with 65536 read and the
        // last feed at index 65000, 535 remain. Without a feed the whole read is added, so 1024
        // full reads reach the limit of 64 MiB.
        sinceLine =
                lastFeed == nullptr
                        ? sinceLine + static_cast<uint64_t>(n)
                        : static_cast<uint64_t>(data + n - static_cast<const char*>(lastFeed) - 1);
        if (!kesu::writeAll(out, data, static_cast<size_t>(n))) {
            *error = path + ": cannot write its unpacked text: " + strerror(errno);
            return false;
        }
        // Checked after the write, so the text up to here is kept; the result is true because the
        // caller can still show it.
        if (sinceLine >= kMaxBytesWithoutLine) {
            *note = "no log line in " + std::to_string(kMaxBytesWithoutLine >> 20) +
                    " MiB of its unpacked text; not unpacked further";
            return true;
        }
    }
}

#if KESU_CAMLOGCAT_ZLIB
bool gunzip(int fd, int out, const std::string& path, std::string* error, std::string* note) {
    // gzclose closes the descriptor it was given, so it gets a duplicate and the caller's stays
    // open. The two share one file offset, so the seek moves both.
    const int own = dup(fd);
    if (own >= 0) lseek(own, 0, SEEK_SET);
    gzFile gz = own < 0 ? nullptr : gzdopen(own, "rb");
    if (gz == nullptr) {
        if (own >= 0) close(own);
        *error = path + ": cannot read it as gzip";
        return false;
    }
    const bool ok = copyOut(
            [&](char* buffer, size_t size) -> long {
                const int n = gzread(gz, buffer, static_cast<unsigned>(size));
                if (n < 0) {
                    int code = 0;
                    const char* message = gzerror(gz, &code);
                    *error = std::string("gzip: ") + (message != nullptr ? message : "bad data");
                }
                return n;
            },
            out, path, error, note);
    gzclose(gz);
    return ok;
}

#else
bool gunzip(int, int, const std::string& path, std::string* error, std::string*) {
    *error = path +
             ": a gzip file; this camlogcat was built without zlib (give its text, "
             "e.g. zcat " +
             path + " | camlogcat --main-log -)";
    return false;
}
#endif

#if KESU_CAMLOGCAT_LIBZIP
bool unzipLogText(int fd, int out, const std::string& path, std::string* error, std::string* note) {
    // A successful zip_fdopen takes the duplicate over; after a failure it is still open and has
    // to be closed here.
    const int own = dup(fd);
    int code = 0;
    zip_t* archive = own < 0 ? nullptr : zip_fdopen(own, ZIP_RDONLY, &code);
    if (archive == nullptr) {
        if (own >= 0) close(own);
        zip_error_t why;
        zip_error_init_with_code(&why, code);
        *error = path + ": cannot read it as a zip archive: " + zip_error_strerror(&why);
        zip_error_fini(&why);
        return false;
    }
    // The bugreport's own text: named by main_entry.txt, or else the largest .txt.
    std::string wanted;
    zip_stat_t st;
    if (zip_stat(archive, "main_entry.txt", 0, &st) == 0 && st.size < 4096) {
        zip_file_t* entry = zip_fopen(archive, "main_entry.txt", 0);
        if (entry != nullptr) {
            char name[4096];
            const zip_int64_t n = zip_fread(entry, name, sizeof(name) - 1);
            if (n > 0) wanted.assign(name, static_cast<size_t>(n));
            zip_fclose(entry);
        }
        // A line ending left on the name would keep it from matching an entry: "main.txt\r\n"
        // becomes "main.txt".
        while (!wanted.empty() && (wanted.back() == '\n' || wanted.back() == '\r'))
            wanted.pop_back();
    }
    zip_int64_t index = wanted.empty() ? -1 : zip_name_locate(archive, wanted.c_str(), 0);
    // Reached with no usable name or with one the archive lacks. The first .txt is taken even when
    // empty, later ones only when strictly larger: sizes 10, 50, 50 pick the second.
    if (index < 0) {
        zip_uint64_t largest = 0;
        const zip_int64_t entries = zip_get_num_entries(archive, 0);
        for (zip_int64_t i = 0; i < entries; ++i) {
            if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
            const size_t length = strlen(st.name);
            if (length < 4 || strcmp(st.name + length - 4, ".txt") != 0) continue;
            if (index < 0 || st.size > largest) {
                index = i;
                largest = st.size;
            }
        }
    }
    if (index < 0) {
        zip_close(archive);
        *error = path + ": a zip archive without a .txt entry (a bugreport holds one)";
        return false;
    }
    zip_file_t* entry = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
    if (entry == nullptr) {
        *error = path + ": " + zip_strerror(archive);
        zip_close(archive);
        return false;
    }
    const bool ok = copyOut(
            [&](char* buffer, size_t size) -> long {
                const zip_int64_t n = zip_fread(entry, buffer, size);
                if (n < 0) *error = zip_file_strerror(entry);
                return static_cast<long>(n);
            },
            out, path, error, note);
    zip_fclose(entry);
    // Nothing in the archive was changed, so it is dropped without the writing step of zip_close.
    zip_discard(archive);
    return ok;
}

#else
bool unzipLogText(int, int, const std::string& path, std::string* error, std::string*) {
    *error = path +
             ": a zip archive; this camlogcat was built without libzip (unzip it and "
             "give its .txt)";
    return false;
}
#endif

}  // namespace

Packing packingOf(int fd) {
    unsigned char head[4] = {};
    // pread leaves the file offset alone. A file too short to hold a signature, an empty one
    // included, counts as not packed.
    const ssize_t n = pread(fd, head, sizeof(head), 0);
    if (n >= 2 && head[0] == 0x1f && head[1] == 0x8b) return Packing::kGzip;
    if (n == 4 && memcmp(head, "PK\x03\x04", 4) == 0) return Packing::kZip;
    return Packing::kNone;
}

int unpackToTemporary(int fd, Packing packing, const std::string& path, std::string* error,
                      std::string* note) {
    const int out = openTemporary(error);
    if (out < 0) return -1;
    const bool ok = packing == Packing::kGzip ? gunzip(fd, out, path, error, note)
                                              : unzipLogText(fd, out, path, error, note);
    // Closing the nameless file also frees whatever was written to it before the failure.
    if (!ok) {
        close(out);
        return -1;
    }
    return out;
}

}  // namespace camlogcat
