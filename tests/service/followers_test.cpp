// Which followers of the camera log folder the service counts as live: a file of a
// follower's name that a process holds locked; files that killed followers left are
// removed, and other names, links and FIFOs are passed over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fixtures/test_env.h"
#include "followers.h"
#include "kesu/camera_log_files.h"

namespace cameralogd {
namespace {

using kesu::test::deviceDir;

class FollowersTest : public testing::Test {
  protected:
    void SetUp() override {
        dir = deviceDir() + "/" + testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    }
    void TearDown() override {
        for (int fd : fds)
            close(fd);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    // What camlogcat -f does: a locked file under a draft name, then renamed. The lock is
    // this descriptor's, so the service's own look from this process still sees it held.
    int announce(int64_t pid) {
        const std::string name = kesu::followerFileName(pid);
        const int fd = open(path(name + ".new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(rename(path(name + ".new").c_str(), path(name).c_str()), 0);
        fds.push_back(fd);
        return fd;
    }
    static void end(int fd) { close(fd); }
    void touch(const std::string& name) {
        const int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    bool exists(const std::string& name) const { return access(path(name).c_str(), F_OK) == 0; }

    std::string dir;
    std::vector<int> fds;
};

TEST_F(FollowersTest, FoundAtStartOnlyWhenLockedAndStaleOnesRemoved) {
    announce(4242);
    touch(kesu::followerFileName(77));  // left by a killed follower
    touch("cameralog-5.log");
    touch(".follower-05");
    ASSERT_EQ(mkfifo(path(kesu::followerFileName(88)).c_str(), 0600), 0);
    Followers followers;
    std::string error;
    ASSERT_TRUE(followers.open(dir, &error)) << error;
    EXPECT_TRUE(followers.any());
    EXPECT_FALSE(exists(kesu::followerFileName(77))) << "stale";
    EXPECT_TRUE(exists("cameralog-5.log"));
    EXPECT_TRUE(exists(".follower-05")) << "not a follower's name: left alone";
    EXPECT_TRUE(exists(kesu::followerFileName(88))) << "a FIFO is no follower: left alone";
}

TEST_F(FollowersTest, NoneWhenOnlyStaleOrForeignFiles) {
    touch(kesu::followerFileName(77));
    ASSERT_EQ(symlink(path("elsewhere").c_str(), path(kesu::followerFileName(78)).c_str()), 0);
    Followers followers;
    std::string error;
    ASSERT_TRUE(followers.open(dir, &error)) << error;
    EXPECT_FALSE(followers.any());
}

// Comes by a rename, goes by an unlink or, killed, by its last close.
TEST_F(FollowersTest, FollowsComingAndGoing) {
    Followers followers;
    std::string error;
    ASSERT_TRUE(followers.open(dir, &error)) << error;
    ASSERT_GE(followers.fd(), 0);
    EXPECT_FALSE(followers.any());

    const int first = announce(100);
    followers.update();
    EXPECT_TRUE(followers.any());
    const int second = announce(101);
    followers.update();
    ASSERT_EQ(unlink(path(kesu::followerFileName(100)).c_str()), 0);
    end(first);
    fds.erase(fds.begin());
    followers.update();
    EXPECT_TRUE(followers.any()) << "one left";

    end(second);  // killed: the file stays, unlocked
    fds.clear();
    followers.update();
    EXPECT_FALSE(followers.any());
    EXPECT_FALSE(exists(kesu::followerFileName(101))) << "removed as stale";
}

TEST(FollowerFileName, OneSpellingPerPid) {
    int64_t pid = 0;
    EXPECT_EQ(kesu::followerFileName(4242), ".follower-4242");
    EXPECT_TRUE(kesu::parseFollowerFileName(".follower-4242", &pid));
    EXPECT_EQ(pid, 4242);
    for (const char* bad :
         {".follower-", ".follower-0", ".follower-012", ".follower-12.new", ".follower-1x",
          "follower-12", "cameralog-12.log", ".follower-1234567890123456789"}) {
        EXPECT_FALSE(kesu::parseFollowerFileName(bad, &pid)) << bad;
    }
}

}  // namespace
}  // namespace cameralogd
