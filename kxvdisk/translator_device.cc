// Translator worker: the device service processes. nbd fork 1 sits in the
// driver's blocking service call for as long as the device is connected;
// nbd fork 2 opens the started device once so that the kernel reads its
// partition table.
#include "translator.h"

#include <kxvdisk/core.h>
#include <kxvdisk/log.h>

#include <cerrno>
#include <fcntl.h>
#include <linux/nbd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace {

[[noreturn]] void nbd_fork2(const worker_record *r) {
    kxvd_log(LOG_INFO, "<info> nbd fork 2: waiting for nbd start dev_name=%s", r->device_path);
    // The kernel reads the partition table at this open only if the device
    // already has its size, which it gets a moment after the pid file.
    nbd_wait_serving(r->device_path, r->nbd_wait_timeout, 0, r->size > 0);
    kxvd_log(LOG_INFO, "<info> nbd fork 2: open");
    int fd = open(r->device_path, O_RDONLY);
    (void)fd; // closed when the process ends
    kxvd_log(LOG_INFO, "<info> nbd fork 2: exit");
    _exit(0);
}

// Only the device descriptor is needed in nbd fork 1. Holding copies of the
// core connection or of the worker's sockets would keep them open after the
// worker has let them go, and the secrets have no business here.
void drop_worker_state(translator *t, void *secret, size_t secret_len) {
    worker_record *r = t->rec;
    core_drop(&t->conn);
    for (int i = 0; i < t->connection_count; ++i)
        if (t->connections[i] >= 0)
            close(t->connections[i]);
    t->connection_count = 0;
    for (int i = 0; i < t->pending_count; ++i)
        close(t->pending[i].fd);
    t->pending_count = 0;
    if (r->internal.fd >= 0)
        close(r->internal.fd);
    if (r->driver.fd >= 0)
        close(r->driver.fd);
    if (r->nbd_socket >= 0)
        close(r->nbd_socket);
    t->device_fd = -1; // the same descriptor as NBD_FD, which this process keeps
    explicit_bzero(t->password, sizeof t->password);
    explicit_bzero(t->conn.password, sizeof t->conn.password);
    if (secret)
        explicit_bzero(secret, secret_len);
}

[[noreturn]] void nbd_fork1(translator *t, int nbd_fd, void *secret, size_t secret_len) {
    worker_record *r = t->rec;
    drop_worker_state(t, secret, secret_len);
    kxvd_log(LOG_INFO, "<info> nbd fork 1: started pid=%d", getpid());
    pid_t fork2 = fork();
    if (fork2 == 0)
        nbd_fork2(r);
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
        server_disconnect(&t->conn);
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

} // namespace

pid_t tr_start_device_service(translator *t, int nbd_fd, void *secret, size_t secret_len) {
    pid_t pid = fork();
    if (pid == 0)
        nbd_fork1(t, nbd_fd, secret, secret_len);
    return pid;
}

bool tr_reap_nbd_child(translator *t) {
    if (t->nbd_child <= 0)
        return true;
    int st;
    pid_t r;
    do
        r = waitpid(t->nbd_child, &st, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == 0)
        return false;
    t->nbd_child = 0;
    return true;
}

void tr_device_sync(translator *t) {
    if (t->device_fd >= 0 && __atomic_load_n(&t->rec->nbd_fd, __ATOMIC_SEQ_CST) < 0) {
        close(t->device_fd);
        t->device_fd = -1;
    }
}

bool tr_wait_nbd_child(translator *t, int seconds) {
    // Polled rather than waited for: a service call that never returns must
    // not take the worker with it.
    for (int64_t until = tr_now_ms() + (seconds > 0 ? seconds : 0) * 1000LL;;) {
        if (tr_reap_nbd_child(t))
            return true;
        if (tr_now_ms() >= until)
            return false;
        usleep(20000);
    }
}
