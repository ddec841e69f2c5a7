// On-disk Btrfs structures that the block map reads. All integers little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <endian.h>

namespace kxfs::btrfs {

constexpr uint64_t SUPER_OFFSET = 65536;
constexpr char SUPER_MAGIC[8] = {'_', 'B', 'H', 'R', 'f', 'S', '_', 'M'};
constexpr uint32_t SUPER_INFO_SIZE = 4096;
// Superblock mirrors besides the primary one at SUPER_OFFSET.
constexpr uint64_t SUPER_MIRRORS[] = {64ull << 20, 256ull << 30};
constexpr size_t SYS_CHUNK_ARRAY_SIZE = 2048;
constexpr unsigned MAX_LEVEL = 8;

constexpr uint8_t EXTENT_DATA_KEY = 108;
constexpr uint8_t ROOT_ITEM_KEY = 132;
constexpr uint8_t EXTENT_ITEM_KEY = 168;
constexpr uint8_t METADATA_ITEM_KEY = 169;
constexpr uint8_t CHUNK_ITEM_KEY = 228;
constexpr uint64_t EXTENT_TREE_OBJECTID = 2;

// Chunk profile bits of the chunk type.
constexpr uint64_t BLOCK_GROUP_RAID0 = 1ull << 3;
constexpr uint64_t BLOCK_GROUP_RAID1 = 1ull << 4;
constexpr uint64_t BLOCK_GROUP_DUP = 1ull << 5;
constexpr uint64_t BLOCK_GROUP_RAID10 = 1ull << 6;
constexpr uint64_t BLOCK_GROUP_RAID5 = 1ull << 7;
constexpr uint64_t BLOCK_GROUP_RAID6 = 1ull << 8;

struct __attribute__((packed)) disk_key {
    uint64_t objectid;
    uint8_t type;
    uint64_t offset;
};
static_assert(sizeof(disk_key) == 17);

struct __attribute__((packed)) dev_item {
    uint64_t devid;
    uint64_t total_bytes;
    uint64_t bytes_used;
    uint32_t io_align;
    uint32_t io_width;
    uint32_t sector_size;
    uint64_t type;
    uint64_t generation;
    uint64_t start_offset;
    uint32_t dev_group;
    uint8_t seek_speed;
    uint8_t bandwidth;
    uint8_t uuid[16];
    uint8_t fsid[16];
};
static_assert(sizeof(dev_item) == 98);

// The superblock up to and including its backup roots.
struct __attribute__((packed)) super_block {
    uint8_t csum[32];
    uint8_t fsid[16];
    uint64_t bytenr;
    uint64_t flags;
    char magic[8];
    uint64_t generation;
    uint64_t root;
    uint64_t chunk_root;
    uint64_t log_root;
    uint64_t log_root_transid;
    uint64_t total_bytes;
    uint64_t bytes_used;
    uint64_t root_dir_objectid;
    uint64_t num_devices;
    uint32_t sectorsize;
    uint32_t nodesize;
    uint32_t leafsize;
    uint32_t stripesize;
    uint32_t sys_chunk_array_size;
    uint64_t chunk_root_generation;
    uint64_t compat_flags;
    uint64_t compat_ro_flags;
    uint64_t incompat_flags;
    uint16_t csum_type;
    uint8_t root_level;
    uint8_t chunk_root_level;
    uint8_t log_root_level;
    dev_item dev;
    char label[256];
    uint64_t cache_generation;
    uint64_t uuid_tree_generation;
    uint8_t metadata_uuid[16];
    uint64_t nr_global_roots;
    uint64_t reserved[27];
    uint8_t sys_chunk_array[SYS_CHUNK_ARRAY_SIZE];
    uint8_t super_roots[4 * 168];
};
static_assert(sizeof(super_block) == 3531);
static_assert(offsetof(super_block, bytenr) == 48 && offsetof(super_block, magic) == 64);
static_assert(offsetof(super_block, root) == 80 && offsetof(super_block, chunk_root) == 88);
static_assert(offsetof(super_block, total_bytes) == 112 && offsetof(super_block, sectorsize) == 144);
static_assert(offsetof(super_block, nodesize) == 148 && offsetof(super_block, leafsize) == 152);
static_assert(offsetof(super_block, sys_chunk_array_size) == 160);
static_assert(offsetof(super_block, root_level) == 198 && offsetof(super_block, chunk_root_level) == 199);
static_assert(offsetof(super_block, dev) == 201 && offsetof(super_block, sys_chunk_array) == 811);

struct __attribute__((packed)) header {
    uint8_t csum[32];
    uint8_t fsid[16];
    uint64_t bytenr;
    uint64_t flags;
    uint8_t chunk_tree_uuid[16];
    uint64_t generation;
    uint64_t owner;
    uint32_t nritems;
    uint8_t level;
};
static_assert(sizeof(header) == 101);
static_assert(offsetof(header, nritems) == 96 && offsetof(header, level) == 100);

struct __attribute__((packed)) item {
    disk_key key;
    uint32_t offset; // data offset from the end of the header
    uint32_t size;
};
static_assert(sizeof(item) == 25);

struct __attribute__((packed)) key_ptr {
    disk_key key;
    uint64_t blockptr;
    uint64_t generation;
};
static_assert(sizeof(key_ptr) == 33);

struct __attribute__((packed)) stripe {
    uint64_t devid;
    uint64_t offset;
    uint8_t dev_uuid[16];
};
static_assert(sizeof(stripe) == 32);

struct __attribute__((packed)) chunk {
    uint64_t length;
    uint64_t owner;
    uint64_t stripe_len;
    uint64_t type;
    uint32_t io_align;
    uint32_t io_width;
    uint32_t sector_size;
    uint16_t num_stripes;
    uint16_t sub_stripes;
    stripe stripe0;
};
static_assert(sizeof(chunk) == 80);
static_assert(offsetof(chunk, num_stripes) == 44 && offsetof(chunk, stripe0) == 48);
static_assert(offsetof(chunk, stripe0) + offsetof(stripe, offset) == 56);
constexpr size_t CHUNK_STRIPES_OFFSET = offsetof(chunk, stripe0);

// The part of a root item that is used; older items end after the level.
constexpr size_t ROOT_ITEM_SIZE = 439;
constexpr size_t ROOT_ITEM_BYTENR = 176;
constexpr size_t ROOT_ITEM_LEVEL = 238;
constexpr size_t ROOT_ITEM_MIN_SIZE = ROOT_ITEM_LEVEL + 1;

// File extent item: type at 20; regular and preallocated extents name their
// disk range (logical address and length) at 21 and 29.
constexpr size_t FILE_EXTENT_TYPE = 20;
constexpr size_t FILE_EXTENT_DISK_BYTENR = 21;
constexpr size_t FILE_EXTENT_DISK_BYTES = 29;
constexpr size_t FILE_EXTENT_SIZE = 53;
constexpr uint8_t FILE_EXTENT_REG = 1;
constexpr uint8_t FILE_EXTENT_PREALLOC = 2;

// A little-endian field in host order. The field is taken by value: a
// reference to a member of a packed record may be misaligned.
template <typename T> inline T le(T v) {
    if constexpr (sizeof(T) == 1)
        return v;
    else if constexpr (sizeof(T) == 2)
        return static_cast<T>(le16toh(v));
    else if constexpr (sizeof(T) == 4)
        return static_cast<T>(le32toh(v));
    else
        return static_cast<T>(le64toh(v));
}

// Bytes of a chunk item with its stripes; callers check the count first.
size_t btrfs_chunk_item_size(uint16_t num_stripes);

} // namespace kxfs::btrfs
