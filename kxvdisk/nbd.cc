// Thin layer over the kernel NBD driver: configure a device, hand it its
// socket, tear it down, and recognise whether it is being served.
#include "service.h"

#include <kxvdisk/log.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/nbd.h>
#include <sys/ioctl.h>
#include <csignal>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

// Caps the block size at 4096 and passes smaller values through unchanged: 65536 becomes 4096, 512
// stays 512.
int nbd_effective_block_size(int block_size) { return block_size > 4096 ? 4096 : block_size; }

// Rounds up so that a partial last block is counted: 10000 bytes in 4096-byte blocks gives 2 plus
// 1, so 3. Testing the remainder, instead of adding to size before dividing, cannot overflow.
uint64_t nbd_block_count(uint64_t size, int block_size) {
    if (block_size <= 0)
        return 0;
    uint64_t bs = static_cast<uint64_t>(block_size);
    return size / bs + (size % bs ? 1 : 0);
}

// Returns a descriptor the caller owns and passes on to nbd_connect and nbd_close, or -1 with
// nothing left open. Once a checked step fails, ok keeps the later ones from running.
int nbd_open(const char *device, uint64_t size, int block_size, unsigned flags, int timeout) {
    kxvd_log(LOG_INFO, "<info> driver: opening device '%s' with size=%lu and block size=%d.", device,
             static_cast<unsigned long>(size), block_size);
    int fd = open(device, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        kxvd_log(LOG_ERR, "<error> driver: failed to open nbd: error=%d", errno);
        return -1;
    }
    int bs = nbd_effective_block_size(block_size);
    if (bs != block_size)
        kxvd_log(LOG_INFO, "<info> driver: changed block size for device '%s' old block size=%d new block size=%d.",
                 device, block_size, bs);
    // Counted in the capped size, the unit given to the driver below: 1 MiB asked for with
    // 65536-byte blocks is 256 blocks, not 16. The driver multiplies the count by its current
    // block size, so that size is set first.
    uint64_t blocks = nbd_block_count(size, bs);
    kxvd_log(LOG_INFO, "<info> driver: exported device block count=%lu", static_cast<unsigned long>(blocks));
    bool ok = true;
    if (ioctl(fd, NBD_SET_BLKSIZE, static_cast<unsigned long>(bs)) < 0) {
        kxvd_log(LOG_ERR, "<error> driver: ioctl NBD_SET_BLKSIZE failed: error=%d", errno);
        ok = false;
    }
    if (ok && ioctl(fd, NBD_SET_SIZE_BLOCKS, static_cast<unsigned long>(blocks)) < 0) {
        kxvd_log(LOG_ERR, "<error> driver: ioctl NBD_SET_SIZE_BLOCKS failed: error=%d", errno);
        ok = false;
    }
    if (ok) {
        ioctl(fd, NBD_CLEAR_SOCK);
        ioctl(fd, NBD_SET_FLAGS, static_cast<unsigned long>(flags));
        // Written in both cases, so a device left read-only by an earlier use becomes writable
        // again when the flag is absent.
        int ro = (flags & NBD_FLAG_READ_ONLY) ? 1 : 0;
        if (ioctl(fd, BLKROSET, &ro) < 0) {
            kxvd_log(LOG_ERR, "<error> driver: unable to set read-only attribute for device");
            ok = false;
        }
    }
    // Zero leaves the driver's timeout setting untouched.
    if (ok && timeout != 0) {
        if (ioctl(fd, NBD_SET_TIMEOUT, static_cast<unsigned long>(timeout)) < 0) {
            kxvd_log(LOG_ERR, "<error> driver: ioctl NBD_SET_TIMEOUT failed: error=%d", errno);
            ok = false;
        } else {
            kxvd_log(LOG_DEBUG, "<debug> driver: setting device driver timeout=%d", timeout);
        }
    }
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

// Neither descriptor is closed here, even on failure; both stay with the caller.
bool nbd_connect(int nbd_fd, int sock) {
    if (nbd_fd < 0) {
        kxvd_log(LOG_ERR, "<error> driver: nbd does not connected");
        return false;
    }
    if (ioctl(nbd_fd, NBD_SET_SOCK, static_cast<unsigned long>(sock)) < 0) {
        kxvd_log(LOG_ERR, "<error> driver: ioctl NBD_SET_SOCK failed: error=%d", errno);
        return false;
    }
    return true;
}

// A failed step is logged and the next still runs, so true means the descriptor was closed, not
// that each ioctl succeeded. Disconnect comes before the socket is cleared because the driver
// sends its disconnect request over that socket.
bool nbd_close(int nbd_fd) {
    if (nbd_fd < 0) {
        kxvd_log(LOG_WARNING, "<warning> driver: nbd does not connected");
        return false;
    }
    kxvd_log(LOG_DEBUG, "<debug> driver: disconnecting queue...");
    if (ioctl(nbd_fd, NBD_CLEAR_QUE) < 0)
        kxvd_log(LOG_ERR, "<error> driver: ioctl NBD_CLEAR_QUE failed: error=%d", errno);
    kxvd_log(LOG_DEBUG, "<debug> driver: disconnecting driver...");
    if (ioctl(nbd_fd, NBD_DISCONNECT) < 0)
        kxvd_log(LOG_ERR, "<error> driver: ioctl NBD_DISCONNECT failed: error=%d", errno);
    kxvd_log(LOG_DEBUG, "<debug> driver: clearing socket...");
    if (ioctl(nbd_fd, NBD_CLEAR_SOCK) < 0)
        kxvd_log(LOG_ERR, "<error> driver: ioctl NBD_CLEAR_SOCK failed: error=%d", errno);
    close(nbd_fd);
    kxvd_log(LOG_DEBUG, "<debug> driver: disconnected");
    return true;
}

// The kernel shows this sysfs entry only while the device is served, so being able to open it is
// the answer and its content is not read. "/dev/nbd0" leads to /sys/block/nbd0/pid.
bool check_nbd_pid_file(const char *device) {
    const char *name = std::strncmp(device, "/dev/", 5) == 0 ? device + 5 : device;
    char path[256];
    int n = snprintf(path, sizeof path, "/sys/block/%s/pid", name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path)
        return false;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

uint64_t nbd_device_size(const char *device) {
    const char *name = std::strncmp(device, "/dev/", 5) == 0 ? device + 5 : device;
    char path[256];
    int n = snprintf(path, sizeof path, "/sys/block/%s/size", name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path)
        return 0;
    FILE *f = std::fopen(path, "re");
    if (!f)
        return 0;
    unsigned long long sectors = 0;
    if (std::fscanf(f, "%llu", &sectors) != 1)
        sectors = 0;
    std::fclose(f);
    // Sysfs counts in 512-byte sectors whatever the device's block size: 2048 sectors are 1048576
    // bytes.
    return static_cast<uint64_t>(sectors) * 512;
}

// Either sign is enough: without a pid entry, a device that still reports a size counts as in use.
bool nbd_device_in_use(const char *device) { return check_nbd_pid_file(device) || nbd_device_size(device) > 0; }

// Polls every 20 ms; with sized set, the device must also report a nonzero size. A positive server
// pid ends the wait early once that child has exited.
bool nbd_wait_serving(const char *device, int seconds, pid_t server, bool sized) {
    for (int waited_ms = 0;; waited_ms += 20) {
        if (check_nbd_pid_file(device) && (!sized || nbd_device_size(device) > 0))
            return true;
        if (server > 0) {
            // Looked at, not reaped: the caller reaps its child itself.
            siginfo_t info{};
            // With WNOHANG, a child still running gives 0 and leaves si_pid at zero; a waitid
            // error also ends the wait.
            if (waitid(P_PID, static_cast<id_t>(server), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0)
                return false;
        }
        // Tested after the device, so zero or negative seconds still give one look.
        if (waited_ms >= (seconds > 0 ? seconds : 0) * 1000)
            return false;
        usleep(20000);
    }
}

// Looks once at once, then up to count times a second apart: a count of 3 means at most four
// looks.
bool wait_nbd_start(const char *device, int count) {
    bool running = check_nbd_pid_file(device);
    for (int i = 0; !running && i < count; ++i) {
        sleep(1);
        running = check_nbd_pid_file(device);
    }
    return running;
}

// Returns true if the device is still served when the wait ends, so false is the successful
// result.
bool wait_nbd_shutdown(pid_t pid, const char *device, int count) {
    // This wait has no time limit; count bounds only the device polling below. Zero or negative
    // pids are skipped, since waitpid would take them to mean other children.
    if (pid > 0) {
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }
    bool running = check_nbd_pid_file(device);
    for (int i = 0; running && i < count; ++i) {
        sleep(1);
        running = check_nbd_pid_file(device);
    }
    return running;
}
