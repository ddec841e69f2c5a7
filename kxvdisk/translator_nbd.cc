// Translator worker: the NBD request loop. The driver's connection arrives on
// the driver socket; every NBD request on it becomes a request to the core
// server, and the data moves both ways through the worker's data buffer.
#include "translator.h"

#include <kxvdisk/core.h>
#include <kxvdisk/log.h>
#include <kxvdisk/packet.h>

#include <cerrno>
#include <cstring>
#include <endian.h>
#include <linux/nbd.h>
#include <sys/select.h>
#include <sys/socket.h>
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

void send_nbd_reply(int conn, nbd_reply_wire &rep, uint32_t error, uint32_t len) {
    rep.error = htobe32(error);
    send_all(conn, &rep, sizeof rep);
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

// Relays LEN bytes at OFFSET from the core to the NBD connection. The NBD reply
// goes out before the first piece.
void nbd_read(translator *t, int conn, nbd_reply_wire &rep, uint64_t offset, uint32_t len) {
    kxvd_log(LOG_DEBUG, "<debug> translator: nbd handler: read request received");
    if (core_request_data(&t->conn, CORE_CMD_DATA_READ, offset, len) != 0) {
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
    int sr;
    if (!core_wait_reply(&t->conn, &sr)) {
        kxvd_log(LOG_WARNING, "<warning> translator: nbd handler: failed to select data for reading from core result=%d", sr);
        send_nbd_reply(conn, rep, NBD_ERR_WAIT, len);
        tr_core_lost(t);
        return;
    }
    kxvd_log(LOG_DEBUG, "<debug> translator: nbd handler: selected data for reading from core result=%d", sr);
    bool replied = false;
    uint32_t done = 0;
    bool resumed = false;
    while (done < len) {
        size_t want = len - done < sizeof t->data ? len - done : sizeof t->data;
        long n = -1;
        if (core_wait_reply(&t->conn, &sr))
            n = core_read_some(&t->conn, t->data, want);
        if (n <= 0) {
            kxvd_log(LOG_WARNING, "<warning> translator: nbd handler: failed to read data from core");
            tr_core_lost(t);
            if (!replied) {
                send_nbd_reply(conn, rep, NBD_ERR_READ, len);
                return;
            }
            // The success reply is out: the driver waits for the rest. Fetch it
            // over a new connection once; failing that, end the stream rather
            // than let the driver take other bytes for this data.
            if (!resumed && tr_reconnect(t) &&
                core_request_data(&t->conn, CORE_CMD_DATA_READ, offset + done, len - done) == 0) {
                resumed = true;
                continue;
            }
            tr_core_lost(t);
            shutdown(conn, SHUT_RDWR);
            return;
        }
        kxvd_log(LOG_DEBUG, "<debug> translator: nbd handler: received data from core len=%lu",
                 static_cast<unsigned long>(n));
        if (!replied) {
            send_nbd_reply(conn, rep, 0, len);
            replied = true;
        }
        if (send_all(conn, t->data, static_cast<size_t>(n)) != 0) {
            // The driver is gone; the core still sends the rest of this read.
            tr_core_lost(t);
            return;
        }
        kxvd_log(LOG_DEBUG, "<debug> translator: nbd handler: sent data to nbd len=%lu", static_cast<unsigned long>(n));
        done += static_cast<uint32_t>(n);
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
    if (core_connected(&t->conn) && !core_idle_alive(&t->conn)) {
        // The core closed the idle connection: reconnect now rather than fail
        // this request on a dead socket.
        tr_core_lost(t);
    }
    if (!core_connected(&t->conn)) {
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
        nbd_read(t, conn, rep, offset, len);
    } else if (type == NBD_CMD_WRITE) {
        nbd_write(t, conn, rep, offset, len, 0);
    } else {
        kxvd_log(LOG_ERR, "<error> translator: nbd handler: unknown command received=%d, magic=%d, offset=%lu, len=%d, size64=%lu",
                 static_cast<int>(type), static_cast<int>(magic), static_cast<unsigned long>(offset), static_cast<int>(len), size64);
        send_nbd_reply(conn, rep, NBD_ERR_REFUSED, len);
    }
    return 0;
}
