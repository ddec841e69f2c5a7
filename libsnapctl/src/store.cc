// The on-disk stores in the ".blksnap" directory of the volume: creation, checks, reset.
#include "internal.h"

#include <kx/open.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr double kDefaultDataShare = 0.15;       // data store without a size or a percentage: 15 % of the device
constexpr size_t kPartNameSize = 4096;           // room reserved for the name of each part
constexpr uint64_t kPartSizeStep = 4096;         // the search for the largest part size stops below this step
constexpr uint32_t kFsyncFailed = uint32_t(-1);  // a prepared part that could not be synced
} // namespace

KX_EXPORT int snapctl_is_btrfs(const char *device) { return snapctl_fs_code(device) == SNAPCTL_FS_BTRFS ? 1 : 0; }

// Builds the path of a store below the mount point of the device, creating the store directory if
// it is missing, so even a check can leave that directory behind. The mount point is handed back
// only when the caller supplies a buffer for it.
uint32_t snapctl_store_path(const char *device, const char *store, char *path, size_t path_size, char *mountpoint,
                            size_t mountpoint_size, snapctl_error *err) {
    char mnt[4096];
    if (snapctl_mount_search(device, mnt, sizeof mnt, nullptr, 0) != 0)
        return snapctl_error_set(err, SNAPCTL_CODE_NOT_MOUNTED, "ERROR: Failed to find mount point for %s",
                                 device ? device : "(null)");
    char dir[4096];
    // snprintf returns the length it would have needed, so a value that reaches the buffer size
    // means the path was cut short and must not be used.
    if (snprintf(dir, sizeof dir, "%s/%s", mnt, SNAPCTL_STORE_DIR) >= int(sizeof dir))
        return snapctl_error_set(err, ENAMETOOLONG, "ERROR: Failed to create dir %s", mnt);
    struct stat st;
    if (stat(dir, &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            return snapctl_error_set(err, ENOTDIR, "ERROR: %s is not a directory", dir);
    } else {
        if (mkdir(dir, 0755) != 0)
            return snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Failed to create dir %s", dir);
        // New files inherit the no-copy-on-write flag from their directory, so it has to be set
        // before any store file is created. A directory that already exists is left with the flags
        // it has.
        if (snapctl_is_btrfs(device)) {
            // Files created below keep fixed sectors, which the module writes directly.
            kx::unique_fd fd(open(dir, O_RDONLY | O_CLOEXEC));
            if (!fd)
                return snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Failed to open %s", dir);
            int flags = FS_NOCOW_FL;
            if (ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0)
                return snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: ioctl FS_IOC_SETFLAGS failed on file %s",
                                         dir);
        }
    }
    if (snprintf(path, path_size, "%s/%s", dir, store) >= int(path_size))
        return snapctl_error_set(err, ENAMETOOLONG, "ERROR: Failed to create dir %s", dir);
    if (mountpoint && mountpoint_size)
        snprintf(mountpoint, mountpoint_size, "%s", mnt);
    return 0;
}

// Part 0 carries the plain store name and later parts add their index: base, base-1, base-2. The
// glob on the base name in snapctl_store_map depends on this shared prefix.
void snapctl_part_name(char *out, size_t out_size, const char *base, unsigned long i) {
    if (i == 0)
        snprintf(out, out_size, "%s", base);
    else
        snprintf(out, out_size, "%s-%lu", base, i);
}

// Finds out by trial how large a single file may be next to the store, up to the wanted size.
// Returns 0 when the trial file cannot be created, when no tried length is accepted, or when
// wanted is 0.
uint64_t snapctl_max_part_size(const char *base, uint64_t wanted) {
    char tmpl[4200];
    snprintf(tmpl, sizeof tmpl, "%s-XXXXXX", base);
    // The trial file lies beside the store, so it meets the limits of the same file system. It is
    // unlinked at once and disappears when the descriptor closes.
    kx::unique_fd fd(mkostemp(tmpl, O_CLOEXEC));
    if (!fd)
        return 0;
    unlink(tmpl);
    // Binary search on the sizes the file system lets a file be truncated to.
    uint64_t len = wanted, step = wanted, result = 0;
    // With 16 GiB wanted and a limit just under 4 GiB, the lengths 16, 8 and 4 GiB fail, 2 GiB
    // works and 3 GiB is tried next. The result is the last length that worked, so it can fall
    // short of the true limit by a few KiB.
    do {
        step = (step + 1) / 2;
        // A length beyond INT64_MAX does not fit off_t and would turn negative in the cast, so it
        // counts as refused without a call.
        if (len > uint64_t(INT64_MAX) || ftruncate(fd.get(), off_t(len)) != 0) {
            len -= step;
        } else {
            result = len;
            // The whole store fits into one file, so there is nothing larger to look for.
            if (len == wanted)
                break;
            len += step;
        }
    } while (step > kPartSizeStep);
    return result;
}

// The file has the length and all of its blocks.
static uint32_t allocation_check(int fd, uint64_t length, snapctl_error *err) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        // errno is saved first because it is used twice, and the calls in between may change it.
        int e = errno;
        return snapctl_error_set(err, SNAPCTL_CODE(e), "ERROR: Failed to get fstat (%s)", strerror(e));
    }
    if (uint64_t(st.st_size) != length)
        return snapctl_error_set(err, SNAPCTL_CODE_BAD_SIZE, "ERROR: ERROR: File has an incorrect size");
    // st_blocks counts units of 512 bytes whatever the block size of the file system. A 1000-byte
    // file needs (1000 + 511) / 512 = 2 of them; a lower count means the file has holes, which
    // have no sectors to map.
    if (uint64_t(st.st_blocks) < (uint64_t(st.st_size) + 511) / 512)
        return snapctl_error_set(err, SNAPCTL_CODE_NOT_ALLOCATED, "ERROR: ERROR: File is not allocated");
    return 0;
}

// Allocates a zeroed buffer, settling for less when memory is short, and stores the size it got in
// *size. The caller owns the buffer and frees it. A size of 0 gives null.
void *snapctl_alloc_shrinking(uint64_t *size) {
    uint64_t b = *size;
    for (;;) {
        void *p = b ? calloc(1, size_t(b)) : nullptr;
        if (p) {
            *size = b;
            return p;
        }
        // Each retry halves the size and rounds down to a multiple of 512: 3000 is followed by
        // 1024, then 512, and then the function gives up.
        if (b / 2 < 512)
            return nullptr;
        b = (b / 2) & ~uint64_t(511);
    }
}

// Writes length zero bytes from the current position of the descriptor, so a caller that wants the
// file cleared from its start must rewind first. A length of 0 writes nothing.
KX_EXPORT uint32_t snapctl_file_reset(int fd, uint64_t length, snapctl_error *err) {
    uint64_t b = SNAPCTL_CHUNK_MAX;
    snapctl_owned<char> buf(static_cast<char *>(snapctl_alloc_shrinking(&b)));
    // The buffer may be smaller than requested, in which case b holds its real size and the loop
    // simply takes more rounds.
    if (!buf)
        return snapctl_error_set(err, SNAPCTL_CODE(errno ? errno : ENOMEM),
                                 "ERROR: Failed to allocate memory for file resetting chunk");
    uint32_t rc = 0;
    uint64_t left = length;
    // Every byte is written: a short write continues where it stopped.
    while (left) {
        size_t n = size_t(left < b ? left : b);
        ssize_t w = write(fd, buf.get(), n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0) {
            rc = snapctl_error_set(err, SNAPCTL_CODE(errno), "Write failed while file resetting");
            break;
        }
        // A write that makes no progress would repeat forever, so it is treated as an I/O error.
        if (w == 0) {
            rc = snapctl_error_set(err, EIO, "Write failed while file resetting");
            break;
        }
        left -= uint64_t(w);
    }
    return rc;
}

// Brings one part to its length with real blocks behind it, creating it if needed. Without
// zero_fill, an existing part that is already fully allocated keeps its contents.
uint32_t snapctl_part_prepare(const char *path, uint64_t length, bool zero_fill, snapctl_error *err) {
    // Mode 0400 applies only when the file is created, and the descriptor that creates it can
    // still write. O_SYNC makes the zero writes reach the disk before they return, so that path
    // needs no fsync.
    kx::unique_fd fd = kx::open_file(path, O_RDWR | O_CREAT | O_SYNC, 0400);
    if (!fd)
        return snapctl_error_set(err, SNAPCTL_CODE(errno), "Failed to open file '%s'", path);
    if (ftruncate(fd.get(), off_t(length)) != 0)
        return snapctl_error_set(err, SNAPCTL_CODE(errno), "Failed to truncate file");
    // A failed check here only means that blocks must still be allocated, so its message goes to a
    // scratch record and not to the caller.
    snapctl_error scratch;
    const bool fallocate_failed =
        allocation_check(fd.get(), length, &scratch) != 0 && fallocate(fd.get(), 0, 0, off_t(length)) != 0;
    // Where fallocate is refused, writing zeros over the full length is the other way to get
    // blocks allocated.
    if (zero_fill || fallocate_failed) {
        if (lseek(fd.get(), 0, SEEK_SET) < 0)
            return snapctl_error_set(err, SNAPCTL_CODE(errno), "Write failed while file resetting");
        return snapctl_file_reset(fd.get(), length, err);
    }
    return fsync(fd.get()) != 0 ? kFsyncFailed : 0;
}

uint32_t snapctl_part_check(const char *path, uint64_t length, snapctl_error *err) {
    kx::unique_fd fd = kx::open_file(path, O_RDONLY);
    if (!fd) {
        int e = errno;
        return snapctl_error_set(err, SNAPCTL_CODE(e), "WARNING: Failed to open file %s: %s", path, strerror(e));
    }
    return allocation_check(fd.get(), length, err);
}

// Splits a store into parts no larger than the file system allows, then creates, zeroes or checks
// each one. The split is worked out anew on every call, so a check must be given the same total as
// the creation to expect the same parts and sizes.
uint32_t snapctl_store_files(const char *base, uint64_t total, snapctl_store_mode mode, snapctl_error *err) {
    const uint64_t m = snapctl_max_part_size(base, total);
    if (m == 0)
        return snapctl_error_set(err, ENOENT, "Failed to determine filesystem filesize for %s", base);
    // Rounded up so that the remainder gets a part of its own: a total of 10 with a limit of 4
    // gives three parts of 4, 4 and 2.
    const uint64_t n = (total + m - 1) / m;
    std::vector<char> names;
    // Both a failed allocation and a size beyond what the vector can hold arrive as exceptions,
    // which must not leave a function that reports through codes.
    try {
        names.resize(size_t(n) * kPartNameSize);
    } catch (...) {
        return snapctl_error_set(err, ENOMEM, "Failed to allocate memory for store filenames");
    }
    uint64_t left = total;
    uint32_t rc = 0;
    for (uint64_t i = 0; i < n; i++) {
        char *name = &names[size_t(i) * kPartNameSize];
        snapctl_part_name(name, kPartNameSize, base, (unsigned long)i);
        const uint64_t size = left < m ? left : m;
        uint32_t part_rc;
        if (mode == SNAPCTL_STORE_CREATE) {
            part_rc = snapctl_part_prepare(name, size, false, err);
            if (part_rc) {
                for (uint64_t j = i; j >= 1; j--)
                    unlink(&names[size_t(j) * kPartNameSize]);
                return part_rc;
            }
        } else if (mode == SNAPCTL_STORE_CREATE_ZERO) {
            part_rc = snapctl_part_prepare(name, size, true, err);
        } else {
            part_rc = snapctl_part_check(name, size, err);
        }
        // Every part is processed, but a later good part must not hide a bad one:
        // the result is the code of the last part that failed, whose message the record holds.
        if (part_rc)
            rc = part_rc;
        left -= size;
    }
    return rc;
}

// Roughly one byte of store for each sector, rounded to the nearest multiple of 4096: 10000000
// sectors give 2441 * 4096 = 9998336 bytes. Fewer than 2048 sectors round to 0.
uint64_t snapctl_chlog_store_size(uint64_t sectors) {
    return uint64_t(std::llround(double(sectors) / 4096.0)) * 4096;
}

// A size that is already set wins over the percentage, and a percentage of 0 selects the default
// share. For a 1 GiB device, 10 percent gives 107374182 bytes and the default gives 161061273.
uint32_t snapctl_data_store_size(const char *device, uint64_t *size, double percentage, snapctl_error *err) {
    if (*size)
        return 0;
    const double bytes = double(snapctl_get_device_size(device, nullptr)) * 512.0;
    if (percentage != 0) {
        const double wanted = bytes * percentage / 100;
        // The comparisons are negated so that a NaN percentage fails them too. The last one
        // rejects shares that come to less than one byte.
        if (!(percentage > 0) || percentage >= 100 || !(wanted >= 1))
            return snapctl_error_set(err, ERANGE, "invalid data store size for device %s", device);
        *size = uint64_t(wanted);
        return 0;
    }
    *size = uint64_t(bytes * kDefaultDataShare);
    return 0;
}

// Shared path of change log creation, reset and check. The size follows from the device alone, so
// all three agree on it without storing it anywhere.
static uint32_t chlog_store(const char *device, snapctl_store_mode mode, bool space_check, snapctl_error *err) {
    snapctl_error_clear(err);
    char path[4096], mnt[4096];
    uint32_t rc = snapctl_store_path(device, SNAPCTL_STORE_CHLOG_NAME, path, sizeof path, mnt, sizeof mnt, err);
    if (rc)
        return rc;
    const uint64_t size = snapctl_chlog_store_size(snapctl_get_device_size(device, nullptr));
    // Only creation asks for free space; a reset works on a store that normally already holds its
    // blocks, so demanding its full size again could refuse it for no reason.
    if (space_check) {
        if (size == 0)
            return snapctl_error_set(err, ERANGE, "Invalid changelog store size (%llu)", (unsigned long long)size);
        uint64_t freespace = 0;
        if ((rc = snapctl_get_device_freespace(mnt, &freespace, err)))
            return rc;
        if (freespace < size)
            return snapctl_error_set(err, ENOSPC, "Not enough space on device %s (%llu bytes needed)", device,
                                     (unsigned long long)size);
    }
    return snapctl_store_files(path, size, mode, err);
}

KX_EXPORT uint32_t snapctl_chlog_create(const char *device, snapctl_error *err) {
    return chlog_store(device, SNAPCTL_STORE_CREATE_ZERO, true, err);
}

KX_EXPORT uint32_t snapctl_chlog_reset(const char *device, snapctl_error *err) {
    return chlog_store(device, SNAPCTL_STORE_CREATE_ZERO, false, err);
}

KX_EXPORT uint32_t snapctl_chlog_check(const char *device, snapctl_error *err) {
    return chlog_store(device, SNAPCTL_STORE_CHECK, false, err);
}

// Creates the data store unless one is mapped already. The size comes from the argument, or from
// the percentage or the default share when it is 0. The parts are allocated but not zeroed.
KX_EXPORT uint32_t snapctl_data_create(const char *device, uint64_t size, snapctl_error *err, double percentage) {
    snapctl_error local;
    if (!err)
        err = &local;
    snapctl_error_clear(err);
    snapctl_owned<snapctl_device_info> info(snapctl_device_info_get(device, err));
    // ENODEV is the one lookup failure that does not stop the creation. It leaves its code in the
    // record, which is why the record is cleared again afterwards.
    if (info) {
        if (info->flags & SNAPCTL_FLAG_DATA)
            return snapctl_error_set(err, SNAPCTL_CODE(SNAPCTL_E_DATA_MAPPED),
                                     "ERROR: device %s has already mapped data store", device);
    } else if (err->code != ENODEV) {
        return err->code;
    }
    snapctl_error_clear(err);
    char path[4096], mnt[4096];
    uint32_t rc = snapctl_store_path(device, SNAPCTL_STORE_DATA_NAME, path, sizeof path, mnt, sizeof mnt, err);
    if (rc)
        return rc;
    if ((rc = snapctl_data_store_size(device, &size, percentage, err)))
        return rc;
    uint64_t freespace = 0;
    if ((rc = snapctl_get_device_freespace(mnt, &freespace, err)))
        return rc;
    if (freespace < size)
        return snapctl_error_set(err, ENOSPC, "not enough space on device %s (%llu bytes needed)", device,
                                 (unsigned long long)size);
    return snapctl_store_files(path, size, SNAPCTL_STORE_CREATE, err);
}

// Checks the parts of the data store against a size. If *size is 0 it is worked out as in
// snapctl_data_create and written back, so the caller learns which size was checked.
KX_EXPORT uint32_t snapctl_data_check_size(const char *device, uint64_t *size, snapctl_error *err,
                                           double percentage) {
    snapctl_error_clear(err);
    uint64_t local = 0;
    if (!size)
        size = &local;
    char path[4096];
    uint32_t rc = snapctl_store_path(device, SNAPCTL_STORE_DATA_NAME, path, sizeof path, nullptr, 0, err);
    if (rc)
        return rc;
    if ((rc = snapctl_data_store_size(device, size, percentage, err)))
        return rc;
    return snapctl_store_files(path, *size, SNAPCTL_STORE_CHECK, err);
}

KX_EXPORT uint32_t snapctl_data_check(const char *device, uint64_t size, snapctl_error *err, double percentage) {
    // The size worked out by the check lands in this copy and is dropped; callers who want it use
    // snapctl_data_check_size.
    uint64_t copy = size;
    return snapctl_data_check_size(device, &copy, err, percentage);
}
