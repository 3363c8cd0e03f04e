// libcutils: the property store, its bounds and key rules, atomic changes, and the
// getprop and setprop tools.
#include <cutils/properties.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "fixtures/test_env.h"

namespace {

using kesu::test::deviceDir;
using kesu::test::runChild;

// Mirrors the layout of the store: a file in "properties" named after the key, so tests can read
// or change a value behind the library's back.
std::string storePath(const std::string& key) {
    return deviceDir() + "/properties/" + key;
}

// The '#' filler keeps stray zero bytes in the buffer from standing in for the terminator, which
// property_get has to write itself. length receives its result, the number of value bytes.
std::string get(const std::string& key, const char* defaultValue = nullptr, int* length = nullptr) {
    char value[PROPERTY_VALUE_MAX];
    memset(value, '#', sizeof value);
    int len = property_get(key.c_str(), value, defaultValue);
    if (length != nullptr) *length = len;
    return value;
}

// The ASSERT macros return from the function they are in, so this helper must return void, and a
// failure here does not stop the calling test.
void writeFile(const std::string& path, const std::string& content) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
}

// A directory that cannot be opened gives an empty set, just like one without entries, so the
// checks also hold when the store was never created.
std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
                names.insert(e->d_name);
            }
        }
        closedir(d);
    }
    return names;
}

TEST(Properties, SetAndGetThroughOneFilePerKey) {
    ASSERT_EQ(property_set("kesu.test.key", "value 1"), 0);
    int len = -1;
    EXPECT_EQ(get("kesu.test.key", "dflt", &len), "value 1");
    EXPECT_EQ(len, 7);
    // The store holds exactly the value bytes, under the key's name.
    EXPECT_EQ(kesu::test::readFile(storePath("kesu.test.key")), "value 1");
    // Another process changing the file is seen at the next read.
    writeFile(storePath("kesu.test.key"), "changed");
    EXPECT_EQ(get("kesu.test.key"), "changed");
    ASSERT_EQ(property_set("kesu.test.key", "v2"), 0);
    EXPECT_EQ(get("kesu.test.key"), "v2");
    // Nothing but the property files stays in the store.
    EXPECT_EQ(entries(deviceDir() + "/properties"), std::set<std::string>{"kesu.test.key"});
}

TEST(Properties, StoreIsPrivate) {
    ASSERT_EQ(property_set("a.b", "1"), 0);
    struct stat st {};
    ASSERT_EQ(lstat((deviceDir() + "/properties").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A device directory that others could write to is refused.
    ASSERT_EQ(chmod(deviceDir().c_str(), 0777), 0);
    errno = 0;
    EXPECT_EQ(property_set("a.b", "2"), -1);
    EXPECT_EQ(errno, EACCES);
    // Makes the device directory private again, so the read below can show that the refused write
    // left the old value in place.
    chmod(deviceDir().c_str(), 0700);
    EXPECT_EQ(get("a.b"), "1");
}

TEST(Properties, UnsetOrEmptyYieldsTheDefault) {
    // Longer than a value may be: a default is cut to 91 bytes like a value, and the length
    // returned is that of the cut text.
    const std::string longDefault(150, 'd');
    struct Case {
        std::optional<std::string> stored;  // nullopt: never set
        const char* defaultValue;
        std::string expected;
    };
    const Case cases[] = {
            {std::nullopt, nullptr, ""},
            {std::nullopt, "dflt", "dflt"},
            {std::nullopt, longDefault.c_str(), longDefault.substr(0, 91)},
            {std::string(), nullptr, ""},
            {std::string(), "dflt", "dflt"},
            {std::string("set"), "dflt", "set"},
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::string key = "case." + std::to_string(i++);
        SCOPED_TRACE(key);
        if (c.stored) {
            ASSERT_EQ(property_set(key.c_str(), c.stored->c_str()), 0);
        }
        // Starts at -1, a length no case expects, so a result that was never stored would be
        // noticed.
        int len = -1;
        EXPECT_EQ(get(key, c.defaultValue, &len), c.expected);
        EXPECT_EQ(len, static_cast<int>(c.expected.size()));
    }
}

TEST(Properties, ValuesAreBoundTo91Bytes) {
    const std::string longest(91, 'v');
    ASSERT_EQ(property_set("len", longest.c_str()), 0);
    EXPECT_EQ(get("len"), longest);

    errno = 0;
    // One byte too many is refused as a whole, not cut, and the value already stored survives.
    EXPECT_EQ(property_set("len", std::string(92, 'w').c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(get("len"), longest);

    // A longer file, written by hand, is cut on reading.
    writeFile(storePath("len"), std::string(200, 'z'));
    int len = -1;
    EXPECT_EQ(get("len", nullptr, &len), std::string(91, 'z'));
    EXPECT_EQ(len, 91);
}

TEST(Properties, KeysNameNothingOutsideTheStore) {
    // Lies right beside the store, where the key "../secret" would lead if keys were joined to the
    // path unchecked.
    writeFile(deviceDir() + "/secret", "outside");
    const std::string tooLong(256, 'k');
    const std::vector<std::string> badKeys = {"",          ".",      "..",          "../secret",
                                              "a/b",       "/tmp/x", ".hidden",     "sp ace",
                                              "new\nline", "star*",  "back\\slash", tooLong};
    for (const std::string& key : badKeys) {
        SCOPED_TRACE(key);
        errno = 0;
        EXPECT_EQ(property_set(key.c_str(), "v"), -1);
        EXPECT_EQ(errno, EINVAL);
        // A bad key reads as unset, so getting it yields the default instead of an error.
        EXPECT_EQ(get(key, "dflt"), "dflt");
    }
    EXPECT_EQ(entries(deviceDir() + "/properties"), std::set<std::string>{});
    EXPECT_EQ(kesu::test::readFile(deviceDir() + "/secret"), "outside");

    // 255 characters is the longest key accepted, one less than the refused tooLong. Dots are fine
    // inside or at the end; the refused keys show that a leading one is not.
    const std::vector<std::string> goodKeys = {std::string(255, 'k'), "a..b", "x:y@z-1_2.",
                                               "persist.vendor.log.ctrl"};
    for (const std::string& key : goodKeys) {
        SCOPED_TRACE(key);
        EXPECT_EQ(property_set(key.c_str(), "ok"), 0);
        EXPECT_EQ(get(key), "ok");
    }
}

TEST(Properties, NullPointersFailSafely) {
    char value[PROPERTY_VALUE_MAX];
    // A null key acts like an unset one: the default is copied and its length, 1, returned.
    // Without a buffer there is nowhere to put a value, so that call gives -1.
    EXPECT_EQ(property_get(nullptr, value, "d"), 1);
    EXPECT_STREQ(value, "d");
    EXPECT_EQ(property_get("k", nullptr, "d"), -1);
    EXPECT_EQ(property_set(nullptr, "v"), -1);
    EXPECT_EQ(property_set("k", nullptr), -1);
    EXPECT_EQ(get("k", "unset"), "unset");
}

TEST(Properties, ReaderSeesOnlyWholeValues) {
    // The two values differ in length as well as content, so a file truncated or half written in
    // place would read as neither.
    const std::string first(91, 'a');
    const std::string second = "b";
    ASSERT_EQ(property_set("flip", first.c_str()), 0);
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            // Even rounds write "b" and odd ones the 91 letters. The store starts with the long
            // value, so each of the 2000 writes changes it. Failures are only counted here and
            // checked after the join.
            if (property_set("flip", (i % 2 == 0 ? second : first).c_str()) != 0) ++failures;
        }
        done = true;
    });
    int reads = 0;
    int torn = 0;
    std::string example;
    // Reads as fast as it can without any lock shared with the writer, so whole values must come
    // from the way the store replaces them.
    while (!done) {
        const std::string value = get("flip");
        ++reads;
        if (value != first && value != second) {
            ++torn;
            example = value;
        }
    }
    writer.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn, 0) << "e.g. \"" << example << "\" in " << reads << " reads";
    // No helper file may remain after 2000 replacements, only the property itself.
    EXPECT_EQ(entries(deviceDir() + "/properties"), std::set<std::string>{"flip"});
}

// ---- The tools ----

std::string tool(const char* name) {
    return kesu::test::binDir() + "/" + name;
}

TEST(PropertyTools, SetpropThenGetprop) {
    auto r = runChild({tool("setprop"), "tool.key", "tool value"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // setprop prints nothing on success.
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(get("tool.key"), "tool value");

    r = runChild({tool("getprop"), "tool.key"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "tool value\n");
    r = runChild({tool("getprop"), "tool.missing"});
    // A missing property without a default still prints a line, an empty one, so the output alone
    // does not tell unset from empty.
    EXPECT_EQ(r.out, "\n");
    r = runChild({tool("getprop"), "tool.missing", "dflt"});
    EXPECT_EQ(r.out, "dflt\n");
}

TEST(PropertyTools, GetpropListsEveryPropertySorted) {
    auto r = runChild({tool("getprop")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Listing before anything has been set is not an error.
    EXPECT_EQ(r.out, "");  // no store yet

    // Set out of order, so the sorted output cannot come from the order of creation. The empty
    // c.key is listed too, although property_get treats an empty value as unset.
    ASSERT_EQ(property_set("b.key", "2"), 0);
    ASSERT_EQ(property_set("a.key", "1"), 0);
    ASSERT_EQ(property_set("c.key", ""), 0);
    r = runChild({tool("getprop")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "[a.key]: [1]\n[b.key]: [2]\n[c.key]: []\n");
}

TEST(PropertyTools, SetpropReportsFailures) {
    // In order: no arguments, a key without a value, one argument too many, a key the store
    // refuses, and a value one byte over the limit of 91.
    const std::vector<std::vector<std::string>> calls = {
            {tool("setprop")},
            {tool("setprop"), "only.key"},
            {tool("setprop"), "a", "b", "c"},
            {tool("setprop"), "../evil", "v"},
            {tool("setprop"), "long.value", std::string(92, 'x')},
    };
    for (const auto& argv : calls) {
        // The first call has no argument to name, so argv[1] must not be read for it.
        SCOPED_TRACE(argv.size() > 1 ? argv[1] : "no args");
        const auto r = runChild(argv);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err, "");
    }
    EXPECT_EQ(entries(deviceDir() + "/properties"), std::set<std::string>{});
    // getprop takes at most a key and a default, so a third argument fails.
    EXPECT_EQ(runChild({tool("getprop"), "a", "b", "c"}).exitCode, 1);
}

TEST(PropertyTools, ToolsHonourTheDeviceDirectory) {
    const std::string other = deviceDir() + "/other-device";
    const kesu::test::EnvChanges env = {{"KESU_DEVICE_DIR", other}};
    // The other directory does not exist yet, so the tool has to create it together with the
    // store; the mode check at the end shows that it is made private.
    ASSERT_EQ(runChild({tool("setprop"), "where", "other"}, env).exitCode, 0);
    EXPECT_EQ(kesu::test::readFile(other + "/properties/where"), "other");
    EXPECT_EQ(runChild({tool("getprop"), "where"}, env).out, "other\n");
    // Without the changed environment the same key is unset, so the two devices keep separate
    // stores.
    EXPECT_EQ(runChild({tool("getprop"), "where"}).out, "\n");
    EXPECT_EQ(get("where", "not here"), "not here");
    struct stat st {};
    ASSERT_EQ(lstat(other.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
