// The MBR and GPT builders on image files, read back by sfdisk and sgdisk.
#include "part_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kxpart_test;

namespace {


// Runs the MBR and GPT builders on image files and compares raw bytes at known offsets, the sync
// records left in the context, and what sfdisk or sgdisk reads back. Some tests call the builders
// through an ImageContext, whose block size and device size can be set freely; others go through
// map_device with a Request to see that a refusal leaves the old table alone. Record and records
// turn the kernel records into values that compare and print. LogSink keeps its lines between
// calls, so tests that compare them clear it first.
struct Record {
    long long start, length;
    int pno;
    std::string name;
    bool operator==(const Record &) const = default;
};

// GoogleTest uses this operator to print the records when a comparison fails.
std::ostream &operator<<(std::ostream &os, const Record &r) {
    return os << "{" << r.start << ", " << r.length << ", " << r.pno << ", " << r.name << "}";
}

std::vector<Record> records(const list_node *l) {
    std::vector<Record> out;
    for (; l; l = l->next) {
        auto *p = static_cast<const blkpg_partition *>(l->data);
        // strnlen bounds the name by the 64-byte field, which has no terminator when a name fills
        // it.
        out.push_back({p->start, p->length, p->pno, std::string(p->volname, strnlen(p->volname, 64))});
    }
    return out;
}

bool all_zero(const std::string &path, uint64_t off, size_t len) {
    std::string s = pread_string(path, off, len);
    // The length is compared too, since a short read would otherwise pass for zeros.
    return s.size() == len && s.find_first_not_of('\0') == std::string::npos;
}

// The worked example: five partitions of 1 GiB with the first at 1 MiB.
TEST(KxpartMbrLayout, FiveGigabytePartitionsWithLogicals) {
    std::vector<kxpart_partition> five(5, {GiB, 0});
    ImageContext ic(6 * GiB, 512, KXPART_TABLE_MBR, five, 1 * MiB);
    // 99 names none of the five, so each partition of type 0 comes out as 0x83.
    ic.req.dev.swap_index = 99;
    LogSink::lines().clear();
    ASSERT_EQ(map_mbr_device(&ic.ctx, 1 * MiB), 0);
    const uint64_t n = 6 * GiB / 512;

    // The four entries start at 446, 462, 478 and 494; within an entry the type is at 4, the start
    // at 8 and the sector count at 12.
    std::string mbr = pread_string(ic.image, 0, 512);
    EXPECT_EQ(uint8_t(mbr[510]), 0x55);
    EXPECT_EQ(uint8_t(mbr[511]), 0xAA);
    EXPECT_EQ(uint8_t(mbr[446]), 0x80);          // boot_index 0
    EXPECT_EQ(uint8_t(mbr[462]), 0x00);
    EXPECT_EQ(uint8_t(mbr[446 + 4]), 0x83);
    EXPECT_EQ(le32(mbr, 446 + 8), 2048u);
    EXPECT_EQ(std::string(mbr, 447, 3), std::string("\x20\x21\x00", 3));
    // 1 GiB is 2097152 sectors, so the starts run 2048, 2099200, 4196352, and the extended
    // partition begins at 6293504.
    EXPECT_EQ(le32(mbr, 462 + 8), 2099200u);
    EXPECT_EQ(le32(mbr, 478 + 8), 4196352u);
    EXPECT_EQ(uint8_t(mbr[494 + 4]), 0x05);
    EXPECT_EQ(le32(mbr, 494 + 8), 6293504u);
    EXPECT_EQ(le32(mbr, 494 + 12), n - 6293504);

    // The first boot record sits on the extended partition's first sector, and its start of 2048
    // counts from there.
    std::string ebr0 = pread_string(ic.image, 6293504ull * 512, 512);
    EXPECT_EQ(le32(ebr0, 446 + 8), 2048u);
    EXPECT_EQ(le32(ebr0, 446 + 12), 2097152u);
    EXPECT_EQ(uint8_t(ebr0[446]), 0x00);
    EXPECT_EQ(uint8_t(ebr0[462 + 4]), 0x05);
    // The link leads to 8392704, given as its distance from 6293504. Length and distance are the
    // same number because both are one gap plus one partition, 2048 + 2097152.
    EXPECT_EQ(le32(ebr0, 462 + 8), 2099200u);
    EXPECT_EQ(le32(ebr0, 462 + 12), 2099200u);
    EXPECT_EQ(ebr0.substr(478, 32), std::string(32, '\0'));
    EXPECT_EQ(ebr0.substr(510), "\x55\xAA");
    std::string ebr1 = pread_string(ic.image, 8392704ull * 512, 512);
    EXPECT_EQ(le32(ebr1, 446 + 8), 2048u);
    // The last boot record has no link, so its entries two to four are all zero.
    EXPECT_EQ(ebr1.substr(462, 48), std::string(48, '\0'));

    // Number 4 is absent because the extended partition is not announced. The logicals start one
    // gap behind their boot records: 6293504 + 2048 = 6295552 and 8392704 + 2048 = 8394752.
    EXPECT_EQ(records(ic.ctx.sync),
              (std::vector<Record>{{2048ll * 512, (long long)GiB, 1, ""},
                                   {2099200ll * 512, (long long)GiB, 2, ""},
                                   {4196352ll * 512, (long long)GiB, 3, ""},
                                   {6295552ll * 512, (long long)GiB, 5, ""},
                                   {8394752ll * 512, (long long)GiB, 6, ""}}));

    KX_REQUIRE_TOOL("sfdisk");
    EXPECT_EQ(sfdisk_json(ic.image), (std::vector<SfPart>{{2048, 2097152, "83", true},
                                                         {2099200, 2097152, "83"},
                                                         {4196352, 2097152, "83"},
                                                         {6293504, n - 6293504, "5"},
                                                         {6295552, 2097152, "83"},
                                                         {8394752, 2097152, "83"}}));
    kxtest::RunResult v = kxtest::run({"sfdisk", "--verify", ic.image});
    EXPECT_EQ(v.status, 0) << v.out << v.err;

    // The order shows that the layout is finished before the first write: the two builder messages
    // come ahead of the MBR line, and the boot records follow it.
    std::vector<std::string> want = {
        "Size of ext partition = 512",
        "Creating Partition table",
        "Size of MBR = 512, part_entry= 16, chs_addr = 3",
        "Writing logical 0 to sect 6293504;  block_size = 512",
        "Writing logical 1 to sect 8392704;  block_size = 512",
    };
    EXPECT_EQ(LogSink::lines(), want);
}

TEST(KxpartMbrLayout, FourPrimariesBackToBack) {
    std::vector<kxpart_partition> four = {{100 * MiB, 0}, {50 * MiB, 0x07}, {MiB, 0x82}, {10 * MiB, 0}};
    ImageContext ic(256 * MiB, 512, KXPART_TABLE_MBR, four, 0);
    ic.req.dev.boot_index = 2;
    // Turns the fourth partition, of type 0, into swap. The third is 0x82 by its own type, so both
    // ways to a swap partition appear here.
    ic.req.dev.swap_index = 3;
    ASSERT_EQ(map_mbr_device(&ic.ctx, 0), 0);
    // Each start is the previous start plus its sectors: 2048 + 204800 = 206848, then + 102400 =
    // 309248, then + 2048 = 311296.
    EXPECT_EQ(records(ic.ctx.sync), (std::vector<Record>{{2048ll * 512, 100ll * MiB, 1, ""},
                                                        {206848ll * 512, 50ll * MiB, 2, ""},
                                                        {309248ll * 512, 1ll * MiB, 3, ""},
                                                        {311296ll * 512, 10ll * MiB, 4, ""}}));
    std::string mbr = pread_string(ic.image, 0, 512);
    EXPECT_EQ(uint8_t(mbr[446]), 0);
    EXPECT_EQ(uint8_t(mbr[478]), 0x80);
    KX_REQUIRE_TOOL("sfdisk");
    EXPECT_EQ(sfdisk_json(ic.image), (std::vector<SfPart>{{2048, 204800, "83"},
                                                         {206848, 102400, "7"},
                                                         {309248, 2048, "82", true},
                                                         {311296, 20480, "82"}}));
    // No EBR anywhere: nothing but the MBR was written.
    EXPECT_TRUE(all_zero(ic.image, 512, 2048 * 512 - 512));
}

TEST(KxpartMbrLayout, GapFromFirstOffset) {
    // 4 and 2047 blocks are the ends of the accepted range; 2 and 3 fall below it and take the
    // default of 2048. In the last case the quotient is 2^32 + 100, which becomes 100 when cut to
    // 32 bits.
    struct Case {
        uint64_t first_offset;
        uint32_t block, gap;
    } cases[] = {
        {0, 512, 2048},          {1024, 512, 2048},     {8 * MiB, 512, 2048}, {3 * 512, 512, 2048},
        {100 * 512, 512, 100},   {4 * 512, 512, 4},     {2047 * 512, 512, 2047}, {2048 * 512, 512, 2048},
        {MiB, 4096, 256},        {(1ull << 32) * 512 + 100 * 512, 512, 100},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kxpart::mbr_gap(c.first_offset, c.block), c.gap) << c.first_offset << "/" << c.block;
}

TEST(KxpartMbrLayout, SwapIndexNamesTheCallersPartition) {
    // Six partitions: the caller's fifth is the second logical, partition 6.
    std::vector<kxpart_partition> six(6, {10 * MiB, 0});
    // A type given by the caller has to survive among the defaults, so one partition carries 0x07.
    six[2].type = 0x07;
    ImageContext ic(256 * MiB, 512, KXPART_TABLE_MBR, six, 0);
    ic.req.dev.swap_index = 4;
    ic.req.dev.boot_index = 0;
    ASSERT_EQ(map_mbr_device(&ic.ctx, 0), 0);
    KX_REQUIRE_TOOL("sfdisk");
    std::vector<SfPart> got = sfdisk_json(ic.image);
    // Six partitions and the extended entry, which sfdisk lists as well. It is the fourth row, so
    // the caller's index 4 shows up as row index 5 in the types below.
    ASSERT_EQ(got.size(), 7u);
    std::vector<std::string> types;
    for (const SfPart &p : got)
        types.push_back(p.type);
    EXPECT_EQ(types, (std::vector<std::string>{"83", "83", "7", "5", "83", "82", "83"}));
    // EBRs never carry the boot flag.
    for (uint64_t ebr : {got[4].start - 2048, got[5].start - 2048, got[6].start - 2048})
        EXPECT_EQ(pread_string(ic.image, ebr * 512 + 446, 1), std::string(1, '\0'));
    kxtest::RunResult v = kxtest::run({"sfdisk", "--verify", ic.image});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
}

// The boot flag follows the work position: 3 is the extended entry when
// there are logicals, and logicals never carry it.
TEST(KxpartMbrLayout, BootFlagByPosition) {
    // Both counts use boot index 3 with different results: of four partitions it is the caller's
    // fourth, of six it is the extended entry. Indexes 4, 5 and 99 set no flag at all.
    struct Case {
        size_t count;
        uint16_t boot;
        int entry;   // MBR entry with 0x80, 0 for none
    } cases[] = {{4, 0, 1}, {4, 3, 4}, {6, 0, 1}, {6, 2, 3}, {6, 3, 4}, {6, 4, 0}, {6, 5, 0}, {6, 99, 0}};
    for (const Case &c : cases) {
        ImageContext ic(256 * MiB, 512, KXPART_TABLE_MBR, std::vector<kxpart_partition>(c.count, {MiB, 0}));
        ic.req.dev.boot_index = c.boot;
        ASSERT_EQ(map_mbr_device(&ic.ctx, 0), 0);
        std::string mbr = pread_string(ic.image, 0, 512);
        for (int k = 1; k <= 4; ++k)
            EXPECT_EQ(uint8_t(mbr[446 + 16 * (k - 1)]), k == c.entry ? 0x80 : 0)
                << c.count << " partitions, boot " << c.boot << ", entry " << k;
        // The first boot record follows the gap and three primaries of 1 MiB, at sector 8192. Each
        // later one is 4096 sectors on, a gap of 2048 plus 2048 of data.
        uint64_t ebr = 2048 + 3 * 2048;
        const size_t logicals = c.count > 4 ? c.count - 3 : 0;
        for (size_t l = 0; l < logicals; ++l, ebr += 2048 + 2048) {
            std::string e = pread_string(ic.image, ebr * 512, 512);
            EXPECT_EQ(e.substr(510), "\x55\xAA") << "EBR " << l;
            EXPECT_EQ(uint8_t(e[446]), 0) << "EBR " << l;
            EXPECT_EQ(uint8_t(e[462]), 0) << "EBR " << l;
        }
    }
}

TEST(KxpartMbrLayout, ExtendedPartitionEndsWhereAnEntryReaches) {
    std::vector<kxpart_partition> five(5, {10 * MiB, 0});
    ImageContext ic(256 * MiB, 512, KXPART_TABLE_MBR, five, 0);
    // Only the context claims this size; the image stays at 256 MiB, which suffices because the
    // five small partitions all lie near its start.
    ic.ctx.device_blocks = 1ull << 33;   // 4 TiB of 512-byte sectors
    ASSERT_EQ(map_mbr_device(&ic.ctx, 0), 0);
    std::string mbr = pread_string(ic.image, 0, 512);
    EXPECT_EQ(le32(mbr, 494 + 8), 2048u + 3 * 20480);
    // 2^33 sectors less the start would not fit the field, so the count has to be the largest
    // 32-bit value.
    EXPECT_EQ(le32(mbr, 494 + 12), 0xFFFFFFFFu);
}

// Refusals of layouts that cannot be written; nothing may reach the device.
TEST(KxpartMbrLayout, UnwritableLayoutsAreRefusedBeforeWriting) {
    const uint64_t s32 = 1ull << 32;
    // Code 18 is a size below one block and 19 a value beyond 32 bits. MESSAGE is set only for the
    // short logical, since build_mbr prints to stderr in that branch alone. In the case that
    // starts beyond 2^32, two partitions of 2^31 sectors after the gap put the third at 2^32 +
    // 2048. For the logicals, each takes 2048 + 2^31 sectors, so the second ends 2^32 + 4096 from
    // the extended start.
    struct Case {
        const char *what;
        std::vector<kxpart_partition> parts;
        uint32_t block;
        int code;
        bool message;
    } cases[] = {
        {"primary below one block", {{100, 0}}, 512, 18, false},
        {"primary below one 4096-byte block", {{MiB, 0}, {4095, 0}}, 4096, 18, false},
        {"logical below one block", {{MiB, 0}, {MiB, 0}, {MiB, 0}, {MiB, 0}, {511, 0}}, 512, 18, true},
        {"primary of 2^32 sectors", {{s32 * 512, 0}}, 512, 19, false},
        {"primary starting beyond 2^32", {{s32 / 2 * 512, 0}, {s32 / 2 * 512, 0}, {MiB, 0}}, 512, 19, false},
        {"logical beyond 2^32 from the extended start",
         {{MiB, 0}, {MiB, 0}, {MiB, 0}, {s32 / 2 * 512, 0}, {s32 / 2 * 512, 0}}, 512, 19, false},
        {"logical of 2^32 sectors", {{MiB, 0}, {MiB, 0}, {MiB, 0}, {s32 * 512, 0}, {MiB, 0}}, 512, 19, false},
    };
    for (const Case &c : cases) {
        ImageContext ic(MiB, c.block, KXPART_TABLE_MBR, c.parts, 0);
        // The claimed size is far larger than the layouts, so the 32-bit limits are what refuses
        // them and not the end of the device.
        ic.ctx.device_blocks = 1ull << 40;
        testing::internal::CaptureStderr();
        EXPECT_EQ(map_mbr_device(&ic.ctx, 0), c.code) << c.what;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("ERROR: logical partition have zero size") != std::string::npos, c.message)
            << c.what << ": " << err;
        EXPECT_TRUE(all_zero(ic.image, 0, MiB)) << c.what;
        struct stat st;
        ASSERT_EQ(stat(ic.image.c_str(), &st), 0);
        // A write past the first MiB would not show in the zero check but would make the file
        // longer.
        EXPECT_EQ(st.st_size, off_t(MiB)) << c.what;
    }
}

// The same refusals through the entry point: the old table and the kernel's
// partitions are left alone (a plain file has none, and BLKPG is not reached).
TEST(KxpartMbrLayout, EntryPointRefusesBeforeTouchingTheOldTable) {
    kxtest::TempDir dir;
    std::string image = dir / "disk.img";
    // Four TiB, so that a partition of 2^32 sectors, 2 TiB, fits the device and is refused for its
    // 32-bit count.
    kxtest::make_sparse(image, 4096ull * GiB);
    // Random bytes stand for the old table; any write to the first sector would show as a
    // difference.
    std::string old = kxtest::random_bytes(512, 5);
    {
        int fd = open(image.c_str(), O_RDWR);
        ASSERT_EQ(pwrite(fd, old.data(), 512, 0), 512);
        close(fd);
    }
    // Code 14 is a GPT of more than 128 partitions, hence the 129.
    struct Case {
        std::vector<kxpart_partition> parts;
        uint32_t type;
        int code;
    } cases[] = {
        {{{MiB, 0}, {MiB, 0}, {MiB, 0}, {MiB, 0}, {100, 0}}, KXPART_TABLE_MBR, 18},
        {{{(1ull << 32) * 512, 0}}, KXPART_TABLE_MBR, 19},
        {std::vector<kxpart_partition>(129, {MiB, 0}), KXPART_TABLE_GPT, 14},
        {{{MiB, 0}, {100, 0}}, KXPART_TABLE_GPT, 18},
    };
    for (const Case &c : cases) {
        Request r(image, c.type, c.parts);
        LogSink::lines().clear();
        testing::internal::CaptureStderr();
        EXPECT_EQ(map_device(r.get()), c.code);
        (void)testing::internal::GetCapturedStderr();
        // The trial build does not log, so the entry line is all that a refused call leaves.
        EXPECT_EQ(LogSink::lines(), std::vector<std::string>{"Enter to library"});
        EXPECT_EQ(pread_string(image, 0, 512), old);
    }
}

// Layouts that do not fit the device, or that the kernel cannot number, are
// refused by the trial build: the old tables stay as they were and nothing is
// logged past the first line (a plain file has no kernel partitions; the
// removal step is never reached).
TEST(KxpartFit, LayoutsOutsideTheDeviceAreRefusedBeforeTheWipe) {
    constexpr int kNoFit = KXPART_ENOFIT, kNumbers = KXPART_EPARTNO;
    // The device has 131072 blocks of 512 bytes or 16384 of 4096. GPT sizes below are derived from
    // these: partitions fill LBA 34 to n - 34, which is n - 67 blocks.
    const uint64_t n = 64 * MiB / 512, n4k = 64 * MiB / 4096;
    // Several sizes miss by one block. With 4096-byte blocks and a gap of 1 MiB, three primaries
    // end at 25 MiB, the first logical at 25 + 1 + 8 = 34 and the second at 34 + 1 + 29 = 64 MiB,
    // the exact end; one more block is refused. The GPT cases over by one end on n - 33, the first
    // block of the backup entries. A GPT needs 68 blocks, so 67 are too few.
    struct Case {
        const char *what;
        uint32_t table, block;
        uint64_t device;
        std::vector<kxpart_partition> parts;
        uint64_t first_offset;
        int code;
    } cases[] = {
        {"MBR primaries past the end", KXPART_TABLE_MBR, 512, 64 * MiB, {{40 * MiB, 0}, {40 * MiB, 0}}, 0, kNoFit},
        {"MBR primary one sector past the end", KXPART_TABLE_MBR, 512, 64 * MiB, {{63 * MiB + 512, 0}}, 0, kNoFit},
        {"MBR logical past the end", KXPART_TABLE_MBR, 512, 64 * MiB,
         {{8 * MiB, 0}, {8 * MiB, 0}, {8 * MiB, 0}, {8 * MiB, 0}, {40 * MiB, 0}}, 0, kNoFit},
        {"MBR 4096: primary one block past the end", KXPART_TABLE_MBR, 4096, 64 * MiB,
         {{8 * MiB, 0}, {8 * MiB, 0}, {8 * MiB, 0}, {39 * MiB + 4096, 0}}, MiB, kNoFit},
        {"MBR 4096: logical one block past the end", KXPART_TABLE_MBR, 4096, 64 * MiB,
         {{8 * MiB, 0}, {8 * MiB, 0}, {8 * MiB, 0}, {8 * MiB, 0}, {29 * MiB + 4096, 0}}, MiB, kNoFit},
        {"MBR 4096: logicals up to the last block", KXPART_TABLE_MBR, 4096, 64 * MiB,
         {{8 * MiB, 0}, {8 * MiB, 0}, {8 * MiB, 0}, {8 * MiB, 0}, {29 * MiB, 0}}, MiB, 0},
        {"GPT past the end", KXPART_TABLE_GPT, 512, 64 * MiB, {{60 * MiB, 0}, {8 * MiB, 0}}, 0, kNoFit},
        {"GPT ending in the backup entry array", KXPART_TABLE_GPT, 512, 64 * MiB, {{(n - 33 - 34 + 1) * 512, 0}}, 0,
         kNoFit},
        {"GPT one block past the last usable", KXPART_TABLE_GPT, 512, 64 * MiB,
         {{MiB, 0}, {(n - 34 - 34 + 1) * 512 - MiB + 512, 0}}, 0, kNoFit},
        {"GPT 4096: one block past the last usable", KXPART_TABLE_GPT, 4096, 64 * MiB,
         {{(n4k - 34 - 34 + 2) * 4096, 0}}, 0, kNoFit},
        {"GPT too small for its own areas", KXPART_TABLE_GPT, 512, 67 * 512, {{512, 0}}, 0, kNoFit},
        {"MBR whose last logical would be number 256", KXPART_TABLE_MBR, 512, 64 * MiB,
         std::vector<kxpart_partition>(255, {64 * KiB, 0}), 2048, kNumbers},
    };
    for (const Case &c : cases) {
        // The trial build, as map_device runs it on a device of that block size.
        ImageContext ic(c.device, c.block, c.table, c.parts, c.first_offset);
        EXPECT_EQ(kxpart::dry_run(ic.ctx), c.code) << c.what;
        // A plain file is handled in 512-byte blocks, so the 4096-byte cases and the layout that
        // fits end with the trial build.
        if (c.block != 512 || c.code == 0)
            continue;
        // Through the entry point on a plain file (512-byte blocks).
        kxtest::TempDir dir;
        std::string image = dir / "disk.img";
        kxtest::make_sparse(image, c.device);
        // The head covers the MBR, the primary header and its 32 blocks of entries; the tail
        // covers the backup entries and header.
        std::string head = kxtest::random_bytes(34 * 512, 7), tail = kxtest::random_bytes(33 * 512, 8);
        {
            int fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), ssize_t(head.size()));
            ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), off_t(c.device - tail.size())), ssize_t(tail.size()));
            close(fd);
        }
        Request r(image, c.table, c.parts, c.first_offset);
        LogSink::lines().clear();
        EXPECT_EQ(map_device(r.get()), c.code) << c.what;
        EXPECT_EQ(LogSink::lines(), std::vector<std::string>{"Enter to library"}) << c.what;
        // Comparing with == inside EXPECT_TRUE keeps a failure from printing kilobytes of random
        // data.
        EXPECT_TRUE(pread_string(image, 0, head.size()) == head) << c.what << ": the old primary area changed";
        EXPECT_TRUE(pread_string(image, c.device - tail.size(), tail.size()) == tail) << c.what << ": the old backup area changed";
    }
}

// The same limits from the other side: layouts that just fit are written,
// and the tools find nothing wrong with them.
TEST(KxpartFit, LayoutsThatJustFitAreWritten) {
    const uint64_t n = 64 * MiB / 512;
    {
        // The last partition ends on the last usable LBA.
        ImageContext ic(64 * MiB, 512, KXPART_TABLE_GPT, {{MiB, 0}, {(n - 34 - 34 + 1) * 512 - MiB, 0}});
        ASSERT_EQ(map_gpt_device(&ic.ctx), 0);
        // Reads last_lba, at offset 40, of the second entry, which begins 128 bytes into the array
        // at LBA 2.
        EXPECT_EQ(le64(pread_string(ic.image, 2 * 512 + 128, 128), 40), n - 34);
        if (kxtest::have_tool("sgdisk")) {
            kxtest::RunResult v = kxtest::run({"sgdisk", "-v", ic.image});
            EXPECT_NE(v.out.find("No problems found"), std::string::npos) << v.out;
        }
    }
    {
        // Primaries and logicals up to the last sector of the device.
        std::vector<kxpart_partition> p = {{8 * MiB, 0}, {8 * MiB, 0}, {8 * MiB, 0}, {8 * MiB, 0}};
        // The three MiB taken off are the gap before the first primary and one before each of the
        // two logicals, which leaves 29 MiB.
        p.push_back({64 * MiB - 4 * 8 * MiB - 3 * MiB, 0});
        ImageContext ic(64 * MiB, 512, KXPART_TABLE_MBR, p, 0);
        ASSERT_EQ(map_mbr_device(&ic.ctx, 0), 0);
        if (kxtest::have_tool("sfdisk")) {
            std::vector<SfPart> sf = sfdisk_json(ic.image);
            // Five partitions plus the extended one.
            ASSERT_EQ(sf.size(), 6u);
            EXPECT_EQ(sf.back().start + sf.back().size, n);
            kxtest::RunResult v = kxtest::run({"sfdisk", "--verify", ic.image});
            EXPECT_EQ(v.status, 0) << v.out << v.err;
        }
    }
    {
        // 254 partitions: the last logical is number 255, the kernel's last.
        ImageContext ic(64 * MiB, 512, KXPART_TABLE_MBR, std::vector<kxpart_partition>(254, {64 * KiB, 0}), 2048);
        // The offset of 2048 bytes makes a gap of 4 sectors. Each logical then takes 4 + 128
        // sectors, and 251 of them fit in 64 MiB, which they would not with the default gap of
        // 2048 sectors.
        ASSERT_EQ(map_mbr_device(&ic.ctx, 2048), 0);
        ASSERT_EQ(records(ic.ctx.sync).size(), 254u);
        EXPECT_EQ(records(ic.ctx.sync).back().pno, 255);
    }
}

// MBR types that the kernel's parser and sfdisk read as containers are
// refused before the wipe: an extended type anywhere, 0xEE in one of the
// MBR's own entries. A logical may carry 0xEE, and a GPT takes any MBR type.
TEST(KxpartMbrLayout, ContainerTypesAreRefusedBeforeTheWipe) {
    constexpr int kType = KXPART_EMBRTYPE;
    const kxpart_partition m{MiB, 0};
    // Makes COUNT partitions of 1 MiB and gives the one at index AT the type under test.
    auto with = [&](size_t count, size_t at, uint8_t type) {
        std::vector<kxpart_partition> p(count, m);
        p[at].type = type;
        return p;
    };
    // Index 3 is a primary among four partitions but the first logical among five or more. That is
    // why 0xEE at index 3 is refused in the first setting and accepted in the second.
    struct Case {
        const char *what;
        uint32_t table;
        std::vector<kxpart_partition> parts;
        int code;
    } cases[] = {
        {"logical of type 0x05", KXPART_TABLE_MBR, with(6, 4, 0x05), kType},
        {"first logical of type 0x0F", KXPART_TABLE_MBR, with(6, 3, 0x0F), kType},
        {"last logical of type 0x85", KXPART_TABLE_MBR, with(7, 6, 0x85), kType},
        {"primary of type 0x05", KXPART_TABLE_MBR, with(3, 1, 0x05), kType},
        {"fourth primary of type 0x0F", KXPART_TABLE_MBR, with(4, 3, 0x0F), kType},
        {"primary of type 0x85 beside logicals", KXPART_TABLE_MBR, with(5, 0, 0x85), kType},
        {"fourth primary of type 0xEE", KXPART_TABLE_MBR, with(4, 3, 0xEE), kType},
        {"third primary of type 0xEE beside logicals", KXPART_TABLE_MBR, with(5, 2, 0xEE), kType},
        {"logical of type 0xEE", KXPART_TABLE_MBR, with(5, 3, 0xEE), 0},
        {"GPT partitions of types 0x05 and 0xEE", KXPART_TABLE_GPT, with(2, 0, 0x05), 0},
    };
    // The GPT case gets its second type here, because the helper sets just one.
    cases[9].parts[1].type = 0xEE;
    for (const Case &c : cases) {
        ImageContext ic(64 * MiB, 512, c.table, c.parts);
        EXPECT_EQ(kxpart::dry_run(ic.ctx), c.code) << c.what;
        if (c.code == 0)
            continue;
        // The refused cases are all MBR layouts, so the MBR writer can be called directly.
        EXPECT_EQ(map_mbr_device(&ic.ctx, 0), c.code) << c.what;
        EXPECT_TRUE(all_zero(ic.image, 0, 64 * MiB)) << c.what << ": something was written";
        // Through the entry point: refused before the old table is touched.
        std::string old = kxtest::random_bytes(512, 23);
        int fd = open(ic.image.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_EQ(pwrite(fd, old.data(), 512, 0), 512);
        close(fd);
        Request r(ic.image, c.table, c.parts);
        LogSink::lines().clear();
        EXPECT_EQ(map_device(r.get()), c.code) << c.what;
        EXPECT_EQ(LogSink::lines(), std::vector<std::string>{"Enter to library"}) << c.what;
        EXPECT_EQ(pread_string(ic.image, 0, 512), old) << c.what;
    }
}

TEST(KxpartGptLayout, TwoGigabytePartitions) {
    std::vector<kxpart_partition> two(2, {GiB, 0});
    ImageContext ic(3 * GiB, 512, KXPART_TABLE_GPT, two);
    // With two partitions, index 7 names neither, so both fall through to the Linux filesystem
    // type.
    ic.req.dev.boot_index = 7;
    ic.req.dev.swap_index = 7;
    LogSink::lines().clear();
    ASSERT_EQ(map_gpt_device(&ic.ctx), 0);
    const uint64_t n = 3 * GiB / 512;
    // Sync records are in bytes: LBA 34 * 512 = 17408, and the second partition at LBA 2097186
    // gives 1073759232.
    EXPECT_EQ(records(ic.ctx.sync), (std::vector<Record>{{17408, (long long)GiB, 1, "Linux filesystem"},
                                                        {1073759232, (long long)GiB, 2, "Linux filesystem"}}));

    std::string pmbr = pread_string(ic.image, 0, 512);
    EXPECT_EQ(uint8_t(pmbr[446 + 4]), 0xEE);
    EXPECT_EQ(le32(pmbr, 446 + 8), 1u);
    // The protective entry begins at sector 1 and covers everything behind the MBR.
    EXPECT_EQ(le32(pmbr, 446 + 12), n - 1);
    std::string primary = pread_string(ic.image, 512, 512);
    std::string backup = pread_string(ic.image, (n - 1) * 512, 512);
    EXPECT_EQ(primary.substr(0, 8), "EFI PART");
    // Header offsets used here: 24 is the header's own LBA, 32 the other header's, 40 and 48 the
    // usable range, 72 the start of the entries.
    EXPECT_EQ(le64(primary, 24), 1u);
    EXPECT_EQ(le64(primary, 32), n - 1);
    EXPECT_EQ(le64(primary, 40), 34u);
    EXPECT_EQ(le64(primary, 48), n - 34);
    EXPECT_EQ(le64(primary, 72), 2u);
    EXPECT_EQ(le64(backup, 24), n - 1);
    EXPECT_EQ(le64(backup, 32), 1u);
    EXPECT_EQ(le64(backup, 72), n - 33);
    EXPECT_EQ(primary.substr(56, 16), backup.substr(56, 16));   // disk GUID
    EXPECT_EQ(le32(primary, 88), le32(backup, 88));             // entry array CRC
    // The two headers differ in their three location fields, so equal checksums would mean that
    // the backup's was not computed again.
    EXPECT_NE(le32(primary, 16), le32(backup, 16));             // header CRCs
    // The 420 bytes behind the 92-byte header must be zero up to the end of the sector.
    EXPECT_EQ(primary.substr(92), std::string(420, '\0'));
    EXPECT_EQ(pread_string(ic.image, 2 * 512, 16384), pread_string(ic.image, (n - 33) * 512, 16384));
    std::string e = pread_string(ic.image, 2 * 512, 256);
    EXPECT_EQ(le64(e, 32), 34u);
    // last_lba is inclusive: 34 + 2097152 - 1. The next partition starts one block later, with no
    // gap between.
    EXPECT_EQ(le64(e, 40), 2097185u);
    EXPECT_EQ(le64(e, 128 + 32), 2097186u);
    EXPECT_EQ(le64(e, 128 + 40), 4194337u);

    // Two partition lines, three for the primary header, two with the header positions, one for
    // the MBR and the closing one.
    ASSERT_EQ(LogSink::lines().size(), 9u);
    EXPECT_EQ(LogSink::lines()[0], "Creating partition size=1073741824, mbr type=0, gpt type='Linux filesystem'");
    EXPECT_EQ(LogSink::lines()[2], "revision=65536, header size=5ch, device size=6291456");
    EXPECT_EQ(LogSink::lines()[3], "Num of partitions=128, part entry size=128, partitions crc=" +
                                       std::to_string(le32(primary, 88)));
    EXPECT_EQ(LogSink::lines()[4], "gpt header crc=" + std::to_string(le32(primary, 16)));
    EXPECT_EQ(LogSink::lines()[5], "Main GPT header curr_lba=1");
    EXPECT_EQ(LogSink::lines()[6], "Backup GPT header curr_lba=6291455");
    EXPECT_EQ(LogSink::lines()[7], "Size of MBR = 512, part_entry= 16, chs_addr = 3");
    EXPECT_EQ(LogSink::lines().back(), "finished writing gpt");

    KX_REQUIRE_TOOL("sgdisk");
    kxtest::RunResult v = kxtest::run({"sgdisk", "-v", ic.image});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_NE(v.out.find("No problems found"), std::string::npos) << v.out;
    kxtest::RunResult i = kxtest::run({"sgdisk", "-i", "2", ic.image});
    // sgdisk prints the type in its usual form, so this shows that the table's swapped groups
    // reach the disk in the right order.
    EXPECT_NE(i.out.find("0FC63DAF-8483-4772-8E79-3D69D8477DE4"), std::string::npos) << i.out;
    EXPECT_NE(i.out.find("First sector: 2097186"), std::string::npos) << i.out;
    EXPECT_NE(i.out.find("Last sector: 4194337"), std::string::npos) << i.out;
    EXPECT_NE(i.out.find("Partition name: 'Linux filesystem'"), std::string::npos) << i.out;
}

TEST(KxpartGptLayout, TypeChoice) {
    // In the first case 0x0C has no mapping and index 0 is neither boot nor swap, so it becomes
    // Linux filesystem, while index 1 is both and swap wins. In the second, the boot index and
    // type 0xEF each lead to EFI System. In the third, the mapped type 0x83 overrides the boot
    // index.
    struct Case {
        std::vector<kxpart_partition> parts;
        uint16_t boot, swap;
        std::vector<std::string> names;
    } cases[] = {
        {{{MiB, 0x0C}, {MiB, 0}, {MiB, 0}, {MiB, 0x07}, {MiB, 0xE8}},
         1,
         1,
         {"Linux filesystem", "Linux swap", "Linux filesystem", "Microsoft basic data", "Linux LUKS"}},
        {{{MiB, 0}, {MiB, 0}, {MiB, 0xEF}}, 0, 9, {"EFI System", "Linux filesystem", "EFI System"}},
        {{{MiB, 0x83}, {MiB, 0}}, 0, 1, {"Linux filesystem", "Linux swap"}},
    };
    for (const Case &c : cases) {
        ImageContext ic(64 * MiB, 512, KXPART_TABLE_GPT, c.parts);
        ic.req.dev.boot_index = c.boot;
        ic.req.dev.swap_index = c.swap;
        ASSERT_EQ(map_gpt_device(&ic.ctx), 0);
        std::vector<std::string> got;
        for (const Record &r : records(ic.ctx.sync))
            got.push_back(r.name);
        EXPECT_EQ(got, c.names);
        if (!kxtest::have_tool("sgdisk"))
            continue;
        for (size_t k = 0; k < c.names.size(); ++k) {
            kxtest::RunResult i = kxtest::run({"sgdisk", "-i", std::to_string(k + 1), ic.image});
            EXPECT_NE(i.out.find("Partition name: '" + c.names[k] + "'"), std::string::npos) << i.out;
        }
    }
}

// The exported writers append to a sync list the caller may have started.
TEST(KxpartGptLayout, WritersAppendToACallersList) {
    for (uint32_t type : {uint32_t(KXPART_TABLE_MBR), uint32_t(KXPART_TABLE_GPT)}) {
        ImageContext ic(64 * MiB, 512, type, std::vector<kxpart_partition>(2, {MiB, 0}));
        // Positions 9 and 10 become partition numbers 10 and 11, which cannot be confused with the
        // builder's 1 and 2.
        ic.ctx.sync = add_partition_to_list(init_sync_storage(), 512, 512, 9, "");
        ic.ctx.sync = add_partition_to_list(ic.ctx.sync, 1024, 512, 10, "");
        // With no remembered tail, sync_append has to walk from the head to find the end. If it
        // did not, the caller's two records would be lost.
        ic.ctx.sync_tail = nullptr;
        ASSERT_EQ(type == KXPART_TABLE_MBR ? map_mbr_device(&ic.ctx, 0) : map_gpt_device(&ic.ctx), 0);
        std::vector<int> pnos;
        for (const Record &r : records(ic.ctx.sync))
            pnos.push_back(r.pno);
        EXPECT_EQ(pnos, (std::vector<int>{10, 11, 1, 2})) << type;
    }
}

TEST(KxpartGptLayout, FourKilobyteSectors) {
    std::vector<kxpart_partition> two(2, {GiB, 0});
    ImageContext ic(3 * GiB, 4096, KXPART_TABLE_GPT, two);
    ASSERT_EQ(map_gpt_device(&ic.ctx), 0);
    const uint64_t n = 3 * GiB / 4096;
    std::string primary = pread_string(ic.image, 4096, 4096);
    EXPECT_EQ(primary.substr(0, 8), "EFI PART");
    EXPECT_EQ(primary.substr(92), std::string(4096 - 92, '\0'));
    EXPECT_EQ(le64(primary, 32), n - 1);
    EXPECT_EQ(pread_string(ic.image, (n - 1) * 4096, 8), "EFI PART");
    // 16384 bytes of entries: four sectors from LBA 2, the rest up to 34 untouched.
    std::string e = pread_string(ic.image, 2 * 4096, 128);
    EXPECT_EQ(le64(e, 32), 34u);
    // 1 GiB is 262144 blocks of 4096 bytes; the first usable LBA stays 34 at this block size too.
    EXPECT_EQ(le64(e, 40), 34u + 262144 - 1);
    // The entries fill LBA 2 to 5, so the 28 blocks from 6 to 33 are left unwritten.
    EXPECT_TRUE(all_zero(ic.image, 6 * 4096, 28 * 4096));
    EXPECT_EQ(records(ic.ctx.sync)[0].start, 34ll * 4096);
}

TEST(KxpartGptLayout, LimitsAndHugeDevices) {
    ImageContext ic(64 * MiB, 512, KXPART_TABLE_GPT, std::vector<kxpart_partition>(129, {4096, 0}));
    EXPECT_EQ(map_gpt_device(&ic.ctx), 14);
    EXPECT_TRUE(all_zero(ic.image, 0, MiB));
    ic.req.parts.resize(128);
    ic.ctx.device = ic.req.get();
    ASSERT_EQ(map_gpt_device(&ic.ctx), 0);
    // Exactly 128 records also shows that the refused attempt before it had added none, since the
    // count is checked ahead of the loop.
    EXPECT_EQ(list_size(ic.ctx.sync), 128u);
    if (kxtest::have_tool("sgdisk")) {
        kxtest::RunResult v = kxtest::run({"sgdisk", "-v", ic.image});
        EXPECT_NE(v.out.find("No problems found"), std::string::npos) << v.out;
    }

    // 2^33 sectors: the protective entry stops at what 32 bits can count.
    auto r = std::make_unique<kxpart_gpt_record>();
    // build_gpt writes nothing to the device, so a 1 MiB image is enough for a claimed size of 4
    // TiB.
    ImageContext big(MiB, 512, KXPART_TABLE_GPT, {{GiB, 0}});
    big.ctx.device_blocks = 1ull << 33;
    ASSERT_EQ(kxpart::build_gpt(&big.ctx, r.get()), 0);
    const kxpart_mbr_entry *pe = kxpart::mbr_entry(r->protective_mbr, 1);
    // The fields are copied to locals first, because the EXPECT macros bind references and a
    // packed field cannot be bound to one.
    uint32_t start = pe->start, sectors = pe->sectors;
    EXPECT_EQ(pe->type, 0xEE);
    EXPECT_EQ(start, 1u);
    EXPECT_EQ(sectors, 0xFFFFFFFFu);
    uint64_t backup_lba = r->backup.current_lba;
    EXPECT_EQ(backup_lba, (1ull << 33) - 1);
}

} // namespace
