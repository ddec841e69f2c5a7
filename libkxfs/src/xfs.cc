// XFS: every block is used except the free extents listed in the leaves of
// each allocation group's by-block-number free-space B+tree.
#include "internal.h"
#include "xfs_format.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "kx/export.h"
#include "kx/fd.h"
#include "kx/io.h"

using kxfs::fail;

using namespace kxfs::xfs;

namespace {

// The alloc B+trees of a real file system are a few levels deep.
constexpr unsigned MAX_BTREE_LEVELS = 16;

// The low four bits of versionnum hold the format version, and from 5 on the longer header
// applies. For example, 0xB4A5 masked with 0x000F gives 5, so the header is 56 bytes; 0xB4A4 gives
// 4 and 16 bytes.
size_t header_len(const kx_xfs *ctx) {
    return (ctx->versionnum & VERSION_NUMBITS) >= VERSION_5 ? BTREE_SBLOCK_CRC_LEN : BTREE_SBLOCK_LEN;
}

// v & (v - 1) clears the lowest set bit, so 4096 & 4095 is 0 while 4097 & 4096 is not. Zero has no
// bit to clear and would pass the mask test, hence the separate check.
bool is_pow2(uint64_t v) { return v && !(v & (v - 1)); }

// Reads exactly LEN bytes; a short read counts as a failed one (EIO).
bool read_exact(int fd, void *buf, size_t len, uint64_t off) {
    ssize_t n = kxfs::pread_current(fd, buf, len, off);
    if (n < 0)
        return false;
    if (static_cast<size_t>(n) != len) {
        // A short read sets no errno, yet the callers print strerror(errno), so a cause is
        // supplied here.
        errno = EIO;
        return false;
    }
    return true;
}

// Must be called right after the failed read: errno is copied before other calls can change it.
// FMT has to take a size_t, a long, an int and a string, in that order.
int read_fail(kxerror *err, const char *fmt, size_t n, uint64_t off) {
    int e = errno;
    return fail(err, KXFS_EREAD, fmt, n, static_cast<long>(off), e, std::strerror(e));
}

} // namespace

// Fills ctx with the raw superblock and its decoded geometry. Until every check has passed, the
// descriptor belongs to the local unique_fd and ctx->fd stays -1, so a failed open leaves nothing
// for the caller to close.
KX_EXPORT int kx_xfs_open(kx_xfs *ctx, const char *device, kxerror *err) {
    if (!ctx || !device)
        return fail(err, KXFS_EINVAL, "ERROR: some arguments are not inited [%p, %p]",
                                            static_cast<void *>(ctx), static_cast<const void *>(device));
    std::memset(ctx, 0, sizeof *ctx);
    ctx->fd = -1;
    kx::unique_fd fd(kxfs::open_current(device));
    if (!fd) {
        int e = errno;
        return fail(err, KXFS_EOPEN, "ERROR: failed to open %s for reading [%d, %s]", device, e,
                                            std::strerror(e));
    }
    if (!read_exact(fd.get(), ctx->sb, sizeof ctx->sb, 0)) {
        int e = errno;
        return fail(err, KXFS_EREAD,
                                            "ERROR: failed to read %zu bytes from %s (xfs superblock) [%d, %s]",
                                            sizeof ctx->sb, device, e, std::strerror(e));
    }
    const dsb *sb = reinterpret_cast<const dsb *>(ctx->sb);
    if (be(sb->magicnum) != SB_MAGIC)
        return fail(err, KXFS_ECORRUPT, "ERROR: xfs sb magic number mismatched for device %s", device);
    ctx->agcount = be(sb->agcount);
    ctx->agblocks = be(sb->agblocks);
    ctx->sectsize = be(sb->sectsize);
    ctx->blocksize = be(sb->blocksize);
    ctx->dblocks = be(sb->dblocks);
    ctx->versionnum = be(sb->versionnum);

    // Geometry that every later offset is computed from; a damaged superblock
    // must not send the walk outside the groups it describes.
    const uint64_t groups_end = static_cast<uint64_t>(ctx->agcount) * ctx->agblocks;
    // The last group may be short but not empty: with 4 groups of 1000 blocks, dblocks must lie in
    // 3001 to 4000. The zero tests for blocksize and agcount come first because the later division
    // and subtraction depend on them. The final test keeps dblocks * blocksize within 64 bits, so
    // byte offsets computed later cannot wrap.
    if (!is_pow2(ctx->blocksize) || ctx->blocksize < 512 || ctx->blocksize > 65536 || !is_pow2(ctx->sectsize) ||
        ctx->sectsize < 512 || ctx->sectsize > 32768 || ctx->sectsize > ctx->blocksize || ctx->agcount == 0 ||
        ctx->agblocks < 2 || ctx->dblocks == 0 || ctx->dblocks > groups_end ||
        ctx->dblocks <= groups_end - ctx->agblocks || ctx->dblocks > (UINT64_MAX / ctx->blocksize))
        return fail(err, KXFS_ECORRUPT,
                                            "ERROR: xfs sb geometry is not sane for device %s (blocksize %u, sectsize "
                                            "%u, agblocks %u, agcount %u, dblocks %lu)",
                                            device, ctx->blocksize, ctx->sectsize, ctx->agblocks, ctx->agcount,
                                            static_cast<unsigned long>(ctx->dblocks));
    // A sound data device holds all of its blocks; this also bounds the
    // bitmap that a damaged dblocks would ask for.
    const uint64_t dev = kxfs::device_size(fd.get());
    // Dividing the device size avoids a large product; a 1 MiB device with 4096-byte blocks admits
    // at most 256 blocks. A reported size of 0 skips the comparison.
    if (dev && ctx->dblocks > dev / ctx->blocksize)
        return fail(err, KXFS_ECORRUPT,
                                            "ERROR: xfs file system of %lu blocks is larger than device %s (%lu bytes)",
                                            static_cast<unsigned long>(ctx->dblocks), device,
                                            static_cast<unsigned long>(dev));
    // From here ctx owns the descriptor, and the caller must hand it to kx_xfs_close.
    ctx->fd = fd.release();
    return 0;
}

KX_EXPORT int kx_xfs_close(kx_xfs *ctx) {
    if (!ctx)
        return -1;
    int rc = ::close(ctx->fd);
    // With -1 stored, a second close fails instead of hitting a descriptor number that has been
    // reused since.
    ctx->fd = -1;
    return rc;
}

// Reads only the block's header and decodes it to host order; the records or pointers behind it
// are left to fill_group, which knows the offset. OFFSET is in bytes from the start of the device.
int kx_xfs_read_bb(kx_xfs *ctx, kx_xfs_btree_block *bb, int64_t offset, kxerror *err) {
    if (!ctx || !bb)
        return fail(err, KXFS_EINVAL, "ERROR: some arguments are not inited in %s [%p, %p]",
                                            "kx_xfs_read_bb", static_cast<void *>(ctx), static_cast<void *>(bb));
    std::memset(bb, 0, sizeof *bb);
    const size_t hlen = header_len(ctx);
    if (!read_exact(ctx->fd, bb->raw, hlen, static_cast<uint64_t>(offset)))
        return read_fail(err, "ERROR: failed to read %zu bytes from xfs btree from address %ld [%d, %s]", hlen,
                         static_cast<uint64_t>(offset));
    const btree_sblock *h = reinterpret_cast<const btree_sblock *>(bb->raw);
    uint32_t magic = be(h->magic);
    if (magic != ABTB_MAGIC && magic != ABTB_CRC_MAGIC)
        return fail(err, KXFS_ECORRUPT, "ERROR: xfs btree magic number mismatched");
    bb->level = be(h->level);
    bb->numrecs = be(h->numrecs);
    uint32_t l = be(h->leftsib), r = be(h->rightsib);
    // Zero stands for "no sibling" from here on. It cannot clash with a real neighbour, because
    // block 0 of a group holds the group's headers and never a tree block.
    bb->leftsib = l == NULL_AGBLOCK ? 0 : l;
    bb->rightsib = r == NULL_AGBLOCK ? 0 : r;
    return 0;
}

namespace {

int damaged(kxerror *err, uint32_t ag, const char *what, uint64_t value) {
    return fail(err, KXFS_ECORRUPT,
                                        "ERROR: xfs free-space btree of allocation group %u is damaged (%s %lu)", ag,
                                        what, static_cast<unsigned long>(value));
}

// Clears the bits of one group's free extents. It follows the first child pointer of each node
// down to the leftmost leaf, then the right-sibling links across all leaves. The caller must have
// set the bitmap to all ones; recs is scratch space for cap records and is overwritten by each
// leaf.
int fill_group(kx_xfs *ctx, uint32_t ag, uint8_t *bitmap, size_t len, alloc_rec *recs, size_t cap, kxerror *err) {
    const uint64_t bs = ctx->blocksize;
    const uint64_t base = static_cast<uint64_t>(ag) * ctx->agblocks;
    // The last group may be shorter than agblocks.
    const uint64_t ag_len = ctx->dblocks - base < ctx->agblocks ? ctx->dblocks - base : ctx->agblocks;
    const size_t hlen = header_len(ctx);

    agf hdr;
    // The free-space header sits in the second sector of the group, behind the sector with the
    // superblock copy.
    const uint64_t agf_off = base * bs + ctx->sectsize;
    if (!read_exact(ctx->fd, &hdr, sizeof hdr, agf_off))
        return read_fail(err, "ERROR: failed to read %zu bytes from xfs volume from address %ld [%d, %s]", sizeof hdr,
                         agf_off);
    if (be(hdr.magicnum) != AGF_MAGIC)
        return fail(err, KXFS_ECORRUPT, "ERROR: xfs agf magic number mismatched");

    uint32_t root = be(hdr.bno_root);
    // Tree pointers are relative to the group. Zero would point at the headers, and a value from
    // ag_len on would leave the group or the file system.
    if (root == 0 || root >= ag_len)
        return damaged(err, ag, "root block", root);
    uint32_t here = root; // group-relative block of the node at node_off
    uint64_t node_off = (base + root) * bs;

    kx_xfs_btree_block bb;
    int rc = kx_xfs_read_bb(ctx, &bb, static_cast<int64_t>(node_off), err);
    if (rc)
        return rc;
    if (bb.level >= MAX_BTREE_LEVELS)
        return damaged(err, ag, "level", bb.level);

    // An inner node holds an array of 8-byte keys and then one of 4-byte pointers, 12 bytes per
    // entry. The pointers start after room for the maximum number of keys, not after those in use:
    // with 4096-byte blocks and a 56-byte header maxrecs is 336, and the first pointer lies at 56
    // + 336 * 8 = 2744.
    const size_t maxrecs = (bs - hlen) / 12;
    while (bb.level > 0) {
        unsigned level = bb.level;
        uint32_t ptr_be;
        const uint64_t ptr_off = node_off + hlen + maxrecs * sizeof(alloc_rec);
        if (!read_exact(ctx->fd, &ptr_be, sizeof ptr_be, ptr_off))
            return read_fail(err, "ERROR: failed to read %zu bytes from address %ld (xfs alloc ptr) [%d, %s]",
                             ALLOC_PTR_LEN, ptr_off);
        uint32_t ptr = be32toh(ptr_be);
        if (ptr == 0 || ptr >= ag_len)
            return damaged(err, ag, "child pointer", ptr);
        here = ptr;
        node_off = (base + here) * bs;
        if ((rc = kx_xfs_read_bb(ctx, &bb, static_cast<int64_t>(node_off), err)))
            return rc;
        // Levels strictly fall toward the leaves, so the descent ends.
        if (bb.level != level - 1)
            return damaged(err, ag, "child level", bb.level);
    }

    // The leaves list the free extents in ascending, non-overlapping order,
    // and only a lone root leaf may be empty: a sibling chain that loops back
    // breaks the order on its first repeated leaf, so the walk always ends.
    uint64_t next_start = 0;
    for (uint64_t leaves = 1;; leaves++) {
        // A sibling link is followed without knowing what it leads to, so each block reached is
        // checked to be a leaf before its content is read as records.
        if (bb.level != 0)
            return damaged(err, ag, "leaf level", bb.level);
        // Must precede the read below, which would otherwise run past the end of recs. A 4096-byte
        // block with a 56-byte header has room for 505 records.
        if (bb.numrecs > cap)
            return damaged(err, ag, "record count", bb.numrecs);
        if (bb.numrecs == 0 && (leaves > 1 || bb.rightsib != 0))
            return damaged(err, ag, "empty leaf at block", base + here);
        const size_t nbytes = static_cast<size_t>(bb.numrecs) * sizeof(alloc_rec);
        const uint64_t rec_off = node_off + hlen;
        if (nbytes && !read_exact(ctx->fd, recs, nbytes, rec_off)) {
            int e = errno;
            return fail(
                err, KXFS_EREAD, "ERROR: failed to read %zu bytes from address %ld (%d xfs alloc recs) [%d, %s]",
                nbytes, static_cast<long>(rec_off), static_cast<int>(bb.numrecs), e, std::strerror(e));
        }
        for (size_t i = 0; i < bb.numrecs; i++) {
            uint64_t start = be(recs[i].startblock), count = be(recs[i].blockcount);
            // The start is tested first so that ag_len - start cannot wrap. With ag_len 1000 and
            // start 990, a count of 10 passes and 11 is refused.
            if (count == 0 || start >= ag_len || count > ag_len - start)
                return damaged(err, ag, "free extent at block", base + start);
            // Extents that touch are accepted: after start 10 and count 5, next_start is 15, so a
            // following start of 15 passes and 14 does not. next_start is kept across leaves,
            // which makes the order hold over the whole chain.
            if (start < next_start)
                return damaged(err, ag, "free extent order at block", base + start);
            next_start = start + count;
            // The range is given by its first and last block, hence the - 1; the check for a zero
            // count above keeps the end from falling before the start.
            kxfs::unset_block_range(bitmap, len, base + start, base + start + count - 1);
        }
        if (bb.rightsib == 0)
            return 0;
        // Each leaf takes a block of its own, so a chain with as many leaves as the group has
        // blocks cannot be genuine.
        if (bb.rightsib >= ag_len || bb.rightsib == here || leaves >= ag_len)
            return damaged(err, ag, "right sibling", bb.rightsib);
        here = bb.rightsib;
        node_off = (base + here) * bs;
        if ((rc = kx_xfs_read_bb(ctx, &bb, static_cast<int64_t>(node_off), err)))
            return rc;
    }
}

} // namespace

// Needs a ctx from a successful kx_xfs_open and a bitmap of at least bitmap_bytes(dblocks) bytes.
// On failure the bitmap is left partly cleared and must not be used.
KX_EXPORT int kx_xfs_fill_bmap(kx_xfs *ctx, uint8_t *bitmap, kxerror *err) {
    if (!ctx || !bitmap)
        return fail(err, KXFS_EINVAL, "ERROR: some arguments are not inited [%p, %p]",
                                            static_cast<void *>(ctx), static_cast<void *>(bitmap));
    const size_t hlen = header_len(ctx);
    // Rounds the space behind the header down to whole records. The buffer is shared by all
    // groups, and asking for at least 1 byte below means that a null result can only be a failed
    // allocation.
    const size_t cap_bytes = (ctx->blocksize > hlen ? ctx->blocksize - hlen : 0) / sizeof(alloc_rec) * sizeof(alloc_rec);
    std::unique_ptr<alloc_rec, kx::free_deleter> recs(static_cast<alloc_rec *>(std::malloc(cap_bytes ? cap_bytes : 1)));
    if (!recs) {
        int e = errno;
        return fail(err, KXFS_ENOMEM, "ERROR: failed to allocate %zu bytes [%d, %s]", cap_bytes, e, std::strerror(e));
    }
    const size_t len = kxfs::bitmap_bytes(ctx->dblocks);
    // Every block starts as used and the groups only clear bits, so blocks that no free extent
    // names, such as metadata, remain marked.
    std::memset(bitmap, 0xFF, len);
    for (uint32_t ag = 0; ag < ctx->agcount; ag++) {
        int rc = fill_group(ctx, ag, bitmap, len, recs.get(), cap_bytes / sizeof(alloc_rec), err);
        if (rc)
            return rc;
    }
    return 0;
}

// On success fs owns the new bitmap, to be released with xfs_free_bitmap. If opening fails, fs is
// left untouched.
KX_EXPORT int xfs_fill_bitmap(kxfs_info *fs, const char *device, kxerror *err, uint8_t inode_bitmap) {
    (void)inode_bitmap;
    if (!fs || !device)
        return fail(err, KXFS_EINVAL, "ERROR: some arguments are not inited [%p, %p]",
                                            static_cast<void *>(fs), static_cast<const void *>(device));
    kx_xfs ctx;
    int rc = kx_xfs_open(&ctx, device, err);
    if (rc)
        return rc;
    fs->block_count = ctx.dblocks;
    fs->block_size = ctx.blocksize;
    const size_t len = kxfs::bitmap_bytes(ctx.dblocks);
    fs->bitmap = static_cast<uint8_t *>(std::malloc(len));
    if (!fs->bitmap) {
        int e = errno;
        rc = fail(err, KXFS_ENOMEM, "ERROR: failed to allocate %zu bytes for bitmap [%d, %s]",
                                          len, e, std::strerror(e));
    } else if ((rc = kx_xfs_fill_bmap(&ctx, fs->bitmap, err))) {
        xfs_free_bitmap(fs);
    }
    // Reached on success and on failure alike. The result of the close is dropped so that rc still
    // reports the outcome of the fill.
    kx_xfs_close(&ctx);
    return rc;
}

KX_EXPORT void xfs_free_bitmap(kxfs_info *fs) { kxfs_free_bitmap_common(fs); }

// A const object at namespace scope would normally be local to its file; extern "C" directly on
// the declaration gives it external linkage and an unmangled name.
extern "C" KX_EXPORT const kxfs_vtable xfs_vtable = {"xfs", xfs_fill_bitmap, xfs_free_bitmap};
