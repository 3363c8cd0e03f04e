// Load-time behaviour as a camera process sees it: each case starts a fresh process that
// loads the built library.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "fixtures/test_env.h"

namespace kesu::test {
namespace {

std::string productPath() {
    return libDir() + "/libkesu.qel.cameralog.so";
}

// Runs the probe (or a copy of it at `probe`) and returns its key=value answers.
std::map<std::string, std::string> runProbe(const std::string& args,
                                            const std::string& probe = binDir() + "/load_probe") {
    std::string command = "'" + probe + "' '" + productPath() + "' " + args;
    FILE* out = popen(command.c_str(), "r");
    std::map<std::string, std::string> answers;
    if (out == nullptr) return answers;
    char line[512] = {};
    std::string text = fgets(line, sizeof(line), out) != nullptr ? line : "";
    int status = pclose(out);
    // A probe that fails is reported here, but its answers are still returned, perhaps empty. A
    // key that is missing then reads as "" in the callers' lookups, which matches none of the
    // values they expect.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        // "status=5" becomes answers["status"] = "5"; the values stay text, so the case tables
        // hold strings too.
        size_t eq = word.find('=');
        if (eq != std::string::npos) answers[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return answers;
}

struct DisableCase {
    const char* name;
    const char* value;  // null: unset
    const char* disabled;
};

// Names the case in test output.
void PrintTo(const DisableCase& c, std::ostream* os) {
    *os << c.name;
}

class DisablePropertyTest : public testing::TestWithParam<DisableCase> {};

TEST_P(DisablePropertyTest, OnlyExactlyNoDisables) {
    // Null leaves the property alone, whereas "" sets it to an empty value: the cases "unset" and
    // "empty" differ in this.
    if (GetParam().value != nullptr) setProperty("vendor.kesu.qel.usecameralog", GetParam().value);
    EXPECT_EQ(runProbe("")["disabled"], GetParam().disabled);
}

// The lambda makes `name` the last part of the test's name, where GoogleTest takes only letters,
// digits and underscores and wants no duplicates; hence "noBlank" for the value "no ".
INSTANTIATE_TEST_SUITE_P(
        Values, DisablePropertyTest,
        testing::Values(DisableCase{"no", "no", "1"}, DisableCase{"No", "No", "0"},
                        DisableCase{"noBlank", "no ", "0"}, DisableCase{"longer", "none", "0"},
                        DisableCase{"empty", "", "0"}, DisableCase{"yes", "yes", "0"},
                        DisableCase{"unset", nullptr, "0"}),
        [](const testing::TestParamInfo<DisableCase>& info) { return info.param.name; });

// A copy of the probe under `dir`/`name`, so that the executable's path is what a test
// needs it to be.
std::string copyProbe(const std::string& dir, const std::string& name) {
    std::string folder = deviceDir() + "/" + dir;
    // The result is not checked because the folder may be there already:
    // Camera3rdInTheExecutablePath asks for "bin" twice.
    mkdir(folder.c_str(), 0700);
    std::string path = folder + "/" + name;
    std::string command = "cp '" + binDir() + "/load_probe' '" + path + "'";
    EXPECT_EQ(system(command.c_str()), 0);
    return path;
}

// The word counts in a folder's name as well as in the file's own, and in the middle of either.
// Upper case does not match, nor does "camera3r/d_probe", where a slash splits the word.
TEST(LoadTest, Camera3rdInTheExecutablePath) {
    EXPECT_EQ(runProbe("", copyProbe("camera3rd", "probe"))["camera3rd"], "1");
    EXPECT_EQ(runProbe("", copyProbe("bin", "probe_camera3rd_x"))["camera3rd"], "1");
    EXPECT_EQ(runProbe("", copyProbe("bin", "probe_Camera3rd"))["camera3rd"], "0");
    EXPECT_EQ(runProbe("", copyProbe("camera3r", "d_probe"))["camera3rd"], "0");
}

TEST(LoadTest, VeryLongExecutablePathIsReadWithinItsBuffer) {
    std::string dir = "d";
    std::string deep;
    // Each folder name is one letter longer than the last: "d/dd/ddd/". Since 34 levels alone add
    // 34 * 37 / 2 = 629 characters, the loop ends by then, and no single name comes near the 255
    // bytes that Linux file systems usually allow.
    while ((deviceDir() + "/" + deep).size() < 600) {
        deep += dir + "/";
        dir.push_back('d');
    }
    std::string nested = deviceDir();
    // mkdir() makes one level at a time, so the path is built from the top. `deep` ends with a
    // slash, so find() succeeds in every round and `pos` ends exactly at deep.size().
    for (size_t pos = 0; pos < deep.size();) {
        size_t slash = deep.find('/', pos);
        nested += "/" + deep.substr(pos, slash - pos);
        mkdir(nested.c_str(), 0700);
        pos = slash + 1;
    }
    std::string path = nested + "/camera3rd_probe";  // "camera3rd" lies past byte 511
    ASSERT_EQ(system(("cp '" + binDir() + "/load_probe' '" + path + "'").c_str()), 0);
    // At least 599 characters come before "/camera3rd_probe", so the word is out of reach of the
    // check. The exit status tested in runProbe() shows that the load itself went through.
    EXPECT_EQ(runProbe("", path)["camera3rd"], "0");
}

struct StatusCase {
    const char* name;
    const char* control;  // persist.vendor.log.ctrl, null: unset
    const char* args;
    const char* status;
    const char* statusCalls;
};

// Names the case in test output.
void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.name;
}

class LoadStatusTest : public testing::TestWithParam<StatusCase> {};

TEST_P(LoadStatusTest, IsKnownBeforeTheInstanceIsPublished) {
    const StatusCase& c = GetParam();
    if (c.control != nullptr) setProperty("persist.vendor.log.ctrl", c.control);
    auto answers = runProbe(c.args);
    EXPECT_EQ(answers["status"], c.status);
    EXPECT_EQ(answers["status_calls"], c.statusCalls);
    // The probe prints 0 when the instance was not yet set during the query and -1 when the
    // service was not asked; both pass.
    EXPECT_NE(answers["published_early"], "1") << "published before the status was known";
    EXPECT_EQ(answers["lookup_refs"], "same");
}

// "yes" and "no" settle the status as 1 and 0 without a call, even with a service at hand. Unset
// or another value leaves it to the service: "maybe" with --service 3 gives 3 after one call.
// Where no camera log service answers, the status is -1. The probe counts calls only on its fake,
// so rows without --service show 0.
INSTANTIATE_TEST_SUITE_P(
        Table, LoadStatusTest,
        testing::Values(StatusCase{"yesWithoutService", "yes", "", "1", "0"},
                        StatusCase{"yesWithService", "yes", "--service 5", "1", "0"},
                        StatusCase{"noWithService", "no", "--service 5", "0", "0"},
                        StatusCase{"unsetWithoutService", nullptr, "", "-1", "0"},
                        StatusCase{"unsetWithService", nullptr, "--service 5", "5", "1"},
                        StatusCase{"unsetServiceOff", nullptr, "--service 0", "0", "1"},
                        StatusCase{"otherValueWithService", "maybe", "--service 3", "3", "1"},
                        StatusCase{"otherInterface", nullptr, "--other-interface", "-1", "0"}),
        [](const testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

TEST(LoadTest, FirstMessageAfterLoadRechecksTheService) {
    auto answers = runProbe("--service 1 --log App first");
    EXPECT_EQ(answers["check_calls"], "1") << "the new connection is probed";
    // One call during the load plus one for the first message makes 2.
    EXPECT_EQ(answers["status_calls"], "2") << "load-time query, then the re-check";
    EXPECT_EQ(answers["recorded"], "1");
    EXPECT_EQ(answers["lookup_refs"], "same");
}

}  // namespace
}  // namespace kesu::test
