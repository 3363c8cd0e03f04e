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
#include "fixtures/open_descriptors.h"

namespace kesu::test {

using namespace std::chrono_literals;

// Starts cameralogd with `args` and waits until it serves; null (after a test failure)
// when it does not.
std::unique_ptr<Process> startDaemon(const std::vector<std::string>& args = {});

// Starts a camera process (tests/e2e/camera_process.cpp) with its environment changed by
// `env`; null when it cannot be.
std::unique_ptr<Process> startCamera(const Process::Env& env = {});

// The camera log file of `pid` in the test's device directory.
std::string cameraLogPath(pid_t pid);

// One camera log line taken apart.
struct CameraLine {
    int pid;
    int tid;
    char priority;
    std::string tag;
    std::string text;
    // A main log line between the two frame lines of a copy of held text.
    bool copy = false;
};

// The lines of a camera log file; lines that are not whole camera log lines go to
// *broken.
std::vector<CameraLine> parseCameraLog(const std::string& text, std::vector<std::string>* broken);

// The text of a camera log file once it has stopped growing for 200 ms (at most 10 s):
// the service answers a hand-back before the text is on disk.
std::string settledFile(const std::string& path);

// The lines of all of `pid`'s camera log pieces (settled), after checking (as test failures) that
// each is a whole camera log line of that process with the camera process's tag "E2E".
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

// All of `pid`'s camera log text as it is now: its pieces, in order, compressed ones
// decompressed (of a piece in both forms, the plain one).
std::string cameraLogText(pid_t pid);
// The text of a compressed piece, with a marker line where it is damaged or cut short.
std::string decompressedPiece(const std::string& path);

// Main log lines ("MM-DD HH:MM:SS.mmm PID TID P TAG: text") of the camera process's tag,
// by process, those inside a copy's frame marked as copies; lines of that tag that do not
// parse go to *torn.
using MainLogLines = std::map<int, std::vector<CameraLine>>;
MainLogLines mainLogLines(std::vector<std::string>* torn);
// The same of the main log at `path` (one that processes were started to write with
// KESU_MAIN_LOG).
MainLogLines mainLogLines(const std::string& path, std::vector<std::string>* torn);

// The numbered lines of one process, by label and thread, from the camera log (every piece)
// and from the main log, and the camera log lines that are not whole lines of that process.
struct Found {
    Sequences camera;
    Sequences main;    // outside copy frames
    Sequences copies;  // inside copy frames: may repeat a line of the camera log
    std::vector<std::string> torn;
};
Found findLines(pid_t pid, const MainLogLines& mainLines);

// Each of 0 .. count-1 of `label` on `thread` exactly once over both logs outside copy
// frames, or else in one copy, in order within each log unless `inOrder` is false. A copy
// may repeat a line of the camera log; no line is copied twice.
testing::AssertionResult eachOnce(const Found& found, const std::string& label, int thread,
                                  int count, bool inOrder = true);
// Every number of `label` on `thread` in the camera log, in order, none in the main log.
testing::AssertionResult allInCameraLog(const Found& found, const std::string& label, int thread,
                                        int count);

// The end of a run that broke the service, once it stays up: each camera process logs a few
// re-checks' worth of lines ("W", 600 per thread) and then `afterCount` lines per thread
// ("A") on 4 threads, ends its redirection and exits.
void logOnAndEnd(std::vector<std::unique_ptr<Process>>& cameras, int afterCount);
// What such a run must leave of one process: every "B" line (`breakCount` per thread) and
// every "W" line once over both logs, every "A" line in the camera log.
void expectEveryLineOnce(const Found& found, int threads, int breakCount, int afterCount);

}  // namespace kesu::test
