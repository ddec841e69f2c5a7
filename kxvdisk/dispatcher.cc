// Dispatcher: reads the configuration, starts one translator worker per NBD
// device node, serves clients on the external socket and shuts the workers
// down in order when told to stop.
#include "service.h"

#include <kxvdisk/core.h>
#include <kxvdisk/log.h>
#include <kxvdisk/packet.h>
#include <kx/version.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <libconfig.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace {

constexpr int kExitBadOption = 4354;
constexpr int kExitStartup = 4355;

struct allocator_entry {
    pid_t pid = 0;
    int shm_fd = -1;
    char shm_name[RECORD_NAME_SIZE + 16] = {};
    char key[MOUNT_KEY_SIZE] = {};
    worker_record *rec = nullptr;
    allocator_entry *next = nullptr;
    bool ended = false; // reaped early: it crashed or was killed
};

struct dispatcher {
    settings cfg_values{};
    config_t cfg;
    bool cfg_loaded = false;
    char *config_file = nullptr;
    char *section = nullptr;
    connector intern{-1, {}};
    connector extern_{-1, {}};
    allocator_entry *pool = nullptr;
    uint8_t packet[PACKET_MAX_SIZE];
    uint8_t reply[PACKET_MAX_SIZE];
    uint8_t exchange[PACKET_MAX_SIZE];
};

volatile sig_atomic_t g_running = 0;
volatile sig_atomic_t g_stop_signal = 0;
dispatcher g_d;

// Only records the signal: syslog() is not async-signal-safe, and a signal
// landing inside another syslog() call would deadlock on its lock. The main
// loop logs it when it ends.
void stop_handler(int sig) {
    g_stop_signal = sig;
    g_running = 0;
}

void crash_handler(int sig) {
    void *frames[100];
    int n = backtrace(frames, 100);
    kxvd_log(LOG_ERR, "<error> dispatcher: signal %d(backtrace size=%d):\n", sig, n);
    char **names = backtrace_symbols(frames, n);
    if (!names) {
        kxvd_log(LOG_ERR, "<error> dispatcher: backtrace_symbols returned NULL\n");
    } else {
        for (int i = 0; i < n; ++i)
            kxvd_log(LOG_ERR, "<error> dispatcher: %s\n", names[i]);
    }
    _exit(1);
}

void usage() {
    std::fputs("usage:\n\tkxvdisk [-h|--help] [-v|--version] <-f|--config config.file>\n", stderr);
    std::fputs("where:\n", stderr);
    std::fputs("\t-h|--help    - this help screen\n", stderr);
    std::fputs("\t-v|--version - current application version\n", stderr);
    std::fputs("\t-f|--config  - alternate config file (default /usr/local/etc/kxvdisk.conf)\n", stderr);
    std::fputs("\t-s|--section - active config section (default: default)\n", stderr);
}

// ---- configuration ----------------------------------------------------------------
bool lookup_flag(const config_setting_t *group, const config_t *cfg, const char *key, int *out) {
    int v;
    if (group ? config_setting_lookup_bool(group, key, &v) == CONFIG_TRUE
              : config_lookup_bool(cfg, key, &v) == CONFIG_TRUE) {
        *out = v ? 1 : 0;
        return true;
    }
    if (group ? config_setting_lookup_int(group, key, &v) == CONFIG_TRUE
              : config_lookup_int(cfg, key, &v) == CONFIG_TRUE) {
        *out = v ? 1 : 0;
        return true;
    }
    return false;
}

bool lookup_int(const config_setting_t *group, const config_t *cfg, const char *key, int *out) {
    return group ? config_setting_lookup_int(group, key, out) == CONFIG_TRUE
                 : config_lookup_int(cfg, key, out) == CONFIG_TRUE;
}

bool lookup_path(const config_setting_t *group, const config_t *cfg, const char *key, char *out, size_t cap) {
    const char *s = nullptr;
    bool found = group ? config_setting_lookup_string(group, key, &s) == CONFIG_TRUE
                       : config_lookup_string(cfg, key, &s) == CONFIG_TRUE;
    if (!found || !s)
        return false;
    std::snprintf(out, cap, "%s", s);
    return true;
}

int read_config() {
    settings &s = g_d.cfg_values;
    s.daemon_mode = 0;
    s.verbose_mode = 0;
    std::snprintf(s.sockets_path, sizeof s.sockets_path, "%s", "/tmp/kxvdisk");
    s.sockets_connect_timeout = 10;
    s.nbd_wait_timeout = 10;
    s.ignore_writes_to_readonly_mount = 0;
    s.allow_copy_environment = 1;

    kxvd_log(LOG_INFO, "<info> dispatcher: parsing config file %s...", g_d.config_file);
    config_init(&g_d.cfg);
    g_d.cfg_loaded = true;
    if (config_read_file(&g_d.cfg, g_d.config_file) != CONFIG_TRUE) {
        const char *file = config_error_file(&g_d.cfg);
        kxvd_log(LOG_ERR, "%s(%d): %s", file ? file : g_d.config_file, config_error_line(&g_d.cfg),
                 config_error_text(&g_d.cfg));
        return -1;
    }
    config_t *c = &g_d.cfg;
    if (!lookup_int(nullptr, c, "daemon_mode", &s.daemon_mode))
        kxvd_log(LOG_WARNING, "<warning> dispatcher: global daemon mode not set. assuming: no");
    if (!lookup_int(nullptr, c, "verbose_mode", &s.verbose_mode))
        kxvd_log(LOG_WARNING, "<warning> dispatcher: global verbose mode not set. assuming: no");
    if (!lookup_path(nullptr, c, "sockets_path", s.sockets_path, sizeof s.sockets_path))
        kxvd_log(LOG_WARNING, "<warning> dispatcher: global sockets path not set. assuming %s", s.sockets_path);
    if (!lookup_int(nullptr, c, "sockets_connect_timeout", &s.sockets_connect_timeout))
        kxvd_log(LOG_WARNING, "<warning> dispatcher: global sockets connect timeout mode not set. assuming %d",
                 s.sockets_connect_timeout);
    if (!lookup_int(nullptr, c, "nbd_wait_timeout", &s.nbd_wait_timeout))
        kxvd_log(LOG_WARNING, "<warning> dispatcher: global nbd wait timeout mode not set. assuming %d", s.nbd_wait_timeout);
    if (!lookup_flag(nullptr, c, "ignore_writes_to_readonly_mount", &s.ignore_writes_to_readonly_mount))
        kxvd_log(LOG_WARNING, "<warning> dispatcher: global ignore writes to readonly mount not set. assuming %d",
                 s.ignore_writes_to_readonly_mount);
    if (!lookup_flag(nullptr, c, "allow_copy_environment", &s.allow_copy_environment))
        kxvd_log(LOG_WARNING, "<warning> dispatcher: global allow copy environmentignore not set. assuming %d",
                 s.allow_copy_environment);

    char group_name[1024];
    std::snprintf(group_name, sizeof group_name, "%s.settings", g_d.section);
    config_setting_t *g = config_lookup(c, group_name);
    if (!g || !config_setting_is_group(g)) {
        kxvd_log(LOG_ERR, "<error> dispatcher: unable to parse config settings section");
        return -1;
    }
    lookup_int(g, c, "daemon_mode", &s.daemon_mode);
    lookup_int(g, c, "verbose_mode", &s.verbose_mode);
    lookup_path(g, c, "sockets_path", s.sockets_path, sizeof s.sockets_path);
    lookup_int(g, c, "sockets_connect_timeout", &s.sockets_connect_timeout);
    lookup_int(g, c, "nbd_wait_timeout", &s.nbd_wait_timeout);
    lookup_flag(g, c, "ignore_writes_to_readonly_mount", &s.ignore_writes_to_readonly_mount);
    lookup_flag(g, c, "allow_copy_environment", &s.allow_copy_environment);
    return 0;
}

// ---- workers -------------------------------------------------------------------------
// Exchange with a worker: one packet out, one reply into g_d.exchange.
// A worker that has died would never answer: the dispatcher still holds its
// listening socket, so a request would wait for an accept forever.
bool worker_ended(allocator_entry *e) {
    int st;
    if (!e->ended && waitpid(e->pid, &st, WNOHANG) == e->pid)
        e->ended = true;
    return e->ended;
}

// TIMEOUT (seconds, 0 = none) bounds the wait for the reply.
bool translator_send_command(allocator_entry *e, const void *packet, size_t len, int timeout = 0) {
    worker_record *r = e->rec;
    if (worker_ended(e)) {
        kxvd_log(LOG_ERR, "<error> dispatcher: unable to connect to kxvdisk socket %s for device %s",
                 r->internal.addr.sun_path, r->device_path);
        return false;
    }
    const char *path = r->internal.addr.sun_path;
    kxvd_log(LOG_DEBUG, "<debug> dispatcher: opening socket %s", path);
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        kxvd_log(LOG_ERR, "<error> dispatcher: unable to create socket %s", path);
        return false;
    }
    if (connect(s, reinterpret_cast<const sockaddr *>(&r->internal.addr), sizeof r->internal.addr) != 0) {
        kxvd_log(LOG_ERR, "<error> dispatcher: unable to connect to kxvdisk socket %s for device %s", path, r->device_path);
        close(s);
        return false;
    }
    kxvd_log(LOG_DEBUG, "<debug> dispatcher: writing to socket %s for device %s", path, r->device_path);
    if (send_all(s, packet, len) != 0) {
        kxvd_log(LOG_ERR, "<error> dispatcher: unable to write to kxvdisk socket %s for device %s", path, r->device_path);
        close(s);
        return false;
    }
    if (timeout > 0) {
        timeval tv{timeout, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    kxvd_log(LOG_DEBUG, "<debug> dispatcher: reading from socket %s for device %s", path, r->device_path);
    size_t got = 0;
    int rs = read_packet(s, g_d.exchange, sizeof g_d.exchange, &got);
    close(s);
    if (rs != PACKET_READ_OK) {
        kxvd_log(LOG_ERR, "<error> unable to read from kxvdisk socket %s for device %s", path, r->device_path);
        return false;
    }
    kxvd_log(LOG_DEBUG, "<debug> dispatcher: readed %lu bytes from socket %s for device %s",
             static_cast<unsigned long>(got), path, r->device_path);
    return true;
}

bool exchange_ok() { return get_packet_type(g_d.exchange) != PACKET_ERROR_RESPONSE; }

// Shutdown and wait-nbd-shutdown requests are answered at once by a live
// worker; a hung one must not hold the dispatcher forever.
constexpr int kQuickReplyTimeout = 30;

bool send_empty(allocator_entry *e, uint16_t type) {
    uint8_t buf[PACKET_HEADER_SIZE];
    empty_packet p{};
    size_t n = type == PACKET_SHUTDOWN_REQUEST ? create_shutdown_request(&p, buf, sizeof buf)
                                               : create_wait_nbd_shutdown_request(&p, buf, sizeof buf);
    return n && translator_send_command(e, buf, n, kQuickReplyTimeout) && exchange_ok();
}

void close_inherited(allocator_entry *self) {
    // A new worker needs none of the dispatcher's descriptors or mappings.
    if (g_d.intern.fd >= 0)
        close(g_d.intern.fd);
    for (allocator_entry *e = g_d.pool; e; e = e->next) {
        if (e == self)
            continue;
        if (e->shm_fd >= 0)
            close(e->shm_fd);
        if (e->rec->internal.fd >= 0)
            close(e->rec->internal.fd);
        if (e->rec->driver.fd >= 0)
            close(e->rec->driver.fd);
        munmap(e->rec, RECORD_SEGMENT_SIZE);
    }
}

void destroy_entry(allocator_entry *e) {
    if (e->rec) {
        connector_release(&e->rec->internal);
        connector_release(&e->rec->driver);
        munmap(e->rec, RECORD_SEGMENT_SIZE);
    }
    if (e->shm_fd >= 0)
        close(e->shm_fd);
    if (e->shm_name[0])
        shm_unlink(e->shm_name);
    delete e;
}

int create_worker(const char *name) {
    const settings &s = g_d.cfg_values;
    allocator_entry *e = new (std::nothrow) allocator_entry;
    if (!e) {
        kxvd_log(LOG_ERR, "<error> dispatcher: not enough memory for new entry");
        return -1;
    }
    std::snprintf(e->shm_name, sizeof e->shm_name, SHM_NAME_FORMAT, name);
    e->shm_fd = shm_open(e->shm_name, O_CREAT | O_TRUNC | O_RDWR, 0700);
    if (e->shm_fd < 0) {
        kxvd_log(LOG_ERR, "<error> dispatcher: unable to create shared memory segment for %s", name);
        e->shm_name[0] = 0;
        destroy_entry(e);
        return -1;
    }
    if (ftruncate(e->shm_fd, RECORD_SEGMENT_SIZE) != 0) {
        kxvd_log(LOG_ERR, "<error> dispatcher: unable to truncate shared memory segment for %s", name);
        destroy_entry(e);
        return -1;
    }
    void *m = mmap(nullptr, RECORD_SEGMENT_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, e->shm_fd, 0);
    if (m == MAP_FAILED) {
        kxvd_log(LOG_ERR, "<error> dispatcher: unable to create mamory mapped segment for %s", name);
        destroy_entry(e);
        return -1;
    }
    e->rec = static_cast<worker_record *>(m);
    worker_record *r = e->rec;
    std::memset(r, 0, RECORD_SEGMENT_SIZE);
    r->internal.fd = -1;
    r->driver.fd = -1;
    int dn = std::snprintf(r->device_name, sizeof r->device_name, "%s", name);
    int dp = std::snprintf(r->device_path, sizeof r->device_path, "/dev/%s", name);
    if (dn < 0 || dp < 0 || static_cast<size_t>(dp) >= sizeof r->device_path) {
        kxvd_log(LOG_ERR, "<error> dispatcher: not enough memory for new entry");
        destroy_entry(e);
        return -1;
    }
    char path[sizeof(sockaddr_un::sun_path)];
    if (!socket_path(path, sizeof path, s.sockets_path, TRANSLATOR_INTERN_NAME, name) ||
        connector_create(&r->internal, path) != 0) {
        kxvd_log(LOG_ERR, "<error> translator: unable to acquire AF_UNIX internal socket %s", path);
        destroy_entry(e);
        return -1;
    }
    if (!socket_path(path, sizeof path, s.sockets_path, TRANSLATOR_DRIVER_NAME, name) ||
        connector_create(&r->driver, path) != 0) {
        kxvd_log(LOG_ERR, "<error> translator: unable to acquire AF_UNIX driver socket %s", path);
        destroy_entry(e);
        return -1;
    }
    r->state = 0;
    r->nbd_fd = -1;
    r->nbd_socket = -1;
    r->core_socket = -1;
    r->sockets_connect_timeout = s.sockets_connect_timeout;
    r->nbd_wait_timeout = s.nbd_wait_timeout;
    r->ignore_writes = s.ignore_writes_to_readonly_mount;
    r->copy_environment = s.allow_copy_environment;
    e->key[0] = 0;

    pid_t pid = fork();
    if (pid == 0) {
        close_inherited(e);
        close(e->shm_fd);
        char segment[sizeof e->shm_name];
        std::snprintf(segment, sizeof segment, "%s", e->shm_name);
        char device[RECORD_NAME_SIZE];
        std::snprintf(device, sizeof device, "%s", r->device_path);
        munmap(e->rec, RECORD_SEGMENT_SIZE);
        if (translator_init(segment) != 0) {
            kxvd_log(LOG_ERR, "<error> dispatcher: unable to init translator for %s", device);
            _exit(kExitStartup);
        }
        translator_execute();
        translator_destroy();
        closelog();
        _exit(0);
    }
    if (pid < 0) {
        kxvd_log(LOG_ERR, "<error> dispatcher: unable to fork child process for device %s", r->device_path);
        destroy_entry(e);
        return -1;
    }
    e->pid = pid;
    e->next = g_d.pool;
    g_d.pool = e;
    return 0;
}

int create_pool() {
    DIR *d = opendir("/dev");
    if (!d) {
        kxvd_log(LOG_ERR, "<error> dispatcher: unable to read directory: /dev");
        return -1;
    }
    // The names are taken first: a worker forked while the directory is open
    // would keep its descriptor for life.
    std::vector<std::string> names;
    while (dirent *de = readdir(d))
        if (std::strncmp(de->d_name, "nbd", 3) == 0)
            names.emplace_back(de->d_name);
    closedir(d);
    int count = 0;
    for (const std::string &name : names) {
        if (create_worker(name.c_str()) != 0)
            return -1;
        ++count;
    }
    if (count == 0) {
        kxvd_log(LOG_ERR, "<error> dispatcher: free devices for translator workers not found");
        return -1;
    }
    kxvd_log(LOG_DEBUG, "<debug> dispatcher: allocator's pool for %d device(s) initialized", count);
    return 0;
}

allocator_entry *find_key(const char *key) {
    for (allocator_entry *e = g_d.pool; e; e = e->next)
        if (e->key[0] && std::strcmp(e->key, key) == 0)
            return e;
    return nullptr;
}

// ---- client requests -------------------------------------------------------------------
size_t error_reply(uint32_t code, const char *message) {
    error_response er{};
    er.code = code;
    set_string_value(&er.message, message);
    return create_error_response(&er, g_d.reply, sizeof g_d.reply);
}

size_t relay_exchange() {
    size_t n = static_cast<size_t>(get_packet_length(g_d.exchange));
    std::memcpy(g_d.reply, g_d.exchange, n);
    return n;
}

bool mount_key(const string_value &mp, char key[MOUNT_KEY_SIZE]) {
    return kxvd_mount_key(mp.data, mp.length, key) == 0;
}

size_t serve_mount(size_t len) {
    kxvd_log(LOG_INFO, "<info> dispatcher: Recieved mount request");
    string_value mp = get_mount_point(g_d.packet);
    string_value image = get_image_file(g_d.packet);
    if (mp.length == 0) {
        kxvd_log(LOG_WARNING, "<warning> dispatcher: received empty mount point value...");
        return error_reply(ERR_EMPTY_MOUNT_POINT, "dispatcher: received empty mount point value");
    }
    // The record holds both with their NUL; refuse rather than cut them.
    if (mp.length >= RECORD_MOUNT_POINT_SIZE || image.length >= RECORD_NAME_SIZE ||
        std::memchr(mp.data, 0, mp.length) || (image.length && std::memchr(image.data, 0, image.length))) {
        kxvd_log(LOG_ERR, "<error> dispatcher: mount point or image file name too long");
        return error_reply(ERR_INVALID_PACKET_LENGTH, "dispatcher: invalid packet length");
    }
    char key[MOUNT_KEY_SIZE];
    if (!mount_key(mp, key)) {
        kxvd_log(LOG_ERR, "<error> dispatcher: error sending mount command to translator");
        return error_reply(ERR_SEND_TO_TRANSLATOR, "dispatcher: error sending mount command to translator");
    }
    if (find_key(key)) {
        kxvd_log(LOG_WARNING, "<warning> dispatcher: instance %s already working...", key);
        return error_reply(ERR_ALREADY_MOUNTED, "dispatcher: mount point already mounted");
    }
    allocator_entry *e = g_d.pool;
    while (e && (e->rec->state != 0 || worker_ended(e)))
        e = e->next;
    if (!e) {
        kxvd_log(LOG_ERR, "<error> dispatcher: all translator workers are busy...");
        return error_reply(ERR_ALL_WORKERS_BUSY, "dispatcher: all translator workers are busy");
    }
    worker_record *r = e->rec;
    std::memset(r->mount_point, 0, sizeof r->mount_point);
    std::memcpy(r->mount_point, mp.data, mp.length);
    std::memset(r->image_file, 0, sizeof r->image_file);
    if (image.length)
        std::memcpy(r->image_file, image.data, image.length);
    if (!translator_send_command(e, g_d.packet, len)) {
        kxvd_log(LOG_ERR, "<error> dispatcher: error sending mount command to translator");
        return error_reply(ERR_SEND_TO_TRANSLATOR, "dispatcher: error sending mount command to translator");
    }
    if (!exchange_ok()) {
        kxvd_log(LOG_ERR, "<error> dispatcher: error response received from translator");
    } else {
        kxvd_log(LOG_DEBUG, "<debug> dispatcher: waiting for nbd start dev_name=%s", r->device_path);
        wait_nbd_start(r->device_path, g_d.cfg_values.nbd_wait_timeout);
        kxvd_log(LOG_DEBUG, "<debug> dispatcher: nbd started dev_name=%s", r->device_path);
        std::memcpy(e->key, key, sizeof key);
    }
    return relay_exchange();
}

size_t serve_umount(size_t len) {
    kxvd_log(LOG_INFO, "<info> dispatcher: Recieved umount request");
    string_value mp = get_umount_pair(g_d.packet).mount_point;
    if (mp.length == 0) {
        kxvd_log(LOG_WARNING, "<warning> dispatcher: received empty mount point value...");
        return error_reply(ERR_EMPTY_MOUNT_POINT, "dispatcher: received empty mount point value");
    }
    char key[MOUNT_KEY_SIZE] = {};
    allocator_entry *e = mount_key(mp, key) ? find_key(key) : nullptr;
    if (!e) {
        kxvd_log(LOG_WARNING, "<warning> dispatcher: instance %s doesn't exist", key);
        return error_reply(ERR_MOUNT_POINT_NOT_FOUND, "dispatcher: mount point doesn't exists");
    }
    pid_t pid = e->rec->nbd_pid;
    if (!translator_send_command(e, g_d.packet, len)) {
        kxvd_log(LOG_ERR, "<error> dispatcher: error sending umount command to translator");
        return error_reply(ERR_SEND_TO_TRANSLATOR, "dispatcher: error sending umount command to translator");
    }
    if (!exchange_ok()) {
        kxvd_log(LOG_ERR, "<error> dispatcher: error response received from translator");
        return relay_exchange();
    }
    size_t n = relay_exchange();
    wait_nbd_shutdown(pid, e->rec->device_path, g_d.cfg_values.nbd_wait_timeout);
    if (!send_empty(e, PACKET_WAIT_NBD_SHUTDOWN_REQUEST))
        kxvd_log(LOG_WARNING, "<warning> dispatcher: failed to send translator wait for nbd shutdown request\n");
    e->key[0] = 0;
    return n;
}

size_t serve_list() {
    kxvd_log(LOG_INFO, "<info> dispatcher: list request received");
    std::vector<mount_pair> pairs;
    for (allocator_entry *e = g_d.pool; e; e = e->next) {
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
    return create_list_response(&lr, g_d.reply, sizeof g_d.reply);
}

allocator_entry *lookup_mounted(const string_value &mp, const char *missing_log, const char *missing_message,
                                size_t *reply) {
    if (mp.length == 0) {
        kxvd_log(LOG_WARNING, "<warning> dispatcher: received empty mount point value...");
        *reply = error_reply(ERR_EMPTY_MOUNT_POINT, "dispatcher: received empty mount point value");
        return nullptr;
    }
    char key[MOUNT_KEY_SIZE] = {};
    allocator_entry *e = mount_key(mp, key) ? find_key(key) : nullptr;
    if (!e) {
        kxvd_log(LOG_WARNING, missing_log, key);
        *reply = error_reply(ERR_MOUNT_POINT_NOT_FOUND, missing_message);
    }
    return e;
}

size_t serve_volume_info() {
    kxvd_log(LOG_INFO, "<info> dispatcher: volume info request received");
    size_t n = 0;
    allocator_entry *e = lookup_mounted(get_mount_point_vir(g_d.packet), "<warning> dispatcher: instance %s doesn't exist",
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
    return create_volume_info_response(&vr, g_d.reply, sizeof g_d.reply);
}

size_t serve_tevo_header() {
    kxvd_log(LOG_INFO, "<info> dispatcher: tevo header request received");
    size_t n = 0;
    allocator_entry *e = lookup_mounted(get_mount_point_thr(g_d.packet), "<warning> dispatcher: instance %s doesn't exists",
                                        "dispatcher: mount point doesn't exist", &n);
    if (!e)
        return n;
    tevo_header_response tr{};
    tr.size = e->rec->size;
    return create_tevo_header_response(&tr, g_d.reply, sizeof g_d.reply);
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
void serve_modified_blocks(int client, size_t len) {
    kxvd_log(LOG_INFO, "<info> dispatcher: modified blocks request received");
    string_value mp = get_mount_point_mbr(g_d.packet);
    if (mp.length == 0) {
        kxvd_log(LOG_WARNING, "<warning> dispatcher: received empty mount point value...");
        return;
    }
    char key[MOUNT_KEY_SIZE] = {};
    allocator_entry *e = mount_key(mp, key) ? find_key(key) : nullptr;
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
    if (send_all(s, g_d.packet, len) != 0) {
        kxvd_log(LOG_ERR, "<error> dispatcher: unable to write to kxvdisk socket %s for device %s", path, r->device_path);
        close(s);
        return;
    }
    // The worker bounds each wait on the core; a worker that stops answering
    // must not hold the dispatcher either.
    timeval tv{kQuickReplyTimeout + g_d.cfg_values.sockets_connect_timeout, 0};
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
    size_t sent = write_some(client, &count, sizeof count);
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
        if (send_all(client, piece, static_cast<size_t>(n)) != 0) {
            kxvd_log(LOG_ERR, "<error> dispatcher: unable to write blocks to agent");
            break;
        }
        kxvd_log(LOG_DEBUG, "<debug> dispatcher: sent %lu bytes to agent", static_cast<unsigned long>(n));
    }
    close(s);
}

int extern_handler(int listen_fd) {
    const char *path = g_d.extern_.addr.sun_path;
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
    size_t got = 0;
    int rs = read_packet(c, g_d.packet, sizeof g_d.packet, &got);
    size_t n = 0;
    uint64_t declared = got >= PACKET_HEADER_SIZE ? get_packet_length(g_d.packet) : 0;
    if (rs == PACKET_READ_BAD_LENGTH && declared > PACKET_MAX_SIZE) {
        kxvd_log(LOG_INFO, "<info> dispatcher: Inside process request");
        n = error_reply(ERR_INVALID_PACKET_LENGTH, "dispatcher: invalid packet length");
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
        size_t len = static_cast<size_t>(declared);
        switch (get_packet_type(g_d.packet)) {
        case PACKET_MOUNT_REQUEST: n = serve_mount(len); break;
        case PACKET_UMOUNT_REQUEST: n = serve_umount(len); break;
        case PACKET_LIST_REQUEST: n = serve_list(); break;
        case PACKET_VOLUME_INFO_REQUEST: n = serve_volume_info(); break;
        case PACKET_TEVO_HEADER_REQUEST: n = serve_tevo_header(); break;
        case PACKET_MODIFIED_BLOCKS_REQUEST: serve_modified_blocks(c, len); break;
        default:
            kxvd_log(LOG_ERR, "<error> dispatcher: unknown request received");
            n = error_reply(ERR_UNKNOWN_REQUEST, "dispatcher: unknown request received");
            break;
        }
    }
    int result = 0;
    if (n >= PACKET_HEADER_SIZE && send_all(c, g_d.reply, n) != 0) {
        kxvd_log(LOG_ERR, "<error> dispatcher: error writing data to socket %d: %s", c, std::strerror(errno));
        result = -1;
    }
    close(c);
    return result;
}

// ---- loop and shutdown ------------------------------------------------------------------
int execute() {
    kxvd_log(LOG_INFO, "<info> dispatcher: waiting for requests...");
    sigset_t block, prev;
    sigemptyset(&block);
    for (int s : {SIGINT, SIGCHLD, SIGTERM, SIGQUIT, SIGHUP})
        sigaddset(&block, s);
    sigprocmask(SIG_BLOCK, &block, &prev);
    int result = 0;
    while (g_running) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(g_d.intern.fd, &rd);
        FD_SET(g_d.extern_.fd, &rd);
        int maxfd = g_d.intern.fd > g_d.extern_.fd ? g_d.intern.fd : g_d.extern_.fd;
        int n = pselect(maxfd + 1, &rd, nullptr, nullptr, nullptr, &prev);
        if (n < 0) {
            if (errno == EINTR) {
                if (!g_running)
                    break;
                continue;
            }
            kxvd_log(LOG_ERR, "<error> dispatcher: pselect execution error %d: %s", errno, std::strerror(errno));
            result = -1;
            break;
        }
        if (FD_ISSET(g_d.intern.fd, &rd)) {
            kxvd_log(LOG_DEBUG, "<debug> dispatcher: internal handler OP_R event fired");
            // Nothing speaks on this socket; take the connection off the queue.
            int c = accept4(g_d.intern.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c >= 0)
                close(c);
        }
        if (FD_ISSET(g_d.extern_.fd, &rd) && extern_handler(g_d.extern_.fd) != 0)
            kxvd_log(LOG_ERR, "<error> dispatcher: read error on server socket %d", g_d.extern_.fd);
    }
    if (g_stop_signal)
        kxvd_log(LOG_INFO, "<info> dispatcher: signal=%d received", static_cast<int>(g_stop_signal));
    // The stop signals stay blocked through the shutdown that follows: one
    // more stop request has nothing left to add, and must not interrupt it.
    return result;
}

void stop_workers(bool log) {
    if (log)
        kxvd_log(LOG_INFO, "<info> dispatcher: waiting while all translators terminated...");
    for (allocator_entry *e = g_d.pool; e; e = e->next) {
        worker_record *r = e->rec;
        kxvd_log(LOG_INFO, "<info> dispatcher: waiting process pid=%d for termination...\n", e->pid);
        int st;
        bool ended = worker_ended(e);
        if (!ended && r->state == 1) {
            kxvd_log(LOG_INFO, "<info> dispatcher: send umount request to translator worker dev_name=%s, mount_point=%s\n",
                     r->device_path, r->mount_point);
            pid_t nbd_pid = r->nbd_pid;
            umount_request ur{};
            set_string_value(&ur.pair.mount_point, r->mount_point);
            set_string_value(&ur.pair.device, r->device_path);
            uint8_t buf[PACKET_MAX_SIZE];
            size_t n = create_umount_request(&ur, buf, sizeof buf);
            if (n && translator_send_command(e, buf, n, kQuickReplyTimeout + g_d.cfg_values.sockets_connect_timeout) &&
                exchange_ok()) {
                kxvd_log(LOG_INFO, "<info> dispatcher: wait_nbd_shutdown nbd_pid=%d dev_name=%s\n", nbd_pid, r->device_path);
                wait_nbd_shutdown(nbd_pid, r->device_path, g_d.cfg_values.nbd_wait_timeout);
                kxvd_log(LOG_INFO, "<info> dispatcher: send wait nbd shutdown request to translator worker\n");
                if (!send_empty(e, PACKET_WAIT_NBD_SHUTDOWN_REQUEST))
                    kxvd_log(LOG_WARNING, "<warning> dispatcher: failed to send translator wait for nbd shutdown request\n");
                e->key[0] = 0;
            }
        }
        if (!ended)
            kxvd_log(LOG_INFO, "<info> dispatcher: send shutdown request to translator worker\n");
        if (ended || !send_empty(e, PACKET_SHUTDOWN_REQUEST)) {
            kxvd_log(LOG_WARNING, "<warning> dispatcher: kill process pid=%d\n", e->pid);
            if (!ended)
                kill(e->pid, SIGKILL);
        }
        kxvd_log(LOG_INFO, "<info> dispatcher: waitpid pid=%d\n", e->pid);
        while (!ended && waitpid(e->pid, &st, 0) < 0 && errno == EINTR) {
        }
        kxvd_log(LOG_INFO, "<info> dispatcher: process pid=%d has been terminated\n", e->pid);
    }
}

void destroy_pool() {
    while (g_d.pool) {
        allocator_entry *e = g_d.pool;
        g_d.pool = e->next;
        destroy_entry(e);
    }
}

int create_dispatcher(int argc, char **argv) {
    // Command line.
    static const option opts[] = {{"help", no_argument, nullptr, 'h'},
                                  {"version", no_argument, nullptr, 'v'},
                                  {"config", required_argument, nullptr, 'f'},
                                  {"section", required_argument, nullptr, 's'},
                                  {nullptr, 0, nullptr, 0}};
    opterr = 0; // the usage text is the only complaint
    for (int o; (o = getopt_long(argc, argv, "hvf:s:", opts, nullptr)) != -1;) {
        switch (o) {
        case 'h': usage(); return 0;
        case 'v': std::fprintf(stderr, "Current application version is: '%s'\n", KX_VERSION_STRING); return 0;
        case 'f': std::free(g_d.config_file); g_d.config_file = strdup(optarg); break;
        case 's': std::free(g_d.section); g_d.section = strdup(optarg); break;
        default: usage(); return kExitBadOption;
        }
    }
    if (!g_d.config_file)
        g_d.config_file = strdup("/usr/local/etc/kxvdisk.conf");
    if (!g_d.section)
        g_d.section = strdup("default");
    return -1;
}

} // namespace

int kxvdisk_main(int argc, char **argv) {
    setlogmask(LOG_UPTO(LOG_INFO));
    openlog("kxvdisk", LOG_PID | LOG_CONS, LOG_LOCAL0);
    kxvd_log(LOG_INFO, "<info> %s-%s starting...", "kxvdisk", KX_VERSION_STRING);
    translator_set_args(argc, argv);

    if (group *g = getgrnam("disk")) {
        if (setgid(g->gr_gid) == 0)
            kxvd_log(LOG_INFO, "<info> Disk group permission was assigned...");
        else
            kxvd_log(LOG_WARNING, "<warning> Disk group permission was not assigned.");
    } else {
        kxvd_log(LOG_WARNING, "<warning> disk group not found ...");
    }

    int rc = create_dispatcher(argc, argv);
    if (rc >= 0) {
        closelog();
        return rc;
    }

    struct sigaction sa{};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = stop_handler;
    for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP})
        sigaction(s, &sa, nullptr);
    sa.sa_handler = crash_handler;
    sigaction(SIGSEGV, &sa, nullptr);
    // A peer that went away makes a write fail, never ends the process.
    signal(SIGPIPE, SIG_IGN);
    g_running = 1;

    bool ok = read_config() == 0;
    const settings &s = g_d.cfg_values;
    char path[sizeof(sockaddr_un::sun_path)];
    if (ok && sockets_dir_prepare(s.sockets_path) != 0) {
        kxvd_log(LOG_ERR, "<error> dispatcher: unable to create sockets path %s", s.sockets_path);
        ok = false;
    }
    if (ok && (!socket_path(path, sizeof path, s.sockets_path, DISPATCHER_INTERN_NAME, nullptr) ||
               connector_create(&g_d.intern, path) != 0)) {
        kxvd_log(LOG_ERR, "<error> dispatcher: unable to create internal socket %s", path);
        ok = false;
    }
    if (ok && create_pool() != 0)
        ok = false;
    if (ok && (!socket_path(path, sizeof path, s.sockets_path, DISPATCHER_EXTERN_NAME, nullptr) ||
               connector_create(&g_d.extern_, path) != 0)) {
        kxvd_log(LOG_ERR, "<error> dispatcher: unable to create external socket %s", path);
        ok = false;
    }
    if (!ok) {
        kxvd_log(LOG_ERR, "<error> unable to create dispatcher");
        kxvd_log(LOG_ERR, "<error> unable to create application");
        // Workers already started would otherwise outlive the failed start.
        stop_workers(false);
        connector_release(&g_d.extern_);
        connector_release(&g_d.intern);
        destroy_pool();
        if (g_d.cfg_loaded)
            config_destroy(&g_d.cfg);
        std::free(g_d.config_file);
        std::free(g_d.section);
        closelog();
        return kExitStartup;
    }

    if (execute() != 0) {
        kxvd_log(LOG_ERR, "<error> unable to execute dispatcher");
        kxvd_log(LOG_ERR, "<error> error executing application");
    }
    stop_workers(true);
    kxvd_log(LOG_INFO, "<info> dispatcher: releasing connectors...");
    connector_release(&g_d.extern_);
    connector_release(&g_d.intern);
    kxvd_log(LOG_DEBUG, "<debug> dispatcher: destroying connectors...");
    kxvd_log(LOG_INFO, "<info> dispatcher: destroying allocator's pool...");
    destroy_pool();
    kxvd_log(LOG_INFO, "<info> dispatcher: destroying config instance...");
    config_destroy(&g_d.cfg);
    std::free(g_d.config_file);
    std::free(g_d.section);
    kxvd_log(LOG_INFO, "<info> terminated successfully");
    closelog();
    return 0;
}
