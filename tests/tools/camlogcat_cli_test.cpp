// The built camlogcat as a user runs it: sources, merge, bad input, errors and follow.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/process.h"
#include "fixtures/test_env.h"

namespace kesu::test {
namespace {

// Runs the built camlogcat as a child process on log files written into a folder of the test's
// own, then compares its output lines, error text and exit status with what is expected. Cases
// that end by themselves go through run(), which starts the program, drains its output and
// collects a Result. The follow case uses start() directly, since it has to change the files while
// the program is still running. Fixture texts shared by several cases have times chosen to overlap
// and collide, so that merging and filtering show in the order and number of lines.
struct Result {
    // Stays -1 when the process did not start or gave no exit status in time, so it can't be
    // mistaken for the 0, 1 or 2 the cases expect.
    int status = -1;
    std::vector<std::string> lines;
    std::string err;
};

// The subfolder's name matters: with KESU_DEVICE_DIR set to mDir and no source arguments,
// camlogcat is expected to find the camera files in mDir/cameralog.
class CamlogcatTest : public testing::Test {
  protected:
    void SetUp() override {
        mDir = deviceDir() + "/cli-" +
               testing::UnitTest::GetInstance()->current_test_info()->name();
        mkdir(mDir.c_str(), 0700);
        mCameraDir = mDir + "/cameralog";
        mkdir(mCameraDir.c_str(), 0700);
    }

    // Replaces the file unless append is true. The stream closes on return, so the text is in the
    // file before the caller starts or queries camlogcat.
    static void write(const std::string& path, const std::string& text, bool append = false) {
        std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
        out << text;
    }

    std::unique_ptr<Process> start(const std::vector<std::string>& args,
                                   const Process::Env& env = {}) {
        std::vector<std::string> argv = {binDir() + "/camlogcat"};
        argv.insert(argv.end(), args.begin(), args.end());
        return Process::start(argv, mDir + "/stderr", env);
    }

    // Output is read to its end before the wait, so a child with much to print is not left blocked
    // on output nobody takes. The error text is fetched after the wait, when the closing counts
    // have been written.
    Result run(const std::vector<std::string>& args, const Process::Env& env = {}) {
        Result result;
        auto process = start(args, env);
        if (!process) return result;
        while (auto line = process->readLine(Millis(10000)))
            result.lines.push_back(*line);
        result.status = process->wait(Millis(10000)).value_or(-1);
        result.err = process->errText();
        return result;
    }

    std::string mDir;
    std::string mCameraDir;
};

// The error at .300123 has its twin in kMainLog at .300, with the same pid, tid, tag and text. The
// last line shares its time, .500000, with the last line of kCameraB, which tests how ties are
// ordered.
const char kCameraA[] =
        "2026-12-22 15:02:19.100000   200   201 I Pipe: a first\n"
        "2026-12-22 15:02:19.300123   200   201 E _K_QNN run: inference failed\n"
        "2026-12-22 15:02:19.500000   200   202 W Pipe: a last\n";
const char kCameraB[] =
        "2026-12-22 15:02:19.200000  1000  1000 D My Tag: b first\n"
        "2026-12-22 15:02:19.500000  1000  1001 I My Tag: b at the same time\n";
// Main log times have no year and only milliseconds, so merging them with camera lines has to cope
// with both differences.
const char kMainLog[] =
        "12-22 15:02:19.050   300   300 I QELCamLog: log redirect begin\n"
        "12-22 15:02:19.300   200   201 E _K_QNN run: inference failed\n"
        "12-22 15:02:19.400   300   300 E QELCamLog: remoteService null\n";

TEST_F(CamlogcatTest, MergesTheDefaultSourcesAndShowsAMirroredErrorOnce) {
    write(mCameraDir + "/cameralog-200.log", kCameraA);
    // Pid 1000 is chosen because the two orders differ: by name "cameralog-1000.log" comes before
    // "cameralog-200.log", by number it comes after.
    write(mCameraDir + "/cameralog-1000.log", kCameraB);
    write(mDir + "/main.log", kMainLog);
    const Process::Env env = {{"KESU_DEVICE_DIR", mDir}, {"KESU_MAIN_LOG", mDir + "/main.log"}};
    const Result result = run({}, env);
    EXPECT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> expected = {
            "12-22 15:02:19.050   300   300 I QELCamLog: log redirect begin",
            "2026-12-22 15:02:19.100000   200   201 I Pipe: a first",
            "2026-12-22 15:02:19.200000  1000  1000 D My Tag: b first",
            "12-22 15:02:19.300   200   201 E _K_QNN run: inference failed",
            "12-22 15:02:19.400   300   300 E QELCamLog: remoteService null",
            // Equal times: pid 200's file before pid 1000's (by pid, not by name).
            "2026-12-22 15:02:19.500000   200   202 W Pipe: a last",
            "2026-12-22 15:02:19.500000  1000  1001 I My Tag: b at the same time",
    };
    // The sources hold 3 + 2 + 3 = 8 lines and 7 are expected: of the mirrored error only the main
    // log's copy, with its shorter time, is shown.
    EXPECT_EQ(result.lines, expected);

    // Without the main log the camera copy of the error is the one shown.
    const Result camera = run({"--no-main-log"}, env);
    ASSERT_EQ(camera.lines.size(), 5u);
    EXPECT_EQ(camera.lines[2],
              "2026-12-22 15:02:19.300123   200   201 E _K_QNN run: inference failed");
}

TEST_F(CamlogcatTest, FiltersAndFormats) {
    write(mDir + "/a.log", kCameraA);
    write(mDir + "/b.log", kCameraB);
    write(mDir + "/main.log", kMainLog);
    const std::string a = mDir + "/a.log", b = mDir + "/b.log", main = mDir + "/main.log";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;
    };
    // The expected lines pin down the rules. Repeated --tid options widen the choice: 202 or 1000.
    // The pattern "^remote" is matched against the message, as the whole line starts with a date.
    // --since works without a year, and "19.4" means .400000, so .300123 is inside the range and
    // .500000 is not. The threadtime format drops the year and cuts .500000 to .500. Colour wraps
    // the whole line, with the reset before the line feed.
    const Case cases[] = {
            {{"--file", a, "--file", b, "*:W"},
             {"2026-12-22 15:02:19.300123   200   201 E _K_QNN run: inference failed",
              "2026-12-22 15:02:19.500000   200   202 W Pipe: a last"}},
            {{"--file", b, "-s", "My Tag:I"},
             {"2026-12-22 15:02:19.500000  1000  1001 I My Tag: b at the same time"}},
            {{"--file", a, "--file", b, "--tid", "202", "--tid", "1000"},
             {"2026-12-22 15:02:19.200000  1000  1000 D My Tag: b first",
              "2026-12-22 15:02:19.500000   200   202 W Pipe: a last"}},
            {{"--file", a, "--main-log", main, "--pid", "300", "-e", "^remote"},
             {"12-22 15:02:19.400   300   300 E QELCamLog: remoteService null"}},
            {{"--file", a, "--since", "12-22 15:02:19.300", "--until", "2026-12-22 15:02:19.4"},
             {"2026-12-22 15:02:19.300123   200   201 E _K_QNN run: inference failed"}},
            {{"--file", b, "-v", "threadtime", "My Tag:I", "*:S"},
             {"12-22 15:02:19.500  1000  1001 I My Tag: b at the same time"}},
            {{"--file", b, "-v", "json", "--color=never", "*:I"},
             {"{\"time\":\"2026-12-22 15:02:19.500000\",\"pid\":1000,\"tid\":1001,"
              "\"priority\":\"I\",\"tag\":\"My Tag\",\"text\":\"b at the same time\","
              "\"source\":\"" +
              b + "\"}"}},
            {{"--file", b, "--color=always", "*:I"},
             {"\x1b[32m2026-12-22 15:02:19.500000  1000  1001 I My Tag: b at the same "
              "time\x1b[0m"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("--no-main-log");
        // Takes off the --no-main-log just added, when the case names a main log itself. This
        // relies on that option being the last one in the list.
        if (std::find(args.begin(), args.end(), "--main-log") != args.end()) args.pop_back();
        const Result result = run(args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.lines, c.lines) << testing::PrintToString(c.args);
    }
}

TEST_F(CamlogcatTest, BadInputIsShownOrSkippedAndCounted) {
    const std::string file = mDir + "/bad.log";
    // The length 55 counts the NUL inside the line, where a plain literal would end. The file
    // holds two foreign lines, the sentence and the 20000 x's, and its last line has no line feed.
    write(file,
          std::string("\0\0\0\0\0\0\0\0", 8) +
                  "2026-12-22 15:02:19.100000   200   201 I T: caf\xc3\xa9 \xff\xfe end\n"
                  "this is not a camera line\n" +
                  std::string(1000, '\0') +
                  std::string("2026-12-22 15:02:19.200000   200   201 I T: NUL\0inside\n", 55) +
                  std::string(20000, 'x') +
                  "\n"
                  "2026-12-22 15:02:19.300000   200   201 W T: torn last li");
    const Result plain = run({"--file", file, "--no-main-log"});
    EXPECT_EQ(plain.status, 0);
    ASSERT_EQ(plain.lines.size(), 3u);
    // Plain output passes the invalid bytes through unchanged.
    EXPECT_EQ(plain.lines[0],
              "2026-12-22 15:02:19.100000   200   201 I T: caf\xc3\xa9 \xff\xfe end");
    EXPECT_EQ(plain.lines[2], "2026-12-22 15:02:19.300000   200   201 W T: torn last li");
    EXPECT_NE(plain.err.find("2 foreign line(s) skipped"), std::string::npos) << plain.err;
    EXPECT_NE(plain.err.find("1 torn last line(s) shown"), std::string::npos) << plain.err;
    // The 8 leading NULs and the 1000 before the third record make 1008. The NUL inside a message
    // is part of its text and is not counted.
    EXPECT_NE(plain.err.find("1008 NUL padding byte(s) skipped"), std::string::npos) << plain.err;

    const Result json = run({"--file", file, "--no-main-log", "-v", "json"});
    EXPECT_EQ(json.status, 0);
    ASSERT_EQ(json.lines.size(), 3u);
    EXPECT_NE(json.lines[0].find("\"text\":\"caf\xc3\xa9 \\ufffd\\ufffd end\""), std::string::npos)
            << json.lines[0];
    EXPECT_NE(json.lines[1].find("\"text\":\"NUL\\u0000inside\""), std::string::npos);
    // The count is of lines, not bytes: two bad bytes in one line give 1.
    EXPECT_NE(json.err.find("1 line(s) with invalid UTF-8"), std::string::npos) << json.err;
}

TEST_F(CamlogcatTest, UnreadableSourcesAndBadArgumentsAreClearErrors) {
    const std::string missing = mDir + "/missing.log";
    struct Case {
        std::vector<std::string> args;
        Process::Env env;
        int status;
        std::string message;
    };
    // Status 1 means a source could not be read, 2 that the arguments were wrong. One missing
    // source fails the run even when another, such as mCameraDir, is readable. The bad filter,
    // pattern and time cases name a folder that exists, so that no source error can take the place
    // of the message under test.
    const Case cases[] = {
            {{"--file", missing}, {}, 1, missing + ": No such file or directory"},
            {{"--file", mDir}, {}, 1, mDir + ": Is a directory"},
            {{"--dir", missing}, {}, 1, missing + ": No such file or directory"},
            {{"--main-log", missing, "--dir", mCameraDir}, {}, 1, missing + ": No such file"},
            {{"--no-main-log"}, {{"KESU_DEVICE_DIR", mDir + "/nothing"}}, 1, "has cameralogd run"},
            {{"--bogus"}, {}, 2, "unknown option --bogus"},
            {{"--dir", mCameraDir, "Tag:Q"}, {}, 2, "bad filter rule 'Tag:Q'"},
            {{"--dir", mCameraDir, "-e", "(x"}, {}, 2, "bad regular expression"},
            {{"--dir", mCameraDir, "--since", "noon"}, {}, 2, "--since: not a time: 'noon'"},
    };
    for (const Case& c : cases) {
        const Result result = run(c.args, c.env);
        EXPECT_EQ(result.status, c.status) << testing::PrintToString(c.args);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_TRUE(result.lines.empty());
    }
    // An empty folder is no error: there is nothing to show yet.
    const Result empty = run({"--dir", mCameraDir, "--no-main-log"});
    // SetUp made this folder but put no file in it; a folder that does not exist gives status 1
    // above.
    EXPECT_EQ(empty.status, 0) << empty.err;
}

TEST_F(CamlogcatTest, StatsCountsPerPriorityTagAndPid) {
    write(mDir + "/a.log", kCameraA);
    write(mDir + "/b.log", kCameraB);
    const Result result =
            run({"--file", mDir + "/a.log", "--file", mDir + "/b.log", "--no-main-log", "--stats"});
    EXPECT_EQ(result.status, 0) << result.err;
    std::string all;
    for (const std::string& line : result.lines)
        all += line + "\n";
    // Of 5 lines, 1 is an error (20.00), 2 have each tag (40.00) and 3 come from pid 200 (60.00).
    // The leading line feed in a row ties it to the start of an output line, so "E" can't match in
    // the middle of another.
    for (const char* row : {"lines                   5  from 2026-12-22 15:02:19.100000 to "
                            "2026-12-22 15:02:19.500000 (0.400 s)",
                            "\nE                       1   20.00\n",
                            "\nMy Tag                                      2   40.00\n",
                            "\nPipe                                        2   40.00\n",
                            "\n200                     3   60.00\n",
                            "5 in the busiest second (2026-12-22 15:02:19)"}) {
        EXPECT_NE(all.find(row), std::string::npos) << row << "\n---\n" << all;
    }
}

TEST_F(CamlogcatTest, FollowReadsGrowthHoldsPartialLinesAndFindsNewFiles) {
    write(mCameraDir + "/cameralog-10.log",
          "2026-12-22 15:02:19.100000    10    10 I T: before\n"
          "2026-12-22 15:02:19.150000    10    10 I T: par");
    // Started without run(), which would wait for an end that follow mode does not reach by
    // itself.
    auto process = start({"-f", "--dir", mCameraDir, "--no-main-log"});
    ASSERT_TRUE(process);
    EXPECT_EQ(process->readLine(Millis(5000)),
              "2026-12-22 15:02:19.100000    10    10 I T: before");
    // The partial line waits for its line feed.
    EXPECT_EQ(process->readLine(Millis(300)), std::nullopt);
    // Appending keeps "par" in place, so the finished line must come out once and joined.
    write(mCameraDir + "/cameralog-10.log", "tial\n", true);
    EXPECT_EQ(process->readLine(Millis(5000)),
              "2026-12-22 15:02:19.150000    10    10 I T: partial");
    write(mCameraDir + "/cameralog-11.log",
          "2026-12-22 15:02:20.000000    11    11 W T: new file\n");
    EXPECT_EQ(process->readLine(Millis(5000)),
              "2026-12-22 15:02:20.000000    11    11 W T: new file");
    write(mCameraDir + "/cameralog-10.log", "2026-12-22 15:02:21.000000    10    10 E T: grown\n",
          true);
    EXPECT_EQ(process->readLine(Millis(5000)), "2026-12-22 15:02:21.000000    10    10 E T: grown");
    // A removed file (the service keeps its folder small) and a new one under its name.
    unlink((mCameraDir + "/cameralog-11.log").c_str());
    // The new file is 50 bytes long and the removed one was 53, so a reader that kept its old
    // position would find nothing here. The line appears only if the file is read from its start.
    write(mCameraDir + "/cameralog-11.log", "2026-12-22 15:02:22.000000    11    11 I T: again\n");
    EXPECT_EQ(process->readLine(Millis(5000)), "2026-12-22 15:02:22.000000    11    11 I T: again");
    EXPECT_TRUE(process->running());
    // A stop signal ends it cleanly: it reads what is there once more, then reports
    // what it skipped.
    write(mCameraDir + "/cameralog-10.log",
          "junk\n2026-12-22 15:02:23.000000    10    10 I T: last\n", true);
    // Nothing is read between the write and the signal, so "last" can be relied on only because of
    // the final pass over the files.
    EXPECT_EQ(process->stop(SIGTERM, Millis(5000)), 0);
    EXPECT_NE(process->errText().find("1 foreign line(s) skipped"), std::string::npos)
            << process->errText();
    // The line is still readable after the process has ended, as its output was not drained before
    // the stop.
    EXPECT_EQ(process->readLine(Millis(1000)), "2026-12-22 15:02:23.000000    10    10 I T: last");
}

}  // namespace
}  // namespace kesu::test
