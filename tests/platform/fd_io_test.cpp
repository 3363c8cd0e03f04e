// Whole writes through pipes that take a little at a time, and the event descriptor.
#include "kesu/fd_io.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

TEST(FdIo, WriteAllWritesEveryByteThroughAFullPipe) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string text(1 << 20, 'x');
    std::string got;
    std::thread reader([&] {
        char chunk[4096];
        ssize_t n;
        while ((n = read(fds[0], chunk, sizeof chunk)) > 0)
            got.append(chunk, static_cast<size_t>(n));
    });
    EXPECT_TRUE(kesu::writeAll(fds[1], text.data(), text.size()));
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(got, text);
}

TEST(FdIo, WriteAllReportsAFailedWrite) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    signal(SIGPIPE, SIG_IGN);
    errno = 0;
    EXPECT_FALSE(kesu::writeAll(fds[1], "x", 1));
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
    EXPECT_FALSE(kesu::writeAll(-1, "x", 1));
    EXPECT_EQ(errno, EBADF);
}

TEST(FdIo, PwriteAllLeavesTheFilePositionAlone) {
    char path[] = "/tmp/fd_io_testXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    ASSERT_TRUE(kesu::pwriteAll(fd, "world", 5, 6));
    ASSERT_TRUE(kesu::pwriteAll(fd, "hello ", 6, 0));
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
    char back[12] = {};
    ASSERT_EQ(pread(fd, back, 11, 0), 11);
    EXPECT_STREQ(back, "hello world");
    close(fd);
}

TEST(FdIo, EventFdIsReadableFromWakeToDrain) {
    kesu::EventFd event;
    ASSERT_TRUE(event.valid());
    auto readable = [&] {
        pollfd p{event.fd(), POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    };
    EXPECT_FALSE(readable());
    event.wake();
    event.wake();
    EXPECT_TRUE(readable());
    event.drain();
    EXPECT_FALSE(readable());
    EXPECT_NE(fcntl(event.fd(), F_GETFD) & FD_CLOEXEC, 0);
}

}  // namespace
