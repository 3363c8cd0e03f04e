// cameralogd's own events: one line each on stderr, "cameralogd: " first.
#pragma once

namespace cameralogd {

// Writes one line with a single write, so that lines of several threads never mix.
void logEvent(const char* format, ...) __attribute__((__format__(printf, 1, 2)));

}  // namespace cameralogd
