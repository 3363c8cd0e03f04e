// Helpers of the cameralogd fault tests: the service as this process calls it, its state
// record, and the checks of a process's saved lines.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include <android/binder_manager.h>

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

}  // namespace kesu::test
