// Pieces of the service that need neither root nor a driver.
#include "service.h"

#include <kxvdisk/log.h>

#include <gtest/gtest.h>
#include "kxtest/kxtest.h"

#include <csignal>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Log text arrives through a plain function pointer, which can't carry an object, so the captured
// lines live in a global that every CaptureLog shares and clears when it is built.
std::vector<std::string> g_lines;
void sink(int, const char *text) { g_lines.emplace_back(text); }

struct CaptureLog {
    // The previous sink is kept and put back by the destructor, so a failed ASSERT that leaves a
    // test early still restores logging.
    kxvd_log_sink old;
    CaptureLog() : old(kxvd_set_log_sink(sink)) { g_lines.clear(); }
    ~CaptureLog() { kxvd_set_log_sink(old); }
    // Matches a whole line, including its level prefix, and ignores order; a substring is not
    // enough.
    bool has(const std::string &s) const {
        for (auto &l : g_lines)
            if (l == s)
                return true;
        return false;
    }
};

} // namespace

TEST(KxvdiskNbdGlue, BlockSizeAndCount) {
    struct Case {
        int bs;
        uint64_t size;
        int effective;
        uint64_t blocks;
    } cases[] = {
        {8192, 1 << 20, 4096, 256},  // capped, count doubled against 8192
        {4096, 4097, 4096, 2},       // rounded up
        {4096, 4096, 4096, 1},
        {512, 0, 512, 0},
        {1024, 1025, 1024, 2},
        {65536, 65536, 4096, 16},
    };
    for (auto &c : cases) {
        EXPECT_EQ(nbd_effective_block_size(c.bs), c.effective) << c.bs;
        // The count is taken from the effective size, not the requested one: 1 << 20 bytes at a
        // requested 8192 is capped to 4096 and gives 256 blocks, where 8192 would give 128.
        EXPECT_EQ(nbd_block_count(c.size, nbd_effective_block_size(c.bs)), c.blocks) << c.size;
    }
    // A block size of zero must yield zero blocks instead of a division by zero.
    EXPECT_EQ(nbd_block_count(100, 0), 0u);
}

TEST(KxvdiskNbdGlue, RefusesMissingDescriptorsWithoutDriverCalls) {
    CaptureLog log;
    EXPECT_FALSE(nbd_close(-1));
    EXPECT_TRUE(log.has("<warning> driver: nbd does not connected"));
    // Checked before the next call, which logs a line of its own.
    EXPECT_EQ(g_lines.size(), 1u);
    EXPECT_FALSE(nbd_connect(-1, 5));
    EXPECT_TRUE(log.has("<error> driver: nbd does not connected"));
    // The 2 in the expected message is ENOENT, so the path has to be absent.
    EXPECT_EQ(nbd_open("/nonexistent/nbd9", 4096, 4096, 2, 0), -1);
    EXPECT_TRUE(log.has("<error> driver: failed to open nbd: error=2"));
}

TEST(KxvdiskNbdGlue, RunningIndicatorOfAnUnknownDevice) {
    // The same answer for the path and the bare name; count 0 tests once and does not sleep.
    EXPECT_FALSE(check_nbd_pid_file("/dev/kxtest-no-such-nbd"));
    EXPECT_FALSE(check_nbd_pid_file("kxtest-no-such-nbd"));
    // 300 characters exceed the 255 bytes Linux allows in one path component; such a name must
    // simply count as not running.
    EXPECT_FALSE(check_nbd_pid_file(std::string(300, 'n').c_str()));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_nbd_start("/dev/kxtest-no-such-nbd", 0));
    EXPECT_FALSE(wait_nbd_shutdown(0, "/dev/kxtest-no-such-nbd", 5)); // not running: no sleep
    // One limit covers both waits: a single one-second sleep in either would break it.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

TEST(KxvdiskSockets, PathsMustFitAnAddress) {
    char out[256];
    ASSERT_TRUE(socket_path(out, sizeof out, "/tmp/kxvdisk", "=kxvdisk=translator=intern", "nbd0"));
    EXPECT_STREQ(out, "/tmp/kxvdisk/=kxvdisk=translator=intern=nbd0");
    ASSERT_TRUE(socket_path(out, sizeof out, "/tmp/kxvdisk", "=kxvdisk=dispatcher=extern", nullptr));
    EXPECT_STREQ(out, "/tmp/kxvdisk/=kxvdisk=dispatcher=extern");
    std::string deep(90, 'd');
    // The path would take 124 characters (91 + 1 + 26 + 6). That fits the 256-byte buffer but not
    // the 108 bytes of a Linux sun_path, so the address limit is what refuses it.
    EXPECT_FALSE(socket_path(out, sizeof out, ("/" + deep).c_str(), "=kxvdisk=translator=driver", "nbd15"));
}

TEST(KxvdiskSockets, ListeningSocketIsCreatedAndReleased) {
    kxtest::TempDir dir;
    std::string path = dir / "sock";
    // bind fails on a path that already exists, so creation has to clear the leftover file first.
    kxtest::write_file(path, "stale file");
    connector c{};
    ASSERT_EQ(connector_create(&c, path.c_str()), 0);
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0770u);
    connector_release(&c);
    EXPECT_EQ(c.fd, -1);
    EXPECT_FALSE(kxtest::exists(path));
    connector bad{};
    EXPECT_EQ(connector_create(&bad, (dir / "missing/sock").c_str()), -1);
    // Zero is a valid descriptor, so a failed create must leave -1 for later code to recognise.
    EXPECT_EQ(bad.fd, -1);
}

TEST(KxvdiskSockets, DirectoryIsCreatedAndCheckedForOwnership) {
    kxtest::TempDir dir;
    std::string nested = dir / "a/b/c";
    ASSERT_EQ(sockets_dir_prepare(nested.c_str()), 0);
    struct stat st{};
    ASSERT_EQ(stat(nested.c_str(), &st), 0);
    // The mode must be exact whatever the umask: under 022, mkdir alone would turn 0770 into 0750.
    // The 07777 mask also covers the setuid, setgid and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0770u);
    EXPECT_EQ(sockets_dir_prepare(nested.c_str()), 0); // existing is fine
    CaptureLog log;
    chmod(nested.c_str(), 0777);
    EXPECT_EQ(sockets_dir_prepare(nested.c_str()), -1);
    // Here others hold the write bit alone, which shows that this bit is enough for a refusal.
    chmod(nested.c_str(), 0702);
    EXPECT_EQ(sockets_dir_prepare(nested.c_str()), -1);
    chmod(nested.c_str(), 0775); // the group may write: it shares the sockets
    EXPECT_EQ(sockets_dir_prepare(nested.c_str()), 0);
    chmod(nested.c_str(), 0750);
    EXPECT_EQ(sockets_dir_prepare(nested.c_str()), 0);
    // A symbolic link is not the directory it seems to be.
    std::string link = dir / "link";
    ASSERT_EQ(symlink(nested.c_str(), link.c_str()), 0);
    // The target has just been accepted with mode 0750, so this refusal can only come from the
    // link itself.
    EXPECT_EQ(sockets_dir_prepare(link.c_str()), -1);
    kxtest::write_file(dir / "file", "x");
    EXPECT_EQ(sockets_dir_prepare((dir / "file").c_str()), -1);
    EXPECT_EQ(sockets_dir_prepare(""), -1);
}

TEST(KxvdiskSockets, WritingToAPeerThatHasGoneFailsWithoutASignal) {
    struct sigaction old{}, dfl{};
    // With the default action a SIGPIPE would kill the test process, so an inherited "ignore"
    // can't hide a signal raised by send_all.
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    std::string big(1 << 20, 'x');
    EXPECT_EQ(send_all(sv[0], big.data(), big.size()), -1);
    close(sv[0]);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Three bytes fit in the pipe's buffer, so the write returns although nobody is reading yet.
    ASSERT_EQ(send_all(p[1], "abc", 3), 0); // not a socket: plain write
    char buf[3];
    EXPECT_EQ(recv_all(p[0], buf, 3), 0);
    EXPECT_EQ(std::string(buf, 3), "abc");
    // The write end must be closed first, or the next read would block instead of seeing the end
    // of the stream.
    close(p[1]);
    EXPECT_EQ(recv_all(p[0], buf, 1), -1); // end of stream
    close(p[0]);
    sigaction(SIGPIPE, &old, nullptr);
}
