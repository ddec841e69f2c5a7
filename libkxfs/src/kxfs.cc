// Entry points: tag lookup through libblkid and dispatch to the per-type builder.
#include "internal.h"

#include <blkid/blkid.h>
#include <cstdlib>
#include <cstring>

#include "kx/fd.h"

#include "kx/export.h"

using kxfs::fail;

namespace {

// The table is searched by exact name against the probed TYPE tag, so "ext3" picks ext3_vtable; a
// type with no entry here ends in KXFS_EUNSUPP.
const kxfs_vtable *const fs_vt[] = {&ext2_vtable, &ext3_vtable, &ext4_vtable, &xfs_vtable, &btrfs_vtable};

// The tags of a fresh low-level probe of the device itself. The cache that
// blkid_get_tag_value keeps would be rewritten by every call (the system's
// /run/blkid/blkid.tab) and may answer with what the device held before.
struct tags {
    char *type = nullptr, *uuid = nullptr, *label = nullptr;
};

// The looked-up value belongs to the probe and goes away with it, hence the copy, which the caller
// releases with free(). Null means the tag is absent or memory ran out.
char *tag_copy(blkid_probe pr, const char *name) {
    const char *value = nullptr;
    if (blkid_probe_lookup_value(pr, name, &value, nullptr) != 0 || !value)
        return nullptr;
    return strdup(value);
}

tags probe_tags(const char *device) {
    tags t;
    kx::unique_fd fd(kxfs::open_nonblocking(device));
    if (!fd)
        return t;
    // The probe reads through the page cache: let it see the device as it is.
    kxfs::drop_cached(device);
    blkid_probe pr = blkid_new_probe();
    if (!pr)
        return t;
    if (blkid_probe_set_device(pr, fd.get(), 0, 0) == 0) {
        blkid_probe_enable_superblocks(pr, 1);
        blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_UUID | BLKID_SUBLKS_LABEL);
        // Zero means one unambiguous result. Nothing found, conflicting signatures and errors all
        // leave the tags null, which the caller reports as a missing TYPE.
        if (blkid_do_safeprobe(pr) == 0) {
            t.type = tag_copy(pr, "TYPE");
            t.uuid = tag_copy(pr, "UUID");
            t.label = tag_copy(pr, "LABEL");
        }
    }
    blkid_free_probe(pr);
    return t;
}

// The bitmap goes first, while the vtable is still set. Zeroing the record at the end makes a
// second release harmless.
void release_record(kxfs_info *fs) {
    if (fs->vtable && fs->vtable->free_bitmap)
        fs->vtable->free_bitmap(fs);
    std::free(fs->label);
    std::free(fs->type);
    std::free(fs->uuid);
    std::memset(fs, 0, sizeof *fs);
}

} // namespace

KX_EXPORT unsigned int kxfs_api_version(void) { return 3; }

KX_EXPORT int kxfs_acquire_v3(kxfs_info *fs, const char *device, uint8_t tags_only, uint8_t inode_bitmap,
                              kxerror *err) {
    if (!device || !fs)
        return fail(err, KXFS_EINVAL, "ERROR: input arguments are not inited [%p, %p]",
                                            static_cast<void *>(fs), static_cast<const void *>(device));
    kxerror priv;
    err = kxfs::private_error(err, &priv);
    err->code = 0;
    err->message[0] = '\0';
    // Old contents are overwritten, not freed: a record still in use must go through kxfs_destroy
    // before it is passed in again.
    std::memset(fs, 0, sizeof *fs);

    const tags t = probe_tags(device);
    fs->type = t.type;
    fs->uuid = t.uuid;
    fs->label = t.label;
    if (!fs->type) {
        release_record(fs);
        return fail(err, KXFS_ENOTAG, "ERROR: tag '%s' not found for device %s", "TYPE", device);
    }
    // The vtable stays null here, so a later release frees just the strings.
    if (tags_only)
        return 0;

    for (const kxfs_vtable *vt : fs_vt) {
        if (std::strcmp(vt->name, fs->type) != 0)
            continue;
        // Set before the builder runs, so that release_record can free a bitmap left by a failed
        // build.
        fs->vtable = vt;
        int rc = vt->fill_bitmap(fs, device, err, inode_bitmap);
        if (rc != 0)
            release_record(fs);
        return rc;
    }
    // The message must be formatted before the release, which frees fs->type.
    int rc = fail(err, KXFS_EUNSUPP, "ERROR: unsupported filesystem '%s' for device %s", fs->type, device);
    release_record(fs);
    return rc;
}

KX_EXPORT int kxfs_acquire_v2(kxfs_info *fs, const char *device, uint8_t tags_only, kxerror *err) {
    return kxfs_acquire_v3(fs, device, tags_only, 0, err);
}

// The message is dropped with the local record; callers get just the return code.
KX_EXPORT int kxfs_acquire(kxfs_info *fs, const char *device, uint8_t tags_only) {
    kxerror priv;
    return kxfs_acquire_v3(fs, device, tags_only, 0, &priv);
}

KX_EXPORT int kxfs_destroy(kxfs_info *fs) {
    if (!fs)
        return KXFS_EINVAL;
    release_record(fs);
    return 0;
}

// Clearing the pointer allows repeated calls: a failed ext build frees the bitmap itself, then
// release_record comes here again through the vtable.
void kxfs_free_bitmap_common(kxfs_info *fs) {
    if (!fs)
        return;
    std::free(fs->bitmap);
    fs->bitmap = nullptr;
}
