// Fuzz inputs are sparse images: records of (u64 offset, u32 length, bytes),
// written into a memfd whose path the library opens like a device. Seeds thus
// hold only the metadata blocks of real images, yet keep their offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace kxfs_fuzz {

// Images never grow past this, so that a fuzzed size cannot exhaust memory.
constexpr uint64_t MAX_IMAGE = 1ull << 30;

class sparse_image {
public:
    sparse_image(const uint8_t *data, size_t size) {
        fd_ = memfd_create("kxfs-fuzz", MFD_CLOEXEC);
        if (fd_ < 0)
            return;
        size_t pos = 0;
        while (size - pos >= 12) {
            uint64_t off;
            uint32_t len;
            std::memcpy(&off, data + pos, 8);
            std::memcpy(&len, data + pos + 8, 4);
            pos += 12;
            off %= MAX_IMAGE;
            if (len > size - pos)
                len = static_cast<uint32_t>(size - pos);
            if (len > MAX_IMAGE - off)
                len = static_cast<uint32_t>(MAX_IMAGE - off);
            if (pwrite(fd_, data + pos, len, static_cast<off_t>(off)) < 0)
                break;
            pos += len;
        }
    }
    ~sparse_image() {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Grows the image (as a hole) to SIZE bytes when that stays within the cap.
    void extend_to(uint64_t size) {
        if (size > MAX_IMAGE)
            return;
        off_t cur = lseek(fd_, 0, SEEK_END);
        if (cur >= 0 && static_cast<uint64_t>(cur) < size)
            (void)!ftruncate(fd_, static_cast<off_t>(size));
    }
    uint64_t read_u64(uint64_t off, bool big_endian) const {
        uint64_t v = 0;
        if (pread(fd_, &v, 8, static_cast<off_t>(off)) != 8)
            return 0;
        return big_endian ? __builtin_bswap64(v) : v;
    }
    uint32_t read_u32(uint64_t off, bool big_endian) const {
        uint32_t v = 0;
        if (pread(fd_, &v, 4, static_cast<off_t>(off)) != 4)
            return 0;
        return big_endian ? __builtin_bswap32(v) : v;
    }
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_ = -1;
};

} // namespace kxfs_fuzz

// Huge allocations asked for by damaged sizes must fail like malloc does in
// production (the library answers code 1), not abort the run.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
