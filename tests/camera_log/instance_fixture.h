// CameraLogTest: the process's one LogRedirect instance, put back into a known state
// around every test, with a fake camera log service registered and the main log captured.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogRedirect.h"
#include "fixtures/fake_camera_log_service.h"
#include "fixtures/test_env.h"
#include "service_backoff.h"

extern int gTEQCtrlLogLevel;

namespace kesu::test {

// Another thread holds `lock` from construction to destruction.
class LockHeldElsewhere {
  public:
    explicit LockHeldElsewhere(std::recursive_timed_mutex& lock) : mLock(lock), mHeld(mMutex) {
        mHolder = std::thread([this] {
            std::lock_guard<std::recursive_timed_mutex> held(mLock);
            std::lock_guard<std::mutex> wait(mMutex);
        });
        while (mLock.try_lock()) {
            mLock.unlock();
            std::this_thread::yield();
        }
    }
    ~LockHeldElsewhere() {
        mHeld.unlock();
        mHolder.join();
    }

  private:
    std::recursive_timed_mutex& mLock;
    std::mutex mMutex;
    std::unique_lock<std::mutex> mHeld;
    std::thread mHolder;
};

class CameraLogTest : public testing::Test {
  protected:
    void SetUp() override {
        gTEQCtrlLogLevel = 0;
        clearProperty("persist.vendor.log.ctrl");
        resetInstance();
        self->mCameraLogDisabled = false;
        self->mIsCamera3rdProcess = false;
        self->mCameraLogStatus.store(1);
        fake = FakeCameraLogService::registerService();
        mainLog.clear();
    }

    void TearDown() override {
        resetInstance();
        FakeCameraLogService::unregisterService();
        __android_log_set_logger(nullptr);
        gTEQCtrlLogLevel = 0;
    }

    // Every field as at load: no buffer held, no connection, nobody inside the record path.
    void resetInstance() {
        camera_log::serviceBackoff().reset();
        {
            std::lock_guard<std::recursive_timed_mutex> lock(self->mLock);
            self->setCameraLogBufferFilledLocked();
        }
        self->resetForTesting();  // also a buffer that could not go back
    }

    // Connects to the fake and maps a buffer, as redirectLog does.
    void connectAndMap() {
        std::lock_guard<std::recursive_timed_mutex> lock(self->mLock);
        ASSERT_TRUE(self->checkCameraLogSystemLocked(false));
        ASSERT_TRUE(self->getCameraLogBufferLocked());
    }

    void log(int priority, const char* tag, const char* text) {
        __android_log_message message = {sizeof(message), 0, priority, tag, nullptr, 0, text};
        self->printLogCamera(&message);
    }

    // The text written into the mapped buffer so far.
    std::string bufferText() {
        std::lock_guard<std::recursive_timed_mutex> lock(self->mLock);
        if (self->mpData == nullptr) return {};
        return std::string(self->mpData, static_cast<size_t>(self->mOffset.load()));
    }

    // The next message is the n-th after a re-check (1: the next re-check is 999 ahead).
    void setFrameCount(uint32_t n) { self->mFrameCount.store(n); }

    // Messages "from" to "to" - 1 as the texts of tag Seq.
    void logNumbered(int from, int to) {
        for (int i = from; i < to; ++i)
            log(ANDROID_LOG_INFO, "Seq", std::to_string(i).c_str());
    }

    // Where each numbered line ended: a 'c' for each copy in the camera log (given back to
    // the fake or still mapped), an 'm' for each in the main log, an 'f' for each in the
    // main log inside the frame of a copy of held text.
    std::map<int, std::string> whereNumbered();

    // Each numbered line kept once: in the camera log or the main log, or copied once
    // (framed), which may repeat a line that the camera log has.
    static bool keptOnce(const std::string& where) {
        return where == "c" || where == "m" || where == "f" || where == "cf";
    }

    // Hands the buffer back and returns all text the fake received.
    std::string handBackAndCollect() {
        {
            std::lock_guard<std::recursive_timed_mutex> lock(self->mLock);
            self->setCameraLogBufferFilledLocked();
        }
        return fake->returnedText();
    }

    LogRedirect* self = LogRedirect::mpInstance;
    std::shared_ptr<FakeCameraLogService> fake;
    MainLogCapture mainLog;
};

// The part of a camera log line after its time, pid and tid: "L TAG: text".
std::string afterIds(const std::string& line);

// snprintf as a string.
std::string format(const char* fmt, ...) __attribute__((__format__(printf, 1, 2)));

// The lines of a text, without their line feeds.
std::vector<std::string> splitLines(const std::string& text);

}  // namespace kesu::test
