/*
 * Buffers output bytes and turns log lines into their shown form. LineFormatter::write picks the
 * layout and sends the pieces to an Output, which gathers them and hands them to a file descriptor
 * or a string when the buffer fills or is flushed. The first failed write is remembered and stops
 * later writes to the descriptor, so callers can keep appending and check once. The destructor
 * flushes but cannot report a failure, so call flush() before it to learn how the last write went.
 */
#include "output.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kesu/fd_io.h"

namespace camlogcat {

Output::Output(int fd, size_t capacity) : mFd(fd), mBuffer(capacity < 4096 ? 4096 : capacity) {}

// The pointer holds only until the next append, flush or reserve, which may reuse or reallocate
// the buffer. Nothing counts as written until commit() is called with at most the count reserved.
char* Output::reserve(size_t count) {
    if (mBuffer.size() - mUsed < count) {
        flush();
        if (mBuffer.size() < count) mBuffer.resize(count);
    }
    return mBuffer.data() + mUsed;
}

void Output::appendSlow(std::string_view bytes) {
    // The buffered bytes are older, so they must leave first to keep the output in order.
    flush();
    if (bytes.size() >= mBuffer.size()) {
        // Larger than the buffer: straight out.
        if (mSink != nullptr) {
            mSink->append(bytes);
        } else if (!mFailed && (errno = 0, !kesu::writeAll(mFd, bytes.data(), bytes.size()))) {
            mFailed = true;
            mError = errno != 0 ? errno : EIO;
        }
        return;
    }
    bytes.copy(mBuffer.data(), bytes.size());
    mUsed = bytes.size();
}

bool Output::flush() {
    if (mSink != nullptr) {
        mSink->append(mBuffer.data(), mUsed);
    } else if (!mFailed && mUsed > 0 && (errno = 0, !kesu::writeAll(mFd, mBuffer.data(), mUsed))) {
        mFailed = true;
        mError = errno != 0 ? errno : EIO;
    }
    // Emptied even after a failure: the bytes are dropped, and append() can rely on having room
    // again.
    mUsed = 0;
    return !mFailed;
}

void appendf(Output& out, const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    // vsnprintf returns the length the full text needs, not what it stored. For 1500 the min gives
    // 1023, the bytes really in line; a negative result means a format error and appends nothing.
    if (n > 0)
        out.append(std::string_view(line, std::min(static_cast<size_t>(n), sizeof(line) - 1)));
}

namespace {

// Length of the valid UTF-8 sequence at s[0..n), or 0 when it is not one.
size_t utf8Length(const unsigned char* s, size_t n) {
    // The caller must pass at least one byte.
    const unsigned char c = s[0];
    size_t length;
    uint32_t min;
    uint32_t code;
    if (c < 0x80) return 1;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        min = 0x80;
        code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        min = 0x800;
        code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        min = 0x10000;
        code = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid, and this keeps the loop from reading
    // past it.
    if (n < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9.
        code = (code << 6) | (s[i] & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 decodes to 0, below 0x800), values past the Unicode range
    // (F4 90 80 80 is 0x110000) and surrogates (ED A0 80 is 0xD800).
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

void putPadded(Output& out, int value, int width, char pad) {
    char digits[16];
    const int n = snprintf(digits, sizeof(digits), "%d", value);
    // A number as wide as width or wider is written whole, so width 0 means no padding. 7 with
    // width 3 and '0' gives "007".
    for (int i = n; i < width; ++i)
        out.append(pad);
    out.append(std::string_view(digits, static_cast<size_t>(n)));
}

namespace {

const char* colorOf(char priority) {
    switch (priority) {
        case 'V':
            return "\x1b[2m";  // dim
        case 'D':
            return "\x1b[36m";  // cyan
        case 'I':
            return "\x1b[32m";  // green
        case 'W':
            return "\x1b[33m";  // yellow
        case 'E':
            return "\x1b[31m";  // red
        case 'F':
            return "\x1b[1;31m";  // bold red
        default:
            return nullptr;
    }
}

}  // namespace

bool appendJsonString(Output& out, std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    bool clean = true;
    // Unchanged bytes are copied a run at a time. For a"b the quote at 1 sends out "a", then its
    // escape, and run moves to 2, so the final append adds "b".
    size_t run = 0;  // start of the bytes that pass through unchanged
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        // An ASCII byte that gets here needs an escape, so it must not go to utf8Length, which
        // would return 1 and let it through.
        size_t length = c >= 0x80 ? utf8Length(s + i, n - i) : 0;
        if (length > 0) {
            i += length;
            continue;
        }
        out.append(bytes.substr(run, i - run));
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            default:
                if (c < 0x20) {
                    const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                    out.append(std::string_view(escape, sizeof(escape)));
                } else {
                    out.append("\\ufffd");
                    clean = false;
                }
        }
        // Moves one byte even inside a broken sequence, so E2 82 at the end of the text gives two
        // replacements.
        ++i;
        run = i;
    }
    out.append(bytes.substr(run, n - run));
    return clean;
}

void LineFormatter::write(Output& out, const LogLine& line, std::string_view source) {
    // Null for an unknown priority too; then neither the colour nor the reset below is written.
    const char* color = mColor ? colorOf(line.priority) : nullptr;
    if (color != nullptr) out.append(color);
    switch (mStyle.format) {
        case Format::kCamera:
            if (line.ownLayout) {
                out.append(line.raw);
            } else {
                // Not a line as saved (the text line of a long record): the camera
                // layout's fields.
                OutputStyle full;
                full.format = Format::kThreadtime;
                full.usec = full.year = true;
                appendLogcatLine(out, line, full);
            }
            if (line.cut) out.append(kCutMark);
            break;
        case Format::kJson: {
            char time[26];
            formatCameraTime(line.time, time);
            if (line.timeless) {
                out.append("{\"time\":null,\"pid\":");  // a layout without a time
            } else {
                out.append("{\"time\":\"");
                // Takes all 26 characters of the array, with no search for a terminator.
                out.append(std::string_view(time, sizeof(time)));
                out.append("\",\"pid\":");
            }
            putPadded(out, line.pid, 0, ' ');
            out.append(",\"tid\":");
            putPadded(out, line.tid, 0, ' ');
            out.append(",\"priority\":\"");
            appendJsonString(out, std::string_view(&line.priority, 1));
            out.append("\",\"tag\":\"");
            bool clean = appendJsonString(out, line.tag);
            out.append("\",\"text\":\"");
            // The call stands before && clean so that the text is written even when the tag was
            // invalid; the other way round, short-circuiting would drop it.
            clean = appendJsonString(out, line.text) && clean;
            out.append("\",\"source\":\"");
            appendJsonString(out, source);
            out.append(line.cut ? "\",\"cut\":true}" : "\"}");
            // Counts a line once even if both its tag and text are invalid; a replacement in
            // source is not counted.
            if (!clean) ++mInvalidUtf8Lines;
            break;
        }
        default:
            appendLogcatLine(out, line, mStyle);
            if (line.cut) out.append(kCutMark);
            // With the line feed below, this leaves a blank line between entries of the long
            // layout.
            if (mStyle.format == Format::kLong) out.append('\n');
            break;
    }
    if (color != nullptr) out.append("\x1b[0m");
    out.append('\n');
}

}  // namespace camlogcat
