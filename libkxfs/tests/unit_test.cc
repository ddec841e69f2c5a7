// Library behaviour that needs no root: bit helpers, the frame's argument and
// tag handling, hand-made XFS images and damaged copies of real mkfs images.
#include "internal.h"
#include "kxfs/kxfs.h"
#include "btrfs_format.h"
#include "tool_path.h"
#include "xfs_image.h"

#include "kxtest/kxtest.h"
#include "kx/fd.h"

#include <cstring>
#include <map>
#include <sstream>
#include <endian.h>
#include <fcntl.h>
#include <memory>
#include <set>
#include <unistd.h>

using kxfs_test::tool;
using kxfs_test::xfs_image;

namespace {

// As root, libblkid would write its cache to the host's /run/blkid: the
// binary works in a private mount namespace with an empty cache instead.
class PrivateBlkidCache : public testing::Environment {
public:
    // Runs before the first test. Without root or without /run/blkid it returns early and leaves
    // over_ empty, so TearDown has nothing to undo. The namespace is entered before the tmpfs is
    // mounted; in the other order the mount would cover the host's own directory.
    void SetUp() override {
        if (!kxtest::is_root() || !kxtest::exists("/run/blkid"))
            return;
        kxtest::enter_private_mount_namespace();
        over_ = std::make_unique<kxtest::TmpfsOver>("/run/blkid");
    }
    void TearDown() override { over_.reset(); }

private:
    // Owns the mount: resetting it in TearDown ends the cover over /run/blkid, and it stays null
    // when SetUp returned early.
    std::unique_ptr<kxtest::TmpfsOver> over_;
};
// Registration happens during static initialisation because an environment must be known before
// RUN_ALL_TESTS. GoogleTest takes ownership of the object and deletes it, so nothing here may free
// it; the pointer exists just to give the call a place to run.
[[maybe_unused]] testing::Environment *const blkid_env = testing::AddGlobalTestEnvironment(new PrivateBlkidCache);

// Takes the bytes by value, so the shift, which works in place, leaves the row's input intact. The
// buffer size is passed in bytes but the distance in bits.
std::vector<uint8_t> shifted(std::vector<uint8_t> v, size_t nbits, unsigned dir) {
    bit_array_shift(v.data(), v.size(), nbits, dir);
    return v;
}

// Directions 0 and 1 treat the buffer as a bitmap whose bit 0 is the lowest bit of byte 0, which
// is the same as a little-endian number. For 12 34 56 shifted by 12 in direction 0: 0x563412 <<
// 12, cut to 24 bits, is 0x412000, stored as 00 20 41. Directions 2 and 3 read the same bytes as a
// big-endian number: 0x8101 << 1, cut to 16 bits, is 0x0202.
TEST(BitArrayShift, Directions) {
    struct row {
        std::vector<uint8_t> in;
        size_t nbits;
        unsigned dir;
        std::vector<uint8_t> out;
    } rows[] = {
        {{0x80, 0x01}, 1, 0, {0x00, 0x03}},            // toward higher bitmap positions
        {{0x01, 0x80}, 1, 1, {0x00, 0x40}},            // toward lower positions; bit 0 is lost
        {{0x00, 0x03}, 1, 1, {0x80, 0x01}},
        {{0x12, 0x34, 0x56}, 8, 0, {0x00, 0x12, 0x34}}, // whole bytes only
        {{0x12, 0x34, 0x56}, 12, 0, {0x00, 0x20, 0x41}},
        {{0x81, 0x01}, 1, 2, {0x02, 0x02}},            // big-endian number, toward significance
        {{0x81, 0x01}, 1, 3, {0x40, 0x80}},
        {{0x12, 0x34}, 8, 2, {0x34, 0x00}},
        {{0x12, 0x34}, 8, 3, {0x00, 0x12}},
        {{0x12, 0x34}, 16, 0, {0x12, 0x34}},           // nbits == 8 * nbytes: no change
        {{0x12, 0x34}, 17, 0, {0x24, 0x68}},           // reduced modulo 16
        {{0x12, 0x34}, 3, 4, {0x12, 0x34}},            // unknown direction
    };
    // The input is copied for each row, and a mismatch reports the distance and direction, which
    // together identify the row.
    for (const auto &r : rows)
        EXPECT_EQ(shifted(r.in, r.nbits, r.dir), r.out) << "nbits " << r.nbits << " dir " << r.dir;
}

TEST(ByteBitsStr, Formats) {
    // Room for the widest case, 8 bytes as 64 digits, plus the terminating NUL.
    char buf[65];
    EXPECT_STREQ(byte_bits_str(5, 1, buf), "00000101");
    EXPECT_STREQ(byte_bits_str(0x8001, 2, buf), "1000000000000001");
    // The second argument is a width in bytes, and higher bits are dropped: of 0x1FF only the low
    // eight bits are printed.
    EXPECT_STREQ(byte_bits_str(0x1FF, 1, buf), "11111111");
    EXPECT_EQ(std::strlen(byte_bits_str(~0ull, 8, buf)), 64u);
}

// Both ends of a range are inclusive, so 3 to 3 sets one bit. The ranges start and end inside
// bytes to exercise the partial first byte, the whole bytes between and the partial last byte.
TEST(BitRanges, SetAndUnsetAcrossBytes) {
    uint8_t bm[4] = {};
    kxfs::set_block_range(bm, sizeof bm, 3, 3);
    EXPECT_EQ(bm[0], 0x08);
    // Bits 6 and 7 of byte 0 add 0xC0 to the 0x08 already there, giving 0xC8. Bytes 1 and 2 fill
    // completely, and bits 24 and 25 are the low two of byte 3, giving 0x03.
    kxfs::set_block_range(bm, sizeof bm, 6, 25);
    EXPECT_EQ(bm[0], 0xC8);
    EXPECT_EQ(bm[1], 0xFF);
    EXPECT_EQ(bm[2], 0xFF);
    EXPECT_EQ(bm[3], 0x03);
    // Clearing 7 to 17 takes the top bit of byte 0 (0xC8 becomes 0x48), all of byte 1 and the low
    // two bits of byte 2 (0xFF becomes 0xFC).
    kxfs::unset_block_range(bm, sizeof bm, 7, 17);
    EXPECT_EQ(bm[0], 0x48);
    EXPECT_EQ(bm[1], 0x00);
    EXPECT_EQ(bm[2], 0xFC);
    kxfs::set_block_range(bm, sizeof bm, 0, 31);
    EXPECT_EQ(bm[3], 0xFF);
}

// Each statement runs in a child process that must die with stderr matching the pattern, so bm in
// this process stays untouched. The cases are a range whose first bit lies after its last, bit 16
// in a two-byte map whose last bit is 15, and within-byte runs whose start and length add up to 9,
// over the limit of 8.
TEST(BitRangesDeathTest, PreconditionsStopTheProcess) {
    uint8_t bm[2] = {};
    EXPECT_DEATH(kxfs::set_block_range(bm, sizeof bm, 5, 4), "kxfs_btrfs.*set_bits");
    EXPECT_DEATH(kxfs::set_block_range(bm, sizeof bm, 0, 16), "kxfs_btrfs.*set_bits");
    EXPECT_DEATH(kxfs::unset_block_range(bm, sizeof bm, 9, 8), "kxfs_xfs_bmap.*unset_bits");
    EXPECT_DEATH(kxfs::unset_nbits(bm, 5, 4), "bit.*unset_nbits.*n \\+ f <= 8");
    EXPECT_DEATH(kxfs::set_nbits(bm, 9, 0), "n \\+ start_bit <= 8");
}

// The code is handed back so that a caller can fill the error and return in one statement. This
// must also work with a null error, where the text is simply dropped.
TEST(KxerrorSet, FormatsCutsAndReturnsTheCode) {
    kxerror err;
    EXPECT_EQ(kxerror_set(&err, 5, "ERROR: %s %d", "x", 7), 5u);
    EXPECT_EQ(err.code, 5u);
    EXPECT_STREQ(err.message, "ERROR: x 7");
    std::string longer(400, 'a');
    // 400 characters are cut to 255, which shows that an overlong message stays terminated.
    kxerror_set(&err, 1, "%s", longer.c_str());
    EXPECT_EQ(std::strlen(err.message), 255u);
    EXPECT_EQ(kxerror_set(nullptr, 8, "ignored"), 8u);
}

// ---- reading the device as it is now --------------------------------------------

// Direct reads through an aligned bounce buffer give what buffered reads of
// the image give, at any offset and length, short only at the device's end
// (here not a multiple of the page size).
TEST(PreadCurrent, DirectReadsAtAnyOffset) {
    KX_REQUIRE_LOOP();
    kxtest::TempDir dir;
    const std::string img = dir / "dev.img";
    // One sector over 1 MiB: a whole number of 512-byte sectors, but not of 4096-byte pages, so
    // the last direct read cannot fill a page.
    const size_t size = (1 << 20) + 512;
    const std::string content = kxtest::random_bytes(size, 77);
    kxtest::write_file(img, content);
    kxtest::LoopDevice loop(img, 512, true);
    // The same rows run against the loop device and against the plain image file, so the direct
    // and the buffered path are held to the same results.
    for (const std::string &path : {loop.path(), img}) {
        kx::unique_fd fd(kxfs::open_current(path.c_str()));
        ASSERT_TRUE(fd) << path;
        // Asks the kernel for the flags of the open descriptor, which tells what open_current
        // really chose.
        const bool direct = (::fcntl(fd.get(), F_GETFL) & O_DIRECT) != 0;
        EXPECT_EQ(direct, path == loop.path()) << "only block devices are read directly";
        // WANT is the byte count expected back, cut at the device's end. At 1 MiB + 500 only 12
        // bytes remain before 1 MiB + 512, so a request for 100 gives 12; 522 bytes from 1 MiB -
        // 10 end exactly at the device's end; a read starting at 2 MiB gives 0 and is no error.
        struct row {
            uint64_t off;
            size_t len, want;
        } rows[] = {
            {0, 1, 1},          {1, 4095, 4095},      {4095, 2, 2},           {4096, 4096, 4096},
            {100, 70000, 70000}, {(1 << 20) - 10, 522, 522}, {(1 << 20) + 500, 100, 12}, {2 << 20, 10, 0},
            {0, size, size},
        };
        for (const auto &r : rows) {
            // The buffer starts with a fixed fill, so bytes that a read counts but never delivers
            // show up as a mismatch with the random content.
            std::string buf(r.len, '\x55');
            ssize_t n = kxfs::pread_current(fd.get(), buf.data(), r.len, r.off);
            ASSERT_EQ(n, static_cast<ssize_t>(r.want)) << path << " at " << r.off;
            // Must be skipped for the row past the end: std::string::compare throws when its start
            // position lies beyond the string, as 2 MiB does here.
            if (r.want) {
                EXPECT_TRUE(buf.compare(0, r.want, content, r.off, r.want) == 0) << path << " at " << r.off;
            }
        }
    }
    // A bad descriptor gives -1 with errno left as the kernel set it, so callers can report the
    // cause.
    EXPECT_EQ(kxfs::pread_current(-1, nullptr, 1, 0), -1);
    EXPECT_EQ(errno, EBADF);
}

// ---- frame -------------------------------------------------------------------

TEST(Frame, NullArgumentsAndVersion) {
    EXPECT_EQ(kxfs_api_version(), 3u);
    kxerror err;
    kxfs_info fs;
    // Code 2 stands for missing arguments, both as return value and in err.code. The check comes
    // before any use of the path, and the text goes on in brackets after the matched part.
    EXPECT_EQ(kxfs_acquire_v3(nullptr, "/dev/null", 0, 0, &err), 2);
    EXPECT_EQ(err.code, 2u);
    EXPECT_NE(std::string(err.message).find("ERROR: input arguments are not inited ["), std::string::npos);
    EXPECT_EQ(kxfs_acquire_v2(&fs, nullptr, 0, &err), 2);
    EXPECT_EQ(kxfs_acquire(nullptr, "/dev/null", 0), 2);
    EXPECT_EQ(kxfs_destroy(nullptr), 2);
    // Each builder can also be called directly through its table, without the frame's own argument
    // check, so each has to refuse a null kxfs_info itself, and each free function has to accept
    // null.
    for (const kxfs_vtable *vt : {&ext2_vtable, &ext3_vtable, &ext4_vtable, &xfs_vtable, &btrfs_vtable}) {
        EXPECT_EQ(vt->fill_bitmap(nullptr, "/dev/null", &err, 0), 2) << vt->name;
        EXPECT_NE(std::string(err.message).find("ERROR: some arguments are not inited ["), std::string::npos);
        vt->free_bitmap(nullptr);
    }
    EXPECT_STREQ(ext2_vtable.name, "ext2");
    EXPECT_STREQ(ext3_vtable.name, "ext3");
    EXPECT_STREQ(ext4_vtable.name, "ext4");
    EXPECT_STREQ(xfs_vtable.name, "xfs");
    EXPECT_STREQ(btrfs_vtable.name, "btrfs");
}

TEST(Frame, TagsAndUnsupportedTypes) {
    KX_REQUIRE_TOOL("mkswap");
    KX_REQUIRE_TOOL("mkfs.ext4");
    KX_REQUIRE_TOOL("tune2fs");
    kxtest::TempDir dir;
    kxerror err;
    kxfs_info fs;

    // A sparse file reads as zeros, so the probe finds no type: code 3, as opposed to code 6 below
    // for a type that is found but has no builder.
    const std::string blank = dir / "blank.img";
    kxtest::make_sparse(blank, 4 << 20);
    EXPECT_EQ(kxfs_acquire_v2(&fs, blank.c_str(), 0, &err), 3);
    EXPECT_EQ(std::string(err.message), "ERROR: tag 'TYPE' not found for device " + blank);
    // This older entry point takes no error argument, so the return code is all it can report.
    EXPECT_EQ(kxfs_acquire(&fs, blank.c_str(), 0), 3);

    const std::string swap = dir / "swap.img";
    kxtest::make_sparse(swap, 4 << 20);
    kxtest::sh(tool("mkswap") + " " + swap + " >/dev/null 2>&1");
    EXPECT_EQ(kxfs_acquire_v2(&fs, swap.c_str(), 0, &err), 6);
    EXPECT_EQ(std::string(err.message), "ERROR: unsupported filesystem 'swap' for device " + swap);

    const std::string ext4 = dir / "ext4.img";
    kxtest::make_sparse(ext4, 16 << 20);
    kxtest::sh(tool("mkfs.ext4") + " -q -F -b 4096 " + ext4);
    // With 1 as the third argument just the tags are filled in. The bitmap, the vtable and the
    // block count stay null or zero, and kxfs_destroy must still accept such a result.
    ASSERT_EQ(kxfs_acquire_v2(&fs, ext4.c_str(), 1, &err), 0) << err.message;
    EXPECT_EQ(err.code, 0u);
    EXPECT_STREQ(err.message, "");
    EXPECT_STREQ(fs.type, "ext4");
    EXPECT_EQ(fs.label, nullptr); // no label: still a success
    EXPECT_NE(fs.uuid, nullptr);
    EXPECT_EQ(fs.bitmap, nullptr);
    EXPECT_EQ(fs.vtable, nullptr);
    EXPECT_EQ(fs.block_count, 0u);
    EXPECT_EQ(kxfs_destroy(&fs), 0);

    kxtest::sh(tool("tune2fs") + " -L backup-vol " + ext4 + " >/dev/null");
    // A null error pointer is allowed here. With 0 as the third argument the bitmap is built as
    // well.
    ASSERT_EQ(kxfs_acquire_v3(&fs, ext4.c_str(), 0, 0, nullptr), 0);
    EXPECT_STREQ(fs.label, "backup-vol");
    EXPECT_EQ(fs.vtable, &ext4_vtable);
    EXPECT_EQ(fs.block_size, 4096u);
    // 16 MiB divided by 4096-byte blocks is 4096 blocks; that this equals the block size is a
    // coincidence of the numbers chosen.
    EXPECT_EQ(fs.block_count, 4096u);
    EXPECT_NE(fs.bitmap, nullptr);
    EXPECT_EQ(kxfs_destroy(&fs), 0);
}

// The tags come from a probe of the device itself: the same values that
// blkid's own low-level probe reports, and the system's blkid cache (shadowed
// by an empty tmpfs in this binary's namespace) is neither read nor written.
TEST(Frame, TagsFromALowLevelProbe) {
    if (!kxtest::is_root() || !kxtest::exists("/run/blkid"))
        GTEST_SKIP() << "needs root and /run/blkid, whose writes only root makes";
    // The command is kept as one string, from which the loop recovers the tool's name for the
    // availability check. Some rows set a label and one does not, to cover a missing tag.
    struct row {
        const char *name;
        std::string mkfs;
    } rows[] = {
        {"ext4 with label", tool("mkfs.ext4") + " -q -F -L tagged4"},
        {"ext2 without label", tool("mkfs.ext2") + " -q -F"},
        {"xfs with label", tool("mkfs.xfs") + " -q -f -L taggedx"},
        {"btrfs with label", tool("mkfs.btrfs") + " -q -f -L taggedb"},
        {"swap", tool("mkswap") + " -L taggeds"},
    };
    kxtest::TempDir dir;
    for (const auto &r : rows) {
        // Cuts the bare tool name out of the command: in "/usr/sbin/mkfs.ext4 -q" the last slash
        // is at 9 and the first space at 19, so 9 characters are taken from 10. When tool() found
        // no path there is no slash; rfind gives npos, npos + 1 wraps to 0, and the length works
        // out to the position of the space. Options that contain a slash would break this.
        if (!kxtest::have_tool(r.mkfs.substr(r.mkfs.rfind('/') + 1, r.mkfs.find(' ') - r.mkfs.rfind('/') - 1)))
            continue;
        const std::string img = dir / "tags.img";
        // Large enough for mkfs.xfs, whose newer releases refuse devices under 300 MB. The file is
        // sparse, so it takes little real space.
        kxtest::make_sparse(img, 300 << 20);
        kxtest::sh(r.mkfs + " " + img + " >/dev/null 2>&1");
        std::map<std::string, std::string> want;
        // The -p option makes blkid probe the device directly and bypass its cache, and the export
        // format prints one KEY=value per line.
        std::stringstream probe(kxtest::sh("blkid -p -o export " + img));
        // Splits at the first equals sign, so a value may contain further ones; lines without any
        // are passed over.
        for (std::string line; std::getline(probe, line);)
            if (auto eq = line.find('='); eq != std::string::npos)
                want[line.substr(0, eq)] = line.substr(eq + 1);
        // The output of mkfs is discarded, so a failed mkfs or probe would first show here, as a
        // missing type.
        ASSERT_FALSE(want["TYPE"].empty()) << r.name;
        kxfs_info fs;
        kxerror err;
        // Asking for tags only is what lets the swap row succeed; a full acquire of a swap image
        // answers 6, as the test above shows.
        ASSERT_EQ(kxfs_acquire_v2(&fs, img.c_str(), 1, &err), 0) << r.name << ": " << err.message;
        auto str = [](const char *v) { return v ? std::string(v) : std::string("(null)"); };
        EXPECT_EQ(str(fs.type), want["TYPE"]) << r.name;
        // The count check must come first: operator[] would insert an empty string for a missing
        // tag, whereas the library reports a missing tag as a null pointer.
        EXPECT_EQ(str(fs.uuid), want.count("UUID") ? want["UUID"] : "(null)") << r.name;
        EXPECT_EQ(str(fs.label), want.count("LABEL") ? want["LABEL"] : "(null)") << r.name;
        EXPECT_EQ(kxfs_destroy(&fs), 0);
        ::unlink(img.c_str());
    }
    // The tmpfs began empty, so any entry now would have been written by a probe in this process
    // or by one of the commands run above.
    EXPECT_EQ(kxtest::sh("ls -A /run/blkid"), "") << "the blkid cache was written";
}

// An image under another's lease (a file server's oplock) fails a
// non-blocking open at once, where any other open waits for the lease to be
// broken. It must be read as it is without the lease, not be reported as
// holding no file system or as one that cannot be opened: once through the
// tag probe, once through a builder's own open.
TEST(Frame, LeasedImageIsReadOnceTheLeaseIsBroken) {
    KX_REQUIRE_TOOL("mkfs.btrfs");
    KX_REQUIRE_TOOL("python3");
    kxtest::TempDir dir;
    const std::string img = dir / "leased.img";
    kxtest::make_sparse(img, 128 << 20);
    kxtest::sh(tool("mkfs.btrfs") + " -q -f " + img + " >/dev/null 2>&1");
    kxfs_info fs;
    kxerror err;
    ASSERT_EQ(kxfs_acquire_v2(&fs, img.c_str(), 0, &err), 0) << err.message;
    // Reference copy of the bitmap, taken before the buffer is destroyed and before any lease
    // exists. Both rows below are compared with it byte for byte.
    const std::string unleased(reinterpret_cast<char *>(fs.bitmap), kxfs::bitmap_bytes(fs.block_count));
    kxfs_destroy(&fs);

    // Holds a write lease and gives it up when the kernel asks (SIGIO).
    const char *holder = "import fcntl, os, signal, sys\n"
                         "fd = os.open(sys.argv[1], os.O_RDWR)\n"
                         "signal.signal(signal.SIGIO, lambda *a: fcntl.fcntl(fd, 1024, fcntl.F_UNLCK))\n"
                         "fcntl.fcntl(fd, 1024, fcntl.F_WRLCK)\n"
                         "open(sys.argv[2], 'w').write('held')\n"
                         "while True: signal.pause()\n";
    struct row {
        const char *name;
        std::function<int(kxfs_info *)> acquire;
    } rows[] = {
        {"kxfs_acquire_v2", [&](kxfs_info *f) { return kxfs_acquire_v2(f, img.c_str(), 0, &err); }},
        {"btrfs_fill_bitmap", [&](kxfs_info *f) { return btrfs_fill_bitmap(f, img.c_str(), &err, 0); }},
    };
    for (const auto &r : rows) {
        // Removed before each row, or the file left by the previous holder would be taken as proof
        // that the new one has its lease.
        const std::string flag = dir / "held";
        ::unlink(flag.c_str());
        kxtest::Child lease({"python3", "-c", holder, img, flag});
        // Also stops waiting when the holder has exited, so a file system that refuses leases
        // leads to the skip below without using up the full ten seconds.
        kxtest::wait_for([&] { return kxtest::exists(flag) || !lease.running(); }, std::chrono::seconds(10));
        if (!kxtest::exists(flag))
            GTEST_SKIP() << "no lease can be taken in the temporary directory";
        // The acquire runs in a process of its own, so the result has to come back as an exit
        // code. That is why the bitmap is compared inside the child, where it lives, and a
        // difference is turned into 99.
        const int rc = kxtest::call_in_child([&] {
            kxfs_info f{};
            int code = r.acquire(&f);
            if (code == 0 && std::string(reinterpret_cast<char *>(f.bitmap), unleased.size()) != unleased)
                code = 99;
            return code;
        });
        EXPECT_EQ(rc, 0) << r.name << " (99: a bitmap other than without the lease)";
    }
}

// ---- ext ----------------------------------------------------------------------

// A cut image claims more blocks than it holds: code 8 in both bitmap modes.
TEST(Ext, LargerThanItsDevice) {
    kxtest::TempDir dir;
    for (const char *type : {"ext2", "ext3", "ext4"}) {
        KX_REQUIRE_TOOL(std::string("mkfs.") + type);
        const std::string img = dir / (std::string(type) + ".img");
        kxtest::make_sparse(img, 8 << 20);
        kxtest::sh(tool(std::string("mkfs.") + type) + " -q -F -b 4096 " + img);
        // Removes exactly the last block: 8 MiB is 2048 blocks of 4096 bytes, and 8388608 - 4096
        // leaves the 8384512 bytes named in the message.
        ASSERT_EQ(::truncate(img.c_str(), (8 << 20) - 4096), 0);
        // The size check has to come out the same whether blocks or inodes are to be mapped, so
        // neither mode may return a result for a cut image.
        for (uint8_t inode_mode : {0, 1}) {
            kxerror err{};
            kxfs_info fs{};
            EXPECT_EQ(kxfs_acquire_v3(&fs, img.c_str(), 0, inode_mode, &err), 8) << type;
            EXPECT_EQ(std::string(err.message), "ERROR: ext file system of 2048 blocks of 4096 bytes is larger than device " +
                                                    img + " (8384512 bytes)")
                << type;
        }
    }
}

TEST(Ext, InodeModeAndNotAnExtFileSystem) {
    KX_REQUIRE_TOOL("mkfs.ext2");
    kxtest::TempDir dir;
    const std::string img = dir / "ext2.img";
    kxtest::make_sparse(img, 8 << 20);
    kxtest::sh(tool("mkfs.ext2") + " -q -F -b 1024 -N 512 " + img);
    kxerror err;
    kxfs_info fs{};
    // The last argument, 1, selects inode mode, so block_count then holds the 512 inodes requested
    // with -N while block_size still describes the file system.
    ASSERT_EQ(ext2_fill_bitmap(&fs, img.c_str(), &err, 1), 0) << err.message;
    EXPECT_EQ(fs.block_count, 512u);            // inodes, not blocks
    EXPECT_EQ(fs.block_size, 1024u);
    // Inodes 1..11 are reserved and used; after the 1 KiB shift bit i is inode i.
    for (unsigned i = 0; i <= 11; i++)
        EXPECT_TRUE(kxfs::test_bit(fs.bitmap, i)) << i;
    // A fresh file system uses no inode past the low ones checked above, so 20 is free. Bit 0 in
    // the loop above belongs to no inode, as ext numbers them from 1, and is expected to be set as
    // well.
    EXPECT_FALSE(kxfs::test_bit(fs.bitmap, 20));
    ext2_free_bitmap(&fs);
    // Freeing also clears the pointer, which allows the same structure to be passed to the next
    // builder call.
    EXPECT_EQ(fs.bitmap, nullptr);

    // An all-zero file has no ext superblock. The builder is called directly, so no tag probe
    // rejects the file first, and the failure is its own code 4.
    const std::string junk = dir / "junk.img";
    kxtest::make_sparse(junk, 1 << 20);
    EXPECT_EQ(ext4_fill_bitmap(&fs, junk.c_str(), &err, 0), 4);
    EXPECT_NE(std::string(err.message).find("ERROR: failed to open filesystem " + junk + " ["), std::string::npos);
    EXPECT_EQ(fs.bitmap, nullptr);
}

// ---- XFS (hand-made images) ---------------------------------------------------------

struct xfs_result {
    int rc;
    std::string message;
    // A copy, so it outlives the library's buffer; empty when the builder produced no bitmap.
    std::vector<uint8_t> bitmap;
    // Number of blocks the bitmap describes; the bitmap's last byte may hold spare bits beyond it.
    uint64_t count;
};

// Writes the image to a temporary file, runs the builder directly and copies out what the tests
// compare. The copy has to be made before xfs_free_bitmap. The function also checks for each image
// that a failed build leaves no bitmap behind.
xfs_result run_xfs(const xfs_image &img) {
    kxtest::TempDir dir;
    const std::string path = dir / "xfs.img";
    kxtest::write_file(path, img.str());
    kxerror err{};
    kxfs_info fs{};
    xfs_result r;
    r.rc = xfs_fill_bitmap(&fs, path.c_str(), &err, 0);
    r.message = err.message;
    r.count = fs.block_count;
    // The length in bytes is derived from the block count, so both must come from the same
    // successful build.
    if (fs.bitmap)
        r.bitmap.assign(fs.bitmap, fs.bitmap + kxfs::bitmap_bytes(fs.block_count));
    if (r.rc != 0) {
        EXPECT_EQ(fs.bitmap, nullptr);
    }
    xfs_free_bitmap(&fs);
    return r;
}

// Collects the numbers of the blocks whose bit is clear; a set bit means used. Call it only after
// checking that rc is 0, because it reads COUNT bits from the bitmap without looking at the
// vector's size.
std::set<uint64_t> free_blocks(const xfs_result &r) {
    std::set<uint64_t> s;
    for (uint64_t i = 0; i < r.count; i++)
        if (!kxfs::test_bit(r.bitmap.data(), i))
            s.insert(i);
    return s;
}

// Expands pairs of start and length, not start and end: {10, 5} becomes 10, 11, 12, 13 and 14.
// Written this way, the expected value looks like the records put into the leaf.
std::set<uint64_t> range_set(std::initializer_list<std::pair<uint64_t, uint64_t>> rs) {
    std::set<uint64_t> s;
    for (auto [a, n] : rs)
        for (uint64_t i = 0; i < n; i++)
            s.insert(a + i);
    return s;
}

TEST(Xfs, SingleLeafBothVersions) {
    for (bool v5 : {true, false}) {
        xfs_image img(4096, 64, 1, 61, v5);
        img.set_root(0, 3);
        // The last record covers blocks 50 to 60 and so ends exactly at the 61 data blocks,
        // although the group size is 64; ending there must be accepted.
        img.leaf(0, 3, {{10, 5}, {30, 1}, {50, 11}});
        auto r = run_xfs(img);
        ASSERT_EQ(r.rc, 0) << r.message;
        EXPECT_EQ(r.count, 61u);
        EXPECT_EQ(free_blocks(r), range_set({{10, 5}, {30, 1}, {50, 11}})) << "v5 " << v5;
        // 61 blocks take 8 bytes, and the last byte stands for blocks 56 to 63, so its top three
        // bits, 61 to 63, belong to no block.
        EXPECT_EQ(r.bitmap.back() & 0xE0, 0xE0); // bits past dblocks stay 1
    }
}

TEST(Xfs, TwoLevelTreeWithSiblingsAndGroups) {
    // 4096-byte v5 node: max 336 records, so the first pointer lies at 2744.
    xfs_image img(4096, 64, 2, 64 + 40, true);
    // Pointers follow the room for the maximum number of keys, not the keys in use: a 56-byte
    // header plus 336 keys of 8 bytes is 56 + 2688 = 2744. A reader that used the actual count of
    // two would look in the wrong place.
    ASSERT_EQ(img.hlen() + img.maxrecs() * 8, 2744u);
    img.set_root(0, 4);
    img.node(0, 4, 1, {5, 6});
    // The last two arguments are the left and right sibling, with 0xFFFFFFFF for none. Blocks 5
    // and 6 name each other, as neighbours on one level must.
    img.leaf(0, 5, {{8, 2}, {12, 1}}, 0xFFFFFFFF, 6);
    img.leaf(0, 6, {{40, 24}}, 5, 0xFFFFFFFF);
    img.set_root(1, 3);   // last group is 40 blocks long
    // Blocks 20 to 39 end exactly at the shortened group's end. Block numbers in a leaf are
    // relative to their group, so they appear in the bitmap from 64 + 20 = 84.
    img.leaf(1, 3, {{20, 20}});
    auto r = run_xfs(img);
    ASSERT_EQ(r.rc, 0) << r.message;
    EXPECT_EQ(free_blocks(r), range_set({{8, 2}, {12, 1}, {40, 24}, {64 + 20, 20}}));

    // Two node levels above the leaf, in the older format, so the walk has to go down more than
    // one step; each child lies one level below its parent.
    xfs_image v4(4096, 64, 1, 64, false);
    v4.set_root(0, 4);
    v4.node(0, 4, 2, {5});
    v4.node(0, 5, 1, {6});
    v4.leaf(0, 6, {{9, 3}});
    r = run_xfs(v4);
    ASSERT_EQ(r.rc, 0) << r.message;
    EXPECT_EQ(free_blocks(r), range_set({{9, 3}}));
}

// A single root leaf without records is valid and means a full group. It must not be confused with
// the chained empty leaves that the next test expects to be refused.
TEST(Xfs, GroupWithoutFreeSpaceStaysUsed) {
    xfs_image img(4096, 64, 1, 64, true);
    img.set_root(0, 3);
    img.leaf(0, 3, {});
    auto r = run_xfs(img);
    ASSERT_EQ(r.rc, 0) << r.message;
    EXPECT_TRUE(free_blocks(r).empty());
}

// Each row breaks one rule of an otherwise valid image. Examples: a record at 60 with length 10
// would end at 70 in a group of 64; root block 64 is the first one past 0 to 63; 1000 data blocks
// do not fit into 2 groups of 64; the cut file keeps the first group and 100 bytes of the second.
TEST(Xfs, DamagedImagesAnswerCode8) {
    struct row {
        const char *what;
        // A plain function pointer suffices because the lambdas capture nothing; they work on the
        // image they are given.
        void (*damage)(xfs_image &);
        int rc;
        // Matched as a part of the message, so a row can name the check that must fire without
        // repeating the device path.
        const char *message;
    } rows[] = {
        {"sb magic", [](xfs_image &i) { i.put32(0, 0x12345678); }, 8, "ERROR: xfs sb magic number mismatched for device"},
        {"agf magic of group 1", [](xfs_image &i) { i.put32(i.agf_off(1), 0); }, 8, "ERROR: xfs agf magic number mismatched"},
        {"btree magic", [](xfs_image &i) { i.put32(i.block_off(0, 3), 0); }, 8, "ERROR: xfs btree magic number mismatched"},
        {"right sibling loop", [](xfs_image &i) { i.leaf(0, 3, {{10, 1}}, 0xFFFFFFFF, 3); }, 8, "is damaged (right sibling"},
        {"sibling chain back to its first leaf",
         [](xfs_image &i) {
             // Leaf 3 leads to leaf 4, which leads back to 3. The second visit to block 10 comes
             // after block 20, so the rule that extents ascend is what ends the loop.
             i.leaf(0, 3, {{10, 1}}, 0xFFFFFFFF, 4);
             i.leaf(0, 4, {{20, 1}}, 3, 3);
         },
         8, "is damaged (free extent order at block 10"},
        {"chain of empty leaves",
         [](xfs_image &i) {
             // The same loop without records gives the order check nothing to compare, so the
             // empty leaf itself has to be refused, or the walk would not end.
             i.leaf(0, 3, {}, 0xFFFFFFFF, 4);
             i.leaf(0, 4, {}, 3, 3);
         },
         8, "is damaged (empty leaf at block 3"},
        {"overlapping free extents", [](xfs_image &i) { i.leaf(1, 3, {{10, 5}, {12, 3}}); }, 8,
         "is damaged (free extent order at block 76"},
        {"too many records", [](xfs_image &i) { i.header(0, 3, 0, 600); }, 8, "is damaged (record count"},
        {"record past the group", [](xfs_image &i) { i.leaf(0, 3, {{60, 10}}); }, 8, "is damaged (free extent"},
        {"empty record", [](xfs_image &i) { i.leaf(0, 3, {{10, 0}}); }, 8, "is damaged (free extent"},
        {"node points at itself", [](xfs_image &i) { i.node(0, 3, 1, {3}); }, 8, "is damaged (child level"},
        {"root outside the group", [](xfs_image &i) { i.set_root(0, 64); }, 8, "is damaged (root block"},
        {"absurd level", [](xfs_image &i) { i.node(0, 3, 200, {4}); }, 8, "is damaged (level"},
        {"agcount of 0", [](xfs_image &i) { i.put32(88, 0); }, 8, "ERROR: xfs sb geometry is not sane"},
        {"dblocks past the groups", [](xfs_image &i) { i.put64(8, 1000); }, 8, "ERROR: xfs sb geometry is not sane"},
        {"block size", [](xfs_image &i) { i.put32(4, 4095); }, 8, "ERROR: xfs sb geometry is not sane"},
        {"image cut short", [](xfs_image &i) { i.bytes.resize(4096 * 64 + 100); }, 8, "blocks is larger than device"},
    };
    // A fresh valid image is built for each row, so damage does not add up. In the overlap row,
    // group 1 holds 10 to 14 and then 12 to 14; the message names the second start as a file
    // system block, 64 + 12 = 76.
    for (const auto &row : rows) {
        xfs_image img(4096, 64, 2, 128, true);
        img.set_root(0, 3);
        img.leaf(0, 3, {{10, 5}});
        img.set_root(1, 3);
        img.leaf(1, 3, {{10, 5}});
        row.damage(img);
        auto r = run_xfs(img);
        EXPECT_EQ(r.rc, row.rc) << row.what;
        EXPECT_NE(r.message.find(row.message), std::string::npos) << row.what << ": " << r.message;
    }
}

TEST(Xfs, OpenAndCloseContext) {
    kx_xfs ctx;
    kxerror err;
    EXPECT_EQ(kx_xfs_open(nullptr, "/x", &err), 2);
    // Opening and reading fail with different codes, 4 and 5. The number after the bracket in the
    // messages is errno: 2 is ENOENT for the missing file and 21 is EISDIR for reading a
    // directory.
    EXPECT_EQ(kx_xfs_open(&ctx, "/nonexistent/xfs.img", &err), 4);
    EXPECT_NE(std::string(err.message).find("ERROR: failed to open /nonexistent/xfs.img for reading [2, "),
              std::string::npos);
    EXPECT_EQ(kx_xfs_open(&ctx, "/", &err), 5); // opens, but cannot be read
    EXPECT_NE(std::string(err.message).find("ERROR: failed to read 208 bytes from / (xfs superblock) [21, "),
              std::string::npos) << err.message;
    // Closing null answers -1, unlike the other calls here, which answer 2 for missing arguments.
    EXPECT_EQ(kx_xfs_close(nullptr), -1);
    EXPECT_EQ(kx_xfs_fill_bmap(nullptr, nullptr, &err), 2);
    kx_xfs_btree_block bb;
    EXPECT_EQ(kx_xfs_read_bb(nullptr, &bb, 0, &err), 2);
    EXPECT_NE(std::string(err.message).find("not inited in kx_xfs_read_bb ["), std::string::npos);
}

// ---- Btrfs -------------------------------------------------------------------------

TEST(BtrfsAddressTree, LookupDuplicatesAndPrint) {
    // A null pointer is the empty tree. insert_chunk takes its address because the first insertion
    // has to set it.
    void *tree = nullptr;
    kxerror err;
    // The arguments are logical start, physical start and length, so this chunk maps 1 MiB to 5
    // MiB for a length of 1 MiB.
    ASSERT_EQ(insert_chunk(&tree, 1 << 20, 5 << 20, 1 << 20, &err), 0);
    ASSERT_EQ(insert_chunk(&tree, 8 << 20, 2 << 20, 4 << 20, &err), 0);
    ASSERT_EQ(insert_chunk(&tree, 8 << 20, 99 << 20, 4 << 20, &err), 0); // same start: first one stays
    EXPECT_EQ(logical_to_physical(tree, (1 << 20) + 7), (5u << 20) + 7);
    // 9 MiB lies 1 MiB into the chunk that starts at 8 MiB, hence 2 + 1 = 3 MiB. The next check
    // uses 12 MiB, which is 8 + 4 and therefore the first address no longer inside it.
    EXPECT_EQ(logical_to_physical(tree, (9 << 20)), 3u << 20);
    EXPECT_EQ(logical_to_physical(tree, 12 << 20), 12u << 20); // outside every chunk: unchanged
    EXPECT_EQ(logical_to_physical(tree, 4096), 4096u);
    testing::internal::CaptureStdout();
    debug_print_tree(tree);
    // Two lines for three insertions: the repeated start was accepted without an error but not
    // stored.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "logical = 1048576, physical = 5242880, length = 1048576\n"
              "logical = 8388608, physical = 2097152, length = 4194304\n");
    free_address_tree(&tree);
    EXPECT_EQ(tree, nullptr);
    // Freeing sets the pointer to null, so a second call on it does nothing, and a null address is
    // accepted as well.
    free_address_tree(&tree);
    free_address_tree(nullptr);
}

// 1 MiB in 4096-byte blocks is 256 bits, or 32 whole bytes. The map is twice that size, so a
// reservation running too far would be seen.
TEST(BtrfsReserve, FirstMebibyte) {
    std::vector<uint8_t> bm(64, 0);
    reserve_start_mb(bm.data(), 4096);
    for (size_t i = 0; i < 64; i++)
        EXPECT_EQ(bm[i], i < 32 ? 0xFF : 0x00) << i;
}

// A real mkfs.btrfs image, damaged one field at a time.
class BtrfsDamage : public testing::Test {
protected:
    // The image is made and read into memory once for the whole suite. Without the tool dir_ stays
    // null, which SetUp takes as the sign to skip.
    static void SetUpTestSuite() {
        if (!kxtest::have_tool("mkfs.btrfs"))
            return;
        dir_ = new kxtest::TempDir;
        path_ = *dir_ / "btrfs.img";
        kxtest::make_sparse(path_, 128 << 20);
        kxtest::sh(kxfs_test::tool("mkfs.btrfs") + " -q -f " + path_ + " >/dev/null 2>&1");
        image_ = kxtest::read_file(path_);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
        image_.clear();
    }
    void SetUp() override {
        if (!dir_)
            GTEST_SKIP() << "needs mkfs.btrfs on PATH";
    }
    // A pointer, so that the directory is removed in TearDownTestSuite and not at some point of
    // static destruction; null also means that no image was made.
    static inline kxtest::TempDir *dir_ = nullptr;
    // image_ is the undamaged content and must not change after the suite's setup. The file at
    // path_ equals it whenever run() is not in progress.
    static inline std::string path_, image_;

    // Runs the builder on the image patched by PATCH; only the changed bytes
    // are written to the working copy, and put back afterwards.
    std::pair<int, std::string> run(const std::function<void(std::string &)> &patch) {
        // The patch works on a copy and must keep its size, since the two strings are compared
        // index by index.
        std::string img = image_;
        patch(img);
        // Runs of differing bytes as pairs of offset and length. A patch touches few bytes of the
        // 128 MiB, so writing these alone is far cheaper than writing the image.
        std::vector<std::pair<size_t, size_t>> changed;
        for (size_t i = 0; i < img.size(); i++)
            if (img[i] != image_[i]) {
                size_t j = i;
                while (j < img.size() && img[j] != image_[j])
                    j++;
                changed.emplace_back(i, j - i);
                // j is either the end or a byte already known to be equal, so the loop's own
                // increment may step over it.
                i = j;
            }
        kx::unique_fd fd(::open(path_.c_str(), O_RDWR));
        EXPECT_TRUE(fd);
        for (auto [off, n] : changed)
            EXPECT_EQ(::pwrite(fd.get(), img.data() + off, n, static_cast<off_t>(off)), static_cast<ssize_t>(n));
        kxerror err{};
        kxfs_info fs{};
        int rc = btrfs_fill_bitmap(&fs, path_.c_str(), &err, 0);
        if (rc) {
            EXPECT_EQ(fs.bitmap, nullptr);
        }
        btrfs_free_bitmap(&fs);
        // Restores the same runs from image_; the next run() computes its differences against
        // image_ and relies on the file matching it again.
        for (auto [off, n] : changed)
            EXPECT_EQ(::pwrite(fd.get(), image_.data() + off, n, static_cast<off_t>(off)), static_cast<ssize_t>(n));
        return {rc, err.message};
    }
    // Offsets are relative to the superblock, which lies 65536 bytes into the device. The variants
    // below convert to little-endian first, as Btrfs stores its numbers.
    static void put(std::string &img, size_t off, const void *v, size_t n) { std::memcpy(&img[65536 + off], v, n); }
    static void put16(std::string &img, size_t off, uint16_t v) { v = htole16(v); put(img, off, &v, 2); }
    static void put32(std::string &img, size_t off, uint32_t v) { v = htole32(v); put(img, off, &v, 4); }
    static void put64(std::string &img, size_t off, uint64_t v) { v = htole64(v); put(img, off, &v, 8); }
};

// The control case: with nothing patched the build succeeds, so a failure in the other tests comes
// from their patch.
TEST_F(BtrfsDamage, SoundImageBuilds) {
    auto [rc, msg] = run([](std::string &) {});
    EXPECT_EQ(rc, 0) << msg;
}

// The system chunk array begins at 811 with a 17-byte key, whose type is byte 8, and the chunk
// item follows. An entry with one stripe takes 17 + 80 = 97 bytes, so an array size of 17 + 60
// ends inside it. With 60 stripes the entry would need 17 + 80 + 59 * 32 = 1985 bytes. 2 GiB as
// total size exceeds the 128 MiB image.
TEST_F(BtrfsDamage, SuperblockFields) {
    struct row {
        const char *what;
        std::function<void(std::string &)> patch;
        const char *message;
    } rows[] = {
        {"magic", [](std::string &i) { put(i, 64, "_BHRfS_X", 8); }, "ERROR: btrfs superblock appears to be corrupted"},
        {"bytenr", [](std::string &i) { put64(i, 48, 65537); }, "ERROR: btrfs superblock appears to be corrupted"},
        {"sys array key type", [](std::string &i) { i[65536 + 811 + 8] = 1; }, "ERROR: unexpected data in btrfs superblock"},
        {"sys array size", [](std::string &i) { put32(i, 160, 4000); }, "system chunk array size"},
        {"sys array item crossing its end", [](std::string &i) { put32(i, 160, 17 + 60); }, "system chunk array entry"},
        {"no stripes", [](std::string &i) { put16(i, 811 + 17 + 44, 0); }, "chunk item without stripes"},
        {"stripes past the array", [](std::string &i) { put16(i, 811 + 17 + 44, 60); }, "system chunk array entry"},
        {"sector size", [](std::string &i) { put32(i, 144, 3000); }, "superblock sector size"},
        {"node size", [](std::string &i) { put32(i, 148, 1 << 20); }, "superblock node size"},
        {"total bytes", [](std::string &i) { put64(i, 112, 4096); }, "superblock total bytes"},
        {"total bytes past the device", [](std::string &i) { put64(i, 112, 2ull << 30); },
         "superblock total bytes, larger than the device"},
        {"chunk root level", [](std::string &i) { i[65536 + 199] = 3; }, "tree block level"},
        {"root level", [](std::string &i) { i[65536 + 198] = 9; }, "root tree level"},
    };
    for (const auto &r : rows) {
        auto [rc, msg] = run(r.patch);
        EXPECT_EQ(rc, 8) << r.what;
        EXPECT_NE(msg.find(r.message), std::string::npos) << r.what << ": " << msg;
    }
}

// First follows the path to the chunk root by hand, with the library's own calls, then damages
// that block at the device address this path gives.
TEST_F(BtrfsDamage, TreeBlocks) {
    // The chunk tree's root lies in the system chunk of the superblock's array.
    kx::unique_fd fd(::open(path_.c_str(), O_RDONLY));
    ASSERT_TRUE(fd);
    uint8_t sb[KX_BTRFS_SB_READ_SIZE];
    kxerror err;
    ASSERT_EQ(read_superblock(fd.get(), sb, &err), 0);
    void *tree = nullptr;
    uint64_t logical;
    uint64_t phys_chunk = 0;
    // Past the array's start come 8 bytes of key and the type byte, then the logical address. The
    // fields are not aligned, so they are copied out with memcpy; they stay little-endian until
    // le64toh at each use.
    std::memcpy(&logical, sb + 811 + 8 + 1, 8);
    std::memcpy(&phys_chunk, sb + 811 + 17 + 56, 8);
    uint64_t len;
    std::memcpy(&len, sb + 811 + 17, 8);
    // This one chunk is enough to translate the chunk root's address, so the rest of the array is
    // not needed.
    ASSERT_EQ(insert_chunk(&tree, le64toh(logical), le64toh(phys_chunk), le64toh(len), &err), 0);
    uint8_t *node = nullptr;
    uint64_t chunk_root;
    std::memcpy(&chunk_root, sb + 88, 8);
    ASSERT_EQ(read_node(fd.get(), &node, le64toh(chunk_root), 16384, tree, &err), 0);
    uint32_t stored;
    std::memcpy(&stored, node, 4);
    // The buffer begins with the node size that was passed in, which lets later code know how many
    // bytes it may look at. The caller owns the buffer and releases it with free.
    EXPECT_EQ(stored, 16384u);
    std::free(node);
    free_address_tree(&tree);

    // Item count beyond what a leaf holds, in the chunk tree root.
    auto [rc, msg] = run([&](std::string &img) {
        // Translates by hand what the address tree does: the physical start of the chunk plus the
        // block's distance from the chunk's logical start.
        uint64_t off = le64toh(phys_chunk) + (le64toh(chunk_root) - le64toh(logical));
        uint32_t n = htole32(100000);
        std::memcpy(&img[off + 96], &n, 4);
    });
    EXPECT_EQ(rc, 8);
    EXPECT_NE(msg.find("item count"), std::string::npos) << msg;
}

// Two chunks that map onto the same device range give one tree block two
// logical names; a tree that points at both must be refused, or nested such
// nodes would have the walk read the same block endlessly.
TEST_F(BtrfsDamage, AliasedChunksDoNotRepeatBlocks) {
    auto [rc, msg] = run([](std::string &img) {
        const size_t sb = 65536, array = sb + 811;
        // Reads N bytes into a zeroed 64-bit value and converts afterwards, so one helper serves
        // 2, 4 and 8 byte fields on hosts of either byte order.
        auto get = [&](size_t off, size_t n) {
            uint64_t v = 0;
            std::memcpy(&v, &img[off], n);
            return le64toh(v);
        };
        auto set = [&](size_t off, uint64_t v, size_t n) {
            v = htole64(v);
            std::memcpy(&img[off], &v, n);
        };
        const uint64_t sys_logical = get(array + 9, 8), sys_len = get(array + 17, 8);
        const uint64_t sys_phys = get(array + 17 + 56, 8);
        // Size of the first array entry: key, chunk item with one stripe, and 32 bytes for each
        // further stripe, so 97 bytes for one and 129 for two.
        const size_t entry = 17 + 80 + 32 * (get(array + 17 + 44, 2) - 1);
        const uint32_t used = static_cast<uint32_t>(get(sb + 160, 4));
        const uint64_t nodesize = get(sb + 148, 4), chunk_root = get(sb + 88, 8);
        // A logical address far above those a 128 MiB file system uses, so the new chunk does not
        // overlap a real one.
        const uint64_t alias = 1ull << 40;
        // Appends a copy of the first entry and then changes nothing but its logical start, so
        // both chunks lead to the same device range. The array size must grow by the same amount,
        // or the copy would not be read.
        std::memcpy(&img[array + used], &img[array], entry);
        set(array + used + 9, alias, 8);
        set(sb + 160, used + entry, 4);
        // The new chunk root: a level-1 node in an empty block of the system chunk.
        uint64_t node = chunk_root + nodesize;
        // Moves on while the block holds a nonzero byte. For an all-zero rest of the image the
        // search returns npos, which is larger than any block end and so also counts as empty.
        while (node + nodesize <= sys_logical + sys_len &&
               img.find_first_not_of('\0', sys_phys + (node - sys_logical)) < sys_phys + (node - sys_logical) + nodesize)
            node += nodesize;
        // Inside the lambda a failed assertion returns from the lambda alone; run() then goes on
        // with the partly patched image, but the test is already marked as failed.
        ASSERT_LE(node + nodesize, sys_logical + sys_len);
        const size_t at = sys_phys + (node - sys_logical);
        set(at + 96, 2, 4);
        // Level 1 marks the block as a node, whose 33-byte pointers start after the 101-byte
        // header, each with the target address behind a 17-byte key. The two pointers name the old
        // chunk root by its real address and by its alias.
        img[at + 100] = 1;
        set(at + 101 + 17, chunk_root, 8);
        set(at + 101 + 33 + 17, alias + (chunk_root - sys_logical), 8);
        set(sb + 88, node, 8);
        // The level in the superblock has to match the new root's, otherwise the build would stop
        // at the level check and never reach the repeated block.
        img[sb + 199] = 1;
    });
    EXPECT_EQ(rc, 8);
    EXPECT_NE(msg.find("tree block referenced twice"), std::string::npos) << msg;
}

// Superblock mirrors are kept where they fit on the device itself: on a
// member of a two-device file system the total size is not this device's.
TEST(Btrfs, MirrorsFollowTheDeviceSize) {
    KX_REQUIRE_TOOL("mkfs.btrfs");
    kxtest::TempDir dir;
    const std::string d1 = dir / "d1.img", d2 = dir / "d2.img";
    kxtest::make_sparse(d1, 48 << 20);
    kxtest::make_sparse(d2, 48 << 20);
    kxtest::sh(tool("mkfs.btrfs") + " -q -f -n 4096 -m single -d single " + d1 + " " + d2 + " >/dev/null 2>&1");
    kxerror err{};
    kxfs_info fs{};
    ASSERT_EQ(btrfs_fill_bitmap(&fs, d1.c_str(), &err, 0), 0) << err.message;
    // The bitmap covers the whole file system, 48 + 48 = 96 MiB, even though one device was given.
    EXPECT_EQ(fs.block_count, (96u << 20) / fs.block_size); // both devices
    // The mirror position at 64 MiB lies within the 96 MiB total but past this device's 48 MiB.
    // Deciding by the total would mark a block as used that holds no mirror.
    EXPECT_FALSE(kxfs::test_bit(fs.bitmap, (64u << 20) / fs.block_size)) << "no mirror past the device's end";
    EXPECT_TRUE(kxfs::test_bit(fs.bitmap, 65536 / fs.block_size));
    btrfs_free_bitmap(&fs);
}

TEST(Btrfs, OpenAndReadFailures) {
    kxerror err;
    kxfs_info fs{};
    EXPECT_EQ(btrfs_fill_bitmap(&fs, "/nonexistent/btrfs.img", &err, 0), 4);
    EXPECT_NE(std::string(err.message).find("ERROR: failed to open device /nonexistent/btrfs.img for reading [2, "),
              std::string::npos);
    kxtest::TempDir dir;
    const std::string p = dir / "short.img";
    // The file ends before 64 KiB, so the superblock read gets no data; this counts as a damaged
    // file system (8), not as a read error (5).
    kxtest::make_sparse(p, 4096);
    EXPECT_EQ(btrfs_fill_bitmap(&fs, p.c_str(), &err, 0), 8); // nothing at 64 KiB: no magic
    // Starts as a non-null junk value, so the check below proves that read_node itself clears the
    // pointer on failure; a caller may then free it without a test.
    uint8_t *node = reinterpret_cast<uint8_t *>(1);
    // Descriptor -1 makes the read fail with errno 9, EBADF. The null tree translates nothing, so
    // the message shows address 0 as given.
    EXPECT_EQ(read_node(-1, &node, 0, 4096, nullptr, &err), 5);
    EXPECT_EQ(node, nullptr);
    EXPECT_NE(std::string(err.message).find("ERROR: failed to read 4096 bytes from address 0 [9, "), std::string::npos);
}

} // namespace
