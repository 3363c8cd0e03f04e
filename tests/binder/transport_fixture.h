// The fixture of the transport tests: a probe server in a process of its own, and calls
// to it from this process.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>
#include <android/binder_parcel.h>

#include "e2e/process.h"
#include "fixtures/test_env.h"
#include "probe_service.h"

namespace kesu::test {

using namespace std::chrono_literals;

inline std::string socketPath(const std::string& device = deviceDir()) {
    return binderSocketDir(device) + "/kesu.test.IProbe@default";
}

// The status starts as an error, and words and fds stay empty unless the call succeeded. The
// descriptors are owned here and close with the Echo.
struct Echo {
    binder_status_t status = STATUS_UNKNOWN_ERROR;
    std::vector<int32_t> words;
    std::vector<ndk::ScopedFileDescriptor> fds;
};

// The call helpers are static and build their own parcels for each call, so tests can use them
// from several threads at once and in a forked child.
class TransportTest : public testing::Test {
  protected:
    // Starts a probe server and waits until it serves.
    std::unique_ptr<Process> startServer(const std::vector<std::string>& args = {},
                                         const Process::Env& env = {},
                                         const char* expect = "ready") {
        std::vector<std::string> argv = {binDir() + "/probe_server"};
        argv.insert(argv.end(), args.begin(), args.end());
        // Counting up first gives each server of a test its own error file, server-1.err, then
        // server-2.err, so two servers running together do not mix their output.
        const std::string err = deviceDir() + "/server-" + std::to_string(++mServers) + ".err";
        auto server = Process::start(argv, err, env);
        EXPECT_NE(server, nullptr);
        if (server == nullptr) return nullptr;
        // A server meant to fail is started with its failure line as expect, such as "failed -5".
        // A mismatch is recorded but the server is still returned, so the caller can go on to read
        // its exit code and error text.
        EXPECT_EQ(server->readLine(20s).value_or("(nothing)"), expect) << server->errText();
        return server;
    }

    static ndk::SpAIBinder lookup() {
        return ndk::SpAIBinder(AServiceManager_checkService(probe::kInstance));
    }

    static binder_status_t call(AIBinder* binder, transaction_code_t code,
                                const std::function<void(AParcel*)>& write, ndk::ScopedAParcel* out,
                                binder_flags_t flags = 0) {
        ndk::ScopedAParcel in;
        // The request parcel has to come from the binder it is sent to. AIBinder_transact then
        // takes it over, while the reply stays with the caller's out.
        binder_status_t rc = AIBinder_prepareTransaction(binder, in.getR());
        if (rc != STATUS_OK) return rc;
        if (write) write(in.get());
        return AIBinder_transact(binder, code, in.getR(), out->getR(), flags);
    }

    static binder_status_t call(AIBinder* binder, transaction_code_t code) {
        ndk::ScopedAParcel out;
        return call(binder, code, nullptr, &out);
    }

    static Echo echo(AIBinder* binder, const std::vector<int32_t>& words,
                     const std::vector<int>& fds = {}) {
        Echo result;
        ndk::ScopedAParcel out;
        result.status = call(
                binder, probe::kEcho,
                [&](AParcel* in) {
                    // Each list goes after its length: words {7, -1} and one descriptor are
                    // written as 2, 7, -1, 1, descriptor. The reply is read back in the same
                    // layout.
                    AParcel_writeInt32(in, static_cast<int32_t>(words.size()));
                    for (int32_t w : words)
                        AParcel_writeInt32(in, w);
                    AParcel_writeInt32(in, static_cast<int32_t>(fds.size()));
                    for (int fd : fds)
                        AParcel_writeParcelFileDescriptor(in, fd);
                },
                &out);
        if (result.status != STATUS_OK) return result;
        int32_t count = 0;
        AParcel_readInt32(out.get(), &count);
        result.words.resize(static_cast<size_t>(count));
        for (int32_t& w : result.words)
            AParcel_readInt32(out.get(), &w);
        AParcel_readInt32(out.get(), &count);
        for (int32_t i = 0; i < count; ++i) {
            // A null descriptor is read as -1 and still takes its place, so result.fds lines up by
            // index with the fds sent.
            int fd = -1;
            AParcel_readParcelFileDescriptor(out.get(), &fd);
            result.fds.emplace_back(fd);
        }
        return result;
    }

    static int32_t serverPid(AIBinder* binder) {
        ndk::ScopedAParcel out;
        // A failed call leaves -1, which no live server has as its pid; tests use this to see that
        // an old binder is dead.
        int32_t pid = -1;
        if (call(binder, probe::kServerPid, nullptr, &out) == STATUS_OK) {
            AParcel_readInt32(out.get(), &pid);
        }
        return pid;
    }

    int mServers = 0;
};

}  // namespace kesu::test
