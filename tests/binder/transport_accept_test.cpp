// A server out of descriptors: it backs off instead of spinning on accept, says so once
// per episode, and takes the waiting connections once descriptors are free again.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_support.h"
#include "raw_connection.h"
#include "transport_fixture.h"

namespace kesu::test {
namespace {

size_t occurrences(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

TEST_F(TransportTest, OutOfDescriptorsReportsOnceAndAcceptsAgain) {
    auto server = startServer();
    ASSERT_NE(server, nullptr);
    ndk::SpAIBinder binder = lookup();
    ASSERT_NE(binder.get(), nullptr);
    ASSERT_EQ(echo(binder.get(), {1}).words, std::vector<int32_t>{1});
    const pid_t pid = server->pid();
    rlimit old{};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
    const int open = openDescriptors(pid);
    ASSERT_GT(open, 0);
    // No descriptor left for another connection.
    const rlimit tight{static_cast<rlim_t>(open), old.rlim_max};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
    // Clients keep coming for a while (fewer than one peer may hold); each waits in the
    // backlog.
    constexpr int kWaiting = 12;
    std::vector<std::unique_ptr<RawConnection>> waiting;
    for (int i = 0; i < kWaiting; ++i) {
        waiting.push_back(std::make_unique<RawConnection>(socketPath()));
        ASSERT_TRUE(waiting.back()->connected);
        std::this_thread::sleep_for(100ms);
    }
    const std::string during = server->errText();
    EXPECT_EQ(occurrences(during, "accept: Too many open files"), 1u) << during;
    EXPECT_EQ(occurrences(during, "binder:"), 1u) << during;
    // Descriptors free again: the waiting connections are taken (before their first
    // request's deadline), and once accepting has worked for a while that is said once.
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &old, nullptr), 0);
    EXPECT_TRUE(eventually([&] { return openDescriptors(pid) >= open + kWaiting; }, 2s))
            << openDescriptors(pid) << " open, " << open << " before\n"
            << server->errText();
    EXPECT_TRUE(server->waitForErr("accepting again after", 20s)) << server->errText();
    EXPECT_EQ(occurrences(server->errText(), "accepting again"), 1u) << server->errText();
    waiting.clear();
    EXPECT_EQ(echo(binder.get(), {2}).words, std::vector<int32_t>{2});
}

}  // namespace
}  // namespace kesu::test
