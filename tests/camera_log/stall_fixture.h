// StallTest: another thread holds mLock, as the record path or an entry point would.
#pragma once

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "instance_fixture.h"

namespace kesu::test {

using Lines = std::vector<std::string>;

class StallTest : public CameraLogTest {
  protected:
    void TearDown() override {
        signalRelease();
        if (mReleaser.joinable()) mReleaser.join();
        release();
        CameraLogTest::TearDown();
    }

    // Another thread takes mLock as the record path would (its tid recorded, the cached
    // text in the buffer) and keeps it until release().
    void holdLock(const std::string& cached, bool asRecordPath = true, bool mapped = true) {
        if (mapped) {
            connectAndMap();
            std::lock_guard<std::recursive_timed_mutex> lock(self->mLock);
            memcpy(self->mpData, cached.data(), cached.size());
            self->mOffset.store(static_cast<int32_t>(cached.size()));
        }
        mHolder = std::thread([this, asRecordPath] {
            std::unique_lock<std::recursive_timed_mutex> held(self->mLock);
            self->noteLockTakenLocked();
            if (asRecordPath) self->mLockOwnerTid.store(gettid());
            mHolderTid.store(gettid());
            std::unique_lock<std::mutex> wait(mMutex);
            mReleased.wait(wait, [this] { return mRelease; });
            self->mLockOwnerTid.store(0);
        });
        while (mHolderTid.load() == 0)
            std::this_thread::yield();
    }

    // Lets the holder go; only the test's own thread joins it.
    void signalRelease() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mRelease = true;
        }
        mReleased.notify_all();
    }

    void release() {
        signalRelease();
        if (mHolder.joinable()) mHolder.join();
    }

    void releaseAfter(std::chrono::seconds delay) {
        mReleaser = std::thread([this, delay] {
            std::this_thread::sleep_for(delay);
            signalRelease();
        });
    }

    Lines expectedDump(const char* report, int tid, const Lines& cached) {
        Lines out = {
                format("F QELCamLog: ERROR: cameralog %s, tid %d offset %d, print last "
                       "cached log to mainlog:",
                       report, tid, mOffsetAtStall)};
        for (const std::string& line : cached)
            out.push_back(format("F QELCamLog: %d: %s", tid, line.c_str()));
        return out;
    }

    // The report line of a stall whose text was dumped before, at the same offset.
    std::string reportDumpedBefore(const char* report, int tid) {
        return format(
                "F QELCamLog: ERROR: cameralog %s, tid %d offset %d, last cached log "
                "printed to mainlog before, not again",
                report, tid, mOffsetAtStall);
    }

    std::thread mHolder;
    std::thread mReleaser;
    std::atomic<int> mHolderTid{0};
    std::mutex mMutex;
    std::condition_variable mReleased;
    bool mRelease = false;
    int mOffsetAtStall = 0;
};

}  // namespace kesu::test
