// Helpers of the cameralogd fault tests: the service as this process calls it, its state
// record, and the checks of a process's saved lines.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <android/binder_manager.h>
#include <kesu/camera_log_files.h>

#include <aidl/vendor/kesu/hardware/camera/cameralog/ICameraLogSystem.h>

#include "e2e_support.h"
#include "fixtures/test_env.h"

namespace kesu::test {

using ::aidl::vendor::kesu::hardware::camera::cameralog::CameraLogBuffer;
using ::aidl::vendor::kesu::hardware::camera::cameralog::ICameraLogSystem;

inline std::shared_ptr<ICameraLogSystem> connect() {
    const std::string name = std::string(ICameraLogSystem::descriptor) + "/default";
    return ICameraLogSystem::fromBinder(
            ndk::SpAIBinder(AServiceManager_checkService(name.c_str())));
}

inline std::string statePath() {
    return deviceDir() + "/cameralogd.state";
}

// Bytes of `pid`'s buffers that the state record counts as saved; -1 when it names none.
inline long recordedSaved(pid_t pid) {
    std::istringstream lines(readFile(statePath()));
    long saved = -1;
    for (std::string line; std::getline(lines, line);) {
        unsigned long long dev = 0, ino = 0, start = 0;
        long holder = 0, bytes = 0, size = 0;
        if (sscanf(line.c_str(), "%llu %llu %ld %llu %ld %ld", &dev, &ino, &holder, &start, &bytes,
                   &size) == 6 &&
            holder == pid) {
            saved = std::max(saved, bytes);
        }
    }
    return saved;
}

// The messages of each label appear at most once each and in order; the labels in
// `complete` appear whole. No line of the file is broken.
struct Whole {
    std::string label;
    int count;
    int threads = 0;  // 0: messages of "LABEL m<i>"; else "LABEL t<k> m<i>" for k < threads
};

inline void expectSoundLog(pid_t pid, const std::vector<Whole>& complete) {
    const Sequences sequences = messageSequences(cameraLines(pid));
    for (const auto& entry : sequences) {
        const std::vector<int>& got = entry.second;
        for (size_t i = 1; i < got.size(); ++i) {
            ASSERT_LT(got[i - 1], got[i]) << entry.first.first << ": twice or out of order";
        }
    }
    for (const Whole& whole : complete) {
        if (whole.threads == 0) {
            EXPECT_TRUE(allInOrder(sequences, whole.label, -1, whole.count));
        }
        for (int t = 0; t < whole.threads; ++t)
            EXPECT_TRUE(allInOrder(sequences, whole.label, t, whole.count));
    }
}

// Waits until the file of `pid` holds `needle`: saves that a buffer request or the end of a
// process queued may lag a moment.
inline bool fileHolds(pid_t pid, const std::string& needle) {
    return eventually(
            [&] { return readFile(cameraLogPath(pid)).find(needle) != std::string::npos; }, 20s);
}

// Descriptors open in process `pid`.
inline size_t openDescriptorsOf(pid_t pid) {
    size_t count = 0;
    if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

// The highest piece number of `pid` in the folder.
inline uint32_t lastPiece(pid_t pid) {
    uint32_t last = 0;
    if (DIR* dir = opendir(kesu::cameraLogFolder().c_str())) {
        while (dirent* entry = readdir(dir)) {
            kesu::CameraLogFileName name;
            if (kesu::parseCameraLogFileName(entry->d_name, &name) && name.pid == pid)
                last = std::max(last, name.piece);
        }
        closedir(dir);
    }
    return last;
}

// camlogcat's output lines with `args`, over the test's device, as a dump (-d: a folder
// that a running cameralogd serves is followed by default).
inline std::vector<std::string> camlogcat(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {binDir() + "/camlogcat", "-d"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> lines;
    auto process = Process::start(argv, deviceDir() + "/camlogcat.err");
    if (process == nullptr) return lines;
    while (auto line = process->readLine(10s))
        lines.push_back(*line);
    EXPECT_EQ(process->wait(10s), 0) << process->errText();
    return lines;
}

// Waits until `pid`'s pieces hold `needle`.
inline bool logHolds(pid_t pid, const std::string& needle) {
    return eventually([&] { return cameraLogText(pid).find(needle) != std::string::npos; }, 20s);
}

// Each of `pid`'s pieces ends with a line feed and is at most `most` bytes.
inline void expectPiecesWithin(pid_t pid, size_t most, size_t leastPieces) {
    size_t pieces = 0;
    for (uint32_t piece = 0; piece < 10000; ++piece) {
        const std::string path =
                kesu::cameraLogFolder() + "/" + kesu::cameraLogFileName(pid, piece);
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) continue;
        ++pieces;
        const std::string text = readFile(path);
        EXPECT_LE(text.size(), most) << path;
        EXPECT_TRUE(text.empty() || text.back() == '\n') << path;
    }
    EXPECT_GE(pieces, leastPieces);
}

}  // namespace kesu::test
