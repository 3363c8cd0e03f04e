// A server at rest: with a kept connection open and nothing asked, none of its threads
// wakes up, so that an idle service costs no CPU.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "fixtures/wakeups.h"
#include "transport_fixture.h"

namespace kesu::test {
namespace {

TEST_F(TransportTest, IdleServerSleepsUntilARequestComes) {
    // ThreadSanitizer's runtime has a thread of its own in the server that wakes by itself.
    if (kThreadSanitizer) GTEST_SKIP() << "the sanitizer's own thread wakes periodically";
    auto server = startServer();
    ndk::SpAIBinder binder = lookup();
    ASSERT_NE(binder.get(), nullptr);
    // Calls from several threads at once start more pool threads; the connections stay kept.
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] { echo(binder.get(), {1, 2, 3}); });
    for (auto& caller : callers)
        caller.join();
    const int pid = serverPid(binder.get());
    ASSERT_GT(pid, 0);
    // What the last answer set in motion settles first.
    std::this_thread::sleep_for(100ms);
    const long before = contextSwitches(pid);
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(contextSwitches(pid), before) << "a thread of the idle server woke up";
    // And it still answers at once when asked.
    EXPECT_EQ(echo(binder.get(), {7}).words, std::vector<int32_t>{7});
}

}  // namespace
}  // namespace kesu::test
