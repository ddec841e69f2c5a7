#pragma once
// Internal pieces of libkxpart shared by its units and reachable by the tests.
#include "kxpart.h"

#include <linux/blkpg.h>

#include <cstddef>
#include <vector>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "on-disk fields are stored as host integers");
static_assert(sizeof(kxpart_partition) == 9);
static_assert(offsetof(kxpart_partition, type) == 8);
static_assert(sizeof(kxpart_device) == 290);
static_assert(offsetof(kxpart_device, table_type) == 256);
static_assert(offsetof(kxpart_device, boot_index) == 260);
static_assert(offsetof(kxpart_device, swap_index) == 262);
static_assert(offsetof(kxpart_device, count) == 264);
static_assert(offsetof(kxpart_device, first_offset) == 266);
static_assert(offsetof(kxpart_device, partitions) == 274);
static_assert(offsetof(kxpart_device, log_callback) == 282);
static_assert(sizeof(kxpart_mbr_entry) == 16);
static_assert(offsetof(kxpart_mbr_entry, type) == 4);
static_assert(offsetof(kxpart_mbr_entry, start) == 8);
static_assert(offsetof(kxpart_mbr_entry, sectors) == 12);
static_assert(sizeof(kxpart_gpt_header) == 92);
static_assert(offsetof(kxpart_gpt_header, header_crc) == 16);
static_assert(offsetof(kxpart_gpt_header, current_lba) == 24);
static_assert(offsetof(kxpart_gpt_header, disk_guid) == 56);
static_assert(offsetof(kxpart_gpt_header, entries_lba) == 72);
static_assert(offsetof(kxpart_gpt_header, entries_crc) == 88);
static_assert(sizeof(kxpart_gpt_entry) == 128);
static_assert(offsetof(kxpart_gpt_entry, first_lba) == 32);
static_assert(offsetof(kxpart_gpt_entry, name) == 56);
static_assert(sizeof(struct blkpg_partition) == 152);
static_assert(BLKPG == 0x1269);

namespace kxpart {

constexpr size_t kMbrSize = 512;
constexpr size_t kMbrEntryOffset = 446;
constexpr unsigned kGptEntries = 128;
constexpr uint64_t kGptFirstUsable = 34;
constexpr uint64_t kGptAreaBlocks = 33;
constexpr uint64_t kMbr32Max = 0xFFFFFFFFu;
// Partition numbers the kernel gives out (DISK_MAX_PARTS is 256, numbers from 1).
constexpr int kKernelMaxPartitions = 255;

inline kxpart_mbr_entry *mbr_entry(uint8_t *sector, unsigned n /* 1..4 */) {
    return reinterpret_cast<kxpart_mbr_entry *>(sector + kMbrEntryOffset + (n - 1) * sizeof(kxpart_mbr_entry));
}

// Appends one kernel record to the context's sync storage; KXPART_ENOMEM
// when memory runs out.
int sync_append(kxpart_context *ctx, uint64_t start, uint64_t length, int position, const char *name);

// Copies at most CAP bytes of TEXT into a zeroed field of CAP bytes.
void copy_field(char *field, size_t cap, const char *text);

// MBR layout built in memory before anything is written.
struct MbrLayout {
    uint8_t mbr[kMbrSize];
    std::vector<kxpart_ebr> ebrs;
};
uint32_t mbr_gap(uint64_t first_offset, uint32_t block_size);
int build_mbr(kxpart_context *ctx, uint64_t first_offset, MbrLayout *layout);
int write_mbr_layout(kxpart_context *ctx, const MbrLayout &layout);
int write_logical_chain(int fd, const kxpart_ebr *ebrs, size_t count, uint32_t block_size, kxpart_log_fn log);

int build_gpt(kxpart_context *ctx, kxpart_gpt_record *record);

// Builds the table that map_device would write, without logging, writing or
// keeping anything, so that layout errors surface before the old table goes.
int dry_run(const kxpart_context &ctx);

} // namespace kxpart
