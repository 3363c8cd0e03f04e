// The built camlogcat on what a device gives (main logs in each of logcat's layouts, CRLF,
// gzip, rotation sets, bugreports) and with logcat's own options (-v, -f FILE, -D, --uid,
// -e, following a served folder by default); each line shown once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#if KESU_CAMLOGCAT_LIBZIP
#include <zip.h>
#endif
#if KESU_CAMLOGCAT_ZLIB
#include <zlib.h>
#endif

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "camlogcat_run_fixture.h"
#include "e2e/process.h"
#include "fixtures/test_env.h"
#include "kesu/camera_log_files.h"

namespace kesu::test {
namespace {

// One record, written in each layout as logcat's formats print it.
struct Record {
    int pid;
    int tid;
    char priority;
    std::string tag;
    std::string text;
    int millis;  // of 01-04 02:45:11
};

// The field cases: a tag with a blank, one with a colon, an empty text, a 7-digit pid,
// non-ASCII text and "): " inside the text.
const std::vector<Record> kRecords = {
        {493, 494, 'I', "My Tag", "a (b): c", 100},
        {1234567, 1234568, 'W', "a:b", "", 200},
        {493, 495, 'E', "EDEN", "npu Bild \xc3\xbc", 300},
        {493, 494, 'D', "Cam", "frame 1 false", 400},
};

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
    char text[512];
    va_list args;
    va_start(args, pattern);
    vsnprintf(text, sizeof(text), pattern, args);
    va_end(args);
    return text;
}

std::string timeOf(const Record& r) {
    return format("01-04 02:45:11.%03d", r.millis);
}

std::string inLayout(const std::string& layout, const std::vector<Record>& records,
                     const char* lineEnd = "\n") {
    std::string out = "--------- beginning of main" + std::string(lineEnd);
    for (const Record& r : records) {
        const char* tag = r.tag.c_str();
        const char* text = r.text.c_str();
        std::string line;
        if (layout == "threadtime") {
            line = format("%s %5d %5d %c %-8s: %s", timeOf(r).c_str(), r.pid, r.tid, r.priority,
                          tag, text);
        } else if (layout == "threadtime,usec,year,zone,uid") {
            line = format("2027-%s000 +0100  1000 %5d %5d %c %-8s: %s", timeOf(r).c_str(), r.pid,
                          r.tid, r.priority, tag, text);
        } else if (layout == "threadtime,color") {
            line = format("\x1b[38;5;%dm%s %5d %5d %c %-8s: %s\x1b[0m", 40 + r.millis / 100,
                          timeOf(r).c_str(), r.pid, r.tid, r.priority, tag, text);
        } else if (layout == "time") {
            line = format("%s %c/%-8s(%5d): %s", timeOf(r).c_str(), r.priority, tag, r.pid, text);
        } else if (layout == "long") {
            line = format("[ %s %5d:%5d %c/%-8s ]\n%s\n", timeOf(r).c_str(), r.pid, r.tid,
                          r.priority, tag, text);
        } else if (layout == "brief") {
            line = format("%c/%-8s(%5d): %s", r.priority, tag, r.pid, text);
        } else if (layout == "process") {
            line = format("%c(%5d) %s  (%s)", r.priority, r.pid, text, tag);
        } else if (layout == "tag") {
            line = format("%c/%-8s: %s", r.priority, tag, text);
        } else if (layout == "thread") {
            line = format("%c(%5d:%5d) %s", r.priority, r.pid, r.tid, text);
        }
        out += line + lineEnd;
    }
    return out;
}

// Without $KESU_MAIN_LOG: each test names the main logs it reads.
class LogcatTest : public CamlogcatRunTest {
  protected:
    LogcatTest() : CamlogcatRunTest("logcat-", {{"KESU_MAIN_LOG", {}}}) {}

    // Written with a modification time of 2027-01-04 12:00 local time, so that a time
    // without a year reads as 2027 (or 2026 when it would be past that).
    static void write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        setChanged(path);
    }
    static void setChanged(const std::string& path) {
        struct tm local {};
        local.tm_year = 2027 - 1900;
        local.tm_mon = 0;
        local.tm_mday = 4;
        local.tm_hour = 12;
        local.tm_isdst = -1;
        const struct timeval times[2] = {{mktime(&local), 0}, {mktime(&local), 0}};
        utimes(path.c_str(), times);
    }
};

// Every layout gives the same records: the fields each layout carries, each one whole.
TEST_F(LogcatTest, EveryLayoutReadsTheSameRecords) {
    std::vector<std::string> brief;
    for (const Record& r : kRecords) {
        brief.push_back(
                format("%c/%-8s(%5d): %s", r.priority, r.tag.c_str(), r.pid, r.text.c_str()));
    }
    for (const char* layout : {"threadtime", "threadtime,usec,year,zone,uid", "threadtime,color",
                               "time", "long", "brief", "process"}) {
        SCOPED_TRACE(layout);
        const std::string path = mDir + "/main.txt";
        write(path, inLayout(layout, kRecords));
        const Result result = run({"--main-log", path, "-b", "main", "-v", "brief", "-d"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.lines, brief);
        EXPECT_EQ(result.err.find("foreign"), std::string::npos) << result.err;
    }
    // The layouts with fewer fields: the ones they carry.
    const std::string path = mDir + "/main.txt";
    write(path, inLayout("thread", kRecords));
    Result result = run({"--main-log", path, "-b", "main", "-v", "thread", "-d"});
    ASSERT_EQ(result.lines.size(), kRecords.size()) << result.err;
    EXPECT_EQ(result.lines[1], "W(1234567:1234568) ");
    write(path, inLayout("tag", kRecords));
    result = run({"--main-log", path, "-b", "main", "-v", "tag", "-d"});
    ASSERT_EQ(result.lines.size(), kRecords.size()) << result.err;
    EXPECT_EQ(result.lines[0], "I/My Tag  : a (b): c");
    EXPECT_EQ(result.lines[1], "W/a:b     : ");
}

// Merged with a camera log: the times of each timed layout place its lines, and a main log
// without times keeps its order and says so.
TEST_F(LogcatTest, TimedLayoutsMergeWithTheCameraLogInTimeOrder) {
    write(mCameraDir + "/cameralog-493.log",
          "2027-01-04 02:45:11.150000   493   496 I DemoPipeline: camera 150\n"
          "2027-01-04 02:45:11.350000   493   496 I DemoPipeline: camera 350\n");
    for (const char* layout : {"threadtime", "time", "long", "threadtime,usec,year,zone,uid"}) {
        SCOPED_TRACE(layout);
        const std::string path = mDir + "/main.txt";
        write(path, inLayout(layout, kRecords));
        const Result result = run({"--dir", mCameraDir, "--main-log", path, "-v", "tag", "-d"});
        const std::vector<std::string> expected = {
                "I/My Tag  : a (b): c",
                "I/DemoPipeline: camera 150",
                "W/a:b     : ",
                "E/EDEN    : npu Bild \xc3\xbc",
                "I/DemoPipeline: camera 350",
                "D/Cam     : frame 1 false",
        };
        EXPECT_EQ(result.lines, expected) << result.err;
    }
    const std::string path = mDir + "/main.txt";
    write(path, inLayout("brief", kRecords));
    const Result result = run({"--dir", mCameraDir, "--main-log", path, "-d"});
    EXPECT_EQ(result.lines.size(), kRecords.size() + 2);
    EXPECT_NE(result.err.find("a layout without times; its lines keep the file's order"),
              std::string::npos)
            << result.err;
    // No time is made up for them.
    const Result json = run({"--main-log", path, "-b", "main", "-v", "json", "-d"});
    ASSERT_EQ(json.lines.size(), kRecords.size());
    EXPECT_EQ(json.lines[0].rfind("{\"time\":null,\"pid\":493,", 0), 0u) << json.lines[0];
    const Result timed = run({"--main-log", path, "-b", "main", "-v", "time", "-d"});
    ASSERT_EQ(timed.lines.size(), kRecords.size());
    EXPECT_EQ(timed.lines[0], "                   I/My Tag  (  493): a (b): c");
}

// A device log with CR line ends: the texts lose the CR, so `$` matches at their end.
TEST_F(LogcatTest, CrlfLineEndsAreDropped) {
    write(mDir + "/main.txt", inLayout("threadtime", kRecords, "\r\n"));
    const Result result =
            run({"--main-log", mDir + "/main.txt", "-b", "main", "-e", "false$", "-d"});
    ASSERT_EQ(result.lines.size(), 1u) << result.err;
    EXPECT_EQ(result.lines[0].back(), 'e');
}

// A year that the file does not have: the latest that is not past the file's last change.
TEST_F(LogcatTest, YearlessDatesAreNeverInTheFutureOfTheFile) {
    write(mDir + "/main.txt",
          "12-31 23:59:59.900   10    10 I Old: before New Year\n"
          "01-01 00:00:00.100   10    10 I Old: after it\n"
          "03-17 10:00:00.000   10    10 I Old: in March\n");
    const Result result =
            run({"--main-log", mDir + "/main.txt", "-b", "main", "-v", "threadtime,year", "-d"});
    // In the file's order: its own times may go back.
    const std::vector<std::string> expected = {
            "2026-12-31 23:59:59.900    10    10 I Old     : before New Year",
            "2027-01-01 00:00:00.100    10    10 I Old     : after it",
            "2026-03-17 10:00:00.000    10    10 I Old     : in March",
    };
    EXPECT_EQ(result.lines, expected) << result.err;
}

#if KESU_CAMLOGCAT_ZLIB
void gzipTo(const std::string& path, const std::string& text) {
    gzFile gz = gzopen(path.c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    ASSERT_EQ(gzwrite(gz, text.data(), static_cast<unsigned>(text.size())),
              static_cast<int>(text.size()));
    gzclose(gz);
}

// gzip, a rotation set read oldest first, and several --main-log options.
TEST_F(LogcatTest, GzipRotationSetsAndSeveralMainLogs) {
    // Lines without times: only the file order puts them right.
    write(mDir + "/main.log.2", "I/R       (   10): oldest\n");
    write(mDir + "/main.log.1", "I/R       (   10): older\n");
    write(mDir + "/main.log", "I/R       (   10): newest\n");
    gzipTo(mDir + "/other.log.gz", inLayout("threadtime", kRecords));
    const Result result = run({"--main-log", mDir + "/main.log", "--main-log",
                               mDir + "/other.log.gz", "-b", "main", "-v", "tag", "-d"});
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> rotation, other;
    for (const std::string& line : result.lines)
        (line.rfind("I/R ", 0) == 0 ? rotation : other).push_back(line);
    EXPECT_EQ(rotation, (std::vector<std::string>{"I/R       : oldest", "I/R       : older",
                                                  "I/R       : newest"}));
    EXPECT_EQ(other.size(), kRecords.size());
}

#endif  // KESU_CAMLOGCAT_ZLIB

std::string bugreportText() {
    return "========================================================\n"
           "== dumpstate: 2027-01-04 02:45:30\n"
           "========================================================\n"
           "\n"
           "------ UPTIME (uptime) ------\n"
           "01-04 02:45:11.999  1000     1     1 I NotALog: uptime section\n"
           "------ SYSTEM LOG (logcat -v threadtime -v printable -v uid -d *:v) ------\n" +
           inLayout("threadtime", kRecords) +
           "------ 0.052s was the duration of 'SYSTEM LOG' ------\n"
           "------ LOG STATISTICS (logcat -b all -S) ------\n"
           "size/num main               system          crash           Total\n"
           "Total    8112/42            0/0             0/0             8112/42\n"
           "------ CPU INFO (top -b -n 1) ------\n"
           "01-04 02:45:11.999  1000     1     1 I NotALog: top section\n";
}

// A bugreport, as its text and as its zip: only its logcat sections are read (not the
// statistics of logcat -S).
TEST_F(LogcatTest, BugreportsAreReadByTheirLogcatSections) {
    write(mDir + "/bugreport.txt", bugreportText());
    std::vector<std::string> paths = {mDir + "/bugreport.txt"};
#if KESU_CAMLOGCAT_LIBZIP
    const std::string zipPath = mDir + "/bugreport.zip";
    paths.push_back(zipPath);
    {
        int error = 0;
        zip_t* archive = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        ASSERT_NE(archive, nullptr);
        static const std::string text = bugreportText();
        static const std::string entry = "bugreport-device-2027-01-04.txt";
        zip_source_t* body = zip_source_buffer(archive, text.data(), text.size(), 0);
        ASSERT_GE(zip_file_add(archive, entry.c_str(), body, 0), 0);
        zip_source_t* name = zip_source_buffer(archive, entry.data(), entry.size(), 0);
        ASSERT_GE(zip_file_add(archive, "main_entry.txt", name, 0), 0);
        static const std::string other(5000, 'x');  // a larger .txt that is not the report
        zip_source_t* big = zip_source_buffer(archive, other.data(), other.size(), 0);
        ASSERT_GE(zip_file_add(archive, "FS/data/big.txt", big, 0), 0);
        ASSERT_EQ(zip_close(archive), 0);
    }
#endif
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const Result result = run({"--main-log", path, "-b", "main", "-v", "tag", "-d"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.lines.size(), kRecords.size()) << result.err;
        EXPECT_EQ(result.err.find("NotALog"), std::string::npos);
        EXPECT_EQ(result.err.find("foreign"), std::string::npos) << result.err;
    }
}

// A file in no layout read: one line that names the layouts read; still exit 0.
TEST_F(LogcatTest, AFileInNoLayoutNamesTheLayoutsRead) {
    write(mDir + "/notes.txt", "{\"a\": 1}\nsome words\n");
    const Result result = run({"--main-log", mDir + "/notes.txt", "-b", "main", "-d"});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.lines.empty());
    EXPECT_NE(result.err.find("notes.txt: no line of a main log layout that camlogcat reads: "
                              "logcat's threadtime, time, long, brief, process, tag and thread"),
              std::string::npos)
            << result.err;
    // logcat's raw layout is text only: read when asked for.
    const Result raw =
            run({"--raw-main-log", mDir + "/notes.txt", "-b", "main", "-v", "raw", "-d"});
    EXPECT_EQ(raw.lines, (std::vector<std::string>{"{\"a\": 1}", "some words"})) << raw.err;
}

// The demo's case on a device: a milliseconds-only main log, with the mirrored error behind
// a line of the same millisecond that sorts late, shows the error once.
TEST_F(LogcatTest, MirroredErrorShowsOnceAtMillisecondPrecision) {
    write(mCameraDir + "/cameralog-493.log",
          "2027-01-04 02:45:11.928099   493   496 I DemoPipeline: worker 2: frame 2 done\n"
          "2027-01-04 02:45:11.928145   493   493 E EDEN: npu timeout (an error mirrored to "
          "both)\n"
          "2027-01-04 02:45:11.928146   493   493 W EDEN: npu slow (a warning: camera log only)\n");
    for (const char* main :
         {"01-04 02:45:11.928   493   493 I sensorHub: gyro calibrated (stays in the main log)\n"
          "01-04 02:45:11.928   493   493 E EDEN    : npu timeout (an error mirrored to both)\n",
          "01-04 02:45:11.928 I/sensorHub(  493): gyro calibrated (stays in the main log)\n"
          "01-04 02:45:11.928 E/EDEN    (  493): npu timeout (an error mirrored to both)\n"}) {
        write(mDir + "/main.txt", main);
        const Result result =
                run({"--dir", mCameraDir, "--main-log", mDir + "/main.txt", "-v", "tag", "-d"});
        const auto errors = std::count(result.lines.begin(), result.lines.end(),
                                       "E/EDEN    : npu timeout (an error mirrored to both)");
        EXPECT_EQ(errors, 1) << testing::PrintToString(result.lines);
        EXPECT_EQ(result.lines.size(), 4u);
    }
}

// A held buffer copied to the main log when no service took it back: the lines that the
// camera log holds already (a service saved them before it went) show once; the rest, and
// the same text logged more than once, show as often as they were logged.
TEST_F(LogcatTest, HeldBufferCopiesShowOnce) {
    write(mCameraDir + "/cameralog-600.log",
          "2027-01-04 02:45:11.100000   600   601 I Cam: start\n"
          "2027-01-04 02:45:11.200000   600   601 I Cam: tick\n"
          "2027-01-04 02:45:11.300000   600   601 I Cam: tick\n");
    // The buffer held "tick tick tick": the first two were saved, the third only copied.
    write(mDir + "/main.txt",
          "01-04 02:45:11.050000   600   600 I other: before\n"
          "01-04 02:45:12.000000   600   600 W QELCamLog: camera log buffer 3: no service took "
          "it back; copying its 3 lines to the main log\n"
          "01-04 02:45:12.000100   600   600 I Cam: tick\n"
          "01-04 02:45:12.000150   600   602 I other: another thread meanwhile\n"
          "01-04 02:45:12.000200   600   600 I Cam: tick\n"
          "01-04 02:45:12.000300   600   600 I Cam: tick\n"
          "01-04 02:45:12.000400   600   600 W QELCamLog: camera log buffer 3: copied 3 lines to "
          "the main log\n");
    const Result result =
            run({"--dir", mCameraDir, "--main-log", mDir + "/main.txt", "-v", "tag", "-d"});
    EXPECT_EQ(std::count(result.lines.begin(), result.lines.end(), "I/Cam     : tick"), 3)
            << testing::PrintToString(result.lines);
    EXPECT_EQ(std::count(result.lines.begin(), result.lines.end(), "I/Cam     : start"), 1);
    EXPECT_EQ(result.lines.size(), 8u) << testing::PrintToString(result.lines);
    EXPECT_NE(result.err.find("2 line(s) copied from a held buffer shown once"), std::string::npos)
            << result.err;
}

// -f FILE writes the output there (appended to, as logcat does); the inputs are refused as
// its FILE, and so are logcat's rotation options.
TEST_F(LogcatTest, OutputFileAsLogcatWritesIt) {
    write(mDir + "/main.txt", inLayout("threadtime", kRecords));
    const std::string out = mDir + "/out.txt";
    for (int round = 0; round < 2; ++round) {
        const Result result = run({"--main-log", mDir + "/main.txt", "-b", "main", "-f", out});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(result.lines.empty());
    }
    std::ifstream written(out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(written, line);)
        lines.push_back(line);
    EXPECT_EQ(lines.size(), 2 * kRecords.size());
    const Result self = run({"--main-log", mDir + "/main.txt", "-f", mDir + "/main.txt"});
    EXPECT_EQ(self.status, 2);
    EXPECT_NE(self.err.find("is one of the files read"), std::string::npos) << self.err;
    const Result rotate = run({"--main-log", mDir + "/main.txt", "-f", out, "-r", "16"});
    EXPECT_EQ(rotate.status, 2);
    EXPECT_NE(rotate.err.find("-r and -n rotate logcat's -f file"), std::string::npos);
}

// Without -d, a folder that a running cameralogd serves (it holds cameralogd.lock) is
// followed; one that none serves, and files alone, are dumped.
TEST_F(LogcatTest, AServedFolderIsFollowedWithoutDashD) {
    write(mCameraDir + "/cameralog-10.log",
          "2027-01-04 02:45:11.100000    10    10 I Cam: there\n");
    const Result dumped = run({"--dir", mCameraDir});
    EXPECT_EQ(dumped.status, 0);
    EXPECT_EQ(dumped.lines.size(), 1u);
    const int lock = open((mDir + "/cameralogd.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    auto follower = start({"--dir", mCameraDir});
    ASSERT_TRUE(follower);
    EXPECT_EQ(follower->readLine(Millis(10000)),
              "2027-01-04 02:45:11.100000    10    10 I Cam: there");
    std::ofstream(mCameraDir + "/cameralog-10.log", std::ios::app)
            << "2027-01-04 02:45:11.200000    10    10 I Cam: added\n";
    EXPECT_EQ(follower->readLine(Millis(10000)),
              "2027-01-04 02:45:11.200000    10    10 I Cam: added");
    EXPECT_TRUE(follower->running());
    EXPECT_EQ(follower->stop(SIGTERM, Millis(10000)), 0);
    // -d still dumps it.
    const Result forced = run({"--dir", mCameraDir, "-d"});
    EXPECT_EQ(forced.status, 0);
    EXPECT_EQ(forced.lines.size(), 2u);
    close(lock);
}

// -v threadtime,usec,year: every line, camera or main, in one column set with the year and
// microseconds; read back by camlogcat it gives the same lines.
TEST_F(LogcatTest, FullPrecisionLayoutIsAlignedAndReadsBack) {
    write(mCameraDir + "/cameralog-493.log",
          "2027-01-04 02:45:11.150000   493   496 I DemoPipeline: camera 150\n");
    write(mDir + "/main.txt", inLayout("threadtime", kRecords));
    const std::vector<std::string> sources = {"--dir", mCameraDir, "--main-log", mDir + "/main.txt",
                                              "-d"};
    std::vector<std::string> args = sources;
    args.insert(args.end(), {"-v", "threadtime,usec,year", "-f", mDir + "/full.txt"});
    ASSERT_EQ(run(args).status, 0);
    std::ifstream full(mDir + "/full.txt");
    // "YYYY-MM-DD HH:MM:SS.uuuuuu " on every line, then pid and tid of at least 5 places.
    auto aligned = [](const std::string& line) {
        static const char kShape[] = "dddd-dd-dd dd:dd:dd.dddddd ";
        if (line.size() < sizeof(kShape) + 12) return false;
        for (size_t i = 0; i + 1 < sizeof(kShape); ++i) {
            const bool digit = line[i] >= '0' && line[i] <= '9';
            if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
        }
        return line[31] >= '0' && line[31] <= '9';  // the pid ends at 31, or runs past
    };
    size_t count = 0;
    for (std::string line; std::getline(full, line); ++count)
        EXPECT_TRUE(aligned(line)) << line;
    EXPECT_EQ(count, kRecords.size() + 1);
    args = sources;
    args.insert(args.end(), {"-v", "brief"});
    const Result original = run(args);
    for (const char* as : {"--main-log", "--file"}) {
        SCOPED_TRACE(as);
        const Result again =
                run({as, mDir + "/full.txt", std::string(as) == "--file" ? "--no-main-log" : "-b",
                     std::string(as) == "--file" ? "-d" : "main", "-v", "brief", "-d"});
        EXPECT_EQ(again.lines, original.lines) << again.err;
    }
}

// logcat's -D, --uid, --max-count, lowercase filterspecs and -e as logcat's regex.
TEST_F(LogcatTest, LogcatsSmallerOptions) {
    write(mCameraDir + "/cameralog-493.log",
          "2027-01-04 02:45:11.150000   493   496 I DemoPipeline: frame 1 done\n"
          "2027-01-04 02:45:11.250000   493   496 I DemoPipeline: Frame 2 done\n");
    write(mDir + "/main.txt", inLayout("threadtime,usec,year,zone,uid", kRecords));
    const std::vector<std::string> sources = {"--dir", mCameraDir, "--main-log", mDir + "/main.txt",
                                              "-d",    "-v",       "tag"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = sources;
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args);
    };
    EXPECT_EQ(with({"-D"}).lines,
              (std::vector<std::string>{
                      "--------- beginning of main", "I/My Tag  : a (b): c",
                      "--------- switch to camera", "I/DemoPipeline: frame 1 done",
                      "--------- switch to main", "W/a:b     : ", "--------- switch to camera",
                      "I/DemoPipeline: Frame 2 done", "--------- switch to main",
                      "E/EDEN    : npu Bild \xc3\xbc", "D/Cam     : frame 1 false"}));
    EXPECT_EQ(with({"--uid", "1000"}).lines.size(), kRecords.size());
    EXPECT_TRUE(with({"--uid", "1001,1002"}).lines.empty());
    EXPECT_EQ(with({"--max-count", "2"}).lines.size(), 2u);
    EXPECT_EQ(with({"DemoPipeline:i", "*:s"}).lines.size(), 2u);
    EXPECT_EQ(with({"-e", "frame \\d"}).lines.size(), 2u);
#if KESU_CAMLOGCAT_PCRE2
    EXPECT_EQ(with({"-e", "(?i)^frame"}).lines.size(), 3u);
#endif
    EXPECT_EQ(with({"-e", "\xc3\xbc$"}).lines.size(), 1u);
    const Result bad = with({"-e", "(unclosed"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("bad regular expression '(unclosed'"), std::string::npos) << bad.err;
}

// -S over a span under a second gives no rate per second.
TEST_F(LogcatTest, StatsGiveNoRateOverLessThanASecond) {
    write(mDir + "/main.txt", inLayout("threadtime", kRecords));
    const Result result = run({"--main-log", mDir + "/main.txt", "-b", "main", "-S"});
    ASSERT_GE(result.lines.size(), 2u);
    EXPECT_NE(result.lines[1].find("no average over a span under 1 s"), std::string::npos)
            << result.lines[1];
}

}  // namespace
}  // namespace kesu::test
