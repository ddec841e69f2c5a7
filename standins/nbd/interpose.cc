// LD_PRELOAD interposer: open/ioctl/close on /dev/nbdN go to the stand-in
// daemon named by KX_NBD_STANDIN instead of the (missing) kernel driver.
// Each ioctl uses a fresh connection, so a process blocked in NBD_DO_IT and
// its parent issuing NBD_DISCONNECT never share a stream.
#include "wire.h"

#include <kxstandin/interpose.h>
#include <kxstandin/sockio.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/nbd.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using kxstandin::real;
using kxstandin::recv_all;

namespace {

constexpr int kMaxFd = 4096;
char g_control[108];
// Descriptor numbers index this table, and an empty name means the descriptor is not ours. do_open
// fills a slot and close empties it.
char g_dev[kMaxFd][32]; // device name per descriptor opened through us

using ioctl_fn = int (*)(int, unsigned long, ...);
using close_fn = int (*)(int);

// Our own connections close past the shim below.
int real_close(int fd) {
    static auto r = real<close_fn>("close");
    return r(fd);
}

__attribute__((constructor)) void init() {
    const char *p = getenv("KX_NBD_STANDIN");
    // A path too long for the buffer is ignored as if unset: g_control stays empty, nbd_name then
    // matches nothing and no device open is claimed.
    if (p && strlen(p) < sizeof g_control)
        strcpy(g_control, p);
}

// "nbdN" when PATH is /dev/nbdN, else null.
const char *nbd_name(const char *path) {
    if (!g_control[0] || !path || strncmp(path, "/dev/nbd", 8) != 0 || !path[8])
        return nullptr;
    // Digits must run to the end of the path, so /dev/nbd0 matches but /dev/nbd0p1 does not.
    for (const char *c = path + 8; *c; ++c)
        if (*c < '0' || *c > '9')
            return nullptr;
    // Skips "/dev/", so "/dev/nbd3" yields "nbd3". The result points into the caller's string.
    return path + 5;
}

int connect_daemon() {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, g_control);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        // Closing may overwrite errno, so connect's error is kept across it.
        int e = errno;
        real_close(s);
        errno = e;
        return -1;
    }
    return s;
}

// Sends REQ (with PASS_FD as SCM_RIGHTS when >= 0) and waits for the reply.
// Returns the connection on success (the caller closes it), -1 with errno.
int exchange(kxnbd::Request &req, int pass_fd, kxnbd::Reply &rep) {
    int s = connect_daemon();
    if (s < 0) {
        errno = ENXIO;
        return -1;
    }
    iovec iov{&req, sizeof req};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))];
    if (pass_fd >= 0) {
        m.msg_control = cbuf;
        m.msg_controllen = sizeof cbuf;
        cmsghdr *c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
    }
    // The wait has no limit here: for NBD_DO_IT the daemon replies only once the service call has
    // ended, which is how the caller blocks as it would in the driver.
    if (sendmsg(s, &m, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req) || !recv_all(s, &rep, sizeof rep)) {
        real_close(s);
        errno = EIO;
        return -1;
    }
    return s;
}

int do_open(const char *name, int fd_flags) {
    kxnbd::Request req{};
    req.op = kxnbd::OP_OPEN;
    req.pid = getpid();
    strncpy(req.dev, name, sizeof req.dev - 1);
    kxnbd::Reply rep{};
    int s = exchange(req, -1, rep);
    if (s < 0)
        return -1;
    // A descriptor at or above kMaxFd has no slot in g_dev, so later ioctls could not be
    // recognised. Closing the connection also ends the open on the daemon's side.
    if (rep.ret < 0 || s >= kMaxFd) {
        real_close(s);
        errno = rep.ret < 0 ? rep.err : EMFILE;
        return -1;
    }
    // The socket was created close-on-exec. Unless the caller asked for that, the flag is cleared
    // so that an exec'd program inherits the descriptor and the daemon still counts the device as
    // open.
    if (!(fd_flags & O_CLOEXEC))
        fcntl(s, F_SETFD, 0);
    strcpy(g_dev[s], req.dev);
    return s;
}

int do_ioctl(int fd, unsigned long cmd, unsigned long arg) {
    kxnbd::Request req{};
    req.op = kxnbd::OP_IOCTL;
    req.cmd = cmd;
    req.pid = getpid();
    strcpy(req.dev, g_dev[fd]);
    int pass = -1;
    switch (cmd) {
    // The argument is a pointer into this process, which the daemon cannot follow, so the value
    // itself is sent.
    case BLKROSET: {
        const int *ro = reinterpret_cast<const int *>(arg);
        if (!ro) {
            errno = EFAULT;
            return -1;
        }
        req.arg = static_cast<uint64_t>(*ro);
        break;
    }
    // A descriptor number means nothing in the daemon, so the socket travels as SCM_RIGHTS. A
    // negative one is not attached, and the daemon answers EBADF.
    case NBD_SET_SOCK:
        pass = static_cast<int>(arg);
        req.arg = arg;
        break;
    case NBD_SET_BLKSIZE: case NBD_SET_SIZE: case NBD_SET_SIZE_BLOCKS: case NBD_SET_TIMEOUT:
    case NBD_SET_FLAGS: case NBD_DO_IT: case NBD_CLEAR_SOCK: case NBD_CLEAR_QUE:
    case NBD_DISCONNECT: case NBD_PRINT_DEBUG:
        req.arg = arg;
        break;
    default:
        errno = ENOTTY;
        return -1;
    }
    kxnbd::Reply rep{};
    int s = exchange(req, pass, rep);
    if (s < 0)
        return -1;
    // Ends only this ioctl's connection; the one behind fd stays up and keeps the device open.
    real_close(s);
    if (rep.ret < 0) {
        errno = rep.err;
        return -1;
    }
    return rep.ret;
}

bool ours(int fd) { return fd >= 0 && fd < kMaxFd && g_dev[fd][0]; }

} // namespace

namespace kxstandin {
namespace {

// True means the path was handled, even when the open failed and the result is -1 with errno set.
bool claim_open(const char *path, int flags, int *result) {
    const char *n = nbd_name(path);
    if (!n)
        return false;
    *result = do_open(n, flags);
    return true;
}

} // namespace
} // namespace kxstandin

extern "C" {

KX_EXPORT int ioctl(int fd, unsigned long cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    unsigned long arg = va_arg(ap, unsigned long);
    va_end(ap);
    if (ours(fd))
        return do_ioctl(fd, cmd, arg);
    static auto r = real<ioctl_fn>("ioctl");
    return r(fd, cmd, arg);
}

KX_EXPORT int close(int fd) {
    // The slot is emptied before the descriptor closes: afterwards another thread could be given
    // the same number, and its new entry would be wiped.
    if (ours(fd))
        g_dev[fd][0] = 0;
    return real_close(fd);
}

} // extern "C"
