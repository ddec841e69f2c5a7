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

using kxfs::fail;

namespace {

struct ext_handle {
    ext2_filsys fs = nullptr;
    ~ext_handle() {
        if (fs)
            ext2fs_close(fs);
    }
};

// What the steps of one build share.
struct ext_build {
    ext2_filsys efs = nullptr;
    const char *device = nullptr;
    kxerror *err = nullptr;
    int fd = -1;
    uint32_t block_size = 0;
    uint64_t nblocks = 0;
    uint8_t *bitmap = nullptr;
    size_t len = 0;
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

// One group's on-disk bitmap: N bytes at block LOC, read in full.
int read_group_bitmap(const ext_build &b, dgrp_t g, blk64_t loc, uint8_t *dest, size_t n) {
    if (loc == 0 || loc >= b.nblocks)
        return fail(b.err, KXFS_ECORRUPT,
                    "ERROR: bitmap of group %u lies outside the filesystem (block %llu) on device %s",
                    static_cast<unsigned>(g), static_cast<unsigned long long>(loc), b.device);
    const uint64_t off = static_cast<uint64_t>(loc) * b.block_size;
    ssize_t got = kxfs::pread_current(b.fd, dest, n, off);
    if (got < 0) {
        int e = errno;
        return fail(b.err, KXFS_EREAD, "ERROR: failed to read %zu bytes from device %s from address %ld [%d, %s]", n,
                    b.device, static_cast<long>(off), e, std::strerror(e));
    }
    if (static_cast<size_t>(got) != n)
        return fail(b.err, KXFS_EREAD,
                    "ERROR: short read of %zu bytes from device %s from address %ld (%zd bytes read)", n, b.device,
                    static_cast<long>(off), got);
    return 0;
}

// Metadata that BLOCK_UNINIT groups keep although their bitmaps are never written.
void mark_uninit_groups(const ext_build &b) {
    for (dgrp_t g = 0; g < b.efs->group_desc_count; g++)
        if (ext2fs_bg_flags_test(b.efs, g, EXT2_BG_BLOCK_UNINIT))
            mark_uninit_group_metadata(b.efs, g, b.bitmap, b.len, b.nblocks);
}

// The plain layout: each group's bitmap bytes are copied in place, bit for
// bit (block bits, or inode bits in inode mode).
int fill_groups(const ext_build &b, bool inode_bitmap) {
    ext2_filsys efs = b.efs;
    const uint64_t per_group = inode_bitmap ? efs->super->s_inodes_per_group : efs->super->s_blocks_per_group;
    const size_t group_bytes = static_cast<size_t>(per_group / 8);
    for (dgrp_t g = 0; g < efs->group_desc_count; g++) {
        const size_t dest = static_cast<size_t>(g) * group_bytes;
        if (dest >= b.len)
            break;
        const size_t n = group_bytes < b.len - dest ? group_bytes : b.len - dest;
        if (ext2fs_bg_flags_test(efs, g, EXT2_BG_BLOCK_UNINIT)) {
            std::memset(b.bitmap + dest, 0, n);
            continue;
        }
        blk64_t loc = inode_bitmap ? ext2fs_inode_bitmap_loc(efs, g) : ext2fs_block_bitmap_loc(efs, g);
        if (int rc = read_group_bitmap(b, g, loc, b.bitmap + dest, n))
            return rc;
    }
    // The bitmaps of a 1 KiB-block file system begin at block 1: after the
    // shift bit i stands for block i, and block 0 counts as used.
    if (b.block_size == 1024) {
        bit_array_shift(b.bitmap, b.len, 1, 0);
        b.bitmap[0] |= 1;
    }
    if (!inode_bitmap)
        mark_uninit_groups(b);
    return 0;
}

// With bigalloc a bitmap bit stands for a cluster of blocks, and the groups'
// bitmaps are shorter than blocks per group / 8: copying them as block bits
// would mark the wrong blocks. Each cluster bit becomes the bits of its
// blocks instead; such a file system starts at block 0, so no shift follows.
int fill_cluster_groups(const ext_build &b) {
    ext2_filsys efs = b.efs;
    const unsigned ratio_bits = efs->cluster_ratio_bits;
    const uint64_t cpg = efs->super->s_clusters_per_group;
    const size_t cbytes = static_cast<size_t>(cpg / 8);
    const uint64_t ratio = 1ull << ratio_bits;
    if (cpg == 0 || cbytes > b.block_size || efs->super->s_first_data_block != 0 ||
        efs->super->s_blocks_per_group != cpg << ratio_bits)
        return fail(b.err, KXFS_ECORRUPT,
                    "ERROR: cluster geometry of filesystem %s is not sane (%lu clusters per group)", b.device,
                    static_cast<unsigned long>(cpg));
    std::unique_ptr<uint8_t, kx::free_deleter> cbuf(static_cast<uint8_t *>(std::malloc(cbytes ? cbytes : 1)));
    if (!cbuf) {
        int e = errno;
        return fail(b.err, KXFS_ENOMEM, "ERROR: failed to allocate memory %zu bytes for ext2 bitmap [%d, %s]", cbytes,
                    e, std::strerror(e));
    }
    for (dgrp_t g = 0; g < efs->group_desc_count; g++) {
        const uint64_t gstart = static_cast<uint64_t>(g) * efs->super->s_blocks_per_group;
        if (gstart >= b.nblocks)
            break;
        if (ext2fs_bg_flags_test(efs, g, EXT2_BG_BLOCK_UNINIT))
            continue; // stays 0; its metadata is marked below
        if (int rc = read_group_bitmap(b, g, ext2fs_block_bitmap_loc(efs, g), cbuf.get(), cbytes))
            return rc;
        for (uint64_t c = 0; c < cpg; c++) {
            const uint64_t first = gstart + (c << ratio_bits);
            if (first >= b.nblocks)
                break;
            if (!kxfs::test_bit(cbuf.get(), c))
                continue;
            const uint64_t last = first + ratio - 1 < b.nblocks ? first + ratio - 1 : b.nblocks - 1;
            kxfs::set_block_range(b.bitmap, b.len, first, last);
        }
    }
    mark_uninit_groups(b);
    return 0;
}

} // namespace

int kxfs_ext_fill_bitmap(kxfs_info *fs, const char *device, kxerror *err, uint8_t inode_bitmap) {
    if (!fs || !device)
        return fail(err, KXFS_EINVAL, "ERROR: some arguments are not inited [%p, %p]", static_cast<void *>(fs),
                    static_cast<const void *>(device));
    // libext2fs reads through the page cache: let it find the device's blocks.
    kxfs::drop_cached(device);
    ext_handle h;
    errcode_t ec = ext2fs_open(device, EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &h.fs);
    if (ec) {
        h.fs = nullptr;
        return fail(err, KXFS_EOPEN, "ERROR: failed to open filesystem %s [%lu]", device,
                    static_cast<unsigned long>(ec));
    }
    ext_build b;
    b.efs = h.fs;
    b.device = device;
    b.err = err;
    b.block_size = h.fs->blocksize;
    b.nblocks = ext2fs_blocks_count(h.fs->super);
    const uint64_t nbits = inode_bitmap ? h.fs->super->s_inodes_count : b.nblocks;
    fs->block_size = b.block_size;
    fs->block_count = nbits;

    kx::unique_fd fd(kxfs::open_current(device));
    if (!fd) {
        int e = errno;
        return fail(err, KXFS_EOPEN, "ERROR: failed to open block device %s for bitmap reading [%d, %s]", device, e,
                    std::strerror(e));
    }
    b.fd = fd.get();
    // A file system that claims more blocks than its device holds (a cut
    // image, a damaged superblock) would be listed and copied past the end.
    const uint64_t dev = kxfs::device_size(b.fd);
    if (dev && b.nblocks > dev / b.block_size)
        return fail(err, KXFS_ECORRUPT, "ERROR: ext file system of %lu blocks of %u bytes is larger than device %s (%lu bytes)",
                    static_cast<unsigned long>(b.nblocks), b.block_size, device, static_cast<unsigned long>(dev));

    b.len = kxfs::bitmap_bytes(nbits);
    // Zeroed so that bytes the groups do not cover read as free, never as garbage.
    fs->bitmap = static_cast<uint8_t *>(std::calloc(b.len ? b.len : 1, 1));
    if (!fs->bitmap) {
        int e = errno;
        return fail(err, KXFS_ENOMEM, "ERROR: failed to allocate memory %zu bytes for ext2 bitmap [%d, %s]", b.len, e,
                    std::strerror(e));
    }
    b.bitmap = fs->bitmap;
    const int rc = !inode_bitmap && h.fs->cluster_ratio_bits ? fill_cluster_groups(b) : fill_groups(b, inode_bitmap);
    if (rc)
        kxfs_free_bitmap_common(fs);
    // The descriptor closes before the libext2fs handle.
    fd.reset();
    return rc;
}

#define KXFS_EXT_OPS(name)                                                                                          \
    KX_EXPORT int name##_fill_bitmap(kxfs_info *fs, const char *device, kxerror *err, uint8_t inode_bitmap) {       \
        return kxfs_ext_fill_bitmap(fs, device, err, inode_bitmap);                                                 \
    }                                                                                                               \
    KX_EXPORT void name##_free_bitmap(kxfs_info *fs) { kxfs_free_bitmap_common(fs); }                               \
    extern "C" KX_EXPORT const kxfs_vtable name##_vtable = {#name, name##_fill_bitmap, name##_free_bitmap};

KXFS_EXT_OPS(ext2)
KXFS_EXT_OPS(ext3)
KXFS_EXT_OPS(ext4)
