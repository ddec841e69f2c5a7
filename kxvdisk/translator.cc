// Translator worker: one process per NBD device node. This file holds its
// set-up, event loop and tear-down and the list of NBD connections; the
// requests it serves are in translator_control.cc (the dispatcher's) and
// translator_nbd.cc (the driver's).
#include "translator.h"

#include <kxvdisk/core.h>
#include <kxvdisk/log.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>

extern char **environ;

namespace {

// The process's one worker. Only the entry points below name it; everything
// else gets it as an argument.
translator g_worker;
int g_argc = 0;
char **g_argv = nullptr;

void ignore_signal(int) {}

void connections_remove_closed(translator *t) {
    int out = 0;
    for (int i = 0; i < t->connection_count; ++i) {
        if (t->connections[i] >= 0) {
            t->connections[out++] = t->connections[i];
            continue;
        }
        int before = t->connection_count - (i - out); // entries removed so far are gone
        kxvd_log(LOG_INFO, "<info> translator: removing socket descriptor %d. _nbd_connectors size %d", -1, before);
        kxvd_log(LOG_INFO, "<info> translator: removed socket descriptor %d. _nbd_connectors size %d", -1, before - 1);
        kxvd_log(LOG_INFO, "<info> translator: connector_destroy_entry finished");
    }
    t->connection_count = out;
}

} // namespace

void tr_connections_close_all(translator *t) {
    for (int i = 0; i < t->connection_count; ++i) {
        if (t->connections[i] >= 0) {
            shutdown(t->connections[i], SHUT_RDWR);
            close(t->connections[i]);
        }
    }
    t->connection_count = 0;
    tr_relay_close(t);
}

void tr_connection_close(translator *t, int fd) {
    kxvd_log(LOG_INFO, "<info> translator: nbd handler: closing socket descriptor %d.", fd);
    for (int i = 0; i < t->connection_count; ++i) {
        if (t->connections[i] == fd) {
            shutdown(fd, SHUT_RDWR);
            close(fd);
            t->connections[i] = -1;
        }
    }
    kxvd_log(LOG_INFO, "<info> translator: nbd handler: closed socket descriptor %d.", fd);
}

// ---- process set-up, loop and tear-down -------------------------------------------------
void translator_set_args(int argc, char **argv) {
    g_argc = argc;
    g_argv = argv;
}

namespace {

// Shows the process as kxvdisk-translator-NAME by writing over its argument area.
void rename_process(translator *t, const char *device_name) {
    int env_len = -1;
    if (g_argc <= 0 || !g_argv || !g_argv[0])
        return;
    // Only strings that lie back to back from the first argument on belong to
    // the area; anything elsewhere (a string set later) is left alone.
    char *start = g_argv[0];
    char *end = start + std::strlen(start) + 1;
    for (int i = 1; i < g_argc && g_argv[i] == end; ++i)
        end += std::strlen(end) + 1;
    if (t->rec->copy_environment && environ && environ[0]) {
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
            t->env_copy = copy;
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
             getpid(), t->rec->copy_environment, env_len, static_cast<unsigned>(size));
}

} // namespace

int translator_init(const char *segment_name) {
    translator *t = &g_worker;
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
        kxvd_log(LOG_ERR, "<error> translator: process pid=%d. unable to open shared memory segment", getpid());
        return -1;
    }
    void *m = mmap(nullptr, RECORD_SEGMENT_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (m == MAP_FAILED) {
        kxvd_log(LOG_ERR, "<error> translator: process pid=%d. unable to map shared memory segment", getpid());
        return -1;
    }
    t->rec = static_cast<worker_record *>(m);
    core_connection_init(&t->conn, t->rec->sockets_connect_timeout);
    t->connection_count = 0;
    t->running = true;
    t->nbd_child = 0;
    t->device_fd = -1;
    t->pending_count = 0;
    t->rec->nbd_fd = -1;
    t->rec->nbd_socket = -1;
    t->rec->nbd_pid = 0;
    t->rec->core_socket = -1;
    rename_process(t, t->rec->device_name);
    return 0;
}

int translator_execute(void) {
    translator *t = &g_worker;
    worker_record *r = t->rec;
    sigset_t block, prev, wait_mask;
    sigemptyset(&block);
    for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD})
        sigaddset(&block, s);
    sigprocmask(SIG_BLOCK, &block, &prev);
    wait_mask = prev;
    sigdelset(&wait_mask, SIGCHLD);
    int result = 0;
    // Looked at only when the wait says so, not on every NBD request: a child
    // that ended interrupts the wait (SIGCHLD), a bad descriptor fails it.
    bool reap = true, check_fds = true;
    while (t->running) {
        // A service process that ended is reaped (its end woke the loop), and
        // a device it tore down is let go.
        if (reap)
            tr_reap_nbd_child(t);
        reap = false;
        tr_device_sync(t);
        // A mount that ended on its own leaves the core connection to close.
        if (r->state == 0 && core_connected(&t->conn) && r->nbd_fd < 0)
            tr_disconnect_core(t);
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
        for (int i = 0; i < t->connection_count; ++i) {
            int c = t->connections[i];
            if (c < 0)
                continue;
            if (check_fds && fcntl(c, F_GETFL) < 0) {
                kxvd_log(LOG_INFO, "<info> translator: fcntl < 0: closing socket descriptor %d.", c);
                t->connections[i] = -1;
                kxvd_log(LOG_INFO, "<info> translator: fcntl < 0: closed socket descriptor %d.", c);
                continue;
            }
            watch(c);
        }
        // Requests still arriving on the internal socket: read as they come,
        // each within its deadline.
        int64_t now = tr_now_ms(), next = -1;
        for (int i = 0; i < t->pending_count; ++i) {
            watch(t->pending[i].fd);
            if (next < 0 || t->pending[i].deadline_ms < next)
                next = t->pending[i].deadline_ms;
        }
        timespec ts{}, *wait = nullptr;
        if (next >= 0) {
            int64_t ms = next > now ? next - now : 0;
            ts.tv_sec = static_cast<time_t>(ms / 1000);
            ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
            wait = &ts;
        }
        bool checked = check_fds;
        check_fds = false;
        int n = pselect(maxfd + 1, &rd, nullptr, nullptr, wait, &wait_mask);
        if (n < 0) {
            if (errno == EINTR) {
                reap = true;
                if (!t->running)
                    break;
                continue;
            }
            if (errno == EBADF && !checked) {
                check_fds = true;
                continue;
            }
            kxvd_log(LOG_ERR, "<error> translator: pselect execution error %d: %s", errno, std::strerror(errno));
            result = -1;
            break;
        }
        now = tr_now_ms();
        for (int i = t->pending_count - 1; i >= 0 && t->running; --i) {
            int fd = t->pending[i].fd;
            if ((fd < FD_SETSIZE && FD_ISSET(fd, &rd)) || now >= t->pending[i].deadline_ms || fd >= FD_SETSIZE)
                intern_pending_run(t, i, now);
        }
        if (t->running && r->internal.fd >= 0 && FD_ISSET(r->internal.fd, &rd) &&
            intern_handler(t, r->internal.fd) != 0)
            kxvd_log(LOG_ERR, "<error> translator: read error on server socket %d: %s", r->internal.fd, std::strerror(errno));
        if (t->running && r->driver.fd >= 0 && FD_ISSET(r->driver.fd, &rd) && driver_handler(t, r->driver.fd) != 0)
            kxvd_log(LOG_ERR, "<error> translator: read error on server socket %d: %s", r->driver.fd, std::strerror(errno));
        int count = t->connection_count;
        for (int i = 0; i < count && i < t->connection_count; ++i) {
            int c = t->connections[i];
            if (c >= 0 && FD_ISSET(c, &rd))
                nbd_handler(t, c);
        }
        connections_remove_closed(t);
    }
    sigprocmask(SIG_SETMASK, &prev, nullptr);
    r->state = 0;
    return result;
}

void translator_destroy(void) {
    translator *t = &g_worker;
    kxvd_log(LOG_INFO, "<info> translator: process pid=%d is going down...", getpid());
    tr_connections_close_all(t);
    kxvd_log(LOG_INFO, "<info> translator: destroyed list of nbd connectors for the process pid=%d.", getpid());
    if (t->rec) {
        // Still mounted (the dispatcher could not unmount): stop the device so
        // that its service process returns and can be reaped.
        int fd = __atomic_exchange_n(&t->rec->nbd_fd, -1, __ATOMIC_SEQ_CST);
        if (fd >= 0)
            nbd_close(fd);
        else if (t->device_fd >= 0)
            close(t->device_fd);
        t->device_fd = -1;
        if (core_connected(&t->conn))
            tr_disconnect_core(t);
    }
    if (!tr_wait_nbd_child(t, t->rec ? t->rec->nbd_wait_timeout : 0) && t->nbd_child > 0) {
        // Its service call does not return: end it rather than leave it behind.
        kill(t->nbd_child, SIGKILL);
        tr_wait_nbd_child(t, 1);
    }
    for (int i = 0; i < t->pending_count; ++i)
        close(t->pending[i].fd);
    t->pending_count = 0;
    explicit_bzero(t->password, sizeof t->password);
    explicit_bzero(t->conn.password, sizeof t->conn.password);
    if (t->env_copy) {
        for (char **e = t->env_copy; *e; ++e)
            std::free(*e);
        std::free(t->env_copy);
        environ = nullptr;
        t->env_copy = nullptr;
        kxvd_log(LOG_INFO, "<info> translator: operation free of changed environment completed for the process pid=%d.", getpid());
    }
    if (t->rec) {
        munmap(t->rec, RECORD_SEGMENT_SIZE);
        t->rec = nullptr;
        kxvd_log(LOG_INFO, "<info> translator: unmapped shared memory for the process pid=%d.", getpid());
    }
    kxvd_log(LOG_INFO, "<info> translator: exit process pid=%d.", getpid());
}
