// ext2/ext3/ext4: geometry and bitmap locations from libext2fs, bitmaps read
// straight from the device with one positioned read per group.
#include "internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include <ext2fs/ext2fs.h>

#include "kx/export.h"
#include "kx/fd.h"
#include "kx/io.h"

namespace {

struct ext_handle {
    ext2_filsys fs = nullptr;
    ~ext_handle() {
        if (fs)
            ext2fs_close(fs);
    }
};

// Marks blocks first..first+count-1, widened to whole clusters of 2^RATIO_BITS
// blocks (the unit in which such a file system allocates), clipped to [lo, hi].
void mark_clipped(uint8_t *bm, size_t len, uint64_t first, uint64_t count, uint64_t lo, uint64_t hi,
                  unsigned ratio_bits) {
    if (count == 0)
        return;
    uint64_t last = first + count - 1;
    if (last < first) // wrapped
        last = UINT64_MAX;
    const uint64_t mask = (1ull << ratio_bits) - 1;
    first &= ~mask;
    if (last <= UINT64_MAX - mask)
        last |= mask;
    if (first < lo)
        first = lo;
    if (last > hi)
        last = hi;
    if (first > last)
        return;
    kxfs::set_block_range(bm, len, first, last);
}

// Blocks that the file system keeps in a BLOCK_UNINIT group although its
// bitmap is never written: superblock backup, descriptors, reserved GDT
// blocks, and the group's own bitmaps and inode table when they lie there.
void mark_uninit_group_metadata(ext2_filsys efs, dgrp_t g, uint8_t *bm, size_t len, uint64_t nblocks) {
    const uint64_t bpg = efs->super->s_blocks_per_group;
    const unsigned rb = efs->cluster_ratio_bits;
    const uint64_t lo = efs->super->s_first_data_block + static_cast<uint64_t>(g) * bpg;
    if (lo >= nblocks)
        return;
    uint64_t hi = lo + bpg - 1;
    if (hi >= nblocks)
        hi = nblocks - 1;

    blk64_t super_blk = 0, old_desc = 0, new_desc = 0;
    ext2fs_super_and_bgd_loc2(efs, g, &super_blk, &old_desc, &new_desc, nullptr);
    if (super_blk || g == 0)
        mark_clipped(bm, len, super_blk, 1, lo, hi, rb);
    if (old_desc) {
        uint64_t n = ext2fs_has_feature_meta_bg(efs->super)
                         ? efs->super->s_first_meta_bg
                         : static_cast<uint64_t>(efs->desc_blocks) + efs->super->s_reserved_gdt_blocks;
        mark_clipped(bm, len, old_desc, n, lo, hi, rb);
    }
    if (new_desc)
        mark_clipped(bm, len, new_desc, 1, lo, hi, rb);

    blk64_t blk = ext2fs_inode_table_loc(efs, g);
    if (blk)
        mark_clipped(bm, len, blk, efs->inode_blocks_per_group, lo, hi, rb);
    blk = ext2fs_block_bitmap_loc(efs, g);
    if (blk)
        mark_clipped(bm, len, blk, 1, lo, hi, rb);
    blk = ext2fs_inode_bitmap_loc(efs, g);
    if (blk)
        mark_clipped(bm, len, blk, 1, lo, hi, rb);
}

} // namespace

int kxfs_ext_fill_bitmap(kxfs_info *fs, const char *device, kxerror *err, uint8_t inode_bitmap) {
    if (!fs || !device)
        return static_cast<int>(kxerror_set(err, KXFS_EINVAL, "ERROR: some arguments are not inited [%p, %p]",
                                            static_cast<void *>(fs), static_cast<const void *>(device)));
    ext_handle h;
    errcode_t ec = ext2fs_open(device, EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &h.fs);
    if (ec) {
        h.fs = nullptr;
        return static_cast<int>(kxerror_set(err, KXFS_EOPEN, "ERROR: failed to open filesystem %s [%lu]", device,
                                            static_cast<unsigned long>(ec)));
    }
    ext2_filsys efs = h.fs;
    const uint32_t block_size = efs->blocksize;
    const dgrp_t groups = efs->group_desc_count;
    const uint64_t nblocks = ext2fs_blocks_count(efs->super);
    const uint64_t nbits = inode_bitmap ? efs->super->s_inodes_count : nblocks;
    const uint64_t per_group = inode_bitmap ? efs->super->s_inodes_per_group : efs->super->s_blocks_per_group;
    const size_t group_bytes = static_cast<size_t>(per_group / 8);
    fs->block_size = block_size;
    fs->block_count = nbits;

    kx::unique_fd fd(::open(device, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        int e = errno;
        return static_cast<int>(kxerror_set(err, KXFS_EOPEN,
                                            "ERROR: failed to open block device %s for bitmap reading [%d, %s]",
                                            device, e, std::strerror(e)));
    }
    const size_t len = kxfs::bitmap_bytes(nbits);
    // Zeroed so that bytes the groups do not cover read as free, never as garbage.
    fs->bitmap = static_cast<uint8_t *>(std::calloc(len ? len : 1, 1));
    if (!fs->bitmap) {
        int e = errno;
        return static_cast<int>(kxerror_set(err, KXFS_ENOMEM,
                                            "ERROR: failed to allocate memory %zu bytes for ext2 bitmap [%d, %s]", len,
                                            e, std::strerror(e)));
    }
    auto fail = [&](int code) {
        kxfs_free_bitmap_common(fs);
        fd.reset();
        return code;
    };

    // With bigalloc a bitmap bit stands for a cluster of blocks, and the
    // groups' bitmaps are shorter than blocks per group / 8: copying them as
    // block bits would mark the wrong blocks. Each cluster bit becomes the
    // bits of its blocks instead; such a file system starts at block 0, so
    // no shift follows.
    const unsigned ratio_bits = inode_bitmap ? 0 : efs->cluster_ratio_bits;
    if (ratio_bits) {
        const uint64_t cpg = efs->super->s_clusters_per_group;
        const size_t cbytes = static_cast<size_t>(cpg / 8);
        const uint64_t ratio = 1ull << ratio_bits;
        const uint64_t first_block = efs->super->s_first_data_block;
        if (cpg == 0 || cbytes > block_size || first_block != 0 ||
            efs->super->s_blocks_per_group != cpg << ratio_bits)
            return fail(static_cast<int>(kxerror_set(
                err, KXFS_ECORRUPT, "ERROR: cluster geometry of filesystem %s is not sane (%lu clusters per group)",
                device, static_cast<unsigned long>(cpg))));
        std::unique_ptr<uint8_t, kx::free_deleter> cbuf(static_cast<uint8_t *>(std::malloc(cbytes ? cbytes : 1)));
        if (!cbuf) {
            int e = errno;
            return fail(static_cast<int>(kxerror_set(err, KXFS_ENOMEM,
                                                     "ERROR: failed to allocate memory %zu bytes for ext2 bitmap [%d, %s]",
                                                     cbytes, e, std::strerror(e))));
        }
        for (dgrp_t g = 0; g < groups; g++) {
            const uint64_t gstart = static_cast<uint64_t>(g) * per_group;
            if (gstart >= nblocks)
                break;
            if (ext2fs_bg_flags_test(efs, g, EXT2_BG_BLOCK_UNINIT))
                continue; // stays 0; its metadata is marked below
            blk64_t loc = ext2fs_block_bitmap_loc(efs, g);
            if (loc == 0 || loc >= nblocks)
                return fail(static_cast<int>(kxerror_set(
                    err, KXFS_ECORRUPT,
                    "ERROR: bitmap of group %u lies outside the filesystem (block %llu) on device %s",
                    static_cast<unsigned>(g), static_cast<unsigned long long>(loc), device)));
            const uint64_t off = static_cast<uint64_t>(loc) * block_size;
            ssize_t got = kx::pread_full(fd.get(), cbuf.get(), cbytes, static_cast<off_t>(off));
            if (got < 0) {
                int e = errno;
                return fail(static_cast<int>(kxerror_set(
                    err, KXFS_EREAD, "ERROR: failed to read %zu bytes from device %s from address %ld [%d, %s]",
                    cbytes, device, static_cast<long>(off), e, std::strerror(e))));
            }
            if (static_cast<size_t>(got) != cbytes)
                return fail(static_cast<int>(kxerror_set(
                    err, KXFS_EREAD, "ERROR: short read of %zu bytes from device %s from address %ld (%zd bytes read)",
                    cbytes, device, static_cast<long>(off), got)));
            for (uint64_t c = 0; c < cpg; c++) {
                const uint64_t first = gstart + (c << ratio_bits);
                if (first >= nblocks)
                    break;
                if (!kxfs::test_bit(cbuf.get(), c))
                    continue;
                const uint64_t last = first + ratio - 1 < nblocks ? first + ratio - 1 : nblocks - 1;
                kxfs::set_block_range(fs->bitmap, len, first, last);
            }
        }
        for (dgrp_t g = 0; g < groups; g++)
            if (ext2fs_bg_flags_test(efs, g, EXT2_BG_BLOCK_UNINIT))
                mark_uninit_group_metadata(efs, g, fs->bitmap, len, nblocks);
        return 0;
    }

    for (dgrp_t g = 0; g < groups; g++) {
        const size_t dest = static_cast<size_t>(g) * group_bytes;
        if (dest >= len)
            break;
        const size_t n = group_bytes < len - dest ? group_bytes : len - dest;
        if (ext2fs_bg_flags_test(efs, g, EXT2_BG_BLOCK_UNINIT)) {
            std::memset(fs->bitmap + dest, 0, n);
            continue;
        }
        blk64_t loc = inode_bitmap ? ext2fs_inode_bitmap_loc(efs, g) : ext2fs_block_bitmap_loc(efs, g);
        if (loc == 0 || loc >= nblocks)
            return fail(static_cast<int>(kxerror_set(
                err, KXFS_ECORRUPT, "ERROR: bitmap of group %u lies outside the filesystem (block %llu) on device %s",
                static_cast<unsigned>(g), static_cast<unsigned long long>(loc), device)));
        const uint64_t off = static_cast<uint64_t>(loc) * block_size;
        ssize_t got = kx::pread_full(fd.get(), fs->bitmap + dest, n, static_cast<off_t>(off));
        if (got < 0) {
            int e = errno;
            return fail(static_cast<int>(kxerror_set(
                err, KXFS_EREAD, "ERROR: failed to read %zu bytes from device %s from address %ld [%d, %s]", n, device,
                static_cast<long>(off), e, std::strerror(e))));
        }
        if (static_cast<size_t>(got) != n)
            return fail(static_cast<int>(kxerror_set(
                err, KXFS_EREAD, "ERROR: short read of %zu bytes from device %s from address %ld (%zd bytes read)", n,
                device, static_cast<long>(off), got)));
    }

    if (block_size == 1024) {
        bit_array_shift(fs->bitmap, len, 1, 0);
        fs->bitmap[0] |= 1;
    }

    if (!inode_bitmap) {
        for (dgrp_t g = 0; g < groups; g++)
            if (ext2fs_bg_flags_test(efs, g, EXT2_BG_BLOCK_UNINIT))
                mark_uninit_group_metadata(efs, g, fs->bitmap, len, nblocks);
    }
    return 0;
}

#define KXFS_EXT_OPS(name)                                                                                          \
    KX_EXPORT int name##_fill_bitmap(kxfs_info *fs, const char *device, kxerror *err, uint8_t inode_bitmap) {       \
        return kxfs_ext_fill_bitmap(fs, device, err, inode_bitmap);                                                 \
    }                                                                                                               \
    KX_EXPORT void name##_free_bitmap(kxfs_info *fs) { kxfs_free_bitmap_common(fs); }                               \
    extern "C" __attribute__((visibility("default"))) const kxfs_vtable name##_vtable = {#name, name##_fill_bitmap, \
                                                                                         name##_free_bitmap};

KXFS_EXT_OPS(ext2)
KXFS_EXT_OPS(ext3)
KXFS_EXT_OPS(ext4)
