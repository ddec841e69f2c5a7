// libsnapctl against real loop devices and file systems, with the module stand-in.
#include "internal.h"

#include <gtest/gtest.h>
#include <kxtest/kxtest.h>
#include <vss_standin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The 64-bit type keeps sizes and offsets built from it in 64-bit arithmetic. One MiB is 2048
// sectors of 512 bytes, the unit of most expected positions below.
constexpr uint64_t MiB = 1 << 20;

#define REQUIRE_SYSTEM()                                                                                           \
    do {                                                                                                           \
        KX_REQUIRE_LOOP();                                                                                         \
    } while (0)

std::string last_dump(const vss::Standin &vss, const std::string &dev) {
    snapctl_error e{};
    EXPECT_EQ(snapctl_dump_kernel(dev.c_str(), &e), 0u) << e.message;
    std::istringstream in(kxtest::read_file(vss.dump_log()));
    std::string line, last;
    while (std::getline(in, line))
        last = line;
    return last;
}

// Text between "KEY [" and "]" of a dump line.
std::string dump_field(const std::string &line, const std::string &key) {
    auto p = line.find(key + " [");
    if (p == std::string::npos)
        return "<none>";
    // Skips the key and the two characters " [". The key may itself contain spaces, as the long
    // "store1 mapped ..." key of the series test does, because it is searched as plain text.
    p += key.size() + 2;
    return line.substr(p, line.find(']', p) - p);
}

// Returns what stands between " regions" and " store0", 8 being the length of the first marker.
// Each region keeps its leading space, so one region of 8 sectors at 0 reads " 0+8" and a device
// without regions gives an empty string.
std::string dump_regions(const std::string &line) {
    auto p = line.find(" regions");
    auto q = line.find(" store0");
    return line.substr(p + 8, q - p - 8);
}

// Base 0 lets the prefix decide, so both decimal and 0x numbers from the tools are accepted.
uint64_t num(const std::string &s) { return std::stoull(s, nullptr, 0); }

// Sector ranges [start, end), merged.
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
// Sorts the ranges and joins those that overlap or touch: {8,16} and {0,8} become {0,16}. Mapping
// methods may cut the same sectors into different pieces, and this makes their results comparable.
// It also discards the order of the input, so a test that cares about order must compare the raw
// entries.
Ranges normalise(Ranges r) {
    std::sort(r.begin(), r.end());
    Ranges out;
    for (auto x : r) {
        if (!out.empty() && x.first <= out.back().second)
            out.back().second = std::max(out.back().second, x.second);
        else
            out.push_back(x);
    }
    return out;
}

Ranges fiemap_sectors(const struct fiemap *fm) {
    Ranges r;
    // FIEMAP reports bytes; the ranges hold 512-byte sectors with an exclusive end. An extent at
    // 8192 of length 4096 becomes {16,24}.
    for (uint32_t i = 0; i < fm->fm_mapped_extents; i++)
        r.push_back({fm->fm_extents[i].fe_physical / 512,
                     (fm->fm_extents[i].fe_physical + fm->fm_extents[i].fe_length) / 512});
    return normalise(r);
}

// Physical extents by filefrag -v, in 512-byte sectors.
Ranges filefrag_sectors(const std::string &file) {
    std::string out = kxtest::sh("filefrag -v '" + file + "'");
    std::istringstream in(out);
    std::string line;
    uint64_t bs = 0;
    Ranges r;
    while (std::getline(in, line)) {
        // The heading of filefrag names the block size, and 11 is the length of the marker before
        // it. It is printed ahead of the extent rows, whose block numbers can be converted only
        // once it is known.
        auto p = line.find(" blocks of ");
        if (p != std::string::npos)
            bs = std::stoull(line.substr(p + 11));
        unsigned idx;
        unsigned long long l0, l1, p0, p1, len;
        // Just the extent rows yield all six numbers, so headings and the summary fall through.
        // The physical end printed by filefrag is inclusive, hence the + 1 in the conversion:
        // blocks 10 to 11 of 4096 bytes become sectors 80-96.
        if (sscanf(line.c_str(), " %u: %llu.. %llu: %llu.. %llu: %llu:", &idx, &l0, &l1, &p0, &p1, &len) == 6)
            r.push_back({p0 * bs / 512, (p1 + 1) * bs / 512});
    }
    // No block size means that the output did not have the expected form. Without this check, an
    // empty result could pass for a file without extents.
    EXPECT_NE(bs, 0u) << out;
    return normalise(r);
}

// Comparing text instead of vectors lets a failed expectation print both complete lists.
std::string ranges_text(const Ranges &r) {
    std::string s;
    for (auto [a, b] : r)
        s += std::to_string(a) + "-" + std::to_string(b) + " ";
    return s;
}

void write_and_sync(const std::string &path, const std::string &data) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
    // fsync writes this file out; the sync() further down covers the rest of the file system.
    // Tests go on to read the device with debugfs or to look for the write in the change log, and
    // neither would see data still waiting in the page cache.
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
    sync();
}

bool frozen_now(const std::string &mnt) {
    int fd = open(mnt.c_str(), O_RDONLY);
    int one = 1;
    // Finds out by trying. A freeze of a file system that is already frozen fails with EBUSY; if
    // the attempt succeeds, this call has just frozen it, and the thaw below undoes that at once.
    // The probe therefore leaves the state as it found it.
    bool frozen = ioctl(fd, FIFREEZE, &one) != 0 && errno == EBUSY;
    if (!frozen)
        ioctl(fd, FITHAW, &one);
    close(fd);
    return frozen;
}

// File-system block numbers of a file on ext4, by debugfs.
std::vector<uint64_t> ext4_blocks(const std::string &dev, const std::string &file) {
    // debugfs reads the device directly and not through the mount, so the file must have been
    // synced first. It prints the block numbers separated by spaces, and its banner goes to the
    // discarded stderr.
    std::istringstream in(kxtest::sh("debugfs -R 'blocks /" + file + "' " + dev + " 2>/dev/null"));
    std::vector<uint64_t> b;
    for (uint64_t x; in >> x;)
        b.push_back(x);
    return b;
}

// Entries count their start in 512-byte sectors and their length in 4096-byte blocks, hence the
// factor 8. An entry {32768, 1} covers sectors 32768 to 32775. The 64-bit factor keeps the product
// from wrapping for long entries.
bool covered(const snapctl_chlog *c, uint64_t sector) {
    for (uint64_t i = 0; i < c->count; i++)
        if (sector >= c->entries[i].start && sector < c->entries[i].start + 8ull * c->entries[i].length)
            return true;
    return false;
}

// ---- attachment ------------------------------------------------------------

TEST(Attach, Ext4StateListAndRefusals) {
    REQUIRE_SYSTEM();
    kxtest::Volume vol("ext4", 64 * MiB, {"-b", "4096"});
    vss::Standin vss;
    const char *dev = vol.device().c_str();
    snapctl_error e{};
    // With nothing attached the list is a null pointer and the code stays 0. A caller has to look
    // at the code to tell this from a failure.
    snapctl_device_list *none = snapctl_device_list_get(&e);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(e.code, 0u);
    ASSERT_EQ(snapctl_attach(dev, &e), 0u) << e.message;
    std::string line = last_dump(vss, dev);
    EXPECT_NE(line.find("fs_type 3 fs_flag 0"), std::string::npos) << line;
    // The single region is the first 4096 bytes of the device, written as start+length in sectors.
    EXPECT_EQ(dump_regions(line), " 0+8");
    EXPECT_EQ(snapctl_attach(dev, &e), 17u);
    EXPECT_EQ(std::string(e.message), std::string("ERROR: device ") + dev + " already exists");
    snapctl_device_info *info = snapctl_device_info_get(dev, &e);
    ASSERT_NE(info, nullptr) << e.message;
    EXPECT_STREQ(info->filesystem, dev);
    // A device that was just attached carries the dirty flag alone: no store is mapped yet and
    // there is no base for an incremental snapshot.
    EXPECT_EQ(info->flags, SNAPCTL_FLAG_DIRTY);
    EXPECT_STREQ(info->snapshot, "");
    snapctl_device_info_free(info);
    // The error argument may be null for callers that need no details.
    snapctl_device_list *list = snapctl_device_list_get(nullptr);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 1);
    EXPECT_STREQ(list->entries[0].filesystem, dev);
    snapctl_device_list_free(list);
    ASSERT_EQ(snapctl_detach(dev, &e), 0u) << e.message;
    // A second detach is an error of its own and not a silent success, with the same code 19 that
    // the info request gives below.
    EXPECT_EQ(snapctl_detach(dev, &e), 19u);
    EXPECT_EQ(std::string(e.message), std::string("ERROR: device ") + dev + " not found. Possible it is not attached");
    EXPECT_EQ(snapctl_device_info_get(dev, &e), nullptr);
    EXPECT_EQ(e.code, 19u);
}

// File-system codes from the TYPE tag; one region at the partition start, 8 sectors.
TEST(Attach, CodesOfTheExtFamilyAndVfat) {
    REQUIRE_SYSTEM();
    vss::Standin vss;
    struct Case {
        const char *mkfs;
        unsigned code;
    } cases[] = {{"ext2", 1}, {"ext3", 2}, {"ext4", 3}, {"vfat", 6}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mkfs);
        // A missing mkfs drops its own case and lets the loop go on, so the remaining types are
        // still tested.
        if (!kxtest::have_tool(std::string("mkfs.") + c.mkfs)) {
            std::printf("mkfs.%s missing (dosfstools): case skipped\n", c.mkfs);
            continue;
        }
        // Each case gets a new image, which rules out that the type is detected from a signature
        // left by the previous file system.
        kxtest::TempDir dir;
        kxtest::make_sparse(dir / "img", 64 * MiB);
        kxtest::LoopDevice loop(dir / "img");
        if (std::string(c.mkfs) == "vfat")
            kxtest::sh("mkfs.vfat " + loop.path() + " >/dev/null");
        else
            kxtest::mkfs(c.mkfs, loop.path());
        snapctl_error e{};
        ASSERT_EQ(snapctl_attach(loop.path().c_str(), &e), 0u) << e.message;
        std::string line = last_dump(vss, loop.path());
        // The trailing space makes the flag match as a whole number instead of as the beginning of
        // a longer one.
        EXPECT_NE(line.find("fs_type " + std::to_string(c.code) + " fs_flag 0 "), std::string::npos) << line;
        EXPECT_EQ(dump_regions(line), " 0+8");
        EXPECT_EQ(snapctl_detach(loop.path().c_str(), &e), 0u);
    }
}

// The log region from the superblock matches what xfs_db converts the log start to.
void expect_xfs_attach(const std::string &dev, const vss::Standin &vss, unsigned want_flag) {
    snapctl_error e{};
    ASSERT_EQ(snapctl_attach(dev.c_str(), &e), 0u) << e.message;
    std::string db = kxtest::sh("xfs_db -r -c 'sb 0' -c 'p logstart' -c 'p logblocks' -c 'p blocksize' " + dev);
    uint64_t logstart = 0, logblocks = 0, bsize = 0;
    std::istringstream in(db);
    // xfs_db prints one "name = value" line per field, so reading three words at a time walks
    // through the fields in any order.
    for (std::string k, eq, v; in >> k >> eq >> v;) {
        if (k == "logstart") logstart = num(v);
        if (k == "logblocks") logblocks = num(v);
        if (k == "blocksize") bsize = num(v);
    }
    // A log start of 0 means that the log is on another device. The comparison below needs an
    // internal log.
    ASSERT_NE(logstart, 0u) << db;
    // An XFS block number carries the allocation group in its upper bits, so it cannot simply be
    // multiplied by the block size. xfs_db converts it to a 512-byte sector, and the decimal form
    // stands in parentheses after the hexadecimal one.
    std::string conv = kxtest::sh("xfs_db -r -c 'convert fsb " + std::to_string(logstart) + " daddr' " + dev);
    uint64_t daddr = num(conv.substr(conv.find('(') + 1));
    std::string line = last_dump(vss, dev);
    // The length is converted from file-system blocks to sectors: 2560 blocks of 4096 bytes would
    // be 20480.
    EXPECT_EQ(dump_regions(line), std::string(" ") + std::to_string(daddr) + "+" + std::to_string(logblocks * bsize / 512))
        << line;
    EXPECT_NE(line.find("fs_type 4 fs_flag " + std::to_string(want_flag) + " "), std::string::npos) << line;
    EXPECT_EQ(snapctl_detach(dev.c_str(), &e), 0u);
}

TEST(Attach, XfsLogRegion) {
    REQUIRE_SYSTEM();
    KX_REQUIRE_TOOL("xfs_db");
    vss::Standin vss;
    kxtest::TempDir dir;
    kxtest::make_sparse(dir / "v5", 320 * MiB);
    kxtest::make_sparse(dir / "v4", 320 * MiB);
    kxtest::LoopDevice v5(dir / "v5"), v4(dir / "v4");
    kxtest::mkfs("xfs", v5.path());
    // Version 5 is attached with flag 2 and version 4 with flag 0.
    expect_xfs_attach(v5.path(), vss, 2);
    auto r = kxtest::run({"mkfs.xfs", "-f", "-q", "-m", "crc=0", v4.path()});
    // Some builds of mkfs.xfs refuse to make version 4. The skip comes after the version 5 checks,
    // so those have already run by then.
    if (r.status != 0)
        GTEST_SKIP() << "mkfs.xfs cannot make version 4: " << r.err;
    expect_xfs_attach(v4.path(), vss, 0);
}

TEST(Attach, XfsExternalLogHasNoRegion) {
    REQUIRE_SYSTEM();
    vss::Standin vss;
    kxtest::TempDir dir;
    kxtest::make_sparse(dir / "data", 320 * MiB);
    kxtest::make_sparse(dir / "log", 64 * MiB);
    kxtest::LoopDevice data(dir / "data"), log(dir / "log");
    // Puts the log on the second loop device. The data device then has no log sectors of its own,
    // and the attach still has to succeed with an empty region list.
    kxtest::mkfs("xfs", data.path(), {"-l", "logdev=" + log.path()});
    snapctl_error e{};
    ASSERT_EQ(snapctl_attach(data.path().c_str(), &e), 0u) << e.message;
    EXPECT_EQ(dump_regions(last_dump(vss, data.path())), "");
}

TEST(Attach, XfsSuperblockReadFailures) {
    REQUIRE_SYSTEM();
    vss::Standin vss;
    kxtest::TempDir dir;
    kxtest::make_sparse(dir / "img", 320 * MiB);
    kxtest::LoopDevice loop(dir / "img");
    kxtest::mkfs("xfs", loop.path());
    // The superblock is read by the flag and region routines; their failures are reported.
    snapctl_error e{};
    uint32_t flag = snapctl_fs_flag(loop.path().c_str(), SNAPCTL_FS_XFS, &e);
    // The routine returns the flag itself, and failures below return 0, which is also a valid
    // flag. The error code is what separates the two.
    EXPECT_EQ(flag, 2);
    EXPECT_EQ(e.code, 0u);
    e = {};
    EXPECT_EQ(snapctl_fs_flag((dir / "missing").c_str(), SNAPCTL_FS_XFS, &e), 0);
    EXPECT_EQ(e.code, 2u);
    EXPECT_EQ(std::string(e.message), "failed to open xfs journal (open, " + dir / "missing" + "): No such file or directory");
    // The file is long enough for a superblock to be read from it, so the failure comes from the
    // magic number and not from a short read.
    kxtest::write_file(dir / "notxfs", std::string(4096, 'x'));
    EXPECT_EQ(snapctl_fs_flag((dir / "notxfs").c_str(), SNAPCTL_FS_XFS, &e), 0);
    EXPECT_EQ(e.code, 9u);
    EXPECT_EQ(std::string(e.message), "xfs  magic number mismatched on device " + dir / "notxfs");
    snapctl_extent r{};
    // Even when the log cannot be located, one region is returned, the first 16 sectors, and the
    // reason is left in the error. The count alone does not show that the fallback was used.
    EXPECT_EQ(snapctl_attach_regions((dir / "notxfs").c_str(), SNAPCTL_FS_XFS, &r, &e), 1u);
    EXPECT_EQ(r.start, 0u);
    EXPECT_EQ(r.length, 16u);
    EXPECT_EQ(std::string(e.message), "failed to map xfs journal: magic number mismatched on device " + dir / "notxfs");
}

TEST(Attach, BtrfsRegionAndReadWriteFlag) {
    REQUIRE_SYSTEM();
    kxtest::Volume vol("btrfs", 256 * MiB);
    vss::Standin vss;
    const char *dev = vol.device().c_str();
    snapctl_error e{};
    ASSERT_EQ(snapctl_attach(dev, &e), 0u) << e.message;
    std::string line = last_dump(vss, dev);
    // Sector 128 is byte 65536, the position of the Btrfs superblock.
    EXPECT_EQ(dump_regions(line), " 128+8");
    EXPECT_NE(line.find("fs_type 5 fs_flag 1 "), std::string::npos) << line;
    ASSERT_EQ(snapctl_detach(dev, &e), 0u);
    // The same device is attached twice, first mounted and then unmounted. The flag changes from 1
    // to 0 while the file system on it stays the same, so the flag depends on the mount.
    vol.unmount();
    ASSERT_EQ(snapctl_attach(dev, &e), 0u) << e.message;
    EXPECT_NE(last_dump(vss, dev).find("fs_type 5 fs_flag 0 "), std::string::npos);
}

TEST(Attach, BadDevices) {
    REQUIRE_SYSTEM();
    vss::Standin vss;
    kxtest::TempDir dir;
    // A file-system image that is not a block device: the module refuses it.
    kxtest::make_sparse(dir / "img", 32 * MiB);
    kxtest::mkfs("ext4", dir / "img");
    snapctl_error e{};
    const std::string img = dir / "img";
    EXPECT_EQ(snapctl_attach(img.c_str(), &e), 6u);
    EXPECT_EQ(std::string(e.message), "ERROR: device " + img + " is not suitable for snapshot");
    // A block device without a file system.
    kxtest::make_sparse(dir / "raw", 32 * MiB);
    kxtest::LoopDevice raw(dir / "raw");
    EXPECT_EQ(snapctl_attach(raw.path().c_str(), &e), 22u);
    EXPECT_EQ(std::string(e.message), "ERROR: Unsupported filesystem on device " + raw.path());
    EXPECT_EQ(snapctl_attach((dir / "missing").c_str(), &e), 22u);
    // Store operations of a device that is not mounted.
    kxtest::mkfs("ext4", raw.path());
    EXPECT_EQ(snapctl_chlog_create(raw.path().c_str(), &e), 0xFFFFFFFEu);
    EXPECT_EQ(std::string(e.message), "ERROR: Failed to find mount point for " + raw.path());
    EXPECT_EQ(snapctl_data_map(raw.path().c_str(), &e), 0xFFFFFFFEu);
    EXPECT_EQ(snapctl_data_check(raw.path().c_str(), 0, &e, 0), 0xFFFFFFFEu);
    // The module goes away.
    vss.stop();
    EXPECT_EQ(snapctl_attach(raw.path().c_str(), &e), 2u);
    EXPECT_STREQ(e.message, "failed to open /dev/blksnap. Possible the module is not loaded: No such file or directory");
}

// ---- snapshots and change log ------------------------------------------------

TEST(Snapshot, Ext4ContentChangeLogAndNoFreeze) {
    REQUIRE_SYSTEM();
    KX_REQUIRE_TOOL("debugfs");
    kxtest::Volume vol("ext4", 64 * MiB, {"-b", "4096"});
    vss::Standin vss;
    const std::string dev = vol.device();
    snapctl_error e{};
    write_and_sync(vol / "A", "old content\n");
    ASSERT_EQ(snapctl_attach(dev.c_str(), &e), 0u) << e.message;
    // The start call writes the path of the snapshot device into this buffer. Callers that do not
    // need the path pass null instead.
    char snap[4096];
    ASSERT_EQ(snapctl_snapshot_start(dev.c_str(), snap, 0, &e), 0u) << e.message;
    // rfind with position 0 is a prefix test.
    ASSERT_EQ(std::string(snap).rfind("/dev/loop", 0), 0u) << snap;
    char again[4096];
    ASSERT_EQ(snapctl_snapshot_get(dev.c_str(), again, &e), 0u);
    EXPECT_STREQ(again, snap);
    // While a snapshot is in progress, both another start and a detach are refused with 189, and
    // the running snapshot stays usable, as the reads below show.
    EXPECT_EQ(snapctl_snapshot_start(dev.c_str(), nullptr, 0, &e), 189u);
    EXPECT_EQ(std::string(e.message), "ERROR: " + dev + ": a snapshot is in progress");
    EXPECT_EQ(snapctl_detach(dev.c_str(), &e), 189u);
    write_and_sync(vol / "A", "new content\n");
    // The snapshot is read-only and keeps the content at the start.
    EXPECT_EQ(kxtest::sh(std::string("debugfs -R 'cat /A' ") + snap + " 2>/dev/null"), "old content\n");
    int ro = 0;
    EXPECT_EQ(snapctl_device_ioctl(snap, BLKROGET, &ro), 0);
    EXPECT_EQ(ro, 1);
    ASSERT_EQ(snapctl_snapshot_complete(dev.c_str(), &e), 0u) << e.message;
    // The dump keeps one entry per request, telling whether the file system was frozen when it
    // arrived. For ext4 neither request may come with a freeze.
    EXPECT_EQ(dump_field(last_dump(vss, dev), "frozen"), "start=no,complete=no");
    // Released (the number may already serve another loop device of another test).
    const std::string backing = std::string("/sys/block/") + (snap + 5) + "/loop/backing_file";
    EXPECT_FALSE(kxtest::exists(backing) && kxtest::read_file(backing).rfind(vss.state_dir(), 0) == 0);
    EXPECT_EQ(snapctl_snapshot_complete(dev.c_str(), &e), 190u);
    EXPECT_EQ(std::string(e.message), "ERROR: " + dev + ": no snapshot found");
    EXPECT_EQ(snapctl_snapshot_get(dev.c_str(), again, &e), 190u);

    // After a completed snapshot the change log holds what was written since.
    write_and_sync(vol / "B", kxtest::random_bytes(300 * 1024, 3));
    snapctl_chlog *c = snapctl_chlog_get(dev.c_str(), &e);
    ASSERT_NE(c, nullptr) << e.code << " " << e.message;
    std::vector<uint64_t> blocks = ext4_blocks(dev, "B");
    // 300 KiB in 4096-byte blocks are 75 blocks. The number is checked first because an empty list
    // from debugfs would let the loop below pass without testing anything.
    ASSERT_EQ(blocks.size(), 75u);
    for (uint64_t b : blocks)
        EXPECT_TRUE(covered(c, b * 8)) << b;
    for (uint64_t i = 1; i < c->count; i++)
        EXPECT_GT(uint64_t(c->entries[i].start), uint64_t(c->entries[i - 1].start)); // packed: copies
    snapctl_chlog_free(c);
}

TEST(Snapshot, CancelledChangesRollIntoTheNext) {
    REQUIRE_SYSTEM();
    KX_REQUIRE_TOOL("debugfs");
    kxtest::Volume vol("ext4", 64 * MiB, {"-b", "4096"});
    vss::Standin vss;
    const std::string dev = vol.device();
    snapctl_error e{};
    ASSERT_EQ(snapctl_attach(dev.c_str(), &e), 0u);
    // No base yet: an incremental snapshot is refused.
    EXPECT_EQ(snapctl_snapshot_start(dev.c_str(), nullptr, 1, &e), 191u);
    ASSERT_EQ(snapctl_snapshot_start(dev.c_str(), nullptr, 0, &e), 0u) << e.message;
    ASSERT_EQ(snapctl_snapshot_complete(dev.c_str(), &e), 0u);
    write_and_sync(vol / "C", kxtest::random_bytes(64 * 1024, 4));
    ASSERT_EQ(snapctl_snapshot_start(dev.c_str(), nullptr, 1, &e), 0u) << e.message;
    snapctl_device_info *info = snapctl_device_info_get(dev.c_str(), &e);
    ASSERT_NE(info, nullptr);
    // Starting incrementally after a completed snapshot sets the incremental flag and leaves the
    // dirty flag clear.
    EXPECT_EQ(info->flags & SNAPCTL_FLAG_INCR, SNAPCTL_FLAG_INCR);
    EXPECT_EQ(info->flags & SNAPCTL_FLAG_DIRTY, 0u);
    EXPECT_NE(std::string(info->snapshot), "");
    snapctl_device_info_free(info);
    // File C was written before this cancelled snapshot and D is written after it. If the cancel
    // discarded the recorded changes, the next incremental snapshot would lack C and a backup
    // built on it would be incomplete.
    ASSERT_EQ(snapctl_snapshot_cancel(dev.c_str(), &e), 0u) << e.message;
    write_and_sync(vol / "D", kxtest::random_bytes(64 * 1024, 5));
    ASSERT_EQ(snapctl_snapshot_start(dev.c_str(), nullptr, 1, &e), 0u);
    snapctl_chlog *c = snapctl_chlog_get(dev.c_str(), &e);
    ASSERT_NE(c, nullptr);
    for (const char *f : {"C", "D"})
        for (uint64_t b : ext4_blocks(dev, f))
            EXPECT_TRUE(covered(c, b * 8)) << f << " block " << b;
    snapctl_chlog_free(c);
    // Five accepted requests, listed in order. The refused incremental start at the top of the
    // test left no entry.
    EXPECT_EQ(dump_field(last_dump(vss, dev), "frozen"), "start=no,complete=no,start=no,cancel=no,start=no");
    ASSERT_EQ(snapctl_snapshot_cancel(dev.c_str(), &e), 0u);
}

TEST(Snapshot, BtrfsAndXfsV5AreFrozenAroundEachRequest) {
    REQUIRE_SYSTEM();
    struct Fs {
        const char *type;
        uint64_t size;
    } cases[] = {{"btrfs", 256 * MiB}, {"xfs", 320 * MiB}};
    for (const Fs &fs : cases) {
        SCOPED_TRACE(fs.type);
        kxtest::Volume vol(fs.type, fs.size);
        vss::Standin vss;
        const std::string dev = vol.device();
        write_and_sync(vol / "f", "x");
        snapctl_error e{};
        ASSERT_EQ(snapctl_attach(dev.c_str(), &e), 0u) << e.message;
        char snap[4096];
        ASSERT_EQ(snapctl_snapshot_start(dev.c_str(), snap, 0, &e), 0u) << e.message;
        // The freeze may last just as long as the request. This is checked after start, complete
        // and cancel, since a file system left frozen would block its writers.
        EXPECT_FALSE(frozen_now(vol.mountpoint()));
        // 1 means that a file-system signature was found on the snapshot device.
        EXPECT_EQ(snapctl_wait_fs_signature(snap), 1);
        // Taken while frozen, the Btrfs copy is a clean file system (a frozen XFS
        // still leaves log records to replay, which xfs_repair -n reports).
        if (std::string(fs.type) == "btrfs") {
            kxtest::RunResult check = kxtest::run({"btrfs", "check", "--readonly", snap});
            EXPECT_EQ(check.status, 0) << check.out << check.err;
        }
        ASSERT_EQ(snapctl_snapshot_complete(dev.c_str(), &e), 0u) << e.message;
        EXPECT_FALSE(frozen_now(vol.mountpoint()));
        // The incremental form is possible here because the previous snapshot was completed.
        ASSERT_EQ(snapctl_snapshot_start(dev.c_str(), snap, 1, &e), 0u) << e.message;
        ASSERT_EQ(snapctl_snapshot_cancel(dev.c_str(), &e), 0u) << e.message;
        EXPECT_FALSE(frozen_now(vol.mountpoint()));
        EXPECT_EQ(dump_field(last_dump(vss, dev), "frozen"), "start=yes,complete=yes,start=yes,cancel=yes");
    }
}

TEST(Snapshot, FreezeOfAFrozenFileSystemFails) {
    REQUIRE_SYSTEM();
    kxtest::Volume vol("btrfs", 256 * MiB);
    vss::Standin vss;
    snapctl_error e{};
    ASSERT_EQ(snapctl_attach(vol.device().c_str(), &e), 0u);
    int fd = open(vol.mountpoint().c_str(), O_RDONLY);
    int one = 1;
    // The test holds the freeze itself, so the library's own attempt gets EBUSY. That errno has to
    // be passed on unchanged.
    ASSERT_EQ(ioctl(fd, FIFREEZE, &one), 0);
    EXPECT_EQ(snapctl_snapshot_start(vol.device().c_str(), nullptr, 0, &e), uint32_t(EBUSY));
    EXPECT_EQ(std::string(e.message), "FIFREEZE ioctl failed for device " + vol.device());
    // The thaw must happen whatever the result was, since the volume has to be usable again when
    // it is taken down.
    ioctl(fd, FITHAW, &one);
    close(fd);
    // Nothing was sent: no snapshot exists.
    char snap[4096];
    EXPECT_EQ(snapctl_snapshot_get(vol.device().c_str(), snap, &e), 190u);
}

// A snapshot device without a file-system signature: Btrfs gives up after the
// signature probes, others wait for the node only.
TEST(Snapshot, DeviceWithoutSignature) {
    REQUIRE_SYSTEM();
    for (const char *type : {"btrfs", "ext4"}) {
        SCOPED_TRACE(type);
        kxtest::Volume vol(type, 256 * MiB);
        vss::Standin vss(std::map<std::string, std::string>{{"VSS_BLANK_SNAPSHOT", "1"}});
        const std::string dev = vol.device();
        snapctl_error e{};
        ASSERT_EQ(snapctl_attach(dev.c_str(), &e), 0u);
        char snap[4096];
        auto t0 = std::chrono::steady_clock::now();
        uint32_t rc = snapctl_snapshot_start(dev.c_str(), snap, 0, &e);
        // The lower limit holds for both types: even the ext4 start, which succeeds, takes at
        // least 2.5 seconds on such a device.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
        if (std::string(type) == "btrfs") {
            EXPECT_EQ(rc, 110u);
            // The snapshot path is filled in although the call fails, so the message and the
            // caller can name the device.
            EXPECT_EQ(std::string(e.message), std::string("ERROR: Waited for device ") + snap + " for too long");
        } else {
            EXPECT_EQ(rc, 0u) << e.message;
        }
        // The module started it either way; the caller decides.
        EXPECT_EQ(snapctl_snapshot_cancel(dev.c_str(), &e), 0u);
    }
}

// A freeze that does not return in time is undone and tried again.
struct FreezeHang {
    // Sets up hanging freezes for the lifetime of the object. The setting reads
    // "milliseconds:count", so "900:1" delays one freeze by 900 ms. The timeout is a global of the
    // library; the destructor puts back 2000 ms and removes the variable, also when a failed
    // ASSERT leaves the scope early, so later tests run with normal values.
    explicit FreezeHang(const std::string &setting, unsigned timeout_ms) {
        setenv("VSS_FREEZE_HANG", setting.c_str(), 1);
        snapctl_freeze_timeout_ms = timeout_ms;
    }
    ~FreezeHang() {
        unsetenv("VSS_FREEZE_HANG");
        snapctl_freeze_timeout_ms = 2000;
    }
};

TEST(Snapshot, HungFreezeIsThawedAndRetried) {
    REQUIRE_SYSTEM();
    kxtest::Volume vol("btrfs", 256 * MiB);
    vss::Standin vss;
    const std::string dev = vol.device();
    snapctl_error e{};
    ASSERT_EQ(snapctl_attach(dev.c_str(), &e), 0u);
    {
        // The hang of 900 ms is three times the timeout of 300 ms, so the first freeze is certain
        // to be given up. The second one does not hang.
        FreezeHang hang("900:1", 300);
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(snapctl_snapshot_start(dev.c_str(), nullptr, 0, &e), 0u) << e.message;
        // The start may not finish before the hung freeze has come back, or that late freeze could
        // hit a file system nobody thaws any more. 850 leaves 50 ms of tolerance against the 900
        // ms hang.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(850));
    }
    EXPECT_FALSE(frozen_now(vol.mountpoint()));
    // There is one start entry although two freezes were tried: the request went out once, after
    // the freeze that worked.
    EXPECT_EQ(dump_field(last_dump(vss, dev), "frozen"), "start=yes");
    ASSERT_EQ(snapctl_snapshot_cancel(dev.c_str(), &e), 0u);
    {
        // Ten freezes that all hang: the request is never sent.
        FreezeHang hang("600:10", 300);
        EXPECT_EQ(snapctl_snapshot_start(dev.c_str(), nullptr, 0, &e), 110u);
    }
    EXPECT_FALSE(frozen_now(vol.mountpoint()));
    char snap[4096];
    EXPECT_EQ(snapctl_snapshot_get(dev.c_str(), snap, &e), 190u);
    // The history still ends with the cancel of the first snapshot, which proves that the failed
    // start did not reach the module.
    EXPECT_EQ(dump_field(last_dump(vss, dev), "frozen"), "start=yes,cancel=yes");
}

struct Walk {
    std::vector<snapctl_chlog_extent> seen;
    // Number of extents after which the walk is stopped; 0 lets it run to the end.
    size_t stop_at = 0;
};

int collect(const snapctl_chlog_extent *x, uint32_t total, void *ctx, snapctl_error *) {
    auto *w = static_cast<Walk *>(ctx);
    // The walk hands its own second argument through to the callback. 77 is an arbitrary value
    // that the tests pass in to recognise it here.
    EXPECT_EQ(total, 77u);
    w->seen.push_back(*x);
    // A nonzero return stops the walk. The extent is stored first, so with stop_at 3 exactly three
    // are seen.
    return w->stop_at && w->seen.size() == w->stop_at ? 1 : 0;
}

// N separate changed blocks after a completed snapshot of an unmounted device.
void changed_blocks(const std::string &dev, unsigned n) {
    int fd = open(dev.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string block = kxtest::random_bytes(4096, n);
    // Writes 4 KiB and leaves the next 4 KiB alone, so neighbouring changes cannot merge and each
    // one stays an extent of its own. Extent i starts at sector 32768 + 16 * i.
    for (unsigned i = 0; i < n; i++)
        ASSERT_EQ(pwrite(fd, block.data(), 4096, off_t(16 * MiB + 8192ull * i)), 4096);
    // Writes to the block device stay in the page cache until they are flushed, and changes can be
    // recorded only when they reach the device.
    fsync(fd);
    close(fd);
}

TEST(ChangeLog, ChunksOf247AndTheRestartPosition) {
    REQUIRE_SYSTEM();
    // One answer of the module holds up to 247 extents. The sizes are exactly one full answer, one
    // extent more, and two full answers with a remainder of 6.
    for (unsigned n : {247u, 248u, 500u}) {
        SCOPED_TRACE(n);
        kxtest::TempDir dir;
        kxtest::make_sparse(dir / "img", 64 * MiB);
        kxtest::LoopDevice loop(dir / "img");
        kxtest::mkfs("ext4", loop.path());
        vss::Standin vss;
        const char *dev = loop.path().c_str();
        snapctl_error e{};
        ASSERT_EQ(snapctl_attach(dev, &e), 0u) << e.message;
        ASSERT_EQ(snapctl_snapshot_start(dev, nullptr, 0, &e), 0u) << e.message;
        ASSERT_EQ(snapctl_snapshot_complete(dev, &e), 0u);
        changed_blocks(loop.path(), n);
        EXPECT_EQ(snapctl_chlog_count(dev, &e), n);
        Walk w;
        snapctl_chlog_stats *st = snapctl_chlog_walk(dev, 77, collect, &w, &e);
        ASSERT_NE(st, nullptr) << e.message;
        // Division rounded up: 247 gives 1, 248 gives 2 and 500 gives 3.
        EXPECT_EQ(st->chunks, (n + 246) / 247);
        EXPECT_EQ(st->extents, n);
        EXPECT_EQ(st->blocks, n);
        EXPECT_EQ(e.code, 0u);
        free(st);
        ASSERT_EQ(w.seen.size(), n);
        for (unsigned i = 0; i < n; i++) {
            EXPECT_EQ(w.seen[i].start, (16 * MiB + 8192ull * i) / 512) << i;
            EXPECT_EQ(w.seen[i].length, 1u);
        }
        // The position of a request is the start of the last extent already received, and the
        // answer begins with the one after it. Index 246 is the last extent of the first answer.
        snapctl_chlog_request *second = snapctl_chlog_fetch(w.seen[246].start, dev, &e);
        if (n == 247) {
            // After the last extent the answer is null with code 0, which is how a full final
            // chunk is told from one with a successor.
            EXPECT_EQ(second, nullptr);
            EXPECT_EQ(e.code, 0u);
        } else {
            ASSERT_NE(second, nullptr);
            EXPECT_EQ(second->entries[0].start, w.seen[247].start);
            free(second);
        }
        Walk stop;
        stop.stop_at = 3;
        // A walk stopped by its callback returns null, the same as a failed one, and gives no
        // statistics.
        EXPECT_EQ(snapctl_chlog_walk(dev, 77, collect, &stop, &e), nullptr);
        EXPECT_EQ(stop.seen.size(), 3u);
        snapctl_chlog *arr = snapctl_chlog_get(dev, &e);
        ASSERT_NE(arr, nullptr);
        EXPECT_EQ(arr->count, n);
        snapctl_chlog_free(arr);
    }
}

TEST(ChangeLog, EmptyAndNotAttached) {
    REQUIRE_SYSTEM();
    kxtest::TempDir dir;
    kxtest::make_sparse(dir / "img", 64 * MiB);
    kxtest::LoopDevice loop(dir / "img");
    kxtest::mkfs("ext4", loop.path());
    vss::Standin vss;
    const char *dev = loop.path().c_str();
    snapctl_error e{};
    EXPECT_EQ(snapctl_chlog_get(dev, &e), nullptr);
    EXPECT_EQ(e.code, 19u);
    ASSERT_EQ(snapctl_attach(dev, &e), 0u);
    ASSERT_EQ(snapctl_snapshot_start(dev, nullptr, 0, &e), 0u);
    ASSERT_EQ(snapctl_snapshot_complete(dev, &e), 0u);
    // Null with code 0 stands for an empty change log, and null with 19, as above, for a device
    // that is not attached.
    EXPECT_EQ(snapctl_chlog_get(dev, &e), nullptr);
    EXPECT_EQ(e.code, 0u);
    // The null context is allowed here because an empty log has nothing to report. The callback
    // would dereference it if it were called.
    EXPECT_EQ(snapctl_chlog_walk(dev, 0, collect, nullptr, &e), nullptr);
}

// A module that answers every position with the same full chunk cannot keep the walk going.
TEST(ChangeLog, WalkEndsWhenThePositionDoesNotAdvance) {
    REQUIRE_SYSTEM();
    kxtest::TempDir dir;
    kxtest::make_sparse(dir / "img", 64 * MiB);
    kxtest::LoopDevice loop(dir / "img");
    kxtest::mkfs("ext4", loop.path());
    vss::Standin vss(std::map<std::string, std::string>{{"VSS_CHLOG_REPEAT", "1"}});
    const char *dev = loop.path().c_str();
    snapctl_error e{};
    ASSERT_EQ(snapctl_attach(dev, &e), 0u) << e.message;
    ASSERT_EQ(snapctl_snapshot_start(dev, nullptr, 0, &e), 0u) << e.message;
    ASSERT_EQ(snapctl_snapshot_complete(dev, &e), 0u);
    // 300 changes fill the first answer of 247, so the walk must ask for a second one, and that is
    // where the repetition shows.
    changed_blocks(loop.path(), 300);
    Walk w;
    EXPECT_EQ(snapctl_chlog_walk(dev, 77, collect, &w, &e), nullptr);
    EXPECT_EQ(e.code, 5u);
    // The start of extent 246, the last of the first answer: 32768 + 16 * 246 = 36704. The second
    // answer ends at the same place.
    const uint64_t last = (16 * MiB + 8192ull * 246) / 512;
    EXPECT_EQ(std::string(e.message),
              "ERROR: changelog of " + loop.path() + " does not advance past sector " + std::to_string(last));
    // The repeated answer is still delivered to the callback before the walk notices that its
    // position did not move. A callback therefore sees 494 extents, half of them twice.
    EXPECT_EQ(w.seen.size(), 2u * 247);
    // The array form reports the same error and does not return the part it has read.
    EXPECT_EQ(snapctl_chlog_get(dev, &e), nullptr);
    EXPECT_EQ(e.code, 5u);
}

// ---- stores ------------------------------------------------------------------

TEST(Stores, CreateCheckResetAndFreeSpace) {
    REQUIRE_SYSTEM();
    kxtest::Volume vol("ext4", 64 * MiB, {"-b", "4096"});
    vss::Standin vss;
    const std::string dev = vol.device();
    snapctl_error e{};
    ASSERT_EQ(snapctl_chlog_create(dev.c_str(), &e), 0u) << e.message;
    const std::string chlog = vol / ".blksnap/changelog";
    struct stat st;
    ASSERT_EQ(stat(chlog.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), 131072u); // one byte per sector of 64 MiB
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    ASSERT_EQ(stat((vol / ".blksnap").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(snapctl_chlog_check(dev.c_str(), &e), 0u);
    // Punches a hole of 8 KiB into the store while its size stays the same. The check has to
    // notice the missing blocks, because a store is written by sector and a hole has none.
    kxtest::sh("fallocate -p -o 8192 -l 8192 " + chlog);
    EXPECT_EQ(snapctl_chlog_check(dev.c_str(), &e), 193u);
    int fd = open(chlog.c_str(), O_WRONLY);
    // Leaves some content behind so that the reset has two things to repair: the hole has to be
    // allocated again and the old bytes cleared.
    ASSERT_EQ(pwrite(fd, "junk", 4, 100), 4);
    close(fd);
    ASSERT_EQ(snapctl_chlog_reset(dev.c_str(), &e), 0u) << e.message;
    EXPECT_EQ(snapctl_chlog_check(dev.c_str(), &e), 0u);
    EXPECT_EQ(kxtest::read_file(chlog), std::string(131072, '\0'));

    // Data store: 10 % of the device, then checks of other sizes.
    ASSERT_EQ(snapctl_data_create(dev.c_str(), 0, &e, 10), 0u) << e.message;
    ASSERT_EQ(stat((vol / ".blksnap/data").c_str(), &st), 0);
    // 67108864 bytes times 0.10 are 6710886.4, and the fraction is cut off.
    EXPECT_EQ(uint64_t(st.st_size), uint64_t(64 * MiB * 0.10));
    uint64_t size = 0;
    EXPECT_EQ(snapctl_data_check_size(dev.c_str(), &size, &e, 10), 0u);
    EXPECT_EQ(size, uint64_t(64 * MiB * 0.10));
    // An existing store of about 6.4 MiB does not match the requested 4 MiB, and this is reported
    // with a code of its own.
    EXPECT_EQ(snapctl_data_check(dev.c_str(), 4 * MiB, &e, 0), 199u);
    EXPECT_EQ(snapctl_data_create(dev.c_str(), 0, &e, 100), 34u);
    EXPECT_EQ(std::string(e.message), "invalid data store size for device " + dev);
    EXPECT_EQ(snapctl_data_create(dev.c_str(), 200 * MiB, &e, 0), 28u);
    EXPECT_EQ(std::string(e.message), "not enough space on device " + dev + " (209715200 bytes needed)");
    // The failed creation may not leave further part files behind.
    EXPECT_FALSE(kxtest::exists(vol / ".blksnap/data-1"));

    // A mapped data store cannot be created again; an unattached device can.
    ASSERT_EQ(snapctl_attach(dev.c_str(), &e), 0u);
    ASSERT_EQ(snapctl_data_map(dev.c_str(), &e), 0u) << e.message;
    // Replacing the file now would leave the module with sectors that no longer belong to the
    // store. It is refused until the store is unmapped, and the last line shows that it then works
    // although the device is still attached.
    EXPECT_EQ(snapctl_data_create(dev.c_str(), 0, &e, 10), 192u);
    EXPECT_EQ(std::string(e.message), "ERROR: device " + dev + " has already mapped data store");
    EXPECT_EQ(snapctl_data_map(dev.c_str(), &e), 17u);
    EXPECT_EQ(std::string(e.message), "ERROR: datastore is already mapped on device " + dev);
    ASSERT_EQ(snapctl_data_unmap(dev.c_str(), &e), 0u);
    EXPECT_EQ(snapctl_data_unmap(dev.c_str(), &e), 195u);
    EXPECT_EQ(snapctl_data_create(dev.c_str(), 0, &e, 5), 0u) << e.message;
}

// Data store sizes of a 64 MiB device: a given size wins, else the percentage, else 15 %.
TEST(Stores, DataStoreSizeRules) {
    REQUIRE_SYSTEM();
    kxtest::TempDir dir;
    kxtest::make_sparse(dir / "img", 64 * MiB);
    kxtest::LoopDevice loop(dir / "img");
    const double bytes = double(64 * MiB);
    // Both the size and the percentage are given, and the order of the rules is visible in the
    // pairs: 12345 with 100 % is accepted because the percentage is not looked at, while 0 with
    // 100 % is refused. The value 1e-12 comes out as 0 bytes. NaN fails each ordered comparison,
    // so it has to be caught explicitly or by the way the range test is written.
    struct {
        uint64_t size;
        double percentage;
        uint32_t code;
        uint64_t want;
    } cases[] = {
        {0, 0, 0, uint64_t(bytes * 0.15)},  {0, 10, 0, uint64_t(bytes * 10 / 100)},
        {0, 99.5, 0, uint64_t(bytes * 99.5 / 100)}, {12345, 50, 0, 12345},
        {12345, 100, 0, 12345},             {0, 100, 34, 0},
        {0, 250, 34, 0},                    {0, -5, 34, 0},
        {0, 1e-12, 34, 0},                  {0, std::nan(""), 34, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " " + std::to_string(c.percentage));
        snapctl_error e{};
        // The size is both input and output, so each case works on a copy of the table entry.
        uint64_t size = c.size;
        EXPECT_EQ(snapctl_data_store_size(loop.path().c_str(), &size, c.percentage, &e), c.code);
        if (c.code == 0) {
            EXPECT_EQ(size, c.want);
        } else {
            EXPECT_EQ(std::string(e.message), "invalid data store size for device " + loop.path());
        }
    }
}

// A file system (here: a process limit standing in for one) that refuses large
// files gets the store in parts, mapped in name order.
TEST(Stores, PartsInNameOrder) {
    REQUIRE_SYSTEM();
    kxtest::Volume vol("ext4", 128 * MiB, {"-b", "4096"});
    vss::Standin vss;
    const std::string dev = vol.device();
    const uint64_t total = 10 * MiB + 512 * 1024;
    // The limit on file size is set in a child process, so that the files the test itself writes
    // later are not restricted.
    pid_t pid = fork();
    if (pid == 0) {
        // Exceeding the limit raises SIGXFSZ, which would end the process. With the signal
        // ignored, the call fails with EFBIG instead, the same answer that a file system with a
        // size limit gives.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {MiB, MiB};
        setrlimit(RLIMIT_FSIZE, &rl);
        snapctl_error ce{};
        _exit(int(snapctl_data_create(dev.c_str(), total, &ce, 0)));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::vector<std::string> names;
    std::vector<uint64_t> sizes;
    // The parts are data, data-1, data-2 and so on without gaps, so the first missing name ends
    // the list.
    for (unsigned i = 0; i < 64; i++) {
        std::string n = vol / (i ? ".blksnap/data-" + std::to_string(i) : std::string(".blksnap/data"));
        struct stat st;
        if (stat(n.c_str(), &st) != 0)
            break;
        names.push_back(n);
        sizes.push_back(uint64_t(st.st_size));
    }
    ASSERT_FALSE(sizes.empty());
    const uint64_t part = sizes[0];
    uint64_t sum = 0;
    for (size_t i = 0; i < sizes.size(); i++) {
        sum += sizes[i];
        if (i + 1 < sizes.size()) {
            // All parts but the last have the same size; the last one takes what remains.
            EXPECT_EQ(sizes[i], part) << i;
        }
    }
    EXPECT_LE(part, MiB);
    EXPECT_GT(part, MiB - 8192);
    // Parts of 1 MiB or slightly less: ten of them hold at most 10 MiB, which is short of the 10.5
    // MiB wanted, and eleven are enough.
    EXPECT_EQ(names.size(), 11u);
    EXPECT_EQ(sum, total);
    std::sort(names.begin(), names.end()); // data, data-1, data-10, data-2, ...
    // Sorting is by text, so data-10 comes before data-2. The check makes sure that the test
    // really has the case where name order and creation order differ.
    ASSERT_EQ(names[2], vol / ".blksnap/data-10");
    snapctl_error e{};
    ASSERT_EQ(snapctl_attach(dev.c_str(), &e), 0u);
    ASSERT_EQ(snapctl_data_map(dev.c_str(), &e), 0u) << e.message;
    snapctl_map *m = snapctl_data_get_map(dev.c_str(), &e);
    ASSERT_NE(m, nullptr) << e.message;
    std::vector<snapctl_extent> want;
    // The expected list is the extents of the files one after another in name order. It is
    // compared entry by entry without sorting, because the position in this list is the position
    // in the store.
    for (const std::string &n : names) {
        struct fiemap *fm = snapctl_fiemap_get(n.c_str(), &e);
        ASSERT_NE(fm, nullptr);
        for (uint32_t i = 0; i < fm->fm_mapped_extents; i++)
            want.push_back({fm->fm_extents[i].fe_physical / 512, fm->fm_extents[i].fe_length / 512});
        free(fm);
    }
    ASSERT_EQ(m->count, want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(m->entries[i].start, want[i].start) << i;
        EXPECT_EQ(m->entries[i].length, want[i].length) << i;
    }
    snapctl_map_free(m);
}

TEST(Stores, MaxPartSizeOnExt4WithoutExtents) {
    REQUIRE_SYSTEM();
    // Without extents ext4 uses the older block mapping, whose largest file is far below the 5 TiB
    // asked for here.
    kxtest::Volume vol("ext4", 64 * MiB, {"-b", "1024", "-O", "^extent,^huge_file,^64bit"});
    const std::string base = vol / "probe";
    const uint64_t m = snapctl_max_part_size(base.c_str(), 5ull << 40);
    ASSERT_GT(m, 0u);
    EXPECT_LT(m, 5ull << 40);
    int fd = open((vol / "t").c_str(), O_RDWR | O_CREAT, 0600);
    // The result is checked against the file system itself: a file of that size is accepted, and
    // one 8 KiB larger is not. ftruncate allocates no blocks, so the small volume does not matter.
    EXPECT_EQ(ftruncate(fd, off_t(m)), 0);
    EXPECT_NE(ftruncate(fd, off_t(m + 8192)), 0);
    close(fd);
}

// ---- mapping -------------------------------------------------------------------

TEST(Mapping, ThreeMethodsAndFilefragAgree) {
    REQUIRE_SYSTEM();
    KX_REQUIRE_TOOL("filefrag");
    for (const char *type : {"ext4", "xfs"}) {
        SCOPED_TRACE(type);
        // The block size of ext4 is fixed at 4096 because the kxfmap entries below are converted
        // with 8 sectors per block.
        kxtest::Volume vol(type, 320 * MiB, std::string(type) == "ext4" ? std::vector<std::string>{"-b", "4096"}
                                                                         : std::vector<std::string>{});
        vss::Standin vss;
        const std::string dev = vol.device();
        snapctl_error e{};
        ASSERT_EQ(snapctl_attach(dev.c_str(), &e), 0u) << e.message;
        ASSERT_EQ(snapctl_chlog_create(dev.c_str(), &e), 0u) << e.message;
        const std::string f = vol / ".blksnap/changelog";
        struct fiemap *a = snapctl_fiemap_get(f.c_str(), &e);
        ASSERT_NE(a, nullptr) << e.message;
        struct fiemap *b = snapctl_fibmap_get(f.c_str(), &e);
        ASSERT_NE(b, nullptr) << e.message;
        // The third method finds the sectors by marking the file in chunks of 64 KiB and does not
        // ask the file system. It writes into the file, so the content is compared afterwards.
        struct fiemap *c = snapctl_emulation_get(dev.c_str(), f.c_str(), 64 * 1024, &e);
        ASSERT_NE(c, nullptr) << e.code << " " << e.message;
        const Ranges ff = filefrag_sectors(f);
        // filefrag serves as the independent reference for each method. All lists are merged
        // first, since the methods may split one extent differently.
        EXPECT_EQ(ranges_text(fiemap_sectors(a)), ranges_text(ff));
        EXPECT_EQ(ranges_text(fiemap_sectors(b)), ranges_text(ff));
        EXPECT_EQ(ranges_text(fiemap_sectors(c)), ranges_text(ff));
        // The file's content survives the marking.
        const std::string content = kxtest::read_file(f);
        EXPECT_EQ(content, std::string(content.size(), '\0'));
        free(a);
        free(b);
        free(c);
        kxfmap *km = snapctl_kxfmap_get(dev.c_str(), f.c_str(), &e);
        ASSERT_NE(km, nullptr);
        Ranges kr;
        for (uint64_t i = 0; i < km->count; i++)
            kr.push_back({km->entries[i].start * 8, (km->entries[i].start + km->entries[i].length) * 8});
        EXPECT_EQ(ranges_text(normalise(kr)), ranges_text(ff)); // 4096-byte blocks
        snapctl_kxfmap_free(km);
        // The change-log store mapped by each method lands on the same sectors.
        for (int method : {1, 2, 3}) {
            vss::Standin fresh;
            ASSERT_EQ(snapctl_attach(dev.c_str(), &e), 0u);
            ASSERT_EQ(snapctl_chlog_map_custom(dev.c_str(), method, 0, &e), 0u) << method << " " << e.message;
            snapctl_map *m = snapctl_chlog_get_map(dev.c_str(), &e);
            ASSERT_NE(m, nullptr);
            Ranges mr;
            for (uint64_t i = 0; i < m->count; i++)
                mr.push_back({m->entries[i].start, m->entries[i].start + m->entries[i].length});
            EXPECT_EQ(ranges_text(normalise(mr)), ranges_text(ff)) << method;
            snapctl_map_free(m);
        }
    }
}

TEST(Mapping, FibmapOfAHoleFails) {
    REQUIRE_SYSTEM();
    kxtest::Volume vol("ext4", 64 * MiB, {"-b", "4096"});
    kxtest::make_sparse(vol / "sparse", 64 * 1024);
    snapctl_error e{};
    // A sparse file has no blocks. FIBMAP answers 0 for a hole, and taking that as an address
    // would send store writes to the beginning of the device.
    EXPECT_EQ(snapctl_fibmap_get((vol / "sparse").c_str(), &e), nullptr);
    EXPECT_EQ(e.code, 29u);
    EXPECT_STREQ(e.message, "FIBMAP returned address 0. Maybe file is not allocated.");
}

// Expected "flags:count" list of a series of N extents.
std::string series_of(uint64_t n, uint32_t extra) {
    std::string s;
    auto add = [&](uint32_t flags, uint64_t count) {
        if (!s.empty())
            s += ',';
        s += std::to_string(flags);
        s += ':';
        s += std::to_string(count);
    };
    uint32_t flags = 1 | extra;
    // Each full request carries 246 entries. The first has flag 1, later ones 2, and the closing
    // one adds 4: 100 extents give "5:100" and 500 give "1:246,2:246,6:8". An exact multiple ends
    // with an empty request, so 246 gives "1:246,6:0".
    while (n >= 246) {
        add(flags, 246);
        n -= 246;
        flags = 2;
    }
    add(flags | 4, n);
    return s;
}

TEST(Mapping, SeriesOf246EntriesOverAFragmentedStore) {
    REQUIRE_SYSTEM();
    KX_REQUIRE_TOOL("filefrag");
    kxtest::Volume vol("ext4", 64 * MiB, {"-b", "4096", "-m", "0"});
    vss::Standin vss;
    const std::string dev = vol.device();
    // Fill the file system, then free every other small file: only 4 KiB holes remain.
    kxtest::sh("fallocate -l $(( $(stat -f -c '%a*%S' " + vol.mountpoint() + ") - 10*1048576 )) " + vol / "filler");
    std::string block(4096, 'z');
    std::vector<std::string> small;
    // Creates files of one block until the file system is full. The one whose write failed is
    // removed, so each name in the list stands for one complete block.
    for (unsigned i = 0;; i++) {
        std::string p = vol / (std::string("s") + std::to_string(i));
        int fd = open(p.c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd < 0)
            break;
        bool ok = write(fd, block.data(), block.size()) == 4096;
        close(fd);
        if (!ok) {
            unlink(p.c_str());
            break;
        }
        small.push_back(p);
    }
    // ext4 assigns blocks late. Without this sync, the deleted files might not have had blocks
    // yet, and their removal would leave no holes.
    sync();
    ASSERT_GT(small.size(), 2000u);
    for (size_t i = 0; i < small.size(); i += 2)
        unlink(small[i].c_str());
    // Commits the deletions, so that the freed blocks can be used for the store.
    sync();
    snapctl_error e{};
    // One block for every deleted file, less 64 blocks that stay free for the file system's own
    // structures. With 2400 files this is 1200 - 64 = 1136 blocks.
    const uint64_t size = (small.size() / 2) * 4096 - 64 * 4096;
    ASSERT_EQ(snapctl_data_create(dev.c_str(), size, &e, 0), 0u) << e.message;
    const Ranges ff = filefrag_sectors(vol / ".blksnap/data");
    // 493 is 2 * 246 + 1, the least that gives two full requests and a non-empty closing one.
    ASSERT_GE(ff.size(), 493u);
    ASSERT_EQ(snapctl_attach(dev.c_str(), &e), 0u);
    ASSERT_EQ(snapctl_data_map(dev.c_str(), &e), 0u) << e.message;
    std::string line = last_dump(vss, dev);
    // The number of extents and of sectors is part of the searched key. If either differs, the
    // field is not found and the whole line is printed.
    EXPECT_EQ(dump_field(line, "store1 mapped " + std::to_string(ff.size()) + " extents " +
                                   std::to_string(size / 512) + " sectors series"),
              series_of(ff.size(), 0))
        << line;
    snapctl_map *m = snapctl_data_get_map(dev.c_str(), &e);
    ASSERT_NE(m, nullptr);
    Ranges mr;
    for (uint64_t i = 0; i < m->count; i++)
        mr.push_back({m->entries[i].start, m->entries[i].start + m->entries[i].length});
    EXPECT_EQ(ranges_text(normalise(mr)), ranges_text(ff));
    snapctl_map_free(m);
    // The metadata store: created when missing, one request carrying flags 1|4|8.
    ASSERT_EQ(snapctl_metadata_update(dev.c_str(), &e), 0u) << e.message;
    EXPECT_EQ(kxtest::read_file(vol / ".blksnap/metadata"), std::string(4096, '\0'));
    line = last_dump(vss, dev);
    EXPECT_NE(line.find("store2 mapped 1 extents 8 sectors series [13:1]"), std::string::npos) << line;
    EXPECT_EQ(snapctl_metadata_map(dev.c_str(), &e), 17u);
    EXPECT_EQ(std::string(e.message), "ERROR: metadata is already mapped on device " + dev);
    snapctl_device_info *info = snapctl_device_info_get(dev.c_str(), &e);
    ASSERT_NE(info, nullptr);
    // Both mapped stores show up as flags next to the dirty flag of a device without a completed
    // snapshot.
    EXPECT_EQ(info->flags, SNAPCTL_FLAG_DIRTY | SNAPCTL_FLAG_DATA | SNAPCTL_FLAG_METADATA);
    snapctl_device_info_free(info);
}

// Partitions of a loop device registered from its table (BLKPG, by partx), removed on destruction.
class LoopPartitions {
public:
    explicit LoopPartitions(const std::string &dev) : dev_(dev) { ok_ = kxtest::sh_result("partx -a " + dev).status == 0; }
    // The object must be declared after its loop device, so that the partitions are removed before
    // the device goes away.
    ~LoopPartitions() { kxtest::sh_result("partx -d " + dev_); }
    bool ok() const { return ok_; }
    // A loop device name ends in a digit, so the kernel puts a "p" before the partition number.
    std::string part(int n) const { return dev_ + "p" + std::to_string(n); }

private:
    std::string dev_;
    bool ok_ = false;
};

// Regions and store extents of a partition are whole-disk sectors.
TEST(Mapping, PartitionStartIsAdded) {
    REQUIRE_SYSTEM();
    KX_REQUIRE_TOOL("sfdisk");
    KX_REQUIRE_TOOL("filefrag");
    KX_REQUIRE_TOOL("partx");
    kxtest::TempDir dir;
    kxtest::make_sparse(dir / "disk", 96 * MiB);
    kxtest::sh("echo 'start=4096, type=83' | sfdisk -q " + dir / "disk");
    kxtest::LoopDevice loop(dir / "disk");
    LoopPartitions parts(loop.path());
    const std::string part = parts.part(1);
    // The device node appears some time after the partition is registered, so the test waits for
    // it up to two seconds before it gives up.
    if (!parts.ok() || !kxtest::wait_for([&] { return kxtest::exists(part); }, std::chrono::seconds(2)))
        GTEST_SKIP() << "no partition node for " << part;
    kxtest::mkfs("ext4", part, {"-b", "4096"});
    kxtest::Mount mnt(part, dir / "mnt", "ext4");
    vss::Standin vss;
    EXPECT_EQ(snapctl_get_part_start(part.c_str()), 4096u);
    snapctl_error e{};
    ASSERT_EQ(snapctl_attach(part.c_str(), &e), 0u) << e.message;
    EXPECT_EQ(dump_regions(last_dump(vss, part)), " 4096+8");
    ASSERT_EQ(snapctl_chlog_create(part.c_str(), &e), 0u) << e.message;
    Ranges want;
    // filefrag counts from the start of the partition, while the module works on the whole disk.
    // Adding the start sector 4096 gives the expected positions.
    for (auto [a, b] : filefrag_sectors(dir / "mnt/.blksnap/changelog"))
        want.push_back({a + 4096, b + 4096});
    for (int method : {1, 3}) {
        vss::Standin fresh;
        ASSERT_EQ(snapctl_attach(part.c_str(), &e), 0u);
        ASSERT_EQ(snapctl_chlog_map_custom(part.c_str(), method, 0, &e), 0u) << method << " " << e.message;
        snapctl_map *m = snapctl_chlog_get_map(part.c_str(), &e);
        ASSERT_NE(m, nullptr);
        Ranges got;
        for (uint64_t i = 0; i < m->count; i++)
            got.push_back({m->entries[i].start, m->entries[i].start + m->entries[i].length});
        EXPECT_EQ(ranges_text(normalise(got)), ranges_text(want)) << method;
        snapctl_map_free(m);
    }
}

// ---- Btrfs ----------------------------------------------------------------------

TEST(Btrfs, TranslationMatchesBtrfsMapLogicalOnATallChunkTree) {
    REQUIRE_SYSTEM();
    KX_REQUIRE_TOOL("btrfs-map-logical");
    // Small nodes and many data chunks: the chunk tree needs more than one leaf.
    kxtest::Volume vol("btrfs", 48ull << 30, {"-n", "4096", "-K"});
    vss::Standin vss;
    const std::string dev = vol.device();
    // Allocating 36 GiB makes Btrfs create many data chunks without writing their content, so the
    // sparse image stays small. Each chunk adds an item to the chunk tree.
    kxtest::sh("fallocate -l 36G " + vol / "bulk");
    // The translation reads the chunk tree from the device, so the new chunks have to be written
    // out first.
    vol.sync();
    std::string super = kxtest::sh("btrfs inspect-internal dump-super " + dev);
    auto p = super.find("chunk_root_level");
    ASSERT_NE(p, std::string::npos);
    // Level 0 would be a single leaf, and the test would not get to the interior nodes it is meant
    // for.
    EXPECT_GE(std::stoi(super.substr(p + 16)), 1) << "chunk tree not tall enough";
    snapctl_error e{};
    ASSERT_EQ(snapctl_data_create(dev.c_str(), 16 * MiB, &e, 0), 0u) << e.message;
    const std::string f = vol / ".blksnap/data";
    // The C attribute turns off copy-on-write. Without it, writing to the store through the file
    // system would move its data to other sectors and make a recorded map wrong.
    EXPECT_NE(kxtest::sh("lsattr -d " + vol / ".blksnap").find('C'), std::string::npos);
    // On Btrfs these are logical addresses and not device positions. They are the input for the
    // comparison, while the call through the descriptor below returns the translated ones.
    struct fiemap *raw = snapctl_fiemap_get(f.c_str(), &e);
    ASSERT_NE(raw, nullptr);
    snapctl_map_desc d{};
    d.device = dev.c_str();
    d.method = SNAPCTL_METHOD_FIEMAP;
    strcpy(d.path, f.c_str());
    struct fiemap *tr = snapctl_file_extents(&d, &e);
    ASSERT_NE(tr, nullptr) << e.message;
    ASSERT_EQ(raw->fm_mapped_extents, tr->fm_mapped_extents);
    for (uint32_t i = 0; i < raw->fm_mapped_extents; i++) {
        std::string out = kxtest::sh("btrfs-map-logical -l " + std::to_string(raw->fm_extents[i].fe_physical) + " " +
                                     dev + " 2>/dev/null");
        auto q = out.find("physical ");
        ASSERT_NE(q, std::string::npos) << out;
        EXPECT_EQ(tr->fm_extents[i].fe_physical, std::stoull(out.substr(q + 9))) << out;
        // Guards against a translation that changes nothing, which could otherwise pass if logical
        // and physical addresses happened to be the same.
        EXPECT_NE(tr->fm_extents[i].fe_physical, raw->fm_extents[i].fe_physical);
    }
    // The module's search by marks finds the same device sectors, untranslated.
    ASSERT_EQ(snapctl_attach(dev.c_str(), &e), 0u);
    struct fiemap *mk = snapctl_emulation_get(dev.c_str(), f.c_str(), 4 * MiB, &e);
    ASSERT_NE(mk, nullptr) << e.message;
    EXPECT_EQ(ranges_text(fiemap_sectors(mk)), ranges_text(fiemap_sectors(tr)));
    free(raw);
    free(tr);
    free(mk);
}

// ---- reads below the page cache ------------------------------------------------------
//
// A file system's own writes and the module's writes into store sectors go below the
// page cache, so a page cached by an earlier read can hold what is no longer there.
// The tests change a loop device's content through its backing file, which leaves the
// device's cached pages as they were, and expect every reader to see the new content.

void write_below_cache(const std::string &image, uint64_t offset, const std::string &data) {
    // Writing to the image file bypasses the page cache of the loop device on top of it. The fsync
    // then makes sure that the data is in the image before any reader is checked.
    kx::unique_fd fd(open(image.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd) << image;
    ASSERT_EQ(pwrite(fd.get(), data.data(), data.size(), off_t(offset)), ssize_t(data.size()));
    ASSERT_EQ(fsync(fd.get()), 0);
}

std::string read_at(const std::string &path, uint64_t offset, size_t len, int flags = 0) {
    kx::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
    EXPECT_TRUE(fd) << path;
    // The buffer is aligned to 4096 bytes so that a caller can add O_DIRECT through the flags. The
    // checks are non-fatal ones because a function that returns a value cannot use ASSERT.
    void *mem = nullptr;
    EXPECT_EQ(posix_memalign(&mem, 4096, len), 0);
    snapctl_owned<char> buf(static_cast<char *>(mem));
    EXPECT_EQ(pread(fd.get(), buf.get(), len, off_t(offset)), ssize_t(len)) << path;
    return std::string(buf.get(), len);
}

TEST(CachedPages, MarkingKeepsWhatTheModuleWroteBelowTheCache) {
    REQUIRE_SYSTEM();
    kxtest::Volume vol("ext4", 64 * MiB, {"-b", "4096"});
    const std::string f = vol / "store";
    const size_t size = 256 * 1024;
    write_and_sync(f, kxtest::random_bytes(size, 11));
    // This read is what creates the hazard: from here on the cache holds the content of seed 11,
    // while the sectors are about to get that of seed 12.
    ASSERT_EQ(kxtest::read_file(f).size(), size); // its pages are in the cache now
    snapctl_error e{};
    snapctl_owned<struct fiemap> fm(snapctl_fiemap_get(f.c_str(), &e));
    ASSERT_TRUE(fm) << e.message;
    // The module fills the file's sectors itself.
    const std::string module = kxtest::random_bytes(size, 12);
    std::string on_disk;
    size_t done = 0;
    // Extents come in file order, so walking them while counting the bytes done ties each piece of
    // the file to its place in the image. The last extent may be longer than the file, hence the
    // minimum.
    for (uint32_t i = 0; i < fm->fm_mapped_extents && done < size; i++) {
        const struct fiemap_extent &x = fm->fm_extents[i];
        const size_t n = std::min<size_t>(x.fe_length, size - done);
        write_below_cache(vol.image(), x.fe_physical, module.substr(done, n));
        done += n;
    }
    ASSERT_EQ(done, size);
    // Chunks of 64 KiB: four rounds of read, mark, write back.
    ASSERT_EQ(snapctl_file_mark(f.c_str(), 64 * 1024, &e), 0u) << e.message;
    done = 0;
    for (uint32_t i = 0; i < fm->fm_mapped_extents && done < size; i++) {
        const struct fiemap_extent &x = fm->fm_extents[i];
        const size_t n = std::min<size_t>(x.fe_length, size - done);
        on_disk += read_at(vol.image(), x.fe_physical, n);
        done += n;
    }
    // Marking writes back what it has read. If it took that from the cache, the old content of
    // seed 11 would now be on the disk in place of the module's data.
    EXPECT_TRUE(on_disk == module) << "the marking wrote back stale cached data";
    // Readers of the file must see the new content as well, so no old page may survive the
    // marking.
    EXPECT_TRUE(kxtest::read_file(f) == module);
}

TEST(CachedPages, SuperblockReadersSeeTheDeviceAsItIsNow) {
    REQUIRE_SYSTEM();
    kxtest::TempDir dir;
    // XFS: the version decides the attach flag and the freeze, the log fields the region.
    kxtest::make_sparse(dir / "xfs", 320 * MiB);
    kxtest::LoopDevice xfs(dir / "xfs");
    kxtest::mkfs("xfs", xfs.path());
    snapctl_error e{};
    // Besides checking the version, this reads the superblock once, so that the change below meets
    // pages that are already cached.
    ASSERT_EQ(snapctl_xfs_sb_version(xfs.path().c_str(), &e), 5u) << e.message;
    snapctl_extent before{};
    ASSERT_EQ(snapctl_attach_regions(xfs.path().c_str(), SNAPCTL_FS_XFS, &before, &e), 1u);
    std::string sb = read_at(dir / "xfs", 0, 4096);
    // The version is the low four bits of a big-endian 16-bit field at offset 100, so it sits in
    // byte 101. The upper bits of that byte are feature flags and are kept.
    sb[101] = char((sb[101] & 0xF0) | 4); // sb_versionnum: version 4
    uint64_t logstart = 0;                 // sb_logstart, big-endian: eight blocks further
    for (int i = 0; i < 8; i++)
        logstart = logstart << 8 | uint8_t(sb[48 + i]);
    logstart += 8;
    // Writes the number back with its lowest byte last, the reverse of the loop that read it.
    for (int i = 7; i >= 0; i--, logstart >>= 8)
        sb[48 + i] = char(logstart & 0xFF);
    write_below_cache(dir / "xfs", 0, sb);
    EXPECT_EQ(snapctl_xfs_sb_version(xfs.path().c_str(), &e), 4u);
    snapctl_extent after{};
    ASSERT_EQ(snapctl_attach_regions(xfs.path().c_str(), SNAPCTL_FS_XFS, &after, &e), 1u);
    const unsigned blocklog = uint8_t(sb[120]);
    // The log moved by eight file-system blocks. A block has 2^(blocklog - 9) sectors, so with
    // 4096-byte blocks, blocklog 12, the region starts 8 * 8 = 64 sectors later.
    EXPECT_EQ(after.start, before.start + (8ull << (blocklog - 9)));

    // Btrfs: the system chunk array of the superblock maps the chunk tree.
    kxtest::make_sparse(dir / "btrfs", 256 * MiB);
    kxtest::LoopDevice btrfs(dir / "btrfs");
    kxtest::mkfs("btrfs", btrfs.path());
    const uint64_t sys = SNAPCTL_BTRFS_SUPER_OFFSET + 811; // first key, then its chunk item
    std::string item = read_at(dir / "btrfs", sys, 17 + 80);
    uint64_t logical = 0, stripe = 0;
    // The logical start is the offset part of the key, 9 bytes into it. The physical start is at
    // 56 in the chunk item, which follows the 17-byte key.
    memcpy(&logical, item.data() + 9, 8);
    memcpy(&stripe, item.data() + 17 + 56, 8);
    auto translate = [&](uint64_t address) {
        auto list = snapctl_calloc<struct fiemap>(sizeof(struct fiemap) + sizeof(struct fiemap_extent));
        list->fm_mapped_extents = 1;
        list->fm_extents[0].fe_physical = address;
        snapctl_error te{};
        EXPECT_EQ(snapctl_btrfs_translate(btrfs.path().c_str(), list.get(), &te), 0u) << te.message;
        return list->fm_extents[0].fe_physical;
    };
    // Confirms the unchanged mapping and at the same time brings the superblock into the cache.
    ASSERT_EQ(translate(logical + 4096), stripe + 4096);
    const uint64_t moved = stripe + MiB;
    memcpy(item.data() + 17 + 56, &moved, 8);
    write_below_cache(dir / "btrfs", sys, item);
    // The same address has to follow the stripe that was moved by 1 MiB. A cached superblock would
    // still give the old place.
    EXPECT_EQ(translate(logical + 4096), moved + 4096);
}

TEST(CachedPages, StoppedRestoreLeavesNoStaleTargetPages) {
    REQUIRE_SYSTEM();
    kxtest::TempDir dir;
    kxtest::make_sparse(dir / "dst", 32 * MiB);
    kxtest::LoopDevice dst(dir / "dst");
    vss::Standin vss;
    // Reading the target first fills its cache with zeros, which a later reader would get to see
    // if they were not dropped.
    ASSERT_EQ(read_at(dst.path(), 0, MiB), std::string(MiB, '\0')); // cached
    // The module copies below the page cache.
    const std::string restored = kxtest::random_bytes(MiB, 13);
    write_below_cache(dir / "dst", 0, restored);
    snapctl_error e{};
    // The reset ends a restore, so it also has to drop the cached pages of the target, although no
    // copy was started through the library here.
    ASSERT_EQ(snapctl_volume_reset(dst.path().c_str(), &e), 0u) << e.message;
    EXPECT_TRUE(read_at(dst.path(), 0, MiB) == restored) << "the target's cached pages hide the restored data";
}

// ---- list, restore, dump -----------------------------------------------------------

TEST(List, ChangedListsAreReadAgainAtMostFiveRounds) {
    REQUIRE_SYSTEM();
    kxtest::TempDir dir;
    kxtest::make_sparse(dir / "img", 32 * MiB);
    kxtest::LoopDevice loop(dir / "img");
    kxtest::mkfs("ext4", loop.path());
    for (int forced : {4, 5}) {
        SCOPED_TRACE(forced);
        vss::Standin vss({{"VSS_LIST_EAGAIN", std::to_string(forced)}});
        snapctl_error e{};
        ASSERT_EQ(snapctl_attach(loop.path().c_str(), &e), 0u);
        snapctl_device_list *l = snapctl_device_list_get(&e);
        if (forced == 4) {
            ASSERT_NE(l, nullptr) << e.message;
            EXPECT_EQ(l->count, 1);
            EXPECT_EQ(e.code, 0u);
        } else {
            EXPECT_EQ(l, nullptr);
            EXPECT_EQ(e.code, 11u);
        }
        // In the failing case the list is null, so the free function is also called with a null
        // pointer here.
        snapctl_device_list_free(l);
    }
}

TEST(Restore, CopiesTheSourceOntoTheTarget) {
    REQUIRE_SYSTEM();
    kxtest::TempDir dir;
    kxtest::make_sparse(dir / "src", 32 * MiB);
    kxtest::make_sparse(dir / "dst", 32 * MiB);
    kxtest::LoopDevice src(dir / "src"), dst(dir / "dst");
    kxtest::mkfs("ext4", src.path());
    vss::Standin vss;
    snapctl_error e{};
    ASSERT_EQ(snapctl_volume_restore(src.path().c_str(), dst.path().c_str(), &e), 0u) << e.message;
    EXPECT_EQ(kxtest::run({"cmp", src.path(), dst.path()}).status, 0);
    // -f forces a full check although the file system is marked clean, and -n keeps e2fsck from
    // changing the target.
    EXPECT_EQ(kxtest::run({"e2fsck", "-fn", dst.path()}).status, 0);
    EXPECT_EQ(snapctl_volume_reset(dst.path().c_str(), &e), 0u);
    // The source is the image file itself and not a block device, which is refused. The message
    // names the target even so.
    EXPECT_EQ(snapctl_volume_restore((dir / "src").c_str(), dst.path().c_str(), &e), 6u);
    EXPECT_EQ(std::string(e.message), "ERROR: device " + dst.path() + " is not suitable for snapshot");
    EXPECT_EQ(snapctl_dump_kernel(src.path().c_str(), &e), 19u);
    // The size is counted in sectors: 32 MiB are 65536. This works without an attachment, unlike
    // the dump above.
    EXPECT_EQ(snapctl_get_device_size(src.path().c_str(), &e), 65536u);
}

} // namespace
