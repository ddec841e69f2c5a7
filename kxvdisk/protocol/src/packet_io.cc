// Reading and writing whole packets on a stream socket.
#include "wire.h"

#include <kx/io.h>
#include <kxvdisk/packet.h>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {

int read_packet(int fd, void *buf, size_t capacity, size_t *got) {
    if (got)
        *got = 0;
    if (buf == nullptr || capacity < PACKET_HEADER_SIZE) {
        errno = EINVAL;
        return PACKET_READ_HEADER_ERROR;
    }
    char *p = static_cast<char *>(buf);
    ssize_t n = kx::read_full(fd, p, PACKET_HEADER_SIZE);
    if (n < 0)
        return PACKET_READ_HEADER_ERROR;
    if (got)
        *got = static_cast<size_t>(n);
    if (n < PACKET_HEADER_SIZE)
        return PACKET_READ_HEADER_SHORT;
    // The length is judged before a single body byte is read.
    uint64_t len = kxvd::load<uint64_t>(p);
    if (len > PACKET_MAX_SIZE || len > capacity)
        return PACKET_READ_BAD_LENGTH;
    // A header declaring 10 bytes or fewer is a whole packet: its type alone
    // says what it is (the types without a body are such packets).
    if (len <= PACKET_HEADER_SIZE)
        return PACKET_READ_OK;
    size_t rest = static_cast<size_t>(len) - PACKET_HEADER_SIZE;
    n = kx::read_full(fd, p + PACKET_HEADER_SIZE, rest);
    if (n > 0 && got)
        *got += static_cast<size_t>(n);
    if (n < 0 || static_cast<size_t>(n) != rest)
        return PACKET_READ_BODY_ERROR;
    return PACKET_READ_OK;
}

int write_packet(int fd, const void *buf, size_t len) {
    // A peer that has gone must fail the write, not end the process by SIGPIPE.
    const char *p = static_cast<const char *>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::send(fd, p + done, len - done, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK)
            n = ::write(fd, p + done, len - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

} // extern "C"
