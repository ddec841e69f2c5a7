// Real file systems made with mkfs and filled on a loop mount: each bitmap is
// checked against the file system's own tools, and a copy of only the used
// blocks must pass a read-only fsck and hold the same files as the source.
#include "fsimage.h"

#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <sys/mount.h>

using namespace kxfs_test;

namespace {

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> v;
    std::stringstream in(text);
    std::string l;
    while (std::getline(in, l))
        v.push_back(l);
    return v;
}

// Mounts COPY read-only on its own loop device and lists its content. A copy
// of a frozen XFS replays its log even when mounted read-only, which needs a
// writable device.
std::string copy_manifest(const std::string &copy, const std::string &type, const std::string &data = "",
                          bool writable_device = false) {
    // Declaration order matters: destruction runs backwards, so the mount goes first, then the
    // loop device, then the directory that holds the mount point.
    kxtest::TempDir mnt("kxfscopy");
    kxtest::LoopDevice loop(copy, 512, !writable_device);
    kxtest::Mount m(loop.path(), mnt / "m", type, MS_RDONLY, data);
    return manifest(mnt / "m");
}

// ---- ext2, ext3, ext4 ---------------------------------------------------------------

struct ext_group {
    // Both ends are block numbers and belong to the group, so loops over it run up to and
    // including last.
    uint64_t first, last;
    bool block_uninit;
};

struct ext_layout {
    std::vector<ext_group> groups;
    std::set<uint64_t> free;
    std::vector<uint64_t> backups;
};

// Reads the tool's report line by line and builds the reference that the library's bitmap is
// judged against. All numbers are in file-system blocks, also where the tool lists clusters.
ext_layout dumpe2fs(const std::string &dev) {
    ext_layout l;
    std::regex group(R"(^Group (\d+): \(Blocks (\d+)-(\d+)\).*)");
    std::regex free_line(R"(^  Free blocks: (.*)$)");
    std::regex backup(R"(Backup superblock at (\d+))");
    std::regex block_size(R"(^Block size:\s+(\d+)$)"), cluster_size(R"(^Cluster size:\s+(\d+)$)");
    uint64_t bsize = 0, ratio = 1;
    for (const auto &line : lines(kxtest::sh("dumpe2fs " + dev + " 2>/dev/null"))) {
        std::smatch m;
        if (std::regex_match(line, m, block_size)) {
            bsize = std::stoull(m[1]);
        } else if (std::regex_match(line, m, cluster_size) && bsize) {
            // Relies on the block size being printed before the cluster size. With 1024-byte
            // blocks and 4096-byte clusters the ratio is 4, so a free cluster listed as 8 stands
            // for blocks 8 to 11; without a cluster line it stays 1.
            ratio = std::stoull(m[1]) / bsize;
        } else if (std::regex_match(line, m, group)) {
            l.groups.push_back({std::stoull(m[2]), std::stoull(m[3]), line.find("BLOCK_UNINIT") != std::string::npos});
        } else if (std::regex_match(line, m, free_line)) {
            // With bigalloc the ranges name the first block of each free cluster.
            for (uint64_t b : parse_ranges(m[1]))
                for (uint64_t i = 0; i < ratio; i++)
                    l.free.insert(b + i);
        }
        // Stands outside the chain above and searches instead of matching the full line, because
        // the phrase may be only part of a line.
        if (std::regex_search(line, m, backup))
            l.backups.push_back(std::stoull(m[1]));
    }
    return l;
}

// With expect_uninit set, the test insists on several BLOCK_UNINIT groups and on used bits inside
// them, so the case cannot pass without exercising them.
struct ext_case {
    const char *name;
    const char *type;
    uint64_t size;
    std::vector<std::string> mkfs_args;
    bool expect_uninit;
};

// googletest finds this overload by argument type and prints the case's name in place of its raw
// bytes.
void PrintTo(const ext_case &c, std::ostream *os) { *os << c.name; }

class ExtFamily : public testing::TestWithParam<ext_case> {};

// Checks the bitmap block by block against dumpe2fs, then checks a copy made from it in three
// ways: a plain e2fsck, an e2fsck from each backup superblock, and a comparison of the mounted
// content.
TEST_P(ExtFamily, BitmapMatchesDumpe2fsAndCopyRestores) {
    private_blkid_cache blkid_cache;
    KX_REQUIRE_LOOP();
    KX_REQUIRE_TOOL("dumpe2fs");
    KX_REQUIRE_TOOL("e2fsck");
    const ext_case &c = GetParam();
    kxtest::Volume vol(c.type, c.size, c.mkfs_args);
    fill(vol.mountpoint(), 600, 3000, 7);
    const std::string src = manifest(vol.mountpoint());
    // Unmounting writes out what the kernel still holds, so that the library, dumpe2fs and the
    // copy all see the same settled volume.
    vol.unmount();

    bitmap b = acquire(vol.device());
    ASSERT_GT(b.count, 0u);
    ext_layout l = dumpe2fs(vol.device());
    ASSERT_FALSE(l.groups.empty());

    // dumpe2fs lists free blocks as libext2fs sees them, which for a
    // BLOCK_UNINIT group means everything but the metadata kept there.
    std::vector<char> in_uninit(b.count, 0);
    size_t uninit_groups = 0;
    for (const auto &g : l.groups)
        if (g.block_uninit) {
            uninit_groups++;
            // Stops at b.count as well as at the group's end, since in_uninit has just one entry
            // per bitmap bit.
            for (uint64_t i = g.first; i <= g.last && i < b.count; i++)
                in_uninit[i] = 1;
        }
    if (c.expect_uninit) {
        ASSERT_GT(uninit_groups, 1u) << "the image should have BLOCK_UNINIT groups";
    }
    uint64_t mismatches = 0, added = 0;
    for (uint64_t i = 0; i < b.count; i++) {
        const bool expect_used = !l.free.count(i);
        // The counter is raised for each mismatch, but only the first ten are printed; a wholly
        // wrong bitmap would otherwise produce a message per block.
        if (b.used(i) != expect_used && mismatches++ < 10)
            ADD_FAILURE() << "block " << i << " used " << b.used(i) << ", dumpe2fs says " << expect_used;
        // The plain rule leaves every bit of a BLOCK_UNINIT group 0; any used
        // bit there is one that the copy adds to keep the backups.
        if (in_uninit[i] && b.used(i))
            added++;
    }
    EXPECT_EQ(mismatches, 0u);
    // With 1 KiB blocks the superblock is in block 1 and the groups start there. Block 0 lies in
    // front of them, so no group's free list covers it and it has to count as used.
    if (b.block_size == 1024) {
        EXPECT_TRUE(b.used(0));
    }
    if (c.expect_uninit) {
        EXPECT_GT(added, 0u) << "superblock backups in BLOCK_UNINIT groups must be kept";
    }

    kxtest::TempDir t("kxfscopy");
    const std::string copy = t / "copy.img";
    snapshot_copy(vol.device(), copy, uint64_t(b.block_size) * b.count);

    // -f forces a full check although the volume is marked clean, and -n opens it read-only, so
    // the copy stays unaltered for the checks that follow.
    auto fsck = kxtest::run({"e2fsck", "-fn", copy});
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;

    // Every backup superblock: the copy must answer e2fsck exactly as the source does.
    ASSERT_FALSE(l.backups.empty());
    const std::string bs = std::to_string(b.block_size);
    // Starting from a backup, e2fsck may report differences even on a sound volume. The source's
    // own answer is therefore the yardstick, not a status of 0. A backup block missing from the
    // copy would show up as a different status or output.
    for (uint64_t sb : l.backups) {
        auto on_src = kxtest::run({"e2fsck", "-fn", "-b", std::to_string(sb), "-B", bs, vol.device()});
        auto on_copy = kxtest::run({"e2fsck", "-fn", "-b", std::to_string(sb), "-B", bs, copy});
        EXPECT_EQ(on_copy.status, on_src.status) << "backup " << sb << ": " << on_copy.out;
        // The output names the device or image examined, which differs between the two runs.
        // Replacing both names with the same word leaves only real differences.
        auto strip = [](std::string s, const std::string &name) {
            for (size_t p; (p = s.find(name)) != std::string::npos;)
                s.replace(p, name.size(), "DEV");
            return s;
        };
        EXPECT_EQ(strip(on_copy.out, copy), strip(on_src.out, vol.device())) << "backup " << sb;
    }

    EXPECT_EQ(copy_manifest(copy, c.type), src);
}

// "-g 4096" with 4 KiB blocks makes groups of 16 MiB, so 64 MiB gives 4 groups and 128 MiB gives
// 8. Small images thus still have several groups, with backup superblocks and, where asked for,
// uninitialised ones.
INSTANTIATE_TEST_SUITE_P(
    Types, ExtFamily,
    testing::Values(ext_case{"ext2_1k", "ext2", 32ull << 20, {"-b", "1024"}, false},
                    ext_case{"ext3_4k", "ext3", 64ull << 20, {"-b", "4096", "-g", "4096"}, false},
                    ext_case{"ext4_flexbg_uninit", "ext4", 128ull << 20,
                             {"-b", "4096", "-g", "4096", "-O", "flex_bg", "-E", "lazy_itable_init=0"}, true},
                    // Bitmap bits are clusters of 4 blocks, and there are BLOCK_UNINIT groups.
                    ext_case{"ext4_bigalloc_1k", "ext4", 192ull << 20,
                             {"-b", "1024", "-O", "bigalloc", "-C", "4096", "-E", "lazy_itable_init=0"}, true}),
    [](const testing::TestParamInfo<ext_case> &i) { return std::string(i.param.name); });

// ---- XFS -------------------------------------------------------------------------------

uint64_t xfs_field(const std::string &dev, const std::string &cmd, const std::string &field) {
    std::string out = kxtest::sh("xfs_db -r -c '" + cmd + "' -c 'print " + field + "' " + dev);
    // The tool prints "agcount = 4", of which the part after the sign is converted. Output without
    // the sign yields 0, so a caller can't tell a missing field from a zero one.
    auto p = out.find(" = ");
    return p == std::string::npos ? 0 : std::stoull(out.substr(p + 3));
}

// v4 selects both how the volume is filled and how the copy's content is checked, as such a volume
// is never mounted here.
struct xfs_case {
    const char *name;
    std::vector<std::string> mkfs_args;
    bool v4;
};

// A prototype file for mkfs.xfs that copies the regular files and
// directories below DIR into the new file system.
std::string proto_entries(const std::string &dir) {
    std::string p;
    // Only regular files and directories are listed, so symbolic links are left out and a hard
    // link becomes a second, independent file.
    std::string listing = kxtest::sh("cd " + dir + " && find . -mindepth 1 -maxdepth 1 \\( -type f -o -type d \\) -printf '%y %f\\n' | LC_ALL=C sort");
    for (const auto &line : lines(listing)) {
        // Each line is a type letter, a space and the name, so the name starts at index 2. Names
        // must be free of white space, which separates the fields of the prototype.
        const std::string name = line.substr(2);
        if (line[0] == 'f')
            p += name + " ---644 0 0 " + dir + "/" + name + "\n";
        else
            p += name + " d--755 0 0\n" + proto_entries(dir + "/" + name);
    }
    // "$" closes the directory whose entries were just written. Each recursive call adds its own,
    // which keeps the nesting balanced; the outermost one closes the root.
    return p + "$\n";
}

// The three leading lines are the boot image, the block and inode counts, and the root directory
// with its mode and owner. The entries of the root follow.
std::string protofile(const std::string &dir) { return "/dev/null\n0 0\nd--755 0 0\n" + proto_entries(dir); }

void PrintTo(const xfs_case &c, std::ostream *os) { *os << c.name; }

class Xfs : public testing::TestWithParam<xfs_case> {};

// Derives the expected free blocks from xfs_db, as the free-space listing minus each group's free
// list, and requires the bitmap's zero bits to be exactly that set. The copy then has to satisfy
// xfs_repair and show the source's files.
TEST_P(Xfs, BitmapMatchesXfsDbAndCopyRestores) {
    private_blkid_cache blkid_cache;
    KX_REQUIRE_LOOP();
    KX_REQUIRE_TOOL("xfs_db");
    KX_REQUIRE_TOOL("xfs_repair");
    const xfs_case &c = GetParam();
    kxtest::TempDir work("kxfsxfs");
    kxtest::make_sparse(work / "image", 320ull << 20);
    kxtest::LoopDevice loop(work / "image");
    const std::string dev = loop.path();
    std::string src;
    if (!c.v4) {
        kxtest::mkfs("xfs", dev, c.mkfs_args);
        // The mount lasts only to the end of this branch, so the volume is unmounted, with its log
        // and metadata written out, before the bitmap is acquired below.
        kxtest::Mount m(dev, work / "mnt", "xfs");
        // Many small files, every other one removed: hundreds of free extents,
        // more than one leaf holds, so the by-block tree grows a level.
        fill(work / "mnt", 1600, 4096, 11);
        src = manifest(work / "mnt");
    } else {
        // This kernel may not mount version 4 any more: mkfs fills it from a prototype.
        kxtest::sh("mkdir " + work / "src");
        fill(work / "src", 200, 4096, 11);
        kxtest::write_file(work / "proto", protofile(work / "src"));
        std::vector<std::string> args = c.mkfs_args;
        args.insert(args.end(), {"-p", work / "proto"});
        kxtest::mkfs("xfs", dev, args);
    }

    bitmap b = acquire(dev);
    const uint64_t agblocks = xfs_field(dev, "sb 0", "agblocks");
    const uint64_t agcount = xfs_field(dev, "sb 0", "agcount");
    ASSERT_GE(agcount, 2u);
    ASSERT_EQ(b.count, xfs_field(dev, "sb 0", "dblocks"));
    // The tallest by-block tree of all groups. A height of 1 is a lone root leaf, which would
    // leave the descent through inner nodes and the walk along siblings untested.
    uint64_t deepest = 0;
    for (uint64_t a = 0; a < agcount; a++)
        deepest = std::max(deepest, xfs_field(dev, "agf " + std::to_string(a), "bnolevel"));
    if (!c.v4) {
        ASSERT_GE(deepest, 2u) << "the free-space tree should have more than one level";
    }

    // xfs_db's listing also counts the free-list blocks, which are in use.
    std::set<uint64_t> expect_free;
    // The columns are group, block within the group and length. With agblocks 1000, a row "1 20 3"
    // stands for blocks 1020, 1021 and 1022 of the file system.
    std::regex rec(R"(^\s+(\d+)\s+(\d+)\s+(\d+)\s*$)");
    for (const auto &line : lines(kxtest::sh("xfs_db -r -c 'freesp -d' " + dev))) {
        std::smatch m;
        if (line.find("from") != std::string::npos)
            break; // the histogram follows the listing
        if (std::regex_match(line, m, rec))
            for (uint64_t i = 0; i < std::stoull(m[3]); i++)
                expect_free.insert(std::stoull(m[1]) * agblocks + std::stoull(m[2]) + i);
    }
    for (uint64_t a = 0; a < agcount; a++) {
        std::string out = kxtest::sh("xfs_db -r -c 'agfl " + std::to_string(a) + "' -c 'print bno' " + dev);
        // Entries are printed as index:block, and the second number is relative to the group:
        // "3:7" in group 1 removes block agblocks + 7. Entries without a number do not match, and
        // erasing a block that is not in the set does nothing.
        std::regex ent(R"((\d+):(\d+))");
        for (std::sregex_iterator it(out.begin(), out.end(), ent), end; it != end; ++it)
            expect_free.erase(a * agblocks + std::stoull((*it)[2]));
    }
    // Guards against a listing that was not understood, since an almost empty reference would
    // prove little. The v4 volume gets fewer files and has no removals after mkfs, so its bound is
    // lower.
    ASSERT_GT(expect_free.size(), c.v4 ? 10u : 600u);
    std::set<uint64_t> got_free;
    for (uint64_t i = 0; i < b.count; i++)
        if (!b.used(i))
            got_free.insert(i);
    // Compared inside EXPECT_TRUE so that a failure prints two sizes and not thousands of block
    // numbers.
    EXPECT_TRUE(got_free == expect_free) << got_free.size() << " free blocks, xfs_db lists " << expect_free.size();

    kxtest::TempDir t("kxfscopy");
    const std::string copy = t / "copy.img";
    snapshot_copy(dev, copy, uint64_t(b.block_size) * b.count);
    // -n only examines and -f accepts a regular file as the volume; a status other than 0 means
    // that damage was found or the check failed.
    auto repair = kxtest::run({"xfs_repair", "-n", "-f", copy});
    EXPECT_EQ(repair.status, 0) << repair.out << repair.err;
    // The copy carries the source's UUID, and nouuid tells XFS not to refuse it as a duplicate.
    // The v4 copy is inspected without mounting instead: file9 is the last of the ten files that
    // fill puts in /d.
    if (!c.v4)
        EXPECT_EQ(copy_manifest(copy, "xfs", "nouuid"), src);
    else
        EXPECT_NE(kxtest::sh("xfs_db -r -c 'ls /d' " + copy).find("file9"), std::string::npos);
}

// Fixing the group count at 4 splits the 320 MiB volume into groups of about 80 MiB, whatever mkfs
// would choose by itself.
INSTANTIATE_TEST_SUITE_P(Versions, Xfs,
                         testing::Values(xfs_case{"v5", {"-d", "agcount=4"}, false},
                                         xfs_case{"v4", {"-m", "crc=0", "-d", "agcount=4"}, true}),
                         [](const testing::TestParamInfo<xfs_case> &i) { return std::string(i.param.name); });

// ---- Btrfs ---------------------------------------------------------------------------

struct btrfs_chunk {
    // A logical address inside the chunk lies at the same distance from the start of each stripe.
    // With logical 1000 and a stripe offset of 5000, address 1200 is found at 5200 on that
    // stripe's device.
    uint64_t logical = 0, length = 0;
    std::vector<std::pair<uint64_t, uint64_t>> stripes; // devid, offset
};

struct btrfs_case {
    const char *name;
    std::vector<std::string> mkfs_args;
    bool dup;
};

void PrintTo(const btrfs_case &c, std::ostream *os) { *os << c.name; }

class Btrfs : public testing::TestWithParam<btrfs_case> {};

// Recomputes the expected bitmap from the tool's dump of the chunk and extent trees and requires
// an exact match, so a block too many fails just like one too few. The copy then goes through a
// check, a comparison of content and a scrub.
TEST_P(Btrfs, BitmapMatchesDumpTreeAndCopyRestores) {
    private_blkid_cache blkid_cache;
    KX_REQUIRE_LOOP();
    KX_REQUIRE_TOOL("btrfs");
    const btrfs_case &c = GetParam();
    kxtest::Volume vol("btrfs", 160ull << 20, c.mkfs_args);
    fill(vol.mountpoint(), 900, 9000, 13);
    const std::string src = manifest(vol.mountpoint());
    vol.unmount();
    const std::string dev = vol.device();

    bitmap b = acquire(dev);
    const std::string super = kxtest::sh("btrfs inspect-internal dump-super " + dev);
    auto super_field = [&](const std::string &name) {
        std::smatch m;
        // The newline in front ties the name to the start of a line; without it "total_bytes"
        // could also match inside "dev_item.total_bytes".
        EXPECT_TRUE(std::regex_search(super, m, std::regex("\n" + name + "\\s+(\\d+)"))) << name;
        return m.size() > 1 ? std::stoull(m[1]) : 0ull;
    };
    const uint64_t sector = super_field("sectorsize"), nodesize = super_field("nodesize");
    const uint64_t devid = super_field("dev_item.devid");
    ASSERT_EQ(b.block_size, sector);
    ASSERT_EQ(b.count, super_field("total_bytes") / sector);

    std::vector<btrfs_chunk> chunks;
    std::regex chunk_key(R"(key \(FIRST_CHUNK_TREE CHUNK_ITEM (\d+)\))"), length(R"(^\s+length (\d+) )"),
        stripe(R"(stripe \d+ devid (\d+) offset (\d+))");
    // The dump is read as a sequence: a key line opens a chunk, and the length and stripe lines
    // after it belong to the latest one. Such lines before the first key are ignored.
    for (const auto &line : lines(kxtest::sh("btrfs inspect-internal dump-tree -t chunk " + dev))) {
        std::smatch m;
        if (std::regex_search(line, m, chunk_key))
            chunks.push_back({std::stoull(m[1]), 0, {}});
        else if (!chunks.empty() && std::regex_search(line, m, length))
            chunks.back().length = std::stoull(m[1]);
        else if (!chunks.empty() && std::regex_search(line, m, stripe))
            chunks.back().stripes.emplace_back(std::stoull(m[1]), std::stoull(m[2]));
    }
    ASSERT_FALSE(chunks.empty());

    // The rule: the first MiB, and each extent item through stripe 0, one block
    // more than its length. The copy adds the other stripes on this device and
    // the superblock mirrors.
    std::set<uint64_t> rule, extra;
    // With 4096-byte sectors this marks blocks 0 to 255.
    for (uint64_t i = 0; i < (1u << 20) / sector; i++)
        rule.insert(i);
    auto mark = [&](std::set<uint64_t> &s, uint64_t phys, uint64_t len) {
        // The end is included, which gives the one extra block: 16384 bytes at block 100 with
        // 4096-byte sectors mark 100 to 104, five blocks rather than four. Blocks past the end of
        // the volume are dropped.
        for (uint64_t i = phys / sector; i <= phys / sector + len / sector && i < b.count; i++)
            s.insert(i);
    };
    const std::string extent_tree = kxtest::sh("btrfs inspect-internal dump-tree -t extent " + dev);
    // Makes sure that the library had to go through an inner node and could not find all extents
    // in a single leaf.
    EXPECT_NE(extent_tree.find("level 1 items"), std::string::npos) << "extent tree should have two levels";
    std::regex item(R"(key \((\d+) (EXTENT_ITEM|METADATA_ITEM) (\d+)\))");
    size_t items = 0;
    for (std::sregex_iterator it(extent_tree.begin(), extent_tree.end(), item), end; it != end; ++it) {
        const uint64_t logical = std::stoull((*it)[1]);
        // The last number of the key is a length only for EXTENT_ITEM. For METADATA_ITEM it is the
        // level of the tree block, whose size is always nodesize.
        const uint64_t len = (*it)[2] == "EXTENT_ITEM" ? std::stoull((*it)[3]) : nodesize;
        items++;
        for (const auto &ch : chunks) {
            if (logical < ch.logical || logical >= ch.logical + ch.length)
                continue;
            mark(rule, ch.stripes[0].second + (logical - ch.logical), len);
            // Stripe 0 is part of the rule already. Further stripes count only if they are on the
            // device under test, as with DUP, where both copies share one device.
            for (size_t s = 1; s < ch.stripes.size(); s++)
                if (ch.stripes[s].first == devid)
                    mark(extra, ch.stripes[s].second + (logical - ch.logical), len);
        }
    }
    ASSERT_GT(items, 500u);
    // Mirrors exist only where the volume is large enough: at 160 MiB the one at 64 MiB applies,
    // which is block 16384 with 4096-byte sectors, and the one at 256 GiB does not. The upper
    // bound is rounded up so that a partly covered sector is kept whole.
    for (uint64_t m : {64ull << 20, 256ull << 30})
        if (m + 4096 <= b.count * sector)
            for (uint64_t i = m / sector; i < (m + 4096 + sector - 1) / sector; i++)
                extra.insert(i);

    std::set<uint64_t> expect = rule;
    expect.insert(extra.begin(), extra.end());
    const std::set<uint64_t> got = b.used_set();
    // Already implied by the equality below, but it tells a lost block, which ruins a copy, from a
    // surplus one.
    EXPECT_TRUE(std::includes(got.begin(), got.end(), rule.begin(), rule.end())) << "the rule's bits are all kept";
    EXPECT_TRUE(got == expect) << got.size() << " used blocks, expected " << expect.size();
    std::set<uint64_t> added;
    // Both sets are ordered, as set_difference requires. What remains are the blocks that the
    // library keeps beyond the plain rule.
    std::set_difference(got.begin(), got.end(), rule.begin(), rule.end(), std::inserter(added, added.end()));
    EXPECT_TRUE(added.count((64ull << 20) / sector)) << "the superblock mirror at 64 MiB is kept";
    if (c.dup) {
        EXPECT_GT(added.size(), 100u) << "the second copy of DUP metadata is kept";
    }

    kxtest::TempDir t("kxfscopy");
    const std::string copy = t / "copy.img";
    snapshot_copy(dev, copy, uint64_t(b.block_size) * b.count);
    auto check = kxtest::run({"btrfs", "check", "--readonly", copy});
    EXPECT_EQ(check.status, 0) << check.out << check.err;

    kxtest::TempDir mnt("kxfscopy");
    // The read-only loop device ensures that neither the mount nor the scrub can alter the copy.
    kxtest::LoopDevice loop(copy, 512, true);
    kxtest::Mount m(loop.path(), mnt / "m", "btrfs", MS_RDONLY);
    EXPECT_EQ(manifest(mnt / "m"), src);
    // A scrub reads all allocated data and metadata and verifies the checksums, so a used block
    // left as a hole would be noticed. -B keeps it in the foreground, so the result is in the
    // output, and -r prevents repairs.
    auto scrub = kxtest::run({"btrfs", "scrub", "start", "-B", "-r", mnt / "m"});
    EXPECT_EQ(scrub.status, 0) << scrub.out << scrub.err;
    EXPECT_NE(scrub.out.find("no errors found"), std::string::npos) << scrub.out;
}

// A file system caught between an fsync and the next commit (as a crash
// leaves it) keeps the synced data in its tree-log, which the extent tree
// does not list yet; the copy must keep it, so that the mount replays it.
TEST(BtrfsTreeLog, PendingLogIsCopied) {
    private_blkid_cache blkid_cache;
    KX_REQUIRE_LOOP();
    KX_REQUIRE_TOOL("btrfs");
    // The commit interval of 300 seconds keeps the periodic commit from running during the test; a
    // commit would make the tree-log obsolete.
    kxtest::Volume vol("btrfs", 160ull << 20, {"-n", "4096", "-m", "dup", "-d", "single"}, "commit=300");
    fill(vol.mountpoint(), 60, 3000, 21);
    const std::string file = vol.mountpoint() + "/synced";
    // conv=fsync makes dd sync the file before it exits, which puts its 1.5 MiB on disk and
    // records it in the tree-log without a full commit.
    kxtest::sh("dd if=/dev/urandom of=" + file + " bs=64k count=24 conv=fsync status=none");
    const std::string content = kxtest::read_file(file);
    kxtest::TempDir t("kxfscopy");
    const std::string crash = t / "crash.img";
    // Has to happen while the volume is still mounted: a clean unmount commits the transaction and
    // leaves no log to replay.
    kxtest::sh("cp --sparse=always " + vol.image() + " " + crash);
    vol.unmount();

    const std::string super = kxtest::sh("btrfs inspect-internal dump-super " + crash);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(super, m, std::regex(R"(\nlog_root\s+(\d+))")));
    // A precondition, not a result: with log_root 0 the image has no pending log, and the rest
    // would pass without testing anything.
    ASSERT_NE(std::stoull(m[1]), 0u) << "the image should hold a tree-log";

    bitmap b = acquire(crash);
    const std::string copy = t / "copy.img";
    snapshot_copy(crash, copy, uint64_t(b.block_size) * b.count);
    auto check = kxtest::run({"btrfs", "check", "--readonly", copy});
    EXPECT_EQ(check.status, 0) << check.out << check.err;

    // Writable, so that the mount replays the log.
    kxtest::TempDir mnt("kxfscopy");
    kxtest::LoopDevice loop(copy);
    kxtest::Mount mounted(loop.path(), mnt / "m", "btrfs", 0);
    // EXPECT_TRUE keeps a failure from printing 1.5 MiB of random bytes.
    EXPECT_TRUE(kxtest::read_file(mnt / "m/synced") == content) << "the synced file survives in the copy";
}

// ---- a mounted file system, frozen around each copy -------------------------------

struct live_case {
    const char *name;
    const char *type;
    std::vector<std::string> mkfs_args;
};

void PrintTo(const live_case &c, std::ostream *os) { *os << c.name; }

class Frozen : public testing::TestWithParam<live_case> {};

// The first copy leaves the device's blocks in its page cache; the file
// system then rewrites files in place and moves its free space around,
// writing past that cache. The second copy must hold what the device holds
// then, not the blocks cached by the first.
TEST_P(Frozen, SecondCopyReadsTheDeviceAsItIsNow) {
    private_blkid_cache blkid_cache;
    KX_REQUIRE_LOOP();
    KX_REQUIRE_TOOL("fsfreeze");
    const live_case &c = GetParam();
    kxtest::Volume vol(c.type, 320ull << 20, c.mkfs_args);
    const std::string mnt = vol.mountpoint();
    fill(mnt, 300, 3000, 31);
    kxtest::TempDir t("kxfscopy");
    // Thaws the volume if the test leaves early. It is declared after vol and so destroyed before
    // it, because unmounting a volume that is still frozen could block or fail.
    struct thaw_on_exit {
        std::string mnt;
        bool frozen = false;
        void freeze() { kxtest::sh("fsfreeze -f " + mnt); frozen = true; }
        void thaw() { kxtest::sh("fsfreeze -u " + mnt); frozen = false; }
        ~thaw_on_exit() { if (frozen) (void)kxtest::sh_result("fsfreeze -u " + mnt); }
    } ice{mnt};

    // Freezing flushes pending changes and holds back new writes, so the device stays consistent
    // and unchanging while it is copied.
    ice.freeze();
    snapshot_copy(vol.device(), t / "first.img", 320ull << 20);
    ice.thaw();

    // Same blocks, new content; freed and newly allocated space.
    for (unsigned n = 1; n < 10; n++)
        kxtest::sh("f=" + mnt + "/d/file" + std::to_string(n) + "; dd if=/dev/urandom of=$f bs=$(stat -c %s $f) count=1 "
                   "conv=notrunc,fsync status=none");
    // fill removed the even-numbered files, so the odd ones are left. Steps of 4 from 1 delete 75
    // of those and open new gaps between the survivors.
    for (unsigned i = 1; i < 300; i += 4)
        ::unlink((mnt + "/small/s" + std::to_string(i)).c_str());
    kxtest::sh("mkdir " + mnt + "/later");
    // Sizes run from 5000 to 19453 bytes, so the new files need varying numbers of blocks and may
    // settle in space freed since the first copy.
    for (unsigned i = 0; i < 150; i++)
        kxtest::write_file(mnt + "/later/n" + std::to_string(i), kxtest::random_bytes(5000 + 97 * i, 4000 + i));
    kxtest::sh("sync -f " + mnt);

    ice.freeze();
    // Taken inside the freeze, so that the listing and the second copy describe the same moment.
    const std::string src = manifest(mnt);
    const std::string second = t / "second.img";
    snapshot_copy(vol.device(), second, 320ull << 20);
    ice.thaw();
    // The source must be gone before the copy is mounted, since both carry the same UUID and XFS,
    // without nouuid, would refuse the second one.
    vol.unmount();
    EXPECT_EQ(copy_manifest(second, c.type, "", true), src) << "the second copy holds stale blocks";
}

INSTANTIATE_TEST_SUITE_P(Types, Frozen,
                         testing::Values(live_case{"ext4", "ext4", {"-b", "4096"}},
                                         live_case{"xfs", "xfs", {}},
                                         live_case{"btrfs", "btrfs", {"-n", "4096", "-m", "single", "-d", "single"}}),
                         [](const testing::TestParamInfo<live_case> &i) { return std::string(i.param.name); });

// With dup, each metadata chunk has two stripes on the one device, so the extra set holds every
// second copy. With single there is one stripe per chunk, and only the superblock mirror is left
// to add.
INSTANTIATE_TEST_SUITE_P(Profiles, Btrfs,
                         testing::Values(btrfs_case{"dup_metadata", {"-n", "4096", "-m", "dup", "-d", "single"}, true},
                                         btrfs_case{"single_metadata", {"-n", "4096", "-m", "single", "-d", "single"},
                                                    false}),
                         [](const testing::TestParamInfo<btrfs_case> &i) { return std::string(i.param.name); });

} // namespace
