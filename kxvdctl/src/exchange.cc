// One request packet and one reply over the service's external socket.
#include "kxvdctl.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace kxvdctl {

namespace {

// Reads up to LEN bytes, stopping early only at end of stream; -1 on error
// (or when a stop signal interrupted the read).
ssize_t read_some(int fd, uint8_t *buf, size_t len) {
    // A stream may deliver less than asked, so reads continue at offset DONE. A short result
    // therefore means end of stream, and callers compare it with LEN to notice a truncated reply.
    size_t done = 0;
    while (done < len) {
        ssize_t n = read(fd, buf + done, len - done);
        if (n < 0 && errno == EINTR && !interrupted())
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

void close_socket(int fd, const char *path) {
    log(LOG_DEBUG, "<debug> close socket %s", path);
    close(fd);
    log(LOG_DEBUG, "<debug> socket %s closed", path);
}

} // namespace

// On success the caller owns the descriptor and must close it; on the failure paths it is closed
// here.
int send_request(const std::string &socket_path, const uint8_t *request, size_t len) {
    const char *path = socket_path.c_str();
    log(LOG_DEBUG, "<debug> opening socket %s", path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log(LOG_ERR, "<error> unable to create socket");
        return -1;
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The >= keeps one byte for the terminating zero, which the copy below includes. Without the
    // test a long sockets_path would overrun the address structure.
    if (socket_path.size() >= sizeof a.sun_path) {
        log(LOG_ERR, "<error> unable to acquire kxvdisk socket: %s", strerror(ENAMETOOLONG));
        close(fd);
        return -1;
    }
    std::memcpy(a.sun_path, path, socket_path.size() + 1);
    int r;
    do
        r = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    while (r < 0 && errno == EINTR && !interrupted());
    if (r < 0) {
        log(LOG_ERR, "<error> unable to acquire kxvdisk socket: %s", strerror(errno));
        close(fd);
        return -1;
    }
    log(LOG_DEBUG, "<debug> writing to socket %s", path);
    // The signal is checked first, so a stop that arrived during the connect keeps the request
    // from being sent. It is then reported like a failed write.
    if (interrupted() || write_packet(fd, request, len) != 0) {
        log(LOG_ERR, "<error> unable to write to kxvdisk socket %s", path);
        close_socket(fd, path);
        return -1;
    }
    return fd;
}

bool exchange(const std::string &socket_path, const uint8_t *request, size_t len, uint8_t *reply) {
    const char *path = socket_path.c_str();
    int fd = send_request(socket_path, request, len);
    if (fd < 0)
        return false;
    log(LOG_DEBUG, "<debug> reading %lu bytes from socket %s", static_cast<unsigned long>(PACKET_HEADER_SIZE), path);
    bool ok = false;
    // The header is read on its own because it holds the total length, without which the size of
    // the second read is unknown.
    ssize_t n = read_some(fd, reply, PACKET_HEADER_SIZE);
    if (n < 0) {
        log(LOG_ERR, "<error> unable to read from kxvdisk socket %s", path);
    } else if (n < PACKET_HEADER_SIZE) {
        log(LOG_ERR, "<error> received corrupted packet header from %s", path);
    } else {
        uint64_t total = get_packet_length(reply);
        // The length is judged before anything more is read into the buffer.
        if (total > PACKET_MAX_SIZE) {
            log(LOG_ERR, "<error> received corrupted packet header from %s", path);
        } else if (total <= PACKET_HEADER_SIZE) {
            // A header declaring 10 bytes or fewer is the whole reply.
            ok = true;
        } else {
            // The declared length includes the header: a reply declaring 34 bytes has 24 left to
            // read. The earlier branches guarantee that the subtraction stays above zero and that
            // the result fits the rest of REPLY.
            size_t rest = static_cast<size_t>(total) - PACKET_HEADER_SIZE;
            log(LOG_DEBUG, "<debug> reading %lu bytes from socket %s", static_cast<unsigned long>(rest), path);
            n = read_some(fd, reply + PACKET_HEADER_SIZE, rest);
            // A stream that ends early counts as a failure just like a read error, so a reply
            // declaring 100 bytes of which 20 arrive is refused.
            if (n < 0 || static_cast<size_t>(n) != rest)
                log(LOG_ERR, "<error> unable to read from kxvdisk socket %s", path);
            else
                ok = true;
        }
    }
    close_socket(fd, path);
    return ok;
}

} // namespace kxvdctl
