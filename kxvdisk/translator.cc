// Translator worker: one process per NBD device node. It serves the
// dispatcher's requests on its internal socket and, while a recovery point is
// mounted, turns every NBD request of the device into requests to the core
// server, relaying the data both ways.
#include "service.h"

#include <kxvdisk/core.h>
#include <kxvdisk/log.h>
#include <kxvdisk/packet.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <linux/nbd.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <initializer_list>

extern char **environ;

namespace {

constexpr size_t kDataBuffer = 65536;
constexpr int kMaxConnections = 16;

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

// The worker's private state. The core connection (with the NTLM password,
// kept for reconnection) lives here, never in the shared record.
struct translator {
    struct worker_record *rec = nullptr;
    char segment[RECORD_NAME_SIZE + 16] = {};
    struct core_connection conn;
    char password[CORE_NAME_SIZE] = {};
    char provider[CORE_NAME_SIZE] = {};
    int connections[kMaxConnections];
    int connection_count = 0;
    bool running = false;
    char **env_copy = nullptr;
    pid_t nbd_child = 0; // nbd fork 1 until reaped
    uint8_t packet[PACKET_MAX_SIZE];
    uint8_t reply[PACKET_MAX_SIZE];
    uint8_t data[kDataBuffer];
};

translator g_tr;
int g_argc = 0;
char **g_argv = nullptr;

void ignore_signal(int) {}

pid_t self() { return getpid(); }

// ---- NBD connection list -------------------------------------------------------
void connections_close_all() {
    for (int i = 0; i < g_tr.connection_count; ++i) {
        if (g_tr.connections[i] >= 0) {
            shutdown(g_tr.connections[i], SHUT_RDWR);
            close(g_tr.connections[i]);
        }
    }
    g_tr.connection_count = 0;
}

void connections_remove_closed() {
    int out = 0;
    for (int i = 0; i < g_tr.connection_count; ++i) {
        if (g_tr.connections[i] >= 0) {
            g_tr.connections[out++] = g_tr.connections[i];
            continue;
        }
        int before = g_tr.connection_count - (i - out); // entries removed so far are gone
        kxvd_log(LOG_INFO, "<info> translator: removing socket descriptor %d. _nbd_connectors size %d", -1, before);
        kxvd_log(LOG_INFO, "<info> translator: removed socket descriptor %d. _nbd_connectors size %d", -1, before - 1);
        kxvd_log(LOG_INFO, "<info> translator: connector_destroy_entry finished");
    }
    g_tr.connection_count = out;
}

// ---- core connection bookkeeping -------------------------------------------------
// nbd fork 1 clears the record's core socket when the device stops on its
// own; follow it.
void core_sync() {
    if (g_tr.rec->core_socket < 0 && g_tr.conn.core_socket >= 0)
        core_drop(&g_tr.conn);
}

// An idle core connection has nothing to read; end of stream or an error
// means the server has gone.
bool core_alive() {
    pollfd p{g_tr.conn.core_socket, POLLIN | POLLRDHUP, 0};
    int r;
    do {
        r = poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r == 0 || (r > 0 && !(p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)));
}

void core_lost() {
    core_drop(&g_tr.conn);
    g_tr.rec->core_socket = -1;
}

void record_core_results() {
    worker_record *r = g_tr.rec;
    r->size = g_tr.conn.size;
    r->block_size = g_tr.conn.block_size;
    std::memcpy(r->identifier, g_tr.conn.identifier, sizeof r->identifier);
    r->core_address = g_tr.conn.core_address;
    r->core_port = g_tr.conn.core_port;
    r->epoch = g_tr.conn.epoch;
    r->start_epoch = g_tr.conn.start_epoch;
    r->flags = g_tr.conn.flags;
    r->device_timeout = 0;
    r->core_socket = g_tr.conn.core_socket;
    r->core_sockaddr = g_tr.conn.core_sockaddr;
    std::snprintf(r->domain, sizeof r->domain, "%s", g_tr.conn.domain);
    std::snprintf(r->login, sizeof r->login, "%s", g_tr.conn.login);
    std::memset(r->password, 0, sizeof r->password);
}

int negotiate(const void *mount_request) {
    if (g_tr.conn.core_socket >= 0)
        core_drop(&g_tr.conn);
    core_connection_init(&g_tr.conn, g_tr.rec->sockets_connect_timeout);
    int r = server_negotiate(&g_tr.conn, mount_request);
    // The connection keeps its own copy of the password; wipe the rest.
    if (r != CORE_OK) {
        g_tr.rec->core_socket = -1;
        return r;
    }
    // Every later wait on the core is bounded, sends included: a server that
    // stops reading must not hold the worker (and its device) for ever.
    int t = g_tr.rec->sockets_connect_timeout;
    if (t > 0) {
        timeval tv{t, 0};
        setsockopt(g_tr.conn.core_socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        setsockopt(g_tr.conn.core_socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    record_core_results();
    return CORE_OK;
}

// Rebuilds the mount request from the record and the private password.
bool reconnect() {
    worker_record *r = g_tr.rec;
    mount_request mr{};
    mr.core_address = r->core_address;
    mr.core_port = r->core_port;
    mr.epoch = r->epoch;
    mr.start_epoch = r->start_epoch;
    mr.flags = static_cast<uint16_t>(r->flags);
    set_string_value(&mr.image_file, r->image_file);
    set_string_value(&mr.mount_point, r->mount_point);
    set_string_value(&mr.provider, "ntlm");
    set_string_value(&mr.domain, r->domain);
    set_string_value(&mr.login, r->login);
    set_string_value(&mr.password, g_tr.password);
    uint8_t buf[PACKET_MAX_SIZE];
    bool ok = create_mount_request(&mr, buf, sizeof buf) != 0 && negotiate(buf) == CORE_OK;
    explicit_bzero(buf, sizeof buf);
    return ok;
}

void disconnect_core() {
    core_sync();
    int r = server_disconnect(&g_tr.conn);
    g_tr.rec->core_socket = -1;
    (void)r;
}

// ---- replies -----------------------------------------------------------------------
size_t error_reply(uint32_t code, const char *message) {
    error_response er{};
    er.code = code;
    set_string_value(&er.message, message);
    return create_error_response(&er, g_tr.reply, sizeof g_tr.reply);
}

size_t empty_reply(uint16_t type) {
    empty_packet p{};
    switch (type) {
    case PACKET_SHUTDOWN_RESPONSE: return create_shutdown_response(&p, g_tr.reply, sizeof g_tr.reply);
    default: return create_wait_nbd_shutdown_response(&p, g_tr.reply, sizeof g_tr.reply);
    }
}

// ---- device service processes ------------------------------------------------------
[[noreturn]] void nbd_fork2() {
    worker_record *r = g_tr.rec;
    kxvd_log(LOG_INFO, "<info> nbd fork 2: waiting for nbd start dev_name=%s", r->device_path);
    wait_nbd_start(r->device_path, r->nbd_wait_timeout);
    kxvd_log(LOG_INFO, "<info> nbd fork 2: open");
    // Opening the started device once makes the kernel read its partition table.
    int fd = open(r->device_path, O_RDONLY);
    (void)fd;
    kxvd_log(LOG_INFO, "<info> nbd fork 2: exit");
    _exit(0);
}

[[noreturn]] void nbd_fork1(int nbd_fd) {
    worker_record *r = g_tr.rec;
    // Only the device descriptor is needed here. Holding copies of the core
    // connection or of the worker's sockets would keep them open after the
    // worker has let them go.
    if (g_tr.conn.core_socket >= 0)
        close(g_tr.conn.core_socket);
    g_tr.conn.core_socket = -1;
    for (int i = 0; i < g_tr.connection_count; ++i)
        if (g_tr.connections[i] >= 0)
            close(g_tr.connections[i]);
    g_tr.connection_count = 0;
    if (r->internal.fd >= 0)
        close(r->internal.fd);
    if (r->driver.fd >= 0)
        close(r->driver.fd);
    if (r->nbd_socket >= 0)
        close(r->nbd_socket);
    explicit_bzero(g_tr.password, sizeof g_tr.password);
    explicit_bzero(g_tr.conn.password, sizeof g_tr.conn.password);
    explicit_bzero(g_tr.packet, sizeof g_tr.packet); // the mount request with the password

    kxvd_log(LOG_INFO, "<info> nbd fork 1: started pid=%d", self());
    pid_t fork2 = fork();
    if (fork2 == 0)
        nbd_fork2();
    kxvd_log(LOG_INFO, "<info> fork 1: NBD_DO_IT");
    int rc = ioctl(nbd_fd, NBD_DO_IT);
    int err = errno;
    bool cleanup = true;
    if (rc >= 0) {
        kxvd_log(LOG_ERR, "<error> nbd fork 1: kernel call returned");
    } else {
        kxvd_log(LOG_INFO, "<info> nbd fork 1: NBD_DO_IT < 0");
        if (err == 53) {
            kxvd_log(LOG_INFO, "<info> nbd fork 1: exit request obtained");
            cleanup = false;
        } else if (err != 0) {
            kxvd_log(LOG_INFO, "<info> nbd fork 1: errno=%d", err);
        } else {
            kxvd_log(LOG_INFO, "<info> nbd fork 1: errno is NULL");
        }
    }
    if (cleanup) {
        int fd = __atomic_exchange_n(&r->nbd_fd, -1, __ATOMIC_SEQ_CST);
        if (fd != -1) {
            nbd_close(nbd_fd);
            kxvd_log(LOG_INFO, "<info> nbd fork 1: NBD disconnected");
        }
        // The core connection belongs to the worker, which closes it once it
        // sees the mount gone; from here there is nothing left to send.
        server_disconnect(&g_tr.conn);
        __atomic_store_n(&r->state, 0, __ATOMIC_SEQ_CST);
        __atomic_store_n(&r->nbd_pid, 0, __ATOMIC_SEQ_CST);
    }
    kxvd_log(LOG_INFO, "<info> nbd fork 1: waiting for shutdown fork 2 pid=%d", fork2);
    if (fork2 > 0) {
        int st;
        while (waitpid(fork2, &st, 0) < 0 && errno == EINTR) {
        }
    }
    kxvd_log(LOG_INFO, "<info> nbd fork 1: fork 2 pid=%d exit successfully", fork2);
    kxvd_log(LOG_DEBUG, "<info> nbd fork 1: exit");
    _exit(0);
}

void reap_nbd_child() {
    if (g_tr.nbd_child > 0) {
        int st;
        while (waitpid(g_tr.nbd_child, &st, 0) < 0 && errno == EINTR) {
        }
        g_tr.nbd_child = 0;
    }
}

// ---- requests of the dispatcher ------------------------------------------------------
// Undoes a mount that failed after the core negotiation.
void mount_failed(int nbd_sock) {
    if (nbd_sock >= 0)
        close(nbd_sock);
    g_tr.rec->nbd_socket = -1;
    disconnect_core();
    explicit_bzero(g_tr.password, sizeof g_tr.password);
}

size_t handle_mount() {
    worker_record *r = g_tr.rec;
    kxvd_log(LOG_INFO, "<info> translator: Recieved mount request");
    // A device that stopped on its own leaves its service process to reap.
    reap_nbd_child();
    connections_close_all();
    string_value pw = get_password(g_tr.packet);
    if (string_value_to_cstr(&pw, g_tr.password, sizeof g_tr.password) != 0 || negotiate(g_tr.packet) != CORE_OK) {
        kxvd_log(LOG_ERR, "<error> translator: error negotiation with core server");
        explicit_bzero(g_tr.password, sizeof g_tr.password);
        return error_reply(ERR_CORE_NEGOTIATION, "translator: error negotiation with core server");
    }
    kxvd_log(LOG_INFO, "<info> translator: opening nbd socket %s", r->driver.addr.sun_path);
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        kxvd_log(LOG_ERR, "<error> translator: error creating ndb socket");
        mount_failed(-1);
        return error_reply(ERR_NBD_SOCKET_CREATE, "translator: error creating nbd socket");
    }
    if (connect(sock, reinterpret_cast<sockaddr *>(&r->driver.addr), sizeof r->driver.addr) != 0) {
        kxvd_log(LOG_ERR, "<error> translator: error connecting ndb socket");
        mount_failed(sock);
        return error_reply(ERR_NBD_SOCKET_CONNECT, "translator: error connecting nbd socket");
    }
    int max_bs = static_cast<int>(get_max_nbd_block_size(g_tr.packet));
    kxvd_log(LOG_INFO, "<info> translator: NBD max block size=%d", max_bs);
    int bs = r->block_size;
    if (max_bs > 0 && max_bs < bs)
        bs = max_bs;
    kxvd_log(LOG_INFO, "<info> translator: NBD block size=%d", bs);
    unsigned nbd_flags = (r->flags & MOUNT_FLAG_WRITABLE) ? 0 : NBD_FLAG_READ_ONLY;
    int fd = nbd_open(r->device_path, r->size, bs, nbd_flags, r->device_timeout);
    if (fd < 0) {
        kxvd_log(LOG_ERR, "<error> translator: error driver init");
        mount_failed(sock);
        return error_reply(ERR_DRIVER_INIT, "translator: error driver init");
    }
    kxvd_log(LOG_INFO, "<info> translator: NBD created, device name '%s'", r->device_path);
    if (!nbd_connect(fd, sock)) {
        kxvd_log(LOG_ERR, "<error> translator: error driver connect");
        close(fd);
        mount_failed(sock);
        return error_reply(ERR_DRIVER_CONNECT, "translator: error driver connect");
    }
    kxvd_log(LOG_INFO, "<info> translator: NBD device '%s' successfully connected to socket", r->device_path);
    r->nbd_fd = fd;
    r->nbd_socket = sock;
    pid_t pid = fork();
    if (pid == 0)
        nbd_fork1(fd);
    if (pid < 0) {
        // Nobody can sit in the service call: undo the device set-up.
        kxvd_log(LOG_ERR, "<error> translator: unable to fork nbd process for device %s", r->device_path);
        r->nbd_fd = -1;
        nbd_close(fd);
        mount_failed(sock);
        return error_reply(ERR_DRIVER_INIT, "translator: error driver init");
    }
    g_tr.nbd_child = pid;
    r->nbd_pid = pid;
    r->state = 1;
    kxvd_log(LOG_INFO, "<info> translator: mount point '%s' successfully mounted to NBD device '%s'", r->mount_point,
             r->device_path);
    mount_response mr{};
    set_string_value(&mr.pair.mount_point, r->mount_point);
    set_string_value(&mr.pair.device, r->device_path);
    return create_mount_response(&mr, g_tr.reply, sizeof g_tr.reply);
}

size_t handle_umount() {
    worker_record *r = g_tr.rec;
    kxvd_log(LOG_INFO, "<info> translator: Recieved umount request");
    int fd = __atomic_exchange_n(&r->nbd_fd, -1, __ATOMIC_SEQ_CST);
    if (fd < 0) {
        kxvd_log(LOG_WARNING, "<warning> translator: nbd does not connected");
    } else {
        nbd_close(fd);
        kxvd_log(LOG_INFO, "<info> translator: NBD device '%s' successfully disconnected", r->device_path);
    }
    if (r->nbd_socket >= 0) {
        close(r->nbd_socket);
        r->nbd_socket = -1;
    }
    core_sync();
    int rc = server_disconnect(&g_tr.conn);
    r->core_socket = -1;
    explicit_bzero(g_tr.password, sizeof g_tr.password);
    if (rc != CORE_OK && rc != CORE_NOT_CONNECTED) {
        r->state = 0;
        kxvd_log(LOG_ERR, "<error> translator: error disconnect from core");
        return error_reply(ERR_CORE_DISCONNECT, "translator: error disconnect from core");
    }
    r->state = 0;
    kxvd_log(LOG_INFO, "<info> translator: mount point '%s' successfully umounted from NBD device '%s'",
             r->mount_point, r->device_path);
    umount_response ur{};
    set_string_value(&ur.message, "OK");
    return create_umount_response(&ur, g_tr.reply, sizeof g_tr.reply);
}

size_t handle_wait_nbd_shutdown() {
    worker_record *r = g_tr.rec;
    kxvd_log(LOG_INFO, "<info> translator: Recieved wait nbd shutdown request");
    pid_t pid = r->nbd_pid;
    if (pid > 0) {
        kxvd_log(LOG_INFO, "<info> translator: Waiting for shutdown NBD device '%s',  pid=%d", r->device_path, pid);
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        if (pid == g_tr.nbd_child)
            g_tr.nbd_child = 0;
        kxvd_log(LOG_INFO, "<info> translator: NBD device '%s', pid=%d exited successfully", r->device_path, pid);
        r->nbd_pid = 0;
    }
    // A service process that ended on its own has cleared the record's id.
    reap_nbd_child();
    connections_close_all();
    return empty_reply(PACKET_WAIT_NBD_SHUTDOWN_RESPONSE);
}

// Relays the modified-block list straight from the core to the dispatcher.
void handle_modified_blocks(int client) {
    worker_record *r = g_tr.rec;
    kxvd_log(LOG_INFO, "<info> translator: Recieved modified blocks request");
    core_sync();
    if (g_tr.conn.core_socket < 0) {
        kxvd_log(LOG_WARNING, "<warning> translator: unable to get modified blocks from core server. Connection lost.");
        return;
    }
    modified_blocks_request f = get_modified_blocks_fields(g_tr.packet);
    kxvd_log(LOG_INFO, "<info> translator: Modified blocks request block_count = %d, restart_flag = %s",
             static_cast<int>(f.block_count), f.restart ? "true" : "false");
    if (!(r->flags & MOUNT_FLAG_DELTA_MASK)) {
        kxvd_log(LOG_WARNING, "<warning> translator: unable to get modified blocks from core server. Recovery point "
                              "does not mount for delta rollback or roll forward.");
        return;
    }
    int core = g_tr.conn.core_socket;
    if (core_send_modified_blocks_request(core, f.block_count, f.restart ? 1 : 0) != 0) {
        kxvd_log(LOG_ERR, "<error> translator: unable to send modified blocks request metadata to core server");
        core_lost();
        return;
    }
    uint32_t count = 0;
    if (recv_all(core, &count, sizeof count) != 0) {
        kxvd_log(LOG_ERR, "<error> translator: unable to read blocks count from core server");
        core_lost();
        return;
    }
    count = le32toh(count);
    kxvd_log(LOG_INFO, "<info> translator: received %u blocks to read from core server", count);
    if (send_all(client, &count, sizeof count) != 0) {
        kxvd_log(LOG_ERR, "<error> translator: unable to write blocks count to dispatcher");
        if (count)
            core_lost(); // the records would be taken for the next reply
        return;
    }
    uint64_t due = static_cast<uint64_t>(count) * MODIFIED_BLOCK_RECORD_SIZE, total = 0;
    while (total < due) {
        size_t want = due - total < 8 ? static_cast<size_t>(due - total) : 8;
        ssize_t n = read(core, g_tr.data, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            kxvd_log(LOG_ERR, "<error> translator: unable to read blocks from core server");
            core_lost();
            return;
        }
        total += static_cast<uint64_t>(n);
        kxvd_log(LOG_DEBUG, "<debug> translator: received %lu bytes from core server, total received %lu bytes",
                 static_cast<unsigned long>(n), static_cast<unsigned long>(total));
        if (send_all(client, g_tr.data, static_cast<size_t>(n)) != 0) {
            kxvd_log(LOG_ERR, "<error> translator: unable to write blocks to dispatcher");
            // The core stream still carries the rest of the list: start afresh.
            core_lost();
            return;
        }
        kxvd_log(LOG_DEBUG, "<debug> translator: sent %lu bytes to dispatcher", static_cast<unsigned long>(n));
    }
}

int intern_handler(int listen_fd) {
    worker_record *r = g_tr.rec;
    int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
        kxvd_log(LOG_ERR, "<error> translator: error accepting client socket %d: %s", listen_fd, r->internal.addr.sun_path);
        return -1;
    }
    kxvd_log(LOG_DEBUG, "<debug> translator: reading header from socket %d: %s...", listen_fd, r->internal.addr.sun_path);
    size_t got = 0;
    int rs = read_packet(c, g_tr.packet, sizeof g_tr.packet, &got);
    size_t len = 0;
    if (rs == PACKET_READ_OK || rs == PACKET_READ_BODY_ERROR)
        kxvd_log(LOG_DEBUG, "<debug> translator: reading body from socket %d: %s...", listen_fd, r->internal.addr.sun_path);
    if (rs == PACKET_READ_BAD_LENGTH && got >= PACKET_HEADER_SIZE &&
        get_packet_length(g_tr.packet) > PACKET_MAX_SIZE) {
        kxvd_log(LOG_INFO, "<info> translator: Inside process request");
        len = error_reply(ERR_INVALID_PACKET_LENGTH, "translator: invalid packet length");
    } else if (rs == PACKET_READ_HEADER_ERROR || rs == PACKET_READ_HEADER_SHORT || rs == PACKET_READ_BAD_LENGTH) {
        kxvd_log(LOG_ERR, "<error> translator: error reading header from socket %d: %s", listen_fd,
                 r->internal.addr.sun_path);
        close(c);
        return 0;
    } else if (rs != PACKET_READ_OK) {
        kxvd_log(LOG_ERR, "<error> translator: error reading body from socket %d: %s", listen_fd,
                 r->internal.addr.sun_path);
        close(c);
        return 0;
    } else {
        kxvd_log(LOG_DEBUG, "<debug> translator: Body was read from socket %d: %s...", listen_fd,
                 r->internal.addr.sun_path);
        kxvd_log(LOG_INFO, "<info> translator: Inside process request");
        switch (get_packet_type(g_tr.packet)) {
        case PACKET_MOUNT_REQUEST: len = handle_mount(); break;
        case PACKET_UMOUNT_REQUEST: len = handle_umount(); break;
        case PACKET_SHUTDOWN_REQUEST:
            kxvd_log(LOG_INFO, "<info> translator: Recieved shutdown request");
            g_tr.running = false;
            len = empty_reply(PACKET_SHUTDOWN_RESPONSE);
            break;
        case PACKET_WAIT_NBD_SHUTDOWN_REQUEST: len = handle_wait_nbd_shutdown(); break;
        case PACKET_MODIFIED_BLOCKS_REQUEST: handle_modified_blocks(c); break;
        default:
            kxvd_log(LOG_ERR, "<error> translator: unknown request received");
            len = error_reply(ERR_UNKNOWN_REQUEST, "translator: unknown request received");
            break;
        }
    }
    if (len >= PACKET_HEADER_SIZE && send_all(c, g_tr.reply, len) != 0)
        kxvd_log(LOG_ERR, "<error> translator: error writing data to socket %d: %s", c, std::strerror(errno));
    close(c);
    return 0;
}

int driver_handler(int listen_fd) {
    kxvd_log(LOG_DEBUG, "<debug> translator: driver handler OP_R event fired");
    if (g_tr.rec->state != 1) {
        connections_close_all();
        // A connection left behind by a failed mount: take it off the queue so
        // that the loop does not keep waking up for it.
        int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c >= 0)
            close(c);
        return 0;
    }
    if (g_tr.connection_count >= kMaxConnections) {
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
                 g_tr.rec->driver.addr.sun_path, std::strerror(errno));
        return -1;
    }
    g_tr.connections[g_tr.connection_count++] = c;
    kxvd_log(LOG_DEBUG, "<debug> translator: OP_R event: accepted");
    return 0;
}

// ---- NBD requests -----------------------------------------------------------------------
void nbd_reply(int conn, nbd_reply_wire &rep, uint32_t error, uint32_t len) {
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
void nbd_read(int conn, nbd_reply_wire &rep, uint64_t offset, uint32_t len) {
    int timeout = g_tr.rec->sockets_connect_timeout;
    kxvd_log(LOG_DEBUG, "<debug> translator: nbd handler: read request received");
    if (core_send_data_request(g_tr.conn.core_socket, CORE_CMD_DATA_READ, offset, len) != 0) {
        kxvd_log(LOG_WARNING, "<warning> translator: nbd handler: failed to send request to core");
        nbd_reply(conn, rep, NBD_ERR_SEND, len);
        core_lost();
        return;
    }
    kxvd_log(LOG_DEBUG, "<debug> translator: nbd handler: data reading request successfully sent to core, len=%lu, data_len=%d",
             static_cast<unsigned long>(len), static_cast<int>(len));
    if (len == 0) {
        nbd_reply(conn, rep, 0, 0);
        return;
    }
    kxvd_log(LOG_DEBUG, "<debug> translator: nbd handler: selecting data for reading from core");
    int sr;
    if (!wait_readable(g_tr.conn.core_socket, timeout, &sr)) {
        kxvd_log(LOG_WARNING, "<warning> translator: nbd handler: failed to select data for reading from core result=%d", sr);
        nbd_reply(conn, rep, NBD_ERR_WAIT, len);
        core_lost();
        return;
    }
    kxvd_log(LOG_DEBUG, "<debug> translator: nbd handler: selected data for reading from core result=%d", sr);
    bool replied = false;
    uint32_t done = 0;
    bool resumed = false;
    while (done < len) {
        size_t want = len - done < kDataBuffer ? len - done : kDataBuffer;
        ssize_t n = -1;
        if (wait_readable(g_tr.conn.core_socket, timeout, &sr)) {
            do {
                n = read(g_tr.conn.core_socket, g_tr.data, want);
            } while (n < 0 && errno == EINTR);
        }
        if (n <= 0) {
            kxvd_log(LOG_WARNING, "<warning> translator: nbd handler: failed to read data from core");
            core_lost();
            if (!replied) {
                nbd_reply(conn, rep, NBD_ERR_READ, len);
                return;
            }
            // The success reply is out: the driver waits for the rest. Fetch it
            // over a new connection once; failing that, end the stream rather
            // than let the driver take other bytes for this data.
            if (!resumed && reconnect() &&
                core_send_data_request(g_tr.conn.core_socket, CORE_CMD_DATA_READ, offset + done, len - done) == 0) {
                resumed = true;
                continue;
            }
            core_lost();
            shutdown(conn, SHUT_RDWR);
            return;
        }
        kxvd_log(LOG_DEBUG, "<debug> translator: nbd handler: received data from core len=%lu",
                 static_cast<unsigned long>(n));
        if (!replied) {
            nbd_reply(conn, rep, 0, len);
            replied = true;
        }
        if (send_all(conn, g_tr.data, static_cast<size_t>(n)) != 0) {
            // The driver is gone; the core still sends the rest of this read.
            core_lost();
            return;
        }
        kxvd_log(LOG_DEBUG, "<debug> translator: nbd handler: sent data to nbd len=%lu", static_cast<unsigned long>(n));
        done += static_cast<uint32_t>(n);
    }
}

// A write's data always follows its request on the NBD connection: it is
// drained even when it cannot go to the core (FAILURE: the reply code to use
// then), so that the next request is read from the right place.
void nbd_write(int conn, nbd_reply_wire &rep, uint64_t offset, uint32_t len, uint32_t failure) {
    worker_record *r = g_tr.rec;
    bool writable = (r->flags & MOUNT_FLAG_WRITABLE) != 0;
    kxvd_log(LOG_DEBUG, "<debug> translator: nbd handler: write request received");
    if (failure) {
        writable = false;
    } else if (!writable) {
        kxvd_log(LOG_ERR, "<error> translator: nbd handler: received write request for readonly mount");
    } else if (core_send_data_request(g_tr.conn.core_socket, CORE_CMD_DATA_WRITE, offset, len) != 0) {
        kxvd_log(LOG_WARNING, "<warning> translator: nbd handler: failed to send request to core");
        core_lost();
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
            nbd_reply(conn, rep, NBD_ERR_WAIT, len);
            if (writable)
                core_lost(); // the core waits for data that will not come
            return;
        }
        kxvd_log(LOG_DEBUG, "<debug> translator: nbd handler: selected data for reading from nbd result=%d", sr);
        uint32_t done = 0;
        while (done < len) {
            size_t want = len - done < kDataBuffer ? len - done : kDataBuffer;
            ssize_t n;
            do {
                n = read(conn, g_tr.data, want);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) {
                kxvd_log(LOG_WARNING, "<warning> translator: nbd handler: failed to read data from nbd");
                nbd_reply(conn, rep, NBD_ERR_READ, len);
                if (writable)
                    core_lost(); // the core waits for data that will not come
                return;
            }
            kxvd_log(LOG_DEBUG, "<debug> translator: nbd handler: received data from nbd len=%lu",
                     static_cast<unsigned long>(n));
            if (writable && !core_failed) {
                if (send_all(g_tr.conn.core_socket, g_tr.data, static_cast<size_t>(n)) != 0) {
                    // Keep draining the driver's data so that its stream stays in
                    // step, and report the write as failed.
                    core_failed = true;
                    core_lost();
                } else {
                    kxvd_log(LOG_DEBUG, "<debug> translator: nbd handler: sent data to core len=%lu",
                             static_cast<unsigned long>(n));
                }
            }
            done += static_cast<uint32_t>(n);
        }
    }
    if (failure)
        nbd_reply(conn, rep, failure, len);
    else if (core_failed)
        nbd_reply(conn, rep, NBD_ERR_SEND, len);
    else if (writable || r->ignore_writes)
        nbd_reply(conn, rep, 0, len);
    else
        nbd_reply(conn, rep, NBD_ERR_REFUSED, len);
}

void close_connection(int fd) {
    kxvd_log(LOG_INFO, "<info> translator: nbd handler: closing socket descriptor %d.", fd);
    for (int i = 0; i < g_tr.connection_count; ++i) {
        if (g_tr.connections[i] == fd) {
            shutdown(fd, SHUT_RDWR);
            close(fd);
            g_tr.connections[i] = -1;
        }
    }
    kxvd_log(LOG_INFO, "<info> translator: nbd handler: closed socket descriptor %d.", fd);
}

int nbd_handler(int conn) {
    worker_record *r = g_tr.rec;
    kxvd_log(LOG_DEBUG, "<debug> translator: nbd handler OP_R event fired");
    nbd_request_wire rq{};
    ssize_t n;
    do {
        n = read(conn, &rq, sizeof rq);
    } while (n < 0 && errno == EINTR);
    kxvd_log(LOG_DEBUG, "<debug> translator: nbd handler readed len=%ld", static_cast<long>(n));
    if (n <= 0) {
        close_connection(conn);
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
        nbd_reply(conn, rep, NBD_ERR_NOT_RUNNING, len);
        return 0;
    }
    core_sync();
    if (g_tr.conn.core_socket >= 0 && !core_alive()) {
        // The core closed the idle connection: reconnect now rather than fail
        // this request on a dead socket.
        core_lost();
    }
    if (g_tr.conn.core_socket < 0) {
        kxvd_log(LOG_DEBUG, "<debug> translator: nbd handler: Trying to reconnect with the core");
        if (!reconnect()) {
            kxvd_log(LOG_WARNING, "<warning> translator: nbd handler: failed to send request to core. Connection lost.");
            if (type == NBD_CMD_WRITE)
                nbd_write(conn, rep, offset, len, NBD_ERR_CONNECTION_LOST);
            else
                nbd_reply(conn, rep, NBD_ERR_CONNECTION_LOST, len);
            return 0;
        }
    }
    if (type == NBD_CMD_READ) {
        nbd_read(conn, rep, offset, len);
    } else if (type == NBD_CMD_WRITE) {
        nbd_write(conn, rep, offset, len, 0);
    } else {
        kxvd_log(LOG_ERR, "<error> translator: nbd handler: unknown command received=%d, magic=%d, offset=%lu, len=%d, size64=%lu",
                 static_cast<int>(type), static_cast<int>(magic), static_cast<unsigned long>(offset), static_cast<int>(len), size64);
        nbd_reply(conn, rep, NBD_ERR_REFUSED, len);
    }
    return 0;
}

} // namespace

// ---- process set-up, loop and tear-down -------------------------------------------------
void translator_set_args(int argc, char **argv) {
    g_argc = argc;
    g_argv = argv;
}

namespace {

// Shows the process as kxvdisk-translator-NAME by writing over its argument area.
void rename_process(const char *device_name) {
    int env_len = -1;
    if (g_argc <= 0 || !g_argv || !g_argv[0])
        return;
    // Only strings that lie back to back from the first argument on belong to
    // the area; anything elsewhere (a string set later) is left alone.
    char *start = g_argv[0];
    char *end = start + std::strlen(start) + 1;
    for (int i = 1; i < g_argc && g_argv[i] == end; ++i)
        end += std::strlen(end) + 1;
    if (g_tr.rec->copy_environment && environ && environ[0]) {
        int n = 0;
        while (environ[n])
            ++n;
        env_len = n;
        char **copy = static_cast<char **>(std::calloc(static_cast<size_t>(n) + 1, sizeof(char *)));
        bool copied = copy != nullptr;
        for (int i = 0; copied && i < n; ++i)
            copied = (copy[i] = strdup(environ[i])) != nullptr;
        if (copied) {
            for (int i = 0; i < n && environ[i] == end; ++i)
                end += std::strlen(end) + 1;
            environ = copy;
            g_tr.env_copy = copy;
        } else if (copy) {
            for (int i = 0; i < n; ++i)
                std::free(copy[i]);
            std::free(copy);
        }
    }
    size_t size = static_cast<size_t>(end - start);
    std::memset(start, 0, size);
    std::snprintf(start, size, "kxvdisk-translator-%s", device_name);
    kxvd_log(LOG_DEBUG, "<debug> translator: process  pid=%d, allow_copy_environment=%d, env_len=%d, name size=%u, initialized",
             self(), g_tr.rec->copy_environment, env_len, static_cast<unsigned>(size));
}

} // namespace

int translator_init(const char *segment_name) {
    prctl(PR_SET_PDEATHSIG, SIGHUP);
    struct sigaction sa{};
    sa.sa_handler = ignore_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP})
        sigaction(s, &sa, nullptr);
    // The end of nbd fork 1 wakes the loop (it is let through only while
    // waiting), so that a device that stopped on its own is noticed at once.
    sigaction(SIGCHLD, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int fd = shm_open(segment_name, O_RDWR, 0);
    if (fd < 0) {
        kxvd_log(LOG_ERR, "<error> translator: process pid=%d. unable to open shared memory segment", self());
        return -1;
    }
    void *m = mmap(nullptr, RECORD_SEGMENT_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (m == MAP_FAILED) {
        kxvd_log(LOG_ERR, "<error> translator: process pid=%d. unable to map shared memory segment", self());
        return -1;
    }
    g_tr.rec = static_cast<worker_record *>(m);
    std::snprintf(g_tr.segment, sizeof g_tr.segment, "%s", segment_name);
    core_connection_init(&g_tr.conn, g_tr.rec->sockets_connect_timeout);
    g_tr.connection_count = 0;
    g_tr.running = true;
    g_tr.nbd_child = 0;
    g_tr.rec->nbd_fd = -1;
    g_tr.rec->nbd_socket = -1;
    g_tr.rec->nbd_pid = 0;
    g_tr.rec->core_socket = -1;
    rename_process(g_tr.rec->device_name);
    return 0;
}

int translator_execute(void) {
    worker_record *r = g_tr.rec;
    sigset_t block, prev, wait_mask;
    sigemptyset(&block);
    for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD})
        sigaddset(&block, s);
    sigprocmask(SIG_BLOCK, &block, &prev);
    wait_mask = prev;
    sigdelset(&wait_mask, SIGCHLD);
    int result = 0;
    while (g_tr.running) {
        // A mount that ended on its own leaves the core connection to close.
        if (r->state == 0 && g_tr.conn.core_socket >= 0 && r->nbd_fd < 0)
            disconnect_core();
        fd_set rd;
        FD_ZERO(&rd);
        int maxfd = -1;
        auto watch = [&](int fd) {
            if (fd < 0 || fd >= FD_SETSIZE)
                return;
            FD_SET(fd, &rd);
            if (fd > maxfd)
                maxfd = fd;
        };
        watch(r->internal.fd);
        watch(r->driver.fd);
        for (int i = 0; i < g_tr.connection_count; ++i) {
            int c = g_tr.connections[i];
            if (c < 0)
                continue;
            if (fcntl(c, F_GETFL) < 0) {
                kxvd_log(LOG_INFO, "<info> translator: fcntl < 0: closing socket descriptor %d.", c);
                g_tr.connections[i] = -1;
                kxvd_log(LOG_INFO, "<info> translator: fcntl < 0: closed socket descriptor %d.", c);
                continue;
            }
            watch(c);
        }
        int n = pselect(maxfd + 1, &rd, nullptr, nullptr, nullptr, &wait_mask);
        if (n < 0) {
            if (errno == EINTR) {
                if (!g_tr.running)
                    break;
                continue;
            }
            kxvd_log(LOG_ERR, "<error> translator: pselect execution error %d: %s", errno, std::strerror(errno));
            result = -1;
            break;
        }
        if (g_tr.running && r->internal.fd >= 0 && FD_ISSET(r->internal.fd, &rd) && intern_handler(r->internal.fd) != 0)
            kxvd_log(LOG_ERR, "<error> translator: read error on server socket %d: %s", r->internal.fd, std::strerror(errno));
        if (g_tr.running && r->driver.fd >= 0 && FD_ISSET(r->driver.fd, &rd) && driver_handler(r->driver.fd) != 0)
            kxvd_log(LOG_ERR, "<error> translator: read error on server socket %d: %s", r->driver.fd, std::strerror(errno));
        int count = g_tr.connection_count;
        for (int i = 0; i < count && i < g_tr.connection_count; ++i) {
            int c = g_tr.connections[i];
            if (c >= 0 && FD_ISSET(c, &rd))
                nbd_handler(c);
        }
        connections_remove_closed();
    }
    sigprocmask(SIG_SETMASK, &prev, nullptr);
    r->state = 0;
    return result;
}

void translator_destroy(void) {
    kxvd_log(LOG_INFO, "<info> translator: process pid=%d is going down...", self());
    connections_close_all();
    kxvd_log(LOG_INFO, "<info> translator: destroyed list of nbd connectors for the process pid=%d.", self());
    if (g_tr.rec) {
        // Still mounted (the dispatcher could not unmount): stop the device so
        // that its service process returns and can be reaped.
        int fd = __atomic_exchange_n(&g_tr.rec->nbd_fd, -1, __ATOMIC_SEQ_CST);
        if (fd >= 0)
            nbd_close(fd);
        if (g_tr.conn.core_socket >= 0)
            disconnect_core();
    }
    reap_nbd_child();
    explicit_bzero(g_tr.password, sizeof g_tr.password);
    explicit_bzero(g_tr.conn.password, sizeof g_tr.conn.password);
    if (g_tr.env_copy) {
        for (char **e = g_tr.env_copy; *e; ++e)
            std::free(*e);
        std::free(g_tr.env_copy);
        environ = nullptr;
        g_tr.env_copy = nullptr;
        kxvd_log(LOG_INFO, "<info> translator: operation free of changed environment completed for the process pid=%d.", self());
    }
    if (g_tr.rec) {
        munmap(g_tr.rec, RECORD_SEGMENT_SIZE);
        g_tr.rec = nullptr;
        kxvd_log(LOG_INFO, "<info> translator: unmapped shared memory for the process pid=%d.", self());
    }
    kxvd_log(LOG_INFO, "<info> translator: exit process pid=%d.", self());
}
