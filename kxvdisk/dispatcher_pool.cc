// Dispatcher: the worker pool. One translator worker per NBD device node,
// each with its shared record, its two listening sockets and its allocator
// entry; the exchange of one packet with a worker; stopping the workers.
#include "dispatcher.h"

#include <kxvdisk/log.h>
#include <kxvdisk/packet.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// Keeps one forked translator worker for each /dev name that starts with "nbd". Each has an entry
// in the dispatcher's list, a record in shared memory through which both processes see its state,
// and two listening sockets made before the fork. pool_tend has to be called again and again: it
// reaps workers that ended, has their devices disconnected and forks successors on the same
// sockets with a fresh record. pool_stop_workers ends the workers one by one through blocking
// exchanges, while pool_destroy only frees the entries and stops no process.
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

// Creates, sizes and maps the entry's segment, zeroed. 0 or -1.
int map_segment(allocator_entry *e, const char *name) {
    // A segment of the same name that already exists is reused, cut to length zero first. On any
    // failure here, whatever was made stays in the entry for the caller to undo.
    e->shm_fd = shm_open(e->shm_name, O_CREAT | O_TRUNC | O_RDWR, 0700);
    if (e->shm_fd < 0) {
        kxvd_log(LOG_ERR, "<error> dispatcher: unable to create shared memory segment for %s", name);
        return -1;
    }
    if (ftruncate(e->shm_fd, RECORD_SEGMENT_SIZE) != 0) {
        kxvd_log(LOG_ERR, "<error> dispatcher: unable to truncate shared memory segment for %s", name);
        return -1;
    }
    // The mapping is shared, so what the worker writes, such as its state, shows up in the
    // dispatcher and can still be read after the worker has died.
    void *m = mmap(nullptr, RECORD_SEGMENT_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, e->shm_fd, 0);
    if (m == MAP_FAILED) {
        kxvd_log(LOG_ERR, "<error> dispatcher: unable to create mamory mapped segment for %s", name);
        return -1;
    }
    e->rec = static_cast<worker_record *>(m);
    std::memset(e->rec, 0, RECORD_SEGMENT_SIZE);
    // 0 is a valid descriptor, so a merely zeroed record would seem to hold two open sockets;
    // close_inherited closes any value from 0 up.
    e->rec->internal.fd = -1;
    e->rec->driver.fd = -1;
    return 0;
}

// Steps 1 and 2 of a worker: the entry and its mapped, zeroed record.
allocator_entry *entry_new(const char *name) {
    allocator_entry *e = new (std::nothrow) allocator_entry;
    if (!e) {
        kxvd_log(LOG_ERR, "<error> dispatcher: not enough memory for new entry");
        return nullptr;
    }
    std::snprintf(e->shm_name, sizeof e->shm_name, SHM_NAME_FORMAT, name);
    if (map_segment(e, name) != 0) {
        // When shm_open itself failed there is no segment of this entry's own, so the name is
        // cleared to keep destroy_entry from unlinking it.
        if (e->shm_fd < 0)
            e->shm_name[0] = 0;
        destroy_entry(e);
        return nullptr;
    }
    return e;
}

// The idle state and the settings every worker starts with.
void record_settings(const settings &s, worker_record *r) {
    // Expects a zeroed record, since nbd_pid is not set here. State 0 is what worker_free looks
    // for, and nbd_fd must be -1 because worker_gone takes 0 or more as a device the worker held.
    r->state = 0;
    r->nbd_fd = -1;
    r->nbd_socket = -1;
    r->core_socket = -1;
    r->sockets_connect_timeout = s.sockets_connect_timeout;
    r->nbd_wait_timeout = s.nbd_wait_timeout;
    r->ignore_writes = s.ignore_writes_to_readonly_mount;
    r->copy_environment = s.allow_copy_environment;
}

// Step 3: names, the worker's two listening sockets and the settings. 0 or -1.
int record_init(const settings &s, worker_record *r, const char *name) {
    int dn = std::snprintf(r->device_name, sizeof r->device_name, "%s", name);
    int dp = std::snprintf(r->device_path, sizeof r->device_path, "/dev/%s", name);
    // snprintf returns the length it needed, so a result that reaches the array size means the
    // path was cut. For "nbd0" the path is "/dev/nbd0" and dp is 9.
    if (dn < 0 || dp < 0 || static_cast<size_t>(dp) >= sizeof r->device_path) {
        kxvd_log(LOG_ERR, "<error> dispatcher: not enough memory for new entry");
        return -1;
    }
    char path[sizeof(sockaddr_un::sun_path)];
    // The sockets are made in the dispatcher, before the fork. They therefore outlive a worker
    // that dies, and its successor can take them over.
    if (!socket_path(path, sizeof path, s.sockets_path, TRANSLATOR_INTERN_NAME, name) ||
        connector_create(&r->internal, path) != 0) {
        kxvd_log(LOG_ERR, "<error> translator: unable to acquire AF_UNIX internal socket %s", path);
        return -1;
    }
    if (!socket_path(path, sizeof path, s.sockets_path, TRANSLATOR_DRIVER_NAME, name) ||
        connector_create(&r->driver, path) != 0) {
        kxvd_log(LOG_ERR, "<error> translator: unable to acquire AF_UNIX driver socket %s", path);
        return -1;
    }
    record_settings(s, r);
    return 0;
}

// A new worker needs none of the dispatcher's descriptors or mappings.
void close_inherited(dispatcher *d, allocator_entry *self) {
    // Runs in the child, on its own copies of the lists. Descriptors and mappings may go, but
    // nothing the dispatcher still uses may be changed, neither segment names nor shared records.
    if (d->intern.fd >= 0)
        close(d->intern.fd);
    if (d->extern_.fd >= 0)
        close(d->extern_.fd);
    // With true, client_free only closes descriptors and frees memory; it hands on no worker turn
    // and resets no mount marks.
    requests_close_all(d, true);
    for (allocator_entry *e = d->pool; e; e = e->next) {
        // On a first start the new entry is not in the pool yet, but a replacement worker finds
        // itself in the list and must keep its own sockets.
        if (e == self)
            continue;
        if (e->shm_fd >= 0)
            close(e->shm_fd);
        // The fd field lies in shared memory, so it is closed but not set to -1: writing it would
        // make the dispatcher lose track of its own socket.
        if (e->rec->internal.fd >= 0)
            close(e->rec->internal.fd);
        if (e->rec->driver.fd >= 0)
            close(e->rec->driver.fd);
        munmap(e->rec, RECORD_SEGMENT_SIZE);
    }
}

// Step 4, in the child: become the worker and never return.
[[noreturn]] void run_worker(dispatcher *d, allocator_entry *e) {
    close_inherited(d, e);
    close(e->shm_fd);
    char segment[sizeof e->shm_name];
    std::snprintf(segment, sizeof segment, "%s", e->shm_name);
    // The device path lies in the mapping that is dropped just below, and the error message still
    // needs it.
    char device[RECORD_NAME_SIZE];
    std::snprintf(device, sizeof device, "%s", e->rec->device_path);
    munmap(e->rec, RECORD_SEGMENT_SIZE);
    if (translator_init(segment) != 0) {
        kxvd_log(LOG_ERR, "<error> dispatcher: unable to init translator for %s", device);
        // _exit skips the exit handlers and the buffered output copied from the dispatcher by the
        // fork, which would otherwise run or be written twice. The dispatcher sees this as an
        // ended worker.
        _exit(DISPATCHER_EXIT_STARTUP);
    }
    kxvd_log_errors_to_stderr(nullptr);
    translator_execute();
    translator_destroy();
    closelog();
    _exit(0);
}

// Step 4: fork the worker and enter it in the pool. 0 or -1.
int fork_worker(dispatcher *d, allocator_entry *e) {
    // The child never comes back from run_worker, so the code below runs in the dispatcher only.
    pid_t pid = fork();
    if (pid == 0)
        run_worker(d, e);
    if (pid < 0) {
        kxvd_log(LOG_ERR, "<error> dispatcher: unable to fork child process for device %s", e->rec->device_path);
        return -1;
    }
    e->pid = pid;
    e->ended = false;
    // worker_gone counts the restart delay from this time.
    e->started_ms = dispatcher_now_ms();
    return 0;
}

int create_worker(dispatcher *d, const char *name) {
    allocator_entry *e = entry_new(name);
    if (!e)
        return -1;
    if (record_init(d->cfg_values, e->rec, name) != 0 || fork_worker(d, e) != 0) {
        destroy_entry(e);
        return -1;
    }
    // Linked only once the fork has succeeded, so every entry in the pool has a pid and a mapped
    // record. New entries go to the front, which puts the pool in reverse order of creation.
    e->next = d->pool;
    d->pool = e;
    return 0;
}

// ---- dead workers -------------------------------------------------------------------
void worker_gone(allocator_entry *e, int status, int64_t now) {
    // This is still the dead worker's record; it must be read before renew_segment replaces it.
    worker_record *r = e->rec;
    if (WIFSIGNALED(status))
        kxvd_log(LOG_WARNING, "<warning> dispatcher: translator worker pid=%d for device %s ended by signal %d",
                 e->pid, r->device_path, WTERMSIG(status));
    else
        kxvd_log(LOG_WARNING, "<warning> dispatcher: translator worker pid=%d for device %s ended with status %d",
                 e->pid, r->device_path, WEXITSTATUS(status));
    if (e->key[0])
        kxvd_log(LOG_WARNING, "<warning> dispatcher: mount point '%s' on device %s is gone with its worker",
                 r->mount_point, r->device_path);
    // With an empty key pool_find_key no longer finds the lost mount.
    e->key[0] = 0;
    e->mounting = false;
    // Its device must be stopped before another worker may configure it. A
    // device the worker did not hold is someone else's: leave it be.
    e->device_ours = r->state == 1 || r->nbd_fd >= 0 || r->nbd_pid > 0;
    if (e->device_ours && check_nbd_pid_file(r->device_path)) {
        kxvd_log(LOG_WARNING, "<warning> dispatcher: disconnecting device %s left by worker pid=%d", r->device_path,
                 e->pid);
        // The worker's own descriptor died with it, so the device is opened anew to disconnect it.
        // If the open fails, pool_tend still waits for the device until the time set below.
        int fd = open(r->device_path, O_RDWR | O_CLOEXEC);
        if (fd >= 0)
            nbd_close(fd);
    }
    // pool_tend waits for the device no longer than this. A wait of 10 seconds gives now + 10000,
    // and a negative one counts as 0.
    e->recover_until_ms = now + static_cast<int64_t>(r->nbd_wait_timeout > 0 ? r->nbd_wait_timeout : 0) * 1000;
    // Keeps a worker that dies at once from being forked in a tight loop. If the delay were 5
    // seconds, a worker started at 10000 and gone at 11000 would restart at 15000, while one gone
    // at 60000 would restart straight away.
    int64_t earliest = e->started_ms + DISPATCHER_RESTART_DELAY * 1000;
    e->restart_ms = now < earliest ? earliest : now;
}

// A fresh segment for the replacement: the dead worker's service process
// may still write into the old one while it finishes.
int renew_segment(dispatcher *d, allocator_entry *e) {
    // The old record and descriptor are held until the new segment is complete, so that a failure
    // can put them back.
    worker_record *old = e->rec;
    int old_fd = e->shm_fd;
    // Only the name goes; memory already mapped stays valid for whoever has it. map_segment can
    // then create a separate segment under the same name. The result is not checked, because a
    // retry after a failed attempt may find no name left.
    shm_unlink(e->shm_name);
    // Cleared so that the failure branch can tell what map_segment managed to make.
    e->rec = nullptr;
    e->shm_fd = -1;
    if (map_segment(e, old->device_name) != 0) {
        if (e->rec)
            munmap(e->rec, RECORD_SEGMENT_SIZE);
        if (e->shm_fd >= 0)
            close(e->shm_fd);
        // Other code reads e->rec without a null check, so the entry gets its old record back and
        // pool_tend tries again later.
        e->rec = old;
        e->shm_fd = old_fd;
        return -1;
    }
    worker_record *r = e->rec;
    std::memcpy(r->device_name, old->device_name, sizeof r->device_name);
    std::memcpy(r->device_path, old->device_path, sizeof r->device_path);
    // The open listening sockets move over with their addresses. Connections already waiting in a
    // backlog are thus left for the new worker.
    r->internal = old->internal;
    r->driver = old->driver;
    record_settings(d->cfg_values, r);
    // From here on a pointer into the old record is invalid: callers must take e->rec afresh after
    // pool_tend and not keep it across the call.
    munmap(old, RECORD_SEGMENT_SIZE);
    close(old_fd);
    return 0;
}

} // namespace

// Stops at the first worker that cannot be made and returns -1; those already forked stay in
// d->pool for the caller to deal with. Finding no device at all is a failure too.
int pool_create(dispatcher *d) {
    DIR *dir = opendir("/dev");
    if (!dir) {
        kxvd_log(LOG_ERR, "<error> dispatcher: unable to read directory: /dev");
        return -1;
    }
    // The names are taken first: a worker forked while the directory is open
    // would keep its descriptor for life.
    std::vector<std::string> names;
    while (dirent *de = readdir(dir))
        if (std::strncmp(de->d_name, "nbd", 3) == 0)
            names.emplace_back(de->d_name);
    closedir(dir);
    int count = 0;
    for (const std::string &name : names) {
        if (create_worker(d, name.c_str()) != 0)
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

void pool_destroy(dispatcher *d) {
    while (d->pool) {
        // The list head moves on before the entry is freed, as destroy_entry deletes the memory
        // that holds next.
        allocator_entry *e = d->pool;
        d->pool = e->next;
        destroy_entry(e);
    }
}

allocator_entry *pool_find_key(dispatcher *d, const char *key) {
    // An empty key means no mount, so such an entry never matches, not even a search for an empty
    // string.
    for (allocator_entry *e = d->pool; e; e = e->next)
        if (e->key[0] && std::strcmp(e->key, key) == 0)
            return e;
    return nullptr;
}

// A worker that has died would never answer: the dispatcher still holds its
// listening socket, so a request would wait for an accept for ever.
bool worker_ended(allocator_entry *e) {
    int st;
    // waitpid gives 0 while the process runs and can report its end only once, hence the flag. The
    // exit status is dropped here, and pool_tend calls worker_gone only for an end it reaped
    // itself.
    if (!e->ended && waitpid(e->pid, &st, WNOHANG) == e->pid)
        e->ended = true;
    return e->ended;
}

int64_t dispatcher_now_ms() {
    timespec ts{};
    // The monotonic clock does not jump when the system time is set, so deadlines stay right. 5 s
    // and 250000000 ns give 5250.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool worker_free(const allocator_entry *e) {
    // The state comes from the worker through the shared record, whereas the two marks are the
    // dispatcher's own and keep a worker from being picked while a mount or unmount is under way.
    return !e->ended && !e->mounting && !e->unmounting && e->rec->state == 0;
}

void pool_kill_worker(allocator_entry *e) {
    // Once a process has been reaped its pid may belong to another one, so it must not be
    // signalled.
    if (e->ended)
        return;
    kxvd_log(LOG_ERR, "<error> dispatcher: translator worker pid=%d for device %s does not answer; killing it", e->pid,
             e->rec->device_path);
    // Only sends the signal. The entry stays as it is until pool_tend reaps the process and
    // prepares a replacement.
    kill(e->pid, SIGKILL);
}

// Never blocks on a worker. Returns the earliest time in milliseconds at which an ended worker
// needs another look, or -1 when none does; a running worker adds no time of its own.
int64_t pool_tend(dispatcher *d, int64_t now) {
    int64_t next = -1;
    auto soonest = [&](int64_t t) {
        if (next < 0 || t < next)
            next = t;
    };
    for (allocator_entry *e = d->pool; e; e = e->next) {
        if (!e->ended) {
            int st = 0;
            if (waitpid(e->pid, &st, WNOHANG) != e->pid)
                continue;
            // Set so that later rounds skip the reaping and go straight to the restart checks, and
            // worker_gone runs once for this end.
            e->ended = true;
            worker_gone(e, st, now);
        }
        if (now < e->restart_ms) {
            soonest(e->restart_ms);
            continue;
        }
        const char *device = e->rec->device_path;
        bool running = e->device_ours && check_nbd_pid_file(device);
        // While the old device still runs it is looked at every 100 ms. For a worker gone at 50000
        // with a wait of 10 seconds this ends at 60000, and then the new worker starts regardless.
        if (running && now < e->recover_until_ms) {
            soonest(now + 100);
            continue;
        }
        if (running)
            kxvd_log(LOG_WARNING, "<warning> dispatcher: device %s still runs; its new worker may not mount it", device);
        // fork_worker overwrites the pid, and the message below names both.
        pid_t old = e->pid;
        // The record must be renewed before the fork, because the child takes its segment name and
        // device path from the entry. If either step fails, ended stays true and the whole step is
        // repeated after the restart delay.
        if (renew_segment(d, e) != 0 || fork_worker(d, e) != 0) {
            e->restart_ms = now + DISPATCHER_RESTART_DELAY * 1000;
            soonest(e->restart_ms);
            continue;
        }
        e->device_ours = false;
        kxvd_log(LOG_INFO, "<info> dispatcher: translator worker pid=%d started for device %s in place of pid=%d",
                 e->pid, e->rec->device_path, old);
    }
    return next;
}

// Sends one packet over a connection of its own and blocks for the reply. True means only that a
// whole packet arrived: it may be an error response, so callers check its type. The dispatcher's
// client requests do not come this way but through the exchange code, which does not block.
bool translator_send_command(allocator_entry *e, const void *packet, size_t len, uint8_t *reply, size_t capacity,
                             int timeout) {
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
        // Limits each wait for data, in seconds, not the exchange as a whole; connecting and
        // sending are already over by now. With 0 or less no limit is set.
        timeval tv{timeout, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    kxvd_log(LOG_DEBUG, "<debug> dispatcher: reading from socket %s for device %s", path, r->device_path);
    size_t got = 0;
    int rs = read_packet(s, reply, capacity, &got);
    close(s);
    if (rs != PACKET_READ_OK) {
        kxvd_log(LOG_ERR, "<error> unable to read from kxvdisk socket %s for device %s", path, r->device_path);
        return false;
    }
    kxvd_log(LOG_DEBUG, "<debug> dispatcher: readed %lu bytes from socket %s for device %s",
             static_cast<unsigned long>(got), path, r->device_path);
    return true;
}

// Any type other than PACKET_SHUTDOWN_REQUEST is sent as a wait nbd shutdown request. True only if
// the worker answered with something other than an error.
bool translator_send_empty(allocator_entry *e, uint16_t type) {
    uint8_t buf[PACKET_HEADER_SIZE];
    empty_packet p{};
    size_t n = type == PACKET_SHUTDOWN_REQUEST ? create_shutdown_request(&p, buf, sizeof buf)
                                               : create_wait_nbd_shutdown_request(&p, buf, sizeof buf);
    uint8_t reply[PACKET_MAX_SIZE];
    // The worker may first wait for its device, so that time is added to the quick reply limit.
    int wait = e->rec->nbd_wait_timeout > 0 ? e->rec->nbd_wait_timeout : 0;
    // The order matters: a packet that could not be built has length 0 and is not sent, and the
    // reply buffer is read only after a successful exchange.
    return n && translator_send_command(e, buf, n, reply, sizeof reply, DISPATCHER_QUICK_REPLY_TIMEOUT + wait) &&
           get_packet_type(reply) != PACKET_ERROR_RESPONSE;
}

// Blocks, taking the workers one after the other. A mounted one is asked to unmount, then to wait
// for its device's process, then to shut down. The entries stay in the pool afterwards.
void pool_stop_workers(dispatcher *d, bool log) {
    if (log)
        kxvd_log(LOG_INFO, "<info> dispatcher: waiting while all translators terminated...");
    for (allocator_entry *e = d->pool; e; e = e->next) {
        worker_record *r = e->rec;
        kxvd_log(LOG_INFO, "<info> dispatcher: waiting process pid=%d for termination...\n", e->pid);
        int st;
        bool ended = worker_ended(e);
        // State 1 is a mount in place; a worker in any other state goes straight to the shutdown
        // request.
        if (!ended && r->state == 1) {
            kxvd_log(LOG_INFO, "<info> dispatcher: send umount request to translator worker dev_name=%s, mount_point=%s\n",
                     r->device_path, r->mount_point);
            // The record is shared with the worker, so the pid is noted before the request that
            // ends the mount.
            pid_t nbd_pid = r->nbd_pid;
            umount_request ur{};
            set_string_value(&ur.pair.mount_point, r->mount_point);
            set_string_value(&ur.pair.device, r->device_path);
            uint8_t buf[PACKET_MAX_SIZE], reply[PACKET_MAX_SIZE];
            size_t n = create_umount_request(&ur, buf, sizeof buf);
            if (n &&
                translator_send_command(e, buf, n, reply, sizeof reply,
                                        DISPATCHER_QUICK_REPLY_TIMEOUT + d->cfg_values.sockets_connect_timeout) &&
                get_packet_type(reply) != PACKET_ERROR_RESPONSE) {
                kxvd_log(LOG_INFO, "<info> dispatcher: wait_nbd_shutdown nbd_pid=%d dev_name=%s\n", nbd_pid, r->device_path);
                wait_nbd_shutdown(nbd_pid, r->device_path, d->cfg_values.nbd_wait_timeout);
                kxvd_log(LOG_INFO, "<info> dispatcher: send wait nbd shutdown request to translator worker\n");
                if (!translator_send_empty(e, PACKET_WAIT_NBD_SHUTDOWN_REQUEST))
                    kxvd_log(LOG_WARNING, "<warning> dispatcher: failed to send translator wait for nbd shutdown request\n");
                // Cleared only after a confirmed unmount, even if the wait request after it
                // failed.
                e->key[0] = 0;
            }
        }
        if (!ended)
            kxvd_log(LOG_INFO, "<info> dispatcher: send shutdown request to translator worker\n");
        // A worker that refuses the shutdown or does not answer in time is killed. One that had
        // already ended gets only the log line, since its pid is no longer ours to signal.
        if (ended || !translator_send_empty(e, PACKET_SHUTDOWN_REQUEST)) {
            kxvd_log(LOG_WARNING, "<warning> dispatcher: kill process pid=%d\n", e->pid);
            if (!ended)
                kill(e->pid, SIGKILL);
        }
        kxvd_log(LOG_INFO, "<info> dispatcher: waitpid pid=%d\n", e->pid);
        // Repeats only when a signal interrupted the wait. An ended worker was reaped in
        // worker_ended, so there is nothing left to wait for.
        while (!ended && waitpid(e->pid, &st, 0) < 0 && errno == EINTR) {
        }
        kxvd_log(LOG_INFO, "<info> dispatcher: process pid=%d has been terminated\n", e->pid);
    }
}
