// The host device directory: where it is, and the checks that keep it private.
#include "kesu/device_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "fixtures/test_env.h"

namespace {

// Sets or unsets an environment variable for the scope, then puts it back.
class ScopedEnv {
  public:
    // The old value is copied before setenv or unsetenv runs, because the pointer from getenv may
    // not survive either call. nullopt removes the variable; an empty string sets it to empty,
    // which is a different state.
    ScopedEnv(const char* name, std::optional<std::string> value) : mName(name) {
        if (const char* old = getenv(name)) mOld = old;
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (mOld) {
            setenv(mName, mOld->c_str(), 1);
        } else {
            // The variable did not exist at construction, so it is removed, not set to an empty
            // string.
            unsetenv(mName);
        }
    }

  private:
    // A pointer, not a copy: the name must outlive the object, as the string literals passed here
    // do.
    const char* mName;
    std::optional<std::string> mOld;
};

// Returns the type and permission bits of the path itself: lstat reports a symlink as a link
// instead of following it. 0 means the path could not be examined, so comparing with 0 checks for
// absence.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & (S_IFMT | 07777) : 0;
}

TEST(DeviceDir, FromTheEnvironmentOrAPerUserDefault) {
    const std::string perUser = "/tmp/kesu-device-" + std::to_string(geteuid());
    struct Case {
        std::optional<std::string> device;
        std::optional<std::string> runtime;
        std::string expected;
    };
    // KESU_DEVICE_DIR wins over XDG_RUNTIME_DIR, and an empty value counts as unset for both: ""
    // with /run/user/5 gives /run/user/5/kesu-device.
    const Case cases[] = {
            {"/some/device", "/run/user/5", "/some/device"},
            {"", "/run/user/5", "/run/user/5/kesu-device"},
            {std::nullopt, "/run/user/5", "/run/user/5/kesu-device"},
            {std::nullopt, "", perUser},
            {std::nullopt, std::nullopt, perUser},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        ScopedEnv device("KESU_DEVICE_DIR", c.device);
        ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
        EXPECT_EQ(kesu::deviceDir(), c.expected);
    }
    // The guards of the last round have put both variables back, so this compares with the
    // directory the tests run in.
    EXPECT_EQ(kesu::deviceDir(), kesu::test::deviceDir());
}

TEST(EnsurePrivateDir, CreatesMissingComponentsPrivate) {
    const std::string base = kesu::test::deviceDir() + "/x";
    ASSERT_TRUE(kesu::ensurePrivateDir(base + "/y//z/"));
    for (const std::string& dir : {base, base + "/y", base + "/y/z"}) {
        EXPECT_EQ(modeOf(dir), S_IFDIR | 0700) << dir;
    }
    EXPECT_TRUE(kesu::ensurePrivateDir(base + "/y/z"));  // already there
    // An existing directory that only its owner can write to is fine.
    ASSERT_EQ(chmod(base.c_str(), 0755), 0);
    EXPECT_TRUE(kesu::ensurePrivateDir(base));
}

TEST(EnsurePrivateDir, RefusesWhatIsNotPrivate) {
    const std::string root = kesu::test::deviceDir();
    const std::string good = root + "/good";
    // This directory would pass on its own, so the symlink cases can fail only because of the
    // link.
    ASSERT_EQ(mkdir(good.c_str(), 0700), 0);
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        // Added to the path for the check only. With "/" a plain lstat would follow the link and
        // see the good directory, yet ELOOP is still expected.
        const char* suffix;
        int error;
    };
    const Case cases[] = {
            {"mode 0777",
             [](const std::string& p) {
                 // The umask reduces mkdir's mode (022 turns 0777 into 0755), so chmod has to set
                 // the exact bits.
                 mkdir(p.c_str(), 0700);
                 chmod(p.c_str(), 0777);
             },
             "", EACCES},
            {"group writable",
             [](const std::string& p) {
                 mkdir(p.c_str(), 0700);
                 chmod(p.c_str(), 0720);
             },
             "", EACCES},
            {"symlink", [&](const std::string& p) { symlink(good.c_str(), p.c_str()); }, "", ELOOP},
            {"symlink, trailing slash",
             [&](const std::string& p) { symlink(good.c_str(), p.c_str()); }, "/", ELOOP},
            {"regular file",
             [](const std::string& p) { close(open(p.c_str(), O_CREAT | O_WRONLY, 0600)); }, "",
             ENOTDIR},
            {"beneath a regular file",
             [](const std::string& p) { close(open(p.c_str(), O_CREAT | O_WRONLY, 0600)); },
             "/sub/dir", ENOTDIR},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = root + "/case" + std::to_string(i++);
        c.make(path);
        // Cleared so that a code left by make or an earlier round cannot pass for the expected
        // one.
        errno = 0;
        EXPECT_FALSE(kesu::ensurePrivateDir(path + c.suffix));
        EXPECT_EQ(errno, c.error);
    }
    errno = 0;
    EXPECT_FALSE(kesu::ensurePrivateDir(""));
    EXPECT_EQ(errno, EINVAL);
}

TEST(EnsurePrivateDir, RefusesADirectoryOfAnotherUser) {
    const std::string path = kesu::test::deviceDir() + "/theirs";
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    // Giving a directory away normally needs root, so an ordinary run skips here. The group (-1)
    // and the mode 0700 stay unchanged, which leaves the owner as the only ground for EPERM.
    if (chown(path.c_str(), geteuid() + 1000, static_cast<gid_t>(-1)) != 0) {
        GTEST_SKIP() << "cannot give a directory to another user here";
    }
    errno = 0;
    EXPECT_FALSE(kesu::ensurePrivateDir(path));
    EXPECT_EQ(errno, EPERM);
}

TEST(DeviceSubdir, MakesTheSubdirectoryOfASafeDevice) {
    const std::string device = kesu::test::deviceDir() + "/dev";
    ScopedEnv env("KESU_DEVICE_DIR", device);
    EXPECT_EQ(kesu::deviceSubdir("services"), device + "/services");
    EXPECT_EQ(modeOf(device), S_IFDIR | 0700);
    EXPECT_EQ(modeOf(device + "/services"), S_IFDIR | 0700);

    ASSERT_EQ(chmod(device.c_str(), 0777), 0);
    errno = 0;
    EXPECT_EQ(kesu::deviceSubdir("logs"), "");
    EXPECT_EQ(errno, EACCES);
    // modeOf gives 0 here: the refusal came before the subdirectory was made.
    EXPECT_EQ(modeOf(device + "/logs"), 0u);
}

}  // namespace
