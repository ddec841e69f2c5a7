// Connection of a translator worker to the core server.
#include <kxvdisk/core.h>
#include <kxvdisk/log.h>
#include <kxvdisk/ntlm.h>
#include <kxvdisk/packet.h>

#include <kx/io.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <climits>
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

// Opens and drives one TCP connection to the core server. server_negotiate connects, logs in
// through authenticate(), mounts the image and copies the volume's size, block size and identifier
// from the metadata reply into the core_connection. Later requests go out on the same socket, and
// their replies are collected separately with the read or splice functions. The shared state is
// core_socket, which is -1 while there is no connection; core_connection_init has to set that
// before anything else runs. A failure inside server_negotiate closes the socket, whereas a failed
// request or read afterwards leaves the closing to the caller.
static_assert(sizeof(core_message) == CORE_MESSAGE_SIZE);
static_assert(offsetof(core_message, magic) == 4);
static_assert(offsetof(core_message, command_be) == 8);
static_assert(offsetof(core_message, status) == 12);
static_assert(offsetof(core_message, params) == 16);

namespace {

// 4 << 20 is 4,194,304 bytes, or 4 MiB.
constexpr int CORE_RECEIVE_BUFFER = 4 << 20; // the kernel doubles it for its bookkeeping

// Parameter offsets are given from the start of the message.
template <typename T> void put_param(core_message *m, size_t offset, T v) {
    // The parameter area starts at byte 16 of the message, so offset 16 lands on params[0] and
    // offset 24 on params[8]; an offset below 16 is not allowed. The type of V decides how many
    // bytes are written, which is why callers cast to the exact wire width first.
    std::memcpy(m->params + (offset - 16), &v, sizeof v);
}

// Never SIGPIPE: a core that has gone fails the write.
bool write_all(int sock, const void *buf, size_t len) { return write_packet(sock, buf, len) == 0; }

// Reads exactly LEN bytes; false on end of stream or error.
bool read_all(int sock, void *buf, size_t len) {
    return kx::read_full(sock, buf, len) == static_cast<ssize_t>(len);
}

// Gives the error paths of server_negotiate one exit that closes the socket, so a failed
// negotiation ends in the disconnected state.
int fail(core_connection *conn) {
    core_drop(conn);
    return CORE_FAILED;
}

// Reads the 16 + 40 bytes of a reply; STEP10 selects the messages of the mount reply.
bool read_reply(int sock, core_message *reply, bool mount_reply) {
    // The status field at byte 12 arrives with this first part, the parameters with the second.
    // After a false return REPLY may be only partly filled and must not be used.
    if (!read_all(sock, reply, 16)) {
        if (mount_reply)
            kxvd_log(LOG_ERR, "<error> translator: unable to read response from core server");
        else
            kxvd_log(LOG_ERR, "<error> translator: unable to read header from core server");
        return false;
    }
    kxvd_log(LOG_INFO, "<info> translator: readed header from core server");
    if (!read_all(sock, reinterpret_cast<char *>(reply) + 16, CORE_MESSAGE_SIZE - 16)) {
        if (mount_reply)
            kxvd_log(LOG_ERR, "<error> unable to read padding from core server");
        else
            kxvd_log(LOG_ERR, "<error> translator: unable to read padding from core server");
        return false;
    }
    kxvd_log(LOG_INFO, "<info> translator: readed response from core server");
    return true;
}

// Connect steps 1 to 6: a blocking, connected socket in conn->core_socket.
bool connect_core(core_connection *conn) {
    // Close-on-exec keeps the descriptor from leaking into programs this process starts.
    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Stored at once, so that the later failure returns can leave the closing to fail() in the
    // caller.
    conn->core_socket = sock;
    if (sock < 0) {
        kxvd_log(LOG_ERR, "<error> translator: unable to open core socket");
        conn->core_socket = -1;
        return false;
    }
    int one = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
        kxvd_log(LOG_ERR, "<error> translator: unable to set sockopt for core socket");
        return false;
    }
    // A window that holds a whole reply: the server sends it in one go
    // instead of waiting for window updates while the worker relays it. Set
    // before connecting, so that the window scale allows it.
    int rcvbuf = CORE_RECEIVE_BUFFER;
    // SO_RCVBUFFORCE may exceed the system limit but needs a privilege; without it the plain
    // option asks for as much as the limit permits. The outcome is not checked because the
    // connection works with a smaller buffer, too.
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    // The original flags are kept so that blocking mode can be put back once the connection
    // stands.
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0) {
        kxvd_log(LOG_ERR, "<error> translator: unable to get socket flags for core socket");
        return false;
    }
    // In non-blocking mode connect returns at once with EINPROGRESS, which lets the poll below
    // bound the wait instead of the kernel's own connect time-out.
    if (fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) {
        kxvd_log(LOG_ERR, "<error> translator: unable to set socket flags for core socket");
        return false;
    }
    std::memset(&conn->core_sockaddr, 0, sizeof conn->core_sockaddr);
    conn->core_sockaddr.sin_family = AF_INET;
    // Address and port are stored without conversion, so both must already be in network byte
    // order.
    conn->core_sockaddr.sin_addr.s_addr = conn->core_address;
    conn->core_sockaddr.sin_port = conn->core_port;
    kxvd_log(LOG_INFO, "<info> translator: Establishing connecion...Core ip 0x%x. Port %d", conn->core_address,
             conn->core_port);
    if (::connect(sock, reinterpret_cast<const sockaddr *>(&conn->core_sockaddr), sizeof conn->core_sockaddr) < 0 &&
        errno != EINPROGRESS) {
        int e = errno;
        kxvd_log(LOG_ERR, "<error> translator: unable to connect to core server. Error=%d(%s)", e, strerror(e));
        return false;
    }
    // poll rather than select: the descriptor number is not bounded by FD_SETSIZE.
    pollfd pfd{sock, POLLOUT, 0};
    // Seconds from the configuration: a huge value waits as long as poll can, never overflows.
    long long wait_ms = conn->sockets_connect_timeout > 0 ? conn->sockets_connect_timeout * 1000LL : 0;
    // A time-out of 30 gives 30,000 ms. One of 3,000,000 gives 3,000,000,000 ms, more than INT_MAX
    // (2,147,483,647), and is cut to that. Zero or a negative value gives 0, so poll looks once
    // and does not wait.
    int timeout_ms = wait_ms > INT_MAX ? INT_MAX : static_cast<int>(wait_ms);
    int r;
    do
        r = ::poll(&pfd, 1, timeout_ms);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
        kxvd_log(LOG_ERR, "<error> translator: unable to select for write core socket");
        return false;
    }
    if (r == 0) {
        kxvd_log(LOG_ERR, "<error> translator: select for writing core socket timed out");
        return false;
    }
    // A socket also becomes writable when the connect has failed, for instance when it was
    // refused. Only SO_ERROR tells the two cases apart.
    int soerr = 0;
    socklen_t slen = sizeof soerr;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &soerr, &slen) < 0) {
        kxvd_log(LOG_ERR, "<error> translator: unable to get sockopt for core socket");
        return false;
    }
    if (soerr != 0) {
        kxvd_log(LOG_ERR, "<error> translator: incorrect sockval for core socket");
        return false;
    }
    // Back to blocking mode: the login and the reply reads that follow expect a read to wait for
    // data rather than fail with EAGAIN.
    if (fcntl(sock, F_SETFL, flags) < 0) {
        kxvd_log(LOG_ERR, "<error> translator: unable to set socket flags for core socket");
        return false;
    }
    // Requests are small and strictly answered one by one: send each at once
    // rather than wait for the acknowledgement of the previous segment.
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A core that accepts and then falls silent must not hold the worker (and
    // the dispatcher waiting on it) for ever: every later read and write on
    // the socket is bounded by the same time-out as the connect.
    if (conn->sockets_connect_timeout > 0) {
        // When such a time-out expires, the call fails with EAGAIN. The retry loops in this file
        // repeat only on EINTR, so the expiry reaches the caller as an error. Without a positive
        // time-out the reads may wait without limit.
        timeval tv{};
        tv.tv_sec = conn->sockets_connect_timeout;
        setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    kxvd_log(LOG_INFO, "<info> translator: core server connection established");
    return true;
}

// DST must have room for CORE_NAME_SIZE bytes.
bool copy_name(char *dst, const string_value &v) { return string_value_to_cstr(&v, dst, CORE_NAME_SIZE) == 0; }

} // namespace

extern "C" {

// Must not be called on a connection that is still open, because the descriptor would be
// overwritten without being closed.
void core_connection_init(core_connection *conn, int sockets_connect_timeout) {
    std::memset(conn, 0, sizeof *conn);
    // Zero is a valid descriptor, so the cleared structure would count as connected and core_drop
    // would close standard input.
    conn->core_socket = -1;
    conn->sockets_connect_timeout = sockets_connect_timeout;
}

// May be called repeatedly. Resetting the field to -1 also prevents a second call from closing an
// unrelated file that has since been given the same descriptor number.
void core_drop(core_connection *conn) {
    if (conn->core_socket >= 0)
        ::close(conn->core_socket);
    conn->core_socket = -1;
}

// The command is written twice in opposite byte orders: command 3 would be 00 00 00 03 at byte 8
// and 03 00 00 00 at byte 12. In a reply the latter field holds the server's error code instead.
// Clearing first makes parameters that a command does not set travel as zero.
void core_build_request(core_message *msg, uint32_t command) {
    std::memset(msg, 0, sizeof *msg);
    msg->version = htole16(5);
    msg->one = htole16(1);
    msg->magic = htole32(CORE_MESSAGE_MAGIC);
    msg->command_be = htobe32(command);
    msg->status = htole32(command);
}

// The offset fills bytes 16 to 23 and the length bytes 24 to 27, both little-endian.
void core_build_data_request(core_message *msg, uint32_t command, uint64_t offset, uint32_t length) {
    core_build_request(msg, command);
    put_param(msg, 16, htole64(offset));
    put_param(msg, 24, htole32(length));
}

void core_build_modified_blocks_request(core_message *msg, uint32_t block_count, uint8_t restart) {
    core_build_request(msg, CORE_CMD_MODIFIED_BLOCKS);
    put_param(msg, 16, htole32(block_count));
    // Any non-zero RESTART travels as 1, in a single byte.
    put_param(msg, 20, static_cast<uint8_t>(restart ? 1 : 0));
}

// Writes the fixed message followed by the widened name and returns the total size, or 0 when OUT
// is null or too small. A name of 10 characters needs 56 + 20 = 76 bytes.
size_t core_build_mount_request(uint8_t *out, size_t capacity, uint64_t epoch, uint64_t start_epoch, uint16_t flags,
                                const char *image_file, size_t name_len) {
    size_t total = CORE_MESSAGE_SIZE + 2 * name_len;
    if (out == nullptr || capacity < total || 2 * name_len > UINT32_MAX)
        return 0;
    core_message m;
    core_build_request(&m, CORE_CMD_MOUNT);
    // The epoch travels little-endian, the start epoch big-endian: the server expects exactly that.
    put_param(&m, 16, htole32(static_cast<uint32_t>(epoch)));
    // The length counts the bytes of the widened name, not its characters: 20 for a name of 10
    // characters.
    put_param(&m, 20, htobe32(static_cast<uint32_t>(2 * name_len)));
    put_param(&m, 24, htole16(flags));
    put_param(&m, 28, htobe32(static_cast<uint32_t>(start_epoch)));
    // Built in a local message and copied, since OUT is a plain byte buffer that need not be
    // aligned for the structure.
    std::memcpy(out, &m, sizeof m);
    for (size_t i = 0; i < name_len; i++) {
        // Every byte of the name becomes one 16-bit little-endian unit, so 'a' is sent as 61 00.
        // No terminating zero follows; the server gets the length from the parameter above.
        out[CORE_MESSAGE_SIZE + 2 * i] = static_cast<uint8_t>(image_file[i]);
        out[CORE_MESSAGE_SIZE + 2 * i + 1] = 0;
    }
    return total;
}

// Only sends; the caller has to read the reply. On -1 part of the message may already have left,
// so the socket is no longer at a message boundary.
int core_send_data_request(int sock, uint32_t command, uint64_t offset, uint32_t length) {
    core_message m;
    core_build_data_request(&m, command, offset, length);
    return write_all(sock, &m, sizeof m) ? 0 : -1;
}

int core_send_modified_blocks_request(int sock, uint32_t block_count, uint8_t restart) {
    core_message m;
    core_build_modified_blocks_request(&m, block_count, restart);
    return write_all(sock, &m, sizeof m) ? 0 : -1;
}

// Looks at the descriptor alone and does not notice that the server has hung up; core_idle_alive
// does.
bool core_connected(const core_connection *conn) { return conn->core_socket >= 0; }

// Meant for a connection with no reply outstanding. Nothing should arrive then, so readable data
// counts against the connection just as a hang-up or an error does; called while a reply is due,
// it would report a healthy connection as dead.
bool core_idle_alive(const core_connection *conn) {
    if (conn->core_socket < 0)
        return false;
    // POLLRDHUP reports that the server has shut down its sending side. The zero time-out below
    // makes this a look without waiting.
    pollfd p{conn->core_socket, POLLIN | POLLRDHUP, 0};
    int r;
    do
        r = ::poll(&p, 1, 0);
    while (r < 0 && errno == EINTR);
    return r == 0 || (r > 0 && !(p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)));
}

// Returns as soon as the request is written; the reply stays in the socket for the read or splice
// functions.
int core_request_data(core_connection *conn, uint32_t command, uint64_t offset, uint32_t length) {
    return core_send_data_request(conn->core_socket, command, offset, length);
}

int core_request_modified_blocks(core_connection *conn, uint32_t block_count, uint8_t restart) {
    return core_send_modified_blocks_request(conn->core_socket, block_count, restart);
}

// Takes whatever is available, up to LEN bytes. The result is 0 at end of stream and -1 with errno
// set on failure, ENOTCONN when there is no socket.
long core_read_some(core_connection *conn, void *buf, size_t len) {
    if (conn->core_socket < 0) {
        errno = ENOTCONN;
        return -1;
    }
    ssize_t n;
    do
        n = ::read(conn->core_socket, buf, len);
    while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

// Unlike core_read_some it waits for all of LEN, yet the caller must still compare the result with
// LEN.
long core_read_all(core_connection *conn, void *buf, size_t len) {
    if (conn->core_socket < 0) {
        errno = ENOTCONN;
        return -1;
    }
    // One call for the whole reply; it comes back short only when the reply
    // stopped (end of stream, an error, the time-out), so that is not waited
    // for a second time.
    ssize_t n;
    do
        n = ::recv(conn->core_socket, buf, len, MSG_WAITALL);
    while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

// Moves reply bytes from the socket into a pipe without passing them through a buffer of this
// process. PIPE_WR must be the write end of a pipe. It may move fewer than LEN bytes, so the
// caller repeats until the reply is complete.
long core_splice_some(core_connection *conn, int pipe_wr, size_t len) {
    if (conn->core_socket < 0) {
        errno = ENOTCONN;
        return -1;
    }
    ssize_t n;
    do
        n = ::splice(conn->core_socket, nullptr, pipe_wr, nullptr, len, SPLICE_F_MOVE);
    while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

// A short reply gives -1 without the count, so the caller cannot tell how far the stream has been
// read.
int core_read_exact(core_connection *conn, void *buf, size_t len) {
    return core_read_all(conn, buf, len) == static_cast<long>(len) ? 0 : -1;
}

int core_write_data(core_connection *conn, const void *buf, size_t len) {
    return conn->core_socket >= 0 && write_all(conn->core_socket, buf, len) ? 0 : -1;
}

// The steps build on each other: connect, log in, mount, read the metadata. CONN must be
// initialised and not connected, as connect_core overwrites core_socket. On CORE_OK the socket
// stays open for data requests.
int server_negotiate(core_connection *conn, const void *packet) {
    mount_request req = get_mount_request_fields(packet);
    conn->core_address = req.core_address;
    conn->core_port = req.core_port;
    if (!connect_core(conn))
        return fail(conn);
    int sock = conn->core_socket;

    // authenticate() takes terminated strings, hence the copies. A name that cannot be copied ends
    // like a rejected login.
    if (!copy_name(conn->domain, req.domain) || !copy_name(conn->login, req.login) ||
        !copy_name(conn->password, req.password)) {
        kxvd_log(LOG_WARNING, "<warning> translator: unable to authenticate on core server");
        return fail(conn);
    }
    // Only state 2 lets the mount go on; 1 (failed) and 0 (no usable final reply) are both
    // refused.
    if (authenticate(sock, conn->domain, conn->login, conn->password) != NTLM_STATE_AUTHENTICATED) {
        kxvd_log(LOG_WARNING, "<warning> translator: unable to authenticate on core server");
        return fail(conn);
    }
    kxvd_log(LOG_INFO, "<info> translator: successfully authenticated on core domain '%s', login '%s'", conn->domain,
             conn->login);

    // Mount: 56 bytes and the widened image file name, in one write.
    uint8_t mount_msg[CORE_MESSAGE_SIZE + 2 * PACKET_MAX_SIZE];
    // The buffer has room for a name of PACKET_MAX_SIZE characters; a longer one makes the builder
    // return 0, and nothing is sent.
    size_t mlen = core_build_mount_request(mount_msg, sizeof mount_msg, req.epoch, req.start_epoch, req.flags,
                                           req.image_file.data, req.image_file.length);
    if (mlen == 0 || !write_all(sock, mount_msg, mlen)) {
        kxvd_log(LOG_ERR, "<error> translator: unable to send mount request metadata to core server");
        return fail(conn);
    }
    kxvd_log(LOG_INFO, "<info> translator: sent mount request metadata to core server");
    core_message reply;
    if (!read_reply(sock, &reply, true))
        return fail(conn);
    uint32_t status = le32toh(reply.status);
    if (status != 0) {
        kxvd_log(LOG_ERR, "<error> translator: error %u received from core server", status);
        return fail(conn);
    }

    core_message meta;
    core_build_request(&meta, CORE_CMD_READ_METADATA);
    if (!write_all(sock, &meta, sizeof meta)) {
        kxvd_log(LOG_ERR, "<error> translator: unable to send read metadata request to core server");
        return fail(conn);
    }
    kxvd_log(LOG_INFO, "<info> translator: sent read metadata request to core server");
    if (!read_reply(sock, &reply, false))
        return fail(conn);
    // Read as signed, so that a length with the top bit set is refused along with zero: 0xFFFFFFFF
    // becomes -1.
    int32_t hlen;
    std::memcpy(&hlen, reinterpret_cast<const char *>(&reply) + CORE_REPLY_HEADER_LENGTH_OFFSET, sizeof hlen);
    hlen = static_cast<int32_t>(le32toh(static_cast<uint32_t>(hlen)));
    if (hlen <= 0) {
        kxvd_log(LOG_ERR, "<error> translator: unable to read tevo file header from core server(length=0)");
        return fail(conn);
    }

    // The header is read piece by piece, so its announced length does not decide how much stack is
    // used. Only the first piece is interpreted; the others are read and discarded, because bytes
    // left in the socket would be taken for the start of the next reply.
    uint8_t piece[CORE_TEVO_PIECE];
    size_t left = static_cast<size_t>(hlen);
    bool first = true;
    while (left > 0) {
        size_t n = left < sizeof piece ? left : sizeof piece;
        // A header too short to hold the fields used cannot describe a volume.
        if (!read_all(sock, piece, n) || (first && n < CORE_TEVO_HEADER_MIN)) {
            kxvd_log(LOG_ERR, "<error> translator: unable to read tevo file header from core server");
            return fail(conn);
        }
        if (first) {
            uint64_t bs, size;
            std::memcpy(&bs, piece + TEVO_BLOCK_SIZE_OFFSET, 8);
            std::memcpy(&size, piece + TEVO_SIZE_OFFSET, 8);
            bs = le64toh(bs);
            // The block size is kept as 32 bits: a value that does not fit is no block size.
            if (bs > INT32_MAX) {
                kxvd_log(LOG_ERR, "<error> translator: unable to read tevo file header from core server");
                return fail(conn);
            }
            // These fields are filled before the rest of the header has been read. If a later
            // piece fails they keep their values although the socket is closed, so the return
            // value has to be checked first.
            conn->size = le64toh(size);
            // A block size of 0 means the default of 512; 4096, for example, is kept as it is.
            conn->block_size = bs == 0 ? 512 : static_cast<int32_t>(bs);
            std::memcpy(conn->identifier, piece + TEVO_IDENTIFIER_OFFSET, sizeof conn->identifier);
            conn->epoch = req.epoch;
            conn->start_epoch = req.start_epoch;
            conn->flags = req.flags;
            conn->device_timeout = 0;
            kxvd_log(LOG_INFO, "<info> translator: size64........: %lu", static_cast<unsigned long>(conn->size));
            kxvd_log(LOG_INFO, "<info> translator: blocksize.....: %d", conn->block_size);
            kxvd_log(LOG_INFO, "<info> translator: core ip.......: %u", conn->core_address);
            kxvd_log(LOG_INFO, "<info> translator: core port.....: %u", conn->core_port);
            kxvd_log(LOG_INFO, "<info> translator: epoch.........: %lu", static_cast<unsigned long>(conn->epoch));
            kxvd_log(LOG_INFO, "<info> translator: start epoch...: %lu",
                     static_cast<unsigned long>(conn->start_epoch));
            kxvd_log(LOG_INFO, "<info> translator: flags.........: %u", conn->flags);
            kxvd_log(LOG_INFO, "<info> translator: timeout.......: %d", conn->device_timeout);
            first = false;
        }
        left -= n;
    }
    return CORE_OK;
}

// Closes the socket even when the umount request could not be sent, and does not wait for a reply.
// The result tells a connection that was already gone from a failed send.
int server_disconnect(core_connection *conn) {
    if (conn->core_socket < 0) {
        kxvd_log(LOG_WARNING, "<warning> translator: unable to disconnect from core server. Connection lost.");
        return CORE_NOT_CONNECTED;
    }
    core_message m;
    core_build_request(&m, CORE_CMD_UMOUNT);
    bool ok = write_all(conn->core_socket, &m, sizeof m);
    if (!ok)
        kxvd_log(LOG_ERR, "<error> translator: unable to send umount request metadata to core server");
    core_drop(conn);
    return ok ? CORE_OK : CORE_FAILED;
}

} // extern "C"
