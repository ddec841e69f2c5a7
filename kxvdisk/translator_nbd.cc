// Translator worker: the NBD request loop. The driver's connection arrives on
// the driver socket; every NBD request on it becomes a request to the core
// server. Write data and short reads move through the worker's data buffer,
// longer reads from the core socket to the driver's through a pipe (splice),
// without being copied.
#include "translator.h"

#include <kxvdisk/core.h>
#include <kxvdisk/log.h>
#include <kxvdisk/packet.h>

#include <cerrno>
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <linux/nbd.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// NBD wire records (big-endian).
struct nbd_request_wire {
    uint32_t magic;
    uint32_t type;
    uint64_t handle;
    uint64_t from;
    uint32_t len;
} __attribute__((packed));
struct nbd_reply_wire {
    uint32_t magic;
    uint32_t error;
    uint64_t handle;
} __attribute__((packed));
static_assert(sizeof(nbd_request_wire) == 28, "NBD request is 28 bytes");
static_assert(sizeof(nbd_reply_wire) == 16, "NBD reply is 16 bytes");

enum nbd_error : uint32_t {
    NBD_ERR_NOT_RUNNING = 1,
    NBD_ERR_CONNECTION_LOST = 2,
    NBD_ERR_SEND = 3,
    NBD_ERR_WAIT = 4,
    NBD_ERR_READ = 5,
    NBD_ERR_REFUSED = 6,
};

void log_nbd_reply(uint32_t error, uint32_t len) {
    if (error == 0)
        kxvd_log(LOG_DEBUG, "<debug> translator: nbd handler: response sent to nbd, len=%lu",
                 static_cast<unsigned long>(len));
    else if (error < NBD_ERR_REFUSED)
        kxvd_log(LOG_WARNING, "<warning> translator: nbd handler: error response sent to nbd, len=%lu",
                 static_cast<unsigned long>(len));
    else
        kxvd_log(LOG_DEBUG, "<debug> translator: nbd handler: error response sent to nbd, len=%lu",
                 static_cast<unsigned long>(len));
}

void send_nbd_reply(int conn, nbd_reply_wire &rep, uint32_t error, uint32_t len) {
    rep.error = htobe32(error);
    send_all(conn, &rep, sizeof rep);
    log_nbd_reply(error, len);
}

bool wait_readable(int fd, int seconds, int *result) {
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd, &rd);
    timeval tv{seconds, 0};
    int r;
    do {
        r = select(fd + 1, &rd, nullptr, nullptr, &tv);
    } while (r < 0 && errno == EINTR);
    *result = r;
    return r > 0;
}

// Writes the whole of IOV; 0 or -1.
int send_iov_all(int fd, iovec *iov, int count) {
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<size_t>(count);
    while (m.msg_iovlen > 0) {
        ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        for (size_t done = static_cast<size_t>(n); done > 0;) {
            size_t step = done < m.msg_iov->iov_len ? done : m.msg_iov->iov_len;
            m.msg_iov->iov_base = static_cast<char *>(m.msg_iov->iov_base) + step;
            m.msg_iov->iov_len -= step;
            done -= step;
            if (m.msg_iov->iov_len == 0) {
                ++m.msg_iov;
                --m.msg_iovlen;
            }
        }
    }
    return 0;
}

// ---- read data relay ------------------------------------------------------------
// A read's data moves from the core socket to the NBD connection either
// through the relay pipe (splice: no copy, for reads longer than the data
// buffer) or copied through the data buffer (two system calls a piece, cheaper
// for short reads). Either way the success reply leaves with the first piece.

enum {
    RELAY_PIPE_SIZE = 1 << 20,
    RELAY_PIECE = 256 << 10,
    NBD_SEND_BUFFER = 2 << 20, // the kernel doubles it for its bookkeeping
};

bool relay_open(translator *t) {
    translator_relay &p = t->relay;
    if (p.capacity > 0)
        return true;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    int cap = fcntl(fds[1], F_SETPIPE_SZ, RELAY_PIPE_SIZE);
    if (cap < 0)
        cap = fcntl(fds[1], F_GETPIPE_SZ);
    if (cap <= static_cast<int>(sizeof(nbd_reply_wire))) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    p.rd = fds[0];
    p.wr = fds[1];
    p.capacity = static_cast<size_t>(cap);
    return true;
}

struct read_relay {
    translator *t;
    int conn;
    nbd_reply_wire *rep;
    bool piped;     // through the relay pipe, else through t->data
    bool replied;   // the success reply has gone out
    bool stopped;   // the last piece came short: the reply stopped there
    size_t queued;  // bytes in the pipe not sent yet (the reply included)
};

// Starts a relay for one read. A pipe relay holds the success reply from the
// start, so that it leaves with the first piece.
read_relay relay_start(translator *t, int conn, nbd_reply_wire &rep, uint32_t len) {
    read_relay rr{t, conn, &rep, false, false, false, 0};
    rep.error = 0;
    if (len > sizeof t->data && relay_open(t)) {
        ssize_t n;
        do
            n = write(t->relay.wr, &rep, sizeof rep);
        while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(sizeof rep)) {
            rr.piped = true;
            rr.queued = sizeof rep;
        } else {
            tr_relay_close(t);
        }
    }
    return rr;
}

// The relay ends with bytes in the pipe that will never be sent: start the
// next read with an empty one.
void relay_abandon(read_relay &rr) {
    if (rr.piped && rr.queued > 0)
        tr_relay_close(rr.t);
    rr.queued = 0;
}

// Takes the next piece of at most WANT bytes from the core: its size, 0 at
// end of stream, -1 with errno (EAGAIN: the core's time-out ran out).
long relay_pull(read_relay &rr, size_t want) {
    if (rr.piped) {
        // Pieces of a bounded size go on while the rest is still arriving.
        size_t room = rr.t->relay.capacity - rr.queued;
        if (room > RELAY_PIECE)
            room = RELAY_PIECE;
        return core_splice_some(&rr.t->conn, rr.t->relay.wr, want < room ? want : room);
    }
    // Waits for the whole piece: one call unless the reply stops, which then
    // shows at once, without a second wait.
    size_t piece = want < sizeof rr.t->data ? want : sizeof rr.t->data;
    long n = core_read_all(&rr.t->conn, rr.t->data, piece);
    rr.stopped = n > 0 && static_cast<size_t>(n) < piece;
    return n;
}

// Sends the N bytes just pulled, after the success reply the first time.
// 0, or -1 when the NBD connection failed.
int relay_push(read_relay &rr, size_t n, uint32_t len) {
    if (!rr.piped) {
        iovec iov[2] = {{rr.rep, sizeof *rr.rep}, {rr.t->data, n}};
        int first = rr.replied ? 1 : 0;
        if (send_iov_all(rr.conn, iov + first, 2 - first) != 0)
            return -1;
    } else {
        rr.queued += n;
        while (rr.queued > 0) {
            ssize_t m = splice(rr.t->relay.rd, nullptr, rr.conn, nullptr, rr.queued, SPLICE_F_MOVE);
            if (m < 0 && errno == EINTR)
                continue;
            if (m <= 0)
                return -1;
            rr.queued -= static_cast<size_t>(m);
        }
    }
    if (!rr.replied) {
        rr.replied = true;
        log_nbd_reply(0, len);
    }
    return 0;
}

bool timed_out(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// The core closed a connection while it was idle: replace it. False (with
// the error reply sent) when that fails.
bool replace_idle_connection(translator *t, int conn, nbd_reply_wire &rep, uint32_t len) {
    tr_core_lost(t);
    kxvd_log(LOG_DEBUG, "<debug> translator: nbd handler: Trying to reconnect with the core");
    if (tr_reconnect(t))
        return true;
    kxvd_log(LOG_WARNING, "<warning> translator: nbd handler: failed to send request to core. Connection lost.");
    send_nbd_reply(conn, rep, NBD_ERR_CONNECTION_LOST, len);
    return false;
}

// Relays LEN bytes at OFFSET from the core to the NBD connection, the NBD
// reply before the first piece. FRESH: the core connection was made for this
// request; an older one may have been closed by the core while idle, which
// shows as the end of the stream (or a failed send) before the first byte, and
// is replaced once.
void nbd_read(translator *t, int conn, nbd_reply_wire &rep, uint64_t offset, uint32_t len, bool fresh) {
    kxvd_log(LOG_DEBUG, "<debug> translator: nbd handler: read request received");
    long n;
    read_relay rr;
    for (;;) {
        if (core_request_data(&t->conn, CORE_CMD_DATA_READ, offset, len) != 0) {
            if (!fresh) {
                if (!replace_idle_connection(t, conn, rep, len))
                    return;
                fresh = true;
                continue;
            }
            kxvd_log(LOG_WARNING, "<warning> translator: nbd handler: failed to send request to core");
            send_nbd_reply(conn, rep, NBD_ERR_SEND, len);
            tr_core_lost(t);
            return;
        }
        kxvd_log(LOG_DEBUG, "<debug> translator: nbd handler: data reading request successfully sent to core, len=%lu, data_len=%d",
                 static_cast<unsigned long>(len), static_cast<int>(len));
        if (len == 0) {
            send_nbd_reply(conn, rep, 0, 0);
            return;
        }
        kxvd_log(LOG_DEBUG, "<debug> translator: nbd handler: selecting data for reading from core");
        // The first piece is the wait for the reply: blocking, bounded by the
        // core's receive time-out.
        rr = relay_start(t, conn, rep, len);
        n = relay_pull(rr, len);
        if (n > 0 || (n < 0 && timed_out(errno)) || fresh)
            break;
        relay_abandon(rr);
        if (!replace_idle_connection(t, conn, rep, len))
            return;
        fresh = true;
    }
    if (n < 0 && timed_out(errno)) {
        relay_abandon(rr);
        kxvd_log(LOG_WARNING, "<warning> translator: nbd handler: failed to select data for reading from core result=%d", 0);
        send_nbd_reply(conn, rep, NBD_ERR_WAIT, len);
        tr_core_lost(t);
        return;
    }
    kxvd_log(LOG_DEBUG, "<debug> translator: nbd handler: selected data for reading from core result=%d", 1);
    uint32_t done = 0;
    bool resumed = false;
    for (;;) {
        if (n <= 0) {
            kxvd_log(LOG_WARNING, "<warning> translator: nbd handler: failed to read data from core");
            tr_core_lost(t);
            if (!rr.replied) {
                relay_abandon(rr);
                send_nbd_reply(conn, rep, NBD_ERR_READ, len);
                return;
            }
            // The success reply is out: the driver waits for the rest. Fetch it
            // over a new connection once; failing that, end the stream rather
            // than let the driver take other bytes for this data.
            if (!resumed && tr_reconnect(t) &&
                core_request_data(&t->conn, CORE_CMD_DATA_READ, offset + done, len - done) == 0) {
                resumed = true;
                rr.stopped = false;
                n = relay_pull(rr, len - done);
                continue;
            }
            tr_core_lost(t);
            shutdown(conn, SHUT_RDWR);
            return;
        }
        kxvd_log(LOG_DEBUG, "<debug> translator: nbd handler: received data from core len=%lu",
                 static_cast<unsigned long>(n));
        if (relay_push(rr, static_cast<size_t>(n), len) != 0) {
            // The driver is gone; the core still sends the rest of this read.
            relay_abandon(rr);
            tr_core_lost(t);
            return;
        }
        kxvd_log(LOG_DEBUG, "<debug> translator: nbd handler: sent data to nbd len=%lu", static_cast<unsigned long>(n));
        done += static_cast<uint32_t>(n);
        if (done >= len)
            return;
        n = rr.stopped ? 0 : relay_pull(rr, len - done);
    }
}

// A write's data always follows its request on the NBD connection: it is
// drained even when it cannot go to the core (FAILURE: the reply code to use
// then), so that the next request is read from the right place.
void nbd_write(translator *t, int conn, nbd_reply_wire &rep, uint64_t offset, uint32_t len, uint32_t failure) {
    worker_record *r = t->rec;
    bool writable = (r->flags & MOUNT_FLAG_WRITABLE) != 0;
    kxvd_log(LOG_DEBUG, "<debug> translator: nbd handler: write request received");
    if (failure) {
        writable = false;
    } else if (!writable) {
        kxvd_log(LOG_ERR, "<error> translator: nbd handler: received write request for readonly mount");
    } else if (core_request_data(&t->conn, CORE_CMD_DATA_WRITE, offset, len) != 0) {
        kxvd_log(LOG_WARNING, "<warning> translator: nbd handler: failed to send request to core");
        tr_core_lost(t);
        failure = NBD_ERR_SEND;
        writable = false;
    }
    kxvd_log(LOG_DEBUG, "<debug> translator: nbd handler: data writing request successfully sent to core, len=%lu, data_len=%d",
             static_cast<unsigned long>(len), static_cast<int>(len));
    bool core_failed = false;
    if (len != 0) {
        kxvd_log(LOG_DEBUG, "<debug> translator: nbd handler: selecting data for reading from nbd");
        int sr;
        if (!wait_readable(conn, r->sockets_connect_timeout, &sr)) {
            kxvd_log(LOG_WARNING, "<warning> translator: nbd handler: failed to select data for reading from nbd result=%d", sr);
            send_nbd_reply(conn, rep, NBD_ERR_WAIT, len);
            if (writable)
                tr_core_lost(t); // the core waits for data that will not come
            return;
        }
        kxvd_log(LOG_DEBUG, "<debug> translator: nbd handler: selected data for reading from nbd result=%d", sr);
        uint32_t done = 0;
        while (done < len) {
            size_t want = len - done < sizeof t->data ? len - done : sizeof t->data;
            ssize_t n;
            do {
                n = read(conn, t->data, want);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) {
                kxvd_log(LOG_WARNING, "<warning> translator: nbd handler: failed to read data from nbd");
                send_nbd_reply(conn, rep, NBD_ERR_READ, len);
                if (writable)
                    tr_core_lost(t); // the core waits for data that will not come
                return;
            }
            kxvd_log(LOG_DEBUG, "<debug> translator: nbd handler: received data from nbd len=%lu",
                     static_cast<unsigned long>(n));
            if (writable && !core_failed) {
                if (core_write_data(&t->conn, t->data, static_cast<size_t>(n)) != 0) {
                    // Keep draining the driver's data so that its stream stays in
                    // step, and report the write as failed.
                    core_failed = true;
                    tr_core_lost(t);
                } else {
                    kxvd_log(LOG_DEBUG, "<debug> translator: nbd handler: sent data to core len=%lu",
                             static_cast<unsigned long>(n));
                }
            }
            done += static_cast<uint32_t>(n);
        }
    }
    if (failure)
        send_nbd_reply(conn, rep, failure, len);
    else if (core_failed)
        send_nbd_reply(conn, rep, NBD_ERR_SEND, len);
    else if (writable || r->ignore_writes)
        send_nbd_reply(conn, rep, 0, len);
    else
        send_nbd_reply(conn, rep, NBD_ERR_REFUSED, len);
}

} // namespace

int driver_handler(translator *t, int listen_fd) {
    kxvd_log(LOG_DEBUG, "<debug> translator: driver handler OP_R event fired");
    if (t->rec->state != 1) {
        tr_connections_close_all(t);
        // A connection left behind by a failed mount: take it off the queue so
        // that the loop does not keep waking up for it.
        int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c >= 0)
            close(c);
        return 0;
    }
    if (t->connection_count >= TRANSLATOR_MAX_CONNECTIONS) {
        kxvd_log(LOG_ERR, "<error> translator: not enough memory for new entry");
        int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c >= 0)
            close(c);
        return -1;
    }
    kxvd_log(LOG_DEBUG, "<debug> translator: OP_R event: accepting");
    int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
        kxvd_log(LOG_ERR, "<error> translator: error accepting client socket %d: %s, %s", listen_fd,
                 t->rec->driver.addr.sun_path, std::strerror(errno));
        return -1;
    }
    // Room for a whole reply of the largest requests, so that a read is handed
    // over in one go instead of in turns with the driver taking it.
    int sndbuf = NBD_SEND_BUFFER;
    if (setsockopt(c, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf) != 0)
        setsockopt(c, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    t->connections[t->connection_count++] = c;
    kxvd_log(LOG_DEBUG, "<debug> translator: OP_R event: accepted");
    return 0;
}

int nbd_handler(translator *t, int conn) {
    worker_record *r = t->rec;
    kxvd_log(LOG_DEBUG, "<debug> translator: nbd handler OP_R event fired");
    nbd_request_wire rq{};
    ssize_t n;
    do {
        n = read(conn, &rq, sizeof rq);
    } while (n < 0 && errno == EINTR);
    kxvd_log(LOG_DEBUG, "<debug> translator: nbd handler readed len=%ld", static_cast<long>(n));
    if (n <= 0) {
        tr_connection_close(t, conn);
        return 0;
    }
    if (n != sizeof rq) {
        kxvd_log(LOG_ERR, "<error> translator: nbd handler: corrupted request received");
        return 0;
    }
    uint32_t magic = be32toh(rq.magic), type = be32toh(rq.type), len = be32toh(rq.len);
    uint64_t offset = be64toh(rq.from);
    unsigned long size64 = static_cast<unsigned long>(r->size);
    kxvd_log(LOG_DEBUG, "<debug> translator: nbd handler: received nbd request: command=%d, magic=%d, offset=%lu, len=%d, size64=%lu",
             static_cast<int>(type), static_cast<int>(magic), static_cast<unsigned long>(offset), static_cast<int>(len), size64);
    if (magic != NBD_REQUEST_MAGIC) {
        kxvd_log(LOG_ERR, "<error> translator: nbd handler: incorrect data received command=%d, magic=%d, offset=%lu, len=%d, size64=%lu",
                 static_cast<int>(type), static_cast<int>(magic), static_cast<unsigned long>(offset), static_cast<int>(len), size64);
        return 0;
    }
    nbd_reply_wire rep{};
    rep.magic = htobe32(NBD_REPLY_MAGIC);
    rep.handle = rq.handle;
    if (r->state != 1) {
        kxvd_log(LOG_WARNING, "<warning> translator: nbd handler: translator not running");
        send_nbd_reply(conn, rep, NBD_ERR_NOT_RUNNING, len);
        return 0;
    }
    tr_core_sync(t);
    // The core may have closed the idle connection: reconnect now rather than
    // fail this request on a dead socket. A read finds out on its own, without
    // a look at the socket first.
    if (type != NBD_CMD_READ && core_connected(&t->conn) && !core_idle_alive(&t->conn))
        tr_core_lost(t);
    bool fresh = false;
    if (!core_connected(&t->conn)) {
        fresh = true;
        kxvd_log(LOG_DEBUG, "<debug> translator: nbd handler: Trying to reconnect with the core");
        if (!tr_reconnect(t)) {
            kxvd_log(LOG_WARNING, "<warning> translator: nbd handler: failed to send request to core. Connection lost.");
            if (type == NBD_CMD_WRITE)
                nbd_write(t, conn, rep, offset, len, NBD_ERR_CONNECTION_LOST);
            else
                send_nbd_reply(conn, rep, NBD_ERR_CONNECTION_LOST, len);
            return 0;
        }
    }
    if (type == NBD_CMD_READ) {
        nbd_read(t, conn, rep, offset, len, fresh);
    } else if (type == NBD_CMD_WRITE) {
        nbd_write(t, conn, rep, offset, len, 0);
    } else {
        kxvd_log(LOG_ERR, "<error> translator: nbd handler: unknown command received=%d, magic=%d, offset=%lu, len=%d, size64=%lu",
                 static_cast<int>(type), static_cast<int>(magic), static_cast<unsigned long>(offset), static_cast<int>(len), size64);
        send_nbd_reply(conn, rep, NBD_ERR_REFUSED, len);
    }
    return 0;
}

void tr_relay_close(translator *t) {
    if (t->relay.capacity > 0) {
        close(t->relay.rd);
        close(t->relay.wr);
    }
    t->relay.capacity = 0;
}
