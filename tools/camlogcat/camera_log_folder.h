// The camera log files of a folder, as camlogcat reads them: every piece of every process.
#pragma once

#include <string>
#include <vector>

#include "kesu/camera_log_files.h"

namespace camlogcat {

// The regular camera log files of `dir` (names as cameralogd writes them, plain or
// compressed), by pid and then by piece, so that a process's pieces are read in order; of a
// piece in both forms, the plain one. False, with *error set, when the
// folder cannot be read.
bool listCameraLogs(const std::string& dir, std::vector<std::string>* paths, std::string* error);

// A piece's name, plain or compressed (*compressed says which).
bool parsePieceName(const char* name, kesu::CameraLogFileName* out, bool* compressed);

// True when a running cameralogd serves the device directory that holds `folder` (it keeps
// "cameralogd.lock" there locked for its life). Read from /proc/locks, so that looking
// never takes the lock a daemon that starts meanwhile needs.
bool servedByCameralogd(const std::string& folder);

// A logcat rotation set next to `path` ("main.log.1", "main.log.2" ... or "main.log.01"
// ...): the older files, oldest first (the highest number first), without `path` itself.
std::vector<std::string> rotatedSiblings(const std::string& path);

}  // namespace camlogcat
