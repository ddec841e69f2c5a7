// Partition tables on loop devices: the kernel's partitions after the call,
// and the tables read back by sfdisk and sgdisk.
#include "part_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace kxpart_test;

namespace {

// A loop device over a sparse image. Partitions added with BLKPG outlive the
// loop device's binding, so they are all removed before it is detached.
class PartDisk {
public:
    // The sparse image has to exist before the loop device can bind to it, so loop_ is created in
    // the body and not in the initializer list.
    PartDisk(uint64_t size, unsigned sector) : image_(dir_ / "disk.img") {
        kxtest::make_sparse(image_, size);
        loop_ = std::make_unique<kxtest::LoopDevice>(image_, sector);
    }
    // This body runs before any member is destroyed, so loop_ is still attached and its node can
    // still be opened. If the open fails, removal is skipped silently.
    ~PartDisk() {
        int fd = open(loop_->path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            // Numbers are tried blindly, and the error for one that is not registered is ignored.
            // The range covers 141, the highest number used here, and 255, the number of the last
            // logical when an MBR holds 254 partitions.
            for (int pno = 1; pno <= 256; ++pno) {
                blkpg_partition p{};
                p.pno = pno;
                blkpg_ioctl_arg a{BLKPG_DEL_PARTITION, 0, sizeof p, &p};
                (void)ioctl(fd, BLKPG, &a);
            }
            close(fd);
        }
    }
    const std::string &path() const { return loop_->path(); }
    const std::string &image() const { return image_; }

    // Partitions the kernel lists: number -> start and size in 512-byte units.
    std::map<int, std::pair<uint64_t, uint64_t>> kernel() const {
        // An empty result has two meanings: the disk has no partitions, or its sysfs directory
        // could not be opened. Tests that expect specific partitions fail in the second case, but
        // a check for an empty map does not tell the two apart.
        std::map<int, std::pair<uint64_t, uint64_t>> out;
        std::string base = "/sys/block/" + loop_->name();
        std::string prefix = loop_->name() + "p";
        DIR *d = opendir(base.c_str());
        if (!d)
            return out;
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind(prefix, 0) != 0)
                continue;
            // The number is what follows the prefix in the directory name: for loop3, the entry
            // loop3p12 gives 12.
            int pno = std::stoi(n.substr(prefix.size()));
            out[pno] = {std::stoull(kxtest::read_file(base + "/" + n + "/start")),
                        std::stoull(kxtest::read_file(base + "/" + n + "/size"))};
        }
        closedir(d);
        return out;
    }

    // The kernel's node for partition PNO in /dev matches its sysfs entry.
    bool has_node(int pno) const {
        // A node that merely exists is not enough, since a stale one could belong to another
        // device. Its major and minor numbers must equal the "major:minor" text in sysfs, with the
        // trailing newline cut off. If that file reads as empty, find_last_not_of returns npos,
        // adding 1 wraps to 0, and the comparison fails as it should.
        std::string name = loop_->name() + "p" + std::to_string(pno);
        struct stat st;
        if (stat(("/dev/" + name).c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
            return false;
        std::string dev = kxtest::read_file("/sys/block/" + loop_->name() + "/" + name + "/dev");
        return dev.substr(0, dev.find_last_not_of("\n") + 1) ==
               std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    }

    // Registers a partition directly with the kernel and writes no table, so a test can set up
    // partitions that the library did not create. Start and length are in bytes, unlike the
    // 512-byte units that kernel() returns. A failed ASSERT leaves only this helper, not the
    // calling test.
    void add(int pno, uint64_t start, uint64_t length) const {
        int fd = open(path().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        blkpg_partition p{};
        p.pno = pno;
        p.start = (long long)start;
        p.length = (long long)length;
        blkpg_ioctl_arg a{BLKPG_ADD_PARTITION, 0, sizeof p, &p};
        EXPECT_EQ(ioctl(fd, BLKPG, &a), 0) << "add " << pno << ": " << strerror(errno);
        close(fd);
    }

private:
    // The declaration order matters. image_ is initialized from dir_, and destruction runs in
    // reverse, so the loop device goes before the directory that holds its backing file.
    kxtest::TempDir dir_;
    std::string image_;
    std::unique_ptr<kxtest::LoopDevice> loop_;
};

using KernelParts = std::map<int, std::pair<uint64_t, uint64_t>>;


// The parameter is the logical sector size. Expected positions are computed in blocks of bs_, then
// multiplied by bs_ / 512 where they are compared with sysfs.
class KxpartLoop : public ::testing::TestWithParam<unsigned> {
protected:
    void SetUp() override {
        KX_REQUIRE_LOOP();
        bs_ = GetParam();
    }
    unsigned bs_ = 512;
};

TEST_P(KxpartLoop, MbrFiveGigabytePartitions) {
    KX_REQUIRE_TOOL("sfdisk");
    PartDisk disk(6 * GiB, bs_);
    Request r(disk.path(), KXPART_TABLE_MBR, std::vector<kxpart_partition>(5, {GiB, 0}), MiB);
    r.dev.boot_index = 0;
    r.dev.swap_index = 1;
    // The log sink is shared by the tests in the process, so old lines must go before the call.
    // The comparison at the end covers the whole list, and one extra line would fail it.
    LogSink::lines().clear();
    ASSERT_EQ(map_device(r.get()), 0);

    // The gap is 1 MiB in either case: 2048 blocks of 512 bytes or 256 blocks of 4096. With
    // 512-byte blocks, g is 2097152 and the extended partition starts at 2048 + 3 * 2097152 =
    // 6293504. Each logical is preceded by a gap of its own, which puts number 5 at 6295552 and
    // number 6 at 8394752.
    const uint64_t n = 6 * GiB / bs_, g = GiB / bs_, gap = bs_ == 512 ? 2048 : 256;
    const uint64_t ext = gap + 3 * g;
    const uint64_t u = bs_ / 512;   // sysfs counts 512-byte units
    EXPECT_EQ(disk.kernel(), (KernelParts{{1, {gap * u, g * u}},
                                          {2, {(gap + g) * u, g * u}},
                                          {3, {(gap + 2 * g) * u, g * u}},
                                          {5, {(ext + gap) * u, g * u}},
                                          {6, {(ext + gap + g + gap) * u, g * u}}}));
    for (int pno : {1, 2, 3, 5, 6})
        EXPECT_TRUE(disk.has_node(pno)) << pno;

    unsigned sector = 0;
    // sfdisk also lists slot 4, the extended partition, which reaches to the end of the device.
    // The kernel map above has no number 4, because the library registers only the partitions the
    // caller asked for. The entries with type 83 were requested as type 0, and 82 comes from
    // swap_index 1.
    EXPECT_EQ(sfdisk_json(disk.path(), &sector),
              (std::vector<SfPart>{{gap, g, "83", true},
                                   {gap + g, g, "82", false},
                                   {gap + 2 * g, g, "83", false},
                                   {ext, n - ext, "5", false},
                                   {ext + gap, g, "83", false},
                                   {ext + gap + g + gap, g, "83", false}}));
    EXPECT_EQ(sector, bs_);
    kxtest::RunResult v = kxtest::run({"sfdisk", "--verify", disk.path()});
    EXPECT_EQ(v.status, 0) << v.out << v.err;

    std::string bsz = std::to_string(bs_);
    // The sectors logged for the logicals are those of their link records, one gap before the
    // data. With 512-byte blocks, logical 0 has its record at 6293504, the start of the extended
    // partition, and logical 1 at 8392704.
    std::vector<std::string> head = {
        "Enter to library",
        "Removing partitions from kernel for device=" + disk.path(),
        "Cleaning partition table: device_size=" + std::to_string(n) + " block_size=" + bsz,
        "device=" + disk.path() + ", device_size=" + std::to_string(n) + " block_size=" + bsz,
        "Size of ext partition = 512",
        "Creating Partition table",
        "Size of MBR = 512, part_entry= 16, chs_addr = 3",
        "Writing logical 0 to sect " + std::to_string(ext) + ";  block_size = " + bsz,
        "Writing logical 1 to sect " + std::to_string(ext + gap + g) + ";  block_size = " + bsz,
    };
    EXPECT_EQ(LogSink::lines(), head);
}

TEST_P(KxpartLoop, GptTwoGigabytePartitions) {
    KX_REQUIRE_TOOL("sgdisk");
    PartDisk disk(3 * GiB, bs_);
    Request r(disk.path(), KXPART_TABLE_GPT, {{GiB, 0}, {GiB, 0x82}});
    r.dev.boot_index = 0;
    // Index 9 matches neither partition, so the swap type of the second one must come from its own
    // 0x82. The first has type 0 and is expected to become an EFI System partition through
    // boot_index 0.
    r.dev.swap_index = 9;
    ASSERT_EQ(map_device(r.get()), 0);
    const uint64_t g = GiB / bs_, u = bs_ / 512;
    // The first partition starts at block 34 for both sector sizes, and the second follows without
    // a gap. With 512-byte blocks that is 34 * 512 + 1 GiB = 1073759232 bytes, the literal checked
    // below. With 4096-byte blocks, sysfs shows the first start as 34 * 8 = 272.
    EXPECT_EQ(disk.kernel(), (KernelParts{{1, {34 * u, g * u}}, {2, {(34 + g) * u, g * u}}}));
    if (bs_ == 512) {
        EXPECT_EQ(disk.kernel()[2].first * 512, 1073759232u);
    }
    EXPECT_TRUE(disk.has_node(1));
    EXPECT_TRUE(disk.has_node(2));

    kxtest::RunResult v = kxtest::run({"sgdisk", "-v", disk.path()});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_NE(v.out.find("No problems found"), std::string::npos) << v.out;
    kxtest::RunResult p = kxtest::run({"sgdisk", "-p", disk.path()});
    // The slash ends the logical sector size, so 512 cannot match as the beginning of a longer
    // number.
    EXPECT_NE(p.out.find("Sector size (logical/physical): " + std::to_string(bs_) + "/"), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("holds up to 128 entries"), std::string::npos) << p.out;
    struct Want {
        int pno;
        std::string guid, name;
        uint64_t first, last;
    } want[] = {
        {1, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI System", 34, 34 + g - 1},
        {2, "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "Linux swap", 34 + g, 34 + 2 * g - 1},
    };
    // The last sector is inclusive, hence the - 1 in the table above. The space after each sector
    // number keeps 34 from matching a longer number such as 340.
    for (const Want &w : want) {
        kxtest::RunResult i = kxtest::run({"sgdisk", "-i", std::to_string(w.pno), disk.path()});
        EXPECT_NE(i.out.find("Partition GUID code: " + w.guid), std::string::npos) << i.out;
        EXPECT_NE(i.out.find("First sector: " + std::to_string(w.first) + " "), std::string::npos) << i.out;
        EXPECT_NE(i.out.find("Last sector: " + std::to_string(w.last) + " "), std::string::npos) << i.out;
        EXPECT_NE(i.out.find("Partition name: '" + w.name + "'"), std::string::npos) << i.out;
    }
}

TEST_P(KxpartLoop, WipeOnlyAndUnknownTableType) {
    PartDisk disk(64 * MiB, bs_);
    const uint64_t n = 64 * MiB / bs_;
    {
        int fd = open(disk.path().c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Nonzero bytes in the first and last MiB make the edges of the wiped areas visible. Even
        // with 4096-byte blocks, the 34 blocks at the front take 139264 bytes and the 33 at the
        // back 135168, so both edges fall inside the filled ranges.
        std::string ff(MiB, '\xFF');
        ASSERT_EQ(pwrite(fd, ff.data(), ff.size(), 0), ssize_t(ff.size()));
        ASSERT_EQ(pwrite(fd, ff.data(), ff.size(), off_t(63 * MiB)), ssize_t(ff.size()));
        close(fd);
    }
    // No table describes this partition, so only an explicit removal from the kernel can make the
    // list empty.
    disk.add(1, MiB, MiB);
    for (uint32_t type : {2u, 7u}) {
        Request r(disk.path(), type, {{MiB, 0}});
        EXPECT_EQ(map_device(r.get()), type == 2 ? 0 : 8);
        EXPECT_TRUE(disk.kernel().empty());
        std::string head = pread_string(disk.path(), 0, MiB);
        std::string tail = pread_string(disk.path(), 63 * MiB, MiB);
        // Zeros: block 0, blocks 1 to 33, the last 33 blocks; the rest is kept.
        EXPECT_EQ(head.find_first_not_of('\0'), 34 * bs_) << type;
        // These two checks pin the edge from both sides: the last kept byte is directly followed
        // by the first zero. With 512-byte blocks they are at offsets 1031679 and 1031680 of the
        // tail.
        EXPECT_EQ(tail.find_last_not_of('\0'), MiB - 33 * bs_ - 1) << type;
        EXPECT_EQ(tail.find('\0'), (n - 33) * bs_ - 63 * MiB) << type;
    }
}

// A device of fewer blocks than the two GPT areas take: the wipe zeroes what
// lies behind the MBR, and a small MBR layout that fits is written.
TEST_P(KxpartLoop, DeviceSmallerThanTheGptAreas) {
    KX_REQUIRE_TOOL("sfdisk");
    // The GPT areas take 34 blocks at the front and 33 at the back, 67 in total, so on 32 blocks
    // they overlap and each is larger than the device.
    const uint64_t n = 32;
    PartDisk disk(n * bs_, bs_);
    const std::string ff(n * bs_, '\xFF');
    // The order is deliberate: the MBR round leaves partition 1 registered, which gives the
    // wipe-only round something to remove. The device is refilled with 0xFF each time, so zeros
    // found afterwards were written by that round's call.
    for (uint32_t type : {uint32_t(KXPART_TABLE_MBR), uint32_t(KXPART_TABLE_NONE)}) {
        int fd = open(disk.path().c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, ff.data(), ff.size(), 0), ssize_t(ff.size()));
        close(fd);
        Request r(disk.path(), type, {{8 * uint64_t(bs_), 0}}, 4 * uint64_t(bs_));
        r.dev.boot_index = r.dev.swap_index = 9;
        ASSERT_EQ(map_device(r.get()), 0) << type;
        std::string all = pread_string(disk.path(), 0, ff.size());
        // The search starts at byte 512 because the MBR round has a new table in front of it. The
        // partition's own blocks must be zero too, since they lie inside the wiped range.
        EXPECT_EQ(all.find_first_not_of('\0', 512), std::string::npos) << type << ": not wiped behind the MBR";
        if (type == KXPART_TABLE_NONE) {
            EXPECT_EQ(all.find_first_not_of('\0'), std::string::npos);
            EXPECT_TRUE(disk.kernel().empty());
            continue;
        }
        const uint64_t u = bs_ / 512;
        EXPECT_EQ(disk.kernel(), (KernelParts{{1, {4 * u, 8 * u}}}));
        EXPECT_EQ(sfdisk_json(disk.path()), (std::vector<SfPart>{{4, 8, "83", false}}));
    }
}

INSTANTIATE_TEST_SUITE_P(Sector, KxpartLoop, ::testing::Values(512u, 4096u),
                         [](const auto &info) { return "bs" + std::to_string(info.param); });

TEST(KxpartKernel, ReplacesPartitionsRegisteredBefore) {
    KX_REQUIRE_LOOP();
    PartDisk disk(256 * MiB, 512);
    // The five old partitions start at 10, 20, 30, 40 and 50 MiB. The new first one reaches past
    // 20 MiB and so overlaps old number 1. The kernel refuses overlapping additions, so the old
    // ones must be gone first.
    for (int pno = 1; pno <= 5; ++pno)
        disk.add(pno, uint64_t(pno) * 10 * MiB, 5 * MiB);
    ASSERT_EQ(disk.kernel().size(), 5u);
    Request r(disk.path(), KXPART_TABLE_GPT, {{20 * MiB, 0}, {30 * MiB, 0}});
    r.dev.boot_index = r.dev.swap_index = 9;
    ASSERT_EQ(map_device(r.get()), 0);
    EXPECT_EQ(disk.kernel(), (KernelParts{{1, {34, 40960}}, {2, {34 + 40960, 61440}}}));
    for (int pno = 3; pno <= 5; ++pno)
        EXPECT_FALSE(disk.has_node(pno)) << pno;
}

TEST(KxpartKernel, HundredTwentyEightGptPartitionsAndOneMoreRefused) {
    KX_REQUIRE_LOOP();
    KX_REQUIRE_TOOL("sgdisk");
    PartDisk disk(256 * MiB, 512);
    Request r(disk.path(), KXPART_TABLE_GPT, std::vector<kxpart_partition>(128, {MiB, 0}));
    r.dev.boot_index = r.dev.swap_index = 999;
    ASSERT_EQ(map_device(r.get()), 0);
    KernelParts k = disk.kernel();
    ASSERT_EQ(k.size(), 128u);
    EXPECT_EQ(k[1], std::make_pair(uint64_t(34), uint64_t(2048)));
    EXPECT_EQ(k[128], std::make_pair(uint64_t(34 + 127 * 2048), uint64_t(2048)));
    kxtest::RunResult v = kxtest::run({"sgdisk", "-v", disk.path()});
    EXPECT_NE(v.out.find("No problems found"), std::string::npos) << v.out;
    // These 34 blocks are the whole primary area: the protective MBR, the header, and 128 entries
    // of 128 bytes in 32 blocks.
    std::string before = pread_string(disk.path(), 0, 34 * 512);

    // 129 partitions of 1 MiB would fit easily on 256 MiB, so the refusal is about the entry count
    // and not about space.
    Request more(disk.path(), KXPART_TABLE_GPT, std::vector<kxpart_partition>(129, {MiB, 0}));
    EXPECT_EQ(map_device(more.get()), 14);
    EXPECT_EQ(disk.kernel(), k);
    EXPECT_EQ(pread_string(disk.path(), 0, 34 * 512), before);
}

TEST(KxpartKernel, BusyPartitionStopsTheCallBeforeTheWipe) {
    KX_REQUIRE_LOOP();
    PartDisk disk(64 * MiB, 512);
    Request first(disk.path(), KXPART_TABLE_MBR, {{8 * MiB, 0}, {8 * MiB, 0}});
    ASSERT_EQ(map_device(first.get()), 0);
    ASSERT_TRUE(disk.has_node(2));
    std::string mbr = pread_string(disk.path(), 0, 512);
    std::string node = disk.path() + "p2";
    // Holding the node open makes the kernel refuse to delete partition 2. It is closed only after
    // the call has returned.
    int busy = open(node.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(busy, 0) << node;
    Request second(disk.path(), KXPART_TABLE_GPT, {{MiB, 0}});
    EXPECT_EQ(map_device(second.get()), 11);
    close(busy);
    // Removal runs from the highest number down: the busy p2 stops it, so p1 stays as well.
    EXPECT_EQ(disk.kernel().size(), 2u);
    EXPECT_EQ(pread_string(disk.path(), 0, 512), mbr);
}

TEST(KxpartKernel, LayoutPastTheDeviceEndIsRefusedBeforeTheWipe) {
    KX_REQUIRE_LOOP();
    // The second partition runs past the end of the device. The trial build
    // finds it: the old table and the kernel's partitions stay.
    PartDisk disk(64 * MiB, 512);
    Request first(disk.path(), KXPART_TABLE_MBR, {{8 * MiB, 0}, {8 * MiB, 0}});
    ASSERT_EQ(map_device(first.get()), 0);
    const KernelParts before = disk.kernel();
    // Together the two ranges cover what the wipe zeroes, so finding them unchanged shows that the
    // refusal came before it.
    const std::string head = pread_string(disk.path(), 0, 34 * 512);
    const std::string tail = pread_string(disk.path(), 64 * MiB - 33 * 512, 33 * 512);
    for (uint32_t type : {KXPART_TABLE_MBR, KXPART_TABLE_GPT}) {
        // The first 40 MiB partition fits on the 64 MiB device. The second would end beyond 80
        // MiB.
        Request r(disk.path(), type, {{40 * MiB, 0}, {40 * MiB, 0}, {MiB, 0}});
        EXPECT_EQ(map_device(r.get()), KXPART_ENOFIT) << type;
        EXPECT_EQ(disk.kernel(), before) << type;
        EXPECT_TRUE(pread_string(disk.path(), 0, 34 * 512) == head) << type << ": the old primary area changed";
        EXPECT_TRUE(pread_string(disk.path(), 64 * MiB - 33 * 512, 33 * 512) == tail) << type << ": the old backup area changed";
    }
}

TEST(KxpartKernel, RefusedPartitionEndsTheSync) {
    KX_REQUIRE_LOOP();
    // The kernel refuses the second record (it overlaps the first): the
    // first stays registered, the third is not tried.
    PartDisk disk(64 * MiB, 512);
    // Each add returns the list head, which must be kept. The index is zero-based and becomes
    // partition number index + 1.
    list_node *l = init_sync_storage();
    l = add_partition_to_list(l, MiB, 8 * MiB, 0, nullptr);
    l = add_partition_to_list(l, 4 * MiB, 8 * MiB, 1, nullptr);
    l = add_partition_to_list(l, 32 * MiB, 8 * MiB, 2, nullptr);
    int fd = open(disk.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The ranges are 1 to 9 MiB, 4 to 12 MiB and 32 to 40 MiB. The third is free of conflicts, so
    // its absence from the kernel's list shows that the loop stopped at the error. The descriptor
    // and the list still belong to the test, which releases both.
    EXPECT_EQ(blk_add_partitions(l, fd, disk.path().c_str()), KXPART_EKERNEL_ADD);
    close(fd);
    clear_sync_storage(l);
    EXPECT_EQ(disk.kernel(), (KernelParts{{1, {2048, 16384}}}));
}

TEST(KxpartKernel, TableOfMoreThan128PartitionsIsReplaced) {
    KX_REQUIRE_LOOP();
    // An MBR may hold up to 254 partitions; every one the kernel holds goes
    // before the new table's partitions are added.
    PartDisk disk(64 * MiB, 512);
    // The offset of 2048 bytes is a gap of 4 blocks, repeated before each logical. Numbers 1 to 3
    // are primaries and the other 137 partitions are logicals numbered from 5, so the highest is
    // 141, although only 140 are registered.
    Request many(disk.path(), KXPART_TABLE_MBR, std::vector<kxpart_partition>(140, {64 * KiB, 0}), 2048);
    ASSERT_EQ(map_device(many.get()), 0);
    ASSERT_EQ(disk.kernel().size(), 140u);
    ASSERT_TRUE(disk.has_node(141));
    Request two(disk.path(), KXPART_TABLE_GPT, {{8 * MiB, 0}, {8 * MiB, 0}});
    ASSERT_EQ(map_device(two.get()), 0);
    EXPECT_EQ(disk.kernel(), (KernelParts{{1, {34, 16384}}, {2, {34 + 16384, 16384}}}));
    EXPECT_FALSE(disk.has_node(141));
}

// The open fails before any loop device would matter, so this test needs none.
TEST(KxpartKernel, MissingDeviceIsCodeOne) {
    Request r("/dev/nonexistent-kxpart", KXPART_TABLE_GPT, {{MiB, 0}});
    EXPECT_EQ(map_device(r.get()), 1);
}

} // namespace
