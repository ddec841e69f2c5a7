#pragma once
// Whole-buffer I/O: short transfers are continued, EINTR retried.
#include <cerrno>
#include <cstddef>
#include <sys/types.h>
#include <unistd.h>

namespace kx {

// The one whole-buffer loop. STEP(done) moves the next piece, DONE bytes into
// the buffer, and returns its size, 0 at the end of the data, or -1 with errno
// set. Returns the bytes moved (less than LEN only at the end), or -1.
template <class Step> inline ssize_t transfer_full(size_t len, Step step) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = step(done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// A write that stops moving bytes is an error, not an end.
inline ssize_t whole_or_eio(ssize_t done, size_t len) {
    if (done >= 0 && static_cast<size_t>(done) < len) {
        errno = EIO;
        return -1;
    }
    return done;
}

// Returns bytes transferred (== len unless EOF on read), or -1 with errno set.
inline ssize_t pread_full(int fd, void *buf, size_t len, off_t off) {
    return transfer_full(len, [&](size_t done) {
        return ::pread(fd, static_cast<char *>(buf) + done, len - done, off + static_cast<off_t>(done));
    });
}

inline ssize_t pwrite_full(int fd, const void *buf, size_t len, off_t off) {
    return whole_or_eio(transfer_full(len, [&](size_t done) {
        return ::pwrite(fd, static_cast<const char *>(buf) + done, len - done, off + static_cast<off_t>(done));
    }), len);
}

inline ssize_t read_full(int fd, void *buf, size_t len) {
    return transfer_full(len, [&](size_t done) { return ::read(fd, static_cast<char *>(buf) + done, len - done); });
}

inline ssize_t write_full(int fd, const void *buf, size_t len) {
    return whole_or_eio(transfer_full(len, [&](size_t done) {
        return ::write(fd, static_cast<const char *>(buf) + done, len - done);
    }), len);
}

} // namespace kx
