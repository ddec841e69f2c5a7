#pragma once
// Functions shared between the units of libsnapctl; none of them is exported.
#include <snapctl.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <kx/export.h>
#include <kx/fd.h>

// Memory from malloc, calloc or realloc, released with free on every path.
template <typename T> using snapctl_owned = std::unique_ptr<T, kx::free_deleter>;

// BYTES zeroed bytes viewed as a T; empty when the allocation fails (errno set).
template <typename T> snapctl_owned<T> snapctl_calloc(size_t bytes) {
    return snapctl_owned<T>(static_cast<T *>(std::calloc(1, bytes)));
}

// Grows (or shrinks) P to BYTES, keeping its content; on failure P is unchanged and false returned.
template <typename T> bool snapctl_realloc(snapctl_owned<T> &p, size_t bytes) {
    void *grown = std::realloc(p.get(), bytes);
    if (!grown)
        return false;
    (void)p.release();
    p.reset(static_cast<T *>(grown));
    return true;
}

// Codes the library reports for its own conditions, in the errno space they share with the module's.
constexpr uint32_t SNAPCTL_CODE_CORRUPT = EBADF;       // 9: an on-disk structure is not what it claims
constexpr uint32_t SNAPCTL_CODE_FIBMAP_HOLE = ESPIPE;  // 29: FIBMAP found an unallocated block
constexpr uint32_t SNAPCTL_CODE_BAD_SIZE = SNAPCTL_CODE(SNAPCTL_E_DATA_SIZE);  // 199: a store file has the wrong size

// The metadata store is one file of this size; its marks are written in one chunk.
constexpr uint64_t SNAPCTL_METADATA_SIZE = 4096;

// Zero-fill and mark buffers start at 350 MiB and halve while memory is short.
constexpr uint64_t SNAPCTL_CHUNK_MAX = 350ull << 20;   // 367001600 bytes

// Clears the record: code 0 and an empty message.
void snapctl_error_clear(snapctl_error *err);

// Refuses device paths the request records cannot hold (code 22).
uint32_t snapctl_path_check(const char *path, snapctl_error *err);

// Grows *request from old_size to new_size bytes, zeroing the new tail.
uint32_t snapctl_request_resize(void **request, size_t old_size, size_t new_size, snapctl_error *err);
template <typename T>
uint32_t snapctl_request_resize(snapctl_owned<T> &request, size_t old_size, size_t new_size, snapctl_error *err) {
    void *p = request.release();
    const uint32_t rc = snapctl_request_resize(&p, old_size, new_size, err);
    request.reset(static_cast<T *>(p));
    return rc;
}

// Zeroed request of max(528, size) bytes, header initialised, size and device set.
// NULL (errno kept) when the allocation fails.
void *snapctl_request_new(size_t size, const char *device);
template <typename T> snapctl_owned<T> snapctl_request(size_t size, const char *device) {
    return snapctl_owned<T>(static_cast<T *>(snapctl_request_new(size, device)));
}

// The libblkid TYPE tag of the device (malloc'ed), or NULL.
char *snapctl_fs_type(const char *device);
// File-system code of the device from its libblkid TYPE tag.
uint32_t snapctl_fs_code(const char *device);

// Disk regions of an attach request; returns their count. With regions NULL only counts.
uint32_t snapctl_attach_regions(const char *device, uint32_t fs_code, snapctl_extent *regions,
                                snapctl_error *err);
// fs_flag of an attach request; may leave an error in err (XFS superblock unreadable).
uint8_t snapctl_fs_flag(const char *device, uint32_t fs_code, snapctl_error *err);
// XFS superblock version (1..15), or 0 with err filled on failure.
uint32_t snapctl_xfs_sb_version(const char *device, snapctl_error *err);

// Mount table search: 0 and the mount point (and options when wanted), or -2.
int snapctl_mount_search(const char *device, char *mountpoint, size_t mountpoint_size, char *options,
                         size_t options_size);

// Reads the decimal sysfs field of the device; err may be NULL.
uint32_t snapctl_sysfs_field(const char *device, const char *field, uint64_t *value, snapctl_error *err);

// A request of only the header (detach, dump, restore reset); WHAT names it in the
// allocation failure message "ERROR: Insufficient memory to WHAT DEVICE".
uint32_t snapctl_header_request(uint32_t command, const char *device, const char *what, snapctl_error *err);

// open, ioctl, close; returns 0 or errno and records nothing.
int snapctl_device_ioctl(const char *path, unsigned long command, void *arg);

// Writes below the page cache (a file system's own, the module's into a device or a
// store file) never update pages cached by an earlier read. These drop what the cache
// holds of the whole file or device first (clean pages only, which is all a stale copy
// can be), so that the next read brings what is there now.
void snapctl_drop_cached(int fd);
// kx::pread_full of what is on the medium now.
ssize_t snapctl_pread_now(int fd, void *buf, size_t len, uint64_t offset);
// Drops the cached pages of the device at PATH; records nothing.
void snapctl_drop_cached_path(const char *path);

// Freeze and thaw of the mounted file system of the device.
uint32_t snapctl_freeze(const char *device, snapctl_error *err);
uint32_t snapctl_thaw(const char *device, snapctl_error *err);
bool snapctl_needs_freeze(const char *device, uint32_t fs_code, snapctl_error *err);
// How long one freeze attempt may take before it is undone (milliseconds); tests shorten it.
extern unsigned snapctl_freeze_timeout_ms;

// Path of a store file (and the mount point) of the device.
uint32_t snapctl_store_path(const char *device, const char *store, char *path, size_t path_size,
                            char *mountpoint, size_t mountpoint_size, snapctl_error *err);
// Largest file size up to wanted that the file system of base accepts (0: none).
uint64_t snapctl_max_part_size(const char *base, uint64_t wanted);
// Name of part i of a store.
void snapctl_part_name(char *out, size_t out_size, const char *base, unsigned long i);

enum snapctl_store_mode { SNAPCTL_STORE_CREATE = 0, SNAPCTL_STORE_CREATE_ZERO = 1, SNAPCTL_STORE_CHECK = 2 };
uint32_t snapctl_store_files(const char *base, uint64_t total, snapctl_store_mode mode, snapctl_error *err);
uint32_t snapctl_part_prepare(const char *path, uint64_t length, bool zero_fill, snapctl_error *err);
uint32_t snapctl_part_check(const char *path, uint64_t length, snapctl_error *err);
uint64_t snapctl_chlog_store_size(uint64_t sectors);
uint32_t snapctl_data_store_size(const char *device, uint64_t *size, double percentage, snapctl_error *err);

// One store map or file map operation.
struct snapctl_map_desc {
    uint32_t kind;
    const char *device;
    char path[4096];
    uint32_t store_param;
    uint32_t map_flags;
    uint32_t method;
    uint64_t mark_chunk;
};

// Extent list of desc->path by desc->method (Btrfs addresses translated).
struct fiemap *snapctl_file_extents(snapctl_map_desc *desc, snapctl_error *err);
struct fiemap *snapctl_fiemap_get(const char *file, snapctl_error *err);
struct fiemap *snapctl_emulation_get(const char *device, const char *file, uint64_t mark_chunk,
                                     snapctl_error *err);
// Sector extents of the file as the module found them by marked writes; returns their count.
uint64_t snapctl_file_locate(const char *device, const char *file, uint64_t mark_chunk, snapctl_extent **out,
                             snapctl_error *err);
uint32_t snapctl_file_mark(const char *file, uint64_t chunk, snapctl_error *err);
// Allocates a zeroed buffer of up to *size bytes, halving on failure (multiple of 512).
void *snapctl_alloc_shrinking(uint64_t *size);

// Sends a store as a series of store-map requests.
uint32_t snapctl_store_map(snapctl_map_desc *desc, snapctl_error *err);
snapctl_map *snapctl_store_get_map(const char *device, uint32_t kind, const char *routine, snapctl_error *err);

// Appending callback of snapctl_chlog_get.
int snapctl_chlog_append(const snapctl_chlog_extent *extent, uint32_t total, void *context, snapctl_error *err);
