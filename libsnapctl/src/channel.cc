// The channel to the snapshot module: one open, one ioctl and one close per command.
#include "internal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

// Prepares request records, passes them to the snapshot module's control device and turns failures
// into a code with a readable message. A request starts zeroed with its header filled in, may be
// enlarged for more entries, and is then sent with a single ioctl. Errors reported by the module
// go through one table that picks the text, and all messages end up in the caller's error record.
// The layout checks stop the build if a structure shared with the module changes shape.
static_assert(sizeof(snapctl_error) == 260);
static_assert(sizeof(snapctl_request_header) == 136);
// The command's own fields begin at 136, straight after the common header.
static_assert(offsetof(snapctl_attach_request, fs_type) == 136);
static_assert(offsetof(snapctl_attach_request, fs_flag) == 140);
static_assert(offsetof(snapctl_attach_request, region_count) == 144);
static_assert(offsetof(snapctl_attach_request, regions) == 152);
// The three names sit 128 bytes apart, at 136, 264 and 392, and the flags follow at 520.
static_assert(offsetof(snapctl_info_request, device) == 136);
static_assert(offsetof(snapctl_info_request, snapshot) == 264);
static_assert(offsetof(snapctl_info_request, spare) == 392);
static_assert(offsetof(snapctl_info_request, flags) == 520);
static_assert(sizeof(snapctl_info_request) == SNAPCTL_REQUEST_SIZE);
static_assert(sizeof(snapctl_list_entry) == 516);
static_assert(offsetof(snapctl_list_request, entries) == 12);
static_assert(offsetof(snapctl_snapshot_request, name) == 137);
static_assert(sizeof(snapctl_snapshot_request) == SNAPCTL_REQUEST_SIZE);
static_assert(sizeof(snapctl_snapshot_get_request) == SNAPCTL_REQUEST_SIZE);
static_assert(offsetof(snapctl_chlog_request, start) == 136);
static_assert(offsetof(snapctl_chlog_request, count) == 144);
static_assert(offsetof(snapctl_chlog_request, entries) == 152);
// A 152-byte head plus 16 bytes per entry must fill the chunk exactly, so the entry count and the
// chunk size can only be changed together.
static_assert(152 + 16 * SNAPCTL_CHLOG_PER_CHUNK == SNAPCTL_CHLOG_CHUNK_SIZE);
static_assert(offsetof(snapctl_store_map_request, store_param) == 140);
static_assert(offsetof(snapctl_store_map_request, count) == 144);
static_assert(offsetof(snapctl_store_map_request, map_flags) == 148);
static_assert(offsetof(snapctl_store_map_request, entries) == 152);
static_assert(152 + 16 * SNAPCTL_MAP_PER_REQUEST == SNAPCTL_MAP_REQUEST_SIZE);
static_assert(offsetof(snapctl_file_mark_request, count) == 140);
static_assert(offsetof(snapctl_file_mark_request, entries) == 144);
static_assert(offsetof(snapctl_get_map_request, count) == 144);
static_assert(offsetof(snapctl_get_map_request, entries) == 152);
static_assert(offsetof(snapctl_restore_request, target) == 136);
static_assert(sizeof(snapctl_device_info) == 516);
// The entries follow a single leading byte, so the structure must stay free of padding there.
static_assert(offsetof(snapctl_device_list, entries) == 1);
static_assert(sizeof(snapctl_chlog_stats) == 12);
static_assert(sizeof(snapctl_chlog_entry) == 12);
static_assert(offsetof(snapctl_chlog, entries) == 8);
static_assert(offsetof(snapctl_map, entries) == 8);
static_assert(offsetof(kxfmap, entries) == 8);
static_assert(sizeof(struct fiemap) == 32 && sizeof(struct fiemap_extent) == 56);
// _IOR encodes the argument's size in the command number, so changing the request size would
// change the numbers as well.
static_assert(BLKSNAP_IOC_ATTACH == _IOR('B', 0, char[SNAPCTL_REQUEST_SIZE]));
static_assert(BLKSNAP_IOC_RESTORE_RESET == _IOR('B', 14, char[SNAPCTL_REQUEST_SIZE]));

// Returns the code it was given, which lets callers record an error and return it in one
// statement. A null err drops the text but keeps the code. Messages too long for the buffer are
// cut and still terminated.
KX_EXPORT uint32_t snapctl_error_set(snapctl_error *err, uint32_t code, const char *format, ...) {
    if (!err)
        return code;
    err->code = code;
    va_list ap;
    va_start(ap, format);
    vsnprintf(err->message, sizeof err->message, format, ap);
    va_end(ap);
    return code;
}

// Only the first byte of the message is reset, which is enough to make it an empty string.
void snapctl_error_clear(snapctl_error *err) {
    if (!err)
        return;
    err->code = 0;
    err->message[0] = '\0';
}

// Picks the message for an error number raised by the module, which uses both standard errno
// values and its own SNAPCTL_E_ numbers. The name appears only in the text and may be null. The
// default text prints errnum as received, while the recorded code has gone through SNAPCTL_CODE.
KX_EXPORT uint32_t snapctl_error_from_errno(snapctl_error *err, int errnum, const char *name) {
    const uint32_t code = SNAPCTL_CODE(errnum);
    const char *n = name ? name : "(null)";
    switch (errnum) {
    case EPERM:
        return snapctl_error_set(err, code, "ERROR: permission denied, you must be root");
    case ENXIO:
        return snapctl_error_set(err, code, "ERROR: device %s is not suitable for snapshot", n);
    case E2BIG:
        return snapctl_error_set(err, code, "ERROR: multiply request is not supported");
    case ENOMEM:
        return snapctl_error_set(err, code, "ERROR: failed to allocate memory");
    case EBUSY:
        // A busy error can concern a single device or the module as a whole; without a name, the
        // text blames the module.
        if (name)
            return snapctl_error_set(err, code, "ERROR: device %s is busy, please try again later", name);
        return snapctl_error_set(err, code, "ERROR: kernel module is busy, please try again later");
    case EEXIST:
        return snapctl_error_set(err, code, "ERROR: device %s already exists", n);
    case ENODEV:
        return snapctl_error_set(err, code, "ERROR: device %s not found. Possible it is not attached", n);
    case SNAPCTL_E_VERSION:
        return snapctl_error_set(err, code, "ERROR: version mismatch with kernel module");
    case SNAPCTL_E_IN_PROGRESS:
        return snapctl_error_set(err, code, "ERROR: %s: a snapshot is in progress", n);
    case SNAPCTL_E_NO_SNAPSHOT:
        return snapctl_error_set(err, code, "ERROR: %s: no snapshot found", n);
    case SNAPCTL_E_DIRTY:
        return snapctl_error_set(err, code, "ERROR: operation denied, device %s is dirty", n);
    case SNAPCTL_E_DATA_MAPPED:
        return snapctl_error_set(err, code, "ERROR: device %s has already mapped data store", n);
    case SNAPCTL_E_NO_CHLOG:
        return snapctl_error_set(err, code, "ERROR: device %s has no mapped changelog store", n);
    case SNAPCTL_E_NO_DATA:
        return snapctl_error_set(err, code, "ERROR: device %s has no mapped data store", n);
    case SNAPCTL_E_CHLOG_FULL:
        return snapctl_error_set(err, code, "ERROR: full changelog store is detected on device %s", n);
    case SNAPCTL_E_NO_METADATA:
        return snapctl_error_set(err, code, "ERROR: device %s has no mapped metadata store", n);
    case SNAPCTL_E_DATA_SIZE:
        return snapctl_error_set(err, code, "ERROR: datastore for device %s has incorrect size", n);
    default:
        return snapctl_error_set(err, code, "ERROR: operation failed (error code: %d)", errnum);
    }
}

// Clears the record and writes the version and size. It must run before other fields are filled
// in, since it wipes them, and the record must have room for at least SNAPCTL_REQUEST_SIZE bytes.
KX_EXPORT void snapctl_ioctl_init(void *record) {
    if (!record)
        return;
    memset(record, 0, SNAPCTL_REQUEST_SIZE);
    auto *hdr = static_cast<snapctl_request_header *>(record);
    hdr->version = SNAPCTL_IOCTL_VERSION;
    hdr->size = SNAPCTL_REQUEST_SIZE;
}

// Sends one command, with the record serving as the ioctl argument. The name is used only to word
// an error. The descriptor closes itself on every return, so no state is kept between calls.
KX_EXPORT uint32_t snapctl_ioctl(uint32_t command, void *record, const char *name, snapctl_error *err) {
    char path[128];
    snprintf(path, sizeof path, "/dev/%s", SNAPCTL_CONTROL_NAME);
    struct stat st;
    // Checking for the node first allows a message that points to an unloaded module, separate
    // from a failure to open a node that exists.
    if (stat(path, &st) != 0) {
        // errno is saved at once, as later library calls may overwrite it.
        int e = errno;
        return snapctl_error_set(err, SNAPCTL_CODE(e), "failed to open %s. Possible the module is not loaded: %s",
                                 path, strerror(e));
    }
    kx::unique_fd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        int e = errno;
        return snapctl_error_set(err, SNAPCTL_CODE(e), "failed to open %s: %s", path, strerror(e));
    }
    // Only -1 counts as failure; other ioctl results are reported as 0.
    if (ioctl(fd.get(), command, record) == -1)
        return SNAPCTL_CODE(snapctl_error_from_errno(err, errno, name));
    return 0;
}

uint32_t snapctl_path_check(const char *path, snapctl_error *err) {
    if (!path)
        return snapctl_error_set(err, EINVAL, "ERROR: Invalid pointer in %s", __func__);
    // Accepts at most SNAPCTL_PATH_MAX - 1 characters, leaving room for the terminator. strnlen
    // stops at the limit, so an overlong path is not scanned to its end.
    if (strnlen(path, SNAPCTL_PATH_MAX) >= SNAPCTL_PATH_MAX)
        return snapctl_error_set(err, EINVAL, "ERROR: Module interface doesn't accept path longer than %d symbols",
                                 SNAPCTL_PATH_MAX - 1);
    return 0;
}

// Enlarges a request and keeps its contents. On success the block may have moved, so pointers into
// the old one are no longer valid. An equal size does nothing and a smaller one is refused.
// old_size must be the block's real size, because the clearing starts there.
uint32_t snapctl_request_resize(void **request, size_t old_size, size_t new_size, snapctl_error *err) {
    if (!request || !*request)
        return snapctl_error_set(err, EINVAL, "ERROR: Invalid pointer in %s", __func__);
    if (new_size == old_size)
        return 0;
    if (new_size < old_size)
        return snapctl_error_set(err, EINVAL, "ERROR: Header (%llu) MUST be less than new_size (%llu) in %s",
                                 (unsigned long long)old_size, (unsigned long long)new_size, __func__);
    // The result goes into p first: if realloc fails, the old block is still valid and *request
    // still points to it.
    void *p = realloc(*request, new_size);
    if (!p) {
        int e = errno;
        return snapctl_error_set(err, SNAPCTL_CODE(e), "ERROR: Failed to reallocate %llu memory",
                                 (unsigned long long)new_size);
    }
    // realloc leaves the added bytes undefined, so they are cleared. Growing from 1000 to 1500
    // clears bytes 1000 to 1499. The header keeps the size value it had.
    memset(static_cast<char *>(p) + old_size, 0, new_size - old_size);
    *request = p;
    return 0;
}

// Allocates a zeroed request that the caller must release with free. Sizes below
// SNAPCTL_REQUEST_SIZE are raised to it, since the initialiser clears that many bytes. Returns
// null when memory runs out, without recording an error.
void *snapctl_request_new(size_t size, const char *device) {
    if (size < SNAPCTL_REQUEST_SIZE)
        size = SNAPCTL_REQUEST_SIZE;
    void *p = calloc(1, size);
    if (!p)
        return nullptr;
    snapctl_ioctl_init(p);
    auto *hdr = static_cast<snapctl_request_header *>(p);
    // Must follow the initialiser, which writes the standard size; a larger request needs its real
    // one here.
    hdr->size = static_cast<uint32_t>(size);
    // Copying one byte less than the field leaves the last zero from calloc as terminator. A
    // longer device name is cut, and a null one leaves the field empty.
    if (device)
        strncpy(hdr->device, device, sizeof hdr->device - 1);
    return p;
}
