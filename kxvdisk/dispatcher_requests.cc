// Dispatcher: client requests on the external socket. Mount, umount and
// modified blocks go on to the worker concerned; list, volume info and tevo
// header are answered from the workers' records.
//
// Every client is served at once and side by side: each connection is a small
// state machine (read the request, talk to a worker, wait for the device,
// write the reply) that the request loop moves on whenever its descriptor is
// ready or its timer is due. Nothing here blocks, and every wait has a
// deadline, so no client and no worker can hold the others.
#include "dispatcher.h"

#include <kxvdisk/core.h>
#include <kxvdisk/log.h>
#include <kxvdisk/packet.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

// Connections served at once; a new one beyond them takes the place of the
// oldest that has still not sent its request.
constexpr int kMaxClients = 64;
// Polling of a device that starts or stops, and of a worker socket whose
// backlog is full (milliseconds).
constexpr int64_t kDevicePollMs = 100;
constexpr int64_t kConnectRetryMs = 20;

enum class phase { read, exchange, wait_device, write, relay, done };
enum class step { none, mount, umount, wait_nbd, modified_blocks };

// One packet to a worker and its reply.
struct exchange {
    allocator_entry *e = nullptr;
    int fd = -1;
    bool connected = false;
    bool stream = false; // modified blocks: no reply packet, the records follow
    uint8_t out[PACKET_MAX_SIZE];
    size_t out_len = 0, out_sent = 0;
    uint8_t in[PACKET_MAX_SIZE];
    size_t in_got = 0;
    int64_t retry_ms = -1;
};

} // namespace

struct client {
    client *next = nullptr;
    int fd = -1;
    phase ph = phase::read;
    step st = step::none;
    int64_t accepted_ms = 0;
    int64_t deadline_ms = 0;  // of the current phase
    int64_t wake_ms = -1;     // a timer of the current phase
    uint8_t in[PACKET_MAX_SIZE];
    size_t got = 0;
    size_t len = 0;           // the whole request, header included
    uint8_t out[PACKET_MAX_SIZE];
    size_t out_len = 0, out_sent = 0;
    bool failed = false;      // counts as a failed connection for the loop's log
    exchange x;
    char key[MOUNT_KEY_SIZE] = {};
    pid_t nbd_pid = 0;
    int64_t device_until_ms = 0;
    // Modified-blocks relay.
    uint8_t count_bytes[4];
    size_t count_got = 0, count_sent = 0;
    uint32_t count = 0;
    uint64_t due = 0, total = 0;
    uint8_t piece[8];
    size_t piece_len = 0, piece_sent = 0;
};

namespace {

int64_t seconds_ms(int s) { return s > 0 ? static_cast<int64_t>(s) * 1000 : 0; }

int positive(int s) { return s > 0 ? s : 0; }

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

size_t packet_size(const uint8_t *p) {
    uint64_t declared = get_packet_length(p);
    return declared > PACKET_HEADER_SIZE ? static_cast<size_t>(declared) : size_t{PACKET_HEADER_SIZE};
}

// ---- replies -----------------------------------------------------------------------
void reply_with(client *c, size_t n, int64_t now) {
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

bool mount_key(const string_value &mp, char key[MOUNT_KEY_SIZE]) {
    return kxvd_mount_key(mp.data, mp.length, key) == 0;
}

// ---- the exchange with a worker -------------------------------------------------------
void exchange_close(exchange *x) {
    if (x->fd >= 0)
        close(x->fd);
    x->fd = -1;
}

// Starts sending PACKET to worker E; the reply (or, for STREAM, the first
// bytes of the stream) is awaited in phase exchange until TIMEOUT seconds.
void exchange_start(client *c, allocator_entry *e, const void *packet, size_t len, bool stream, int timeout,
                    int64_t now) {
    exchange &x = c->x;
    exchange_close(&x);
    x.e = e;
    x.connected = false;
    x.stream = stream;
    std::memcpy(x.out, packet, len);
    x.out_len = len;
    x.out_sent = 0;
    x.in_got = 0;
    x.retry_ms = now;
    c->ph = phase::exchange;
    c->deadline_ms = now + seconds_ms(timeout);
    c->wake_ms = now;
}

// Connects once more; true when connected, false to retry later or on
// failure (X->e cleared then).
bool exchange_connect(exchange *x, int64_t now) {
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

// Result of moving an exchange on: still going, done, failed, or timed out
// (the worker does not answer).
enum class xresult { pending, done, failed, timed_out };

xresult exchange_run(client *c, int64_t now) {
    exchange &x = c->x;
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

// A worker that let its exchange time out is stuck: it is replaced.
void exchange_timed_out(client *c) {
    exchange &x = c->x;
    worker_record *r = x.e->rec;
    if (x.fd >= 0)
        kxvd_log(LOG_ERR, "<error> unable to read from kxvdisk socket %s for device %s", r->internal.addr.sun_path,
                 r->device_path);
    exchange_close(&x);
    pool_kill_worker(x.e);
}

// ---- requests ---------------------------------------------------------------------------
// Polls the device of the exchange's worker from now on (device_poll); the
// phase's deadline is the end of that wait.
void wait_device(client *c, int64_t now) {
    c->ph = phase::wait_device;
    c->device_until_ms = now + seconds_ms(c->x.e->rec->nbd_wait_timeout);
    c->deadline_ms = c->device_until_ms + kDevicePollMs;
    c->wake_ms = now;
}

void mount_done(client *c, xresult xr, int64_t now) {
    allocator_entry *e = c->x.e;
    if (xr != xresult::done) {
        e->mounting = false;
        if (xr == xresult::timed_out)
            exchange_timed_out(c);
        kxvd_log(LOG_ERR, "<error> dispatcher: error sending mount command to translator");
        reply_with(c, error_reply(c, ERR_SEND_TO_TRANSLATOR, "dispatcher: error sending mount command to translator"),
                   now);
        return;
    }
    if (!reply_ok(c)) {
        e->mounting = false;
        kxvd_log(LOG_ERR, "<error> dispatcher: error response received from translator");
        reply_with(c, relay_reply(c), now);
        return;
    }
    kxvd_log(LOG_DEBUG, "<debug> dispatcher: waiting for nbd start dev_name=%s", e->rec->device_path);
    wait_device(c, now);
}

void umount_done(client *c, xresult xr, int64_t now) {
    if (xr != xresult::done) {
        if (xr == xresult::timed_out)
            exchange_timed_out(c);
        kxvd_log(LOG_ERR, "<error> dispatcher: error sending umount command to translator");
        reply_with(c, error_reply(c, ERR_SEND_TO_TRANSLATOR, "dispatcher: error sending umount command to translator"),
                   now);
        return;
    }
    size_t n = relay_reply(c);
    if (!reply_ok(c)) {
        kxvd_log(LOG_ERR, "<error> dispatcher: error response received from translator");
        reply_with(c, n, now);
        return;
    }
    // The reply waits in the output buffer until the device has stopped
    // and the worker has reaped its service process.
    c->out_len = n;
    wait_device(c, now);
}

void wait_nbd_done(client *c, xresult xr, int64_t now) {
    if (xr == xresult::timed_out)
        exchange_timed_out(c);
    if (xr != xresult::done || !reply_ok(c))
        kxvd_log(LOG_WARNING, "<warning> dispatcher: failed to send translator wait for nbd shutdown request\n");
    c->x.e->key[0] = 0;
    reply_with(c, c->out_len, now);
}

// The device of a mount or an unmount: polled until it has started (or
// stopped), for at most the NBD wait time-out; then the request goes on as if
// it had.
void device_poll(dispatcher *d, client *c, int64_t now) {
    allocator_entry *e = c->x.e;
    worker_record *r = e->rec;
    bool running = check_nbd_pid_file(r->device_path);
    bool waiting = c->st == step::mount ? !running : running;
    if (waiting && now < c->device_until_ms) {
        c->wake_ms = now + kDevicePollMs;
        return;
    }
    if (c->st == step::mount) {
        kxvd_log(LOG_DEBUG, "<debug> dispatcher: nbd started dev_name=%s", r->device_path);
        std::memcpy(e->key, c->key, sizeof c->key);
        e->mounting = false;
        reply_with(c, relay_reply(c), now);
        return;
    }
    uint8_t buf[PACKET_HEADER_SIZE];
    empty_packet p{};
    size_t n = create_wait_nbd_shutdown_request(&p, buf, sizeof buf);
    c->st = step::wait_nbd;
    exchange_start(c, e, buf, n, false, wait_nbd_timeout(d), now);
}

size_t serve_mount(dispatcher *d, client *c, int64_t now) {
    kxvd_log(LOG_INFO, "<info> dispatcher: Recieved mount request");
    string_value mp = get_mount_point(c->in);
    string_value image = get_image_file(c->in);
    if (mp.length == 0) {
        kxvd_log(LOG_WARNING, "<warning> dispatcher: received empty mount point value...");
        return error_reply(c, ERR_EMPTY_MOUNT_POINT, "dispatcher: received empty mount point value");
    }
    // The record holds both with their NUL; refuse rather than cut them.
    if (mp.length >= RECORD_MOUNT_POINT_SIZE || image.length >= RECORD_NAME_SIZE ||
        std::memchr(mp.data, 0, mp.length) || (image.length && std::memchr(image.data, 0, image.length))) {
        kxvd_log(LOG_ERR, "<error> dispatcher: mount point or image file name too long");
        return error_reply(c, ERR_INVALID_PACKET_LENGTH, "dispatcher: invalid packet length");
    }
    if (!mount_key(mp, c->key)) {
        kxvd_log(LOG_ERR, "<error> dispatcher: error sending mount command to translator");
        return error_reply(c, ERR_SEND_TO_TRANSLATOR, "dispatcher: error sending mount command to translator");
    }
    // A mount of the same point that is still on its way counts as mounted.
    bool pending = false;
    for (client *o = d->clients; o && !pending; o = o->next)
        pending = o != c && o->st == step::mount && std::strcmp(o->key, c->key) == 0;
    if (pending || pool_find_key(d, c->key)) {
        kxvd_log(LOG_WARNING, "<warning> dispatcher: instance %s already working...", c->key);
        return error_reply(c, ERR_ALREADY_MOUNTED, "dispatcher: mount point already mounted");
    }
    allocator_entry *e = d->pool;
    for (; e; e = e->next) {
        if (!worker_free(e))
            continue;
        // Another NBD user has this device (or it is still held open after
        // its service ended): the next free worker takes the mount.
        if (nbd_device_in_use(e->rec->device_path)) {
            kxvd_log(LOG_WARNING, "<warning> dispatcher: device %s is in use by another NBD user; its worker is passed over",
                     e->rec->device_path);
            continue;
        }
        break;
    }
    if (!e) {
        kxvd_log(LOG_ERR, "<error> dispatcher: all translator workers are busy...");
        return error_reply(c, ERR_ALL_WORKERS_BUSY, "dispatcher: all translator workers are busy");
    }
    worker_record *r = e->rec;
    std::memset(r->mount_point, 0, sizeof r->mount_point);
    std::memcpy(r->mount_point, mp.data, mp.length);
    std::memset(r->image_file, 0, sizeof r->image_file);
    if (image.length)
        std::memcpy(r->image_file, image.data, image.length);
    e->mounting = true;
    c->st = step::mount;
    exchange_start(c, e, c->in, c->len, false, mount_timeout(d), now);
    return 0;
}

size_t serve_umount(dispatcher *d, client *c, int64_t now) {
    kxvd_log(LOG_INFO, "<info> dispatcher: Recieved umount request");
    string_value mp = get_umount_pair(c->in).mount_point;
    if (mp.length == 0) {
        kxvd_log(LOG_WARNING, "<warning> dispatcher: received empty mount point value...");
        return error_reply(c, ERR_EMPTY_MOUNT_POINT, "dispatcher: received empty mount point value");
    }
    allocator_entry *e = mount_key(mp, c->key) ? pool_find_key(d, c->key) : nullptr;
    if (!e) {
        kxvd_log(LOG_WARNING, "<warning> dispatcher: instance %s doesn't exist", c->key);
        return error_reply(c, ERR_MOUNT_POINT_NOT_FOUND, "dispatcher: mount point doesn't exists");
    }
    c->nbd_pid = e->rec->nbd_pid;
    c->st = step::umount;
    exchange_start(c, e, c->in, c->len, false, mount_timeout(d), now);
    return 0;
}

size_t serve_list(dispatcher *d, client *c) {
    kxvd_log(LOG_INFO, "<info> dispatcher: list request received");
    std::vector<mount_pair> pairs;
    for (allocator_entry *e = d->pool; e; e = e->next) {
        // A mount still on its way is listed once it is answered: from then
        // on it can be unmounted.
        if (e->ended || e->mounting || e->rec->state != 1)
            continue;
        mount_pair p{};
        set_string_value(&p.mount_point, e->rec->mount_point);
        set_string_value(&p.device, e->rec->device_path);
        pairs.push_back(p);
    }
    kxvd_log(LOG_INFO, "<info> dispatcher: found %u mount points", static_cast<unsigned>(pairs.size()));
    list_response lr{};
    lr.count = static_cast<uint16_t>(pairs.size());
    lr.entries = pairs.data();
    return create_list_response(&lr, c->out, sizeof c->out);
}

allocator_entry *lookup_mounted(dispatcher *d, client *c, const string_value &mp, const char *missing_log,
                                const char *missing_message, size_t *reply) {
    if (mp.length == 0) {
        kxvd_log(LOG_WARNING, "<warning> dispatcher: received empty mount point value...");
        *reply = error_reply(c, ERR_EMPTY_MOUNT_POINT, "dispatcher: received empty mount point value");
        return nullptr;
    }
    char key[MOUNT_KEY_SIZE] = {};
    allocator_entry *e = mount_key(mp, key) ? pool_find_key(d, key) : nullptr;
    if (!e) {
        kxvd_log(LOG_WARNING, missing_log, key);
        *reply = error_reply(c, ERR_MOUNT_POINT_NOT_FOUND, missing_message);
    }
    return e;
}

size_t serve_volume_info(dispatcher *d, client *c) {
    kxvd_log(LOG_INFO, "<info> dispatcher: volume info request received");
    size_t n = 0;
    allocator_entry *e = lookup_mounted(d, c, get_mount_point_vir(c->in), "<warning> dispatcher: instance %s doesn't exist",
                                        "dispatcher: mount point doesn't exists", &n);
    if (!e)
        return n;
    worker_record *r = e->rec;
    volume_info_response vr{};
    vr.epoch = static_cast<uint32_t>(r->epoch);
    vr.start_epoch = static_cast<uint32_t>(r->start_epoch);
    vr.core_address = r->core_address;
    vr.core_port = r->core_port;
    vr.flags = static_cast<uint16_t>(r->flags);
    vr.constant = 1;
    std::memcpy(vr.identifier, r->identifier, sizeof vr.identifier);
    set_string_value(&vr.mount_point, r->mount_point);
    set_string_value(&vr.image_file, r->image_file);
    return create_volume_info_response(&vr, c->out, sizeof c->out);
}

size_t serve_tevo_header(dispatcher *d, client *c) {
    kxvd_log(LOG_INFO, "<info> dispatcher: tevo header request received");
    size_t n = 0;
    allocator_entry *e = lookup_mounted(d, c, get_mount_point_thr(c->in), "<warning> dispatcher: instance %s doesn't exists",
                                        "dispatcher: mount point doesn't exist", &n);
    if (!e)
        return n;
    tevo_header_response tr{};
    tr.size = e->rec->size;
    return create_tevo_header_response(&tr, c->out, sizeof c->out);
}

// ---- modified blocks ------------------------------------------------------------------
void serve_modified_blocks(dispatcher *d, client *c, int64_t now) {
    kxvd_log(LOG_INFO, "<info> dispatcher: modified blocks request received");
    c->ph = phase::done;
    string_value mp = get_mount_point_mbr(c->in);
    if (mp.length == 0) {
        kxvd_log(LOG_WARNING, "<warning> dispatcher: received empty mount point value...");
        return;
    }
    allocator_entry *e = mount_key(mp, c->key) ? pool_find_key(d, c->key) : nullptr;
    if (!e) {
        kxvd_log(LOG_WARNING, "<warning> dispatcher: instance %s doesn't exists", c->key);
        return;
    }
    c->st = step::modified_blocks;
    exchange_start(c, e, c->in, c->len, true, DISPATCHER_QUICK_REPLY_TIMEOUT, now);
}

// The worker's stream goes to the client as it comes, at most 8 bytes a
// read; neither side may stall it for longer than the progress bound.
void relay_run(dispatcher *d, client *c, int64_t now) {
    exchange &x = c->x;
    int64_t bound = seconds_ms(DISPATCHER_QUICK_REPLY_TIMEOUT + d->cfg_values.sockets_connect_timeout);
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
            int w = write_progress(c->fd, c->count_bytes, sizeof c->count_bytes, &c->count_sent);
            if (w == 0 && now < c->deadline_ms)
                return;
            if (w <= 0) {
                kxvd_log(LOG_ERR, "<error> dispatcher: unable to write blocks count to agent, result = %lu",
                         static_cast<unsigned long>(c->count_sent));
                c->ph = phase::done;
                return;
            }
            c->deadline_ms = now + bound;
        }
        if (c->piece_sent < c->piece_len) {
            int w = write_progress(c->fd, c->piece, c->piece_len, &c->piece_sent);
            if (w == 0 && now < c->deadline_ms)
                return;
            if (w <= 0) {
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

// ---- one client ---------------------------------------------------------------------
void dispatch(dispatcher *d, client *c, int64_t now) {
    kxvd_log(LOG_INFO, "<info> dispatcher: Inside process request");
    size_t n = 0;
    c->len = packet_size(c->in);
    switch (get_packet_type(c->in)) {
    case PACKET_MOUNT_REQUEST: n = serve_mount(d, c, now); break;
    case PACKET_UMOUNT_REQUEST: n = serve_umount(d, c, now); break;
    case PACKET_LIST_REQUEST: n = serve_list(d, c); break;
    case PACKET_VOLUME_INFO_REQUEST: n = serve_volume_info(d, c); break;
    case PACKET_TEVO_HEADER_REQUEST: n = serve_tevo_header(d, c); break;
    case PACKET_MODIFIED_BLOCKS_REQUEST: serve_modified_blocks(d, c, now); return;
    default:
        kxvd_log(LOG_ERR, "<error> dispatcher: unknown request received");
        n = error_reply(c, ERR_UNKNOWN_REQUEST, "dispatcher: unknown request received");
        break;
    }
    if (c->ph == phase::read)
        reply_with(c, n, now);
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
                c->deadline_ms = now + seconds_ms(DISPATCHER_QUICK_REPLY_TIMEOUT + d->cfg_values.sockets_connect_timeout);
                break;
            }
            switch (c->st) {
            case step::mount: mount_done(c, xr, now); break;
            case step::umount: umount_done(c, xr, now); break;
            case step::wait_nbd: wait_nbd_done(c, xr, now); break;
            default:
                if (xr == xresult::timed_out)
                    exchange_timed_out(c);
                c->ph = phase::done;
                break;
            }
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

void client_free(dispatcher *d, client *c, bool in_child) {
    if (!in_child && c->failed)
        kxvd_log(LOG_ERR, "<error> dispatcher: read error on server socket %d", d->extern_.fd);
    if (!in_child && c->x.e && c->x.e->mounting && c->st == step::mount)
        c->x.e->mounting = false;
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
        // Make room by giving up the oldest connection that still owes its request.
        client *oldest = nullptr;
        for (client *c = d->clients; c; c = c->next)
            if (c->ph == phase::read && (!oldest || c->accepted_ms < oldest->accepted_ms))
                oldest = c;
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
        bool due = (c->wake_ms >= 0 && now >= c->wake_ms) || now >= c->deadline_ms;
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
