// Dispatcher: the service's main process. It reads the configuration,
// starts one translator worker per NBD device node, serves clients on the
// external socket and shuts the workers down in order when told to stop.
#include "dispatcher.h"

#include <kxvdisk/log.h>
#include <kx/version.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <grp.h>
#include <poll.h>
#include <time.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <initializer_list>

namespace {

// The process's one dispatcher. Only kxvdisk_main names it; everything else
// gets it as an argument.
dispatcher g_dispatcher;
volatile sig_atomic_t g_running = 0;
volatile sig_atomic_t g_stop_signal = 0;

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

// A worker that ends wakes the loop, which replaces it.
void child_handler(int) {}

// Serves until a stop signal, then lets the requests in progress finish
// (each is bounded) before it returns.
int execute(dispatcher *d) {
    kxvd_log(LOG_INFO, "<info> dispatcher: waiting for requests...");
    sigset_t block, prev;
    sigemptyset(&block);
    for (int s : {SIGINT, SIGCHLD, SIGTERM, SIGQUIT, SIGHUP})
        sigaddset(&block, s);
    sigprocmask(SIG_BLOCK, &block, &prev);
    int result = 0;
    constexpr size_t kListeners = 2;
    pollfd fds[kListeners + 128];
    for (;;) {
        int64_t now = dispatcher_now_ms();
        int64_t next = pool_tend(d, now);
        bool serving = g_running != 0;
        if (!serving && !d->clients)
            break;
        size_t n = 0;
        if (serving) {
            fds[n++] = {d->intern.fd, POLLIN, 0};
            fds[n++] = {d->extern_.fd, POLLIN, 0};
        }
        size_t first = n;
        int64_t due = requests_poll_set(d, fds, sizeof fds / sizeof fds[0], &n);
        if (due >= 0 && (next < 0 || due < next))
            next = due;
        timespec ts{}, *wait = nullptr;
        if (next >= 0) {
            int64_t ms = next > now ? next - now : 0;
            ts.tv_sec = static_cast<time_t>(ms / 1000);
            ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
            wait = &ts;
        }
        int r = ppoll(fds, n, wait, &prev);
        if (r < 0 && errno != EINTR) {
            kxvd_log(LOG_ERR, "<error> dispatcher: pselect execution error %d: %s", errno, std::strerror(errno));
            result = -1;
            break;
        }
        now = dispatcher_now_ms();
        if (r > 0 && serving) {
            if (fds[0].revents) {
                kxvd_log(LOG_DEBUG, "<debug> dispatcher: internal handler OP_R event fired");
                // Nothing speaks on this socket; take the connection off the queue.
                int c = accept4(d->intern.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (c >= 0)
                    close(c);
            }
            if (fds[1].revents && extern_handler(d, d->extern_.fd) != 0)
                kxvd_log(LOG_ERR, "<error> dispatcher: read error on server socket %d", d->extern_.fd);
        }
        requests_run(d, fds + first, r > 0 ? n - first : 0, now);
    }
    requests_close_all(d, false);
    if (g_stop_signal)
        kxvd_log(LOG_INFO, "<info> dispatcher: signal=%d received", static_cast<int>(g_stop_signal));
    // The stop signals stay blocked through the shutdown that follows: one
    // more stop request has nothing left to add, and must not interrupt it.
    return result;
}

} // namespace

int kxvdisk_main(int argc, char **argv) {
    dispatcher *d = &g_dispatcher;
    setlogmask(LOG_UPTO(LOG_INFO));
    openlog("kxvdisk", LOG_PID | LOG_CONS, LOG_LOCAL0);
    kxvd_log(LOG_INFO, "<info> %s-%s starting...", "kxvdisk", KX_VERSION_STRING);
    // Started by hand in the foreground of a terminal: why start-up failed
    // shows there too, not only in a system log that may not exist.
    if (isatty(STDERR_FILENO) && tcgetpgrp(STDERR_FILENO) == getpgrp())
        kxvd_log_errors_to_stderr("kxvdisk");
    translator_set_args(argc, argv);

    if (group *g = getgrnam("disk")) {
        if (setgid(g->gr_gid) == 0)
            kxvd_log(LOG_INFO, "<info> Disk group permission was assigned...");
        else
            kxvd_log(LOG_WARNING, "<warning> Disk group permission was not assigned.");
    } else {
        kxvd_log(LOG_WARNING, "<warning> disk group not found ...");
    }

    int rc = dispatcher_parse_args(d, argc, argv);
    if (rc >= 0) {
        closelog();
        return rc;
    }

    struct sigaction sa{};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = stop_handler;
    for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP})
        sigaction(s, &sa, nullptr);
    sa.sa_handler = child_handler;
    sigaction(SIGCHLD, &sa, nullptr);
    sa.sa_handler = crash_handler;
    sigaction(SIGSEGV, &sa, nullptr);
    // A peer that went away makes a write fail, never ends the process.
    signal(SIGPIPE, SIG_IGN);
    g_running = 1;

    bool ok = dispatcher_read_config(d) == 0;
    const settings &s = d->cfg_values;
    char path[sizeof(sockaddr_un::sun_path)];
    if (ok && sockets_dir_prepare(s.sockets_path) != 0) {
        kxvd_log(LOG_ERR, "<error> dispatcher: unable to create sockets path %s", s.sockets_path);
        ok = false;
    }
    if (ok && (!socket_path(path, sizeof path, s.sockets_path, DISPATCHER_INTERN_NAME, nullptr) ||
               connector_create(&d->intern, path) != 0)) {
        kxvd_log(LOG_ERR, "<error> dispatcher: unable to create internal socket %s", path);
        ok = false;
    }
    if (ok && pool_create(d) != 0)
        ok = false;
    if (ok && (!socket_path(path, sizeof path, s.sockets_path, DISPATCHER_EXTERN_NAME, nullptr) ||
               connector_create(&d->extern_, path) != 0)) {
        kxvd_log(LOG_ERR, "<error> dispatcher: unable to create external socket %s", path);
        ok = false;
    }
    if (!ok) {
        kxvd_log(LOG_ERR, "<error> unable to create dispatcher");
        kxvd_log(LOG_ERR, "<error> unable to create application");
        // Workers already started would otherwise outlive the failed start.
        pool_stop_workers(d, false);
        connector_release(&d->extern_);
        connector_release(&d->intern);
        pool_destroy(d);
        if (d->cfg_loaded)
            config_destroy(&d->cfg);
        std::free(d->config_file);
        std::free(d->section);
        closelog();
        return DISPATCHER_EXIT_STARTUP;
    }

    kxvd_log_errors_to_stderr(nullptr); // start-up is over: from here on, syslog alone
    if (execute(d) != 0) {
        kxvd_log(LOG_ERR, "<error> unable to execute dispatcher");
        kxvd_log(LOG_ERR, "<error> error executing application");
    }
    pool_stop_workers(d, true);
    kxvd_log(LOG_INFO, "<info> dispatcher: releasing connectors...");
    connector_release(&d->extern_);
    connector_release(&d->intern);
    kxvd_log(LOG_DEBUG, "<debug> dispatcher: destroying connectors...");
    kxvd_log(LOG_INFO, "<info> dispatcher: destroying allocator's pool...");
    pool_destroy(d);
    kxvd_log(LOG_INFO, "<info> dispatcher: destroying config instance...");
    config_destroy(&d->cfg);
    std::free(d->config_file);
    std::free(d->section);
    kxvd_log(LOG_INFO, "<info> terminated successfully");
    closelog();
    return 0;
}
