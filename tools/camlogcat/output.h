// Formats shown lines and writes them out through one large buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "log_line.h"

namespace camlogcat {

// Buffered writer to a file descriptor; a full buffer is written with one write(2).
class Output {
  public:
    explicit Output(int fd, size_t capacity = 1 << 20);
    // Into a string instead: each flush appends what is buffered to *sink.
    explicit Output(std::string* sink) : Output(-1, 4096) { mSink = sink; }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output() { flush(); }

    void append(std::string_view bytes) {
        if (mBuffer.size() - mUsed < bytes.size()) {
            appendSlow(bytes);
            return;
        }
        bytes.copy(mBuffer.data() + mUsed, bytes.size());
        mUsed += bytes.size();
    }
    void append(char c) {
        if (mUsed == mBuffer.size()) flush();
        mBuffer[mUsed++] = c;
    }
    // Room for `count` bytes written straight into the buffer, then commit(count).
    char* reserve(size_t count);
    void commit(size_t count) { mUsed += count; }
    // Writes what is buffered; false once a write has failed (the error stays in errno).
    bool flush();
    bool failed() const { return mFailed; }
    // Bytes that fit before the next write.
    size_t room() const { return mBuffer.size() - mUsed; }
    int error() const { return mError; }
    int fd() const { return mFd; }

  private:
    void appendSlow(std::string_view bytes);

    int mFd;
    std::string* mSink = nullptr;
    std::vector<char> mBuffer;
    size_t mUsed = 0;
    bool mFailed = false;
    int mError = 0;
};

// Appends `value` right-aligned in `width` characters, padded with `pad`.
void putPadded(Output& out, int value, int width, char pad);

// Appends printf-formatted text (at most 1023 bytes of it).
void appendf(Output& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// camera: each line as saved; json: one object a line; the rest: logcat's layouts.
enum class Format {
    kCamera,
    kThreadtime,
    kJson,
    kBrief,
    kProcess,
    kTag,
    kThread,
    kRaw,
    kTime,
    kLong,
};

// -v: a layout and logcat's modifiers of it.
struct OutputStyle {
    Format format = Format::kCamera;
    bool usec = false;
    bool nsec = false;
    bool year = false;
    bool zone = false;
    bool uid = false;
    bool epoch = false;
    bool printable = false;
    bool color = false;  // -v color
};

// Adds one -v value ("threadtime", "time,usec,year", ...) to *style; false, with *error
// set, for a word that is not a layout or a modifier, or one that cannot be honoured.
bool addOutputStyle(std::string_view value, OutputStyle* style, bool* layoutGiven,
                    std::string* error);

// Writes a line in one of logcat's layouts (no line feed after it).
void appendLogcatLine(Output& out, const LogLine& line, const OutputStyle& style);

// Written after the shown part of a line that was cut at kMaxLineBytes (json: "cut":true).
inline constexpr char kCutMark[] = " [camlogcat: line cut at 1 MiB]";

class LineFormatter {
  public:
    LineFormatter(Format format, bool color) : mColor(color) { mStyle.format = format; }
    LineFormatter(const OutputStyle& style, bool color) : mStyle(style), mColor(color) {}

    // Writes one line; `source` is the file it came from (for json).
    void write(Output& out, const LogLine& line, std::string_view source);

    // Lines whose tag or text held invalid UTF-8, replaced in json output.
    uint64_t invalidUtf8Lines() const { return mInvalidUtf8Lines; }

  private:
    OutputStyle mStyle;
    bool mColor;
    uint64_t mInvalidUtf8Lines = 0;
};

// Appends `bytes` as the inside of a JSON string: quotes, backslashes and control bytes
// escaped, each byte of an invalid UTF-8 sequence replaced with U+FFFD. Returns false when
// something was replaced.
bool appendJsonString(Output& out, std::string_view bytes);

}  // namespace camlogcat
