// libkxpart against the kernel's own partition parser (test VM only): the
// partitions that map_device registers through BLKPG must be the ones the
// kernel finds itself in the table it wrote, after BLKRRPART on the same
// device and after `losetup -P` of the same image, by number, start and size.
#include "part_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>

using namespace kxpart_test;

namespace {

// Partition number -> start and size in bytes.
using Parts = std::map<int, std::pair<uint64_t, uint64_t>>;

std::string text(const Parts &p) {
    std::string s = "{";
    for (auto &[n, e] : p)
        s += " " + std::to_string(n) + ":" + std::to_string(e.first) + "+" + std::to_string(e.second);
    return s + " }";
}

// What the kernel holds for the disk NAME (loopN), from sysfs (512-byte units).
Parts kernel_parts(const std::string &name) {
    Parts out;
    std::string base = "/sys/block/" + name;
    DIR *d = opendir(base.c_str());
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.rfind(name + "p", 0) != 0)
            continue;
        std::string dir = base + "/" + n;
        out[std::stoi(kxtest::read_file(dir + "/partition"))] = {
            std::stoull(kxtest::read_file(dir + "/start")) * 512, std::stoull(kxtest::read_file(dir + "/size")) * 512};
    }
    closedir(d);
    return out;
}

// The image attached by the real tool with its partition scan, detached on
// destruction.
class LosetupP {
public:
    LosetupP(const std::string &image, unsigned sector) {
        kxtest::RunResult r =
            kxtest::run({"losetup", "-P", "-f", "--show", "-b", std::to_string(sector), image});
        EXPECT_EQ(r.status, 0) << r.err;
        path_ = r.out.substr(0, r.out.find('\n'));
    }
    ~LosetupP() {
        if (!path_.empty())
            kxtest::run({"losetup", "-d", path_});
    }
    std::string name() const { return path_.substr(path_.rfind('/') + 1); }
    bool ok() const { return !path_.empty(); }

private:
    std::string path_;
};

int reread(const std::string &dev) {
    int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int rc = ioctl(fd, BLKRRPART, 0) == 0 ? 0 : errno;
    close(fd);
    return rc;
}

struct Layout {
    const char *name;
    uint32_t table;
    uint64_t device;                 // bytes
    std::vector<kxpart_partition> parts;
    uint64_t first_offset = 0;
    bool fill = false;               // the last partition takes all the room left
};

void PrintTo(const Layout &l, std::ostream *os) { *os << l.name; }

std::vector<Layout> layouts() {
    // Sizes off the block grid check that both sides round alike.
    const uint64_t odd = 3 * MiB + 1000;
    std::vector<kxpart_partition> many(20, {MiB, 0});
    many[7].size = odd;
    return {
        {"mbr_four_primaries", KXPART_TABLE_MBR, 64 * MiB, {{8 * MiB, 0}, {odd, 0x82}, {4 * MiB, 0x07}, {8 * MiB, 0}}},
        {"mbr_logicals", KXPART_TABLE_MBR, 96 * MiB,
         {{4 * MiB, 0}, {odd, 0}, {4 * MiB, 0}, {8 * MiB, 0}, {odd, 0x82}, {MiB, 0}, {6 * MiB, 0}}, MiB},
        {"mbr_logicals_to_the_last_block", KXPART_TABLE_MBR, 48 * MiB,
         {{4 * MiB, 0}, {4 * MiB, 0}, {4 * MiB, 0}, {odd, 0}, {0, 0}}, 0, true},
        {"mbr_twenty_with_small_gap", KXPART_TABLE_MBR, 96 * MiB, many, 63 * 512},
        // The last logical is number 255, the kernel's last.
        {"mbr_two_hundred_fifty_four", KXPART_TABLE_MBR, 16 * MiB, std::vector<kxpart_partition>(254, {16 * KiB, 0}),
         16 * KiB},
        {"gpt_five", KXPART_TABLE_GPT, 64 * MiB, {{MiB, 0xEF}, {odd, 0}, {8 * MiB, 0x82}, {4 * MiB, 0}, {MiB, 0x8E}}},
        {"gpt_to_the_last_usable_block", KXPART_TABLE_GPT, 48 * MiB, {{odd, 0}, {0, 0}}, 0, true},
        {"gpt_hundred_twenty_eight", KXPART_TABLE_GPT, 160 * MiB, std::vector<kxpart_partition>(128, {MiB, 0})},
    };
}

// The size that makes the last partition end on the last block it may use:
// the device's last block (MBR) or the last usable LBA (GPT).
uint64_t room_left(const Layout &l, unsigned bs) {
    const uint64_t n = l.device / bs;
    if (l.table == KXPART_TABLE_GPT) {
        uint64_t next = 34;
        for (size_t i = 0; i + 1 < l.parts.size(); ++i)
            next += l.parts[i].size / bs;
        return (n - 34 - next + 1) * bs;
    }
    const uint64_t gap = kxpart::mbr_gap(l.first_offset, bs);
    uint64_t next = gap;
    for (size_t i = 0; i + 1 < l.parts.size(); ++i)
        next += (l.parts.size() > 4 && i >= 3 ? gap : 0) + l.parts[i].size / bs;
    return (n - next - (l.parts.size() > 4 ? gap : 0)) * bs;
}

class KxpartKernelParser : public ::testing::TestWithParam<std::tuple<Layout, unsigned>> {};

TEST_P(KxpartKernelParser, RegisteredPartitionsAreWhatTheKernelFinds) {
    KX_REQUIRE_LOOP();
    KX_REQUIRE_TOOL("losetup");
    Layout l = std::get<0>(GetParam());
    const unsigned bs = std::get<1>(GetParam());
    if (l.fill)
        l.parts.back().size = room_left(l, bs);
    kxtest::TempDir dir;
    std::string image = dir / "disk.img";
    kxtest::make_sparse(image, l.device);

    Parts registered, reread_parts;
    {
        // With the scan on, as a disk is: an empty image has no partitions yet.
        kxtest::LoopDevice loop(image, bs, false, true);
        ASSERT_TRUE(kernel_parts(loop.name()).empty());
        Request r(loop.path(), l.table, l.parts, l.first_offset);
        r.dev.boot_index = 0;
        r.dev.swap_index = 1;
        ASSERT_EQ(map_device(r.get()), 0);
        registered = kernel_parts(loop.name());
        // Each registered partition is where the table says: its last block,
        // written through the partition's node, lands at that place of the image.
        for (auto &[pno, e] : registered) {
            std::string node = loop.path() + "p" + std::to_string(pno);
            ASSERT_TRUE(kxtest::wait_for([&] { return kxtest::exists(node); }, std::chrono::seconds(10))) << node;
            std::string mark = kxtest::random_bytes(bs, uint64_t(pno));
            int fd = open(node.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
            ASSERT_GE(fd, 0) << node;
            void *buf = nullptr;
            ASSERT_EQ(posix_memalign(&buf, 4096, bs), 0);
            std::memcpy(buf, mark.data(), bs);
            EXPECT_EQ(pwrite(fd, buf, bs, off_t(e.second - bs)), ssize_t(bs)) << node;
            std::free(buf);
            close(fd);
            EXPECT_TRUE(pread_string(image, e.first + e.second - bs, bs) == mark) << node << ": its last block is elsewhere in the image";
        }
        ASSERT_EQ(reread(loop.path()), 0);
        reread_parts = kernel_parts(loop.name());
    }
    LosetupP again(image, bs);
    ASSERT_TRUE(again.ok());
    Parts scanned = kernel_parts(again.name());

    // The kernel also lists an MBR's extended partition, as a stub of two
    // 512-byte sectors or one block, whichever is larger (so that nothing
    // takes it for a file system); map_device does not register it.
    Parts expected = registered;
    if (l.table == KXPART_TABLE_MBR && l.parts.size() > 4) {
        std::string mbr = pread_string(image, 0, 512);
        ASSERT_EQ(uint8_t(mbr[494 + 4]), 0x05);
        expected[4] = {uint64_t(le32(mbr, 494 + 8)) * bs, std::max(bs, 1024u)};
    }
    EXPECT_EQ(reread_parts, expected) << "registered by BLKPG: " << text(registered);
    EXPECT_EQ(scanned, expected) << "registered by BLKPG: " << text(registered);
    EXPECT_EQ(registered.size(), l.parts.size());
    if (l.fill) {
        const uint64_t end = l.table == KXPART_TABLE_GPT ? l.device - 33 * uint64_t(bs) : l.device;
        EXPECT_EQ(registered.rbegin()->second.first + registered.rbegin()->second.second, end);
    }

    // And the tools read the same table from the image.
    unsigned sector = 0;
    std::vector<SfPart> sf = sfdisk_json("/dev/" + again.name(), &sector);
    EXPECT_EQ(sector, bs);
    Parts from_sfdisk, sfdisk_reads = registered;
    for (size_t i = 0; i < sf.size(); ++i)
        if (sf[i].type != "5")   // entries come in slot order: 1-4, then the logicals from 5
            from_sfdisk[int(i) + 1] = {sf[i].start * bs, sf[i].size * bs};
    // sfdisk reads no more than 60 partitions of an MBR ("Omitting partitions after #60").
    if (l.table == KXPART_TABLE_MBR)
        sfdisk_reads.erase(sfdisk_reads.upper_bound(60), sfdisk_reads.end());
    EXPECT_EQ(from_sfdisk, sfdisk_reads);
    if (l.table == KXPART_TABLE_GPT) {
        kxtest::RunResult v = kxtest::run({"sgdisk", "-v", "/dev/" + again.name()});
        EXPECT_NE(v.out.find("No problems found"), std::string::npos) << v.out;
        // The kernel's parser reads the names as sgdisk does. (BLKPG takes
        // no name: a registered partition has none until the table is read.)
        std::map<int, std::string> sg_names, kernel_names;
        std::istringstream listing(kxtest::run({"sgdisk", "-p", "/dev/" + again.name()}).out);
        std::string line;
        while (std::getline(listing, line)) {
            std::istringstream w(line);
            int pno;
            std::string start, end, size, unit, code, name;
            if (w >> pno >> start >> end >> size >> unit >> code && std::getline(w >> std::ws, name))
                sg_names[pno] = name;
        }
        for (auto &[pno, e] : scanned) {
            std::string ev = kxtest::read_file("/sys/block/" + again.name() + "/" + again.name() + "p" +
                                               std::to_string(pno) + "/uevent");
            size_t at = ev.find("PARTNAME=");
            kernel_names[pno] = at == std::string::npos ? "" : ev.substr(at + 9, ev.find('\n', at) - at - 9);
        }
        EXPECT_EQ(kernel_names, sg_names);
        EXPECT_EQ(kernel_names.size(), l.parts.size());
    } else {
        kxtest::RunResult v = kxtest::run({"sfdisk", "--verify", "/dev/" + again.name()});
        EXPECT_EQ(v.status, 0) << v.out << v.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Tables, KxpartKernelParser,
                         ::testing::Combine(::testing::ValuesIn(layouts()), ::testing::Values(512u, 4096u)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_bs" +
                                    std::to_string(std::get<1>(info.param));
                         });

// This kernel's BLKPG takes a partition that runs past the end of the device
// (only its own parser cuts one at the end), so the library must find such a
// layout itself, before the old table goes.
class KxpartKernelFit : public ::testing::TestWithParam<unsigned> {};

TEST_P(KxpartKernelFit, LayoutsOutsideTheDeviceLeaveTableAndKernelAlone) {
    KX_REQUIRE_LOOP();
    const unsigned bs = GetParam();
    const uint64_t size = 64 * MiB, n = size / bs;
    kxtest::TempDir dir;
    std::string image = dir / "disk.img";
    kxtest::make_sparse(image, size);
    kxtest::LoopDevice loop(image, bs, false, true);
    Request first(loop.path(), KXPART_TABLE_GPT, {{8 * MiB, 0}, {8 * MiB, 0}});
    ASSERT_EQ(map_device(first.get()), 0);
    const Parts before = kernel_parts(loop.name());
    const std::string head = pread_string(loop.path(), 0, 34 * bs), tail = pread_string(loop.path(), size - 33 * bs, 33 * bs);
    struct Case {
        const char *what;
        uint32_t table;
        std::vector<kxpart_partition> parts;
    } cases[] = {
        {"MBR past the end", KXPART_TABLE_MBR, {{40 * MiB, 0}, {40 * MiB, 0}}},
        {"MBR logical past the end", KXPART_TABLE_MBR, {{MiB, 0}, {MiB, 0}, {MiB, 0}, {MiB, 0}, {60 * MiB, 0}}},
        {"GPT past the end", KXPART_TABLE_GPT, {{40 * MiB, 0}, {40 * MiB, 0}}},
        {"GPT into the backup entries", KXPART_TABLE_GPT, {{(n - 33 - 34 + 1) * bs, 0}}},
    };
    for (const Case &c : cases) {
        Request r(loop.path(), c.table, c.parts);
        EXPECT_EQ(map_device(r.get()), KXPART_ENOFIT) << c.what;
        EXPECT_EQ(kernel_parts(loop.name()), before) << c.what;
        EXPECT_TRUE(pread_string(loop.path(), 0, 34 * bs) == head) << c.what << ": the old primary area changed";
        EXPECT_TRUE(pread_string(loop.path(), size - 33 * bs, 33 * bs) == tail) << c.what << ": the old backup area changed";
    }
}

INSTANTIATE_TEST_SUITE_P(Sector, KxpartKernelFit, ::testing::Values(512u, 4096u),
                         [](const auto &info) { return "bs" + std::to_string(info.param); });

// MBR types that the kernel's parser (and sfdisk) take for a container, not
// for data: an extended type (0x05, 0x0F, 0x85) is followed as a link of the
// logical chain, and a 0xEE primary makes the whole MBR a GPT's protective
// one. A caller's partition of such a type would be registered through BLKPG
// and then lost, with those after it, at the next read of the table. Whatever
// map_device accepts must read back as registered; what it refuses leaves the
// old table and the kernel's partitions alone.
TEST(KxpartKernelTypes, ContainerTypesAreReadAsRegisteredOrRefused) {
    KX_REQUIRE_LOOP();
    const uint64_t size = 64 * MiB;
    struct Case {
        const char *what;
        std::vector<kxpart_partition> parts;
    } cases[] = {
        {"logical of type 0x05", {{MiB, 0}, {MiB, 0}, {MiB, 0}, {MiB, 0}, {MiB, 0x05}, {MiB, 0}}},
        {"logical of type 0x0F", {{MiB, 0}, {MiB, 0}, {MiB, 0}, {MiB, 0x0F}, {MiB, 0}, {MiB, 0}}},
        {"logical of type 0x85", {{MiB, 0}, {MiB, 0}, {MiB, 0}, {MiB, 0}, {MiB, 0}, {MiB, 0x85}, {MiB, 0}}},
        {"primary of type 0x05", {{MiB, 0}, {MiB, 0x05}, {MiB, 0}}},
        {"primary of type 0x85", {{MiB, 0}, {MiB, 0x85}, {MiB, 0}}},
        {"last primary of type 0x0F", {{MiB, 0}, {MiB, 0}, {MiB, 0}, {MiB, 0x0F}}},
        {"primary of type 0xEE", {{MiB, 0}, {MiB, 0}, {MiB, 0xEE}}},
        {"logical of type 0xEE", {{MiB, 0}, {MiB, 0}, {MiB, 0}, {MiB, 0}, {MiB, 0xEE}}},
    };
    for (const Case &c : cases) {
        kxtest::TempDir dir;
        std::string image = dir / "disk.img";
        kxtest::make_sparse(image, size);
        kxtest::LoopDevice loop(image, 512, false, true);
        Request first(loop.path(), KXPART_TABLE_GPT, {{8 * MiB, 0}, {8 * MiB, 0}});
        ASSERT_EQ(map_device(first.get()), 0) << c.what;
        const Parts before = kernel_parts(loop.name());
        const std::string head = pread_string(loop.path(), 0, 34 * 512);

        Request r(loop.path(), KXPART_TABLE_MBR, c.parts);
        int rc = map_device(r.get());
        Parts registered = kernel_parts(loop.name());
        if (rc != 0) {
            EXPECT_EQ(registered, before) << c.what << ": refused with " << rc;
            EXPECT_TRUE(pread_string(loop.path(), 0, 34 * 512) == head) << c.what << ": refused, but the old table changed";
            continue;
        }
        ASSERT_EQ(reread(loop.path()), 0) << c.what;
        Parts found = kernel_parts(loop.name());
        found.erase(4);   // the kernel's stub of the extended partition, if any
        EXPECT_EQ(found, registered) << c.what << ": the kernel reads another table than the one registered";
    }
}

} // namespace
