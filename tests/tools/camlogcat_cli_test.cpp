// The built camlogcat as a user runs it: sources, merge, bad input, errors and follow.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "camlogcat_run_fixture.h"
#include "e2e/process.h"
#include "fixtures/test_env.h"
#include "kesu/camera_log_files.h"

namespace kesu::test {
namespace {

// Runs the built camlogcat as a child process on log files written into the test's folders and
// checks its exit status, output lines and error text. Fixed input goes through run(), which
// returns all three at the end; followed, piped or very large input goes through start(), where a
// test reads lines under a time limit while it changes files or sends input. A limit of seconds
// waits for an expected line, one of 300 or 500 ms shows that nothing more comes. kCameraA,
// kCameraB and kMainLog are shared inputs with interlocking times and pids, so a change to one
// shifts the expected output of several tests.
class CamlogcatTest : public CamlogcatRunTest {
  protected:
    CamlogcatTest() : CamlogcatRunTest("cli-") {}

    // Replaces the file's text unless `append` is set. The follow tests depend on the difference:
    // appending grows the file that camlogcat is reading, while truncating would make it shorter
    // under the reader. The stream is closed on return, so the text has left its buffer before the
    // test's next step.
    static void write(const std::string& path, const std::string& text, bool append = false) {
        std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
        out << text;
    }
};

// The error at .300123 is the line that kMainLog repeats, and the last line has the same time as
// the last line of kCameraB, so one text serves both the mirror check and the order of equal
// times.
const char kCameraA[] =
        "2026-12-22 15:02:19.100000   200   201 I Pipe: a first\n"
        "2026-12-22 15:02:19.300123   200   201 E _K_QNN run: inference failed\n"
        "2026-12-22 15:02:19.500000   200   202 W Pipe: a last\n";
// The tag contains a space, so filter rules, column padding and JSON output are all tried with a
// tag that is not one word. The first line's pid and tid are equal, which lets a --tid filter pick
// it.
const char kCameraB[] =
        "2026-12-22 15:02:19.200000  1000  1000 D My Tag: b first\n"
        "2026-12-22 15:02:19.500000  1000  1001 I My Tag: b at the same time\n";
// Times here have no year and stop at milliseconds, unlike the camera files. The middle line is
// kCameraA's error, .300123 there and .300 here; pid 300 has no camera file at all.
const char kMainLog[] =
        "12-22 15:02:19.050   300   300 I QELCamLog: log redirect begin\n"
        "12-22 15:02:19.300   200   201 E _K_QNN run: inference failed\n"
        "12-22 15:02:19.400   300   300 E QELCamLog: remoteService null\n";

TEST_F(CamlogcatTest, MergesTheDefaultSourcesAndShowsAMirroredErrorOnce) {
    // The two names sort the wrong way round as text, "cameralog-1000" before "cameralog-200", so
    // the tie at .500000 shows whether files are ordered by the pid's number or by name.
    write(mCameraDir + "/cameralog-200.log", kCameraA);
    write(mCameraDir + "/cameralog-1000.log", kCameraB);
    write(mDir + "/main.log", kMainLog);
    // No source is named on the command line; folder and main log both come from these variables,
    // which also keeps the machine's own settings out of the result.
    const Process::Env env = {{"KESU_DEVICE_DIR", mDir}, {"KESU_MAIN_LOG", mDir + "/main.log"}};
    const Result result = run({}, env);
    EXPECT_EQ(result.status, 0) << result.err;
    // Three, two and three input lines give seven, not eight, because the error at .300 is in both
    // logs. The main log's copy is the one kept, and each line keeps the form of its source, with
    // or without a year.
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
    EXPECT_EQ(result.lines, expected);

    // Without the main log the camera copy of the error is the one shown.
    const Result camera = run({"--no-main-log"}, env);
    // The three lines of pid 200 and two of pid 1000 remain. The error is third again, now with
    // the camera file's microseconds and year.
    ASSERT_EQ(camera.lines.size(), 5u);
    EXPECT_EQ(camera.lines[2],
              "2026-12-22 15:02:19.300123   200   201 E _K_QNN run: inference failed");
}

// A file named twice, by another path or by --file and in a folder given too, is read once.
TEST_F(CamlogcatTest, AFileNamedTwiceIsReadOnce) {
    write(mCameraDir + "/cameralog-200.log", kCameraA);
    write(mDir + "/main.log", kMainLog);
    // A hard link is the same file under a second name with no link to resolve, so comparing
    // paths, even resolved ones, would not find the repetition.
    ASSERT_EQ(link((mDir + "/main.log").c_str(), (mDir + "/main-link.log").c_str()), 0);
    const Result once = run({"--dir", mCameraDir, "--main-log", mDir + "/main.log"});
    ASSERT_EQ(once.status, 0) << once.err;
    // Three camera lines and three main log lines, less the error that both contain. The count
    // makes sure that the comparison below is not between two empty results.
    ASSERT_EQ(once.lines.size(), 5u);
    // The camera file is named three times, through its folder, directly and by a path with "..",
    // and the main log twice. A second reading of either would add lines.
    const Result twice =
            run({"--dir", mCameraDir, "--file", mCameraDir + "/cameralog-200.log", "--file",
                 mCameraDir + "/../" + kesu::kCameraLogSubdir + "/cameralog-200.log", "--main-log",
                 mDir + "/main.log", "--main-log", mDir + "/main-link.log"});
    EXPECT_EQ(twice.status, 0) << twice.err;
    EXPECT_EQ(twice.lines, once.lines);
}

// A device's `-v time` main log has no thread id: its mirrored error still shows once.
TEST_F(CamlogcatTest, AMirroredErrorOfATimeFormatMainLogShowsOnce) {
    write(mDir + "/cam.log",
          "2026-12-22 15:02:19.300123   200   201 E _K_QNN run: inference failed\n"
          "2026-12-22 15:02:19.400000   200   201 E _K_QNN run: another\n");
    // In this format the number in brackets is the pid and there is no tid. Only the first line
    // mirrors a camera line; the second has the text "another" too, but pid 300 instead of 200 and
    // a time 90 ms earlier, so it must not hide the camera's line.
    write(mDir + "/main.log",
          "12-22 15:02:19.300 E/_K_QNN run(  200): inference failed\n"
          "12-22 15:02:19.310 E/_K_QNN run(  300): another\n");
    const Result result = run({"--file", mDir + "/cam.log", "--main-log", mDir + "/main.log"});
    EXPECT_EQ(result.status, 0) << result.err;
    // Four input lines give three: the pair at .300 becomes one, while both lines reading
    // "another" stay.
    const std::vector<std::string> expected = {
            "12-22 15:02:19.300 E/_K_QNN run(  200): inference failed",
            "12-22 15:02:19.310 E/_K_QNN run(  300): another",
            "2026-12-22 15:02:19.400000   200   201 E _K_QNN run: another",
    };
    EXPECT_EQ(result.lines, expected);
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
    // The rows pin some finer rules: repeated --tid options add up; -e matches the message text,
    // as "^remote" finds a line that starts with a date; a time may lack its year, and ".4" means
    // .400000; threadtime drops the year, cuts to milliseconds and pads the tag to eight
    // characters, so "My Tag" gets two spaces.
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
             {"12-22 15:02:19.500  1000  1001 I My Tag  : b at the same time"}},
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
        // Takes off the --no-main-log added just above when the case names a main log itself,
        // since the two would contradict each other. It relies on that option being the last one
        // pushed.
        if (std::find(args.begin(), args.end(), "--main-log") != args.end()) args.pop_back();
        const Result result = run(args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.lines, c.lines) << testing::PrintToString(c.args);
    }
}

TEST_F(CamlogcatTest, BadInputIsShownOrSkippedAndCounted) {
    const std::string file = mDir + "/bad.log";
    // The explicit lengths 8 and 55 are needed because a plain literal would end at its first NUL.
    // The 55 is the whole line: 44 bytes up to the message, "NUL", the NUL byte, "inside" and the
    // line feed. Changing that text means counting again, or the line is cut or reads past its
    // literal.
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
    // The three are the line with broken UTF-8, the one with a NUL inside and the torn last one.
    // The sentence that is no log line and the run of 20000 x are the two foreign lines counted
    // below.
    ASSERT_EQ(plain.lines.size(), 3u);
    // Plain output passes the invalid bytes 0xff and 0xfe through unchanged; the JSON run further
    // down replaces them.
    EXPECT_EQ(plain.lines[0],
              "2026-12-22 15:02:19.100000   200   201 I T: caf\xc3\xa9 \xff\xfe end");
    EXPECT_EQ(plain.lines[2], "2026-12-22 15:02:19.300000   200   201 W T: torn last li");
    EXPECT_NE(plain.err.find("2 foreign line(s) skipped"), std::string::npos) << plain.err;
    EXPECT_NE(plain.err.find("1 torn last line(s) shown"), std::string::npos) << plain.err;
    // 8 bytes at the start and 1000 in the middle make 1008. The NUL inside the message is not
    // among them: it is part of a line, not padding between lines.
    EXPECT_NE(plain.err.find("1008 NUL padding byte(s) skipped"), std::string::npos) << plain.err;

    const Result json = run({"--file", file, "--no-main-log", "-v", "json"});
    EXPECT_EQ(json.status, 0);
    ASSERT_EQ(json.lines.size(), 3u);
    // JSON must be valid UTF-8, so the two bad bytes become one replacement character each, while
    // the valid two-byte é before them is left alone.
    EXPECT_NE(json.lines[0].find("\"text\":\"caf\xc3\xa9 \\ufffd\\ufffd end\""), std::string::npos)
            << json.lines[0];
    EXPECT_NE(json.lines[1].find("\"text\":\"NUL\\u0000inside\""), std::string::npos);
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
    // The status tells two kinds of failure apart: 1 for a source that cannot be read, 2 for
    // arguments that make no sense. A missing main log named explicitly is an error even beside a
    // readable folder, and a missing default folder gets a hint about cameralogd instead of a bare
    // system error.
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
            {{"--dir", mCameraDir, "-t", "noon"}, {}, 2, "-t: not a count or a time: 'noon'"},
    };
    for (const Case& c : cases) {
        const Result result = run(c.args, c.env);
        EXPECT_EQ(result.status, c.status) << testing::PrintToString(c.args);
        // Messages are looked for as a part of the error text, so wording around them may change,
        // while the status has to match exactly.
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        // A failing call prints nothing on standard output, so a script that reads it never takes
        // part of a log for the whole.
        EXPECT_TRUE(result.lines.empty());
    }
    // An empty folder is no error: there is nothing to show yet.
    const Result empty = run({"--dir", mCameraDir, "--no-main-log"});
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
    // The shares are of five lines: one E is 20.00, two per tag are 40.00 and three of pid 200 are
    // 60.00. The line feeds around a row tie it to a whole output line, so that "200" cannot be
    // found inside another number, and the column widths are part of the check.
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
    // The second line ends in "par" without a line feed, as a file looks while its process is in
    // the middle of a write.
    write(mCameraDir + "/cameralog-10.log",
          "2026-12-22 15:02:19.100000    10    10 I T: before\n"
          "2026-12-22 15:02:19.150000    10    10 I T: par");
    auto process = start({"--follow", "--dir", mCameraDir, "--no-main-log"});
    ASSERT_TRUE(process);
    EXPECT_EQ(process->readLine(Millis(5000)),
              "2026-12-22 15:02:19.100000    10    10 I T: before");
    // The partial line waits for its line feed.
    EXPECT_EQ(process->readLine(Millis(300)), std::nullopt);
    // Appending completes the line held back since the start. It must come out once and whole,
    // which shows that the first part was kept or read again rather than dropped.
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
    // After the unlink this creates a different file under the old name. It has 50 bytes where the
    // old one had 53, so a reader that went on from its old position would find nothing new; the
    // line shows only if the replacement is noticed and read from its start.
    write(mCameraDir + "/cameralog-11.log", "2026-12-22 15:02:22.000000    11    11 I T: again\n");
    EXPECT_EQ(process->readLine(Millis(5000)), "2026-12-22 15:02:22.000000    11    11 I T: again");
    EXPECT_TRUE(process->running());
    // A stop signal ends it cleanly: it reads what is there once more, then reports
    // what it skipped.
    write(mCameraDir + "/cameralog-10.log",
          "junk\n2026-12-22 15:02:23.000000    10    10 I T: last\n", true);
    // The stop comes straight after the write, with no wait for the new line to show, so the
    // reading that follows the signal has to be able to pick it up. Status 0 means that the signal
    // was handled, not that it killed the program.
    EXPECT_EQ(process->stop(SIGTERM, Millis(5000)), 0);
    EXPECT_NE(process->errText().find("1 foreign line(s) skipped"), std::string::npos)
            << process->errText();
    // Read after the program has ended: what it wrote before its exit is still there for the test
    // to take.
    EXPECT_EQ(process->readLine(Millis(1000)), "2026-12-22 15:02:23.000000    10    10 I T: last");
}

// -f started before cameralogd made its folder says that it waits (no error), and shows
// the folder's files once it is there.
TEST_F(CamlogcatTest, FollowWaitsForTheFolderToBeMade) {
    // The folder exists from the fixture and has to go first. Removing it works only because this
    // test has not yet written anything into it.
    rmdir(mCameraDir.c_str());
    auto process = start({"--follow", "--no-main-log"},
                         {{"KESU_DEVICE_DIR", mDir}, {"KESU_MAIN_LOG", {}}});
    ASSERT_TRUE(process);
    // This pause does two things: it shows that nothing is printed while the folder is missing,
    // and it gives camlogcat time to find it missing. With the folder made at once, the notice
    // checked at the end might never be written.
    EXPECT_EQ(process->readLine(Millis(300)), std::nullopt);
    ASSERT_EQ(mkdir(mCameraDir.c_str(), 0700), 0);
    write(mCameraDir + "/cameralog-10.log", "2026-12-22 15:02:19.000000    10    10 I T: made\n");
    EXPECT_EQ(process->readLine(Millis(5000)), "2026-12-22 15:02:19.000000    10    10 I T: made");
    EXPECT_EQ(process->stop(SIGTERM, Millis(5000)), 0);
    // The whole error text is compared, so the notice has to appear once, not once per round of
    // waiting, and nothing else may follow it at the stop.
    EXPECT_EQ(process->errText(), "camlogcat: no camera log folder " + mCameraDir +
                                          " yet; waiting for cameralogd to make it\n");
}

// A line caught half-written while followed waits for its line feed: a later round that
// reads the file again (proved by a line of another file that was written after it) shows
// nothing of it, and the whole line shows once it is complete.
TEST_F(CamlogcatTest, FollowNeverShowsTheTailOfALineBeingWritten) {
    // Both files exist, empty, before the start, so the rounds below test growth of files already
    // followed and not the finding of new ones.
    write(mCameraDir + "/cameralog-10.log", "");
    write(mCameraDir + "/cameralog-11.log", "");
    auto process = start({"--follow", "--dir", mCameraDir, "--no-main-log"});
    ASSERT_TRUE(process);
    // Three rounds, so that a held part left over from one line would spoil the next. The round
    // number becomes the last digit of the seconds, 15:02:20 to 15:02:22, and part of the text, so
    // a line from the wrong round cannot pass.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string stamp = "2026-12-22 15:02:2" + std::to_string(round);
        // The order of these two writes is the point: the unfinished line goes in before the
        // marker. Swapped, the marker could show before the part was in the file, and the check
        // would prove nothing.
        write(mCameraDir + "/cameralog-10.log", stamp + ".100000    10    10 I T: par", true);
        write(mCameraDir + "/cameralog-11.log",
              stamp + ".200000    11    11 I T: marker " + std::to_string(round) + "\n", true);
        // The next line out must be the marker. A tail such as "par" shown on its own would come
        // here instead and fail the comparison.
        EXPECT_EQ(process->readLine(Millis(5000)),
                  stamp + ".200000    11    11 I T: marker " + std::to_string(round));
        write(mCameraDir + "/cameralog-10.log", "tial " + std::to_string(round) + "\n", true);
        // This line is stamped .100000 but comes after the marker's .200000: while following, a
        // line that is finished late is shown late, and later lines do not wait for it.
        EXPECT_EQ(process->readLine(Millis(5000)),
                  stamp + ".100000    10    10 I T: partial " + std::to_string(round));
    }
    EXPECT_EQ(process->stop(SIGTERM, Millis(5000)), 0);
    // Nothing is left over at the end, so no line was shown a second time when the files were read
    // once more at the stop.
    EXPECT_EQ(process->readLine(Millis(500)), std::nullopt);
}

// A process's text in pieces: read in piece order (also where their times are equal), and
// a piece that appears while following is read too. Names that are not pieces are not.
TEST_F(CamlogcatTest, ReadsAProcessPiecesInOrder) {
    // The lines of pid 10's pieces share one time stamp, so sorting by time cannot put them right;
    // only the piece order can.
    const std::string same = "2026-12-22 15:02:19.100000    10    10 I T: ";
    // The pieces are written out of order on purpose, 2, 0, 1, so the order of creation gives no
    // help. Piece 0 has the plain name, and later ones carry a six-digit number; "p1" does not and
    // is passed over.
    write(mCameraDir + "/cameralog-10.p000002.log", same + "third\n");
    write(mCameraDir + "/cameralog-10.log", same + "first\n");
    write(mCameraDir + "/cameralog-10.p000001.log", same + "second\n");
    write(mCameraDir + "/cameralog-10.p1.log", same + "not a piece\n");
    // Pid 9 has the same time and is expected first: 9 is below 10 as a number, though
    // "cameralog-9" sorts after "cameralog-10" as text.
    const std::string nine = "2026-12-22 15:02:19.100000     9     9 I T: pid 9";
    write(mCameraDir + "/cameralog-9.log", nine + "\n");
    const Result result = run({"--dir", mCameraDir, "--no-main-log"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.lines,
              (std::vector<std::string>{nine, same + "first", same + "second", same + "third"}));

    // The --pid filter keeps out pid 9's line, so the lines read below start with the first piece.
    auto process = start({"--follow", "--dir", mCameraDir, "--no-main-log", "--pid", "10"});
    ASSERT_TRUE(process);
    for (const char* text : {"first", "second", "third"})
        EXPECT_EQ(process->readLine(Millis(5000)), same + text);
    write(mCameraDir + "/cameralog-10.p000003.log",
          "2026-12-22 15:02:20.000000    10    10 I T: fourth\n");
    EXPECT_EQ(process->readLine(Millis(5000)),
              "2026-12-22 15:02:20.000000    10    10 I T: fourth");
    EXPECT_EQ(process->stop(SIGTERM, Millis(5000)), 0);
}

// A file cut while camlogcat reads it (its output is not read, so it waits mid-file): what
// it read stays shown, whole lines only, and the rest ends that file with a note.
TEST_F(CamlogcatTest, AFileCutWhileItIsReadEndsThereWithANote) {
    const std::string path = mDir + "/cut.log";
    std::string text;
    // At least 32 MiB of numbered lines, far more than a pipe holds, so camlogcat has to stop in
    // mid-file while nobody reads its output. The number in each line makes a gap or a repetition
    // visible in the comparison at the end.
    for (int i = 0; text.size() < (32u << 20); ++i)
        text += "2026-12-22 15:02:19.000000   200   201 I T: line " + std::to_string(i) +
                std::string(60, 'x') + "\n";
    write(path, text);
    auto process = start({"--file", path, "--no-main-log"});
    ASSERT_TRUE(process);
    // One line read shows that the file is open and being printed. The sleep after it lets the
    // output fill up, so that the cut falls into the middle of the reading.
    ASSERT_TRUE(process->readLine(Millis(5000)));
    std::this_thread::sleep_for(Millis(300));
    // 1000 bytes is far behind the point already read, so the next read finds the file's end
    // before the reader's position.
    ASSERT_EQ(truncate(path.c_str(), 1000), 0);
    // Starts with the first line, which the check above already took from the output; without it
    // the comparison would be one line off.
    std::string shown = text.substr(0, text.find('\n') + 1);
    while (auto line = process->readLine(Millis(10000)))
        shown += *line + "\n";
    EXPECT_EQ(process->wait(Millis(10000)), 0) << process->errText();
    // Had the whole file been read before the cut, the prefix check below would pass without
    // testing anything. This makes sure that text is really missing.
    EXPECT_LT(shown.size(), text.size());
    // Lines are put back together with their line feeds, so a line torn at the cut would differ
    // from the original at its end.
    EXPECT_EQ(shown, text.substr(0, shown.size())) << "a prefix of whole lines";
    EXPECT_NE(process->errText().find(path + ": got shorter while it was read"), std::string::npos)
            << process->errText();
}

// Many more files than the descriptor limit allows open at once are all read.
TEST_F(CamlogcatTest, ReadsMoreFilesThanTheDescriptorLimit) {
    // 300 files against the limit of 64 descriptors set in the shell command below. Each file has
    // one line, so the number of lines shown is the number of files read.
    constexpr int kFiles = 300;
    for (int pid = 1; pid <= kFiles; ++pid)
        write(mCameraDir + "/cameralog-" + std::to_string(pid) + ".log",
              "2026-12-22 15:02:19.000000 " + std::to_string(pid) + " 1 I T: x\n");
    // The shell's ulimit lowers the soft and the hard limit before camlogcat starts.
    auto process = Process::start(
            {"/bin/sh", "-c", "ulimit -n 64 && exec \"$0\" --no-main-log --dir \"$1\"",
             binDir() + "/camlogcat", mCameraDir},
            mDir + "/stderr");
    // The program and the folder reach the shell as $0 and $1, so their paths need no quoting
    // inside the script. The exec puts camlogcat in the shell's place, so the status waited for
    // below is its own.
    ASSERT_TRUE(process);
    int lines = 0;
    while (process->readLine(Millis(10000)))
        ++lines;
    EXPECT_EQ(process->wait(Millis(10000)), 0) << process->errText();
    EXPECT_EQ(lines, kFiles) << process->errText();
}

// A line far longer than the 64 MiB "not a log" bound, from a pipe: its skipped rest
// belongs to a line, so the lines after it are read, as they are from a regular file.
TEST_F(CamlogcatTest, APipeGoesOnAfterALineLongerThanTheNoLineBound) {
    // Stops two digits short of the microseconds; the callers add them. "01", "02" and "10" to
    // "12" give rising times, so the order sent is also the order by time.
    const std::string prefix = "2026-12-22 15:02:19.0000";
    auto piped = start({"--file", "-", "--no-main-log"});
    ASSERT_TRUE(piped);
    // Sending needs its own thread: 70 MiB do not fit into a pipe, and camlogcat may stop reading
    // while its output waits for the test. Sending and reading in one thread could leave both
    // sides waiting for each other.
    std::thread sender([&] {
        piped->send(prefix + "01     5     5 I F: before");
        piped->send(prefix + "02     5     5 I F: " + std::string(70 << 20, 'c'));
        for (int i = 0; i < 3; ++i)
            piped->send(prefix + "1" + std::to_string(i) + "     5     5 I F: after " +
                        std::to_string(i));
        // Ends the input. Without it camlogcat would wait for more, and the reading loop below
        // would run into its time limit instead of the end of the output.
        piped->closeInput();
    });
    std::vector<std::string> texts;
    // Keeps 60 characters of a line, so a failed comparison does not print a giant one. The part
    // before the message takes 44, which leaves 16 letters c of the long line; the other lines
    // have at most 51 characters and stay whole.
    while (auto line = piped->readLine(Millis(30000)))
        texts.push_back(line->size() > 60 ? line->substr(0, 60) : *line);
    // The thread uses `piped` and `prefix` by reference and has to be joined before they go; a
    // std::thread destroyed while still joinable ends the whole program.
    sender.join();
    EXPECT_EQ(piped->wait(Millis(10000)), 0);
    const std::vector<std::string> expected = {
            prefix + "01     5     5 I F: before",
            (prefix + "02     5     5 I F: " + std::string(60, 'c')).substr(0, 60),
            prefix + "10     5     5 I F: after 0",
            prefix + "11     5     5 I F: after 1",
            prefix + "12     5     5 I F: after 2",
    };
    EXPECT_EQ(texts, expected);
    // This is the note with which camlogcat gives up on input that holds no log line. Its absence
    // shows that the long line was counted as a line.
    EXPECT_EQ(piped->errText().find("not read further"), std::string::npos) << piped->errText();
}

// Standard input, an endless device and binary input: each ends with a note, and memory
// stays bounded: each child's peak resident set stays far below the 64 MiB that
// camlogcat reads of such an input before it gives up on it.
TEST_F(CamlogcatTest, EndlessAndBinaryInputEndsWithBoundedMemory) {
    // The two devices fail in different ways: /dev/zero never has a line feed, while /dev/urandom
    // has many but no log line between them. Neither ends by itself, so the wait below succeeds
    // only if camlogcat stops on its own.
    for (const char* device : {"/dev/zero", "/dev/urandom"}) {
        SCOPED_TRACE(device);
        auto process = start({"--file", device, "--no-main-log"});
        ASSERT_TRUE(process);
        EXPECT_EQ(process->wait(Millis(60000)), 0) << process->errText();
        EXPECT_NE(process->errText().find(std::string(device) +
                                          ": no log line in 64 MiB; not read further"),
                  std::string::npos)
                << process->errText();
        // Guards the upper bound that follows: a peak that could not be measured and came back as
        // 0 would pass it without meaning anything.
        EXPECT_GT(process->peakRssKb(), 0);
#if !defined(__SANITIZE_ADDRESS__)
        // A child's peak counts what it took over at the fork; under AddressSanitizer the
        // test program's own quarantine makes that hundreds of MiB once earlier cases ran.
        EXPECT_LT(process->peakRssKb(), 48 * 1024) << "KiB at the peak";
#endif
    }
    // A pipe's lines show as they come, before its end.
    auto piped = start({"-", "--no-main-log", "-v", "threadtime"});
    ASSERT_TRUE(piped);
    // The input stays open here, so the line read next cannot have been released by an end of
    // input.
    piped->send("2026-12-22 15:02:19.000000    10    11 I T: as it comes");
    EXPECT_EQ(piped->readLine(Millis(5000)),
              "12-22 15:02:19.000    10    11 I T       : as it comes");
    // The long line is sent while its output is read: a pipe's lines are written out as
    // they come, so camlogcat may wait on its output as the test waits on its input.
    std::thread sender([&] {
        piped->send("2026-12-22 15:02:19.100000    10    11 I T: from a pipe");
        piped->send("2026-12-22 15:02:19.200000    10    11 I T: " + std::string(3 << 20, 'x'));
        piped->closeInput();
    });
    EXPECT_EQ(piped->readLine(Millis(5000)),
              "12-22 15:02:19.100    10    11 I T       : from a pipe");
    // The 1 MiB limit counts the line as it came in, with its 44 bytes of date, pid, tid, priority
    // and tag. That leaves 1048576 - 44 = 1048532 letters of the message, although the threadtime
    // form printed here has a start of another width.
    EXPECT_EQ(piped->readLine(Millis(5000)),
              "12-22 15:02:19.200    10    11 I T       : " + std::string((1 << 20) - 44, 'x') +
                      " [camlogcat: line cut at 1 MiB]");
    sender.join();
    EXPECT_EQ(piped->wait(Millis(5000)), 0);
    EXPECT_NE(piped->errText().find("1 line(s) longer than 1 MiB cut"), std::string::npos)
            << piped->errText();
}

// A device's main log as logcat writes it, and logcat's -t, -m and -b.
TEST_F(CamlogcatTest, ReadsADeviceMainLogWithLogcatsOptions) {
    write(mCameraDir + "/cameralog-10.log",
          "2026-12-22 15:02:19.100000    10    10 I Cam: c1\n"
          "2026-12-22 15:02:19.300000    10    10 I Cam: c2\n");
    // Besides the banners, these lines carry a time zone and a user column that camera lines lack.
    // The times interleave with the camera file's: .05, .1, .2, .3, .4.
    write(mDir + "/main.log",
          "--------- beginning of main\n"
          "2026-12-22 15:02:19.050000 +0100 u0_a1    20    21 I Main: m1\n"
          "2026-12-22 15:02:19.200000 +0100 u0_a1    20    21 W Main: m2\n"
          "--------- beginning of system\n"
          "2026-12-22 15:02:19.400000 +0100 u0_a1    20    21 E Main: m3\n");
    const std::vector<std::string> sources = {
            "--dir", mCameraDir, "--main-log", mDir + "/main.log", "-v", "threadtime"};
    // Runs camlogcat on the fixed sources plus `extra` and reduces each line to its last word, m1
    // to m3 or c1 and c2, so the checks below compare only which lines came and in what order.
    // This works because each message is a single word.
    auto texts = [&](std::vector<std::string> extra) {
        extra.insert(extra.begin(), sources.begin(), sources.end());
        const Result result = run(extra);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "") << "banners are skipped quietly";
        std::vector<std::string> out;
        for (const std::string& line : result.lines)
            out.push_back(line.substr(line.rfind(' ') + 1));
        return out;
    };
    // The +0100 is not applied to the time: if it were, the main log's lines would be an hour away
    // from the camera's and could not alternate with them.
    EXPECT_EQ(texts({}), (std::vector<std::string>{"m1", "c1", "m2", "c2", "m3"}));
    // A count after -t takes the newest lines and -m the first ones. Given a time, as further
    // down, -t starts there instead: .250 lies between m2 and c2.
    EXPECT_EQ(texts({"-t", "2"}), (std::vector<std::string>{"c2", "m3"}));
    EXPECT_EQ(texts({"-m", "2"}), (std::vector<std::string>{"m1", "c1"}));
    EXPECT_EQ(texts({"-b", "camera"}), (std::vector<std::string>{"c1", "c2"}));
    EXPECT_EQ(texts({"-b", "main"}), (std::vector<std::string>{"m1", "m2", "m3"}));
    EXPECT_EQ(texts({"-t", "12-22 15:02:19.250"}), (std::vector<std::string>{"c2", "m3"}));
    // The filter comes before the count. The newest line of all is m3, of pid 20; taking it first
    // and then filtering would leave nothing.
    EXPECT_EQ(texts({"--pid", "10", "-t", "1"}), std::vector<std::string>{"c2"});
    // The time given is about 5 s after the lines, and c2 at 19.300 is in while m2 at 19.200 is
    // out. So the default reach goes back to 19.250, which is 5 s.
    EXPECT_EQ(texts({"--around", "2026-12-22 15:02:24.250"}),
              (std::vector<std::string>{"c2", "m3"}));
    // With no filter rule on the command line the variable supplies them: "Cam:S" silences the
    // only tag in the folder.
    const Result tags =
            run({"--dir", mCameraDir, "--no-main-log"}, {{"ANDROID_LOG_TAGS", "Cam:S *:V"}});
    EXPECT_TRUE(tags.lines.empty());
    const Result cleared = run({"-c"});
    EXPECT_EQ(cleared.status, 2);
    EXPECT_NE(cleared.err.find("-c clears a device's log buffer"), std::string::npos);
    // One line, not the usage text.
    EXPECT_EQ(std::count(cleared.err.begin(), cleared.err.end(), '\n'), 1) << cleared.err;
}

// --health over a camera file, a main log and cameralogd's log: the lines that fell back,
// what the folder limit removed, bytes lost, refused hand-backs and files give the verdict;
// a hand-back that the process kept, a write that failed and came back, and a refusal of a
// buffer saved already (its answer lost) do not.
TEST_F(CamlogcatTest, HealthNamesWhatIsWhere) {
    // Pid 10's camera lines at .1 and .9 enclose the two lines in the main log at .4 and .5, so
    // its text left the camera log and came back, which the view reports as one span.
    write(mCameraDir + "/cameralog-10.log",
          "2026-12-22 15:02:19.100000    10    10 I Cam: c1\n"
          "2026-12-22 15:02:19.900000    10    10 I Cam: c2\n");
    write(mCameraDir + "/cameralog-12.log", "2026-12-22 15:02:19.100000    12    12 I Cam: x\n");
    write(mDir + "/main.log",
          "12-22 15:02:19.000000    10    10 I QELCamLog: log redirect begin\n"
          "12-22 15:02:19.400000    10    10 I Cam: fell back 1\n"
          "12-22 15:02:19.500000    10    10 I Cam: fell back 2\n");
    // Pids 13 and 17 get a camera line each, while 11, 14, 15 and 16 have no file and are known
    // from cameralogd's log alone; the view has to list those too, with "no line".
    write(mCameraDir + "/cameralog-13.log", "2026-12-22 15:02:19.200000    13    13 I Cam: y\n");
    write(mCameraDir + "/cameralog-17.log", "2026-12-22 15:02:19.300000    17    17 I Cam: z\n");
    // The totals expected below come from here: two "ready" lines are two starts and one restart,
    // SIGTERM one stop, pids 16 and 17 the two refusals, pid 14's 300 bytes the loss. The 900
    // bytes whose writes failed meanwhile are not added, because writing came back.
    write(mDir + "/cameralogd.err",
          "cameralogd: ready\n"
          "cameralogd: cannot write /x/cameralog/cameralog-13.log: No space left on device; "
          "text is kept unsaved until writing works again\n"
          "cameralogd: pid 13: buffer 4 could not be saved; answered so that the process keeps "
          "it and offers it again\n"
          "cameralogd: pid 14: 300 bytes of a finished buffer could not be written and are lost\n"
          "cameralogd: writing again in /x/cameralog; writes of 900 bytes had failed meanwhile\n"
          "cameralogd: refusing /x/cameralog/cameralog-15.log: not a regular file; its "
          "process's text goes on in a fresh piece\n"
          "cameralogd: refused a hand-back of buffer 2 from pid 16: no earlier run handed out "
          "that buffer\n"
          "cameralogd: refused a hand-back of buffer 3 from pid 17: that buffer was taken back "
          "already; its text is saved\n"
          "cameralogd: folder limit 8192 bytes, in the last episode: removed 3 piece(s), 12288 "
          "bytes, oldest first: pid 11 pieces 0-1, pid 14 piece 0\n"
          "cameralogd: SIGTERM: saved 1 held buffer(s), 10 bytes in /x; exiting\n"
          "cameralogd: ready\n"
          "cameralogd: the last run handed out 1 buffer(s) still held; their hand-backs save the "
          "rest\n");
    const Result result = run({"--dir", mCameraDir, "--main-log", mDir + "/main.log",
                               "--daemon-log", mDir + "/cameralogd.err", "--health"});
    EXPECT_EQ(result.status, 0) << result.err;
    std::string all;
    for (const std::string& line : result.lines)
        all += line + "\n";
    // The entries for pids 11 to 17 run from the pid to the verdict in one string, so that a line
    // from another pid, an extra line or a changed order inside a block fails. The three removed
    // pieces are split as two for pid 11 and one for pid 14.
    for (const char* expected :
         {"cameralogd: 2 start(s), 1 restart(s), 1 stop(s), 0 hand-over(s) of buffers of an "
          "earlier run, 2 refused hand-back(s), 3 piece(s) (12288 bytes) removed by the folder "
          "limit, 300 bytes lost\n",
          "    the last run handed out 1 buffer(s) still held",
          "    folder limit 8192 bytes, in the last episode: removed 3 piece(s)", "pid 10\n",
          "fell back to the main log: 2 line(s) in 1 span(s)",
          "verdict: lost: 0; 2 line(s) in the main log from 2026-12-22 15:02:19.400000 to "
          "2026-12-22 15:02:19.500000\n",
          "pid 11\n  camera log: no line\n  folder limit: 2 piece(s) removed (pieces 0-1)\n"
          "  verdict: lost: an unknown number of line(s) in 2 piece(s), removed by the folder "
          "limit\n",
          "pid 12\n  camera log: 1 line(s) from 2026-12-22 15:02:19.100000 to "
          "2026-12-22 15:02:19.100000\n  verdict: lost: 0\n",
          "pid 13\n  camera log: 1 line(s) from 2026-12-22 15:02:19.200000 to "
          "2026-12-22 15:02:19.200000\n  writes failed: cameralog-13.log: No space left on "
          "device\n  hand-backs not saved at once: 1 (the process kept the buffer and offered it "
          "again)\n  verdict: lost: 0\n",
          "pid 14\n  camera log: no line\n  folder limit: 1 piece(s) removed (piece 0)\n  lost: "
          "300 bytes of finished buffers could not be written\n  verdict: lost: an unknown "
          "number of line(s) in 1 piece(s), removed by the folder limit; the lines of 300 bytes, "
          "never saved because the folder could not be written\n",
          "pid 15\n  camera log: no line\n  file refused: cameralog-15.log (not a regular "
          "file); the text went on in a fresh piece\n  verdict: lost: 0; text after the refused "
          "cameralog-15.log is in a fresh piece\n",
          "pid 16\n  camera log: no line\n  hand-backs refused: 1 (no earlier run handed out "
          "that buffer)\n  verdict: lost: the lines of 1 refused hand-back(s), never saved because "
          "the hand-back was refused, and no copy of them in the main log\n",
          "pid 17\n  camera log: 1 line(s) from 2026-12-22 15:02:19.300000 to "
          "2026-12-22 15:02:19.300000\n  hand-backs refused: 1 (that buffer was taken back "
          "already; its text is saved)\n  verdict: lost: 0; 1 refused hand-back(s) of buffers "
          "saved already "
          "(the answer to an earlier hand-back was lost)\n"}) {
        EXPECT_NE(all.find(expected), std::string::npos) << expected << "\n---\n" << all;
    }
    EXPECT_EQ(all.find("I Cam: c1"), std::string::npos) << "no lines, only the view";
}

// The merged view and the health view over the same camera log and main log: the copied
// lines of held buffers that one shows once, from the camera log, are those the other
// counts as also in the camera log.
struct HeldCopyCase {
    const char* name;
    std::string camera;
    std::string mainLog;
    // The number both views have to report for the same two files. The case fails if either view
    // differs from it, even if the other agrees.
    long alsoInCamera;
    // The start of the health view's verdict.
    const char* verdict = "lost: 0;";
};

// GoogleTest finds this by the type's namespace and uses it to name the parameter in messages;
// without it a failure would show the struct as raw bytes.
void PrintTo(const HeldCopyCase& c, std::ostream* os) {
    *os << c.name;
}

// WithParamInterface adds the parameter to a fixture that is a testing::Test already;
// TestWithParam would bring in a second one.
class HeldCopyViewsTest : public CamlogcatTest, public testing::WithParamInterface<HeldCopyCase> {};

// The number in front of `after` in `text`, or -1.
long numberBefore(const std::string& text, const std::string& after) {
    // Finds the first place of `after` and walks back over the digits before it: in "12 line(s)"
    // with after = " line(s)" it stops at the 1 and returns 12. A phrase that is absent, or has no
    // digit right before it, gives -1, so a missing report cannot be taken for a count of 0.
    size_t end = text.find(after);
    if (end == std::string::npos) return -1;
    size_t start = end;
    while (start > 0 && isdigit(static_cast<unsigned char>(text[start - 1])))
        --start;
    return start == end ? -1 : std::stol(text.substr(start, end - start));
}

TEST_P(HeldCopyViewsTest, AgreeOnTheLinesInBothLogs) {
    const HeldCopyCase& c = GetParam();
    write(mDir + "/cam.log", c.camera);
    write(mDir + "/main.log", c.mainLog);
    const std::vector<std::string> sources = {"--file", mDir + "/cam.log", "--main-log",
                                              mDir + "/main.log"};
    const Result merged = run(sources);
    ASSERT_EQ(merged.status, 0) << merged.err;
    std::vector<std::string> args = sources;
    args.push_back("--health");
    const Result health = run(args);
    ASSERT_EQ(health.status, 0) << health.err;
    std::string view;
    for (const std::string& line : health.lines)
        view += line + "\n";
    const long shownOnce =
            numberBefore(merged.err, " line(s) copied from a held buffer shown once");
    // -1, no such note, counts as 0 here, since the merged view may leave the note out when
    // nothing was shown once. The health view below gets no such allowance: its sentence has to be
    // there.
    EXPECT_EQ(std::max(shownOnce, 0L), c.alsoInCamera) << merged.err;
    EXPECT_EQ(numberBefore(view, " of them also in the camera log, "), c.alsoInCamera) << view;
    EXPECT_NE(view.find(std::string("  verdict: ") + c.verdict), std::string::npos) << view;
}

// Announces three lines. That number lets the health view tell how many are missing when no end
// line follows: with two copied lines after it, 3 - 2 = 1.
constexpr char kCopyStart[] =
        "12-22 15:02:19.300000   200   201 W QELCamLog: camera log buffer 3: no service took it "
        "back; copying its 3 lines to the main log\n";
// Stamped after the three copies at .300100 to .300300, so it closes the copy in time order as
// well. The cases of a killed process leave it out.
constexpr char kCopyEnd[] =
        "12-22 15:02:19.300400   200   201 W QELCamLog: camera log buffer 3: copied 3 lines to "
        "the main log\n";

// A copied line carries the time of the copy, .3001 and later, not the camera's .1 or .2, so the
// two can be matched by pid, tid, priority, tag and text but not by time. The order counts as
// well, and one camera line accounts for one copy at most, as the last case shows. Case names
// become part of the test names and may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
        Cases, HeldCopyViewsTest,
        testing::Values(
                HeldCopyCase{"TwoOfThreeSaved",
                             "2026-12-22 15:02:19.100000   200   201 I Pipe: a\n"
                             "2026-12-22 15:02:19.200000   200   201 I Pipe: b\n",
                             std::string(kCopyStart)
                                     .append("12-22 15:02:19.300100   200   201 I Pipe: a\n"
                                             "12-22 15:02:19.300200   200   201 I Pipe: b\n"
                                             "12-22 15:02:19.300300   200   201 I Pipe: c\n")
                                     .append(kCopyEnd),
                             2},
                // The process was killed while it copied: no end line.
                HeldCopyCase{"CutShortByAKill",
                             "2026-12-22 15:02:19.100000   200   201 I Pipe: a\n"
                             "2026-12-22 15:02:19.200000   200   201 I Pipe: b\n",
                             std::string(kCopyStart)
                                     .append("12-22 15:02:19.300100   200   201 I Pipe: a\n"
                                             "12-22 15:02:19.300200   200   201 I Pipe: b\n"),
                             2,
                             // Every line written was saved: the third may have been too.
                             "lost: up to 1 line(s) of a held buffer whose copy to the main log "
                             "was cut short at 2026-12-22 15:02:19.300200 (the process ended "
                             "during it), unless the service saved them before it went;"},
                // Killed after a line the service never saved: the rest is lost for sure.
                HeldCopyCase{"CutShortPastTheSavedPart",
                             "2026-12-22 15:02:19.100000   200   201 I Pipe: a\n",
                             std::string(kCopyStart)
                                     .append("12-22 15:02:19.300100   200   201 I Pipe: a\n"
                                             "12-22 15:02:19.300200   200   201 I Pipe: b\n"),
                             1,
                             "lost: 1 line(s) of a held buffer whose copy to the main log was "
                             "cut short at 2026-12-22 15:02:19.300200 (the process ended during "
                             "it);"},
                // A camera error that the library mirrors is never copied.
                HeldCopyCase{"MirroredErrorBetween",
                             "2026-12-22 15:02:19.100000   200   201 I Pipe: a\n"
                             "2026-12-22 15:02:19.200000   200   201 E EDEN: npu timeout\n",
                             std::string(kCopyStart)
                                     .append("12-22 15:02:19.300100   200   201 I Pipe: a\n"
                                             "12-22 15:02:19.300200   200   201 I Pipe: b\n"
                                             "12-22 15:02:19.300300   200   201 I Pipe: c\n")
                                     .append(kCopyEnd),
                             1},
                // Two copies of one line: the camera line before the first is not the
                // second's.
                HeldCopyCase{"ALaterCopyOfTheSameLine",
                             "2026-12-22 15:02:19.100000   200   201 I Pipe: a\n",
                             "12-22 15:02:19.300000   200   201 W QELCamLog: camera log buffer 3: "
                             "no service took it back; copying its 1 lines to the main log\n"
                             "12-22 15:02:19.300100   200   201 I Pipe: a\n"
                             "12-22 15:02:19.300200   200   201 W QELCamLog: camera log buffer 3: "
                             "copied 1 lines to the main log\n"
                             "12-22 15:02:19.400000   200   201 W QELCamLog: camera log buffer 4: "
                             "no service took it back; copying its 1 lines to the main log\n"
                             "12-22 15:02:19.400100   200   201 I Pipe: a\n"
                             "12-22 15:02:19.400200   200   201 W QELCamLog: camera log buffer 4: "
                             "copied 1 lines to the main log\n",
                             1}),
        [](const testing::TestParamInfo<HeldCopyCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kesu::test
