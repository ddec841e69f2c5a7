// Dispatcher: the client connections on the external socket. Every client
// is served at once and side by side (see dispatcher_client.h); what each
// request does is in dispatcher_requests.cc.
#include "dispatcher_client.h"

#include <kxvdisk/log.h>
#include <kxvdisk/packet.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Connections served at once; a new one beyond them takes the place of the
// oldest that has sent nothing yet, or else of the oldest that has still not
// sent its whole request.
constexpr int kMaxClients = 64;
// Retry of a worker socket whose backlog is full (milliseconds).
constexpr int64_t kConnectRetryMs = 20;
// Bytes a second that a client taking a modified-blocks list may fall short
// of without being cut off (see relay_write).
constexpr uint64_t kRelayMinRate = 64 * 1024;

int positive(int s) { return s > 0 ? s : 0; }

// Reads what has arrived of a packet (GOT bytes so far). 1 once it is whole
// (a header declaring 0 to 10 bytes is whole by itself), 0 while more is due,
// -1 at end of stream or on an error, -2 for a declared length above 4096
// (the header is in, no body byte was read).
int read_progress(int fd, uint8_t *buf, size_t *got) {
    for (;;) {
        size_t need = PACKET_HEADER_SIZE;
        if (*got >= PACKET_HEADER_SIZE) {
            uint64_t declared = get_packet_length(buf);
            if (declared > PACKET_MAX_SIZE)
                return -2;
            if (declared > PACKET_HEADER_SIZE)
                need = static_cast<size_t>(declared);
        }
        if (*got >= need)
            return 1;
        ssize_t n = recv(fd, buf + *got, need - *got, MSG_DONTWAIT);
        if (n > 0) {
            *got += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return 0;
        return -1;
    }
}

// Sends what the socket takes of BUF (SENT so far). 1 once all is out, 0 while
// more is due, -1 on an error.
int write_progress(int fd, const uint8_t *buf, size_t len, size_t *sent) {
    while (*sent < len) {
        ssize_t n = send(fd, buf + *sent, len - *sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            *sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return 0;
        return -1;
    }
    return 1;
}

// ---- the exchange with a worker -------------------------------------------------------
void exchange_close(worker_exchange *x) {
    if (x->fd >= 0)
        close(x->fd);
    x->fd = -1;
}

// Connects once more; true when connected, false to retry later or on
// failure (X->e cleared then).
bool exchange_connect(worker_exchange *x, int64_t now) {
    worker_record *r = x->e->rec;
    const char *path = r->internal.addr.sun_path;
    if (x->fd < 0) {
        kxvd_log(LOG_DEBUG, "<debug> dispatcher: opening socket %s", path);
        x->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (x->fd < 0) {
            kxvd_log(LOG_ERR, "<error> dispatcher: unable to create socket %s", path);
            return false;
        }
    }
    if (!x->e->ended &&
        connect(x->fd, reinterpret_cast<const sockaddr *>(&r->internal.addr), sizeof r->internal.addr) == 0) {
        x->connected = true;
        kxvd_log(LOG_DEBUG, "<debug> dispatcher: writing to socket %s for device %s", path, r->device_path);
        return true;
    }
    if (!x->e->ended && errno == EAGAIN) {
        // The worker's backlog is full: it is busy, try again shortly.
        x->retry_ms = now + kConnectRetryMs;
        return false;
    }
    kxvd_log(LOG_ERR, "<error> dispatcher: unable to connect to kxvdisk socket %s for device %s", path, r->device_path);
    exchange_close(x);
    x->retry_ms = -1;
    return false;
}

xresult exchange_run(client *c, int64_t now) {
    worker_exchange &x = c->x;
    if (x.queued)
        return xresult::pending;
    worker_record *r = x.e->rec;
    const char *path = r->internal.addr.sun_path;
    if (!x.connected) {
        if (x.retry_ms < 0)
            return xresult::failed;
        if (now < x.retry_ms)
            return now >= c->deadline_ms ? xresult::timed_out : xresult::pending;
        if (!exchange_connect(&x, now))
            return x.retry_ms < 0 ? xresult::failed : now >= c->deadline_ms ? xresult::timed_out : xresult::pending;
    }
    if (x.out_sent < x.out_len) {
        int w = write_progress(x.fd, x.out, x.out_len, &x.out_sent);
        if (w < 0) {
            kxvd_log(LOG_ERR, "<error> dispatcher: unable to write to kxvdisk socket %s for device %s", path,
                     r->device_path);
            exchange_close(&x);
            return xresult::failed;
        }
        if (w == 0)
            return now >= c->deadline_ms ? xresult::timed_out : xresult::pending;
        if (x.stream)
            return xresult::done;
        kxvd_log(LOG_DEBUG, "<debug> dispatcher: reading from socket %s for device %s", path, r->device_path);
    }
    int rs = read_progress(x.fd, x.in, &x.in_got);
    if (rs == 0)
        return now >= c->deadline_ms ? xresult::timed_out : xresult::pending;
    exchange_close(&x);
    if (rs < 0) {
        kxvd_log(LOG_ERR, "<error> unable to read from kxvdisk socket %s for device %s", path, r->device_path);
        return xresult::failed;
    }
    kxvd_log(LOG_DEBUG, "<debug> dispatcher: readed %lu bytes from socket %s for device %s",
             static_cast<unsigned long>(x.in_got), path, r->device_path);
    return xresult::done;
}

// Writes what the client takes of BUF for the relay. 1 once all is out, 0
// while it may wait, -1 on an error or once the client has kept the relay
// waiting too long: the worker serves nothing else meanwhile, so a client
// that takes its records a trickle at a time must not hold it for ever. It
// may keep it waiting for the client deadline, and for one more second for
// every kRelayMinRate bytes it has taken: a client that takes them at that
// rate or faster is never cut off, however long the list.
int relay_write(client *c, const uint8_t *buf, size_t len, size_t *sent, int64_t now) {
    size_t before = *sent;
    int w = write_progress(c->fd, buf, len, sent);
    c->relayed += *sent - before;
    if (w != 0) {
        if (c->stall_since_ms >= 0)
            c->stalled_ms += now - c->stall_since_ms;
        c->stall_since_ms = -1;
        return w;
    }
    if (c->stall_since_ms < 0)
        c->stall_since_ms = now;
    int64_t allowed = seconds_ms(DISPATCHER_CLIENT_DEADLINE) + static_cast<int64_t>(c->relayed * 1000 / kRelayMinRate);
    int64_t until = c->stall_since_ms + allowed - c->stalled_ms;
    if (now >= until)
        return -1;
    c->deadline_ms = until;
    return 0;
}

// The worker's stream goes to the client as it comes, at most 8 bytes a
// read; the worker may stall it for the progress bound at a time, the client
// as relay_write allows.
void relay_run(dispatcher *d, client *c, int64_t now) {
    worker_exchange &x = c->x;
    int64_t bound = seconds_ms(relay_bound(d));
    for (;;) {
        if (c->count_got < sizeof c->count_bytes) {
            ssize_t n = recv(x.fd, c->count_bytes + c->count_got, sizeof c->count_bytes - c->count_got, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && now < c->deadline_ms)
                return;
            if (n <= 0) {
                kxvd_log(LOG_ERR, "<error> dispatcher: unable to read blocks count from translator, result %lu",
                         static_cast<unsigned long>(c->count_got));
                c->ph = phase::done;
                return;
            }
            c->count_got += static_cast<size_t>(n);
            c->deadline_ms = now + bound;
            if (c->count_got < sizeof c->count_bytes)
                continue;
            std::memcpy(&c->count, c->count_bytes, sizeof c->count);
            kxvd_log(LOG_INFO, "<info> dispatcher: received %u blocks to read from translator", c->count);
            c->due = static_cast<uint64_t>(c->count) * MODIFIED_BLOCK_RECORD_SIZE;
        }
        if (c->count_sent < sizeof c->count_bytes) {
            int w = relay_write(c, c->count_bytes, sizeof c->count_bytes, &c->count_sent, now);
            if (w == 0)
                return;
            if (w < 0) {
                kxvd_log(LOG_ERR, "<error> dispatcher: unable to write blocks count to agent, result = %lu",
                         static_cast<unsigned long>(c->count_sent));
                c->ph = phase::done;
                return;
            }
            c->deadline_ms = now + bound;
        }
        if (c->piece_sent < c->piece_len) {
            int w = relay_write(c, c->piece, c->piece_len, &c->piece_sent, now);
            if (w == 0)
                return;
            if (w < 0) {
                kxvd_log(LOG_ERR, "<error> dispatcher: unable to write blocks to agent");
                c->ph = phase::done;
                return;
            }
            kxvd_log(LOG_DEBUG, "<debug> dispatcher: sent %lu bytes to agent", static_cast<unsigned long>(c->piece_len));
            c->deadline_ms = now + bound;
        }
        if (c->total >= c->due) {
            c->ph = phase::done;
            return;
        }
        size_t want = c->due - c->total < sizeof c->piece ? static_cast<size_t>(c->due - c->total) : sizeof c->piece;
        ssize_t n = recv(x.fd, c->piece, want, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && now < c->deadline_ms)
            return;
        if (n <= 0) {
            kxvd_log(LOG_ERR, "<error> dispatcher: unable to read blocks from translator");
            c->ph = phase::done;
            return;
        }
        c->piece_len = static_cast<size_t>(n);
        c->piece_sent = 0;
        c->total += static_cast<uint64_t>(n);
        c->deadline_ms = now + bound;
        kxvd_log(LOG_DEBUG, "<debug> dispatcher: received %lu bytes from translator, total received %lu bytes",
                 static_cast<unsigned long>(n), static_cast<unsigned long>(c->total));
    }
}

void read_run(dispatcher *d, client *c, int64_t now) {
    const char *path = d->extern_.addr.sun_path;
    int rs = read_progress(c->fd, c->in, &c->got);
    if (rs == 0 && now < c->deadline_ms)
        return;
    if (rs == -2) {
        kxvd_log(LOG_INFO, "<info> dispatcher: Inside process request");
        reply_with(c, error_reply(c, ERR_INVALID_PACKET_LENGTH, "dispatcher: invalid packet length"), now);
        return;
    }
    if (rs != 1) {
        // End of stream, an error, or the deadline of the whole packet.
        if (c->got < PACKET_HEADER_SIZE)
            kxvd_log(LOG_ERR, "<error> dispatcher: error reading header from socket %d: %s", d->extern_.fd, path);
        else
            kxvd_log(LOG_ERR, "<error> dispatcher: error reading body from socket %d: %s", d->extern_.fd, path);
        c->failed = true;
        c->ph = phase::done;
        return;
    }
    dispatch(d, c, now);
}

void client_run(dispatcher *d, client *c, short revents, int64_t now) {
    for (;;) {
        phase before = c->ph;
        step step_before = c->st;
        switch (c->ph) {
        case phase::read: read_run(d, c, now); break;
        case phase::exchange: {
            if (c->wake_ms >= 0 && now < c->wake_ms && !revents && now < c->deadline_ms)
                return;
            c->wake_ms = -1;
            xresult xr = exchange_run(c, now);
            if (xr == xresult::pending) {
                if (!c->x.connected)
                    c->wake_ms = c->x.retry_ms;
                return;
            }
            if (c->st == step::modified_blocks && xr == xresult::done) {
                c->ph = phase::relay;
                c->deadline_ms = now + seconds_ms(relay_bound(d));
                break;
            }
            exchange_done(d, c, xr, now);
            break;
        }
        case phase::wait_device:
            if (now < c->wake_ms)
                return;
            device_poll(d, c, now);
            break;
        case phase::relay: relay_run(d, c, now); break;
        case phase::write: {
            int w = write_progress(c->fd, c->out, c->out_len, &c->out_sent);
            if (w == 0 && now < c->deadline_ms)
                return;
            if (w <= 0) {
                kxvd_log(LOG_ERR, "<error> dispatcher: error writing data to socket %d: %s", c->fd,
                         std::strerror(w < 0 ? errno : ETIMEDOUT));
                c->failed = true;
            }
            c->ph = phase::done;
            break;
        }
        case phase::done: return;
        }
        if (c->ph == before && c->st == step_before)
            return;
        revents = 0;
    }
}

// The exchange's turn on its worker begins: its time-out runs from now.
void exchange_begin(client *c, int64_t now) {
    worker_exchange &x = c->x;
    x.queued = false;
    x.e->holder = c;
    x.retry_ms = now;
    c->deadline_ms = now + seconds_ms(x.timeout);
    c->wake_ms = now;
}

// C is done with its worker: the next client waiting for it has its turn.
void worker_release(client *c, int64_t now) {
    allocator_entry *e = c->x.e;
    if (!e)
        return;
    if (c->x.queued) {
        client **p = &e->waiting;
        while (*p && *p != c)
            p = &(*p)->next_waiting;
        if (*p)
            *p = c->next_waiting;
        c->next_waiting = nullptr;
        c->x.queued = false;
        return;
    }
    if (e->holder != c)
        return;
    e->holder = nullptr;
    if (client *n = e->waiting) {
        e->waiting = n->next_waiting;
        n->next_waiting = nullptr;
        exchange_begin(n, now);
    }
}

void client_free(dispatcher *d, client *c, bool in_child) {
    if (!in_child)
        worker_release(c, dispatcher_now_ms());
    if (!in_child && c->failed)
        kxvd_log(LOG_ERR, "<error> dispatcher: read error on server socket %d", d->extern_.fd);
    if (!in_child && c->x.e && c->x.e->mounting && c->st == step::mount)
        c->x.e->mounting = false;
    if (!in_child && c->x.e && (c->st == step::umount || c->st == step::wait_nbd))
        c->x.e->unmounting = false;
    exchange_close(&c->x);
    if (c->fd >= 0)
        close(c->fd);
    delete c;
}

// The descriptor a client waits on now, and for what; -1 for a timer only.
int client_wait(const client *c, short *events) {
    switch (c->ph) {
    case phase::read: *events = POLLIN; return c->fd;
    case phase::write: *events = POLLOUT; return c->fd;
    case phase::exchange:
        if (!c->x.connected)
            return -1;
        *events = c->x.out_sent < c->x.out_len ? POLLOUT : POLLIN;
        return c->x.fd;
    case phase::relay:
        if (c->count_got == sizeof c->count_bytes &&
            (c->count_sent < sizeof c->count_bytes || c->piece_sent < c->piece_len)) {
            *events = POLLOUT;
            return c->fd;
        }
        *events = POLLIN;
        return c->x.fd;
    default: return -1;
    }
}

} // namespace

int64_t seconds_ms(int s) { return s > 0 ? static_cast<int64_t>(s) * 1000 : 0; }

// How long a live worker may take to answer. Its steps on the core are each
// bounded by the connect time-out, its waits on its device by the NBD wait
// time-out: a mount waits for the device to be free, to serve, and, when it
// does not, for its service process; wait nbd shutdown waits for that
// process once. A worker that takes longer than this is stuck.
int mount_timeout(const dispatcher *d) {
    return DISPATCHER_QUICK_REPLY_TIMEOUT + 2 * positive(d->cfg_values.sockets_connect_timeout) +
           3 * positive(d->cfg_values.nbd_wait_timeout);
}
int wait_nbd_timeout(const dispatcher *d) {
    return DISPATCHER_QUICK_REPLY_TIMEOUT + positive(d->cfg_values.nbd_wait_timeout);
}
int relay_bound(const dispatcher *d) {
    return DISPATCHER_QUICK_REPLY_TIMEOUT + positive(d->cfg_values.sockets_connect_timeout);
}

size_t packet_size(const uint8_t *p) {
    uint64_t declared = get_packet_length(p);
    return declared > PACKET_HEADER_SIZE ? static_cast<size_t>(declared) : size_t{PACKET_HEADER_SIZE};
}

// ---- replies -----------------------------------------------------------------------
void reply_with(client *c, size_t n, int64_t now) {
    worker_release(c, now);
    c->out_len = n;
    c->out_sent = 0;
    c->ph = n >= PACKET_HEADER_SIZE ? phase::write : phase::done;
    c->deadline_ms = now + seconds_ms(DISPATCHER_CLIENT_DEADLINE);
    c->wake_ms = -1;
}

size_t error_reply(client *c, uint32_t code, const char *message) {
    error_response er{};
    er.code = code;
    set_string_value(&er.message, message);
    return create_error_response(&er, c->out, sizeof c->out);
}

// The worker's reply goes to the client unchanged.
size_t relay_reply(client *c) {
    size_t n = packet_size(c->x.in);
    std::memcpy(c->out, c->x.in, n);
    return n;
}

bool reply_ok(const client *c) { return get_packet_type(c->x.in) != PACKET_ERROR_RESPONSE; }

// Starts sending PACKET to worker E; the reply (or, for STREAM, the first
// bytes of the stream) is awaited in phase exchange until TIMEOUT seconds.
void exchange_start(client *c, allocator_entry *e, const void *packet, size_t len, bool stream, int timeout,
                    int64_t now) {
    worker_exchange &x = c->x;
    exchange_close(&x);
    x.e = e;
    x.connected = false;
    x.stream = stream;
    x.timeout = timeout;
    std::memcpy(x.out, packet, len);
    x.out_len = len;
    x.out_sent = 0;
    x.in_got = 0;
    c->ph = phase::exchange;
    if (e->holder && e->holder != c) {
        x.queued = true;
        x.retry_ms = -1;
        c->deadline_ms = -1; // none until its turn
        c->wake_ms = -1;
        client **p = &e->waiting;
        while (*p)
            p = &(*p)->next_waiting;
        *p = c;
        return;
    }
    exchange_begin(c, now);
}

// A worker that let its exchange time out is stuck: it is replaced.
void exchange_timed_out(client *c) {
    worker_exchange &x = c->x;
    worker_record *r = x.e->rec;
    if (x.fd >= 0)
        kxvd_log(LOG_ERR, "<error> unable to read from kxvdisk socket %s for device %s", r->internal.addr.sun_path,
                 r->device_path);
    exchange_close(&x);
    pool_kill_worker(x.e);
}

int extern_handler(dispatcher *d, int listen_fd) {
    const char *path = d->extern_.addr.sun_path;
    kxvd_log(LOG_DEBUG, "<debug> dispatcher: external handler OP_R event fired");
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR)
            return 0;
        kxvd_log(LOG_ERR, "<error> dispatcher: error accepting client socket %d: %s, %s", listen_fd, path,
                 std::strerror(errno));
        return -1;
    }
    int64_t now = dispatcher_now_ms();
    if (d->client_count >= kMaxClients) {
        // Make room by giving up the oldest connection that still owes its
        // request; one that is sending it goes only after every silent one,
        // so that a flood of idle connections cannot cut a request in two.
        client *oldest = nullptr;
        for (client *c = d->clients; c; c = c->next) {
            if (c->ph != phase::read)
                continue;
            bool silent = c->got == 0;
            if (!oldest || silent > (oldest->got == 0) ||
                (silent == (oldest->got == 0) && c->accepted_ms < oldest->accepted_ms))
                oldest = c;
        }
        if (!oldest) {
            close(fd);
            return 0;
        }
        oldest->deadline_ms = now;
        client_run(d, oldest, 0, now);
    }
    client *c = new (std::nothrow) client;
    if (!c) {
        close(fd);
        return -1;
    }
    c->fd = fd;
    c->accepted_ms = now;
    c->deadline_ms = now + seconds_ms(DISPATCHER_CLIENT_DEADLINE);
    c->next = d->clients;
    d->clients = c;
    d->client_count++;
    client_run(d, c, POLLIN, now);
    return 0;
}

int64_t requests_poll_set(dispatcher *d, pollfd *fds, size_t capacity, size_t *n) {
    int64_t next = -1;
    auto soonest = [&](int64_t t) {
        if (t >= 0 && (next < 0 || t < next))
            next = t;
    };
    for (client *c = d->clients; c; c = c->next) {
        short events = 0;
        int fd = client_wait(c, &events);
        if (fd >= 0 && *n < capacity)
            fds[(*n)++] = {fd, events, 0};
        soonest(c->ph == phase::done ? 0 : c->deadline_ms);
        soonest(c->wake_ms);
    }
    return next;
}

void requests_run(dispatcher *d, const pollfd *fds, size_t n, int64_t now) {
    for (client **p = &d->clients; *p;) {
        client *c = *p;
        short events = 0;
        int fd = client_wait(c, &events);
        short revents = 0;
        for (size_t i = 0; fd >= 0 && i < n; ++i)
            if (fds[i].fd == fd)
                revents = fds[i].revents;
        bool due = (c->wake_ms >= 0 && now >= c->wake_ms) || (c->deadline_ms >= 0 && now >= c->deadline_ms);
        if (revents || due)
            client_run(d, c, revents, now);
        if (c->ph == phase::done) {
            *p = c->next;
            d->client_count--;
            client_free(d, c, false);
            continue;
        }
        p = &c->next;
    }
}

void requests_close_all(dispatcher *d, bool in_child) {
    while (client *c = d->clients) {
        d->clients = c->next;
        client_free(d, c, in_child);
    }
    d->client_count = 0;
}
