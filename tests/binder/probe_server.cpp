// Serves the probe service to other processes, as a service process would:
//   probe_server [--instance NAME] [--descriptor TEXT] [--register-first | --no-pool]
//                [--max-threads N] [--join]
// By default it starts the thread pool and then registers; --max-threads sets the pool's
// maximum first, and --join has the main thread join the pool once it serves. It prints "ready" (or
// "failed N" with addService's result) and serves until its standard input ends. Lines
// on its input change what it serves, each answered with "done N" (the result):
//   remove    stops serving the name, the process runs on
//   add       serves the same object under the name again
//   replace   puts a new object behind the name
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>
#include <android/binder_parcel.h>
#include <android/binder_process.h>
#include <kesu/binder_host.h>

#include "probe_service.h"

namespace {

using namespace kesu::test::probe;

// The pid that a pidfd refers to, from /proc/self/fdinfo; -1 when unknown.
int pidOfPidfd(int pidfd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
    std::string key;
    while (info >> key) {
        if (key == "Pid:") {
            int pid = -1;
            info >> pid;
            return pid;
        }
    }
    return -1;
}

// kSleep calls running now, and the most at once so far.
std::atomic<int32_t> gSleeping{0};
std::atomic<int32_t> gPeak{0};

binder_status_t onTransact(AIBinder*, transaction_code_t code, const AParcel* in, AParcel* out) {
    switch (code) {
        case kEcho: {
            int32_t words = 0;
            binder_status_t rc = AParcel_readInt32(in, &words);
            if (rc == STATUS_OK) rc = AParcel_writeInt32(out, words);
            for (int32_t i = 0; rc == STATUS_OK && i < words; ++i) {
                int32_t value = 0;
                rc = AParcel_readInt32(in, &value);
                if (rc == STATUS_OK) rc = AParcel_writeInt32(out, value);
            }
            int32_t fds = 0;
            if (rc == STATUS_OK) rc = AParcel_readInt32(in, &fds);
            if (rc == STATUS_OK) rc = AParcel_writeInt32(out, fds);
            for (int32_t i = 0; rc == STATUS_OK && i < fds; ++i) {
                int fd = -1;
                rc = AParcel_readParcelFileDescriptor(in, &fd);
                if (rc == STATUS_OK) rc = AParcel_writeParcelFileDescriptor(out, fd);
                if (fd >= 0) close(fd);
            }
            return rc;
        }
        case kWho: {
            const int pidfd = kesu_binder_getCallingPidfd();
            const int pidfdPid = pidfd >= 0 ? pidOfPidfd(pidfd) : -1;
            if (pidfd >= 0) close(pidfd);
            AParcel_writeInt32(out, AIBinder_getCallingPid());
            AParcel_writeInt32(out, static_cast<int32_t>(AIBinder_getCallingUid()));
            return AParcel_writeInt32(out, pidfdPid);
        }
        case kSleep: {
            int32_t ms = 0;
            binder_status_t rc = AParcel_readInt32(in, &ms);
            if (rc != STATUS_OK) return rc;
            const int32_t now = gSleeping.fetch_add(1) + 1;
            int32_t peak = gPeak.load();
            while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
            }
            usleep(static_cast<useconds_t>(ms) * 1000);
            gSleeping.fetch_sub(1);
            return AParcel_writeInt32(out, ms);
        }
        case kDie:
            _exit(3);
        case kBigReply:
            for (int i = 0; i < (1 << 18) + 1; ++i)
                AParcel_writeInt32(out, i);
            return STATUS_OK;
        case kServerPid:
            return AParcel_writeInt32(out, getpid());
        case kPeak:
            return AParcel_writeInt32(out, gPeak.load());
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
}

// Answers the commands on standard input until it ends.
int runCommands(AIBinder* binder, AIBinder_Class* clazz, const std::string& instance) {
    ndk::SpAIBinder replacement;
    char line[256];
    while (fgets(line, sizeof(line), stdin) != nullptr) {
        const std::string command(line, strcspn(line, "\n"));
        int rc = -1;
        if (command == "remove") {
            rc = kesu_binder_removeService(instance.c_str()) ? 0 : 1;
        } else if (command == "add") {
            rc = AServiceManager_addService(binder, instance.c_str());
        } else if (command == "replace") {
            replacement = ndk::SpAIBinder(AIBinder_new(clazz, nullptr));
            rc = AServiceManager_addService(replacement.get(), instance.c_str());
        } else {
            continue;
        }
        printf("done %d\n", rc);
        fflush(stdout);
    }
    kesu_binder_removeService(instance.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string instance = kInstance;
    std::string descriptor = kDescriptor;
    bool registerFirst = false;
    bool pool = true;
    bool join = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--instance" && i + 1 < argc) {
            instance = argv[++i];
        } else if (arg == "--descriptor" && i + 1 < argc) {
            descriptor = argv[++i];
        } else if (arg == "--register-first") {
            registerFirst = true;
        } else if (arg == "--no-pool") {
            pool = false;
        } else if (arg == "--max-threads" && i + 1 < argc) {
            ABinderProcess_setThreadPoolMaxThreadCount(static_cast<uint32_t>(atoi(argv[++i])));
        } else if (arg == "--join") {
            join = true;
        } else if (arg == "--as-uid" && i + 1 < argc) {
            // Drops to another user before anything else, as a service of that user runs.
            const auto uid = static_cast<uid_t>(atoi(argv[++i]));
            if (setgid(uid) != 0 || setuid(uid) != 0) {
                perror("probe_server: setuid");
                return 2;
            }
        } else {
            fprintf(stderr, "probe_server: unknown argument %s\n", arg.c_str());
            return 2;
        }
    }
    static AIBinder_Class* clazz =
            AIBinder_Class_define(descriptor.c_str(), nullptr, nullptr, onTransact);
    ndk::SpAIBinder owned(AIBinder_new(clazz, nullptr));
    AIBinder* binder = owned.get();
    binder_exception_t result = EX_NONE;
    if (registerFirst || !pool) result = AServiceManager_addService(binder, instance.c_str());
    if (pool) ABinderProcess_startThreadPool();
    if (!registerFirst && pool) result = AServiceManager_addService(binder, instance.c_str());
    if (result != EX_NONE) {
        printf("failed %d\n", result);
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    if (join) {
        std::thread([=] { _exit(runCommands(binder, clazz, instance)); }).detach();
        ABinderProcess_joinThreadPool();
    }
    return runCommands(binder, clazz, instance);
}
