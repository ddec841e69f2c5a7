// Dispatcher: what each client request does. Mount, umount and modified
// blocks go on to the worker concerned; list, volume info and tevo header
// are answered from the workers' records. The connection machinery they run
// on is in dispatcher_clients.cc.
#include "dispatcher_client.h"

#include <kxvdisk/core.h>
#include <kxvdisk/log.h>
#include <kxvdisk/packet.h>

#include <cstring>
#include <syslog.h>
#include <vector>

namespace {

bool mount_key(const string_value &mp, char key[MOUNT_KEY_SIZE]) {
    return kxvd_mount_key(mp.data, mp.length, key) == 0;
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
        c->x.e->unmounting = false;
        if (xr == xresult::timed_out)
            exchange_timed_out(c);
        kxvd_log(LOG_ERR, "<error> dispatcher: error sending umount command to translator");
        reply_with(c, error_reply(c, ERR_SEND_TO_TRANSLATOR, "dispatcher: error sending umount command to translator"),
                   now);
        return;
    }
    size_t n = relay_reply(c);
    if (!reply_ok(c)) {
        c->x.e->unmounting = false;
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
    c->x.e->unmounting = false;
    reply_with(c, c->out_len, now);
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
    // Its last mount point, if its device stopped on its own and nobody
    // unmounted it since, is gone now: an unmount of it must not reach the
    // worker's new mount.
    e->key[0] = 0;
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
    // A second unmount of it while the first is still on its way: by the
    // time it reached the worker, the worker could hold another mount.
    if (e->unmounting) {
        kxvd_log(LOG_WARNING, "<warning> dispatcher: instance %s is being unmounted", c->key);
        return error_reply(c, ERR_MOUNT_POINT_NOT_FOUND, "dispatcher: mount point doesn't exists");
    }
    e->unmounting = true;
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

} // namespace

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

void exchange_done(dispatcher *d, client *c, xresult xr, int64_t now) {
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
    (void)d;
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
