// Snapshot start, complete, cancel and lookup, with the file system frozen where it needs it.
#include "internal.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

// How long each freeze attempt may hang, in milliseconds. With the default and ten attempts, a
// file system that never settles costs the caller of snapctl_freeze about 20 seconds of waiting.
unsigned snapctl_freeze_timeout_ms = 2000;

namespace {

constexpr int kFreezeAttempts = 10;        // hung freezes undone and retried before giving up
constexpr int kSignatureProbes = 6;        // probes for a file-system signature on a new snapshot device
constexpr int kNodePolls = 5;              // looks for the snapshot device node
constexpr useconds_t kPollPause = 500000;  // between probes and looks

// Shared by the caller and one freeze thread; the last one to let go releases it
// (and its descriptor), so a thread left behind never touches the caller's memory.
struct freeze_arg {
    kx::unique_fd fd;
    char device[SNAPCTL_PATH_MAX];
    // Filled in by the freeze thread; the caller reads it only after joining that thread, so it
    // needs no lock.
    snapctl_error err;
    std::atomic<int> refs;
};

// fetch_sub returns the count before the decrement, so the holder that sees 1 was the last one and
// deletes the block. Nobody may touch the block after its own put.
void freeze_arg_put(freeze_arg *a) {
    if (a->refs.fetch_sub(1) == 1)
        delete a;
}

// Runs the freeze apart from the caller, because FIFREEZE can block for an unbounded time and the
// caller has to be able to stop waiting. The outcome travels back in a->err, whose code stays 0
// when the ioctl works.
void *freeze_thread(void *p) {
    auto *a = static_cast<freeze_arg *>(p);
    int one = 1;
    if (ioctl(a->fd.get(), FIFREEZE, &one) == -1)
        snapctl_error_set(&a->err, SNAPCTL_CODE(errno), "FIFREEZE ioctl failed for device %s", a->device);
    // Must come last: if the caller has already let go, this call deletes the block along with the
    // thread's descriptor.
    freeze_arg_put(a);
    return nullptr;
}

} // namespace

// Freezes the file system mounted from the device, giving each attempt a thread of its own and a
// time limit. A device without a mount point has nothing to freeze and counts as success. An
// attempt that times out is undone with a thaw and retried; the other outcomes end the loop.
uint32_t snapctl_freeze(const char *device, snapctl_error *err) {
    snapctl_error local;
    // The result of a finished attempt is read from err->code below, so a record is needed even
    // when the caller passes none.
    if (!err)
        err = &local;
    snapctl_error_clear(err);
    char mnt[4096];
    if (snapctl_mount_search(device, mnt, sizeof mnt, nullptr, 0) != 0)
        return 0;
    kx::unique_fd fd(open(mnt, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Failed to open %s", mnt);
    uint32_t result = ETIMEDOUT;
    for (int attempt = 0; attempt < kFreezeAttempts; attempt++) {
        std::unique_ptr<freeze_arg> owned(new (std::nothrow) freeze_arg);
        // The thread gets its own duplicate of the descriptor, so closing fd on return cannot pull
        // it away from a thread that is still inside the ioctl.
        if (owned)
            owned->fd.reset(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
        if (!owned || !owned->fd) {
            int e = owned ? errno : ENOMEM;
            result = snapctl_error_set(err, SNAPCTL_CODE(e), "ERROR: failed to create freeze fs thread for %s", device);
            break;
        }
        freeze_arg *a = owned.get();
        snprintf(a->device, sizeof a->device, "%s", device);
        snapctl_error_clear(&a->err);
        // Both references, the caller's and the thread's, are counted before the thread exists; a
        // quick thread could otherwise drop the count to zero while the caller still uses the
        // block.
        a->refs.store(2);
        pthread_t th;
        int rc = pthread_create(&th, nullptr, freeze_thread, a);
        // No thread was started, so nobody will drop the second reference; owned still holds the
        // block and frees it on the way out.
        if (rc != 0) {
            result = snapctl_error_set(err, SNAPCTL_CODE(rc), "ERROR: failed to create freeze fs thread for %s", device);
            break;
        }
        (void)owned.release(); // from here on the references decide
        // pthread_timedjoin_np takes an absolute CLOCK_REALTIME time, not a duration. Nanoseconds
        // must stay below one billion, hence the carry: 10.7 s plus 2500 ms gives 12 s and
        // 1200000000 ns, which becomes 13 s and 200000000 ns.
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += snapctl_freeze_timeout_ms / 1000;
        until.tv_nsec += long(snapctl_freeze_timeout_ms % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000L;
        }
        rc = pthread_timedjoin_np(th, nullptr, &until);
        // The thread has ended, so its record is complete. It is copied before the put, which may
        // delete the block, and its code is 0 when the freeze took hold.
        if (rc == 0) {
            *err = a->err;
            freeze_arg_put(a);
            result = err->code;
            break;
        }
        if (rc == EINVAL) {
            snapctl_error_set(err, EINVAL, "ERROR: ALERT: wrong format of timeout for %s", device);
            pthread_join(th, nullptr);
            freeze_arg_put(a);
            result = EINVAL;
            break;
        }
        // The freeze is still pending. Thawing through the caller's own descriptor undoes it and
        // lets the thread return, so the join that follows can finish and the next attempt starts
        // from an unfrozen file system.
        if (rc == ETIMEDOUT) {
            int one = 1;
            if (ioctl(fd.get(), FITHAW, &one) == -1) {
                result = snapctl_error_set(err, SNAPCTL_CODE(errno), "FITHAW ioctl failed for device %s", device);
                // The thread keeps its own reference and finishes on its own.
                pthread_detach(th);
                freeze_arg_put(a);
                break;
            }
            pthread_join(th, nullptr);
            freeze_arg_put(a);
            result = ETIMEDOUT; // no message of its own when every attempt timed out
            continue;
        }
        // The join failed for some other reason, so the thread's state is unknown. It is detached,
        // and its own reference keeps the block alive for as long as it runs.
        pthread_detach(th);
        freeze_arg_put(a);
        result = SNAPCTL_CODE(rc);
        break;
    }
    return result;
}

uint32_t snapctl_thaw(const char *device, snapctl_error *err) {
    char mnt[4096];
    // Mirrors snapctl_freeze: a device that is not mounted was never frozen, so there is nothing
    // to undo.
    if (snapctl_mount_search(device, mnt, sizeof mnt, nullptr, 0) != 0)
        return 0;
    kx::unique_fd fd(open(mnt, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Failed to open %s", mnt);
    int one = 1;
    if (ioctl(fd.get(), FITHAW, &one) == -1)
        return snapctl_error_set(err, SNAPCTL_CODE(errno), "FITHAW ioctl failed for device %s", device);
    return 0;
}

// Btrfs is frozen in every case, XFS only when its superblock version is 5, and other file systems
// go straight to the ioctl.
bool snapctl_needs_freeze(const char *device, uint32_t fs_code, snapctl_error *err) {
    if (fs_code == SNAPCTL_FS_BTRFS)
        return true;
    if (fs_code == SNAPCTL_FS_XFS)
        return snapctl_xfs_sb_version(device, err) == 5;
    return false;
}

// Returns 1 as soon as a file-system type can be read from the device, and 0 for a null device or
// after six probes half a second apart, about 3 seconds.
KX_EXPORT int snapctl_wait_fs_signature(const char *device) {
    if (!device)
        return 0;
    for (int i = 0; i < kSignatureProbes; i++) {
        if (snapctl_owned<char>(snapctl_fs_type(device)))
            return 1;
        usleep(kPollPause);
    }
    return 0;
}

static uint32_t wait_snapshot_device(const char *path, uint32_t fs_code, snapctl_error *err) {
    int sig = snapctl_wait_fs_signature(path);
    // A btrfs snapshot without a readable signature is reported as timed out at once, even if its
    // node exists. For other file systems the signature wait only gives the device time, and the
    // node alone decides, after at most 2.5 seconds more.
    if (fs_code != SNAPCTL_FS_BTRFS || sig) {
        for (int i = 0; i < kNodePolls; i++) {
            struct stat st;
            if (stat(path, &st) == 0)
                return 0;
            usleep(kPollPause);
        }
    }
    return snapctl_error_set(err, ETIMEDOUT, "ERROR: Waited for device %s for too long", path);
}

// Runs one snapshot ioctl with the file system frozen around it where it needs it;
// a failed freeze skips the ioctl, a failed thaw is reported only if the ioctl worked.
static uint32_t frozen_ioctl(unsigned long cmd, void *req, const char *device, uint32_t fs, snapctl_error *err) {
    if (!snapctl_needs_freeze(device, fs, err))
        return snapctl_ioctl(cmd, req, device, err);
    uint32_t rc = snapctl_freeze(device, err);
    if (rc)
        return rc;
    rc = snapctl_ioctl(cmd, req, device, err);
    // The thaw gets its own record so that its message cannot overwrite the one left by a failed
    // ioctl.
    snapctl_error thaw_err;
    snapctl_error_clear(&thaw_err);
    // The thaw stands first in the condition so that it runs even when the ioctl failed; otherwise
    // the file system would stay frozen. The returned code remains that of the ioctl.
    if (snapctl_thaw(device, &thaw_err) && err && rc == 0)
        *err = thaw_err;
    return rc;
}

// Starts the snapshot, writes its device path to the caller's buffer and waits until the device
// can be used. A buffer passed in must hold SNAPCTL_SNAP_PATH_SIZE bytes; null means the caller
// does not want the path, but one is still needed for the wait.
KX_EXPORT uint32_t snapctl_snapshot_start(const char *device, char *snapshot, int incremental, snapctl_error *err) {
    char own[SNAPCTL_SNAP_PATH_SIZE];
    if (!snapshot)
        snapshot = own;
    snapctl_error_clear(err);
    uint32_t rc = snapctl_path_check(device, err);
    if (rc)
        return rc;
    auto req = snapctl_request<snapctl_snapshot_request>(SNAPCTL_REQUEST_SIZE, device);
    if (!req)
        return snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Insufficient memory to start snapshot of %s",
                                 device);
    // Only the low byte reaches the module: 1 stays 1, while 256 would become 0.
    req->flag = static_cast<uint8_t>(incremental & 0xFF);
    const uint32_t fs = snapctl_fs_code(device);
    rc = frozen_ioctl(BLKSNAP_IOC_SNAPSHOT_START, req.get(), device, fs, err);
    if (rc)
        return rc;
    // The name comes back from the module in a fixed array; ending it here keeps the %s below
    // inside that array.
    req->name[sizeof req->name - 1] = '\0';
    snprintf(snapshot, SNAPCTL_SNAP_PATH_SIZE, "/dev/%s", req->name);
    return wait_snapshot_device(snapshot, fs, err);
}

// Complete and cancel are the same command and differ only in the flag, 1 for cancel and 0 for
// complete. Both go through frozen_ioctl, so they freeze under the same conditions as a start.
static uint32_t snapshot_end(const char *device, bool cancel, snapctl_error *err) {
    snapctl_error_clear(err);
    uint32_t rc = snapctl_path_check(device, err);
    if (rc)
        return rc;
    auto req = snapctl_request<snapctl_snapshot_request>(SNAPCTL_REQUEST_SIZE, device);
    if (!req)
        return snapctl_error_set(err, SNAPCTL_CODE(errno),
                                 cancel ? "ERROR: Insufficient memory to cancel snapshot of %s"
                                        : "ERROR: Insufficient memory to complete snapshot of %s",
                                 device);
    req->flag = cancel ? 1 : 0;
    return frozen_ioctl(BLKSNAP_IOC_SNAPSHOT_END, req.get(), device, snapctl_fs_code(device), err);
}

KX_EXPORT uint32_t snapctl_snapshot_complete(const char *device, snapctl_error *err) {
    return snapshot_end(device, false, err);
}

KX_EXPORT uint32_t snapctl_snapshot_cancel(const char *device, snapctl_error *err) {
    return snapshot_end(device, true, err);
}

// A pure lookup: it neither freezes the file system nor waits for the device node. The buffer is
// required here, unlike in snapctl_snapshot_start, since the path is the only result.
KX_EXPORT uint32_t snapctl_snapshot_get(const char *device, char *snapshot, snapctl_error *err) {
    snapctl_error_clear(err);
    if (!snapshot)
        return snapctl_error_set(err, EINVAL, "ERROR: snap parameter in %s() should not be NULL", "snapctl_snapshot_get");
    uint32_t rc = snapctl_path_check(device, err);
    if (rc)
        return rc;
    auto req = snapctl_request<snapctl_snapshot_get_request>(SNAPCTL_REQUEST_SIZE, device);
    if (!req)
        return snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Insufficient memory to get snapshot device of %s",
                                 device);
    rc = snapctl_ioctl(BLKSNAP_IOC_SNAPSHOT_GET, req.get(), device, err);
    if (rc)
        return rc;
    req->name[sizeof req->name - 1] = '\0';
    snprintf(snapshot, SNAPCTL_SNAP_PATH_SIZE, "/dev/%s", req->name);
    return 0;
}
