// Restore, dump, versions and the device queries the other units rely on.
#include "internal.h"

#include <kx/open.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/fs.h>
#include <mntent.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <kx/io.h>
#include <kx/version.h>

// Both paths are checked before anything is allocated, so an unsuitable one never reaches the
// module. The source travels in the request header and the target in the request body.
KX_EXPORT uint32_t snapctl_volume_restore(const char *source, const char *target, snapctl_error *err) {
    snapctl_error_clear(err);
    uint32_t rc = snapctl_path_check(source, err);
    if (rc)
        return rc;
    if ((rc = snapctl_path_check(target, err)))
        return rc;
    auto req = snapctl_request<snapctl_restore_request>(SNAPCTL_REQUEST_SIZE, source);
    if (!req)
        return snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Insufficient memory to restore %s", target);
    // One byte is left out of the copy; as the request starts zeroed, the target stays terminated
    // whatever its length.
    strncpy(req->target, target, sizeof req->target - 1);
    if ((rc = snapctl_ioctl(BLKSNAP_IOC_RESTORE, req.get(), target, err)))
        return rc;
    // The module writes the target below its page cache.
    snapctl_drop_cached_path(target);
    return 0;
}

// WHAT completes "ERROR: Insufficient memory to %s %s" when the request cannot be allocated.
static uint32_t header_only(uint32_t command, const char *device, const char *what, snapctl_error *err) {
    snapctl_error_clear(err);
    uint32_t rc = snapctl_path_check(device, err);
    if (rc)
        return rc;
    auto req = snapctl_request<snapctl_request_header>(SNAPCTL_REQUEST_SIZE, device);
    if (!req)
        return snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Insufficient memory to %s %s", what, device);
    return snapctl_ioctl(command, req.get(), device, err);
}

KX_EXPORT uint32_t snapctl_volume_reset(const char *target, snapctl_error *err) {
    if (uint32_t rc = header_only(BLKSNAP_IOC_RESTORE_RESET, target, "reset", err))
        return rc;
    // Whatever the restore wrote is there now: later readers of the target must not see older pages.
    snapctl_drop_cached_path(target);
    return 0;
}

KX_EXPORT uint32_t snapctl_dump_kernel(const char *device, snapctl_error *err) {
    return header_only(BLKSNAP_IOC_DUMP, device, "dump kernel structures for", err);
}

uint32_t snapctl_header_request(uint32_t command, const char *device, const char *what, snapctl_error *err) {
    return header_only(command, device, what, err);
}

// Writes nothing for a null buffer or size 0, and cuts the text to fit a short one. The result is
// 0 in every case, so it does not reveal truncation.
KX_EXPORT int snapctl_version(char *buffer, size_t size) {
    if (buffer && size)
        snprintf(buffer, size, "libsnapctl version: %s (API version %u)", KX_VERSION_STRING, SNAPCTL_IOCTL_VERSION);
    return 0;
}

KX_EXPORT uint32_t snapctl_api_version(void *) { return SNAPCTL_API_VERSION; }

// Opens read-only for the length of one ioctl. The errno value is taken for the return before the
// descriptor's destructor closes it, so the close cannot disturb the result.
int snapctl_device_ioctl(const char *path, unsigned long command, void *arg) {
    kx::unique_fd fd = kx::open_file(path, O_RDONLY);
    if (!fd)
        return errno;
    return ioctl(fd.get(), command, arg) == -1 ? errno : 0;
}

void snapctl_drop_cached(int fd) {
    // The whole range: a large folio that reaches past a smaller range would be kept.
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
}

// The drop has to come before the read; otherwise the read could be answered from pages cached
// before the module wrote to the medium.
ssize_t snapctl_pread_now(int fd, void *buf, size_t len, uint64_t offset) {
    snapctl_drop_cached(fd);
    return kx::pread_full(fd, buf, len, off_t(offset));
}

void snapctl_drop_cached_path(const char *path) {
    kx::unique_fd fd = kx::open_file(path, O_RDONLY);
    // A path that cannot be opened is passed over silently: dropping the cache is an extra step
    // and does not turn a finished restore into a failure.
    if (fd)
        snapctl_drop_cached(fd.get());
}

// Size in 512-byte sectors, 0 on failure. The ioctl reports bytes, so 1 GiB gives 1073741824 / 512
// = 2097152. The sysfs fallback already counts in 512-byte sectors and is returned undivided; it
// also reports the error for a null device.
KX_EXPORT uint64_t snapctl_get_device_size(const char *device, snapctl_error *err) {
    uint64_t bytes = 0;
    if (device && snapctl_device_ioctl(device, BLKGETSIZE64, &bytes) == 0)
        return bytes / 512;
    uint64_t sectors = 0;
    if (snapctl_sysfs_field(device, "size", &sectors, err) != 0)
        return 0;
    return sectors;
}

KX_EXPORT uint32_t snapctl_get_device_freespace(const char *path, uint64_t *freespace, snapctl_error *err) {
    struct statvfs sv;
    // errno means something only if statvfs actually ran, hence EINVAL for a null path.
    if (!path || statvfs(path, &sv) != 0)
        return snapctl_error_set(err, SNAPCTL_CODE(path ? errno : EINVAL),
                                 "ERROR: Failed to get filesystem information for path %s", path ? path : "(null)");
    if (freespace)
        *freespace = static_cast<uint64_t>(sv.f_bsize) * sv.f_bfree;
    return 0;
}

KX_EXPORT uint64_t snapctl_get_rdev(const char *path, snapctl_error *err) {
    struct stat st;
    if (!path || stat(path, &st) != 0) {
        snapctl_error_set(err, SNAPCTL_CODE(path ? errno : EINVAL), "stat failed on %s", path ? path : "(null)");
        return 0;
    }
    // The device number is returned even when this error is recorded, so callers detect a path
    // that is not a block device by the record, not by the return value.
    if (!S_ISBLK(st.st_mode))
        snapctl_error_set(err, ENOTBLK, "%s: not a block device", path);
    return st.st_rdev;
}

// Finds the first mount table entry whose source is the same device. Either output may be null or
// have size 0 when not wanted, and both stay untouched when nothing matches.
int snapctl_mount_search(const char *device, char *mountpoint, size_t mountpoint_size, char *options,
                         size_t options_size) {
    constexpr int kNotMounted = -2; // callers store it as SNAPCTL_CODE_NOT_MOUNTED
    if (!device)
        return kNotMounted;
    // Both sides are compared as resolved paths, so a /dev/mapper link matches an entry naming the
    // /dev/dm node it points to. A name that does not resolve, such as a pseudo file system's, is
    // compared as written.
    char want[PATH_MAX];
    if (!realpath(device, want))
        snprintf(want, sizeof want, "%s", device);
    static const char *const tables[] = {"/proc/mounts", "/etc/mtab"};
    // The kernel's own table is read first; /etc/mtab is consulted if that one cannot be opened or
    // has no match.
    for (const char *table : tables) {
        std::unique_ptr<FILE, decltype(&endmntent)> f(setmntent(table, "r"), endmntent);
        if (!f)
            continue;
        struct mntent ent;
        char buf[4096];
        while (getmntent_r(f.get(), &ent, buf, sizeof buf)) {
            char src[PATH_MAX];
            if (!realpath(ent.mnt_fsname, src))
                snprintf(src, sizeof src, "%s", ent.mnt_fsname);
            if (strcmp(src, want) != 0)
                continue;
            if (mountpoint && mountpoint_size)
                snprintf(mountpoint, mountpoint_size, "%s", ent.mnt_dir);
            if (options && options_size)
                snprintf(options, options_size, "%s", ent.mnt_opts);
            return 0;
        }
    }
    return kNotMounted;
}

// Looks in up to three places: the disk directory, the partition directory below its disk, then
// the class directory. For "size" of sda the first one opens; for "start" of sda1 it takes the
// second, /sys/block/sda/sda1/start.
uint32_t snapctl_sysfs_field(const char *device, const char *field, uint64_t *value, snapctl_error *err) {
    char real[PATH_MAX];
    if (!device || !realpath(device, real))
        return snapctl_error_set(err, SNAPCTL_CODE(device ? errno : EINVAL), "Could not resolve path \"%s\"",
                                 device ? device : "(null)");
    // The links are already resolved, so the last component is the kernel's name for the device.
    const char *slash = strrchr(real, '/');
    const char *name = slash ? slash + 1 : real;
    char path[2 * PATH_MAX + 512];
    snprintf(path, sizeof path, "/sys/block/%s/%s", name, field);
    std::unique_ptr<FILE, decltype(&fclose)> f(fopen(path, "re"), fclose);
    if (!f) {
        // Partitions: below the disk, named by the name up to its first digit. That rule
        // misses disks whose names hold digits (loop0p1, nvme0n1p1), so the class
        // directory, which lists every block device, is asked last: a partition start
        // of 0 would put store sectors in the wrong place on the disk.
        char cls[PATH_MAX + 64];
        snprintf(cls, sizeof cls, "/sys/class/block/%s/%s", name, field);
        // Length of the name up to its first digit: 3 for sda1, giving disk "sda". For nvme0n1p1
        // it is 4, and as no disk "nvme" exists the class directory answers. 0 means the name
        // begins with a digit and no disk name can be cut from it.
        size_t n = strcspn(name, "0123456789");
        if (n == 0) {
            f.reset(fopen(cls, "re"));
            if (!f)
                return snapctl_error_set(err, ENOENT, "Could not determine a major number for device \"%s\"", name);
        } else {
            char disk[256];
            snprintf(disk, sizeof disk, "%.*s", static_cast<int>(n < sizeof disk ? n : sizeof disk - 1), name);
            snprintf(path, sizeof path, "/sys/block/%s/%s/%s", disk, name, field);
            f.reset(fopen(path, "re"));
            if (!f) {
                // Kept from the lookup below the disk, so that the message pairs that path with
                // its own reason and not with the outcome of the class lookup.
                int e = errno;
                f.reset(fopen(cls, "re"));
                if (!f)
                    return snapctl_error_set(err, SNAPCTL_CODE(e),
                                             "Could not find a field \"%s\" for  device \"%s\" (%s): %s", field, name,
                                             path, strerror(e));
            }
        }
    }
    unsigned long v = 0;
    // The value is parsed even if the caller passed no place for it, so a null `value` still
    // checks that the field is readable.
    if (fscanf(f.get(), "%lu", &v) != 1)
        return snapctl_error_set(err, EIO, "Could not find a field \"%s\" for  device \"%s\" (%s): %s", field, name,
                                 path, "unreadable value");
    if (value)
        *value = v;
    return 0;
}
