// Interposer for the snapshot module's control device. Preloaded (or linked into a
// test program), it makes /dev/blksnap exist while the stand-in daemon listens on
// $VSS_SOCKET and forwards every ioctl on it to the daemon. Other paths and
// descriptors pass straight through.
#include "protocol.h"

#define KXSTANDIN_STAT_SHIMS
#include <kxstandin/interpose.h>
#include <kxstandin/sockio.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <dlfcn.h>
#include <linux/fs.h>
#include <mutex>
#include <string>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

using kxstandin::real;
using kxstandin::recv_all;
using kxstandin::send_all;

namespace {

constexpr const char *kControl = "/dev/blksnap";
constexpr int kMaxFd = 65536;
// Marks the descriptors that are connections to the daemon. open_control sets an entry, close
// clears it and ours reads it; the entries are atomic because different threads may do so at once.
std::atomic<bool> g_ours[kMaxFd];

bool is_control(const char *path) { return path && strcmp(path, kControl) == 0; }

// Read from the environment on each call, so a change takes effect at once. An empty value counts
// as unset.
const char *socket_path() {
    const char *s = getenv("VSS_SOCKET");
    return s && *s ? s : nullptr;
}

bool daemon_present() {
    const char *s = socket_path();
    if (!s)
        return false;
    using stat_fn = int (*)(const char *, struct stat *);
    // Uses the underlying stat, since this file's shims put their own in front of it.
    static stat_fn rs = real<stat_fn>("stat");
    struct stat st;
    return rs && rs(s, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Presents a character device, so that callers testing the file type accept the path although no
// such node exists.
void fake_stat(struct stat *st) {
    memset(st, 0, sizeof *st);
    st->st_mode = S_IFCHR | 0600;
    st->st_rdev = makedev(10, 241);
    st->st_nlink = 1;
    st->st_blksize = 4096;
}

int connect_daemon() {
    const char *s = socket_path();
    if (!s)
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating zero, so a path of exactly its size is refused. This
    // check is what makes the strcpy below fit.
    if (strlen(s) >= sizeof addr.sun_path) {
        ::close(fd);
        return -1;
    }
    strcpy(addr.sun_path, s);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One message and its reply; returns the daemon's result or -1 (errno set).
int exchange(int fd, uint32_t op, uint32_t command, void *record, uint32_t length) {
    vss::MsgHeader h{vss::kMagic, op, command, length};
    if (!send_all(fd, &h, sizeof h) || (length && !send_all(fd, record, length))) {
        errno = EIO;
        return -1;
    }
    vss::ReplyHeader r{};
    // The reply may not be longer than the record sent, because it is written back into the
    // caller's buffer of that length.
    if (!recv_all(fd, &r, sizeof r) || r.magic != vss::kMagic || r.length > length) {
        errno = EIO;
        return -1;
    }
    if (r.length && !recv_all(fd, record, r.length)) {
        errno = EIO;
        return -1;
    }
    return r.result;
}

// A missing socket and one that nobody answers both give ENOENT, so to the caller the module is
// simply not loaded. The descriptor returned is the daemon connection itself.
int open_control() {
    if (!daemon_present()) {
        errno = ENOENT;
        return -1;
    }
    int fd = connect_daemon();
    if (fd < 0) {
        errno = ENOENT;
        return -1;
    }
    if (fd < kMaxFd)
        g_ours[fd].store(true);
    return fd;
}

bool ours(int fd) { return fd >= 0 && fd < kMaxFd && g_ours[fd].load(); }

// Sends the caller's record to the daemon and lets the reply overwrite it in place. Positive
// results become errno with a return of -1, as a real ioctl would report them.
int forward_ioctl(int fd, unsigned long command, void *arg) {
    if (!arg) {
        errno = EFAULT;
        return -1;
    }
    // The command word encodes 528 bytes; a longer record states its length at offset 4.
    uint32_t size = 0;
    // Copied with memcpy because the caller's buffer need not be aligned.
    memcpy(&size, static_cast<char *>(arg) + 4, sizeof size);
    // A stated size of 2000 sends 2000 bytes; a stated size of 100 still sends 528, and the daemon
    // then refuses the size in the header.
    uint32_t length = size > 528 ? size : 528;
    if (length > vss::kMaxRecord) {
        errno = EINVAL;
        return -1;
    }
    int rc = exchange(fd, vss::OP_IOCTL, static_cast<uint32_t>(command), arg, length);
    if (rc < 0)
        return -1;
    if (rc > 0) {
        errno = rc;
        return -1;
    }
    return 0;
}

// After a write whose data begins with the mark pattern, let the daemon look for it on disk.
void after_write(int fd, const void *buf, ssize_t written) {
    // Runs after each successful write of the process, so the cheap tests come first and ordinary
    // data opens no connection.
    if (written < 512 || !buf || ours(fd) || !socket_path())
        return;
    uint32_t w[2];
    memcpy(w, buf, sizeof w);
    if (w[0] != 0x1A93DC11u || w[1] != 0xD6DC531Au)
        return;
    int s = connect_daemon();
    if (s < 0)
        return;
    int saved = errno;
    // Waits for the reply, so the scan is over before the write returns and a following WRITTEN
    // request already sees its marks.
    exchange(s, vss::OP_MARK_SCAN, 0, nullptr, 0);
    ::close(s);
    errno = saved;
}

// Test knob VSS_FREEZE_HANG="MS:COUNT": the next COUNT freezes of a file system
// succeed but return only after MS milliseconds, like a freeze that hangs.
int freeze_hang_ms() {
    static std::mutex mu;
    static std::string seen;
    static int remaining = 0, ms = 0;
    const char *v = getenv("VSS_FREEZE_HANG");
    std::lock_guard<std::mutex> lock(mu);
    if (!v) {
        seen.clear();
        return 0;
    }
    // The count is reloaded only when the value changes. "500:2" delays two freezes by 500 ms and
    // then none until another value is set; "500" alone delays one. Unsetting the variable forgets
    // the value, so setting it again starts a new count.
    if (seen != v) {
        seen = v;
        ms = atoi(v);
        const char *c = strchr(v, ':');
        remaining = c ? atoi(c + 1) : 1;
    }
    if (remaining <= 0)
        return 0;
    remaining--;
    return ms;
}

} // namespace

namespace kxstandin {
namespace {

// Returns whether the path was handled here. On false the result is left untouched and the call is
// meant for libc; on true it holds a descriptor or -1 with errno set.
bool claim_open(const char *path, int, int *result) {
    if (!is_control(path))
        return false;
    *result = open_control();
    return true;
}

bool claim_stat(const char *path, struct stat *st, int *result) {
    if (!is_control(path))
        return false;
    if (!daemon_present()) {
        errno = ENOENT;
        *result = -1;
    } else {
        fake_stat(st);
        *result = 0;
    }
    return true;
}

} // namespace
} // namespace kxstandin

extern "C" {

KX_EXPORT int close(int fd) {
    // Cleared before the real close: once the number is free, another thread may get it for an
    // unrelated file, whose ioctls would otherwise go to the daemon.
    if (fd >= 0 && fd < kMaxFd)
        g_ours[fd].store(false);
    static auto r = real<int (*)(int)>("close");
    return r(fd);
}

KX_EXPORT int ioctl(int fd, unsigned long command, ...) {
    va_list ap;
    va_start(ap, command);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (ours(fd))
        return forward_ioctl(fd, command, arg);
    static auto r = real<int (*)(int, unsigned long, ...)>("ioctl");
    if (command == FIFREEZE) {
        int hang = freeze_hang_ms();
        // The freeze happens first and the delay after it, so the file system is already frozen
        // while the caller waits. errno is kept across the sleep.
        int rc = r(fd, command, arg);
        int saved = errno;
        if (hang)
            usleep(useconds_t(hang) * 1000);
        errno = saved;
        return rc;
    }
    return r(fd, command, arg);
}

KX_EXPORT ssize_t write(int fd, const void *buf, size_t n) {
    static auto r = real<ssize_t (*)(int, const void *, size_t)>("write");
    ssize_t w = r(fd, buf, n);
    // Passes on the number of bytes actually written, so a short write under 512 bytes triggers no
    // scan.
    if (w > 0)
        after_write(fd, buf, w);
    return w;
}

KX_EXPORT ssize_t pwrite(int fd, const void *buf, size_t n, off_t off) {
    static auto r = real<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    ssize_t w = r(fd, buf, n, off);
    if (w > 0)
        after_write(fd, buf, w);
    return w;
}

KX_EXPORT ssize_t pwrite64(int fd, const void *buf, size_t n, off_t off) {
    static auto r = real<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite64");
    ssize_t w = r(fd, buf, n, off);
    if (w > 0)
        after_write(fd, buf, w);
    return w;
}

} // extern "C"
