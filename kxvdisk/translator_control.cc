// Translator worker: the dispatcher's requests on the internal socket (mount,
// umount, modified blocks, wait for shutdown, shutdown).
#include "translator.h"

#include <kxvdisk/core.h>
#include <kxvdisk/log.h>
#include <kxvdisk/packet.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <time.h>
#include <linux/nbd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// The value returned is the reply's length. It travels unchanged through serve to pending_serve,
// which sends that many bytes of q->reply.
size_t error_reply(translator_request *q, uint32_t code, const char *message) {
    error_response er{};
    er.code = code;
    set_string_value(&er.message, message);
    return create_error_response(&er, q->reply, q->capacity);
}

// Every type except PACKET_SHUTDOWN_RESPONSE yields the wait response, so another kind of empty
// reply needs a branch of its own here.
size_t empty_reply(translator_request *q, uint16_t type) {
    empty_packet p{};
    if (type == PACKET_SHUTDOWN_RESPONSE)
        return create_shutdown_response(&p, q->reply, q->capacity);
    return create_wait_nbd_shutdown_response(&p, q->reply, q->capacity);
}

// Undoes a mount that failed after the core negotiation.
void mount_failed(translator *t, int nbd_sock) {
    // A negative nbd_sock means that no socket was opened yet. The device descriptor is not
    // touched here: a caller that has one must release it first.
    if (nbd_sock >= 0)
        close(nbd_sock);
    t->rec->nbd_socket = -1;
    tr_disconnect_core(t);
    explicit_bzero(t->password, sizeof t->password);
}

// The order of the steps matters. The core is negotiated with first because that fills in the
// record's size, block size and flags, from which the device is then configured. The driver socket
// is connected next, then the device is opened, tied to that socket and handed to nbd fork 1. A
// failure undoes the steps taken so far and answers with the error code of its stage.
size_t handle_mount(translator *t, translator_request *q) {
    worker_record *r = t->rec;
    kxvd_log(LOG_INFO, "<info> translator: Recieved mount request");
    // One mount at a time: the device is in use until it has been unmounted
    // and its service process has ended (which takes a moment after a device
    // stopped on its own).
    if (r->state == 1 || r->nbd_fd >= 0 || !tr_wait_nbd_child(t, r->nbd_wait_timeout)) {
        kxvd_log(LOG_ERR, "<error> translator: NBD device '%s' is still in use by mount point '%s'", r->device_path,
                 r->mount_point);
        kxvd_log(LOG_ERR, "<error> translator: error driver init");
        return error_reply(q, ERR_DRIVER_INIT, "translator: error driver init");
    }
    tr_connections_close_all(t);
    string_value pw = get_password(q->packet);
    // The password is copied out of the packet because tr_reconnect later builds a new mount
    // request from it. If the copy fails, the core is not contacted at all.
    if (string_value_to_cstr(&pw, t->password, sizeof t->password) != 0 || tr_negotiate(t, q->packet) != CORE_OK) {
        kxvd_log(LOG_ERR, "<error> translator: error negotiation with core server");
        // No driver socket or device exists at this point, and a failed tr_negotiate has already
        // set the record's core socket to -1, so mount_failed is not needed.
        explicit_bzero(t->password, sizeof t->password);
        return error_reply(q, ERR_CORE_NEGOTIATION, "translator: error negotiation with core server");
    }
    kxvd_log(LOG_INFO, "<info> translator: opening nbd socket %s", r->driver.addr.sun_path);
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        kxvd_log(LOG_ERR, "<error> translator: error creating ndb socket");
        mount_failed(t, -1);
        return error_reply(q, ERR_NBD_SOCKET_CREATE, "translator: error creating nbd socket");
    }
    // The peer is the worker's own driver socket. A Unix stream connect completes once it is
    // queued at the listener, so it does not need driver_handler to accept it while this handler
    // is still running.
    if (connect(sock, reinterpret_cast<sockaddr *>(&r->driver.addr), sizeof r->driver.addr) != 0) {
        kxvd_log(LOG_ERR, "<error> translator: error connecting ndb socket");
        mount_failed(t, sock);
        return error_reply(q, ERR_NBD_SOCKET_CONNECT, "translator: error connecting nbd socket");
    }
    int max_bs = static_cast<int>(get_max_nbd_block_size(q->packet));
    kxvd_log(LOG_INFO, "<info> translator: NBD max block size=%d", max_bs);
    int bs = r->block_size;
    // The limit in the request can only lower the core's block size: with 4096 from the core, a
    // limit of 512 gives 512, while 0 or 8192 leaves 4096.
    if (max_bs > 0 && max_bs < bs)
        bs = max_bs;
    kxvd_log(LOG_INFO, "<info> translator: NBD block size=%d", bs);
    // The flags are those tr_negotiate stored from the core's answer, so write access depends on
    // that result and not directly on the request packet.
    unsigned nbd_flags = (r->flags & MOUNT_FLAG_WRITABLE) ? 0 : NBD_FLAG_READ_ONLY;
    // A device that another NBD user has started (or that is still held open
    // after its own service ended) must not be configured: that would resize
    // it and cut its connection.
    if (nbd_device_in_use(r->device_path)) {
        kxvd_log(LOG_ERR, "<error> translator: NBD device '%s' is in use by another NBD user", r->device_path);
        kxvd_log(LOG_ERR, "<error> translator: error driver init");
        mount_failed(t, sock);
        return error_reply(q, ERR_DRIVER_INIT, "translator: error driver init");
    }
    int fd = nbd_open(r->device_path, r->size, bs, nbd_flags, r->device_timeout);
    if (fd < 0) {
        kxvd_log(LOG_ERR, "<error> translator: error driver init");
        mount_failed(t, sock);
        return error_reply(q, ERR_DRIVER_INIT, "translator: error driver init");
    }
    kxvd_log(LOG_INFO, "<info> translator: NBD created, device name '%s'", r->device_path);
    if (!nbd_connect(fd, sock)) {
        kxvd_log(LOG_ERR, "<error> translator: error driver connect");
        close(fd);
        mount_failed(t, sock);
        return error_reply(q, ERR_DRIVER_CONNECT, "translator: error driver connect");
    }
    kxvd_log(LOG_INFO, "<info> translator: NBD device '%s' successfully connected to socket", r->device_path);
    // Both descriptors must be in the record before the fork. Nbd fork 1 finds its copy of the
    // socket there to close it, and takes nbd_fd from there when the device stops. Stored after
    // the fork, nbd_fd could overwrite the -1 of a child that had already ended.
    r->nbd_fd = fd;
    r->nbd_socket = sock;
    pid_t pid = tr_start_device_service(t, fd, q->packet, q->len);
    if (pid < 0) {
        // Nobody can sit in the service call: undo the device set-up.
        kxvd_log(LOG_ERR, "<error> translator: unable to fork nbd process for device %s", r->device_path);
        // No child exists to compete for the descriptor, so a plain store is enough here, unlike
        // the exchange used once the service process runs.
        r->nbd_fd = -1;
        nbd_close(fd);
        mount_failed(t, sock);
        return error_reply(q, ERR_DRIVER_INIT, "translator: error driver init");
    }
    t->nbd_child = pid;
    // The same descriptor number is now held twice: the record's copy decides who tears the device
    // down, and this one tells tr_device_sync what the worker still has to close if nbd fork 1 did
    // it.
    t->device_fd = fd;
    r->nbd_pid = pid;
    // Answered only once the device really serves: its service call has
    // started and the kernel has set its size.
    if (!nbd_wait_serving(r->device_path, r->nbd_wait_timeout, pid, r->size > 0)) {
        kxvd_log(LOG_ERR, "<error> translator: NBD device '%s' did not start", r->device_path);
        // Nbd fork 1 makes the same exchange when its service call returns, so just one side
        // receives the descriptor and calls nbd_close. If the child was first, held is -1 and the
        // worker merely closes its own copy.
        int held = __atomic_exchange_n(&r->nbd_fd, -1, __ATOMIC_SEQ_CST);
        if (held >= 0)
            nbd_close(held);
        else
            close(fd);
        t->device_fd = -1;
        // A child stuck in its service call is killed and given one more second. If it still
        // cannot be reaped, nbd_child stays set and the next mount is refused until it has gone.
        if (!tr_wait_nbd_child(t, r->nbd_wait_timeout) && t->nbd_child > 0) {
            kill(t->nbd_child, SIGKILL);
            tr_wait_nbd_child(t, 1);
        }
        // A killed child does not run its own clean-up of the record, so its pid and the state are
        // cleared here.
        r->nbd_pid = 0;
        r->state = 0;
        mount_failed(t, sock);
        kxvd_log(LOG_ERR, "<error> translator: error driver connect");
        return error_reply(q, ERR_DRIVER_CONNECT, "translator: error driver connect");
    }
    // Set only after the device serves; from now on handle_mount refuses another mount until an
    // umount or the end of nbd fork 1 clears it.
    r->state = 1;
    kxvd_log(LOG_INFO, "<info> translator: mount point '%s' successfully mounted to NBD device '%s'", r->mount_point,
             r->device_path);
    mount_response mr{};
    set_string_value(&mr.pair.mount_point, r->mount_point);
    set_string_value(&mr.pair.device, r->device_path);
    return create_mount_response(&mr, q->reply, q->capacity);
}

// An umount with nothing mounted still succeeds: each step skips what is already gone. It does not
// wait for nbd fork 1 or clear nbd_pid; that is left to handle_wait_nbd_shutdown.
size_t handle_umount(translator *t, translator_request *q) {
    worker_record *r = t->rec;
    kxvd_log(LOG_INFO, "<info> translator: Recieved umount request");
    // Claims the descriptor against nbd fork 1, which does the same when the device stops on its
    // own. A result of -1 means that the child got there first or that no device was set up.
    int fd = __atomic_exchange_n(&r->nbd_fd, -1, __ATOMIC_SEQ_CST);
    if (fd < 0) {
        kxvd_log(LOG_WARNING, "<warning> translator: nbd does not connected");
        tr_device_sync(t); // torn down by nbd fork 1: our own descriptor goes as well
    } else {
        nbd_close(fd);
        // The record already holds -1, so a number left here would make tr_device_sync close it a
        // second time, by when it might belong to another file.
        t->device_fd = -1;
        kxvd_log(LOG_INFO, "<info> translator: NBD device '%s' successfully disconnected", r->device_path);
    }
    if (r->nbd_socket >= 0) {
        close(r->nbd_socket);
        r->nbd_socket = -1;
    }
    int rc = tr_disconnect_core(t);
    explicit_bzero(t->password, sizeof t->password);
    // Cleared before the result is examined, so even a reply of ERR_CORE_DISCONNECT leaves the
    // worker unmounted. CORE_NOT_CONNECTED counts as success, since there was nothing to end.
    r->state = 0;
    if (rc != CORE_OK && rc != CORE_NOT_CONNECTED) {
        kxvd_log(LOG_ERR, "<error> translator: error disconnect from core");
        return error_reply(q, ERR_CORE_DISCONNECT, "translator: error disconnect from core");
    }
    kxvd_log(LOG_INFO, "<info> translator: mount point '%s' successfully umounted from NBD device '%s'",
             r->mount_point, r->device_path);
    umount_response ur{};
    set_string_value(&ur.message, "OK");
    return create_umount_response(&ur, q->reply, q->capacity);
}

// The reply is the same whether or not the child has ended; a time-out shows only in the log. With
// a child that stays, both waits below run out, so a time-out of 5 seconds can take about 10.
size_t handle_wait_nbd_shutdown(translator *t, translator_request *q) {
    worker_record *r = t->rec;
    kxvd_log(LOG_INFO, "<info> translator: Recieved wait nbd shutdown request");
    pid_t pid = r->nbd_pid;
    if (pid > 0) {
        kxvd_log(LOG_INFO, "<info> translator: Waiting for shutdown NBD device '%s',  pid=%d", r->device_path, pid);
        // A pid that differs from nbd_child belongs to a child already reaped, which therefore
        // counts as exited.
        if (pid == t->nbd_child && !tr_wait_nbd_child(t, r->nbd_wait_timeout)) {
            // Its service call has not returned: it is reaped once it does.
            kxvd_log(LOG_WARNING, "<warning> translator: NBD device '%s', pid=%d has not exited yet", r->device_path,
                     pid);
        } else {
            kxvd_log(LOG_INFO, "<info> translator: NBD device '%s', pid=%d exited successfully", r->device_path, pid);
            r->nbd_pid = 0;
        }
    }
    // A service process that ended on its own has cleared the record's id
    // and may still be finishing.
    if (!tr_wait_nbd_child(t, r->nbd_wait_timeout))
        kxvd_log(LOG_WARNING, "<warning> translator: NBD device '%s', pid=%d has not exited yet", r->device_path,
                 t->nbd_child);
    tr_connections_close_all(t);
    return empty_reply(q, PACKET_WAIT_NBD_SHUTDOWN_RESPONSE);
}

// Relays the modified-block list straight from the core to the dispatcher.
void handle_modified_blocks(translator *t, translator_request *q) {
    worker_record *r = t->rec;
    kxvd_log(LOG_INFO, "<info> translator: Recieved modified blocks request");
    // Drops the private connection if nbd fork 1 has cleared the record's core socket, so that the
    // check below does not go by a connection whose mount has ended.
    tr_core_sync(t);
    if (!core_connected(&t->conn)) {
        // Failure is reported by silence: serve returns 0, pending_serve sends no packet and
        // closes the connection, and the dispatcher sees the stream end before any count.
        kxvd_log(LOG_WARNING, "<warning> translator: unable to get modified blocks from core server. Connection lost.");
        return;
    }
    modified_blocks_request f = get_modified_blocks_fields(q->packet);
    kxvd_log(LOG_INFO, "<info> translator: Modified blocks request block_count = %d, restart_flag = %s",
             static_cast<int>(f.block_count), f.restart ? "true" : "false");
    if (!(r->flags & MOUNT_FLAG_DELTA_MASK)) {
        kxvd_log(LOG_WARNING, "<warning> translator: unable to get modified blocks from core server. Recovery point "
                              "does not mount for delta rollback or roll forward.");
        return;
    }
    // This reply has no packet header: the dispatcher receives a bare 32-bit count followed by the
    // records. A failed exchange may leave the core stream partway through a message, which is why
    // the connection is dropped rather than reused.
    if (core_request_modified_blocks(&t->conn, f.block_count, f.restart ? 1 : 0) != 0) {
        kxvd_log(LOG_ERR, "<error> translator: unable to send modified blocks request metadata to core server");
        tr_core_lost(t);
        return;
    }
    uint32_t count = 0;
    if (core_read_exact(&t->conn, &count, sizeof count) != 0) {
        kxvd_log(LOG_ERR, "<error> translator: unable to read blocks count from core server");
        tr_core_lost(t);
        return;
    }
    // The core sends the count in little-endian order; from here on it is in host order, and that
    // is the form passed to the dispatcher.
    count = le32toh(count);
    kxvd_log(LOG_INFO, "<info> translator: received %u blocks to read from core server", count);
    if (send_all(q->client, &count, sizeof count) != 0) {
        kxvd_log(LOG_ERR, "<error> translator: unable to write blocks count to dispatcher");
        // After a count of 0 the core has nothing more to send, so the stream is still in step and
        // the connection can be kept.
        if (count)
            tr_core_lost(t); // the records would be taken for the next reply
        return;
    }
    // The count is widened before the multiplication so that the byte total is computed in 64
    // bits.
    uint64_t due = static_cast<uint64_t>(count) * MODIFIED_BLOCK_RECORD_SIZE, total = 0;
    uint8_t piece[8];
    while (total < due) {
        // Never asks for more than the list still holds, because further bytes would belong to the
        // core's next reply. A list of 20 bytes is read as 8, 8 and 4 when each read is full;
        // shorter reads just take more turns.
        size_t want = due - total < sizeof piece ? static_cast<size_t>(due - total) : sizeof piece;
        long n = core_read_some(&t->conn, piece, want);
        if (n <= 0) {
            kxvd_log(LOG_ERR, "<error> translator: unable to read blocks from core server");
            tr_core_lost(t);
            return;
        }
        total += static_cast<uint64_t>(n);
        kxvd_log(LOG_DEBUG, "<debug> translator: received %lu bytes from core server, total received %lu bytes",
                 static_cast<unsigned long>(n), static_cast<unsigned long>(total));
        if (send_all(q->client, piece, static_cast<size_t>(n)) != 0) {
            kxvd_log(LOG_ERR, "<error> translator: unable to write blocks to dispatcher");
            // The core stream still carries the rest of the list: start afresh.
            tr_core_lost(t);
            return;
        }
        kxvd_log(LOG_DEBUG, "<debug> translator: sent %lu bytes to dispatcher", static_cast<unsigned long>(n));
    }
}

size_t serve(translator *t, translator_request *q) {
    switch (get_packet_type(q->packet)) {
    case PACKET_MOUNT_REQUEST: return handle_mount(t, q);
    case PACKET_UMOUNT_REQUEST: return handle_umount(t, q);
    case PACKET_SHUTDOWN_REQUEST:
        kxvd_log(LOG_INFO, "<info> translator: Recieved shutdown request");
        // Only the flag changes here: no device is torn down, and control goes back to
        // pending_serve, which still sends the response.
        t->running = false;
        return empty_reply(q, PACKET_SHUTDOWN_RESPONSE);
    case PACKET_WAIT_NBD_SHUTDOWN_REQUEST: return handle_wait_nbd_shutdown(t, q);
    case PACKET_MODIFIED_BLOCKS_REQUEST: handle_modified_blocks(t, q); return 0;
    default:
        kxvd_log(LOG_ERR, "<error> translator: unknown request received");
        return error_reply(q, ERR_UNKNOWN_REQUEST, "translator: unknown request received");
    }
}

} // namespace

// The clock is unaffected by changes to the wall time, so deadlines keep their length. Fractions
// are cut off: 12 s and 345678901 ns give 12345.
int64_t tr_now_ms(void) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

void pending_remove(translator *t, int i) {
    translator_pending &p = t->pending[i];
    if (p.fd >= 0)
        close(p.fd);
    explicit_bzero(p.packet, p.got); // a mount request carries the password
    t->pending[i] = t->pending[--t->pending_count];
}

// The peer gets no error packet, just a closed connection. The number of bytes received decides
// whether the log blames the header or the body.
void pending_failed(translator *t, int i) {
    worker_record *r = t->rec;
    const char *path = r->internal.addr.sun_path;
    if (t->pending[i].got < PACKET_HEADER_SIZE)
        kxvd_log(LOG_ERR, "<error> translator: error reading header from socket %d: %s", r->internal.fd, path);
    else
        kxvd_log(LOG_ERR, "<error> translator: error reading body from socket %d: %s", r->internal.fd, path);
    pending_remove(t, i);
}

// Serves the whole request of pending connection I and answers it.
void pending_serve(translator *t, int i, bool too_long) {
    translator_pending &p = t->pending[i];
    worker_record *r = t->rec;
    const char *path = r->internal.addr.sun_path;
    uint8_t reply[PACKET_MAX_SIZE];
    translator_request q{p.fd, p.packet, 0, reply, sizeof reply};
    // The request is answered with blocking writes, each bounded: a peer that
    // stops reading must not hold the worker.
    int flags = fcntl(p.fd, F_GETFL);
    if (flags >= 0)
        fcntl(p.fd, F_SETFL, flags & ~O_NONBLOCK);
    // A send time-out of 0 would mean waiting without limit, so an unset or negative setting falls
    // back to 10 seconds. The bound applies to each send call, not to the whole reply.
    int bound = r->sockets_connect_timeout > 0 ? r->sockets_connect_timeout : TRANSLATOR_REQUEST_DEADLINE;
    timeval tv{bound, 0};
    setsockopt(p.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    size_t len;
    if (too_long) {
        kxvd_log(LOG_INFO, "<info> translator: Inside process request");
        // The body was not read, since it would not fit the packet buffer, so the request is
        // answered without looking at its type.
        len = error_reply(&q, ERR_INVALID_PACKET_LENGTH, "translator: invalid packet length");
    } else {
        kxvd_log(LOG_DEBUG, "<debug> translator: Body was read from socket %d: %s...", r->internal.fd, path);
        kxvd_log(LOG_INFO, "<info> translator: Inside process request");
        uint64_t declared = get_packet_length(p.packet);
        // A declared length below the header size, such as 0, counts as a bare header. The upper
        // bound was checked by intern_pending_run before it called here.
        q.len = declared > PACKET_HEADER_SIZE ? static_cast<size_t>(declared) : size_t{PACKET_HEADER_SIZE};
        len = serve(t, &q);
    }
    // A length of 0 is what serve returns for modified blocks, whose data has already been written
    // to the connection directly.
    if (len >= PACKET_HEADER_SIZE && send_all(p.fd, reply, len) != 0)
        kxvd_log(LOG_ERR, "<error> translator: error writing data to socket %d: %s", p.fd, std::strerror(errno));
    pending_remove(t, i);
}

} // namespace

int intern_handler(translator *t, int listen_fd) {
    worker_record *r = t->rec;
    const char *path = r->internal.addr.sun_path;
    int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
        // These errors mean that no connection is waiting after all or that the call was
        // interrupted, not that the listening socket is broken, so the worker carries on.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR)
            return 0;
        kxvd_log(LOG_ERR, "<error> translator: error accepting client socket %d: %s", listen_fd, path);
        return -1;
    }
    kxvd_log(LOG_DEBUG, "<debug> translator: reading header from socket %d: %s...", listen_fd, path);
    int64_t now = tr_now_ms();
    if (t->pending_count == TRANSLATOR_MAX_PENDING) {
        // Make room: the oldest connection has had the longest to send its request.
        int oldest = 0;
        // Each deadline is the accept time plus the same 10 seconds, so the smallest one marks the
        // oldest connection. Dropping it frees the slot taken below and keeps the index within the
        // array.
        for (int i = 1; i < t->pending_count; ++i)
            if (t->pending[i].deadline_ms < t->pending[oldest].deadline_ms)
                oldest = i;
        pending_failed(t, oldest);
    }
    translator_pending &p = t->pending[t->pending_count++];
    p.fd = c;
    p.got = 0;
    p.deadline_ms = now + TRANSLATOR_REQUEST_DEADLINE * 1000LL;
    // The request may already have arrived, so it is tried at once. That can serve and remove the
    // entry, after which p must not be used.
    intern_pending_run(t, t->pending_count - 1, now);
    return 0;
}

// Each turn works out afresh how many bytes are needed, first the header and then the declared
// length, so a request may arrive in pieces over several calls. Serving or failing removes the
// entry, hence the immediate return after either.
void intern_pending_run(translator *t, int i, int64_t now) {
    translator_pending &p = t->pending[i];
    worker_record *r = t->rec;
    for (;;) {
        size_t need = PACKET_HEADER_SIZE;
        if (p.got >= PACKET_HEADER_SIZE) {
            uint64_t declared = get_packet_length(p.packet);
            // This limit is also the size of the packet array, so it keeps the reads below inside
            // the buffer.
            if (declared > PACKET_MAX_SIZE) {
                pending_serve(t, i, true);
                return;
            }
            // The declared length includes the header. For a header of H bytes and a length of H +
            // 40, the next read asks for 40; a length of H or less means the packet is already
            // whole.
            if (declared > PACKET_HEADER_SIZE)
                need = static_cast<size_t>(declared);
        }
        if (p.got >= need) {
            pending_serve(t, i, false);
            return;
        }
        bool header = p.got < PACKET_HEADER_SIZE;
        // At least one byte is still needed here, so a result of 0 can only be the end of the
        // stream. Asking for no more than the packet lacks keeps got from passing need.
        ssize_t n = recv(p.fd, p.packet + p.got, need - p.got, MSG_DONTWAIT);
        if (n > 0) {
            p.got += static_cast<size_t>(n);
            if (header && p.got >= PACKET_HEADER_SIZE && get_packet_length(p.packet) > PACKET_HEADER_SIZE &&
                get_packet_length(p.packet) <= PACKET_MAX_SIZE)
                kxvd_log(LOG_DEBUG, "<debug> translator: reading body from socket %d: %s...", r->internal.fd,
                         r->internal.addr.sun_path);
            continue;
        }
        // The deadline counts only when there is nothing to read: with a deadline of 15000, a call
        // at 15000 still takes bytes that have arrived and fails once they run out. An interrupted
        // read is resumed by a later call.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && now < p.deadline_ms)
            return;
        // End of stream, an error, or the deadline of the whole packet.
        pending_failed(t, i);
        return;
    }
}
