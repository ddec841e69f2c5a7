// The whole entry point: blkid's type detection, then whichever builder the
// type selects (ext through libext2fs, XFS, Btrfs), in both bitmap modes.
#include "kxfs/kxfs.h"
#include "sparse_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    kxfs_fuzz::sparse_image img(data + 1, size - 1);
    if (!img.ok())
        return 0;
    img.extend_to(64ull << 20);
    // Btrfs sizes its bitmap by the superblock alone.
    if (img.read_u64(65536 + 112, false) > kxfs_fuzz::MAX_IMAGE)
        return 0;
    kxfs_info fs;
    kxerror err;
    if (kxfs_acquire_v3(&fs, img.path().c_str(), data[0] & 1, data[0] & 2, &err) == 0)
        kxfs_destroy(&fs);
    return 0;
}
