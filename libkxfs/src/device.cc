// Reading a device as it is now. A block device's page cache keeps the blocks
// read earlier, and a mounted file system writes its data (XFS and Btrfs their
// metadata as well) around that cache, so a buffered read can return what a
// block held before. Block devices are therefore read with O_DIRECT; regular
// files (images) are read through their page cache, which their writers keep
// current.
#include "internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kx/fd.h"
#include "kx/io.h"
#include "kx/open.h"

namespace kxfs {

namespace {

// Direct reads must be aligned to the logical block size; a page covers every
// common one.
constexpr size_t DIRECT_ALIGN = 4096;

size_t direct_align(int fd) {
    int ssz = 0;
    if (::ioctl(fd, BLKSSZGET, &ssz) == 0 && ssz > 0 && static_cast<size_t>(ssz) > DIRECT_ALIGN)
        return static_cast<size_t>(ssz);
    return DIRECT_ALIGN;
}

// Whole aligned range by direct reads; a read that ends short (the end of the
// device) ends the transfer.
ssize_t direct_read(int fd, uint8_t *buf, size_t len, uint64_t off) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::pread(fd, buf + done, len - done, static_cast<off_t>(off + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += static_cast<size_t>(n);
        if (n == 0 || done % DIRECT_ALIGN != 0)
            break;
    }
    return static_cast<ssize_t>(done);
}

// Falls back to buffered reads on a descriptor that refuses direct ones,
// after dropping the cached pages that such reads would otherwise return.
ssize_t buffered_instead(int fd, int flags, void *buf, size_t len, uint64_t off) {
    if (::fcntl(fd, F_SETFL, flags & ~O_DIRECT) != 0)
        return -1;
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    return kx::pread_full(fd, buf, len, static_cast<off_t>(off));
}

} // namespace

int open_nonblocking(const char *path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // Another's lease on a regular file (a file server's oplock) fails a
    // non-blocking open at once, where any other open waits for the lease to
    // be broken; no FIFO answers so.
    if (fd < 0 && errno == EWOULDBLOCK)
        fd = kx::open_file(path, O_RDONLY).release();
    return fd;
}

uint64_t device_size(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return 0;
    if (S_ISREG(st.st_mode))
        return static_cast<uint64_t>(st.st_size);
    uint64_t size = 0;
    if (S_ISBLK(st.st_mode) && ::ioctl(fd, BLKGETSIZE64, &size) == 0)
        return size;
    return 0;
}

int open_current(const char *path) {
    kx::unique_fd fd(open_nonblocking(path));
    if (!fd)
        return -1;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        return -1;
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0)
        return -1;
    flags &= ~O_NONBLOCK;
    if (S_ISBLK(st.st_mode) && ::fcntl(fd.get(), F_SETFL, flags | O_DIRECT) != 0) {
        // No direct reads here: drop what the cache holds and read through it.
        (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
        if (::fcntl(fd.get(), F_SETFL, flags) != 0)
            return -1;
    } else if (!S_ISBLK(st.st_mode) && ::fcntl(fd.get(), F_SETFL, flags) != 0) {
        return -1;
    }
    return fd.release();
}

void drop_cached(const char *path) {
    kx::unique_fd fd(open_nonblocking(path));
    struct stat st;
    if (fd && ::fstat(fd.get(), &st) == 0 && S_ISBLK(st.st_mode))
        (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
}

ssize_t pread_current(int fd, void *buf, size_t len, uint64_t off) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return -1;
    if (!(flags & O_DIRECT))
        return kx::pread_full(fd, buf, len, static_cast<off_t>(off));
    if (len == 0)
        return 0;
    const size_t a = direct_align(fd);
    const uint64_t start = off / a * a;
    const uint64_t end = (off + len + a - 1) / a * a;
    if (end < off + len) { // wrapped
        errno = EINVAL;
        return -1;
    }
    void *p = nullptr;
    if (::posix_memalign(&p, a, static_cast<size_t>(end - start)) != 0) {
        errno = ENOMEM;
        return -1;
    }
    std::unique_ptr<uint8_t, kx::free_deleter> bounce(static_cast<uint8_t *>(p));
    ssize_t n = direct_read(fd, bounce.get(), static_cast<size_t>(end - start), start);
    if (n < 0)
        return errno == EINVAL ? buffered_instead(fd, flags, buf, len, off) : -1;
    const uint64_t skip = off - start;
    if (static_cast<uint64_t>(n) <= skip)
        return 0;
    size_t got = static_cast<size_t>(static_cast<uint64_t>(n) - skip);
    if (got > len)
        got = len;
    std::memcpy(buf, bounce.get() + skip, got);
    return static_cast<ssize_t>(got);
}

} // namespace kxfs
