// Fuzzes the Btrfs superblock and chunk-tree reader with hostile device content.
// The input is the device from byte 65536 (the superblock) onwards.
#include "internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20))
        return 0;
    int fd = memfd_create("btrfs", 0);
    if (fd < 0)
        return 0;
    if (size && pwrite(fd, data, size, SNAPCTL_BTRFS_SUPER_OFFSET) != ssize_t(size)) {
        close(fd);
        return 0;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    auto *fm = static_cast<struct fiemap *>(calloc(1, sizeof(struct fiemap) + 3 * sizeof(struct fiemap_extent)));
    fm->fm_mapped_extents = 3;
    fm->fm_extents[0].fe_physical = 0x100000;
    fm->fm_extents[1].fe_physical = 0x40000000;
    fm->fm_extents[2].fe_physical = ~uint64_t(0) - 5;
    snapctl_error err{};
    snapctl_btrfs_translate(path, fm, &err);
    free(fm);
    close(fd);
    return 0;
}
