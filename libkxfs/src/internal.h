// Internal interface of libkxfs shared by the builders, the tests and the fuzzers.
#pragma once

#include "kxfs/kxfs.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace kxfs {

// A violated precondition: prints like assert() does, then aborts. Kept in
// release builds, since a write past a bitmap is worse than a stop.
[[noreturn]] void check_failed(const char *text, const char *unit, unsigned line, const char *func);

#define KXFS_CHECK(cond, unit, func)                                                               \
    do {                                                                                           \
        if (!(cond))                                                                               \
            ::kxfs::check_failed(#cond, unit, __LINE__, func);                                      \
    } while (0)

// A bit position within a bitmap: byte index and bit 0..7 within it.
struct bit_pos {
    size_t byte;
    unsigned bit;
};

inline bit_pos pos_of(uint64_t index) { return bit_pos{static_cast<size_t>(index / 8), static_cast<unsigned>(index % 8)}; }

// Inclusive ranges; preconditions are checked and abort with the unit's name.
void set_bits(uint8_t *bm, const bit_pos *begin, const bit_pos *end, size_t len);
void unset_bits(uint8_t *bm, const bit_pos *begin, const bit_pos *end, size_t len);
void set_nbits(uint8_t *byte, unsigned n, unsigned start_bit);
void unset_nbits(uint8_t *byte, unsigned n, unsigned f);

// Block-index forms used by the builders: blocks first..last inclusive,
// which the caller has already bounded by the bitmap's block count.
void set_block_range(uint8_t *bm, size_t len, uint64_t first, uint64_t last);
void unset_block_range(uint8_t *bm, size_t len, uint64_t first, uint64_t last);

inline bool test_bit(const uint8_t *bm, uint64_t i) { return (bm[i / 8] >> (i % 8)) & 1u; }

// Bytes of a bitmap of N bits.
inline size_t bitmap_bytes(uint64_t nbits) { return static_cast<size_t>((nbits + 7) / 8); }

// PATH opened read-only without waiting for a FIFO's writer (O_NONBLOCK may
// stay set); a regular file under another's lease is opened once the lease
// is broken, as any other reader opens it. The descriptor or -1 with errno.
int open_nonblocking(const char *path);

// Size of what FD opens (regular file or block device), or 0 when unknown.
uint64_t device_size(int fd);

// Reads of what is on the device now, not what its page cache kept from an
// earlier read (device.cc). open_current opens PATH read-only (block devices
// for direct I/O) and returns the descriptor or -1 with errno set;
// pread_current reads LEN bytes at OFF from any descriptor, fewer only at the
// end of the device, -1 with errno on failure; drop_cached drops the cached
// pages of a block device before a reader that only reads buffered.
int open_current(const char *path);
ssize_t pread_current(int fd, void *buf, size_t len, uint64_t off);
void drop_cached(const char *path);

// Every failure path reports through fail(): it fills ERR (when not null)
// as kxerror_set does and returns CODE as the int that the builders return.
// Messages after a failed system call end in "[%d, %s]" (errno, its text).
int fail(kxerror *err, unsigned code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

kxerror *private_error(kxerror *err, kxerror *priv);

} // namespace kxfs

// Shared ext2/3/4 builder.
int kxfs_ext_fill_bitmap(kxfs_info *fs, const char *device, kxerror *err, uint8_t inode_bitmap);
void kxfs_free_bitmap_common(kxfs_info *fs);

// XFS internals.
int kx_xfs_read_bb(kx_xfs *ctx, kx_xfs_btree_block *bb, int64_t offset, kxerror *err);

// Btrfs internals. A walk state carries what the recursive walks share.
struct kx_btrfs_walk;
int read_safe(int fd, void *buf, uint32_t len, uint64_t offset, kxerror *err);
