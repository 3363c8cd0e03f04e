// cameralogd itself: its options, its answers, and what a camera process sees when it dies
// and another takes its place.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <thread>

#include <android/binder_manager.h>

#include <aidl/vendor/kesu/hardware/camera/cameralog/ICameraLogSystem.h>

#include "daemon_fault_support.h"
#include "e2e_support.h"
#include "fixtures/test_env.h"

namespace kesu::test {
namespace {

// The --status value is read twice, by a direct binder call and through a camera process's
// refresh, so both the daemon's answer and the product's path to it are covered.
TEST(DaemonEndToEnd, AnswersWithItsStatus) {
    auto daemon = startDaemon({"--status", "7"});
    ASSERT_NE(daemon, nullptr);
    std::shared_ptr<ICameraLogSystem> service = connect();
    ASSERT_NE(service, nullptr);
    int32_t status = -1;
    EXPECT_TRUE(service->getCameraLogStatus(&status).isOk());
    EXPECT_EQ(status, 7);
    // Only the success of this call is checked; the value it leaves in check is not.
    int32_t check = -1;
    EXPECT_TRUE(service->checkCameraLogSystem(&check).isOk());
    auto camera = startCamera();
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->ask("refresh", 20s), "status 7");
    EXPECT_EQ(daemon->stop(SIGTERM, 20s), 0);
    // The same camera process asks again with no service running: -1 shows that it does not go on
    // answering with the 7 it saw before.
    EXPECT_EQ(camera->ask("refresh", 20s), "status -1");
}

struct OptionCase {
    const char* name;
    std::vector<std::string> args;
    // Must come right after "cameralogd: " in the error output, but may stop partway through the
    // message.
    const char* error;
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name
// instead of its raw bytes.
void PrintTo(const OptionCase& c, std::ostream* out) {
    *out << c.name;
}

class OptionTest : public testing::TestWithParam<OptionCase> {};

TEST_P(OptionTest, RefusedWithUsage) {
    std::vector<std::string> argv = {binDir() + "/cameralogd"};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    auto daemon = Process::start(argv, deviceDir() + "/options.err");
    ASSERT_NE(daemon, nullptr);
    // Status 2 marks a bad command line; the tests below expect 1 when the options are valid but
    // the daemon cannot serve.
    EXPECT_EQ(daemon->wait(20s), 2);
    const std::string err = daemon->errText();
    EXPECT_NE(err.find(std::string("cameralogd: ") + GetParam().error), std::string::npos) << err;
    EXPECT_NE(err.find("usage: cameralogd"), std::string::npos);
}

// Several values sit just past a limit: 2147483648 is 2^31, one more than a signed 32-bit number
// holds, 1073741825 is 2^30 + 1, and 4095 is one below the least buffer size. The last case gives
// both sizes as 8192, since the folder limit must be greater than the buffer size, not equal to
// it. Values come both as a separate argument and after an equals sign.
INSTANTIATE_TEST_SUITE_P(
        Cases, OptionTest,
        testing::Values(
                OptionCase{"unknown", {"--verbose", "1"}, "unknown option --verbose"},
                OptionCase{"unknownLast", {"--bogus"}, "unknown option --bogus"},
                OptionCase{"unknownWithValue", {"--bogus=1"}, "unknown option --bogus"},
                OptionCase{"notAnOption", {"status"}, "unknown argument status"},
                OptionCase{"missingValue", {"--status"}, "--status needs a value"},
                OptionCase{"statusNotANumber", {"--status", "1.5"}, "--status: not a 32-bit"},
                OptionCase{"statusTooLarge", {"--status=2147483648"}, "--status: not a 32-bit"},
                OptionCase{"bufferZero", {"--buffer-size", "0"}, "--buffer-size: not a size"},
                OptionCase{"bufferBlank", {"--buffer-size", " 4096"}, "--buffer-size: not a size"},
                OptionCase{
                        "bufferHuge", {"--buffer-size", "1073741825"}, "--buffer-size: not a size"},
                OptionCase{"bufferBelowALine",
                           {"--buffer-size", "4095"},
                           "--buffer-size: not a size from 4096"},
                OptionCase{
                        "bufferTiny", {"--buffer-size=64"}, "--buffer-size: not a size from 4096"},
                OptionCase{"maxBuffersGone",
                           {"--max-buffers", "4"},
                           "--max-buffers is no longer an option"},
                OptionCase{"flushNegative", {"--flush-ms", "-1"}, "--flush-ms: not a period"},
                OptionCase{"flushTooLong", {"--flush-ms", "3600001"}, "--flush-ms: not a period"},
                OptionCase{"maxBytesNegative", {"--max-bytes", "-1"}, "--max-bytes: not a size"},
                OptionCase{"maxBytesBelowBuffer",
                           {"--buffer-size", "8192", "--max-bytes", "8192"},
                           "--max-bytes must be more than --buffer-size (8192)"}),
        [](const testing::TestParamInfo<OptionCase>& info) { return info.param.name; });

TEST(DaemonEndToEnd, HelpGoesToStandardOutput) {
    auto daemon = Process::start({binDir() + "/cameralogd", "--help"}, deviceDir() + "/help.err");
    ASSERT_NE(daemon, nullptr);
    // rfind from position 0 can match only at the start of the line, so 0 means the line begins
    // with the text. A line that never comes turns into "" and fails here.
    EXPECT_EQ(daemon->readLine(20s).value_or("").rfind("usage: cameralogd", 0), 0u);
    EXPECT_EQ(daemon->wait(20s), 0);
}

TEST(DaemonEndToEnd, VersionGoesToStandardOutput) {
    auto daemon =
            Process::start({binDir() + "/cameralogd", "--version"}, deviceDir() + "/version.err");
    ASSERT_NE(daemon, nullptr);
    const std::string line = daemon->readLine(20s).value_or("");
    EXPECT_EQ(line.rfind("cameralogd ", 0), 0u) << line;
    // The prefix alone would also pass with nothing after it, so the line must be longer than
    // those 11 characters.
    EXPECT_GT(line.size(), strlen("cameralogd ")) << line;
    EXPECT_EQ(daemon->wait(20s), 0);
}

// The folder's names and sizes.
std::map<std::string, off_t> folderFiles(const std::string& dir) {
    std::map<std::string, off_t> files;
    DIR* d = opendir(dir.c_str());
    // A folder that cannot be opened looks the same as an empty one; the caller has to check that
    // it got some files.
    if (d == nullptr) return files;
    while (dirent* entry = readdir(d)) {
        struct stat st {};
        // Skips "." and ".." along with hidden files, and leaves out an entry that is gone by the
        // time stat reaches it.
        if (entry->d_name[0] != '.' && stat((dir + "/" + entry->d_name).c_str(), &st) == 0)
            files[entry->d_name] = st.st_size;
    }
    closedir(d);
    return files;
}

// A second daemon, even one whose folder limit the first one's files exceed, neither
// removes a piece nor touches the state record before it finds the folder served.
TEST(DaemonEndToEnd, SecondDaemonInTheSameDirectoryIsRefusedAndTouchesNothing) {
    auto first = startDaemon({"--buffer-size", "65536", "--max-bytes", "4000000"});
    ASSERT_NE(first, nullptr);
    auto camera = startCamera();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    ASSERT_EQ(camera->ask("threads 2 20000 0 A", 60s), "ok");
    const std::string logDir = deviceDir() + "/cameralog";
    // Settled: the live flushes have saved what the held buffer holds.
    std::map<std::string, off_t> before;
    std::string state;
    // Each round compares the folder and the state record with the round before, and success takes
    // two equal rounds in a row with a state record that is not empty. The first round can never
    // succeed, as it compares with empty values. On success, before and state hold the baseline
    // for the checks below.
    ASSERT_TRUE(eventually(
            [&] {
                std::map<std::string, off_t> now = folderFiles(logDir);
                std::string nowState = readFile(deviceDir() + "/cameralogd.state");
                // Compared before the moves below overwrite the previous round's values.
                const bool same = now == before && nowState == state;
                before = std::move(now);
                state = std::move(nowState);
                std::this_thread::sleep_for(1500ms);
                return same && !state.empty();
            },
            60s));
    ASSERT_GT(before.size(), 2u);  // pieces of 500,000 bytes

    // The limit of 100000 is above the buffer size, so the options are valid and the exit status
    // is 1, not 2. It is also less than one full piece, so a daemon that trimmed the folder before
    // finding it served would remove files here.
    auto second = Process::start(
            {binDir() + "/cameralogd", "--buffer-size", "65536", "--max-bytes", "100000"},
            deviceDir() + "/second.err");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->wait(20s), 1);
    EXPECT_NE(second->errText().find("another process serves it"), std::string::npos)
            << second->errText();
    EXPECT_EQ(folderFiles(logDir), before);
    EXPECT_EQ(readFile(deviceDir() + "/cameralogd.state"), state);

    // The first daemon must still answer after the second one was refused.
    std::shared_ptr<ICameraLogSystem> service = connect();
    ASSERT_NE(service, nullptr);
    int32_t status = -1;
    EXPECT_TRUE(service->getCameraLogStatus(&status).isOk());
    ASSERT_EQ(camera->ask("unredirect", 20s), "ok");
    camera->send("exit");
    EXPECT_EQ(camera->wait(20s), 0);
    EXPECT_EQ(first->stop(SIGTERM, 20s), 0);
    // Matches "threads 2 20000 0 A" above: label A, 20000 messages on each of 2 threads. Read only
    // after both processes have ended, so nothing is still being written.
    expectSoundLog(camera->pid(), {{"A", 20000, 2}});
}

// Under a descriptor limit (hard, so that it cannot be raised) too low for the daemon and
// a few clients, it exits 1 at once with a line that names the limit, and serves nothing;
// at the least it needs, it serves.
struct LimitCase {
    const char* limit;
    // The exit status expected at start; 0 stands for a daemon that stays up and serves.
    int status;
};

class DescriptorLimitTest : public testing::TestWithParam<LimitCase> {};

TEST_P(DescriptorLimitTest, TooLowALimitIsRefusedAtStart) {
    const std::string limit = GetParam().limit;
    // prlimit given a single number sets the soft and the hard limit, then executes the daemon in
    // its own process, so the wait and the signals below reach the daemon itself.
    auto daemon = Process::start(
            {"/usr/bin/prlimit", "--nofile=" + limit, "--", binDir() + "/cameralogd"},
            deviceDir() + "/limited.err");
    ASSERT_NE(daemon, nullptr);
    if (GetParam().status != 0) {
        EXPECT_EQ(daemon->wait(20s), GetParam().status) << daemon->errText();
        // The space after the number keeps a limit of 8 from matching a message about 80.
        EXPECT_NE(daemon->errText().find("the descriptor limit is " + limit + " "),
                  std::string::npos)
                << daemon->errText();
        EXPECT_EQ(daemon->errText().find("ready"), std::string::npos) << daemon->errText();
        return;
    }
    // Started without startDaemon, so the test itself waits for the ready line; a refresh sent
    // earlier could find no service.
    ASSERT_TRUE(daemon->waitForErr("cameralogd: ready\n", 20s)) << daemon->errText();
    auto camera = startCamera();
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->ask("refresh", 20s), "status 1");
    EXPECT_EQ(daemon->stop(SIGTERM, 20s), 0);
}

// 63 and 64 pin the exact boundary between refusing and serving.
INSTANTIATE_TEST_SUITE_P(Limits, DescriptorLimitTest,
                         testing::Values(LimitCase{"8", 1}, LimitCase{"9", 1}, LimitCase{"16", 1},
                                         LimitCase{"63", 1}, LimitCase{"64", 0}),
                         [](const testing::TestParamInfo<LimitCase>& info) {
                             return std::string("Limit") + info.param.limit;
                         });

// Buffers of 4 KiB fill quickly, so that the camera process soon hands back the buffer of
// the dead service and then looks for the new one.
TEST(DaemonEndToEnd, KilledDaemonNeitherCrashesNorHangsTheCameraProcessAndCanReturn) {
    auto daemon = startDaemon({"--buffer-size", "4096"});
    ASSERT_NE(daemon, nullptr);
    auto camera = startCamera();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    ASSERT_EQ(camera->ask("log first 500", 20s), "ok");
    // A death by signal is reported as 128 plus the signal number, here 137.
    EXPECT_EQ(daemon->stop(SIGKILL, 10s), 128 + SIGKILL);

    // Logging with no service must still come back in time; where these lines end up is not
    // checked here.
    EXPECT_EQ(camera->ask("log orphaned 3000", 30s), "ok");
    EXPECT_EQ(camera->ask("refresh", 20s), "status -1");

    daemon = startDaemon({"--buffer-size", "4096"});  // over the dead one's socket
    ASSERT_NE(daemon, nullptr);
    EXPECT_EQ(camera->ask("refresh", 20s), "status 1");
    EXPECT_EQ(camera->ask("log again 3000", 30s), "ok");
    EXPECT_EQ(camera->ask("unredirect", 20s), "ok");
    camera->send("exit");
    EXPECT_EQ(camera->wait(20s), 0);
    EXPECT_EQ(daemon->stop(SIGTERM, 20s), 0);

    // The lines before the kill that were handed back, and from the first re-check of
    // the service on, every line to the last: in one file, appended to.
    Sequences sequences = messageSequences(cameraLines(camera->pid()));
    // The key is the label and the thread number, with -1 for lines of the log command, which
    // carry no thread. A label that is not found gives an empty list, which the next check
    // catches.
    const std::vector<int>& first = sequences[{"first", -1}];
    ASSERT_FALSE(first.empty());
    // Checked before the comparison below, which would otherwise read past the end of the 500
    // expected numbers.
    ASSERT_LE(first.size(), 500u);
    // The lines found must be a gapless start of the run: if 320 arrived, they are m0 to m319.
    // Lines in a buffer not yet handed back at the kill may be absent.
    EXPECT_TRUE(std::equal(first.begin(), first.end(), upTo(500).begin()));
    const std::vector<int>& again = sequences[{"again", -1}];
    ASSERT_FALSE(again.empty()) << "messages reach the camera log again";
    EXPECT_EQ(again.back(), 2999);
    // With the last number fixed at 2999, steps of exactly one leave only the start open: if the
    // first line found is m40, all of m40 to m2999 must be there, once and in order.
    for (size_t i = 1; i < again.size(); ++i) {
        ASSERT_EQ(again[i], again[i - 1] + 1) << "nothing lost once connected again";
    }
}

}  // namespace
}  // namespace kesu::test
