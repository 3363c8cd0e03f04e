// LogRedirect: the one object behind libkesu.qel.cameralog.so.
//
// The three roads of a message. Every message that reaches the record path
// (printLogCamera, from liblog's logger callback printLog, printCamLog or
// printCamLogMessage) is either
//   - dropped (null record, below gTEQCtrlLogLevel, camera log off, or logged by a thread
//     that is already inside the record path),
//   - passed on unchanged to the main log (a main-log tag outside a camera3rd process, or
//     the camera log disabled for this process), or
//   - formatted as one text line into the shared camera log buffer; errors with a
//     mirrored tag also go to the main log first.
//
// Threads and locks.
//   mLock (recursive, timed) guards every field below unless it says otherwise. The public
//   entry points take it with a plain lock; the record path only through
//   tryLockCameraLog, which waits 3 s, reports and dumps, waits 60 s more, reports and
//   dumps again, then gives up or aborts. All calls to the camera log service that use
//   mpCameraLogSystem run with mLock held.
//   mDumpLock (plain, short) guards the view of the mapping that the stall dump reads:
//   mpData and mMappedSize are written only with mLock AND mDumpLock held, and the
//   mapping is removed only with both held. The dump takes mDumpLock alone, copies the
//   text out and prints the copy, so it never reads an unmapped address and its address,
//   size and offset always belong to one buffer. Order: mLock before mDumpLock.
//
// Atomics. mRedirected, mLockOwnerTid and mCameraLogStatus are read without mLock and
// publish nothing else, so relaxed loads and stores suffice. mOffset is written only with
// mLock held; the record path stores it with release order after the line's bytes, and
// the dump loads it with acquire order, so every byte before the offset it sees is
// complete. A new mapping resets mOffset under mDumpLock.
//
// The buffer's three states (mBufferAcquired, mpData):
//   none          (false, null)     at start and after every hand-back
//   mapped        (true,  non-null) the record path appends lines at mOffset
//   held unmapped (true,  null)     the service's record had no size, no descriptor,
//                                   or could not be mapped; handed back on next use
// getCameraLogBufferLocked moves none -> mapped/held unmapped (handing a held record back
// first); setCameraLogBufferFilledLocked moves mapped/held unmapped -> none.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <android/log.h>

#include <aidl/vendor/kesu/hardware/camera/cameralog/CameraLogBuffer.h>
#include <aidl/vendor/kesu/hardware/camera/cameralog/ICameraLogSystem.h>

class LogRedirect {
  public:
    using ICameraLogSystem = ::aidl::vendor::kesu::hardware::camera::cameralog::ICameraLogSystem;
    using CameraLogBuffer = ::aidl::vendor::kesu::hardware::camera::cameralog::CameraLogBuffer;

    // Constant after start-up: "vendor.kesu.qel.usecameralog" is "no".
    bool mCameraLogDisabled = false;
    // The process's logger is printLog.
    std::atomic<bool> mRedirected{false};
    std::recursive_timed_mutex mLock;
    // The connection to the camera log service, or empty.
    std::shared_ptr<ICameraLogSystem> mpCameraLogSystem;
    // The record that the service last handed out; owns its descriptors.
    CameraLogBuffer mCameraLogBuffer;
    // Text bytes written into the mapping, and the next write position.
    std::atomic<int32_t> mOffset{0};
    // Start of the mapping, or null. Written with mLock and mDumpLock held.
    char* mpData = nullptr;
    bool mBufferAcquired = false;
    // Constant after start-up: the executable's path contains "camera3rd".
    bool mIsCamera3rdProcess = true;
    // Tid of the thread inside the record path with mLock held, or 0.
    std::atomic<int32_t> mLockOwnerTid{0};
    // The last camera log status: 1 or more on, 0 off, -1 not available.
    std::atomic<int32_t> mCameraLogStatus{-1};

    // Guards the dump's view of the mapping (see above).
    std::mutex mDumpLock;
    // Length of the mapping at mpData, 0 when nothing is mapped. Written with mLock and
    // mDumpLock held.
    int32_t mMappedSize = 0;

    // Local broken-down time of the second last formatted (mLock).
    time_t mCachedSecond = 0;
    bool mCachedTimeValid = false;
    struct tm mCachedTime {};

    static LogRedirect* mpInstance;

    static void printLogAndroid(int priority, const char* unused, const char* format, ...)
            __attribute__((__format__(printf, 3, 4)));
    static void printLog(const __android_log_message* message);
    void printLogCamera(const __android_log_message* message);
    bool tryLockCameraLog();
    static std::vector<std::string> splitString(const char* text, int length, char separator);
    static int isDXNLogOn();
    static int getCameraLogProperty();
    bool checkCameraLogSystemLocked(bool probe);
    bool getCameraLogBufferLocked();
    bool setCameraLogBufferFilledLocked();

    // The record path behind printLogCamera and printLog. With mainLogWhenOff, a message
    // that passes the level while the camera log status is below 1 goes to the main log
    // instead of being dropped.
    void recordMessage(const __android_log_message* message, bool mainLogWhenOff);
    // Steps of the record path that run with mLock held and mLockOwnerTid set.
    void recordLocked(const __android_log_message* message, int32_t tid);
    // Prints the text cached in the mapping to the main log, one line per line.
    void dumpCachedLog();
    // Makes `data` (of `size` bytes, or null and 0) the mapping that everyone sees.
    void publishMappingLocked(char* data, int32_t size);

    // Advances a frame counter by one with wrap-around; true when the value it had makes
    // the message a re-check of the service (the first, then every thousandth).
    static bool advanceFrameCount(int32_t& frameCount);
};
