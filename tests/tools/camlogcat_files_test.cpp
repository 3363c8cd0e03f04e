// The built camlogcat on what a camera log file is: its writer's, by its name, whatever pid
// its lines carry, and whole lines, also where a writer was killed mid-line inside it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "e2e/process.h"
#include "fixtures/test_env.h"
#include "kesu/camera_log_files.h"

namespace kesu::test {
namespace {

struct Result {
    int status = -1;
    std::vector<std::string> lines;
    std::string err;
};

class CamlogcatFilesTest : public testing::Test {
  protected:
    void SetUp() override {
        mDir = deviceDir() + "/files-" +
               testing::UnitTest::GetInstance()->current_test_info()->name();
        mkdir(mDir.c_str(), 0700);
        mCameraDir = mDir + "/" + kesu::kCameraLogSubdir;
        mkdir(mCameraDir.c_str(), 0700);
    }
    static void write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    Result run(const std::vector<std::string>& args) {
        Result result;
        std::vector<std::string> argv = {binDir() + "/camlogcat"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto process = Process::start(argv, mDir + "/stderr");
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

// A line cut off inside a file (its writer killed mid-write) with the next line written
// after it is shown as it stands and counted, wherever it stands; a text that merely quotes
// a time is not.
TEST_F(CamlogcatFilesTest, LineNotWholeInsideAFileIsCounted) {
    const std::string file = mCameraDir + "/cameralog-200.log";
    write(file,
          "2026-12-22 15:02:19.100000   200   201 I T: first\n"
          "2026-12-22 15:02:19.200000   200   201 I T: cut off he"
          "2026-12-22 15:02:19.300000   200   201 I T: next\n"
          "2026-12-22 15:02:19.400000   200   201 I T: at 15:02:19.300000 it said: done\n"
          "2026-12-22 15:0"
          "2026-12-22 15:02:19.500000   200   201 I T: after a short fragment\n"
          "2026-12-22 15:02:19.600000   200   201 I T: last\n");
    const Result result = run({"--file", file, "--no-main-log"});
    EXPECT_EQ(result.status, 0);
    ASSERT_EQ(result.lines.size(), 5u);
    EXPECT_EQ(result.lines[3], "2026-12-22 15:02:19.500000   200   201 I T: after a short fragment")
            << "the whole line after a fragment too short to parse";
    EXPECT_NE(result.err.find("2 line(s) not whole inside a file"), std::string::npos)
            << result.err;
    EXPECT_EQ(result.err.find("foreign"), std::string::npos) << result.err;
}

// A camera log file is its writer's: the service names it by the caller's credentials, so
// lines whose pid field names another process count as the file's process for --pid, the
// stats and the health view, which counts them.
TEST_F(CamlogcatFilesTest, FilesPidIsTheTruth) {
    write(mCameraDir + "/cameralog-300.log",
          "2026-12-22 15:02:19.100000   300   301 I T: own\n"
          "2026-12-22 15:02:19.200000  4242   301 I T: forged 1\n"
          "2026-12-22 15:02:19.300000  4242   301 I T: forged 2\n");
    write(mCameraDir + "/cameralog-4242.log", "2026-12-22 15:02:19.150000  4242  4242 I T: real\n");
    const Result forged = run({"--dir", mCameraDir, "--no-main-log", "--pid", "4242"});
    EXPECT_EQ(forged.status, 0);
    ASSERT_EQ(forged.lines.size(), 1u);
    EXPECT_NE(forged.lines[0].find("real"), std::string::npos);
    const Result own = run({"--dir", mCameraDir, "--no-main-log", "--pid", "300"});
    EXPECT_EQ(own.lines.size(), 3u);
    const Result health = run({"--dir", mCameraDir, "--no-main-log", "--health"});
    std::string all;
    for (const std::string& line : health.lines)
        all += line + "\n";
    EXPECT_NE(all.find("pid 300\n  camera log: 3 line(s)"), std::string::npos) << all;
    EXPECT_NE(all.find("  lines whose pid field names another process: 2"), std::string::npos)
            << all;
    EXPECT_NE(all.find("pid 4242\n  camera log: 1 line(s)"), std::string::npos) << all;
}

}  // namespace
}  // namespace kesu::test
