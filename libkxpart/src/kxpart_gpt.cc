// GUID partition table: protective MBR, primary header and entries at the
// start of the device, backup entries and header at its end.
#include "kxpart_internal.h"

#include "kx/export.h"
#include "kx/fd.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include <uuid/uuid.h>

namespace {

// Lays out a GUID partition table in memory and then writes it. map_gpt_device allocates a zeroed
// record, build_gpt fills in the protective MBR, the entries and both headers from the caller's
// partitions, and write_gpt_record puts the pieces on the device. The entries have to be final
// before the headers are made, because the primary header stores their checksum and the backup
// header starts as a copy of the primary. While building, each partition also goes to the
// context's sync list, so list and table describe the same extents. clean_gpt_record stands apart
// from this path and zeroes both table areas.
constexpr int kTypeSlots = 255;
constexpr int kIndexEfi = 2;
constexpr int kIndexLinux = 13;
constexpr int kIndexSwap = 15;

// Type GUID strings by MBR-derived index. The first three groups are in the
// on-disk (mixed-endian) order, so parsing them plainly yields the bytes GPT
// stores. Only the slots that the MBR type mapping reaches are filled; the
// others stay empty and do not parse.
struct TypeTable {
    const char *v[kTypeSlots];
    constexpr TypeTable() : v() {
        v[0] = "00000000-0000-0000-0000-000000000000";
        v[2] = "28732AC1-1FF8-D211-BA4B-00A0C93EC93B";
        v[3] = "48616821-4964-6F6E-744E-656564454649";
        v[6] = "A2A0D0EB-E5B9-3344-87C0-68B6B72699C7";
        v[8] = "A0609BAF-3114-624F-BC68-3311714A69AD";
        v[9] = "A4BB94DE-D106-404D-A16A-BFD50179D6AC";
        // Byte order by example: the type shown by tools as 0FC63DAF-8483-4772-8E79-3D69D8477DE4
        // has its first three groups reversed bytewise here, while the last two stay as they are.
        v[13] = "AF3DC60F-8384-7247-8E79-3D69D8477DE4";
        v[14] = "0F889DA1-FC05-3B4D-A006-743F0F84911E";
        v[15] = "6DFD5706-ABA4-C443-84E5-0933C84B4F4F";
        v[16] = "79D3D6E6-07F5-C244-A23C-238F2A3DF928";
        v[62] = "16E3C9E3-5C0B-B84D-817D-F92DF00215AE";
        v[66] = "CB7C7DCA-ED63-534C-861C-1742536059CC";
    }
};
constexpr TypeTable partition_guids;

// One entry per byte value, computed at compile time, so that calc_crc32 handles a byte with one
// lookup instead of eight shifts.
struct Crc32Table {
    uint32_t v[256];
    constexpr Crc32Table() : v() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            v[i] = c;
        }
    }
};
constexpr Crc32Table kCrcTable;

// The checksum covers the header with its own CRC field at zero, so the field is cleared first.
// Changing a header field afterwards makes the stored value stale until this runs again.
void zero_header_crc_and_sum(kxpart_gpt_header *h) {
    h->header_crc = 0;
    h->header_crc = calc_crc32(h, sizeof *h);
}

} // namespace

KX_EXPORT uint32_t calc_crc32(const void *data, size_t length) {
    // The early return agrees with the loop's own result for no bytes: the start value 0xFFFFFFFF
    // inverted is 0.
    if (length == 0)
        return 0;
    const auto *p = static_cast<const uint8_t *>(data);
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i)
        c = kCrcTable.v[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

// Index 0 means no mapping, both for type 0 and for a type not listed such as 0x0C; build_gpt then
// chooses by position. A new index needs a GUID in TypeTable and a name in get_part_name as well.
KX_EXPORT int mbr_part_type_to_gpt(uint8_t mbr_type) {
    switch (mbr_type) {
    case 0xEF: return 2;
    case 0x0A: return 3;
    case 0x07: return 6;
    case 0x42: return 8;
    case 0x27: return 9;
    case 0x83: return 13;
    case 0xFD: return 14;
    case 0x82: return 15;
    case 0x8E: return 16;
    case 0x23: return 62;
    case 0xE8: return 66;
    default: return 0;
    }
}

KX_EXPORT const char *get_part_name(int index) {
    switch (index) {
    case 2: return "EFI System";
    case 3: return "BIOS boot partition";
    case 6: return "Microsoft basic data";
    case 8: return "Windows LDM data";
    case 9: return "Windows RE";
    case 13: return "Linux filesystem";
    case 14: return "Linux RAID";
    case 15: return "Linux swap";
    case 16: return "Linux LVM";
    case 62: return "Microsoft reserved";
    case 66: return "Linux LUKS";
    default: return "Unused";
    }
}

KX_EXPORT uint8_t pchar_to_puint16(const char *text, uint16_t *buffer, size_t units) {
    std::memset(buffer, 0, units * sizeof(uint16_t));
    if (!text)
        return 0;
    size_t n = 0;
    for (; n < units && text[n]; ++n)
        buffer[n] = uint16_t(int16_t(static_cast<signed char>(text[n])));
    // The count is 8-bit: saturate, so that a long copy never reads as none.
    return uint8_t(n > 255 ? 255 : n);
}

// Returns the first LBA after the partition, or -1 with the entry untouched when the index has no
// type GUID. SIZE must reach one block, which build_gpt checks beforehand, and NAME must hold 36
// units because the whole field is copied. Example: 1 GiB in 512-byte blocks at LBA 34 is 2097152
// blocks, so last_lba is 2097185 and the result 2097186.
KX_EXPORT int64_t mk_gpt_partition(kxpart_gpt_entry *entry, uint64_t size, uint32_t block_size, uint64_t first_lba,
                                   int type_index, const uint16_t *name) {
    if (type_index < 0 || type_index >= kTypeSlots)
        return -1;
    const char *type = partition_guids.v[type_index];
    uuid_t parsed;
    if (!type || uuid_parse(type, parsed) != 0)
        return -1;
    uint64_t blocks = size / block_size;
    std::memset(entry, 0, sizeof *entry);
    std::memcpy(entry->type_guid, parsed, 16);
    uuid_t unique;
    uuid_generate(unique);
    std::memcpy(entry->unique_guid, unique, 16);
    entry->first_lba = first_lba;
    entry->last_lba = first_lba + blocks - 1;
    entry->attributes = 0;
    if (name)
        std::memcpy(entry->name, name, sizeof entry->name);
    return int64_t(first_lba + blocks);
}

KX_EXPORT void create_main_gpt(kxpart_gpt_header *h, uint64_t n, const kxpart_gpt_entry *entries,
                               uint32_t entry_count, kxpart_log_fn log) {
    std::memset(h, 0, sizeof *h);
    std::memcpy(h->signature, "EFI PART", 8);
    h->revision = 0x00010000;
    h->header_size = sizeof *h;
    h->reserved = 0;
    log_event(log, "revision=%lu, header size=%xh, device size=%lu", (unsigned long)h->revision,
              (unsigned)h->header_size, (unsigned long)n);
    h->current_lba = 1;
    h->backup_lba = n - 1;
    h->first_usable_lba = kxpart::kGptFirstUsable;
    // The last block holds the backup header and the 32 before it are kept for the backup entries,
    // so with n = 6291456 the last usable LBA is 6291422.
    h->last_usable_lba = n - kxpart::kGptFirstUsable;
    uuid_t disk;
    uuid_generate(disk);
    std::memcpy(h->disk_guid, disk, 16);
    h->entries_lba = 2;
    h->entry_count = entry_count;
    h->entry_size = sizeof(kxpart_gpt_entry);
    // The checksum runs over the whole array, unused zeroed slots included, so it must match what
    // write_part_list later stores.
    h->entries_crc = calc_crc32(entries, size_t(entry_count) * sizeof(kxpart_gpt_entry));
    log_event(log, "Num of partitions=%d, part entry size=%lu, partitions crc=%lu", int(h->entry_count),
              (unsigned long)h->entry_size, (unsigned long)h->entries_crc);
    zero_header_crc_and_sum(h);
    log_event(log, "gpt header crc=%lu", (unsigned long)h->header_crc);
}

KX_EXPORT void create_backup_gpt(kxpart_gpt_record *r, uint64_t n) {
    // The copy carries over the disk GUID, the usable range and the entry checksum. Only the
    // fields that tell where things lie change, and they force a new header CRC.
    r->backup = r->primary;
    r->backup.current_lba = n - 1;
    r->backup.backup_lba = 1;
    r->backup.entries_lba = n - kxpart::kGptAreaBlocks;
    zero_header_crc_and_sum(&r->backup);
}

KX_EXPORT void init_gpt_headers(kxpart_gpt_record *r, uint64_t n, kxpart_log_fn log) {
    create_main_gpt(&r->primary, n, r->entries, kxpart::kGptEntries, log);
    create_backup_gpt(r, n);
    log_event(log, "Main GPT header curr_lba=%lu", (unsigned long)r->primary.current_lba);
    log_event(log, "Backup GPT header curr_lba=%lu", (unsigned long)r->backup.current_lba);
}

KX_EXPORT int write_gpt_header(int fd, const kxpart_gpt_header *h, uint64_t lba, uint32_t block_size) {
    std::unique_ptr<uint8_t, kx::free_deleter> sector(static_cast<uint8_t *>(std::calloc(1, block_size)));
    // A block smaller than the 92-byte header is refused here, before the copy could run past the
    // buffer.
    if (!sector || block_size < sizeof *h)
        return KXPART_EWRITE;
    std::memcpy(sector.get(), h, sizeof *h);
    return write_to_device(fd, sector.get(), block_size, lba * block_size);
}

KX_EXPORT int write_part_list(int fd, const kxpart_gpt_entry *entries, uint32_t count, uint64_t lba,
                              uint32_t block_size) {
    return write_to_device(fd, entries, size_t(count) * sizeof(kxpart_gpt_entry), lba * block_size);
}

KX_EXPORT int write_gpt_record(int fd, const kxpart_gpt_record *r, uint64_t n, uint32_t block_size,
                               kxpart_log_fn log) {
    // The chain stops at the first failure, and whatever was written before it stays on the
    // device.
    if (write_mbr(fd, r->protective_mbr, 0, log) != KXPART_OK ||
        write_gpt_header(fd, &r->primary, 1, block_size) != KXPART_OK ||
        write_gpt_header(fd, &r->backup, n - 1, block_size) != KXPART_OK ||
        write_part_list(fd, r->entries, kxpart::kGptEntries, 2, block_size) != KXPART_OK ||
        write_part_list(fd, r->entries, kxpart::kGptEntries, n - kxpart::kGptAreaBlocks, block_size) != KXPART_OK)
        return KXPART_EWRITE;
    log_event(log, "finished writing gpt");
    return KXPART_OK;
}

KX_EXPORT int clean_gpt_record(int fd, uint64_t n, uint32_t block_size) {
    // A device of fewer than 34 blocks holds neither area whole: what lies
    // behind the MBR is zeroed instead, rather than failing a write past the end.
    const uint64_t blocks = n > kxpart::kGptAreaBlocks ? kxpart::kGptAreaBlocks : n > 1 ? n - 1 : 0;
    if (blocks == 0)
        return KXPART_OK;
    size_t bytes = size_t(blocks) * block_size;
    std::unique_ptr<uint8_t, kx::free_deleter> zeros(static_cast<uint8_t *>(std::calloc(1, bytes)));
    if (!zeros)
        return KXPART_EWRITE;
    // Starts at LBA 1, so the MBR block is left alone.
    if (write_to_device(fd, zeros.get(), bytes, uint64_t(block_size)) != KXPART_OK)
        return KXPART_EWRITE;
    // On a device of 34 to 66 blocks the two ranges overlap, and the shared blocks are simply
    // zeroed twice.
    return write_to_device(fd, zeros.get(), bytes, (n - blocks) * block_size);
}

namespace kxpart {

// Fills the record without writing to the device. A failure partway leaves the sync records of the
// earlier partitions on the context's list.
int build_gpt(kxpart_context *ctx, kxpart_gpt_record *r) {
    const kxpart_device *dev = ctx->device;
    const uint32_t bs = ctx->block_size;
    const uint64_t n = ctx->device_blocks;
    if (dev->count > kGptEntries)
        return KXPART_ETOOMANY;
    // Partitions stay within the usable LBAs, between the primary and the
    // backup areas; a device without one usable LBA takes no GPT.
    if (n < kGptFirstUsable + kGptAreaBlocks + 1)
        return KXPART_ENOFIT;
    const uint64_t last_usable = n - kGptFirstUsable;

    // The protective MBR has one 0xEE entry from sector 1 over the rest of the device, capped at
    // what its 32-bit count can hold.
    create_mbr(r->protective_mbr);
    (void)mk_partition(mbr_entry(r->protective_mbr, 1), 0, 1, 0xEE, n - 1 > kMbr32Max ? kMbr32Max : n - 1);
    std::memset(r->entries, 0, sizeof r->entries);

    uint64_t next = kGptFirstUsable;
    for (unsigned i = 0; i < dev->count; ++i) {
        const kxpart_partition &p = dev->partitions[i];
        int index = mbr_part_type_to_gpt(p.type);
        // The caller's type wins if it maps. Otherwise swap is tested before boot, so a partition
        // named by both indexes becomes swap.
        if (index == 0)
            index = i == dev->swap_index ? kIndexSwap : i == dev->boot_index ? kIndexEfi : kIndexLinux;
        const char *name = get_part_name(index);
        log_event(ctx->log, "Creating partition size=%lu, mbr type=%x, gpt type='%s'", (unsigned long)p.size,
                  unsigned(p.type), name);
        uint16_t name16[36];
        if (pchar_to_puint16(name, name16, 36) == 0)
            return KXPART_EGPTENTRY;
        uint64_t blocks = p.size / bs;
        // An entry below one block would end before it starts.
        if (blocks == 0)
            return KXPART_EBELOWBLOCK;
        // NEXT is at most last_usable + 1, because each accepted partition passed this same test,
        // so the subtraction cannot wrap. With the space used up it yields 0 and any further
        // partition is refused.
        if (blocks > last_usable - next + 1)
            return KXPART_ENOFIT;
        int64_t after = mk_gpt_partition(&r->entries[i], p.size, bs, next, index, name16);
        if (after < 0)
            return KXPART_EGPTENTRY;
        // Whole blocks are announced, as in the table entry; a remainder of p.size below one block
        // is dropped from both.
        int rc = sync_append(ctx, next * bs, blocks * bs, int(i), name);
        if (rc != KXPART_OK)
            return rc;
        next = uint64_t(after);
    }
    // Has to follow the loop, since the headers checksum the finished entries.
    init_gpt_headers(r, n, ctx->log);
    return KXPART_OK;
}

} // namespace kxpart

KX_EXPORT int map_gpt_device(kxpart_context *ctx) {
    if (!ctx || !ctx->device)
        return KXPART_ENORECORD;
    std::unique_ptr<kxpart_gpt_record, kx::free_deleter> r(
        static_cast<kxpart_gpt_record *>(std::calloc(1, sizeof(kxpart_gpt_record))));
    if (!r)
        return KXPART_ENOMEM;
    // The layout is complete before the first write, so a refused one leaves the device as it was.
    int rc = kxpart::build_gpt(ctx, r.get());
    if (rc != KXPART_OK)
        return rc;
    return write_gpt_record(ctx->fd, r.get(), ctx->device_blocks, ctx->block_size, ctx->log);
}
