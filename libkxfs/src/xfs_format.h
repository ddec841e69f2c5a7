// On-disk XFS structures that the block map reads. All integers big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <endian.h>

namespace kxfs::xfs {

constexpr uint32_t SB_MAGIC = 0x58465342;       // "XFSB"
constexpr uint32_t AGF_MAGIC = 0x58414746;      // "XAGF"
constexpr uint32_t ABTB_MAGIC = 0x41425442;     // "ABTB", by-block-number free-space tree, v4
constexpr uint32_t ABTB_CRC_MAGIC = 0x41423342; // "AB3B", the same with checksums, v5
constexpr uint32_t NULL_AGBLOCK = 0xFFFFFFFFu;
constexpr uint16_t VERSION_NUMBITS = 0x000F;
constexpr uint16_t VERSION_5 = 5;

// The first 208 bytes of the primary superblock.
struct __attribute__((packed)) dsb {
    uint32_t magicnum;
    uint32_t blocksize;
    uint64_t dblocks;
    uint64_t rblocks;
    uint64_t rextents;
    uint8_t uuid[16];
    uint64_t logstart;
    uint64_t rootino;
    uint64_t rbmino;
    uint64_t rsumino;
    uint32_t rextsize;
    uint32_t agblocks;
    uint32_t agcount;
    uint32_t rbmblocks;
    uint32_t logblocks;
    uint16_t versionnum;
    uint16_t sectsize;
    uint16_t inodesize;
    uint16_t inopblock;
    char fname[12];
    uint8_t blocklog;
    uint8_t sectlog;
    uint8_t inodelog;
    uint8_t inopblog;
    uint8_t agblklog;
    uint8_t rextslog;
    uint8_t inprogress;
    uint8_t imax_pct;
    uint64_t icount;
    uint64_t ifree;
    uint64_t fdblocks;
    uint64_t frextents;
    uint64_t uquotino;
    uint64_t gquotino;
    uint16_t qflags;
    uint8_t flags;
    uint8_t shared_vn;
    uint32_t inoalignmt;
    uint32_t unit;
    uint32_t width;
    uint8_t dirblklog;
    uint8_t logsectlog;
    uint16_t logsectsize;
    uint32_t logsunit;
    uint32_t features2;
    uint32_t bad_features2;
};
static_assert(sizeof(dsb) == 208);
static_assert(offsetof(dsb, blocksize) == 4 && offsetof(dsb, dblocks) == 8);
static_assert(offsetof(dsb, agblocks) == 84 && offsetof(dsb, agcount) == 88);
static_assert(offsetof(dsb, versionnum) == 100 && offsetof(dsb, sectsize) == 102);

// The first 64 bytes of an allocation group's free-space header.
struct __attribute__((packed)) agf {
    uint32_t magicnum;
    uint32_t versionnum;
    uint32_t seqno;
    uint32_t length;
    uint32_t bno_root;
    uint32_t cnt_root;
    uint32_t rmap_root;
    uint32_t bno_level;
    uint32_t cnt_level;
    uint32_t rmap_level;
    uint32_t flfirst;
    uint32_t fllast;
    uint32_t flcount;
    uint32_t freeblks;
    uint32_t longest;
    uint32_t btreeblks;
};
static_assert(sizeof(agf) == 64);
static_assert(offsetof(agf, length) == 12 && offsetof(agf, bno_root) == 16);

// Short-form B+tree block header; the v5 tail follows the v4 part.
struct __attribute__((packed)) btree_sblock {
    uint32_t magic;
    uint16_t level;
    uint16_t numrecs;
    uint32_t leftsib;
    uint32_t rightsib;
    // version 5 only
    uint64_t blkno;
    uint64_t lsn;
    uint8_t uuid[16];
    uint32_t owner;
    uint32_t crc;
};
constexpr size_t BTREE_SBLOCK_LEN = 16;
constexpr size_t BTREE_SBLOCK_CRC_LEN = 56;
static_assert(sizeof(btree_sblock) == BTREE_SBLOCK_CRC_LEN);
static_assert(offsetof(btree_sblock, level) == 4 && offsetof(btree_sblock, numrecs) == 6);
static_assert(offsetof(btree_sblock, leftsib) == 8 && offsetof(btree_sblock, rightsib) == 12);
static_assert(offsetof(btree_sblock, blkno) == BTREE_SBLOCK_LEN);

// A free-space record and a key: start block and block count, group-relative.
struct __attribute__((packed)) alloc_rec {
    uint32_t startblock;
    uint32_t blockcount;
};
static_assert(sizeof(alloc_rec) == 8);
constexpr size_t ALLOC_PTR_LEN = 4;

// A big-endian field in host order. The field is taken by value: a
// reference to a member of a packed record may be misaligned.
template <typename T> inline T be(T v) {
    if constexpr (sizeof(T) == 2)
        return static_cast<T>(be16toh(v));
    else if constexpr (sizeof(T) == 4)
        return static_cast<T>(be32toh(v));
    else
        return static_cast<T>(be64toh(v));
}

} // namespace kxfs::xfs
