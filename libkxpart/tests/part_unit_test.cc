// Input validation and the small helpers of the partition table library.
#include "part_fixture.h"

#include <uuid/uuid.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using namespace kxpart_test;

namespace {

// The cases fix the order of the checks: null request (7), missing or empty array (6), a zero size
// anywhere in the array (17), then a missing callback (13). Callers see only the first failure, so
// reordering the checks changes the code they get.
TEST(KxpartValidate, CodesInOrder) {
    EXPECT_EQ(validate_input(nullptr), 7);
    EXPECT_EQ(map_device(nullptr), 7);

    struct Case {
        const char *what;
        std::vector<kxpart_partition> parts;
        bool null_array, null_log;
        int code;
    } cases[] = {
        {"no array", {{GiB, 0}}, true, false, 6},
        {"count 0", {}, false, false, 6},
        {"first entry of size 0", {{0, 0}, {GiB, 0}}, false, false, 17},
        {"last entry of size 0", {{GiB, 0}, {GiB, 0}, {0, 0x83}}, false, false, 17},
        {"size 0 wins over a missing log", {{0, 0}}, false, true, 17},
        {"no log callback", {{GiB, 0}}, false, true, 13},
        {"valid", {{GiB, 0}}, false, false, 0},
    };
    for (const Case &c : cases) {
        // A path that cannot be opened: a code other than 1 proves it was not tried.
        Request r("/nonexistent/kxpart-device", KXPART_TABLE_GPT, c.parts);
        // The pointers are cleared after get(), on the same structure that both calls then
        // receive.
        kxpart_device *d = r.get();
        if (c.null_array)
            d->partitions = nullptr;
        if (c.null_log)
            d->log_callback = nullptr;
        EXPECT_EQ(validate_input(d), c.code) << c.what;
        LogSink::lines().clear();
        // For the valid case, code 1 is the success sign: validation passed and the call went on
        // to the open, which fails for this path.
        EXPECT_EQ(map_device(d), c.code == 0 ? 1 : c.code) << c.what;
        // The greeting precedes validation; without a callback it is dropped.
        if (c.null_log)
            EXPECT_TRUE(LogSink::lines().empty()) << c.what;
        else
            EXPECT_EQ(LogSink::lines().at(0), "Enter to library") << c.what;
    }
}

TEST(KxpartValidate, UnterminatedPathIsBounded) {
    Request r("", KXPART_TABLE_GPT, {{GiB, 0}});
    // This fills the whole array and leaves no terminating NUL, so the library has to bound its
    // own read of the path. Code 1 is the ordinary result for a device that cannot be opened.
    std::memset(r.dev.path, 'x', sizeof r.dev.path);
    EXPECT_EQ(map_device(r.get()), 1);
}

TEST(KxpartHelpers, LogEventCutsAt2048Bytes) {
    LogSink::lines().clear();
    // The 2048 bytes include the terminating NUL, so 2047 characters of the 5000 remain. The call
    // with a null callback adds no line, which is why two are expected after three calls.
    std::string big(5000, 'a');
    log_event(LogSink::callback, "%s", big.c_str());
    log_event(LogSink::callback, "n=%d s=%s", 7, "x");
    log_event(nullptr, "dropped");
    ASSERT_EQ(LogSink::lines().size(), 2u);
    EXPECT_EQ(LogSink::lines()[0], std::string(2047, 'a'));
    EXPECT_EQ(LogSink::lines()[1], "n=7 s=x");
}

TEST(KxpartHelpers, DeviceSizeOfAPlainFileAndPositionKept) {
    kxtest::TempDir dir;
    // The extra 100 bytes are less than a block and must be dropped: 10 MiB / 512 = 20480 blocks.
    // The offset of 777 is an arbitrary position that the size lookup has to leave as it found it.
    kxtest::make_sparse(dir / "img", 10 * MiB + 100);
    int fd = open((dir / "img").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 777, SEEK_SET), 777);
    EXPECT_EQ(get_block_size(fd), 512u);   // BLKSSZGET fails on a file
    EXPECT_EQ(get_blocks_device_size(fd), 10 * MiB / 512);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 777);
    close(fd);
    EXPECT_EQ(get_blocks_device_size(-1), 0u);
}

TEST(KxpartHelpers, DeviceIo) {
    kxtest::TempDir dir;
    kxtest::write_file(dir / "img", std::string(4096, 'z'));
    kxpart_context ctx{};
    ctx.fd = -1;
    // open_device reports a missing file as 2, while map_device returns 1 for a device it cannot
    // open.
    EXPECT_EQ(open_device(&ctx, (dir / "missing").c_str()), 2);
    ASSERT_EQ(open_device(&ctx, (dir / "img").c_str()), 0);
    char buf[512];
    EXPECT_EQ(read_from_device(ctx.fd, buf, sizeof buf, 1024), 0);
    EXPECT_EQ(buf[0], 'z');
    // Only 96 of the 512 bytes exist behind offset 4000 in a file of 4096. A partial read counts
    // as failure, so a caller never gets a half-filled buffer with code 0.
    EXPECT_EQ(read_from_device(ctx.fd, buf, sizeof buf, 4000), 3);    // short
    EXPECT_EQ(read_from_device(-1, buf, sizeof buf, 0), 3);
    EXPECT_EQ(write_to_device(ctx.fd, "ab", 2, 10), 0);
    EXPECT_EQ(write_to_device(-1, "ab", 2, 10), 4);
    // This offset does not fit a signed file offset and has to be reported as a failed write.
    EXPECT_EQ(write_to_device(ctx.fd, "ab", 2, UINT64_MAX), 4);
    EXPECT_EQ(close_device(&ctx), 0);
    // Bytes 8 and 9 are still the original filling, and the two written bytes follow at 10 and 11.
    // This shows that the write hit its exact offset.
    EXPECT_EQ(kxtest::read_file(dir / "img").substr(8, 4), "zzab");
    ctx.fd = 1000;   // not open
    EXPECT_EQ(close_device(&ctx), 5);
}

// Despite its name, the function swaps the four bytes of its argument: the top byte 0x11 ends up
// at the bottom. Applying it twice gives back the original value.
TEST(KxpartHelpers, ByteReverse) {
    EXPECT_EQ(to_little_endian(0x11223344u), 0x44332211u);
    EXPECT_EQ(to_little_endian(0x000000FFu), 0xFF000000u);
}

// The geometry is 255 heads of 63 sectors, 16065 sectors per cylinder, with sectors counted from
// 1. LBA 2048 is 32 * 63 + 32, so head 32 (0x20) and sector 33 (0x21). LBA 4112830 is 256 * 16065
// + 190, so head 3, sector 2 and cylinder 256, whose upper bits turn byte 1 into 0x42. From
// 4112831 on, the result is the fixed triple FE FF FF.
TEST(KxpartChs, Conversions) {
    struct Case {
        uint64_t lba;
        uint8_t chs[3];
    } cases[] = {
        {0, {0x00, 0x01, 0x00}},
        {2048, {0x20, 0x21, 0x00}},
        {16064, {0xFE, 0x3F, 0x00}},     // last sector of cylinder 0
        {16065, {0x00, 0x01, 0x01}},
        {4112830, {0x03, 0x42, 0x00}},   // cylinder 256: its high bits go to byte 1
        {4112831, {0xFE, 0xFF, 0xFF}},
        {UINT64_MAX, {0xFE, 0xFF, 0xFF}},
    };
    for (const Case &c : cases) {
        uint8_t got[3];
        lba_to_chs(c.lba, got);
        EXPECT_EQ(std::vector<uint8_t>(got, got + 3), std::vector<uint8_t>(c.chs, c.chs + 3)) << c.lba;
        // The fixed triple stands for many addresses, so only values up to this limit can be
        // converted back. Note the argument orders: chs_to_enc unpacks the bytes into head, sector
        // and cylinder, while chs_to_lba takes the cylinder first.
        if (c.lba <= 4112830) {
            uint8_t h, s;
            uint16_t cyl;
            chs_to_enc(got, &h, &s, &cyl);
            EXPECT_EQ(chs_to_lba(cyl, h, s), c.lba);
            uint8_t again[3];
            enc_to_chs(h, s, cyl, again);
            EXPECT_EQ(std::memcmp(again, got, 3), 0);
        }
    }
    kxpart_mbr_entry e{};
    print_partition_info(&e);   // prints nothing
}

// The first value is the well-known check value of the standard CRC-32 that GPT uses, with an
// all-ones start and a final inversion. For empty input the two cancel out and give 0.
TEST(KxpartCrc, KnownValues) {
    EXPECT_EQ(calc_crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(calc_crc32("", 0), 0u);
    EXPECT_EQ(calc_crc32("a", 1), 0xE8B7BE43u);
}

TEST(KxpartGptNames, TypeMappingAndPublishedGuids) {
    struct Row {
        uint8_t mbr;
        int index;
        const char *name;
        const char *guid;
    } rows[] = {
        {0xEF, 2, "EFI System", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"},
        {0x0A, 3, "BIOS boot partition", "21686148-6449-6E6F-744E-656564454649"},
        {0x07, 6, "Microsoft basic data", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"},
        {0x42, 8, "Windows LDM data", "AF9B60A0-1431-4F62-BC68-3311714A69AD"},
        {0x27, 9, "Windows RE", "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC"},
        {0x83, 13, "Linux filesystem", "0FC63DAF-8483-4772-8E79-3D69D8477DE4"},
        {0xFD, 14, "Linux RAID", "A19D880F-05FC-4D3B-A006-743F0F84911E"},
        {0x82, 15, "Linux swap", "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F"},
        {0x8E, 16, "Linux LVM", "E6D6D379-F507-44C2-A23C-238F2A3DF928"},
        {0x23, 62, "Microsoft reserved", "E3C9E316-0B5C-4DB8-817D-F92DF00215AE"},
        {0xE8, 66, "Linux LUKS", "CA7D7CCB-63ED-4C53-861C-1742536059CC"},
    };
    // The index ties the helpers together: the MBR type selects it, and both the name and the type
    // GUID are looked up by it. mk_gpt_partition returns the next free block, here 100 + 10 MiB /
    // 512 = 20580.
    for (const Row &r : rows) {
        EXPECT_EQ(mbr_part_type_to_gpt(r.mbr), r.index) << r.name;
        EXPECT_STREQ(get_part_name(r.index), r.name);
        kxpart_gpt_entry e;
        uint16_t name[36] = {};
        ASSERT_EQ(mk_gpt_partition(&e, 10 * MiB, 512, 100, r.index, name), 100 + 20480) << r.name;
        EXPECT_EQ(gpt_guid_text(e.type_guid), r.guid) << r.name;
    }
    for (uint8_t other : {0x00, 0x05, 0x0C, 0xEE, 0xFF})
        EXPECT_EQ(mbr_part_type_to_gpt(other), 0) << int(other);
    EXPECT_STREQ(get_part_name(0), "Unused");
    EXPECT_STREQ(get_part_name(1), "Unused");
    EXPECT_STREQ(get_part_name(-5), "Unused");
}

TEST(KxpartGptNames, EntryFields) {
    kxpart_gpt_entry a, b;
    uint16_t name[36];
    ASSERT_EQ(pchar_to_puint16("Linux swap", name, 36), 10);
    // The 1000 extra bytes are less than a 4096-byte block and are rounded away, so both calls
    // cover 262144 blocks. The last LBA is inclusive, 262177, and the returned next block is one
    // higher.
    ASSERT_EQ(mk_gpt_partition(&a, GiB + 1000, 4096, 34, 15, name), 34 + 262144);
    ASSERT_EQ(mk_gpt_partition(&b, GiB, 4096, 34, 15, name), 34 + 262144);
    uint64_t first = a.first_lba, last = a.last_lba, attributes = a.attributes;
    EXPECT_EQ(first, 34u);
    EXPECT_EQ(last, 34u + 262144 - 1);
    EXPECT_EQ(attributes, 0u);
    EXPECT_EQ(a.name[0], 'L');
    EXPECT_EQ(a.name[9], 'p');
    EXPECT_EQ(a.name[10], 0);
    // Both entries were made from the same type, start and name, so the unique GUID must be
    // generated anew for each call.
    EXPECT_NE(std::memcmp(a.unique_guid, b.unique_guid, 16), 0);
    EXPECT_EQ(mk_gpt_partition(&a, GiB, 512, 34, 40, name), -1);    // an empty slot
    // An index beyond the type table gives -1 as well. A caller that chains the return value as
    // the next start block must check for it first.
    EXPECT_EQ(mk_gpt_partition(&a, GiB, 512, 34, 300, name), -1);
}

TEST(KxpartGptNames, WideningCopiesAtMostNUnits) {
    uint16_t buf[8];
    std::memset(buf, 0xAB, sizeof buf);
    // Four of the eleven characters fill the buffer completely, and no terminator is added.
    EXPECT_EQ(pchar_to_puint16("abcdefghijk", buf, 4), 4);
    EXPECT_EQ(buf[3], 'd');
    EXPECT_EQ(buf[4], 0xABAB);   // beyond n: untouched
    EXPECT_EQ(pchar_to_puint16("", buf, 8), 0);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(pchar_to_puint16("\xE9", buf, 8), 1);
    EXPECT_EQ(buf[0], 0xFFE9);   // widened with its sign

    // More units than an 8-bit count holds: all are copied, the count saturates.
    struct Case {
        size_t text, units, copied;
        uint8_t result;
    } cases[] = {{255, 300, 255, 255}, {256, 300, 256, 255}, {300, 300, 300, 255}, {400, 300, 300, 255}};
    // A result of 255 means 255 or more, so it cannot serve as the length of a long text. Units
    // behind the copied text are zeroed up to the given count. The extra element at the end keeps
    // its pattern and would reveal a write past that count.
    for (const Case &c : cases) {
        std::string text(c.text, 'x');
        std::vector<uint16_t> wide(c.units + 1, 0xABAB);
        EXPECT_EQ(pchar_to_puint16(text.c_str(), wide.data(), c.units), c.result) << c.text << "/" << c.units;
        size_t copied = 0;
        while (copied < c.units && wide[copied] == 'x')
            ++copied;
        EXPECT_EQ(copied, c.copied) << c.text << "/" << c.units;
        for (size_t k = copied; k < c.units; ++k)
            ASSERT_EQ(wide[k], 0) << k;
        EXPECT_EQ(wide[c.units], 0xABAB);
    }
}

// The first argument is a node's data and the second is the pointer handed to list_find. Nonzero
// means a match.
int is_value(void *data, void *user) {
    return *static_cast<int *>(data) == *static_cast<int *>(user);
}

int g_destroyed = 0;
// The callback gets no user pointer, so the count lives in a global. It frees nothing, because the
// list data in the test are elements of a local array.
void count_destroy(void *) { ++g_destroyed; }

TEST(KxpartList, Operations) {
    int v[4] = {10, 20, 30, 40};
    list_node *l = list_init();
    EXPECT_EQ(l, nullptr);
    EXPECT_EQ(list_size(l), 0u);
    // list_insert_after appends at the end of the list, as the order 10, 20, 30, 20 below shows.
    // The null pointer is the valid empty list, and the returned head must be stored each time.
    l = list_insert_after(l, &v[1]);
    l = list_insert_after(l, &v[2]);
    l = list_insert_begin(l, &v[0]);
    l = list_insert_after(l, &v[1]);
    ASSERT_EQ(list_size(l), 4u);
    std::vector<int> seen;
    // list_foreach takes a plain function pointer, so the lambda cannot capture seen. The static
    // pointer passes it in and is valid only while this test runs.
    static std::vector<int> *sink;
    sink = &seen;
    list_foreach(l, [](void *d) { sink->push_back(*static_cast<int *>(d)); });
    EXPECT_EQ(seen, (std::vector<int>{10, 20, 30, 20}));
    int want = 30;
    EXPECT_EQ(list_find(l, is_value, &want), &v[2]);
    want = 99;
    EXPECT_EQ(list_find(l, is_value, &want), nullptr);
    // Nodes are matched by their data pointer, and one call removes each match. The head may be
    // among them, so the result has to replace l.
    l = list_remove(l, &v[1]);   // both nodes that hold it
    EXPECT_EQ(list_size(l), 2u);
    l = list_remove(l, &v[0]);   // the head
    ASSERT_EQ(list_size(l), 1u);
    EXPECT_EQ(l->data, &v[2]);
    l = list_remove(l, &v[3]);   // absent
    EXPECT_EQ(list_size(l), 1u);
    g_destroyed = 0;
    // The callback runs once for the one node left. Nodes removed earlier are not counted, since
    // the counter was reset just before.
    list_destroy(l, count_destroy);
    EXPECT_EQ(g_destroyed, 1);
}

// The records are the structures that BLKPG takes, with start and length in bytes and numbers one
// above the given index. 17408 is block 34 at 512 bytes.
TEST(KxpartSync, RecordsCarryNumberAndName) {
    list_node *l = init_sync_storage();
    l = add_partition_to_list(l, 17408, GiB, 0, "Linux filesystem");
    l = add_partition_to_list(l, 1073759232, GiB, 1, "");
    std::string long_name(100, 'n');
    l = add_partition_to_list(l, 0, 512, 2, long_name.c_str());
    ASSERT_EQ(list_size(l), 3u);
    auto *a = static_cast<blkpg_partition *>(l->data);
    auto *b = static_cast<blkpg_partition *>(l->next->data);
    auto *c = static_cast<blkpg_partition *>(l->next->next->data);
    EXPECT_EQ(a->start, 17408);
    EXPECT_EQ(a->length, (long long)GiB);
    EXPECT_EQ(a->pno, 1);
    EXPECT_STREQ(a->volname, "Linux filesystem");
    EXPECT_EQ(b->pno, 2);
    EXPECT_EQ(b->volname[0], 0);
    // The name field holds 64 bytes and a longer name fills it without a terminator. It therefore
    // has to be read with an explicit length, never as a C string.
    EXPECT_EQ(std::string(c->volname, 64), std::string(64, 'n'));
    EXPECT_EQ(clear_sync_storage(l), 0);
}

} // namespace
