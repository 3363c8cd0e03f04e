// The pages stay true to the tree: every link and anchor resolves, every path they name
// exists in the source tree or the build, every test they name is registered, and the
// commands that only print (--help, --version, a test list) answer.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "docs/docs_check.h"

namespace fs = std::filesystem;

namespace kesu::test::docs {
namespace {

// Both directories are fixed at compile time through macros, so the checks do not depend on the
// folder the test is started from.
const std::string kRoot = KESU_SOURCE_DIR;
const std::string kBinary = KESU_BINARY_DIR;

struct Outcome {
    // Stays -1 when there is no status to report because pipe(), fork() or waitpid() failed, so a
    // caller that compares with 0 counts that as a failure too.
    int status = -1;     // the exit status, or 128 + the signal
    std::string output;  // standard output and error together
};

// Runs argv[0] (a path) in `cwd` and collects its output.
Outcome run(const std::vector<std::string>& argv, const std::string& cwd) {
    int out[2];
    if (pipe(out) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        // Output and error share one pipe, which keeps them in the order they were written. Once
        // copied to 1 and 2, the original descriptors are closed, so the pipe reaches its end when
        // the program's own output is closed.
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        // The child leaves through _exit, not exit, so that it neither flushes stdio buffers
        // copied from the test process nor runs its exit handlers. 126 means the folder could not
        // be entered, 127 that the program could not be started.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        // execv takes an array of mutable char pointers ended by a null pointer. The pointers
        // refer into `argv`, which outlives the call.
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent has to drop its write end, or read() below would never return 0 and the loop
    // would not end.
    close(out[1]);
    Outcome result;
    char chunk[4096];
    // The pipe is drained before waitpid(): a child that prints more than the pipe holds would
    // block in write, and waiting for it first would hang both sides. A read interrupted by a
    // signal is tried again.
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        result.output.append(chunk, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return result;
    // A program ended by signal 9 gives 137, as a shell would report it.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (auto& l : lines)
        text += "  " + l + "\n";
    return text;
}

// A program a command starts: a program of the build (build/..., build-demo/bin/...) or an
// executable file of the source tree; empty when the word is neither.
std::string programOf(const std::string& word) {
    std::string path;
    // Pages write the build folder as build/, while the real one may be anywhere: "build/bin/x"
    // becomes kBinary + "/bin/x", and so does "build-demo/bin/x" in the next branch, whose prefix
    // is 15 characters long.
    if (word.rfind("build/", 0) == 0) {
        path = kBinary + "/" + word.substr(6);
    } else if (word.rfind("build-demo/bin/", 0) == 0) {
        // A bare name such as "ctest" has no slash and falls through to the empty result, as do
        // absolute paths and words that begin with a variable.
        path = kBinary + "/bin/" + word.substr(15);
    } else if (word.find('/') != std::string::npos && word[0] != '/' && word[0] != '$') {
        path = kRoot + "/" + word;
    } else {
        return {};
    }
    // The regular file test is needed besides access(), because folders usually pass X_OK as well.
    return fs::is_regular_file(path) && access(path.c_str(), X_OK) == 0 ? path : std::string();
}

// Splits a command at blanks, '=', quotes and '|'. Because '=' splits, "--gtest_filter=A.*" and
// "--gtest_filter A.*" both give the two words "--gtest_filter" and "A.*", so callers look for an
// option and take the next word as its value.
std::vector<std::string> words(const std::string& command) {
    std::vector<std::string> out;
    std::string word;
    // The added blank pushes out the last word; the empty check keeps neighbouring separators from
    // yielding empty words.
    for (char c : command + " ") {
        if (c == ' ' || c == '=' || c == '\'' || c == '"' || c == '|') {
            if (!word.empty()) out.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return out;
}

// Every test ctest knows in this build, slow ones included.
const std::vector<std::string>& registeredTests() {
    // The list is made on the first call and shared by later ones, so ctest is started once per
    // test process. Its -N option lists the tests without running them.
    static const std::vector<std::string> tests = [] {
        std::vector<std::string> names;
        const Outcome listed = run({KESU_CTEST_COMMAND, "--test-dir", kBinary, "-N"}, kBinary);
        // A listed line looks like "  Test  #7: Suite.Case". The " +" allows for the padding
        // before the number, and group 1 is the name; lines without this form are skipped.
        static const Pattern line("Test +#[0-9]+: (.*)");
        std::istringstream in(listed.output);
        for (std::string l; std::getline(in, l);) {
            const auto found = line.all(l, 1);
            if (!found.empty()) names.push_back(found[0].second);
        }
        return names;
    }();
    return tests;
}

// The expression may match anywhere in a name, as with ctest -R, so a caller that wants a whole
// name part has to anchor it.
bool anyTestMatches(const std::string& expression) {
    const Pattern pattern(expression);
    const auto& tests = registeredTests();
    return std::any_of(tests.begin(), tests.end(),
                       [&](const std::string& t) { return pattern.search(t); });
}

// Turns a name from a page into an expression that matches it literally, except that '*' stands
// for any text: "Suite.*" becomes "Suite\..*".
std::string regexEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '*') {
            out += ".*";
        } else {
            if (std::string(".+?^$()[]{}|\\").find(c) != std::string::npos) out += '\\';
            out += c;
        }
    }
    return out;
}

// Builds a small source tree for the checker in the temporary folder. The process id in its name
// keeps test processes that run at the same time apart.
class DocsCheckTest : public testing::Test {
  protected:
    void SetUp() override {
        mRoot = fs::temp_directory_path() / ("kesu-docs-" + std::to_string(getpid()));
        fs::create_directories(mRoot / "docs");
        fs::create_directories(mRoot / "scripts");
        // `left_out` is defined here but never built, which is what the row about a program the
        // build may leave out relies on.
        std::ofstream(mRoot / "CMakeLists.txt") << "add_executable(left_out main.cpp)\n";
        std::ofstream(mRoot / "scripts/run.sh") << "";
        // The file only has to exist. Its headings come from the Page that the test passes in, so
        // the text on disk can stay empty.
        std::ofstream(mRoot / "docs/guide.md") << "";
    }
    void TearDown() override { fs::remove_all(mRoot); }
    fs::path mRoot;
};

// The checker itself: each row is a README line and what it must report (empty: nothing).
TEST_F(DocsCheckTest, ReportsBrokenLinksAnchorsAndPaths) {
    // The second "Twice" heading has to get the anchor "twice-1", and the <a id> target has to
    // count as an anchor beside the headings.
    const Page target{"docs/guide.md",
                      "# The guide\n\n## Did I lose anything? The health view\n"
                      "<a id=\"old-name\"></a>\n\n## Twice\n## Twice\n"};
    struct Row {
        const char* name;
        const char* line;
        const char* problem;
    } rows[] = {
            {"link to a page", "[guide](docs/guide.md)", ""},
            {"link to a heading", "[h](docs/guide.md#did-i-lose-anything-the-health-view)", ""},
            {"link to a kept old anchor", "[h](docs/guide.md#old-name)", ""},
            {"link to a repeated heading", "[h](docs/guide.md#twice-1)", ""},
            {"link to a missing page", "[x](docs/gone.md)", "no such file docs/gone.md"},
            {"link to a missing anchor", "[x](docs/guide.md#moved-away)",
             "has no anchor #moved-away"},
            {"link over a line break", "[two\nlines](docs/gone.md#a)", "no such file"},
            {"a link in a code span is text", "`[x](gone.md#a)`", ""},
            {"path in a code span", "`scripts/run.sh --help`", ""},
            {"missing path in a code span", "run `scripts/gone.sh`",
             "scripts/gone.sh does not exist"},
            {"missing path in a code block", "```sh\nscripts/gone.sh -v\n```",
             "scripts/gone.sh does not exist"},
            {"a shell comment is text", "```sh\nscripts/run.sh  # writes docs/later/\n```", ""},
            {"placeholder", "`docs/<page>.md`, `scripts/TARGET`", ""},
            {"missing build program", "`build/bin/no_such_program`", "no program no_such_program"},
            {"missing demo build program", "`build-demo/bin/no_such_program -v`",
             "no program no_such_program"},
            {"a program the build may leave out", "`build/bin/left_out --help`", ""},
            {"a build output is not checked", "`build/bench-results/`", ""},
            {"missing build library folder", "`-L build/lib/none`", "does not exist"},
            {"a path outside the tree is not checked", "`/tmp/anything` `DIR/main.log`", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Page readme{"README.md", std::string("# Title\n\n") + row.line + "\n"};
        // Both checks run on each row and their findings are put together, so a row also fails
        // when the check it is not about reports something.
        auto problems = linkProblems(readme, {readme, target}, mRoot.string());
        const auto paths = pathProblems(readme, mRoot.string(), kBinary);
        problems.insert(problems.end(), paths.begin(), paths.end());
        if (*row.problem == '\0') {
            EXPECT_TRUE(problems.empty()) << joined(problems);
        } else {
            // Exactly one problem is expected: a fault reported twice, or by both checks, fails
            // the row. ASSERT also guards the access to problems[0].
            ASSERT_EQ(problems.size(), 1u) << joined(problems);
            EXPECT_NE(problems[0].find(row.problem), std::string::npos) << problems[0];
        }
    }
}

TEST(Docs, EveryLinkReachesAFileAndItsAnchor) {
    const auto pages = findPages(kRoot);
    // Without pages the loop would find no problems and the test would pass without having checked
    // anything.
    ASSERT_FALSE(pages.empty());
    std::vector<std::string> problems;
    for (const auto& page : pages) {
        // The whole list goes along because a link may point at an anchor of another page.
        // Problems are gathered over all pages, so one run shows them together.
        const auto found = linkProblems(page, pages, kRoot);
        problems.insert(problems.end(), found.begin(), found.end());
    }
    EXPECT_TRUE(problems.empty()) << joined(problems);
}

TEST(Docs, EveryNamedPathExists) {
    std::vector<std::string> problems;
    for (const auto& page : findPages(kRoot)) {
        const auto found = pathProblems(page, kRoot, kBinary);
        problems.insert(problems.end(), found.begin(), found.end());
    }
    EXPECT_TRUE(problems.empty()) << joined(problems);
}

// Test names in code spans (Suite.Case, Suite.*, Instance/Suite, a program's file name, a
// fuzz target) and the patterns of `ctest -R` and `--gtest_filter` in commands.
TEST(Docs, EveryNamedTestExists) {
    // Fails early when ctest could not be run or lists nothing; otherwise each test name in the
    // pages would be reported as missing.
    ASSERT_FALSE(registeredTests().empty());
    // The part after the dot must start with a capital or be '*', which keeps file names such as
    // "README.md" from being taken for tests.
    static const Pattern testCase(
            R"(^([A-Za-z0-9_]+/)?[A-Z][A-Za-z0-9_]*\.([A-Z][A-Za-z0-9_]*|\*)$)");
    static const Pattern suite(R"(^([A-Za-z0-9_]+/)?[A-Z][A-Za-z0-9]*Test$)");
    static const Pattern program(R"(^[a-z0-9_]+_test$)");
    static const Pattern fuzzer(R"(^[a-z0-9_]+_fuzz$)");
    // Fuzz targets are looked up in the text of the CMake file, so they need not be part of this
    // build.
    std::ifstream fuzzList(kRoot + "/fuzz/CMakeLists.txt");
    const std::string fuzzers{std::istreambuf_iterator<char>(fuzzList),
                              std::istreambuf_iterator<char>()};
    std::vector<std::string> problems;
    for (const auto& page : findPages(kRoot)) {
        const PageFacts facts = readPage(page);
        auto report = [&](int line, const std::string& what) {
            problems.push_back(page.path + ":" + std::to_string(line) + ": " + what);
        };
        for (const auto& span : facts.codeSpans) {
            const std::string& s = span.text;
            if (testCase.search(s)) {
                // "(^|/)" lets "StopTest.Case" match a registered "Signals/StopTest.Case/term";
                // the end is left open for such a parameter suffix.
                if (!anyTestMatches("(^|/)" + regexEscaped(s)))
                    report(span.line, s + ": no such test");
            } else if (suite.search(s)) {
                // The closing "[./]" makes the suite name end there, so "StopTest" is not
                // satisfied by a suite called "StopTestMore".
                if (!anyTestMatches("(^|/)" + regexEscaped(s) + "[./]"))
                    report(span.line, s + ": no such test suite");
            } else if (program.search(s)) {
                if (!isProgram(s, kRoot, kBinary)) report(span.line, s + ": no such program");
            } else if (fuzzer.search(s)) {
                if (fuzzers.find("kesu_add_fuzzer(" + s) == std::string::npos)
                    report(span.line, s + ": no such fuzz target");
            }
        }
        for (const auto& command : facts.commands) {
            const auto w = words(command.text);
            // The bound keeps w[i + 1] valid, and an empty command never enters the loop, so w[0]
            // is not touched either.
            for (size_t i = 0; i + 1 < w.size(); ++i) {
                if (w[0] == "ctest" && w[i] == "-R" && !anyTestMatches(w[i + 1]))
                    report(command.line, "ctest -R " + w[i + 1] + ": matches no test");
                // A filter is tried only when the command's first word leads to an executable that
                // exists here; other commands are passed over.
                if (w[i] == "--gtest_filter" && !programOf(w[0]).empty()) {
                    const Outcome listed = run(
                            {programOf(w[0]), "--gtest_list_tests", "--gtest_filter=" + w[i + 1]},
                            kBinary);
                    // gtest prints suites at the left margin and their cases indented by two
                    // blanks, so a line break followed by two blanks means at least one case was
                    // listed. The status alone would not show a filter that matches nothing.
                    if (listed.status != 0 || listed.output.find("\n  ") == std::string::npos)
                        report(command.line,
                               w[0] + " --gtest_filter=" + w[i + 1] + ": lists no test");
                }
            }
        }
    }
    EXPECT_TRUE(problems.empty()) << joined(problems);
}

// A command of a page that asks a program of the tree or the build for --help or
// --version answers with exit status 0 and some text.
TEST(Docs, EveryHelpCommandAnswers) {
    // Pairs of resolved program path and option already run. A program named on several pages is
    // started once per option, and a failure is reported at the first place that asks.
    std::set<std::pair<std::string, std::string>> asked;
    std::vector<std::string> problems;
    for (const auto& page : findPages(kRoot)) {
        for (const auto& command : readPage(page).commands) {
            const auto w = words(command.text);
            if (w.empty()) continue;
            const std::string program = programOf(w[0]);
            if (program.empty()) continue;
            for (const std::string option : {"--help", "--version"}) {
                if (std::find(w.begin(), w.end(), option) == w.end()) continue;
                if (!asked.insert({program, option}).second) continue;
                // Only the option is passed on, not the other words of the documented command, so
                // whatever else the command would do is not carried out.
                const Outcome answer = run({program, option}, kRoot);
                if (answer.status != 0 || answer.output.empty()) {
                    problems.push_back(page.path + ":" + std::to_string(command.line) + ": " +
                                       w[0] + " " + option + ": status " +
                                       std::to_string(answer.status) + "\n" + answer.output);
                }
            }
        }
    }
    // Guards against a pass in which no command was recognised and so none was run.
    EXPECT_FALSE(asked.empty());
    EXPECT_TRUE(problems.empty()) << joined(problems);
}

}  // namespace
}  // namespace kesu::test::docs
