// Asynchronous I/O on a loop device, checked through its backing file.
#include "completions.h"

#include "kxtest/kxtest.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

using kxaio_test::Completions;

namespace {

// Writes 256 scattered blocks through the device, checks them in the image file, then reads them
// back through the device, so a fault in one direction cannot hide a matching fault in the other.
TEST(KxaioLoop, DirectWritesAndReadsOnABlockDevice) {
    KX_REQUIRE_LOOP();
    kxtest::TempDir dir;
    std::string image = dir / "disk.img";
    kxtest::make_sparse(image, 16 << 20);
    kxtest::LoopDevice loop(image, 4096);

    constexpr size_t kRequests = 256, kBlock = 4096;
    std::string data = kxtest::random_bytes(kRequests * kBlock, 21);
    void *raw = nullptr;
    // O_DIRECT transfers need aligned memory, offsets and lengths; all three are multiples of 4096
    // here.
    ASSERT_EQ(posix_memalign(&raw, 4096, data.size()), 0);
    std::unique_ptr<char, decltype(&free)> buf(static_cast<char *>(raw), &free);
    std::memcpy(buf.get(), data.data(), data.size());

    int fd = open(loop.path().c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Completions writes(kRequests);
    // The requests keep pointers to these elements, so the vector is filled before the first
    // start; growing it later could move them.
    std::vector<Completions::Slot> slots;
    for (size_t i = 0; i < kRequests; ++i)
        slots.push_back({&writes, i});
    std::vector<aio_request *> reqs(kRequests);
    // Every other block, from 1 MiB on, so the layout is not a plain copy.
    auto where = [](size_t i) { return int64_t((1 << 20) + i * 2 * kBlock); };
    for (size_t i = 0; i < kRequests; ++i)
        ASSERT_EQ(aio_start_write(fd, buf.get() + i * kBlock, where(i), kBlock, Completions::callback,
                                  &slots[i], &reqs[i]),
                  0);
    ASSERT_TRUE(writes.wait(kRequests));
    for (size_t i = 0; i < kRequests; ++i) {
        EXPECT_EQ(writes.runs(i), 1);
        EXPECT_EQ(aio_get_error(reqs[i]), 0);
        aio_free(reqs[i]);
    }
    // Flushes the device before the image is read through the file system.
    ASSERT_EQ(fsync(fd), 0);

    std::string backing = kxtest::read_file(image);
    for (size_t i = 0; i < kRequests; ++i)
        ASSERT_EQ(backing.compare(size_t(where(i)), kBlock, data, i * kBlock, kBlock), 0) << i;

    Completions reads(kRequests);
    // The slots can be pointed at the second counter because all the writes have completed by now.
    for (size_t i = 0; i < kRequests; ++i)
        slots[i].owner = &reads;
    // Clears the written data, so that the final comparison can succeed only with bytes that the
    // reads delivered.
    std::memset(buf.get(), 0, data.size());
    for (size_t i = 0; i < kRequests; ++i)
        ASSERT_EQ(aio_start_read(fd, buf.get() + i * kBlock, where(i), kBlock, Completions::callback,
                                 &slots[i], &reqs[i]),
                  0);
    ASSERT_TRUE(reads.wait(kRequests));
    for (size_t i = 0; i < kRequests; ++i) {
        EXPECT_EQ(aio_get_error(reqs[i]), 0);
        aio_free(reqs[i]);
    }
    EXPECT_EQ(std::memcmp(buf.get(), data.data(), data.size()), 0);
    close(fd);
}

} // namespace
