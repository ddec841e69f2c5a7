// Dispatcher: client requests on the external socket. Mount, umount and
// modified blocks go on to the worker concerned; list, volume info and tevo
// header are answered from the workers' records.
#include "dispatcher.h"

#include <kxvdisk/core.h>
#include <kxvdisk/log.h>
#include <kxvdisk/packet.h>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

// One client request: the packet read and room for the reply.
struct request {
    dispatcher *d;
    int client;
    const uint8_t *packet; // LEN bytes
    size_t len;
    uint8_t *reply;
    size_t capacity;
};

size_t error_reply(request *q, uint32_t code, const char *message) {
    error_response er{};
    er.code = code;
    set_string_value(&er.message, message);
    return create_error_response(&er, q->reply, q->capacity);
}

// The worker's reply, already in the reply buffer, goes to the client unchanged.
size_t relay_exchange(request *q) { return static_cast<size_t>(get_packet_length(q->reply)); }

// Forwards the client's request to worker E; its reply lands in the reply buffer.
bool forward(request *q, allocator_entry *e, int timeout = 0) {
    return translator_send_command(e, q->packet, q->len, q->reply, q->capacity, timeout);
}

bool reply_ok(const request *q) { return get_packet_type(q->reply) != PACKET_ERROR_RESPONSE; }

bool mount_key(const string_value &mp, char key[MOUNT_KEY_SIZE]) {
    return kxvd_mount_key(mp.data, mp.length, key) == 0;
}

size_t serve_mount(request *q) {
    kxvd_log(LOG_INFO, "<info> dispatcher: Recieved mount request");
    string_value mp = get_mount_point(q->packet);
    string_value image = get_image_file(q->packet);
    if (mp.length == 0) {
        kxvd_log(LOG_WARNING, "<warning> dispatcher: received empty mount point value...");
        return error_reply(q, ERR_EMPTY_MOUNT_POINT, "dispatcher: received empty mount point value");
    }
    // The record holds both with their NUL; refuse rather than cut them.
    if (mp.length >= RECORD_MOUNT_POINT_SIZE || image.length >= RECORD_NAME_SIZE ||
        std::memchr(mp.data, 0, mp.length) || (image.length && std::memchr(image.data, 0, image.length))) {
        kxvd_log(LOG_ERR, "<error> dispatcher: mount point or image file name too long");
        return error_reply(q, ERR_INVALID_PACKET_LENGTH, "dispatcher: invalid packet length");
    }
    char key[MOUNT_KEY_SIZE];
    if (!mount_key(mp, key)) {
        kxvd_log(LOG_ERR, "<error> dispatcher: error sending mount command to translator");
        return error_reply(q, ERR_SEND_TO_TRANSLATOR, "dispatcher: error sending mount command to translator");
    }
    if (pool_find_key(q->d, key)) {
        kxvd_log(LOG_WARNING, "<warning> dispatcher: instance %s already working...", key);
        return error_reply(q, ERR_ALREADY_MOUNTED, "dispatcher: mount point already mounted");
    }
    allocator_entry *e = q->d->pool;
    while (e && (e->rec->state != 0 || worker_ended(e)))
        e = e->next;
    if (!e) {
        kxvd_log(LOG_ERR, "<error> dispatcher: all translator workers are busy...");
        return error_reply(q, ERR_ALL_WORKERS_BUSY, "dispatcher: all translator workers are busy");
    }
    worker_record *r = e->rec;
    std::memset(r->mount_point, 0, sizeof r->mount_point);
    std::memcpy(r->mount_point, mp.data, mp.length);
    std::memset(r->image_file, 0, sizeof r->image_file);
    if (image.length)
        std::memcpy(r->image_file, image.data, image.length);
    if (!forward(q, e)) {
        kxvd_log(LOG_ERR, "<error> dispatcher: error sending mount command to translator");
        return error_reply(q, ERR_SEND_TO_TRANSLATOR, "dispatcher: error sending mount command to translator");
    }
    if (!reply_ok(q)) {
        kxvd_log(LOG_ERR, "<error> dispatcher: error response received from translator");
    } else {
        kxvd_log(LOG_DEBUG, "<debug> dispatcher: waiting for nbd start dev_name=%s", r->device_path);
        wait_nbd_start(r->device_path, q->d->cfg_values.nbd_wait_timeout);
        kxvd_log(LOG_DEBUG, "<debug> dispatcher: nbd started dev_name=%s", r->device_path);
        std::memcpy(e->key, key, sizeof key);
    }
    return relay_exchange(q);
}

size_t serve_umount(request *q) {
    kxvd_log(LOG_INFO, "<info> dispatcher: Recieved umount request");
    string_value mp = get_umount_pair(q->packet).mount_point;
    if (mp.length == 0) {
        kxvd_log(LOG_WARNING, "<warning> dispatcher: received empty mount point value...");
        return error_reply(q, ERR_EMPTY_MOUNT_POINT, "dispatcher: received empty mount point value");
    }
    char key[MOUNT_KEY_SIZE] = {};
    allocator_entry *e = mount_key(mp, key) ? pool_find_key(q->d, key) : nullptr;
    if (!e) {
        kxvd_log(LOG_WARNING, "<warning> dispatcher: instance %s doesn't exist", key);
        return error_reply(q, ERR_MOUNT_POINT_NOT_FOUND, "dispatcher: mount point doesn't exists");
    }
    pid_t pid = e->rec->nbd_pid;
    if (!forward(q, e)) {
        kxvd_log(LOG_ERR, "<error> dispatcher: error sending umount command to translator");
        return error_reply(q, ERR_SEND_TO_TRANSLATOR, "dispatcher: error sending umount command to translator");
    }
    if (!reply_ok(q)) {
        kxvd_log(LOG_ERR, "<error> dispatcher: error response received from translator");
        return relay_exchange(q);
    }
    size_t n = relay_exchange(q);
    wait_nbd_shutdown(pid, e->rec->device_path, q->d->cfg_values.nbd_wait_timeout);
    if (!translator_send_empty(e, PACKET_WAIT_NBD_SHUTDOWN_REQUEST))
        kxvd_log(LOG_WARNING, "<warning> dispatcher: failed to send translator wait for nbd shutdown request\n");
    e->key[0] = 0;
    return n;
}

size_t serve_list(request *q) {
    kxvd_log(LOG_INFO, "<info> dispatcher: list request received");
    std::vector<mount_pair> pairs;
    for (allocator_entry *e = q->d->pool; e; e = e->next) {
        if (e->rec->state != 1)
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
    return create_list_response(&lr, q->reply, q->capacity);
}

allocator_entry *lookup_mounted(request *q, const string_value &mp, const char *missing_log, const char *missing_message,
                                size_t *reply) {
    if (mp.length == 0) {
        kxvd_log(LOG_WARNING, "<warning> dispatcher: received empty mount point value...");
        *reply = error_reply(q, ERR_EMPTY_MOUNT_POINT, "dispatcher: received empty mount point value");
        return nullptr;
    }
    char key[MOUNT_KEY_SIZE] = {};
    allocator_entry *e = mount_key(mp, key) ? pool_find_key(q->d, key) : nullptr;
    if (!e) {
        kxvd_log(LOG_WARNING, missing_log, key);
        *reply = error_reply(q, ERR_MOUNT_POINT_NOT_FOUND, missing_message);
    }
    return e;
}

size_t serve_volume_info(request *q) {
    kxvd_log(LOG_INFO, "<info> dispatcher: volume info request received");
    size_t n = 0;
    allocator_entry *e = lookup_mounted(q, get_mount_point_vir(q->packet), "<warning> dispatcher: instance %s doesn't exist",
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
    return create_volume_info_response(&vr, q->reply, q->capacity);
}

size_t serve_tevo_header(request *q) {
    kxvd_log(LOG_INFO, "<info> dispatcher: tevo header request received");
    size_t n = 0;
    allocator_entry *e = lookup_mounted(q, get_mount_point_thr(q->packet), "<warning> dispatcher: instance %s doesn't exists",
                                        "dispatcher: mount point doesn't exist", &n);
    if (!e)
        return n;
    tevo_header_response tr{};
    tr.size = e->rec->size;
    return create_tevo_header_response(&tr, q->reply, q->capacity);
}

// Whole-buffer transfers that tell how far they got.
size_t read_some(int fd, void *buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = read(fd, static_cast<char *>(buf) + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return done;
}

size_t write_some(int fd, const void *buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = send(fd, static_cast<const char *>(buf) + done, len - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return done;
}

// Relays the worker's modified-block stream to the client; no packet reply.
void serve_modified_blocks(request *q) {
    kxvd_log(LOG_INFO, "<info> dispatcher: modified blocks request received");
    string_value mp = get_mount_point_mbr(q->packet);
    if (mp.length == 0) {
        kxvd_log(LOG_WARNING, "<warning> dispatcher: received empty mount point value...");
        return;
    }
    char key[MOUNT_KEY_SIZE] = {};
    allocator_entry *e = mount_key(mp, key) ? pool_find_key(q->d, key) : nullptr;
    if (!e) {
        kxvd_log(LOG_WARNING, "<warning> dispatcher: instance %s doesn't exists", key);
        return;
    }
    worker_record *r = e->rec;
    const char *path = r->internal.addr.sun_path;
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 || connect(s, reinterpret_cast<const sockaddr *>(&r->internal.addr), sizeof r->internal.addr) != 0) {
        kxvd_log(LOG_ERR, "<error> dispatcher: unable to connect to kxvdisk socket %s for device %s", path, r->device_path);
        if (s >= 0)
            close(s);
        return;
    }
    if (send_all(s, q->packet, q->len) != 0) {
        kxvd_log(LOG_ERR, "<error> dispatcher: unable to write to kxvdisk socket %s for device %s", path, r->device_path);
        close(s);
        return;
    }
    // The worker bounds each wait on the core; a worker that stops answering
    // must not hold the dispatcher either.
    timeval tv{DISPATCHER_QUICK_REPLY_TIMEOUT + q->d->cfg_values.sockets_connect_timeout, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint32_t count = 0;
    size_t got = read_some(s, &count, sizeof count);
    if (got != sizeof count) {
        kxvd_log(LOG_ERR, "<error> dispatcher: unable to read blocks count from translator, result %lu",
                 static_cast<unsigned long>(got));
        close(s);
        return;
    }
    kxvd_log(LOG_INFO, "<info> dispatcher: received %u blocks to read from translator", count);
    size_t sent = write_some(q->client, &count, sizeof count);
    if (sent != sizeof count) {
        kxvd_log(LOG_ERR, "<error> dispatcher: unable to write blocks count to agent, result = %lu",
                 static_cast<unsigned long>(sent));
        close(s);
        return;
    }
    uint64_t due = static_cast<uint64_t>(count) * MODIFIED_BLOCK_RECORD_SIZE, total = 0;
    uint8_t piece[8];
    while (total < due) {
        size_t want = due - total < sizeof piece ? static_cast<size_t>(due - total) : sizeof piece;
        ssize_t n = read(s, piece, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            kxvd_log(LOG_ERR, "<error> dispatcher: unable to read blocks from translator");
            break;
        }
        total += static_cast<uint64_t>(n);
        kxvd_log(LOG_DEBUG, "<debug> dispatcher: received %lu bytes from translator, total received %lu bytes",
                 static_cast<unsigned long>(n), static_cast<unsigned long>(total));
        if (send_all(q->client, piece, static_cast<size_t>(n)) != 0) {
            kxvd_log(LOG_ERR, "<error> dispatcher: unable to write blocks to agent");
            break;
        }
        kxvd_log(LOG_DEBUG, "<debug> dispatcher: sent %lu bytes to agent", static_cast<unsigned long>(n));
    }
    close(s);
}

} // namespace

int extern_handler(dispatcher *d, int listen_fd) {
    const char *path = d->extern_.addr.sun_path;
    kxvd_log(LOG_DEBUG, "<debug> dispatcher: external handler OP_R event fired");
    int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
        kxvd_log(LOG_ERR, "<error> dispatcher: error accepting client socket %d: %s, %s", listen_fd, path,
                 std::strerror(errno));
        return -1;
    }
    // A client that stalls must not hold the service forever.
    timeval tv{30, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    uint8_t packet[PACKET_MAX_SIZE], reply[PACKET_MAX_SIZE];
    request rq{d, c, packet, 0, reply, sizeof reply};
    request *q = &rq;
    size_t got = 0;
    int rs = read_packet(c, packet, sizeof packet, &got);
    size_t n = 0;
    uint64_t declared = got >= PACKET_HEADER_SIZE ? get_packet_length(packet) : 0;
    if (rs == PACKET_READ_BAD_LENGTH && declared > PACKET_MAX_SIZE) {
        kxvd_log(LOG_INFO, "<info> dispatcher: Inside process request");
        n = error_reply(q, ERR_INVALID_PACKET_LENGTH, "dispatcher: invalid packet length");
    } else if (rs == PACKET_READ_HEADER_ERROR || rs == PACKET_READ_HEADER_SHORT || rs == PACKET_READ_BAD_LENGTH) {
        kxvd_log(LOG_ERR, "<error> dispatcher: error reading header from socket %d: %s", listen_fd, path);
        close(c);
        return -1;
    } else if (rs != PACKET_READ_OK) {
        kxvd_log(LOG_ERR, "<error> dispatcher: error reading body from socket %d: %s", listen_fd, path);
        close(c);
        return -1;
    } else {
        kxvd_log(LOG_INFO, "<info> dispatcher: Inside process request");
        rq.len = static_cast<size_t>(declared);
        switch (get_packet_type(packet)) {
        case PACKET_MOUNT_REQUEST: n = serve_mount(q); break;
        case PACKET_UMOUNT_REQUEST: n = serve_umount(q); break;
        case PACKET_LIST_REQUEST: n = serve_list(q); break;
        case PACKET_VOLUME_INFO_REQUEST: n = serve_volume_info(q); break;
        case PACKET_TEVO_HEADER_REQUEST: n = serve_tevo_header(q); break;
        case PACKET_MODIFIED_BLOCKS_REQUEST: serve_modified_blocks(q); break;
        default:
            kxvd_log(LOG_ERR, "<error> dispatcher: unknown request received");
            n = error_reply(q, ERR_UNKNOWN_REQUEST, "dispatcher: unknown request received");
            break;
        }
    }
    int result = 0;
    if (n >= PACKET_HEADER_SIZE && send_all(c, reply, n) != 0) {
        kxvd_log(LOG_ERR, "<error> dispatcher: error writing data to socket %d: %s", c, std::strerror(errno));
        result = -1;
    }
    close(c);
    return result;
}
