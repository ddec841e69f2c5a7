// MBR with up to three primaries, an extended partition to the end of the
// device and a chain of extended boot records, one per logical partition.
#include "kxpart_internal.h"

#include "kx/export.h"
#include "kx/fd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Builds an MBR table in memory and then writes it. map_mbr_device calls build_mbr, which checks
// types, sizes and limits, fills the MBR sector and the boot records of an MbrLayout and adds the
// partitions to the context's sync list; write_mbr_layout runs only once that has succeeded. Up to
// four partitions become primaries. From five on, the first three are primaries, the fourth entry
// is the extended partition and the rest are logicals, each behind a boot record of its own that
// links to the next.
constexpr uint8_t kTypeExtended = 0x05;
constexpr uint8_t kTypeExtendedLba = 0x0F;
constexpr uint8_t kTypeExtendedLinux = 0x85;
constexpr uint8_t kTypeGptProtective = 0xEE;
constexpr uint8_t kTypeSwap = 0x82;
constexpr uint8_t kTypeLinux = 0x83;
constexpr uint32_t kSectorsPerCylinder = 255 * 63;
constexpr uint64_t kLastChsSector = 4112830;   // 0x3EC1BE

} // namespace

// The second byte shares its bits: the low six are the sector, the top two are bits 8 and 9 of the
// cylinder. FE FF FF thus reads as head 254, sector 63, cylinder 1023. A null output pointer skips
// that value.
KX_EXPORT void chs_to_enc(const uint8_t chs[3], uint8_t *head, uint8_t *sector, uint16_t *cylinder) {
    if (head)
        *head = chs[0];
    if (sector)
        *sector = chs[1] & 0x3F;
    if (cylinder)
        *cylinder = uint16_t(((chs[1] & 0xC0) << 2) | chs[2]);
}

KX_EXPORT void enc_to_chs(uint8_t head, uint8_t sector, uint16_t cylinder, uint8_t chs[3]) {
    chs[0] = head;
    // Cylinder 300 is 0x12C, so with sector 5 this byte becomes 0x45 and the next one 0x2C. Only
    // ten cylinder bits fit.
    chs[1] = uint8_t((sector & 0x3F) + ((cylinder >> 8) << 6));
    chs[2] = uint8_t(cylinder & 0xFF);
}

KX_EXPORT uint32_t chs_to_lba(uint16_t cylinder, uint8_t head, uint8_t sector) {
    // Sectors count from 1, hence the final subtraction: cylinder 0, head 32, sector 33 gives 32 *
    // 63 + 33 - 1 = 2048.
    return (uint32_t(cylinder) * 255 + head) * 63 + sector - 1;
}

KX_EXPORT void lba_to_chs(uint64_t lba, uint8_t chs[3]) {
    if (lba > kLastChsSector) {
        chs[0] = 0xFE;
        chs[1] = 0xFF;
        chs[2] = 0xFF;
        return;
    }
    uint32_t n = uint32_t(lba);
    // For LBA 2048 the cylinder is 0, the head 2048 / 63 = 32 and the sector 32 + 1 = 33, stored
    // as 20 21 00.
    uint16_t c = uint16_t(n / kSectorsPerCylinder);
    uint8_t h = uint8_t((n % kSectorsPerCylinder) / 63);
    uint8_t s = uint8_t((n % kSectorsPerCylinder) % 63 + 1);
    enc_to_chs(h, s, c, chs);
}

KX_EXPORT int create_mbr(uint8_t *mbr) {
    std::memset(mbr, 0, kxpart::kMbrSize);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    return 0;
}

// Returns where the next partition may start. For type 0x05 that is the entry's own start, because
// the logicals lie inside it. START and SECTORS are cut to 32 bits, so callers check or cap them
// first.
KX_EXPORT uint64_t mk_partition(kxpart_mbr_entry *entry, int bootable, uint64_t start, uint8_t type,
                                uint64_t sectors) {
    std::memset(entry, 0, sizeof *entry);
    if (bootable)
        entry->status |= 0x80;
    entry->type = type;
    lba_to_chs(start, entry->chs_start);
    lba_to_chs(start + sectors, entry->chs_end);
    // Packed little-endian fields; this library is built for little-endian hosts only.
    entry->start = uint32_t(start);
    entry->sectors = uint32_t(sectors);
    return type == kTypeExtended ? start : start + sectors;
}

// Fills the boot record at ebr_sector and links it from the previous one. The partition's start is
// relative to its own boot record, but the link is relative to the extended partition: a record at
// 8392704 with the extended start at 6293504 is linked as 2099200. The result is the sector for
// the next boot record.
KX_EXPORT uint64_t mk_logical_partition(kxpart_ebr *ebr, kxpart_ebr *previous, uint64_t ebr_sector,
                                        uint8_t type, uint64_t sectors, uint64_t extended_start, uint32_t gap) {
    create_mbr(ebr->sector);
    ebr->lba = ebr_sector;
    (void)mk_partition(kxpart::mbr_entry(ebr->sector, 1), 0, gap, type, sectors);
    // The first logical has no predecessor; the extended entry in the MBR leads to it.
    if (previous)
        (void)mk_partition(kxpart::mbr_entry(previous->sector, 2), 0, ebr_sector - extended_start,
                           kTypeExtended, gap + sectors);
    return ebr_sector + gap + sectors;
}

KX_EXPORT int write_mbr(int fd, const uint8_t *mbr, uint64_t offset, kxpart_log_fn log) {
    log_event(log, "Size of MBR = %u, part_entry= %u, chs_addr = %u", 512u, 16u, 3u);
    return write_to_device(fd, mbr, kxpart::kMbrSize, offset);
}

KX_EXPORT int write_logicals(int fd, const kxpart_ebr *ebrs, uint8_t count, uint32_t block_size,
                             kxpart_log_fn log) {
    return kxpart::write_logical_chain(fd, ebrs, count, block_size, log);
}

KX_EXPORT int clean_mbr_record(int fd, uint32_t block_size) {
    std::unique_ptr<uint8_t, kx::free_deleter> zeros(static_cast<uint8_t *>(std::calloc(1, block_size)));
    if (!zeros)
        return KXPART_EWRITE;
    return write_to_device(fd, zeros.get(), block_size, 0);
}

KX_EXPORT int read_mbr(int fd, uint8_t *mbr, uint64_t offset) {
    return read_from_device(fd, mbr, kxpart::kMbrSize, offset) == KXPART_OK ? KXPART_OK : KXPART_EREAD;
}

KX_EXPORT void print_chs(const char *, const uint8_t *) {}

KX_EXPORT void print_partition_info(const kxpart_mbr_entry *entry) {
    if (!entry)
        return;
    print_chs("Start chs", entry->chs_start);
    print_chs("End chs", entry->chs_end);
}

namespace kxpart {

// The quotient is used only from 4 to 2047 blocks, otherwise the gap is 2048. So 1 MiB gives 256
// with 4096-byte blocks, while 1024 bytes with 512-byte blocks gives 2 and falls back to 2048.
uint32_t mbr_gap(uint64_t first_offset, uint32_t block_size) {
    uint32_t q = uint32_t(first_offset / block_size);
    return q >= 4 && q <= 2047 ? q : 2048;
}

int write_logical_chain(int fd, const kxpart_ebr *ebrs, size_t count, uint32_t block_size, kxpart_log_fn log) {
    for (size_t k = 0; k < count; ++k) {
        log_event(log, "Writing logical %d to sect %llu;  block_size = %u", int(k),
                  (unsigned long long)ebrs[k].lba, block_size);
        // The record's lba is absolute and in device blocks, but 512 bytes are written whatever
        // the block size.
        if (write_to_device(fd, ebrs[k].sector, kMbrSize, ebrs[k].lba * block_size) != KXPART_OK)
            return KXPART_EWRITE;
    }
    return KXPART_OK;
}

// Fills LAYOUT and the sync list without writing to the device. On an error both may be partly
// filled.
int build_mbr(kxpart_context *ctx, uint64_t first_offset, MbrLayout *layout) {
    const kxpart_device *dev = ctx->device;
    const uint32_t bs = ctx->block_size;
    const uint64_t device = ctx->device_blocks;
    const unsigned count = dev->count;
    const bool extended = count > 4;
    const uint32_t gap = mbr_gap(first_offset, bs);
    // The last logical is number count + 1; the kernel numbers up to 255.
    if (extended && count + 1 > kKernelMaxPartitions)
        return KXPART_EPARTNO;
    // The kernel's parser follows an extended type as a link of the logical
    // chain and takes an MBR with a 0xEE entry for a GPT's protective one: a
    // partition of such a type, registered here, would vanish at the next
    // read of the table, and the logicals after it with it.
    for (unsigned c = 0; c < count; ++c) {
        const uint8_t t = dev->partitions[c].type;
        // 0xEE matters only in the MBR's own slots, which the caller's first three partitions take
        // when there are logicals and up to four otherwise.
        if (t == kTypeExtended || t == kTypeExtendedLba || t == kTypeExtendedLinux ||
            (t == kTypeGptProtective && c < (extended ? 3u : 4u)))
            return KXPART_EMBRTYPE;
    }

    // Work list: the caller's entries, with the extended partition after the
    // third when the rest must become logical partitions.
    struct Work {
        uint64_t size;
        uint8_t type;
        int caller;   // index in the caller's array, -1 for the extended entry
    };
    std::vector<Work> work;
    try {
        work.reserve(count + 1);
        for (unsigned c = 0; c < count; ++c) {
            // The size of 512 is a placeholder that keeps the zero-size test in the loop below
            // from stopping here; the real extent is worked out when the item is reached.
            if (extended && c == 3)
                work.push_back({512, kTypeExtended, -1});
            work.push_back({dev->partitions[c].size, dev->partitions[c].type, int(c)});
        }
        layout->ebrs.assign(extended ? count - 3 : 0, kxpart_ebr{});
    } catch (const std::bad_alloc &) {
        return KXPART_ENOMEM;
    }

    uint64_t next = gap;
    uint64_t ext_start = 0;
    log_event(ctx->log, "Size of ext partition = %lu", 512ul);
    create_mbr(layout->mbr);
    log_event(ctx->log, "Creating Partition table");

    for (size_t i = 0; i < work.size(); ++i) {
        Work &w = work[i];
        if (w.size == 0)
            break;
        uint8_t type = w.type;
        // swap_index is compared with the caller's index, which differs from the work position
        // once the extended item is in the list.
        if (type == 0)
            type = w.caller == int(dev->swap_index) ? kTypeSwap : kTypeLinux;
        // The boot flag goes by work position instead: with logicals, index 3 marks the extended
        // entry.
        const bool boot = i == dev->boot_index;

        if (i < 4 && type != kTypeExtended) {
            uint64_t sectors = w.size / bs;
            if (sectors == 0)
                return KXPART_EBELOWBLOCK;
            // Testing NEXT first keeps the subtraction from wrapping, and comparing with the
            // remainder avoids a sum that could overflow.
            if (next > device || sectors > device - next)
                return KXPART_ENOFIT;
            if (next > kMbr32Max || sectors > kMbr32Max)
                return KXPART_ERANGE32;
            uint64_t start = next;
            next = mk_partition(mbr_entry(layout->mbr, unsigned(i) + 1), boot, start, type, sectors);
            // The kernel gets the extent the table describes, whole blocks only.
            int rc = sync_append(ctx, start * bs, sectors * bs, int(i), nullptr);
            if (rc != KXPART_OK)
                return rc;
        } else if (i < 4) {
            ext_start = next;
            if (ext_start > kMbr32Max || ext_start >= device)
                return KXPART_ERANGE32;
            // Beyond 2^32 sectors the extended partition ends where an entry can still reach.
            uint64_t sectors = device - next;
            if (sectors > kMbr32Max)
                sectors = kMbr32Max;
            w.size = sectors * bs;
            // For the extended type NEXT stays at the entry's start, so the first boot record
            // lands on the extended partition's first sector.
            next = mk_partition(mbr_entry(layout->mbr, unsigned(i) + 1), boot, next, kTypeExtended, sectors);
        } else {
            size_t k = i - 4;
            uint64_t sectors = w.size / bs;
            if (sectors == 0) {
                errno = EINVAL;
                std::perror("ERROR: logical partition have zero size");
                return KXPART_EBELOWBLOCK;
            }
            uint64_t ebr_sector = next;
            // The tests rely on their order: each one ensures that the subtraction in the next
            // cannot go below zero.
            if (ebr_sector > device || sectors > device - ebr_sector || gap > device - ebr_sector - sectors)
                return KXPART_ENOFIT;
            uint64_t end = ebr_sector + gap + sectors;
            // Links count from the extended start in 32-bit fields, so the distance to the
            // partition's end is limited, not just its size.
            if (sectors > kMbr32Max || end - ext_start > kMbr32Max)
                return KXPART_ERANGE32;
            next = mk_logical_partition(&layout->ebrs[k], k ? &layout->ebrs[k - 1] : nullptr, ebr_sector, type,
                                        sectors, ext_start, gap);
            if (type != kTypeExtended) {
                // The announced extent begins after the gap. Work index 4, the first logical,
                // becomes number 5, since the extended entry holds number 4.
                int rc = sync_append(ctx, (ebr_sector + gap) * bs, sectors * bs, int(i), nullptr);
                if (rc != KXPART_OK)
                    return rc;
            }
        }
    }
    return KXPART_OK;
}

int write_mbr_layout(kxpart_context *ctx, const MbrLayout &layout) {
    if (write_mbr(ctx->fd, layout.mbr, 0, ctx->log) != KXPART_OK)
        return KXPART_EWRITE;
    return write_logical_chain(ctx->fd, layout.ebrs.data(), layout.ebrs.size(), ctx->block_size, ctx->log);
}

} // namespace kxpart

KX_EXPORT int map_mbr_device(kxpart_context *ctx, uint64_t first_offset) {
    if (!ctx || !ctx->device)
        return KXPART_ENORECORD;
    kxpart::MbrLayout layout;
    int rc = kxpart::build_mbr(ctx, first_offset, &layout);
    if (rc != KXPART_OK)
        return rc;
    return kxpart::write_mbr_layout(ctx, layout);
}
