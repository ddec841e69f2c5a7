// The XFS block map on damaged images: superblock, AGF and free-space trees.
#include "internal.h"
#include "kxfs/kxfs.h"
#include "sparse_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kxfs_fuzz::sparse_image img(data, size);
    if (!img.ok())
        return 0;
    // The device is as large as the file system says, up to the cap.
    uint64_t blocksize = img.read_u32(4, true), dblocks = img.read_u64(8, true);
    if (blocksize && dblocks <= kxfs_fuzz::MAX_IMAGE / blocksize)
        img.extend_to(blocksize * dblocks);
    kxfs_info fs{};
    kxerror err{};
    if (xfs_fill_bitmap(&fs, img.path().c_str(), &err, 0) == 0)
        xfs_free_bitmap(&fs);
    return 0;
}
