/*
 * Brings the end of a log file into a state that can be appended to, and finds what of a text is
 * there already. cutToWholeLines() removes an unfinished last line; alreadySaved() relies on such
 * an end and returns 0 when the file does not end in a newline. Both read with pread(), so the
 * descriptor's file position is neither used nor moved.
 */
#include "log_file_tail.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>

#include "event_log.h"
#include "events_file.h"

namespace cameralogd {

namespace {

// Reads up to `length` bytes that end at `end` of the file; empty on failure.
std::string readTail(int fd, uint64_t end, size_t length) {
    const uint64_t start = end > length ? end - length : 0;
    std::string tail(static_cast<size_t>(end - start), '\0');
    size_t got = 0;
    while (got < tail.size()) {
        const ssize_t n =
                pread(fd, tail.data() + got, tail.size() - got, static_cast<off_t>(start + got));
        if (n < 0 && errno == EINTR) continue;
        // All or nothing: a file that ends sooner than expected gives an empty result too, never a
        // partly filled one.
        if (n <= 0) return {};
        got += static_cast<size_t>(n);
    }
    return tail;
}

}  // namespace

bool cutToWholeLines(int fd, uint64_t size, const std::string& name, uint64_t* whole) {
    *whole = size;
    if (size == 0) return true;
    // Mostly the file ends whole: one byte tells.
    char last = 0;
    ssize_t n;
    do {
        n = pread(fd, &last, 1, static_cast<off_t>(size - 1));
    } while (n < 0 && errno == EINTR);
    if (n != 1) return false;
    if (last == '\n') return true;
    constexpr size_t kLook = 64 * 1024;
    uint64_t end = size;
    for (;;) {
        const std::string tail = readTail(fd, end, kLook);
        if (tail.empty()) return false;
        const size_t newline = tail.rfind('\n');
        if (newline != std::string::npos || end <= tail.size()) {
            // For a size of 100000 the first tail is 65536 bytes; a last newline at its index 100
            // gives 100000 - 65536 + 101 = 34565, just past that newline. A file without a newline
            // is cut to 0.
            const uint64_t cut = newline == std::string::npos ? 0 : end - tail.size() + newline + 1;
            if (ftruncate(fd, static_cast<off_t>(cut)) != 0) return false;
            logEvent(
                    "%s ended in the middle of a line: cut back to its last whole line, %llu "
                    "bytes",
                    name.c_str(), static_cast<unsigned long long>(size - cut));
            kesu::EventRecord record = pieceEvent(kesu::event::kCut, name);
            recordEvent(record.addNumber(kesu::event::kBytes, size - cut)
                                .add(kesu::event::kWhy, "it ended in the middle of a line"));
            *whole = cut;
            return true;
        }
        end -= tail.size();
    }
}

size_t alreadySaved(int fd, uint64_t size, std::string_view text) {
    if (size == 0 || text.empty()) return 0;
    const std::string tail = readTail(fd, size, std::min<uint64_t>(size, text.size()));
    if (tail.empty() || tail.back() != '\n') return 0;
    const size_t start = tail.size() >= 2 ? tail.rfind('\n', tail.size() - 2) : std::string::npos;
    const std::string_view last =
            std::string_view(tail).substr(start == std::string::npos ? 0 : start + 1);
    if (start == std::string::npos && tail.size() < size) return 0;  // no whole last line
    // With "A\nB\n" in the file and "A\nB\nC\n" as text, last is "B\n", found at 2, and the first
    // 4 bytes equal the file's end, so 4 is returned and only "C\n" is new. The search goes from
    // the front, so with repeated lines the shortest overlap wins.
    for (size_t at = text.find(last); at != std::string_view::npos; at = text.find(last, at + 1)) {
        // A match inside a line does not count: "B\n" is also the end of "xB\n".
        if (at != 0 && text[at - 1] != '\n') continue;
        const size_t through = at + last.size();
        if (through <= tail.size() &&
            std::string_view(tail).substr(tail.size() - through) == text.substr(0, through)) {
            return through;
        }
    }
    return 0;
}

}  // namespace cameralogd
