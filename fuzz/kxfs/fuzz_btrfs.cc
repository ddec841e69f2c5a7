// The Btrfs block map on damaged images: superblock, system chunk array,
// chunk, root and extent trees.
#include "internal.h"
#include "kxfs/kxfs.h"
#include "sparse_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kxfs_fuzz::sparse_image img(data, size);
    if (!img.ok())
        return 0;
    const uint64_t total = img.read_u64(65536 + 112, false), dev_total = img.read_u64(65536 + 201 + 8, false);
    img.extend_to(dev_total > total ? dev_total : total);
    // The bitmap follows the file system's total size: keep it within the cap.
    if (total > kxfs_fuzz::MAX_IMAGE)
        return 0;
    kxfs_info fs{};
    kxerror err{};
    if (btrfs_fill_bitmap(&fs, img.path().c_str(), &err, 0) == 0)
        btrfs_free_bitmap(&fs);
    return 0;
}
