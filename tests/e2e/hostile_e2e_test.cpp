// A hostile client of cameralogd (this test process) beside an honest camera process: its
// garbage, its claims on buffers it never got and its endless requests are refused or
// capped, for it alone, and the camera process's text comes through untouched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <android/binder_manager.h>
#include <android/binder_parcel.h>

#include <aidl/vendor/kesu/hardware/camera/cameralog/ICameraLogSystem.h>

#include "binder/raw_connection.h"
#include "binder/wire_header.h"
#include "e2e_support.h"
#include "fixtures/test_env.h"
#include "kesu/camera_log_files.h"

namespace kesu::test {
namespace {

using ::aidl::vendor::kesu::hardware::camera::cameralog::CameraLogBuffer;
using ::aidl::vendor::kesu::hardware::camera::cameralog::ICameraLogSystem;

std::string serviceName() {
    return std::string(ICameraLogSystem::descriptor) + "/default";
}

std::string socketPath() {
    return binderSocketDir() + "/vendor.kesu.hardware.camera.cameralog.ICameraLogSystem@default";
}

class HostileClientTest : public testing::Test {
  protected:
    void SetUp() override {
        daemon = startDaemon();
        ASSERT_NE(daemon, nullptr);
        camera = startCamera();
        ASSERT_NE(camera, nullptr);
        ASSERT_EQ(camera->ask("redirect", 20s), "ok");
        ASSERT_EQ(camera->ask("log before 300", 20s), "ok");
        binder.set(AServiceManager_checkService(serviceName().c_str()));
        ASSERT_NE(binder.get(), nullptr);
        service = ICameraLogSystem::fromBinder(binder);
        ASSERT_NE(service, nullptr);
    }

    // The camera process's text came through whole, and the service still serves.
    void TearDown() override {
        if (camera == nullptr || daemon == nullptr) return;
        EXPECT_EQ(camera->ask("log after 300", 20s), "ok");
        EXPECT_EQ(camera->ask("unredirect", 20s), "ok");
        // Saves queued by a buffer request may lag a moment.
        std::string text;
        eventually(
                [&] {
                    text = readFile(cameraLogPath(camera->pid()));
                    return text.find("after m299\n") != std::string::npos;
                },
                10s);
        EXPECT_EQ(text.find("EVIL"), std::string::npos);
        std::vector<std::string> broken;
        Sequences sequences = messageSequences(parseCameraLog(text, &broken));
        EXPECT_EQ(broken, std::vector<std::string>{});
        EXPECT_TRUE(allInOrder(sequences, "before", -1, 300));
        EXPECT_TRUE(allInOrder(sequences, "after", -1, 300));
        EXPECT_TRUE(daemon->running());
        EXPECT_EQ(daemon->stop(SIGTERM, 20s), 0);
    }

    // A memfd that says EVIL, as a forged buffer would.
    static ndk::ScopedFileDescriptor forgedMemory() {
        ndk::ScopedFileDescriptor memory(memfd_create("forged", MFD_CLOEXEC));
        EXPECT_EQ(pwrite(memory.get(), "EVIL forged text\n", 17, 0), 17);
        EXPECT_EQ(ftruncate(memory.get(), 4096), 0);
        return memory;
    }

    std::unique_ptr<Process> daemon;
    std::unique_ptr<Process> camera;
    ndk::SpAIBinder binder;
    std::shared_ptr<ICameraLogSystem> service;
};

TEST_F(HostileClientTest, GarbageOnTheSocketEndsOnlyThatConnection) {
    const std::string junk(1000, '\xab');
    WireHeader tooLong;
    tooLong.code = 2;
    tooLong.dataLength = (1u << 20) + 1;
    WireHeader cut;
    cut.code = 2;
    cut.dataLength = 100;
    for (int i = 0; i < 3; ++i) {
        RawConnection raw(socketPath());
        ASSERT_TRUE(raw.connected);
        if (i == 0) raw.send(junk.data(), junk.size());
        if (i == 1) raw.send(&tooLong, sizeof(tooLong));
        if (i == 2) {
            raw.send(&cut, sizeof(cut));
            raw.send("0123456789", 10);
            raw.endWriting();  // and goes away in the middle of its call
        }
        EXPECT_EQ(raw.answerLength(), 0);
    }
    EXPECT_TRUE(daemon->waitForErr("dropped a request from pid " + std::to_string(getpid()), 10s));

    // A well-formed frame for another instance of the service is answered, not run.
    RawConnection stale(socketPath());
    WireHeader request;
    request.code = 2;  // getCameraLogBuffer
    request.token = 12345;
    ASSERT_TRUE(stale.send(&request, sizeof(request)));
    std::string answer;
    ASSERT_EQ(stale.answerLength(&answer), static_cast<ssize_t>(sizeof(WireHeader)));
    WireHeader reply;
    memcpy(&reply, answer.data(), sizeof(reply));
    EXPECT_EQ(reply.status, -EPIPE);
    EXPECT_EQ(reply.fdCount, 0u);
}

TEST_F(HostileClientTest, UnknownOperationsAndBrokenRecordsFailForTheCallerAlone) {
    for (transaction_code_t code : {5u, 6u, 1000u}) {
        ndk::ScopedAParcel in;
        ndk::ScopedAParcel out;
        ASSERT_EQ(AIBinder_prepareTransaction(binder.get(), in.getR()), STATUS_OK);
        EXPECT_EQ(AIBinder_transact(binder.get(), code, in.getR(), out.getR(), 0),
                  STATUS_UNKNOWN_TRANSACTION);
    }
    // A hand-back whose record ends early, or claims more descriptors than it carries.
    for (int words : {1, 3, 4}) {
        ndk::ScopedAParcel in;
        ndk::ScopedAParcel out;
        ASSERT_EQ(AIBinder_prepareTransaction(binder.get(), in.getR()), STATUS_OK);
        for (int i = 0; i < words; ++i)
            AParcel_writeInt32(in.get(), i == 3 ? 5 : 1);
        EXPECT_NE(AIBinder_transact(binder.get(), 3, in.getR(), out.getR(), 0), STATUS_OK);
    }
}

TEST_F(HostileClientTest, HandBackOfABufferItNeverGotIsRefused) {
    int refusedAsForeign = 0;
    for (int32_t id = -2; id <= 40; ++id) {
        CameraLogBuffer forged;
        forged.bufferId = id;
        forged.size = 4096;
        forged.fds.push_back(forgedMemory());
        ndk::ScopedAStatus status = service->setCameraLogBufferFilled(forged);
        ASSERT_FALSE(status.isOk()) << id;
        const binder_exception_t e = status.getExceptionCode();
        EXPECT_TRUE(e == EX_SECURITY || e == EX_ILLEGAL_ARGUMENT) << e;
        refusedAsForeign += e == EX_SECURITY;
    }
    EXPECT_GE(refusedAsForeign, 1) << "the camera process's buffer was among them";
    EXPECT_TRUE(daemon->waitForErr("another process holds it", 10s));

    // Its own buffer it may hand back, once; what it wrote lands in its own file.
    CameraLogBuffer mine;
    ASSERT_TRUE(service->getCameraLogBuffer(&mine).isOk());
    ASSERT_EQ(mine.fds.size(), 1u);
    void* data = mmap(nullptr, static_cast<size_t>(mine.size), PROT_READ | PROT_WRITE, MAP_SHARED,
                      mine.fds[0].get(), 0);
    ASSERT_NE(data, MAP_FAILED);
    memcpy(data, "EVIL but its own\n", 17);
    munmap(data, static_cast<size_t>(mine.size));
    mine.size = 1;  // a size or descriptor that comes back is not believed
    mine.fds.clear();
    mine.fds.push_back(forgedMemory());
    EXPECT_TRUE(service->setCameraLogBufferFilled(mine).isOk());
    EXPECT_EQ(service->setCameraLogBufferFilled(mine).getExceptionCode(), EX_ILLEGAL_ARGUMENT);
    EXPECT_TRUE(eventually([] { return readFile(cameraLogPath(getpid())) == "EVIL but its own\n"; },
                           10s))
            << readFile(cameraLogPath(getpid()));
}

TEST_F(HostileClientTest, EndlessBufferRequestsAreCapped) {
    // The count once the daemon has settled: right after start-up its writer may still be
    // making the fresh buffers it keeps ready.
    int daemonFds = openDescriptors(daemon->pid());
    for (int settled = 0; settled < 3;) {
        std::this_thread::sleep_for(100ms);
        const int now = openDescriptors(daemon->pid());
        settled = now == daemonFds ? settled + 1 : 0;
        daemonFds = now;
    }
    std::vector<CameraLogBuffer> kept(1000);
    for (CameraLogBuffer& buffer : kept) {
        ASSERT_TRUE(service->getCameraLogBuffer(&buffer).isOk());
        ASSERT_EQ(buffer.fds.size(), 1u);
    }
    // Each request finished the one before: the service holds one buffer for this
    // process and keeps two more zeroed for it, and none of the others can be handed back
    // any more. Beside those three: the process's pidfd, its log piece (kept open for the
    // next save) and a connection that may still be closing; a bound, not a count of 1000.
    // The writer closes the finished ones after the answers; under a sanitizer on a busy
    // machine that takes a while.
    EXPECT_TRUE(eventually([&] { return openDescriptors(daemon->pid()) <= daemonFds + 6; }, 30s))
            << openDescriptors(daemon->pid()) << " descriptors, " << daemonFds << " before";
    EXPECT_EQ(kept[998].sequence, 998);
    EXPECT_EQ(service->setCameraLogBufferFilled(kept[0]).getExceptionCode(), EX_ILLEGAL_ARGUMENT);
    EXPECT_TRUE(service->setCameraLogBufferFilled(kept[999]).isOk());
}

// Something put in place of its log file (a link out of the folder, a FIFO that nobody
// reads) is neither followed nor waited on, and swallows nothing: the text goes on in a
// fresh piece.
TEST_F(HostileClientTest, PlantedLinkOrFifoInPlaceOfItsFileIsNotFollowed) {
    const std::string outside = deviceDir() + "/outside.txt";
    const std::string folder = kesu::cameraLogFolder() + "/";
    ASSERT_EQ(symlink(outside.c_str(), (folder + cameraLogFileName(getpid(), 0)).c_str()), 0);
    // The piece the text goes on in next.
    ASSERT_EQ(mkfifo((folder + cameraLogFileName(getpid(), 1)).c_str(), 0600), 0);
    CameraLogBuffer mine;
    ASSERT_TRUE(service->getCameraLogBuffer(&mine).isOk());
    ASSERT_EQ(pwrite(mine.fds[0].get(), "planted\n", 8, 0), 8);
    EXPECT_TRUE(service->setCameraLogBufferFilled(mine).isOk());
    EXPECT_TRUE(daemon->waitForErr(cameraLogFileName(getpid(), 0) + ": " + strerror(ELOOP), 10s))
            << daemon->errText();
    EXPECT_TRUE(daemon->waitForErr(cameraLogFileName(getpid(), 1) + ": not a regular file", 10s))
            << daemon->errText();
    EXPECT_EQ(readFile(folder + cameraLogFileName(getpid(), 2)), "planted\n");
    struct stat st {};
    EXPECT_NE(lstat(outside.c_str(), &st), 0) << "nothing written through the link";
}

}  // namespace
}  // namespace kesu::test
