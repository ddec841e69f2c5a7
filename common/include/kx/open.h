#pragma once
// Opening a path that a caller names as a file or a block device. A FIFO would
// block the open (or the first read) for ever, and a socket, character device or
// directory is no file to map or read as one: these are refused at once.
#include "kx/fd.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

namespace kx {

inline bool is_file_or_block(const struct stat &st) { return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode); }

// open(PATH, FLAGS, MODE) for a regular file or a block device only; anything
// else fails with EISDIR (a directory) or EINVAL. The type is checked before the
// open, so that opening has no side effect on a device of another kind, and again
// on the open descriptor, which is opened non-blocking so that a FIFO put there in
// between cannot hold it; O_NONBLOCK is then cleared unless FLAGS asked for it.
// Returns the descriptor (close-on-exec), or an empty one with errno set.
inline unique_fd open_file(const char *path, int flags, mode_t mode = 0) {
    auto refuse = [](const struct stat &st) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return unique_fd();
    };
    struct stat st;
    if (::stat(path, &st) == 0 && !is_file_or_block(st))
        return refuse(st);
    unique_fd fd(::open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
    // Another's lease on a regular file (a file server's oplock or delegation) fails a
    // non-blocking open at once, where any other open waits for the lease to be broken.
    // No FIFO answers so: the file is opened again, waiting like any other program.
    if (!fd && errno == EWOULDBLOCK && !(flags & O_NONBLOCK)) {
        const int e = errno;
        if (::stat(path, &st) == 0 && S_ISREG(st.st_mode))
            fd.reset(::open(path, flags | O_NOCTTY | O_CLOEXEC, mode));
        else
            errno = e;
    }
    if (!fd)
        return fd;
    auto fail = [&fd] {
        const int e = errno;
        fd.reset();
        errno = e;
        return unique_fd();
    };
    if (::fstat(fd.get(), &st) != 0)
        return fail();
    if (!is_file_or_block(st)) {
        fd.reset();
        return refuse(st);
    }
    if (!(flags & O_NONBLOCK)) {
        const int now = ::fcntl(fd.get(), F_GETFL);
        if (now == -1 || ::fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK) == -1)
            return fail();
    }
    return fd;
}

} // namespace kx
