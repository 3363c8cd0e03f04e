// The camera log files of a folder, as camlogcat reads them: every piece of every process.
#pragma once

#include <string>
#include <vector>

namespace camlogcat {

// The regular camera log files of `dir` (names as cameralogd writes them), by pid and then
// by piece, so that a process's pieces are read in order. False, with *error set, when the
// folder cannot be read.
bool listCameraLogs(const std::string& dir, std::vector<std::string>* paths, std::string* error);

}  // namespace camlogcat
