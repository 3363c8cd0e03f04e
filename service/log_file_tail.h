// What the end of a log file holds, for text that an earlier run of the service may have
// begun to write before it was killed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cameralogd {

// A file that ends in the middle of a line (a run was killed while writing it, a cut after a
// short write failed) is cut back to its last whole line, with one line saying so: the one
// place that reports such a cut. *whole is the file's size afterwards. False when the file
// cannot be read or cut: it may still end mid-line, so nothing may be appended to it.
bool cutToWholeLines(int fd, uint64_t size, const std::string& name, uint64_t* whole);

// How many bytes at the start of `text` (whole lines) the file already ends with. The
// file's last line is looked for in the text; it carries the time to the microsecond and
// the thread, so it stands at most once there.
size_t alreadySaved(int fd, uint64_t size, std::string_view text);

}  // namespace cameralogd
