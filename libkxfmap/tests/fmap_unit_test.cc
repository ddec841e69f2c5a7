// Extent map on the test machine's own file systems (no root needed).
#include "fmap_internal.h"
#include "fragmented.h"

#include "kxtest/kxtest.h"

#include <csignal>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kxfmap_test;

namespace {

kxfmap_extent *const kUntouched = reinterpret_cast<kxfmap_extent *>(0x1);

bool fiemap_works_in(const std::string &dir) {
    std::string probe = dir + "/probe";
    kxtest::write_file(probe, "x");
    int fd = open(probe.c_str(), O_RDONLY);
    struct fiemap fm{};
    fm.fm_length = FIEMAP_MAX_OFFSET;
    bool ok = fd >= 0 && kxfmap::fiemap_ioctl(fd, &fm, nullptr) == 0;
    if (fd >= 0)
        close(fd);
    unlink(probe.c_str());
    return ok;
}

TEST(KxfmapArguments, NullOutPointersAreRefusedBeforeOpening) {
    uint32_t n = 77;
    kxfmap_extent *e = kUntouched;
    // A missing file would give 3 if it were opened.
    EXPECT_EQ(kxfmap_get_file_extents("/nonexistent/kxfmap", nullptr, &e), 1);
    EXPECT_EQ(kxfmap_get_file_extents("/nonexistent/kxfmap", &n, nullptr), 1);
    EXPECT_EQ(kxfmap_get_file_extents("/nonexistent/kxfmap", nullptr, nullptr), 1);
    EXPECT_EQ(n, 77u);
    EXPECT_EQ(e, kUntouched);
}

TEST(KxfmapArguments, OpenFailuresLeaveOutValuesAlone) {
    kxtest::TempDir dir;
    kxtest::write_file(dir / "plain", "data");
    struct Case {
        std::string path;
        int code;
    } cases[] = {
        {dir / "missing", 3},
        {dir / "missing-dir/file", 3},
        {dir / "plain/below-a-file", 6},   // ENOTDIR
    };
    for (const Case &c : cases) {
        uint32_t n = 77;
        kxfmap_extent *e = kUntouched;
        EXPECT_EQ(kxfmap_get_file_extents(c.path.c_str(), &n, &e), c.code) << c.path;
        EXPECT_EQ(n, 77u) << c.path;
        EXPECT_EQ(e, kUntouched) << c.path;
    }
    kxfmap_free_file_extents(nullptr);
}

// A FIFO would hold the open for ever; it, a directory and a character device are
// no file to map: refused as a file that cannot be opened, at once.
TEST(KxfmapArguments, NonFilesAreRefusedWithoutBlocking) {
    kxtest::TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    mkdir((dir / "dir").c_str(), 0700);
    for (const std::string &path : {dir / "fifo", dir / "dir", std::string("/dev/null")}) {
        int rc = kxtest::call_in_child([&] {
            uint32_t n = 77;
            kxfmap_extent *e = kUntouched;
            int code = kxfmap_get_file_extents(path.c_str(), &n, &e);
            return n == 77 && e == kUntouched ? code : 100 + code;
        });
        EXPECT_EQ(rc, 6) << path << (rc == -1 ? ": blocked" : "");
    }
}

// A lease of TYPE on PATH, held by a child process that lets it go when the kernel
// asks (SIGIO), as a file server does for its clients' oplocks and delegations.
class LeaseHolder {
public:
    LeaseHolder(const std::string &path, int type) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            static int fd;
            fd = open(path.c_str(), (type == F_WRLCK ? O_RDWR : O_RDONLY) | O_CLOEXEC);
            struct sigaction sa {};
            sa.sa_handler = [](int) { fcntl(fd, F_SETLEASE, F_UNLCK); };
            sigaction(SIGIO, &sa, nullptr);
            const char ok = fd >= 0 && fcntl(fd, F_SETLEASE, type) == 0 ? 'y' : 'n';
            (void)!write(ready[1], &ok, 1);
            for (;;)
                pause();
        }
        char ok = 'n';
        close(ready[1]);
        held_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 'y';
        close(ready[0]);
    }
    ~LeaseHolder() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    LeaseHolder(const LeaseHolder &) = delete;
    LeaseHolder &operator=(const LeaseHolder &) = delete;
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

// An open of a file under another's lease waits for the lease to be broken; it must
// not fail at once as a refused path does. The answer is the one without the lease.
TEST(KxfmapFiles, LeasedFileIsMappedOnceTheLeaseIsBroken) {
    kxtest::TempDir dir;
    const std::string path = dir / "leased";
    kxtest::write_file(path, std::string(65536, 'x'));
    auto map = [&] {
        uint32_t n = 0;
        kxfmap_extent *e = nullptr;
        const int rc = kxfmap_get_file_extents(path.c_str(), &n, &e);
        kxfmap_free_file_extents(e);
        return rc == 0 ? int(100 + (n < 100 ? n : 100)) : rc;
    };
    const int unleased = map();
    LeaseHolder lease(path, F_WRLCK);
    if (!lease.held())
        GTEST_SKIP() << "no lease can be taken in the temporary directory";
    EXPECT_EQ(kxtest::call_in_child(map), unleased);
}

TEST(KxfmapFiles, EmptyFileHasNoExtentsAndNoArray) {
    kxtest::TempDir dir;
    if (!fiemap_works_in(dir.path()))
        GTEST_SKIP() << "the temporary directory's file system has no FIEMAP";
    kxtest::write_file(dir / "empty", "");
    uint32_t n = 77;
    kxfmap_extent *e = kUntouched;
    ASSERT_EQ(kxfmap_get_file_extents((dir / "empty").c_str(), &n, &e), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(e, nullptr);
}

TEST(KxfmapFiles, FileSystemWithoutFiemapGivesFive) {
    struct statfs sfs;
    if (statfs("/dev/shm", &sfs) != 0 || sfs.f_type != TMPFS_MAGIC)
        GTEST_SKIP() << "no tmpfs on /dev/shm";
    // TempDir follows TMPDIR, so the tmpfs file is named by hand.
    std::string path = "/dev/shm/kxfmap." + std::to_string(getpid());
    kxtest::write_file(path, std::string(8192, 'x'));
    uint32_t n = 77;
    kxfmap_extent *e = kUntouched;
    int rc = kxfmap_get_file_extents(path.c_str(), &n, &e);
    unlink(path.c_str());
    EXPECT_EQ(rc, 5);
    EXPECT_EQ(n, 77u);
    EXPECT_EQ(e, kUntouched);
}

// Answers the counting call with at most CAP extents, as if the file had
// grown between the two calls; the fetch then ends without the last flag.
struct Shortened {
    uint32_t cap;
    unsigned calls = 0;
};

int shortened(int fd, struct fiemap *req, void *ctx) {
    auto *s = static_cast<Shortened *>(ctx);
    ++s->calls;
    bool counting = req->fm_extent_count == 0;
    if (kxfmap::fiemap_ioctl(fd, req, nullptr) != 0)
        return -1;
    if (counting && req->fm_mapped_extents > s->cap)
        req->fm_mapped_extents = s->cap;
    return 0;
}

// Repeats the first answer forever: a broken file system must not hang us.
int stuck(int fd, struct fiemap *req, void *ctx) {
    uint64_t start = req->fm_start;
    req->fm_start = 0;
    int rc = shortened(fd, req, ctx);
    req->fm_start = start;
    return rc;
}

TEST(KxfmapFollowUp, ShortAnswersContinuePastReceivedExtents) {
    kxtest::TempDir dir;
    if (!fiemap_works_in(dir.path()))
        GTEST_SKIP() << "the temporary directory's file system has no FIEMAP";
    std::string path = dir / "fragmented";
    ASSERT_NO_FATAL_FAILURE(write_fragmented(path, 300));

    uint32_t full_n = 0;
    kxfmap_extent *full = nullptr;
    ASSERT_EQ(kxfmap_get_file_extents(path.c_str(), &full_n, &full), 0);
    ASSERT_GE(full_n, 100u) << "the file did not fragment";

    for (uint32_t cap : {1u, 7u, 64u}) {
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        Shortened s{cap};
        uint32_t n = 0;
        kxfmap_extent *e = nullptr;
        EXPECT_EQ(kxfmap::collect_extents(fd, shortened, &s, &n, &e), 0);
        close(fd);
        EXPECT_EQ(as_frags(e, n), as_frags(full, full_n)) << "cap " << cap;
        EXPECT_GE(s.calls, 2 * ((full_n + cap - 1) / cap)) << "cap " << cap;
        kxfmap_free_file_extents(e);
    }
    kxfmap_free_file_extents(full);
}

TEST(KxfmapFollowUp, AnswerThatDoesNotAdvanceEndsTheMapping) {
    kxtest::TempDir dir;
    if (!fiemap_works_in(dir.path()))
        GTEST_SKIP() << "the temporary directory's file system has no FIEMAP";
    std::string path = dir / "fragmented";
    ASSERT_NO_FATAL_FAILURE(write_fragmented(path, 20));
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Shortened s{4};
    uint32_t n = 0;
    kxfmap_extent *e = nullptr;
    // The injected answer always restarts at 0, so the second round gives
    // extents we already have; they must not be taken again and again.
    EXPECT_EQ(kxfmap::collect_extents(fd, stuck, &s, &n, &e), 0);
    close(fd);
    EXPECT_LE(s.calls, 6u);
    EXPECT_EQ(n, 4u);
    kxfmap_free_file_extents(e);
}

TEST(KxfmapFollowUp, FailingRequestFreesThePartialResult) {
    kxtest::TempDir dir;
    if (!fiemap_works_in(dir.path()))
        GTEST_SKIP() << "the temporary directory's file system has no FIEMAP";
    std::string path = dir / "fragmented";
    ASSERT_NO_FATAL_FAILURE(write_fragmented(path, 20));
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Fails on the third call, after one round has been appended (ASan checks the free).
    auto fail_third = [](int f, struct fiemap *req, void *ctx) -> int {
        auto *s = static_cast<Shortened *>(ctx);
        if (s->calls == 2) {
            errno = EIO;
            return -1;
        }
        return shortened(f, req, ctx);
    };
    Shortened s{4};
    uint32_t n = 77;
    kxfmap_extent *e = kUntouched;
    EXPECT_EQ(kxfmap::collect_extents(fd, fail_third, &s, &n, &e), 5);
    close(fd);
    EXPECT_EQ(n, 77u);
    EXPECT_EQ(e, kUntouched);
}

} // namespace
