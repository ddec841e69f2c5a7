// Asynchronous reads and writes on regular files and pipes.
#include "completions.h"

#include "kxtest/kxtest.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

using kxaio_test::Completions;

namespace {

// Gives each test an empty file of its own. The descriptor starts at -1 so that TearDown, which
// also runs after a failed SetUp, closes nothing that was not opened.
class KxaioFile : public ::testing::Test {
protected:
    void SetUp() override {
        fd_ = open((dir_ / "data").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        if (fd_ >= 0)
            close(fd_);
    }
    kxtest::TempDir dir_;
    int fd_ = -1;
};

TEST_F(KxaioFile, WriteThenReadOnTheLibraryThreads) {
    std::string data = kxtest::random_bytes(65536, 3);
    Completions c(2);
    Completions::Slot w{&c, 0}, r{&c, 1};
    aio_request *req = nullptr;
    ASSERT_EQ(aio_start_write(fd_, data.data(), 12345, data.size(), Completions::callback, &w, &req), 0);
    ASSERT_NE(req, nullptr);
    // One counter serves both requests: this waits for the write alone, and the later wait for two
    // covers the read as well. The handle may be freed once its callback has run.
    ASSERT_TRUE(c.wait(1));
    EXPECT_EQ(aio_get_error(req), 0);
    EXPECT_EQ(aio_free(req), 0);

    std::string disk(data.size(), '\0');
    // A plain pread checks the write without relying on the asynchronous read that is tested next.
    ASSERT_EQ(pread(fd_, disk.data(), disk.size(), 12345), ssize_t(disk.size()));
    EXPECT_TRUE(disk == data);

    std::string back(data.size(), '\0');
    ASSERT_EQ(aio_start_read(fd_, back.data(), 12345, back.size(), Completions::callback, &r, &req), 0);
    ASSERT_TRUE(c.wait(2));
    EXPECT_EQ(aio_get_error(req), 0);
    EXPECT_EQ(aio_free(req), 0);
    EXPECT_TRUE(back == data);

    EXPECT_EQ(c.runs(0), 1);
    EXPECT_EQ(c.runs(1), 1);
    // Completion is delivered with SIGEV_THREAD, so the callback must not run on the thread that
    // started the request.
    for (std::thread::id t : c.threads())
        EXPECT_NE(t, std::this_thread::get_id());
}

// A read from an empty pipe blocks while the write end is open, which holds the request in
// progress for as long as the test needs.
TEST(Kxaio, InProgressUntilThePipeDelivers) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    char buf[16] = {};
    Completions c(1);
    Completions::Slot s{&c, 0};
    aio_request *req = nullptr;
    ASSERT_EQ(aio_start_read(p[0], buf, 0, 5, Completions::callback, &s, &req), 0);
    EXPECT_EQ(aio_get_error(req), EINPROGRESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(aio_get_error(req), EINPROGRESS);
    EXPECT_EQ(c.done(), 0u);
    ASSERT_EQ(write(p[1], "hello", 5), 5);
    ASSERT_TRUE(c.wait(1));
    EXPECT_EQ(aio_get_error(req), 0);
    // Five bytes arrive in a zeroed buffer of 16, so the sixth ends the string.
    EXPECT_STREQ(buf, "hello");
    aio_free(req);
    close(p[0]);
    close(p[1]);
}

TEST(Kxaio, ClosedDescriptorReportsBadf) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    close(fd);
    char buf[16];
    Completions c(1);
    Completions::Slot s{&c, 0};
    // A non-null marker: finding NULL after a failed start proves that the call stored it.
    aio_request *req = reinterpret_cast<aio_request *>(0x1);
    errno = 0;
    int rc = aio_start_read(fd, buf, 0, sizeof buf, Completions::callback, &s, &req);
    // A bad descriptor may be refused when the request is queued or reported on completion. Both
    // are accepted, but a refused start must leave no handle, while a queued one must still run
    // its callback once.
    if (rc != 0) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(errno, EBADF);
        EXPECT_EQ(req, nullptr);
        return;
    }
    ASSERT_NE(req, nullptr);
    ASSERT_TRUE(c.wait(1));
    EXPECT_EQ(aio_get_error(req), EBADF);
    EXPECT_EQ(c.runs(0), 1);
    aio_free(req);
}

TEST(Kxaio, FailedStartStoresNullAndFreeOfNullIsZero) {
    char buf[16] = {};
    kxtest::TempDir dir;
    int fd = open((dir / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    Completions c(1);
    Completions::Slot s{&c, 0};
    aio_request *req = reinterpret_cast<aio_request *>(0x1);
    // A negative offset is refused, when queued or when carried out.
    int rc = aio_start_write(fd, buf, -1, sizeof buf, Completions::callback, &s, &req);
    if (rc != 0) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(req, nullptr);
    } else {
        ASSERT_TRUE(c.wait(1));
        EXPECT_EQ(aio_get_error(req), EINVAL);
        aio_free(req);
    }
    close(fd);
    EXPECT_EQ(aio_free(nullptr), 0);
    // The missing handle pointer is rejected before anything is allocated or submitted, so
    // descriptor 0 is never read.
    EXPECT_EQ(aio_start_read(0, buf, 0, 1, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(KxaioFile, ManyRequestsInFlightEachCallbackOnceEveryByteLands) {
    constexpr size_t kRequests = 1000, kBlock = 4096;
    std::string data = kxtest::random_bytes(kRequests * kBlock, 9);
    std::vector<Completions::Slot> slots;
    for (size_t i = 0; i < kRequests; ++i)
        slots.push_back({nullptr, i});

    Completions writes(kRequests);
    std::vector<aio_request *> reqs(kRequests, nullptr);
    // Out of order, so requests overtake each other.
    for (size_t k = 0; k < kRequests; ++k) {
        // 617 and 1000 share no factor, so k * 617 modulo 1000 visits each index exactly once: 0,
        // 617, 234, 851 and so on.
        size_t i = (k * 617) % kRequests;
        // Set before the start, since the callback may run before the call returns.
        slots[i].owner = &writes;
        ASSERT_EQ(aio_start_write(fd_, data.data() + i * kBlock, int64_t(i * kBlock), kBlock,
                                  Completions::callback, &slots[i], &reqs[i]),
                  0)
            << i;
    }
    ASSERT_TRUE(writes.wait(kRequests, std::chrono::seconds(40))) << writes.done();
    for (size_t i = 0; i < kRequests; ++i) {
        EXPECT_EQ(writes.runs(i), 1) << i;
        EXPECT_EQ(aio_get_error(reqs[i]), 0) << i;
        aio_free(reqs[i]);
    }
    std::string disk(data.size(), '\0');
    // The blocks cover the file from 0 to 4096000 without gaps, so one comparison finds any lost
    // or misplaced block.
    ASSERT_EQ(pread(fd_, disk.data(), disk.size(), 0), ssize_t(disk.size()));
    EXPECT_TRUE(disk == data);

    Completions reads(kRequests);
    std::string back(data.size(), '\0');
    for (size_t i = 0; i < kRequests; ++i) {
        slots[i].owner = &reads;
        ASSERT_EQ(aio_start_read(fd_, back.data() + i * kBlock, int64_t(i * kBlock), kBlock,
                                 Completions::callback, &slots[i], &reqs[i]),
                  0);
    }
    ASSERT_TRUE(reads.wait(kRequests, std::chrono::seconds(40))) << reads.done();
    // Errors are not checked one by one here: a failed read would leave zeros in its block and
    // show in the comparison below.
    for (size_t i = 0; i < kRequests; ++i) {
        EXPECT_EQ(reads.runs(i), 1) << i;
        aio_free(reqs[i]);
    }
    EXPECT_TRUE(back == data);
}

} // namespace
