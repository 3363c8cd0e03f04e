// One message in logcat's threadtime layout with microseconds (`logcat -v threadtime,usec`),
// written with a single write(2).
#pragma once

#include <android/log.h>

namespace kesu::liblog {

// The most one message writes, all lines together. A text that does not fit is cut at
// this bound; its last line still ends with a line feed.
constexpr size_t kMaxMessageOutput = 8192;

// Writes `msg` to `fd` as "MM-DD HH:MM:SS.uuuuuu  PID  TID P TAG: text" lines, one per line
// of its text, all in one write so that writers to the same file never interleave.
// Never touches the heap and leaves errno as it was.
void writeLogLine(int fd, const __android_log_message* msg);

}  // namespace kesu::liblog
