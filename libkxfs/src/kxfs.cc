// Entry points: tag lookup through libblkid and dispatch to the per-type builder.
#include "internal.h"

#include <blkid/blkid.h>
#include <cstdlib>
#include <cstring>

#include "kx/export.h"

namespace {

const kxfs_vtable *const fs_vt[] = {&ext2_vtable, &ext3_vtable, &ext4_vtable, &xfs_vtable, &btrfs_vtable};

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
        return static_cast<int>(kxerror_set(err, KXFS_EINVAL, "ERROR: input arguments are not inited [%p, %p]",
                                            static_cast<void *>(fs), static_cast<const void *>(device)));
    kxerror priv;
    err = kxfs::private_error(err, &priv);
    err->code = 0;
    err->message[0] = '\0';
    std::memset(fs, 0, sizeof *fs);

    fs->type = blkid_get_tag_value(nullptr, "TYPE", device);
    if (!fs->type) {
        release_record(fs);
        return static_cast<int>(kxerror_set(err, KXFS_ENOTAG, "ERROR: tag '%s' not found for device %s", "TYPE", device));
    }
    fs->uuid = blkid_get_tag_value(nullptr, "UUID", device);
    fs->label = blkid_get_tag_value(nullptr, "LABEL", device);
    if (tags_only)
        return 0;

    for (const kxfs_vtable *vt : fs_vt) {
        if (std::strcmp(vt->name, fs->type) != 0)
            continue;
        fs->vtable = vt;
        int rc = vt->fill_bitmap(fs, device, err, inode_bitmap);
        if (rc != 0)
            release_record(fs);
        return rc;
    }
    int rc = static_cast<int>(
        kxerror_set(err, KXFS_EUNSUPP, "ERROR: unsupported filesystem '%s' for device %s", fs->type, device));
    release_record(fs);
    return rc;
}

KX_EXPORT int kxfs_acquire_v2(kxfs_info *fs, const char *device, uint8_t tags_only, kxerror *err) {
    return kxfs_acquire_v3(fs, device, tags_only, 0, err);
}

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

void kxfs_free_bitmap_common(kxfs_info *fs) {
    if (!fs)
        return;
    std::free(fs->bitmap);
    fs->bitmap = nullptr;
}
