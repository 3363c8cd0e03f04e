// The record path fed random records into small buffers of an in-process fake camera log
// service: every buffer handed back holds whole lines only, and its lines are records that
// were logged, each at most once and in the order logged.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <android/log.h>

#include "LogRedirect.h"
#include "fixtures/fake_camera_log_service.h"
#include "fuzz_device.h"

extern int gTEQCtrlLogLevel;

namespace {

using kesu::test::FakeCameraLogService;

void check(bool ok, const char* what, const std::string& detail = {}) {
    if (!ok) {
        fprintf(stderr, "record path: %s %s\n", what, detail.c_str());
        abort();
    }
}

std::string cleaned(const char* text) {
    std::string out = text;
    for (char& c : out) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return out;
}

// "YYYY-MM-DD HH:MM:SS.uuuuuu PID TID L TAG: text" without its first four fields.
std::string afterIds(const std::string& line) {
    size_t pos = 0;
    for (int field = 0; field < 4 && pos != std::string::npos; ++field) {
        pos = line.find_first_not_of(' ', pos);
        if (pos != std::string::npos) pos = line.find(' ', pos);
    }
    return pos == std::string::npos ? std::string() : line.substr(pos + 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    useOwnFuzzDevice();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    LogRedirect* self = LogRedirect::mpInstance;
    gTEQCtrlLogLevel = 0;
    self->mCameraLogDisabled = false;
    self->mIsCamera3rdProcess = false;
    self->mCameraLogStatus.store(1);

    // A fresh fake (so that what it remembers stays small) with buffers of a random size.
    auto fake = FakeCameraLogService::registerService();
    fake->setBufferSize(in.ConsumeIntegralInRange<int32_t>(48, 2048));
    {
        std::lock_guard<std::recursive_timed_mutex> lock(self->mLock);
        self->setCameraLogBufferFilledLocked();
        self->mpCameraLogSystem.reset();
        if (!self->checkCameraLogSystemLocked(false) || !self->getCameraLogBufferLocked()) {
            check(false, "no buffer from the fake");
        }
    }

    std::vector<std::string> logged;
    while (in.remaining_bytes() > 0 && logged.size() < 200) {
        const int priority = in.ConsumeIntegralInRange<int>(-1, 9);
        const std::string tag = in.ConsumeRandomLengthString(64);
        const std::string text = in.ConsumeRandomLengthString(512);
        __android_log_message message = {sizeof(message), LOG_ID_MAIN, priority,    tag.c_str(),
                                         nullptr,         0,           text.c_str()};
        self->printLogCamera(&message);
        const char letter = "UMVDIWEF"[priority >= 0 && priority < 8 ? priority : 0];
        logged.push_back(std::string(1, letter) + " " + cleaned(tag.c_str()) + ": " +
                         cleaned(text.c_str()));
    }
    {
        std::lock_guard<std::recursive_timed_mutex> lock(self->mLock);
        self->setCameraLogBufferFilledLocked();
        self->mpCameraLogSystem.reset();
    }
    FakeCameraLogService::unregisterService();

    size_t next = 0;  // the first logged record that a later line may still be
    for (const FakeCameraLogService::Returned& buffer : fake->returned()) {
        check(buffer.text.empty() || buffer.text.back() == '\n', "a cut line", buffer.text);
        std::istringstream lines(buffer.text);
        std::string line;
        while (std::getline(lines, line)) {
            const std::string record = afterIds(line);
            while (next < logged.size() && logged[next] != record)
                ++next;
            check(next < logged.size(), "a line never logged, repeated or out of order", line);
            ++next;
        }
    }
    return 0;
}
