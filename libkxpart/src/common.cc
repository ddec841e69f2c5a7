// Device helpers and logging.
#include "kxpart_internal.h"

#include "kx/export.h"
#include "kx/fd.h"
#include "kx/io.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Wraps the device calls the partitioning code relies on: sizes, open and close, whole-buffer
// reads and writes at byte offsets, and log lines cut to 2047 characters. Sizes are in logical
// blocks, so the block size is found first. Failures come back as KXPART codes, except that the
// size queries fall back to 512 or 0.
KX_EXPORT void log_event(kxpart_log_fn log, const char *format, ...) {
    if (!log || !format)
        return;
    char line[2048];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    log(line);
}

// Never returns 0, so callers can divide by the result.
KX_EXPORT uint32_t get_block_size(int fd) {
    int size = 0;
    if (ioctl(fd, BLKSSZGET, &size) != 0 || size <= 0 || size == 65535)
        return 512;
    return uint32_t(size);
}

KX_EXPORT uint64_t get_blocks_device_size(int fd) {
    uint32_t block = get_block_size(fd);
    unsigned long sectors = 0;
    // BLKGETSIZE counts 512-byte units whatever the logical block size: 8192 units on a
    // 4096-byte-block device give 1024 blocks. When it fails, as on a regular file, the end offset
    // is used instead.
    if (ioctl(fd, BLKGETSIZE, &sectors) == 0 && sectors != 0)
        return uint64_t(sectors) * 512 / block;
    off_t here = lseek(fd, 0, SEEK_CUR);
    off_t end = lseek(fd, 0, SEEK_END);
    if (here >= 0)
        (void)lseek(fd, here, SEEK_SET);
    if (end < 0)
        return 0;
    return uint64_t(end) / block;
}

KX_EXPORT int open_device(kxpart_context *ctx, const char *path) {
    if (!ctx || !path)
        return KXPART_EOPEN_HELPER;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return KXPART_EOPEN_HELPER;
    ctx->fd = fd;
    return KXPART_OK;
}

KX_EXPORT int close_device(kxpart_context *ctx) {
    if (!ctx || ctx->fd < 0)
        return KXPART_OK;
    int rc = close(ctx->fd);
    // Cleared even when close fails, because Linux has usually released the number by then and a
    // second close could hit another file.
    ctx->fd = -1;
    return rc == 0 ? KXPART_OK : KXPART_ECLOSE;
}

KX_EXPORT int read_from_device(int fd, void *buffer, size_t length, uint64_t offset) {
    // A larger offset would turn negative as off_t.
    if (offset > uint64_t(INT64_MAX))
        return KXPART_EREAD;
    ssize_t n = kx::pread_full(fd, buffer, length, off_t(offset));
    return n >= 0 && size_t(n) == length ? KXPART_OK : KXPART_EREAD;
}

KX_EXPORT int write_to_device(int fd, const void *buffer, size_t length, uint64_t offset) {
    if (offset > uint64_t(INT64_MAX))
        return KXPART_EWRITE;
    ssize_t n = kx::pwrite_full(fd, buffer, length, off_t(offset));
    return n >= 0 && size_t(n) == length ? KXPART_OK : KXPART_EWRITE;
}

KX_EXPORT int clean_partition_table(int fd, uint32_t block_size, uint64_t device_blocks) {
    // A failure here returns before the GPT areas are touched.
    int rc = clean_mbr_record(fd, block_size);
    if (rc != KXPART_OK)
        return rc;
    return clean_gpt_record(fd, device_blocks, block_size);
}

KX_EXPORT uint32_t to_little_endian(uint32_t value) {
    return __builtin_bswap32(value);
}
