// scripts/test_lines.sh, as scripts/test.sh runs it: CTest's output in, one short line per
// test out, each failure's output in a file of its own, and CTest's summary kept last.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Each test feeds fixed CTest text to the real script through a shell, then checks the lines it
// prints and the log files it leaves. The fixture supplies a scratch folder and the path of a log
// folder inside it. runScript puts its own input and output files beside that log folder, so they
// never count as logs, and the scratch folder must exist before it runs. The expected strings
// depend on the sample text and on the width of 60 that runScript sets, so these have to change
// together.
const std::string kScript = std::string(KESU_SOURCE_DIR) + "/scripts/test_lines.sh";

// A run of CTest with a pass, a failure with its output, a time-out, a parameterized case
// whose name CTest pads past any terminal, and the closing summary.
const char* const kCtestOutput =
        "Internal ctest changing into directory: /src/build\n"
        "Test project /src/build\n"
        "    Start  1: Suite.Passes\n"
        "    Start  2: Suite.Fails\n"
        "1/4 Test  #1: Suite.Passes ..................................   Passed    0.01 sec\n"
        "2/4 Test  #2: Suite.Fails ...................................***Failed    0.02 sec\n"
        "Note: Google Test filter = Suite.Fails\n"
        "/src/tests/x_test.cpp:12: Failure\n"
        "Expected equality of these values: a line far wider than the terminal that must stay "
        "whole because it is the failure's own detail\n"
        "    Start  3: Cases/Param.Runs/wide  # GetParam() = 16-byte object <01-00 00-00>\n"
        "3/4 Test  #3: Cases/Param.Runs/wide  # GetParam() = 16-byte object <01-00 00-00> "
        "................................................................   Passed    6.53 sec\n"
        "    Start  4: Suite.Hangs\n"
        "4/4 Test  #4: Suite.Hangs ...................................***Timeout 300.01 sec\n"
        "\n"
        "50% tests passed, 2 tests failed out of 4\n"
        "\n"
        "Total Test time (real) = 300.10 sec\n"
        "\n"
        "The following tests FAILED:\n"
        "\t  2 - Suite.Fails (Failed)\n"
        "\t  4 - Suite.Hangs (Timeout)\n"
        "Errors while running CTest\n";

struct Result {
    // Stays -1 unless the shell exits normally, so a run ended by a signal can't pass for exit
    // code 0.
    int status = -1;
    std::vector<std::string> lines;
};

Result runScript(const std::string& input, const std::string& logs) {
    const fs::path in = fs::path(logs).parent_path() / "ctest-input.txt";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the shell reads it.
    std::ofstream(in) << input;
    const fs::path out = fs::path(logs).parent_path() / "ctest-lines.txt";
    // The paths stand in single quotes, so spaces are fine but a single quote in one would break
    // the command. Error output joins the same file, so a message from bash shows up among the
    // checked lines.
    const std::string command = "COLUMNS=60 bash '" + kScript + "' '" + logs + "' <'" +
                                in.string() + "' >'" + out.string() + "' 2>&1";
    Result result;
    const int status = std::system(command.c_str());
    // std::system returns a wait status, not the exit code: on Linux an exit with 1 arrives as 256
    // and has to be unpacked.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream file(out);
    for (std::string line; std::getline(file, line);)
        result.lines.push_back(line);
    return result;
}

// A file that can't be opened gives an empty string, so a missing log fails the caller's search
// for its text.
std::string fileText(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class TestLinesTest : public testing::Test {
  protected:
    void SetUp() override {
        // The pid keeps test processes that run at once apart. Tests within one process share the
        // path, so TearDown has to empty it between them.
        mDir = fs::temp_directory_path() / ("kesu-test-lines-" + std::to_string(getpid()));
        fs::create_directories(mDir);
        // Only named here, not created: the script gets a folder that doesn't exist yet.
        mLogs = (mDir / "test-output").string();
    }
    void TearDown() override { fs::remove_all(mDir); }
    fs::path mDir;
    std::string mLogs;
};

TEST_F(TestLinesTest, OneShortLinePerTestAndEachFailureInAFileItsLineNames) {
    const Result result = runScript(kCtestOutput, mLogs);
    ASSERT_EQ(result.status, 0);
    std::vector<std::string> perTest;
    for (const auto& line : result.lines) {
        // Picks the reformatted lines only: CTest's own "0.01 sec" has no " s  " in it.
        if (line.find(" s  ") != std::string::npos && line.find("/4 ") != std::string::npos)
            perTest.push_back(line);
    }
    ASSERT_EQ(perTest.size(), 4u);
    // Status and time together fill 15 columns, with the time flush right: "ok" + 9 spaces +
    // "0.01", or "TIMEOUT" + 2 spaces + "300.01".
    EXPECT_EQ(perTest[0], "1/4 ok         0.01 s  Suite.Passes");
    EXPECT_EQ(perTest[1], "2/4 FAILED     0.02 s  Suite.Fails");
    // The name ends before "  # GetParam()", so the parameter's bytes and the padding dots are
    // gone.
    EXPECT_EQ(perTest[2], "3/4 ok         6.53 s  Cases/Param.Runs/wide");
    EXPECT_EQ(perTest[3], "4/4 TIMEOUT  300.01 s  Suite.Hangs");

    const std::string failLog = mLogs + "/Suite.Fails.log";
    const std::string hangLog = mLogs + "/Suite.Hangs.log";
    const std::string failText = fileText(failLog);
    EXPECT_NE(failText.find("x_test.cpp:12: Failure"), std::string::npos) << failText;
    EXPECT_EQ(failText.find("Start"), std::string::npos) << "a later test's start";
    // The sample has no output after the time-out's result line, yet a log must exist for it.
    EXPECT_TRUE(fs::exists(hangLog));
    int namesFailLog = 0;
    for (const auto& line : result.lines) {
        if (line.find("output in " + failLog) != std::string::npos) ++namesFailLog;
    }
    EXPECT_EQ(namesFailLog, 2) << "on its run line and above its shown output";
}

TEST_F(TestLinesTest, NoLineWiderThanTheTerminalButAFailuresDetail) {
    const Result result = runScript(kCtestOutput, mLogs);
    const std::string detail = fileText(mLogs + "/Suite.Fails.log");
    for (const auto& line : result.lines) {
        if (line.size() <= 60) continue;
        // A wide line passes only if it occurs unbroken in the log; a wrapped, indented or
        // shortened copy would not match.
        const bool isDetail = detail.find(line) != std::string::npos;
        const bool namesALog = line.find("output in " + mLogs) != std::string::npos;
        EXPECT_TRUE(isDetail || namesALog) << line;
    }
}

TEST_F(TestLinesTest, FailuresThenCtestsSummaryComeLast) {
    const Result result = runScript(kCtestOutput, mLogs);
    ASSERT_FALSE(result.lines.empty());
    // Gives the index of the first line that contains the text, or -1 if none does.
    auto at = [&](const std::string& text) {
        for (size_t i = 0; i < result.lines.size(); ++i) {
            if (result.lines[i].find(text) != std::string::npos) return static_cast<int>(i);
        }
        return -1;
    };
    const int shown = at("== Suite.Fails: Failed");
    const int summary = at("50% tests passed, 2 tests failed out of 4");
    // Both must be found first, since a -1 for the header would satisfy the order check against
    // the summary.
    ASSERT_GE(shown, 0);
    ASSERT_GE(summary, 0);
    EXPECT_LT(at("4/4 TIMEOUT"), shown);
    EXPECT_LT(shown, summary);
    // As the first match counts, this also shows that the detail wasn't printed earlier, among the
    // run lines.
    EXPECT_GT(at("Expected equality of these values"), shown);
    EXPECT_GT(at("4 - Suite.Hangs (Timeout)"), summary);
    EXPECT_EQ(result.lines.back(), "Errors while running CTest");
}

TEST_F(TestLinesTest, APassingRunKeepsTheSummaryAndWritesNoLog) {
    const Result result = runScript(
            "1/1 Test #1: Suite.Passes .....   Passed    0.01 sec\n\n"
            "100% tests passed, 0 tests failed out of 1\n\nTotal Test time (real) =   0.02 sec\n",
            mLogs);
    ASSERT_EQ(result.status, 0);
    // Compares whole lines, so the summary has to come through unchanged.
    EXPECT_NE(std::find(result.lines.begin(), result.lines.end(),
                        "100% tests passed, 0 tests failed out of 1"),
              result.lines.end());
    // is_empty throws on a missing path, so the script must create the folder even when nothing
    // fails.
    EXPECT_TRUE(fs::is_empty(mLogs));
}

}  // namespace
