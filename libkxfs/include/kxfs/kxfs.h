/* Used-block bitmaps of ext2/3/4, XFS and Btrfs file systems.
 *
 * Every function that takes a kxerror fills it on failure with the code it
 * returns and a message beginning "ERROR: "; after a failed system call the
 * message ends in "[errno, text]". The caller owns the error record and the
 * kxfs_info record; the library keeps no state between calls. Devices are
 * read as they are at the time of the call (block devices with direct I/O). */
#ifndef KXFS_KXFS_H
#define KXFS_KXFS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Marks the library's exports; the same definition as the other public headers'. */
#ifndef KX_EXPORT
#define KX_EXPORT __attribute__((visibility("default")))
#endif

enum {
    KXFS_OK = 0,
    KXFS_ENOMEM = 1,    /* allocation or search-tree insertion failed */
    KXFS_EINVAL = 2,    /* a required pointer argument is NULL */
    KXFS_ENOTAG = 3,    /* a required blkid tag is missing */
    KXFS_EOPEN = 4,     /* device or file system could not be opened */
    KXFS_EREAD = 5,     /* a read failed */
    KXFS_EUNSUPP = 6,   /* no implementation for the file-system type */
    KXFS_ECORRUPT = 8,  /* an on-disk structure is not what it must be */
};

#define KXERROR_MESSAGE_SIZE 256

typedef struct kxerror {
    uint32_t code;
    char message[KXERROR_MESSAGE_SIZE];
} kxerror;

struct kxfs_vtable;

/* The acquired file system. Strings are allocated by the library and the
 * bitmap with malloc; kxfs_destroy releases them all. Bitmap: block i is bit
 * (i mod 8) of byte (i div 8), 1 = used, ceil(block_count / 8) bytes. */
typedef struct kxfs_info {
    char *type;
    char *label;
    char *uuid;
    uint32_t block_size;
    uint64_t block_count;
    uint8_t *bitmap;
    const struct kxfs_vtable *vtable;
} kxfs_info;

/* Per-type operations; fill_bitmap sets block_size, block_count and bitmap
 * and returns 0, or a code with bitmap left NULL and every descriptor it
 * opened closed. free_bitmap frees the bitmap and sets it to NULL. */
typedef struct kxfs_vtable {
    const char *name;
    int (*fill_bitmap)(kxfs_info *fs, const char *device, kxerror *err, uint8_t inode_bitmap);
    void (*free_bitmap)(kxfs_info *fs);
} kxfs_vtable;

KX_EXPORT extern const kxfs_vtable ext2_vtable;
KX_EXPORT extern const kxfs_vtable ext3_vtable;
KX_EXPORT extern const kxfs_vtable ext4_vtable;
KX_EXPORT extern const kxfs_vtable xfs_vtable;
KX_EXPORT extern const kxfs_vtable btrfs_vtable;

/* Frame */
/* The interface version: 3. */
KX_EXPORT unsigned int kxfs_api_version(void);
/* Fills FS for DEVICE (block device or image): the TYPE, UUID and LABEL
 * tags, then (unless TAGS_ONLY) the bitmap of the type's builder; with
 * INODE_BITMAP the ext family maps inodes instead of blocks. Returns the
 * code stored in ERR (a private record when ERR is NULL). On failure FS
 * holds nothing and is not destroyed. */
KX_EXPORT int kxfs_acquire_v3(kxfs_info *fs, const char *device, uint8_t tags_only, uint8_t inode_bitmap,
                             kxerror *err);
/* kxfs_acquire_v3 with INODE_BITMAP 0. */
KX_EXPORT int kxfs_acquire_v2(kxfs_info *fs, const char *device, uint8_t tags_only, kxerror *err);
/* kxfs_acquire_v2 with a private error record: only the code is returned. */
KX_EXPORT int kxfs_acquire(kxfs_info *fs, const char *device, uint8_t tags_only);
/* Frees the bitmap (through the type's table), label, type and uuid of a
 * successfully acquired FS; returns 2 for NULL, else 0. */
KX_EXPORT int kxfs_destroy(kxfs_info *fs);
/* Stores CODE and the formatted message (cut at 255 characters) in ERR
 * when it is not NULL; returns CODE. */
KX_EXPORT unsigned int kxerror_set(kxerror *err, unsigned int code, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
/* Shifts the NBYTES-byte bit array BUF in place by NBITS (mod 8 * NBYTES):
 * direction 0 toward higher bitmap positions, 1 toward lower, 2 and 3 as a
 * big-endian number toward higher and lower significance. Returns BUF. */
KX_EXPORT uint8_t *bit_array_shift(uint8_t *buf, size_t nbytes, size_t nbits, unsigned int direction);
/* Writes the lowest 8 * NBYTES (at most 64) bits of VALUE into BUF as '0'
 * and '1', most significant first, NUL-terminated; returns BUF. */
KX_EXPORT char *byte_bits_str(uint64_t value, size_t nbytes, char *buf);

/* ext2, ext3, ext4: geometry from libext2fs, each group's bitmap read from
 * the device; the fill_bitmap and free_bitmap operations of the tables. */
KX_EXPORT int ext2_fill_bitmap(kxfs_info *fs, const char *device, kxerror *err, uint8_t inode_bitmap);
KX_EXPORT void ext2_free_bitmap(kxfs_info *fs);
KX_EXPORT int ext3_fill_bitmap(kxfs_info *fs, const char *device, kxerror *err, uint8_t inode_bitmap);
KX_EXPORT void ext3_free_bitmap(kxfs_info *fs);
KX_EXPORT int ext4_fill_bitmap(kxfs_info *fs, const char *device, kxerror *err, uint8_t inode_bitmap);
KX_EXPORT void ext4_free_bitmap(kxfs_info *fs);

/* XFS */
#define KX_XFS_SB_READ_SIZE 208
#define KX_XFS_BTREE_HDR_MAX 56

typedef struct kx_xfs {
    uint8_t sb[KX_XFS_SB_READ_SIZE];
    int fd;
    uint32_t agcount;
    uint32_t agblocks;
    uint16_t sectsize;
    uint32_t blocksize;
    uint64_t dblocks;
    uint16_t versionnum;
} kx_xfs;

typedef struct kx_xfs_btree_block {
    uint8_t raw[KX_XFS_BTREE_HDR_MAX];
    uint16_t level;
    uint16_t numrecs;
    uint32_t leftsib;
    uint32_t rightsib;
} kx_xfs_btree_block;

/* XFS: every block used except the free extents of each allocation group's
 * by-block-number free-space tree. kx_xfs_open checks the superblock and
 * keeps the descriptor open in CTX until kx_xfs_close (which returns the
 * close's result, -1 for NULL); kx_xfs_fill_bmap fills a caller's bitmap of
 * ceil(dblocks / 8) bytes. */
KX_EXPORT int xfs_fill_bitmap(kxfs_info *fs, const char *device, kxerror *err, uint8_t inode_bitmap);
KX_EXPORT void xfs_free_bitmap(kxfs_info *fs);
KX_EXPORT int kx_xfs_open(kx_xfs *ctx, const char *device, kxerror *err);
KX_EXPORT int kx_xfs_close(kx_xfs *ctx);
KX_EXPORT int kx_xfs_fill_bmap(kx_xfs *ctx, uint8_t *bitmap, kxerror *err);

/* Btrfs */
#define KX_BTRFS_SB_READ_SIZE 3531

/* One chunk mapping of the address tree. */
typedef struct kx_btrfs_chunk_map {
    uint64_t logical;
    uint64_t physical;
    uint64_t length;
} kx_btrfs_chunk_map;

/* Btrfs: blocks covered by the extent tree's items (through the first
 * stripe of each chunk), the first MiB, superblock mirrors and further
 * copies on this device. read_superblock reads and checks 3531 bytes at
 * 64 KiB; read_node hands out a node buffer (u32 size, then the block) that
 * the caller frees with free; the address tree (void *root, NULL when empty)
 * maps logical to device offsets, an unmapped address maps to itself, and
 * free_address_tree releases it; debug_print_tree prints it to standard
 * output; reserve_start_mb marks the first MiB of a bitmap used. */
KX_EXPORT int btrfs_fill_bitmap(kxfs_info *fs, const char *device, kxerror *err, uint8_t inode_bitmap);
KX_EXPORT void btrfs_free_bitmap(kxfs_info *fs);
KX_EXPORT int read_superblock(int fd, uint8_t *buf, kxerror *err);
KX_EXPORT int read_node(int fd, uint8_t **node, uint64_t logical, uint32_t node_size, void *tree, kxerror *err);
KX_EXPORT int insert_chunk(void **tree, uint64_t logical, uint64_t physical, uint64_t length, kxerror *err);
KX_EXPORT uint64_t logical_to_physical(void *tree, uint64_t logical);
KX_EXPORT void free_address_tree(void **tree);
KX_EXPORT void debug_print_tree(void *tree);
KX_EXPORT void reserve_start_mb(uint8_t *bitmap, uint32_t block_size);

#ifdef __cplusplus
}
#endif

#endif
