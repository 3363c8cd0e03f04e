// The pieces of an end-to-end test: cameralogd and camera processes in the test's own
// device directory, and the camera log files they leave.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/process.h"

namespace kesu::test {

using namespace std::chrono_literals;

// Starts cameralogd with `args` and waits until it serves; null (after a test failure)
// when it does not.
std::unique_ptr<Process> startDaemon(const std::vector<std::string>& args = {});

// Starts a camera process (tests/e2e/camera_process.cpp); null when it cannot be.
std::unique_ptr<Process> startCamera();

// The camera log file of `pid` in the test's device directory.
std::string cameraLogPath(pid_t pid);

// One camera log line taken apart.
struct CameraLine {
    int pid;
    int tid;
    char priority;
    std::string tag;
    std::string text;
};

// The lines of a camera log file; lines that are not whole camera log lines go to
// *broken.
std::vector<CameraLine> parseCameraLog(const std::string& text, std::vector<std::string>* broken);

// The text of a camera log file once it has stopped growing for 200 ms (at most 10 s):
// the service answers a hand-back before the text is on disk.
std::string settledFile(const std::string& path);

// The paths of `pid`'s camera log pieces, in order.
std::vector<std::string> cameraLogPieces(pid_t pid);
// The text of all of `pid`'s pieces in order, settled.
std::string cameraLogText(pid_t pid);

// The lines of `pid`'s camera log pieces (settled), after checking (as test failures) that each is
// a whole camera log line of that process with the camera process's tag "E2E".
std::vector<CameraLine> cameraLines(pid_t pid);

// Per label and thread ("LABEL t<k> m<i>", or "LABEL m<i>" as thread -1), the message
// numbers in the order they appear. Lines of other texts are ignored.
using Sequences = std::map<std::pair<std::string, int>, std::vector<int>>;
Sequences messageSequences(const std::vector<CameraLine>& lines);

// 0, 1, ..., count - 1.
std::vector<int> upTo(int count);

// Success when the messages of `label` on `thread` are exactly 0 to count - 1 in order;
// otherwise says where they first differ.
testing::AssertionResult allInOrder(const Sequences& sequences, const std::string& label,
                                    int thread, int count);

// The numbered lines of one process, by label and thread, from one source.
struct Found {
    Sequences camera;
    Sequences main;
    std::vector<std::string> torn;
};

// Main log lines ("MM-DD HH:MM:SS.mmm PID TID P TAG: text") of the camera process's tag,
// by process; lines of that tag that do not parse go to *torn.
std::map<int, std::vector<CameraLine>> mainLogLines(std::vector<std::string>* torn);

// The numbered lines of `pid` in its camera log pieces and in `mainLines`.
Found findLines(pid_t pid, const std::map<int, std::vector<CameraLine>>& mainLines);

// Each of 0 .. count-1 exactly once over both logs, in order within each log.
testing::AssertionResult eachOnce(const Found& found, const std::string& label, int thread,
                                  int count);

// Every number of `label` on `thread` in the camera log, none in the main log.
testing::AssertionResult allInCameraLog(const Found& found, const std::string& label, int thread,
                                        int count);

// Open descriptors of a process.
int openDescriptors(pid_t pid);

}  // namespace kesu::test
