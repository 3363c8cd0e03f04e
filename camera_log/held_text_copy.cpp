// The held text copied to the main log, for text that is the library's and that no service
// will take: each whole camera line as the message it was, between two frame lines.
#include <cstdio>
#include <string>
#include <vector>

#include <android/log.h>

#include "LogRedirect.h"
#include "camera_log_internal.h"

using namespace camera_log;

namespace {

// The priority of a camera line's letter.
int priorityOf(char letter) {
    static constexpr char kLetters[] = "UMVDIWEF";
    for (int priority = 0; priority < 8; ++priority) {
        if (kLetters[priority] == letter) return priority;
    }
    return ANDROID_LOG_UNKNOWN;
}

// Skips one blank-separated field and the blanks after it; null when none follows.
const char* skipField(const char* p, const char* end) {
    while (p < end && *p != ' ')
        ++p;
    while (p < end && *p == ' ')
        ++p;
    return p < end ? p : nullptr;
}

// A camera line ("DATE TIME PID TID L TAG: TEXT") as the message it was; a line of another
// shape is taken whole, under the diagnostic tag.
struct HeldMessage {
    int priority = ANDROID_LOG_INFO;
    std::string tag;
    std::string text;
};

HeldMessage messageOfLine(const char* line, size_t length) {
    const char* const end = line + length;
    const char* p = line;
    for (int field = 0; field < 4 && p != nullptr; ++field)
        p = skipField(p, end);  // date, time, pid, tid
    HeldMessage message;
    const char* colon = nullptr;
    if (p != nullptr && end - p >= 3 && p[1] == ' ') {
        for (const char* c = p + 2; c + 1 < end; ++c) {
            if (c[0] == ':' && c[1] == ' ') {
                colon = c;
                break;
            }
        }
    }
    if (colon != nullptr) {
        message.priority = priorityOf(p[0]);
        message.tag.assign(p + 2, colon);
        message.text.assign(colon + 2, end);
    } else {
        message.tag = kDiagnosticTag;
        message.text.assign(line, length);
    }
    return message;
}

// Calls `visit` with each whole line (without its line feed) of the first `length` bytes of
// `text`, up to a NUL; a text after the last line feed is not a whole line.
template <class Visit>
void forEachWholeLine(const char* text, int32_t length, Visit&& visit) {
    int32_t start = 0;
    for (int32_t i = 0; i < length; ++i) {
        if (text[i] == '\0') break;
        if (text[i] != '\n') continue;
        if (i > start) visit(text + start, static_cast<size_t>(i - start));
        start = i + 1;
    }
}

// A mirrored error is in the main log already: it is not copied.
bool copiedToMainLog(const HeldMessage& message) {
    return !isMirroredError(message.priority, message.tag.c_str());
}

void writeToMainLog(int priority, const char* tag, const char* text) {
    __android_log_message message = {
            sizeof(__android_log_message), LOG_ID_MAIN, priority, tag, nullptr, 0, text};
    __android_log_logd_logger(&message);
}

// One of the two lines that frame a copy, whatever the level: a reader needs both to tell
// the copy from the lines around it.
void writeCopyFrame(const char* format, int32_t bufferId, size_t lines) {
    char text[160];
    snprintf(text, sizeof(text), format, static_cast<int>(bufferId), lines);
    writeToMainLog(ANDROID_LOG_WARN, kDiagnosticTag, text);
}

}  // namespace

// The copy is framed by two lines of the diagnostic tag at priority W, written by this thread
// right before and right after it, N being the number of lines copied between them:
//   camera log buffer B: no service took it back; copying its N lines to the main log
//   camera log buffer B: copied N lines to the main log
// The service may have saved some or all of this text before it went away (live flushes, a
// stop), so a reader can drop the copied lines that the camera log holds already. Nothing is
// written when no line is copied.
void LogRedirect::writeHeldTextToMainLogLocked() {
    const char* const data = mappedDataLocked();
    if (data == nullptr) return;
    int32_t offset = mOffset.load(std::memory_order_relaxed);
    if (offset > mappedSizeLocked()) offset = mappedSizeLocked();
    if (offset < 1) return;
    // Taken out first, so that the count in the first frame is the count copied whatever
    // another mapping of the shared memory does meanwhile.
    std::vector<HeldMessage> copies;
    forEachWholeLine(data, offset, [&](const char* line, size_t length) {
        HeldMessage message = messageOfLine(line, length);
        if (copiedToMainLog(message)) copies.push_back(std::move(message));
    });
    if (copies.empty()) return;
    const int32_t bufferId = mCameraLogBuffer.bufferId;
    const size_t lines = copies.size();
    writeCopyFrame(
            "camera log buffer %d: no service took it back; copying its %zu lines to the "
            "main log",
            bufferId, lines);
    for (const HeldMessage& message : copies)
        writeToMainLog(message.priority, message.tag.c_str(), message.text.c_str());
    writeCopyFrame("camera log buffer %d: copied %zu lines to the main log", bufferId, lines);
}

void LogRedirect::copyAndForgetHeldLocked() {
    writeHeldTextToMainLogLocked();
    unmapLocked();
    mCameraLogBuffer = CameraLogBuffer();
    mBufferAcquired = false;
    mHeld.released();
}
