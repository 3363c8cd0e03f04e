// The lnav format read by the real lnav, headless, from a home of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "e2e/process.h"
#include "fixtures/test_env.h"

namespace kesu::test {
namespace {

// lnav's path, or empty when it is not installed.
std::string findLnav() {
    const char* path = getenv("PATH");
    // An unset PATH falls back to /usr/bin:/bin, since a string cannot be built from a null
    // pointer.
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty entry in PATH means the current directory: "/a::/b" tries /a/lnav, ./lnav and
        // /b/lnav.
        const std::string candidate = (dir.empty() ? "." : dir) + "/lnav";
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// Runs lnav with HOME set to `home`; its whole standard output.
std::string runLnav(const std::string& lnav, const std::string& home,
                    const std::vector<std::string>& args, int* status) {
    std::vector<std::string> argv = {lnav};
    argv.insert(argv.end(), args.begin(), args.end());
    // lnav can take its configuration from XDG_CONFIG_HOME, so a value from the developer's shell
    // must not lead it past `home`. Standard error goes to lnav.err, which the tests print when a
    // status is wrong.
    auto process =
            Process::start(argv, home + "/lnav.err",
                           {{"HOME", home}, {"XDG_CONFIG_HOME", std::nullopt}, {"TERM", "dumb"}});
    // A failed start leaves *status as the caller had it, which is why the tests begin with -1.
    if (!process) return "";
    process->closeInput();
    std::string out;
    // The output is read to its end before the wait: a child blocked on a full pipe would never
    // exit. The 20 seconds apply to each line, not to the whole run. Every line gets its line feed
    // back because the expected rows span several lines. Without an exit status in time, *status
    // becomes -1.
    while (auto line = process->readLine(Millis(20000)))
        out += *line + "\n";
    *status = process->wait(Millis(20000)).value_or(-1);
    return out;
}

// Each of `rows` in lnav's JSON output, in this order.
template <size_t N>
void expectRowsInOrder(const std::string& json, const char* const (&rows)[N]) {
    // The next search starts at the beginning of the last match, so the rows of one call must
    // differ from each other; other text may stand between them. A missing row leaves `from` where
    // it was, so the rows after it are still checked.
    size_t from = 0;
    for (const char* row : rows) {
        const size_t at = json.find(row, from);
        EXPECT_NE(at, std::string::npos) << row << "\n--- lnav wrote:\n" << json;
        if (at != std::string::npos) from = at;
    }
}

TEST(LnavFormatTest, LnavReadsTimePidTidLevelTagAndBody) {
    const std::string lnav = findLnav();
    if (lnav.empty()) GTEST_SKIP() << "lnav is not installed";
    const std::string home = deviceDir() + "/lnav-home";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    const std::string sample = home + "/cameralog-26872.log";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // lnav opens it. The lines cover a pid wider than its column, a tag with a blank, an empty
    // body, and a body that itself holds ": ": "My Tag: failed: code 3" must split at the first
    // one.
    std::ofstream(sample) << "2026-12-22 15:02:19.276512 26872 26873 I DemoPipeline: worker 0: "
                             "frame 0 done\n"
                             "2026-12-22 15:02:19.300123   200   201 E My Tag: failed: code 3\n"
                             "2026-12-22 15:02:20.000001 4194304     8 W x: \n"
                             "2026-12-22 15:02:21.500000     9     9 D _K_QNN run: d\n";

    int status = -1;
    // Installs the format into this home. It has to come first, because the query below names
    // kesu_camera_log, a table that exists only once the format is known.
    runLnav(lnav, home, {"-i", KESU_LNAV_FORMAT}, &status);
    ASSERT_EQ(status, 0) << readFile(home + "/lnav.err");

    // -n keeps lnav headless and each -c runs one command: ';' starts an SQL query, ':' an lnav
    // command, and "-" sends the JSON to standard output.
    const std::string json =
            runLnav(lnav, home,
                    {"-n", "-c",
                     ";SELECT log_time, pid, tid, log_level, tag, log_body FROM kesu_camera_log",
                     "-c", ":write-json-to -", sample},
                    &status);
    EXPECT_EQ(status, 0) << readFile(home + "/lnav.err");
    // One object per line of the sample, in order, with every field.
    const char* const rows[] = {
            R"("log_time": "2026-12-22 15:02:19.276",
        "pid": 26872,
        "tid": 26873,
        "log_level": "info",
        "tag": "DemoPipeline",
        "log_body": "worker 0: frame 0 done")",
            R"("log_time": "2026-12-22 15:02:19.300",
        "pid": 200,
        "tid": 201,
        "log_level": "error",
        "tag": "My Tag",
        "log_body": "failed: code 3")",
            R"("log_time": "2026-12-22 15:02:20.000",
        "pid": 4194304,
        "tid": 8,
        "log_level": "warning",
        "tag": "x",
        "log_body": "")",
            R"("log_time": "2026-12-22 15:02:21.500",
        "pid": 9,
        "tid": 9,
        "log_level": "debug",
        "tag": "_K_QNN run",
        "log_body": "d")",
    };
    // The times in the rows are cut to milliseconds, not rounded: .276512 is expected as .276.
    expectRowsInOrder(json, rows);

    // The main log beside it, as the host's liblog and a device's logcat write it: one view
    // of both, in time order, with the main log's fields. A banner between two buffers'
    // lines is a row of its own, never part of the message before it.
    const std::string mainLog = home + "/main.log";
    // Each line has another layout: microseconds without a year, a brief form without a tid, and
    // one with year, zone and user name. The +0100 must not shift the time: 15:02:19.295 is
    // expected as written, between .290 and .300.
    std::ofstream(mainLog) << "--------- beginning of main\n"
                              "12-22 15:02:19.276600 26872 26874 W CamX: sensor: no frame\n"
                              "12-22 15:02:19.290 E/Cam     ( 1234): failed: code 4\n"
                              "--------- beginning of system\n"
                              "2026-12-22 15:02:19.295 +0100 cameraserver  1234  1240 I "
                              "CameraApp  : hello\n";
    // logcat's default lines carry no year: lnav takes it from the file's modification time.
    const timespec written[2] = {{1797951780, 0}, {1797951780, 0}};  // 2026-12-22 15:03 UTC
    // Set after the stream has closed, since writing the file would move its modification time
    // again.
    ASSERT_EQ(utimensat(AT_FDCWD, mainLog.c_str(), written, 0), 0);
    // The brief line has no tid, so ifnull puts '-' there; appending '' makes both ids text, hence
    // the quoted numbers in the rows below. The banners have no pid, and the WHERE clause drops
    // them.
    const std::string both =
            runLnav(lnav, home,
                    {"-n", "-c",
                     ";SELECT log_time, pid || '' AS pid, ifnull(tid, '-') || '' AS tid, "
                     "log_level, tag, log_body FROM kesu_camera_log WHERE pid IS NOT NULL",
                     "-c", ":write-json-to -", sample, mainLog},
                    &status);
    EXPECT_EQ(status, 0) << readFile(home + "/lnav.err");
    // The first two rows print the same .276, but .276512 comes before .276600, so their order
    // shows that lnav sorts by the microseconds it does not print. The first and last rows are cut
    // short: they only pin the camera log's lines around those of the main log.
    const char* const mainRows[] = {
            R"("log_time": "2026-12-22 15:02:19.276",
        "pid": "26872",
        "tid": "26873",
        "log_level": "info",
        "tag": "DemoPipeline",)",
            R"("log_time": "2026-12-22 15:02:19.276",
        "pid": "26872",
        "tid": "26874",
        "log_level": "warning",
        "tag": "CamX",
        "log_body": "sensor: no frame")",
            R"("log_time": "2026-12-22 15:02:19.290",
        "pid": "1234",
        "tid": "-",
        "log_level": "error",
        "tag": "Cam",
        "log_body": "failed: code 4")",
            R"("log_time": "2026-12-22 15:02:19.295",
        "pid": "1234",
        "tid": "1240",
        "log_level": "info",
        "tag": "CameraApp",
        "log_body": "hello")",
            R"("log_time": "2026-12-22 15:02:19.300",
        "pid": "200",)",
    };
    expectRowsInOrder(both, mainRows);
}

// camlogcat's full-precision output (-v threadtime,usec,year) of a camera log and a device's
// milliseconds-only main log: lnav reads every line with its fields, the tags without
// logcat's padding, in one time order.
TEST(LnavFormatTest, LnavReadsCamlogcatsFullPrecisionOutput) {
    const std::string lnav = findLnav();
    if (lnav.empty()) GTEST_SKIP() << "lnav is not installed";
    const std::string home = deviceDir() + "/lnav-full-home";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    const std::string cameraDir = home + "/cameralog";
    ASSERT_EQ(mkdir(cameraDir.c_str(), 0700), 0);
    std::ofstream(cameraDir + "/cameralog-493.log")
            << "2027-01-04 02:45:11.928051   493   494 I DemoPipeline: worker 0: frame 0 done\n"
               "2027-01-04 02:45:11.929146   493   493 W EDEN: npu slow\n";
    const std::string mainLog = home + "/main.txt";
    std::ofstream(mainLog) << "--------- beginning of main\n"
                              "01-04 02:45:11.928   493   493 I sensorHub: gyro calibrated\n";
    const std::string out = home + "/full.log";
    // With -d camlogcat dumps what is there and exits, so the wait below can end; -f makes it
    // write the file that lnav reads afterwards.
    auto camlogcat = Process::start({binDir() + "/camlogcat", "--dir", cameraDir, "--main-log",
                                     mainLog, "-d", "-v", "threadtime,usec,year", "-f", out},
                                    home + "/camlogcat.err", {});
    ASSERT_TRUE(camlogcat);
    // lnav may only start once camlogcat has exited, as the file is not known to be complete
    // before that.
    ASSERT_EQ(camlogcat->wait(Millis(20000)), 0) << readFile(home + "/camlogcat.err");

    int status = -1;
    // This home is a new one, so the format has to be installed here as well.
    runLnav(lnav, home, {"-i", KESU_LNAV_FORMAT}, &status);
    ASSERT_EQ(status, 0) << readFile(home + "/lnav.err");
    const std::string json =
            runLnav(lnav, home,
                    {"-n", "-c", ";SELECT log_time, pid, tid, tag, log_body FROM kesu_camera_log",
                     "-c", ":write-json-to -", out},
                    &status);
    EXPECT_EQ(status, 0) << readFile(home + "/lnav.err");
    // The main log's line knows only .928. Taken as .928000 it would come before .928051, yet it
    // is expected after that line and before .929146.
    const char* const rows[] = {
            R"("log_time": "2027-01-04 02:45:11.928",
        "pid": 493,
        "tid": 494,
        "tag": "DemoPipeline",
        "log_body": "worker 0: frame 0 done")",
            R"("log_time": "2027-01-04 02:45:11.928",
        "pid": 493,
        "tid": 493,
        "tag": "sensorHub",
        "log_body": "gyro calibrated")",
            R"("log_time": "2027-01-04 02:45:11.929",
        "pid": 493,
        "tid": 493,
        "tag": "EDEN",
        "log_body": "npu slow")",
    };
    expectRowsInOrder(json, rows);
}

}  // namespace
}  // namespace kesu::test
