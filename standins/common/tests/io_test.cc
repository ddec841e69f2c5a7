// The whole-buffer loop every reader and writer shares, and its socket forms.
#include <kx/io.h>
#include <kxstandin/sockio.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A step script: each entry is what one call answers (-1 = fail with EINTR,
// -2 = fail with EIO, else bytes moved).
ssize_t run(size_t len, std::vector<ssize_t> script, std::vector<size_t> *offsets = nullptr) {
    size_t call = 0;
    return kx::transfer_full(len, [&](size_t done) -> ssize_t {
        if (offsets)
            offsets->push_back(done);
        ssize_t r = call < script.size() ? script[call++] : 0;
        if (r < 0) {
            errno = r == -1 ? EINTR : EIO;
            return -1;
        }
        return r;
    });
}

TEST(WholeBuffer, LoopContinuesShortPiecesRetriesEintrAndStopsAtEnd) {
    std::vector<size_t> offs;
    EXPECT_EQ(run(10, {3, -1, 4, 3}, &offs), 10);
    EXPECT_EQ(offs, (std::vector<size_t>{0, 3, 3, 7}));
    EXPECT_EQ(run(10, {3, 0}), 3); // end of data: the short count
    errno = 0;
    EXPECT_EQ(run(10, {3, -2}), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(run(0, {}), 0);
}

TEST(WholeBuffer, AWriteThatStopsIsAnError) {
    errno = 0;
    EXPECT_EQ(kx::whole_or_eio(3, 10), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(kx::whole_or_eio(10, 10), 10);
    EXPECT_EQ(kx::whole_or_eio(-1, 10), -1);
}

TEST(WholeBuffer, FileFormsReadShortOnlyAtEndOfFile) {
    char path[] = "/tmp/kx-io-test-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    std::string data(100000, 'x');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    ASSERT_EQ(kx::pwrite_full(fd, data.data(), data.size(), 5), static_cast<ssize_t>(data.size()));
    std::string back(data.size() + 50, '\0');
    EXPECT_EQ(kx::pread_full(fd, back.data(), back.size(), 5), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(back.substr(0, data.size()), data);
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(kx::read_full(fd, back.data(), 5), 5);
    EXPECT_EQ(kx::read_full(-1, back.data(), 5), -1);
    EXPECT_EQ(errno, EBADF);
    close(fd);
}

TEST(WholeBuffer, SocketFormsMoveEverythingOrReportThePeerGone) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string data(1 << 20, 'q'); // larger than the socket buffer: many pieces
    std::thread w([&] { EXPECT_TRUE(kxstandin::send_all(sv[0], data.data(), data.size())); });
    std::string back(data.size(), '\0');
    EXPECT_TRUE(kxstandin::recv_all(sv[1], back.data(), back.size()));
    w.join();
    EXPECT_EQ(back, data);

    // Nothing arrives within the wait: a stalled peer fails the read.
    errno = 0;
    EXPECT_FALSE(kxstandin::recv_all_within(sv[1], back.data(), 4, 0));
    EXPECT_EQ(errno, ETIMEDOUT);

    // The peer closes midway.
    ASSERT_TRUE(kxstandin::send_all(sv[0], "ab", 2));
    close(sv[0]);
    EXPECT_FALSE(kxstandin::recv_all_within(sv[1], back.data(), 4, 1000));
    EXPECT_FALSE(kxstandin::send_all(sv[1], "x", 1)); // no SIGPIPE
    close(sv[1]);
}

} // namespace
