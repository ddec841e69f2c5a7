// Whole-buffer transfers over the stand-ins' sockets.
#pragma once

#include <kx/io.h>

#include <cerrno>
#include <cstddef>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace kxstandin {
namespace {   // each stand-in gets its own copy: nothing leaks out of the interposers

// Receives exactly LEN bytes; false on an error or when the peer closes first.
inline bool recv_all(int fd, void *buf, size_t len) {
    return kx::transfer_full(len, [&](size_t done) {
        return recv(fd, static_cast<char *>(buf) + done, len - done, 0);
    }) == static_cast<ssize_t>(len);
}

// Sends all LEN bytes; a vanished peer is a false result, not a SIGPIPE.
inline bool send_all(int fd, const void *buf, size_t len) {
    return kx::transfer_full(len, [&](size_t done) {
        return send(fd, static_cast<const char *>(buf) + done, len - done, MSG_NOSIGNAL);
    }) == static_cast<ssize_t>(len);
}

// As recv_all, but each piece waits at most TIMEOUT_MS for data to arrive, and
// arrives whole (MSG_WAITALL), so a large piece wakes the reader once.
inline bool recv_all_within(int fd, void *buf, size_t len, int timeout_ms) {
    return kx::transfer_full(len, [&](size_t done) -> ssize_t {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, timeout_ms);
        if (r < 0)
            return -1;
        if (r == 0 || (p.revents & POLLNVAL) || !(p.revents & (POLLIN | POLLHUP | POLLERR))) {
            errno = ETIMEDOUT;
            return -1;
        }
        return recv(fd, static_cast<char *>(buf) + done, len - done, MSG_WAITALL);
    }) == static_cast<ssize_t>(len);
}

} // namespace
} // namespace kxstandin
