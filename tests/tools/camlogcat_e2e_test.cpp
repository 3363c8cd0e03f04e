// camlogcat over what cameralogd really saves: camera processes log numbered lines on
// several threads; a following camlogcat and a dump afterwards must each show every line
// exactly once, whole, in each thread's order, and the dump in one time order.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "fixtures/test_env.h"
#include "health_e2e_support.h"
#include "kesu/camera_log_files.h"

namespace kesu::test {
namespace {

constexpr int kProcesses = 2;
constexpr int kThreads = 4;
constexpr int kMessages = 3000;

// Checks the E2E lines of camlogcat's output: per (pid, thread) the numbers 0 to
// `messages` - 1 in order. Returns how many E2E lines there were.
size_t checkNumbered(const std::vector<std::string>& lines, const std::set<int>& pids,
                     int messages = kMessages) {
    std::map<std::pair<int, int>, std::vector<int>> seen;
    size_t count = 0;
    for (const std::string& line : lines) {
        std::vector<std::string> unused;
        const auto parsed = parseCameraLog(line + "\n", &unused);
        if (parsed.size() != 1 || parsed[0].tag != "E2E") continue;
        ++count;
        int thread = -1, message = -1;
        char label[32];
        EXPECT_EQ(sscanf(parsed[0].text.c_str(), "%31s t%d m%d", label, &thread, &message), 3)
                << line;
        EXPECT_TRUE(pids.count(parsed[0].pid)) << line;
        seen[{parsed[0].pid, thread}].push_back(message);
    }
    EXPECT_EQ(seen.size(), pids.size() * kThreads);
    for (const auto& [key, numbers] : seen)
        EXPECT_EQ(numbers, upTo(messages)) << "pid " << key.first << " thread " << key.second;
    return count;
}

TEST(CamlogcatE2eTest, FollowAndDumpShowEveryLineOnce) {
    auto daemon = startDaemon({"--buffer-size", "65536"});
    ASSERT_TRUE(daemon);
    auto follower = Process::start({binDir() + "/camlogcat", "--follow", "--no-main-log"},
                                   deviceDir() + "/follow.err");
    ASSERT_TRUE(follower);

    std::set<int> pids;
    for (int p = 0; p < kProcesses; ++p) {
        auto camera = startCamera();
        ASSERT_TRUE(camera);
        pids.insert(camera->pid());
        ASSERT_EQ(camera->ask("redirect", 10s), "ok");
        ASSERT_EQ(camera->ask("threads " + std::to_string(kThreads) + " " +
                                      std::to_string(kMessages) + " 0 run",
                              60s),
                  "ok");
        ASSERT_EQ(camera->ask("unredirect", 10s), "ok");
        camera->send("exit");
        ASSERT_EQ(camera->wait(10s), 0);
    }
    ASSERT_EQ(daemon->stop(SIGTERM, 10s), 0);

    const size_t expected = static_cast<size_t>(kProcesses * kThreads * kMessages);
    std::vector<std::string> followed;
    while (followed.size() < expected) {
        auto line = follower->readLine(10s);
        if (!line) break;
        followed.push_back(*line);
    }
    // Nothing more comes: no line twice.
    EXPECT_EQ(follower->readLine(1500ms), std::nullopt);
    follower->stop(SIGTERM, 5s);
    EXPECT_EQ(checkNumbered(followed, pids), expected) << follower->errText();

    auto dump = Process::start({binDir() + "/camlogcat"}, deviceDir() + "/dump.err");
    ASSERT_TRUE(dump);
    std::vector<std::string> dumped;
    while (auto line = dump->readLine(10s))
        dumped.push_back(*line);
    EXPECT_EQ(dump->wait(10s), 0) << dump->errText();
    EXPECT_EQ(checkNumbered(dumped, pids), expected);
    // One time order over both processes' files (camera lines compare as text).
    std::string previous;
    for (const std::string& line : dumped) {
        if (line.size() < 26 || line[4] != '-') continue;
        EXPECT_LE(previous, line.substr(0, 26));
        previous = line.substr(0, 26);
    }
    // The library's own lines from the main log are merged in.
    EXPECT_NE(std::find_if(dumped.begin(), dumped.end(),
                           [](const std::string& l) {
                               return l.find("QELCamLog: log redirect succeeded") !=
                                      std::string::npos;
                           }),
              dumped.end());
}

// Compressed pieces: more text than --max-bytes holds plain goes through many pieces, the
// complete ones compressed as the processes log; a follower and a dump afterwards each show
// every line once, in order, and nothing was removed.
TEST(CamlogcatE2eTest, CompressedPiecesShowEveryLineOnce) {
#if !KESU_HAVE_ZSTD
    GTEST_SKIP() << "built without libzstd";
#endif
    auto daemon = startDaemon({"--buffer-size", "65536", "--max-bytes", "1048576"});
    ASSERT_TRUE(daemon);
    auto follower = Process::start({binDir() + "/camlogcat", "--follow", "--no-main-log"},
                                   deviceDir() + "/follow.err");
    ASSERT_TRUE(follower);
    std::set<int> pids;
    size_t plainBytes = 0;
    for (int p = 0; p < kProcesses; ++p) {
        auto camera = startCamera();
        ASSERT_TRUE(camera);
        pids.insert(camera->pid());
        ASSERT_EQ(camera->ask("redirect", 10s), "ok");
        ASSERT_EQ(camera->ask("threads " + std::to_string(kThreads) + " " +
                                      std::to_string(kMessages * 2) + " 0 run",
                              60s),
                  "ok");
        ASSERT_EQ(camera->ask("unredirect", 10s), "ok");
        camera->send("exit");
        ASSERT_EQ(camera->wait(10s), 0);
    }
    ASSERT_EQ(daemon->stop(SIGTERM, 10s), 0);
    EXPECT_EQ(daemon->errText().find("removed"), std::string::npos) << daemon->errText();
    size_t compressed = 0;
    for (int pid : pids) {
        plainBytes += cameraLogText(pid).size();
        for (uint32_t piece = 0; piece < 64; ++piece) {
            struct stat st {};
            const std::string path =
                    cameraLogFolder() + "/" + kesu::compressedCameraLogFileName(pid, piece);
            if (stat(path.c_str(), &st) == 0) ++compressed;
        }
    }
    EXPECT_GT(plainBytes, 1048576u) << "more than the folder holds plain";
    EXPECT_GE(compressed, 4u);

    const size_t expected = static_cast<size_t>(kProcesses * kThreads * kMessages * 2);
    std::vector<std::string> followed;
    while (followed.size() < expected) {
        auto line = follower->readLine(10s);
        if (!line) break;
        followed.push_back(*line);
    }
    // Nothing more comes: no piece shown again from its compressed form.
    EXPECT_EQ(follower->readLine(1500ms), std::nullopt);
    follower->stop(SIGTERM, 5s);
    EXPECT_EQ(checkNumbered(followed, pids, kMessages * 2), expected) << follower->errText();

    auto dump =
            Process::start({binDir() + "/camlogcat", "--no-main-log"}, deviceDir() + "/dump.err");
    ASSERT_TRUE(dump);
    std::vector<std::string> dumped;
    while (auto line = dump->readLine(10s))
        dumped.push_back(*line);
    EXPECT_EQ(dump->wait(10s), 0) << dump->errText();
    EXPECT_EQ(dump->errText(), "");
    EXPECT_EQ(checkNumbered(dumped, pids, kMessages * 2), expected);
}

// Lines of `lines` whose text is "<word> m<i>", as the numbers i in order.
std::vector<int> numbered(const std::vector<std::string>& lines, const std::string& marker) {
    std::vector<int> numbers;
    for (const std::string& line : lines) {
        const size_t at = line.find(marker);
        if (at != std::string::npos) numbers.push_back(atoi(line.c_str() + at + marker.size()));
    }
    return numbers;
}

TEST(CamlogcatE2eTest, AMirroredErrorShowsOnceWhenBothLogsAreRead) {
    constexpr int kCount = 2000;
    auto daemon = startDaemon();
    ASSERT_TRUE(daemon);
    auto camera = Process::start({binDir() + "/camlogcat_mirror_process", std::to_string(kCount)},
                                 deviceDir() + "/mirror.err");
    ASSERT_TRUE(camera);
    ASSERT_EQ(camera->wait(30s), 0) << camera->errText();
    ASSERT_EQ(daemon->stop(SIGTERM, 10s), 0);
    // The errors went to the main log as well.
    ASSERT_NE(readFile(mainLogPath()).find("E _K_QNN probe: mirrored m0\n"), std::string::npos);
    ASSERT_EQ(mkdir((deviceDir() + "/empty-folder").c_str(), 0700), 0);
    auto run = [](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {binDir() + "/camlogcat"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto process = Process::start(argv, deviceDir() + "/camlogcat.err");
        std::vector<std::string> lines;
        while (process) {
            auto line = process->readLine(10s);
            if (!line) break;
            lines.push_back(*line);
        }
        EXPECT_EQ(process ? process->wait(10s) : std::nullopt, 0);
        return lines;
    };
    // Both logs: each error once (the main log's line), each plain line once.
    const auto both = run({});
    EXPECT_EQ(numbered(both, "_K_QNN probe: mirrored m"), upTo(kCount));
    EXPECT_EQ(numbered(both, "Probe: plain m"), upTo(kCount));
    // Either log alone still has every error.
    EXPECT_EQ(numbered(run({"--no-main-log"}), "_K_QNN probe: mirrored m"), upTo(kCount));
    EXPECT_EQ(numbered(run({"--dir", deviceDir() + "/empty-folder"}), "_K_QNN probe: mirrored m"),
              upTo(kCount));
}

// cameralogd killed while a camera process holds a buffer, and never started again: at
// unRedirectLog the library copies the buffer's lines to the main log, framed, though the
// service saved part of them before it died. The folder and main log it leaves.
constexpr int kSavedHeld = 400;
constexpr int kUnsavedHeld = 300;
struct HeldCopyWorld {
    pid_t pid = 0;
    size_t inBoth = 0;  // copied lines that the camera log holds too
};
void copyAHeldBufferAfterAKill(HeldCopyWorld* world) {
    auto daemon = startDaemon();
    ASSERT_TRUE(daemon);
    auto camera = startCamera();
    ASSERT_TRUE(camera);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    ASSERT_EQ(camera->ask("log held " + std::to_string(kSavedHeld), 20s), "ok");
    // Until the service has saved lines of the held buffer.
    const pid_t pid = camera->pid();
    ASSERT_TRUE(eventually(
            [&] {
                const auto lines = cameraLines(pid);
                return std::any_of(lines.begin(), lines.end(), [](const CameraLine& line) {
                    return line.text.rfind("held m", 0) == 0;
                });
            },
            20s));
    ASSERT_EQ(camera->ask("log late " + std::to_string(kUnsavedHeld), 20s), "ok");
    EXPECT_EQ(daemon->stop(SIGKILL, 10s), 128 + SIGKILL);
    ASSERT_EQ(camera->ask("unredirect", 20s), "ok");
    camera->send("exit");
    EXPECT_EQ(camera->wait(20s), 0);
    const std::string mainLog = readFile(mainLogPath());
    ASSERT_NE(mainLog.find("no service took it back; copying its"), std::string::npos)
            << "the buffer was copied to the main log";
    // Some lines are in both logs: the case this is about.
    world->pid = pid;
    for (const CameraLine& line : cameraLines(pid))
        world->inBoth += mainLog.find(" E2E: " + line.text + "\n") != std::string::npos ? 1 : 0;
    EXPECT_GT(world->inBoth, 0u);
}

// The merged view shows every numbered line exactly once, in order: the saved ones from the
// camera log, the rest from the copy.
TEST(CamlogcatE2eTest, AHeldBufferCopiedAfterAKillShowsEachLineOnce) {
    HeldCopyWorld world;
    ASSERT_NO_FATAL_FAILURE(copyAHeldBufferAfterAKill(&world));
    auto dump = Process::start({binDir() + "/camlogcat", "-d"}, deviceDir() + "/camlogcat.err");
    ASSERT_TRUE(dump);
    std::vector<std::string> lines;
    while (auto line = dump->readLine(10s))
        lines.push_back(*line);
    EXPECT_EQ(dump->wait(10s), 0);
    EXPECT_EQ(numbered(lines, "E2E: held m"), upTo(kSavedHeld));
    EXPECT_EQ(numbered(lines, "E2E: late m"), upTo(kUnsavedHeld));
    EXPECT_NE(dump->errText().find(std::to_string(world.inBoth) +
                                   " line(s) copied from a held buffer shown once"),
              std::string::npos)
            << dump->errText();
}

// The two views of the same folder and main log agree: the copied lines the merged view
// shows once, from the camera log, are those the health view counts as also in it.
TEST(CamlogcatE2eTest, MergedAndHealthViewsCountTheSameHeldCopies) {
    HeldCopyWorld world;
    ASSERT_NO_FATAL_FAILURE(copyAHeldBufferAfterAKill(&world));
    auto dump = Process::start({binDir() + "/camlogcat", "-d"}, deviceDir() + "/camlogcat.err");
    ASSERT_TRUE(dump);
    while (dump->readLine(10s)) {
    }
    EXPECT_EQ(dump->wait(10s), 0);
    const std::string dumpErr = dump->errText();
    const std::string said = " line(s) copied from a held buffer shown once, from the camera log";
    ASSERT_NE(dumpErr.find(said), std::string::npos) << dumpErr;
    const uint64_t shown = numberBefore(dumpErr, said);

    const std::string view = healthOf(world.pid);
    const Verdict verdict = verdictOf(view, world.pid);
    EXPECT_EQ(verdict.alsoInCamera, shown) << view;
    EXPECT_EQ(verdict.alsoInCamera, world.inBoth) << view;
    EXPECT_EQ(verdict.copied, static_cast<uint64_t>(kSavedHeld + kUnsavedHeld)) << view;
}

// "Did I lose anything?" when the service goes away: a camera process logs into small
// buffers while cameralogd is killed, or stopped, and started again, or while it has not
// started yet; the lines that find no buffer go to the main log until a re-check finds
// the service. The health view names that span: as many lines as the main log holds of
// the process, from its first such line to its last, and the daemon's starts and stops.
// Every line is in one log or the other.
// camlogcat's health view of process `pid` with cameralogd's log at `daemonLogPath`.
std::string healthView(const std::string& daemonLogPath, pid_t pid) {
    return healthOf(pid, {"--daemon-log", daemonLogPath});
}

struct Outage {
    const char* name;
    int signal;  // how the first daemon ends; 0: there is none when the process starts
    const char* daemonSummary;
    bool unclean;  // a start after a run that left no stop line
};

class HealthE2eTest : public testing::TestWithParam<Outage> {};

TEST_P(HealthE2eTest, NamesTheSpanThatWentToTheMainLog) {
    const Outage& outage = GetParam();
    std::string daemonLog;
    std::unique_ptr<Process> daemon;
    if (outage.signal != 0) {
        daemon = startDaemon({"--buffer-size", "4096"});
        ASSERT_TRUE(daemon);
    }
    auto camera = startCamera();
    ASSERT_TRUE(camera);
    ASSERT_EQ(camera->ask("redirect", 10s), "ok");
    ASSERT_EQ(camera->ask("log before 20", 10s), "ok");
    if (daemon) {
        ASSERT_EQ(daemon->stop(outage.signal, 10s), outage.signal == SIGKILL ? 128 + SIGKILL : 0);
        daemonLog = daemon->errText();
    }
    ASSERT_EQ(camera->ask("log during 1500", 30s), "ok");
    daemon = startDaemon({"--buffer-size", "4096"});
    ASSERT_TRUE(daemon);
    ASSERT_EQ(camera->ask("log after 2500", 30s), "ok");
    ASSERT_EQ(camera->ask("unredirect", 10s), "ok");
    camera->send("exit");
    ASSERT_EQ(camera->wait(10s), 0);
    ASSERT_EQ(daemon->stop(SIGTERM, 10s), 0);
    daemonLog += daemon->errText();
    const std::string daemonLogPath = deviceDir() + "/cameralogd-all.err";
    {
        std::ofstream out(daemonLogPath);
        out << daemonLog;
    }

    // What the main log holds of the process's own lines: "MM-DD HH:MM:SS.uuuuuu" of each.
    const std::string pidField = " " + std::to_string(camera->pid()) + " ";
    std::vector<std::string> fellBack;
    std::istringstream mainLog(readFile(mainLogPath()));
    for (std::string line; std::getline(mainLog, line);) {
        if (line.find(pidField) != std::string::npos && line.find(" I E2E: ") != std::string::npos)
            fellBack.push_back(line.substr(0, 21));
    }
    ASSERT_GT(fellBack.size(), 0u) << "the scenario put no line into the main log";

    const std::string view = healthView(daemonLogPath, camera->pid());
    for (const std::string& expected : std::vector<std::string>{
                 outage.daemonSummary,
                 "pid " + std::to_string(camera->pid()) +
                         "\n  camera log: " + std::to_string(4020 - fellBack.size()) + " line(s)",
                 "fell back to the main log: " + std::to_string(fellBack.size()) + " line(s)",
                 "verdict: lost: 0; " + std::to_string(fellBack.size()) +
                         " line(s) in the main log from ",
         }) {
        EXPECT_NE(view.find(expected), std::string::npos) << expected << "\n---\n" << view;
    }
    // The span's ends are the first and the last of those lines.
    const size_t from = view.find("in the main log from ");
    ASSERT_NE(from, std::string::npos) << view;
    const std::string span = view.substr(from + 21);
    EXPECT_EQ(span.substr(5, 21), fellBack.front()) << view;
    EXPECT_EQ(span.substr(26 + 4 + 5, 21), fellBack.back()) << view;
    EXPECT_EQ(view.find("start(s) after an end without a stop line") != std::string::npos,
              outage.unclean)
            << view;
}

INSTANTIATE_TEST_SUITE_P(
        Outages, HealthE2eTest,
        testing::Values(Outage{"Killed", SIGKILL, "cameralogd: 2 start(s), 1 restart(s), 1 stop(s)",
                               true},
                        Outage{"Stopped", SIGTERM,
                               "cameralogd: 2 start(s), 1 restart(s), 2 stop(s)", false},
                        Outage{"NotStartedYet", 0,
                               "cameralogd: 1 start(s), 0 restart(s), 1 stop(s)", false}),
        [](const auto& info) { return std::string(info.param.name); });

// What the folder limit removed, as a real cameralogd reports it, is in the health view of
// the process whose pieces went, and in its verdict.
TEST(CamlogcatE2eTest, HealthNamesWhatTheFolderLimitRemoved) {
    auto daemon =
            startDaemon({"--buffer-size", "4096", "--max-bytes", "32768", "--compress", "off"});
    ASSERT_TRUE(daemon);
    auto camera = startCamera();
    ASSERT_TRUE(camera);
    ASSERT_EQ(camera->ask("redirect", 10s), "ok");
    ASSERT_EQ(camera->ask("log many 3000", 30s), "ok");
    ASSERT_EQ(camera->ask("unredirect", 10s), "ok");
    camera->send("exit");
    ASSERT_EQ(camera->wait(10s), 0);
    ASSERT_EQ(daemon->stop(SIGTERM, 10s), 0);
    const std::string daemonLogPath = deviceDir() + "/cameralogd.err";
    std::ofstream(daemonLogPath) << daemon->errText();
    ASSERT_NE(daemon->errText().find("folder limit 32768 bytes"), std::string::npos)
            << daemon->errText();
    const std::string view = healthView(daemonLogPath, camera->pid());
    for (const char* expected :
         {"  folder limit: ", " piece(s) removed (pieces 0-", ", removed by the folder limit\n"}) {
        EXPECT_NE(view.find(expected), std::string::npos) << expected << "\n---\n" << view;
    }
    EXPECT_EQ(view.find("verdict: lost: 0"), std::string::npos) << view;
}

// With a follower the service saves a quiet process's held buffer on its own, long before
// its --flush-ms period: a line that neither fills nor hands back its buffer shows.
TEST(CamlogcatE2eTest, FollowerGetsAQuietLineLongBeforeTheFlushPeriod) {
    auto daemon = startDaemon({"--flush-ms", "600000"});
    ASSERT_TRUE(daemon);
    auto follower =
            Process::start({binDir() + "/camlogcat", "--follow", "--no-main-log", "-s", "E2E"},
                           deviceDir() + "/follow.err");
    ASSERT_TRUE(follower);
    auto camera = startCamera();
    ASSERT_TRUE(camera);
    ASSERT_EQ(camera->ask("redirect", 10s), "ok");
    ASSERT_EQ(camera->ask("log quiet 1", 10s), "ok");
    const auto line = follower->readLine(20s);
    ASSERT_TRUE(line) << follower->errText();
    EXPECT_NE(line->find("I E2E: quiet m0"), std::string::npos) << *line;
    camera->send("exit");
    follower->stop(SIGTERM, 5s);
    daemon->stop(SIGTERM, 10s);
}

// camlogcat -f tells the service that it follows: a file of its own in the folder while it
// runs, gone after a stop; a killed follower's file is removed by the service.
TEST(CamlogcatE2eTest, FollowerIsAnnouncedWhileItRuns) {
    auto daemon = startDaemon();
    ASSERT_TRUE(daemon);
    const std::string folder = deviceDir() + "/cameralog/";
    const auto eventually = [](const std::function<bool()>& done) {
        for (int i = 0; i < 1000 && !done(); ++i)
            usleep(10000);
        return done();
    };
    const auto there = [&](pid_t pid) {
        return access((folder + kesu::followerFileName(pid)).c_str(), F_OK) == 0;
    };
    for (const int signo : {SIGTERM, SIGKILL}) {
        auto follower = Process::start({binDir() + "/camlogcat", "--follow", "--no-main-log"},
                                       deviceDir() + "/follow.err");
        ASSERT_TRUE(follower);
        const pid_t pid = follower->pid();
        EXPECT_TRUE(eventually([&] { return there(pid); })) << strsignal(signo);
        follower->stop(signo, 5s);
        EXPECT_TRUE(eventually([&] { return !there(pid); })) << strsignal(signo);
    }
    EXPECT_TRUE(daemon->running());
    daemon->stop(SIGTERM, 10s);
}

}  // namespace
}  // namespace kesu::test
