// kxfs_blist: options, the exact output of every mode, and snapshots into
// files and onto loop devices. The bitmaps come from a small ext2 image whose
// block bitmap is overwritten with chosen patterns.
#include "kxtest/kxtest.h"
#include "kx/fd.h"
#include "fsimage.h"
#include "tool_path.h"

#include <fcntl.h>
#include <map>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const USAGE_LINES = "   -h, --help         show this help message\n"
                                "   -v, --kxfs-version show kxfs api version\n"
                                "   -i, --info         print partition info instead of list of used blocks\n"
                                "   -p, --plain        print plain block list without ranges\n"
                                "   -s, --snapshot     make a snapshot to a file\n"
                                "   -b, --bitmap       output a raw bitmap\n"
                                "       --json         with --info: print the information as one JSON object\n";

const std::string USAGE = std::string("Usage: kxfs_blist [OPTIONS] [DEVICE]\n") + USAGE_LINES;

kxtest::RunResult blist(const std::vector<std::string> &args) {
    std::vector<std::string> argv{kxtest::bin("kxfs_blist")};
    argv.insert(argv.end(), args.begin(), args.end());
    return kxtest::run(argv);
}

// A 1024-block ext2 file system of 4 KiB blocks; set_bitmap() writes the
// first 128 bytes of its block bitmap, which are the bits of all 1024 blocks.
class Blist : public testing::Test {
protected:
    void SetUp() override {
        KX_REQUIRE_TOOL("mkfs.ext2");
        KX_REQUIRE_TOOL("dumpe2fs");
        KX_REQUIRE_TOOL("tune2fs");
        image_ = dir_ / "ext2.img";
        kxtest::make_sparse(image_, 4 << 20);
        kxtest::sh(kxfs_test::tool("mkfs.ext2") + " -q -F -b 4096 -L blistvol -U 1b4e28ba-2fa1-11d2-883f-0016d3cca427 " + image_);
        std::smatch m;
        std::string d = kxtest::sh(kxfs_test::tool("dumpe2fs") + " " + image_ + " 2>/dev/null");
        ASSERT_TRUE(std::regex_search(d, m, std::regex("Block bitmap at (\\d+)")));
        bitmap_off_ = std::stoull(m[1]) * 4096;
        // Give every block distinct content, so copies can be checked block by block.
        kx::unique_fd fd(::open(image_.c_str(), O_RDWR));
        for (unsigned b = 20; b < 1024; b++) {
            std::string block = kxtest::random_bytes(4096, b);
            if (b * 4096ull != bitmap_off_) {
                ASSERT_EQ(::pwrite(fd.get(), block.data(), block.size(), b * 4096), 4096);
            }
        }
    }
    void set_bitmap(const std::vector<uint8_t> &bytes) {
        std::string v(128, '\0');
        std::copy(bytes.begin(), bytes.end(), v.begin());
        set_raw(v);
    }
    void set_raw(const std::string &v) {
        kx::unique_fd fd(::open(image_.c_str(), O_RDWR));
        ASSERT_EQ(::pwrite(fd.get(), v.data(), v.size(), static_cast<off_t>(bitmap_off_)), static_cast<ssize_t>(v.size()));
    }
    std::string block(const std::string &path, uint64_t b) {
        std::string s(4096, '\0');
        kx::unique_fd fd(::open(path.c_str(), O_RDONLY));
        EXPECT_EQ(::pread(fd.get(), s.data(), s.size(), static_cast<off_t>(b * 4096)), 4096);
        return s;
    }
    // A failed snapshot: status 1, OUT on standard output, ERR then the tool's line on standard error.
    void r_expect_fail(const std::vector<std::string> &args, const std::string &out, const std::string &err) {
        auto r = blist(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.err, err + "Error[-1]: failed to make a snapshot for " + image_ + "\n");
    }
    kxfs_test::private_blkid_cache blkid_cache_;
    kxtest::TempDir dir_;
    std::string image_;
    uint64_t bitmap_off_ = 0;
};

// The blocks of PATH that hold data (SEEK_DATA), in units of 4 KiB.
std::set<uint64_t> data_blocks(const std::string &path) {
    std::set<uint64_t> s;
    kx::unique_fd fd(::open(path.c_str(), O_RDONLY));
    for (off_t pos = 0;;) {
        off_t d = ::lseek(fd.get(), pos, SEEK_DATA);
        if (d < 0)
            break;
        off_t h = ::lseek(fd.get(), d, SEEK_HOLE);
        for (off_t b = d / 4096; b < (h + 4095) / 4096; b++)
            s.insert(static_cast<uint64_t>(b));
        pos = h;
    }
    return s;
}

TEST(BlistOptions, HelpVersionAndOperands) {
    auto r = blist({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, USAGE);
    r = blist({"-h"});
    EXPECT_EQ(r.out, USAGE);
    r = blist({"--kxfs-version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "3\n");

    struct row {
        std::vector<std::string> args;
        std::string out;
    } rejected[] = {
        {{"-v"}, ""},                                        // listed in the usage, but not a short option
        {{"--frobnicate", "/dev/null"}, ""},
        {{"/dev/null", "-s"}, ""},                           // -s needs its target
        {{}, "Unexpected number of arguments\n"},
        {{"/dev/a", "/dev/b"}, "Unexpected number of arguments\n"},
        {{"-i", "-p"}, "Unexpected number of arguments\n"},
        {{"--json", "/dev/null"}, ""},                       // JSON is a form of the information only
        {{"-i", "--json", "-p", "/dev/null"}, ""},
    };
    for (const auto &c : rejected) {
        r = blist(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_NE(r.err.find(USAGE), std::string::npos) << r.err;
    }
}

TEST(BlistOptions, DeviceWithoutFileSystem) {
    kxfs_test::private_blkid_cache blkid_cache;
    kxtest::TempDir dir;
    const std::string blank = dir / "blank";
    kxtest::make_sparse(blank, 1 << 20);
    auto r = blist({blank});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error[3]: failed to get bitmap for " + blank + " (ERROR: tag 'TYPE' not found for device " +
                         blank + ")\n");
}

TEST_F(Blist, OutputModes) {
    struct row {
        std::vector<uint8_t> bitmap;
        std::string ranges, plain;
        unsigned total;
    } rows[] = {
        {{0xA7}, "0-2, 5, 7\n", "0, 1, 2, 5, 7\n", 5},
        {{}, "\n", "\n", 0},
        {[] { std::vector<uint8_t> v(128, 0); v[127] = 0x80; return v; }(), "1023\n", "1023\n", 1},
        {[] { std::vector<uint8_t> v(128, 0); v[0] = 0x80; v[1] = 0xFF; v[2] = 1; v[127] = 0xF0; return v; }(),
         "7-16, 1020-1023\n", "7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 1020, 1021, 1022, 1023\n", 14},
    };
    for (const auto &c : rows) {
        set_bitmap(c.bitmap);
        auto r = blist({image_});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.ranges);
        r = blist({"--plain", image_});
        EXPECT_EQ(r.out, c.plain);
        r = blist({"-p", "-i", image_}); // the later option wins
        EXPECT_EQ(r.out, "type: ext2\nblock count: 1024\nblock size: 4096\n"
                         "uuid: 1b4e28ba-2fa1-11d2-883f-0016d3cca427\nlabel: blistvol\n"
                         "total blocks occupied: " + std::to_string(c.total) + "\n");
        r = blist({"-i", "-p", image_});
        EXPECT_EQ(r.out, c.plain);
        r = blist({"-b", image_});
        std::string raw(128, '\0');
        std::copy(c.bitmap.begin(), c.bitmap.end(), raw.begin());
        EXPECT_EQ(r.out, raw);
    }
}

// The JSON form holds what the text form says, read back by a JSON parser;
// labels are arbitrary bytes, and absent tags are null.
TEST_F(Blist, InfoAsJson) {
    KX_REQUIRE_TOOL("python3");
    set_bitmap({0xA7, 0x01});
    const char *parse = "import json, sys\n"
                        "d = json.load(sys.stdin)\n"
                        "assert sorted(d) == sorted(['type', 'block_size', 'block_count', 'used_blocks', 'bytes',"
                        " 'used_bytes', 'uuid', 'label']), sorted(d)\n"
                        "for k in ('block_size', 'block_count', 'used_blocks', 'bytes', 'used_bytes'):\n"
                        "    assert type(d[k]) is int, k\n"
                        "print('type: %s' % d['type'])\n"
                        "print('block count: %d' % d['block_count'])\n"
                        "print('block size: %d' % d['block_size'])\n"
                        "if d['uuid'] is not None: print('uuid: %s' % d['uuid'])\n"
                        "if d['label'] is not None: print('label: %s' % d['label'])\n"
                        "print('total blocks occupied: %d' % d['used_blocks'])\n"
                        "assert d['bytes'] == d['block_count'] * d['block_size']\n"
                        "assert d['used_bytes'] == d['used_blocks'] * d['block_size']\n";
    struct row {
        const char *label; // as given to tune2fs
        std::string shown; // as the text form prints it
    } rows[] = {{"blistvol", "blistvol"}, {"", ""}, {"a\"b\\c d\xc3\xa9", "a\"b\\c d\xc3\xa9"}};
    for (const auto &r : rows) {
        kxtest::run({kxfs_test::tool("tune2fs"), "-L", r.label, image_});
        auto text = blist({"-i", image_});
        ASSERT_EQ(text.status, 0) << text.err;
        EXPECT_NE(text.out.find("total blocks occupied: 6\n"), std::string::npos) << text.out;
        auto js = blist({"-p", "-i", "--json", image_});
        ASSERT_EQ(js.status, 0) << js.err;
        EXPECT_EQ(js.out.back(), '\n');
        kxtest::RunOptions o;
        o.input = js.out;
        auto back = kxtest::run({"python3", "-c", parse}, o);
        EXPECT_EQ(back.status, 0) << js.out << back.err;
        EXPECT_EQ(back.out, text.out) << js.out;
    }
    // Bytes that are no UTF-8 stay valid JSON.
    kxtest::run({kxfs_test::tool("tune2fs"), "-L", "x\xff\x01y", image_});
    auto js = blist({"-i", "--json", image_});
    EXPECT_NE(js.out.find("\"label\": \"x\\ufffd\\u0001y\""), std::string::npos) << js.out;
}

TEST_F(Blist, InfoWithoutLabel) {
    kxtest::sh(kxfs_test::tool("tune2fs") + " -L '' " + image_ + " >/dev/null");
    set_bitmap({0x01});
    auto r = blist({"--info", image_});
    EXPECT_EQ(r.out, "type: ext2\nblock count: 1024\nblock size: 4096\n"
                     "uuid: 1b4e28ba-2fa1-11d2-883f-0016d3cca427\ntotal blocks occupied: 1\n");
}

TEST_F(Blist, SnapshotIntoNewAndExistingFiles) {
    std::vector<uint8_t> bm(128, 0);
    bm[0] = 0xFF;                     // superblock and metadata
    bm[5] = 0x0F;                     // blocks 40-43
    bm[127] = 0x80;                   // the last block
    set_bitmap(bm);
    auto used = [&](uint64_t b) { return (bm[b / 8] >> (b % 8)) & 1; };

    const std::string fresh = dir_ / "fresh.img";
    auto r = blist({"--snapshot", fresh, image_});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    struct stat st;
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 4 << 20);
    EXPECT_LE(st.st_blocks * 512, 64 * 4096); // only used blocks are written
    const std::string zero(4096, '\0');
    for (uint64_t b = 0; b < 1024; b++)
        ASSERT_EQ(block(fresh, b), used(b) ? block(image_, b) : zero) << "block " << b;

    // An existing target is cut to the file system's size, never emptied:
    // unused blocks keep what they held.
    const std::string old = dir_ / "old.img";
    kxtest::write_file(old, std::string(5 << 20, 'X'), 0644);
    r = blist({"-s", old, image_});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(::stat(old.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4 << 20);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    for (uint64_t b = 0; b < 1024; b++)
        ASSERT_EQ(block(old, b), used(b) ? block(image_, b) : std::string(4096, 'X')) << "block " << b;
}

// Used blocks that hold only zeros are left as holes where the target reads
// as zero already, and written where it may not: over an existing file's
// data, and onto a block device. A file source's holes are not read.
TEST_F(Blist, ZeroBlocksAndHoles) {
    std::vector<uint8_t> bm(128, 0);
    bm[0] = 0xFF;      // blocks 0-7
    bm[5] = 0xFF;      // 40-47: 40-43 zeros, 44-45 a hole in the source
    bm[100] = 0x0F;    // 800-803: zeros
    bm[127] = 0x80;    // 1023
    set_bitmap(bm);
    auto used = [&](uint64_t b) { return (bm[b / 8] >> (b % 8)) & 1; };
    {
        kx::unique_fd fd(::open(image_.c_str(), O_RDWR));
        const std::string zeros(4 * 4096, '\0');
        ASSERT_EQ(::pwrite(fd.get(), zeros.data(), zeros.size(), 40 * 4096), 4 * 4096);
        ASSERT_EQ(::pwrite(fd.get(), zeros.data(), zeros.size(), 800 * 4096), 4 * 4096);
        ASSERT_EQ(::fallocate(fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 44 * 4096, 2 * 4096), 0);
    }
    std::set<uint64_t> nonzero;
    for (uint64_t b = 0; b < 1024; b++)
        if (used(b) && block(image_, b) != std::string(4096, '\0'))
            nonzero.insert(b);
    ASSERT_TRUE(nonzero.count(46) && !nonzero.count(40) && !nonzero.count(44));

    auto expect_copy = [&](const std::string &copy, char unused_fill) {
        for (uint64_t b = 0; b < 1024; b++)
            ASSERT_EQ(block(copy, b), used(b) ? block(image_, b) : std::string(4096, unused_fill)) << "block " << b;
    };
    // Into a new file: only the non-zero used blocks are allocated.
    const std::string fresh = dir_ / "fresh.img";
    auto r = blist({"-s", fresh, image_});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_copy(fresh, '\0');
    EXPECT_EQ(data_blocks(fresh), nonzero);

    // Into an existing file: zeros replace its data, its holes stay holes.
    const std::string old = dir_ / "old.img";
    kxtest::make_sparse(old, 4 << 20);
    {
        kx::unique_fd fd(::open(old.c_str(), O_RDWR));
        const std::string x(64 * 4096, 'X');
        ASSERT_EQ(::pwrite(fd.get(), x.data(), x.size(), 0), static_cast<ssize_t>(x.size())); // over blocks 0-63
    }
    r = blist({"-s", old, image_});
    ASSERT_EQ(r.status, 0) << r.err;
    for (uint64_t b = 0; b < 1024; b++)
        ASSERT_EQ(block(old, b), used(b) ? block(image_, b) : std::string(4096, b < 64 ? 'X' : '\0')) << b;
    std::set<uint64_t> want = nonzero;
    for (uint64_t b = 0; b < 64; b++)
        want.insert(b);
    EXPECT_EQ(data_blocks(old), want);

    // Onto a block device, zeros are written as they are.
    if (kxtest::have_loop()) {
        const std::string target = dir_ / "target.img";
        kxtest::write_file(target, std::string(4 << 20, 'Y'));
        {
            kxtest::LoopDevice loop(target);
            r = blist({"-s", loop.path(), image_});
            ASSERT_EQ(r.status, 0) << r.err;
        }
        expect_copy(target, 'Y');
        // The same through a loop device as the source (no holes to see there).
        kxtest::LoopDevice src(image_, 512, true);
        const std::string via = dir_ / "via.img";
        r = blist({"-s", via, src.path()});
        ASSERT_EQ(r.status, 0) << r.err;
        expect_copy(via, '\0');
        EXPECT_EQ(data_blocks(via), nonzero);
    }
}

// On a terminal the copy redraws its progress line and ends with a summary;
// into a pipe it prints nothing (the other cases check that).
TEST_F(Blist, ProgressOnATerminal) {
    KX_REQUIRE_TOOL("script");
    if (!kxtest::exists("/dev/ptmx"))
        GTEST_SKIP() << "needs /dev/ptmx for a pseudo-terminal";
    std::vector<uint8_t> bm(128, 0);
    bm[0] = 0xFF;
    bm[3] = 0x0F;
    set_bitmap(bm);
    const std::string copy = dir_ / "copy.img";
    auto r = kxtest::run({"script", "-qfec", kxtest::bin("kxfs_blist") + " -s " + copy + " " + image_, "/dev/null"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(       12 / 12 \(100%\)[^\n]*\r\r?\n)"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(copied 49152 bytes \(0\.0 MiB\) in [0-9.]+ s, [0-9.]+ MiB/s\r?\n$)")))
        << r.out;
}

// A new, nearly empty ext4 marks its never-written inode tables and its
// journal as used: a copy allocates only the used blocks that hold data, and
// still checks clean. Once from the image (its holes are not read), once
// through a loop device (every used block is read).
TEST(BlistSparse, EmptyExt4AllocatesOnlyItsNonZeroBlocks) {
    KX_REQUIRE_TOOL("mkfs.ext4");
    KX_REQUIRE_TOOL("e2fsck");
    kxfs_test::private_blkid_cache blkid_cache;
    kxtest::TempDir dir;
    const std::string image = dir / "ext4.img";
    kxtest::make_sparse(image, 16ull << 30);
    kxtest::sh(kxfs_test::tool("mkfs.ext4") + " -q -F -b 4096 " + image);
    auto raw = blist({"-b", image});
    ASSERT_EQ(raw.status, 0) << raw.err;
    const std::string &bm = raw.out;
    const uint64_t nblocks = (16ull << 30) / 4096;
    ASSERT_EQ(bm.size(), nblocks / 8);
    uint64_t used = 0;
    std::map<uint64_t, std::string> nonzero; // block, content
    {
        kx::unique_fd fd(::open(image.c_str(), O_RDONLY));
        std::string buf(4096, '\0');
        for (uint64_t b = 0; b < nblocks; b++) {
            if (!((static_cast<uint8_t>(bm[b / 8]) >> (b % 8)) & 1))
                continue;
            used++;
            ASSERT_EQ(::pread(fd.get(), buf.data(), 4096, static_cast<off_t>(b * 4096)), 4096);
            if (buf.find_first_not_of('\0') != std::string::npos)
                nonzero[b] = buf;
        }
    }
    ASSERT_GT(used, 4 * nonzero.size()) << "the fixture should mark many all-zero blocks used";
    std::set<uint64_t> want;
    for (const auto &[b, content] : nonzero)
        want.insert(b);

    std::vector<std::string> sources{image};
    std::unique_ptr<kxtest::LoopDevice> loop;
    if (kxtest::have_loop()) {
        loop = std::make_unique<kxtest::LoopDevice>(image, 512, true);
        sources.push_back(loop->path());
    }
    for (const std::string &src : sources) {
        const std::string copy = dir / "copy.img";
        auto r = blist({"-s", copy, src});
        ASSERT_EQ(r.status, 0) << src << ": " << r.err;
        struct stat st;
        ASSERT_EQ(::stat(copy.c_str(), &st), 0);
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), 16ull << 30);
        // Only the non-zero used blocks hold data; every other block is a hole.
        EXPECT_TRUE(data_blocks(copy) == want) << src;
        kx::unique_fd fd(::open(copy.c_str(), O_RDONLY));
        std::string buf(4096, '\0');
        for (const auto &[b, content] : nonzero) {
            ASSERT_EQ(::pread(fd.get(), buf.data(), 4096, static_cast<off_t>(b * 4096)), 4096);
            ASSERT_EQ(buf, content) << src << " block " << b;
        }
        auto fsck = kxtest::run({kxfs_test::tool("e2fsck"), "-fn", copy});
        EXPECT_EQ(fsck.status, 0) << src << ": " << fsck.out << fsck.err;
        ::unlink(copy.c_str());
    }
}

// File system blocks smaller than the device's logical blocks (a 1 KiB-block
// ext2 moved to a 4 KiB-sector disk): direct reads of most runs are refused,
// and the source is read through its cache instead. All workers meet the
// refusal at about the same moment, after one of them switched the shared
// descriptor or before; every copy must succeed and hold the device's blocks.
TEST(BlistSmallBlocks, CopiesFromADeviceWithLargerSectors) {
    KX_REQUIRE_LOOP();
    KX_REQUIRE_TOOL("mkfs.ext2");
    KX_REQUIRE_TOOL("dumpe2fs");
    kxfs_test::private_blkid_cache blkid_cache;
    kxtest::TempDir dir;
    kxtest::TmpfsOver in_memory(dir.path()); // many rounds, each synced
    const std::string image = dir / "ext2_1k.img";
    const uint64_t nblocks = 4096;
    kxtest::write_file(image, kxtest::random_bytes(nblocks * 1024, 41)); // kept where mkfs writes nothing
    kxtest::sh(kxfs_test::tool("mkfs.ext2") + " -q -F -b 1024 -E nodiscard " + image);
    // Every other block used: runs of one block, three in four of them at
    // offsets that a 4 KiB-sector device refuses to read directly.
    std::string d = kxtest::sh(kxfs_test::tool("dumpe2fs") + " " + image + " 2>/dev/null");
    {
        kx::unique_fd fd(::open(image.c_str(), O_RDWR));
        const std::string pattern(1024, '\x55');
        std::smatch m;
        for (auto it = d.cbegin(); std::regex_search(it, d.cend(), m, std::regex("Block bitmap at (\\d+)")); it = m[0].second)
            ASSERT_EQ(::pwrite(fd.get(), pattern.data(), pattern.size(), static_cast<off_t>(std::stoull(m[1]) * 1024)), 1024);
    }
    auto raw = blist({"-b", image});
    ASSERT_EQ(raw.status, 0) << raw.err;
    ASSERT_EQ(raw.out.size(), nblocks / 8);
    const std::string source = kxtest::read_file(image);

    kxtest::LoopDevice loop(image, 4096, true);
    for (int round = 0; round < 48; round++) {
        const std::string copy = dir / "copy.img";
        auto r = blist({"-s", copy, loop.path()});
        ASSERT_EQ(r.status, 0) << "round " << round << ": " << r.err;
        const std::string got = kxtest::read_file(copy);
        ASSERT_EQ(got.size(), source.size());
        const std::string zero(1024, '\0');
        for (uint64_t b = 0; b < nblocks; b++) {
            const bool used = (static_cast<uint8_t>(raw.out[b / 8]) >> (b % 8)) & 1;
            const bool same = used ? got.compare(b * 1024, 1024, source, b * 1024, 1024) == 0
                                   : got.compare(b * 1024, 1024, zero) == 0;
            ASSERT_TRUE(same) << "round " << round << " block " << b;
        }
        ::unlink(copy.c_str());
    }
}

TEST_F(Blist, SnapshotTargetsThatCannotHoldIt) {
    set_bitmap({0xFF});
    r_expect_fail({"-s", "/dev/null", image_}, "Unsupported file type for snapshot: is it FIFO or dir?\n", "");
    const std::string fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    r_expect_fail({"-s", fifo, image_}, "Unsupported file type for snapshot: is it FIFO or dir?\n", "");
    r_expect_fail({"-s", dir_.path(), image_}, "", "Failed to open snapshot file: Is a directory\n");
    r_expect_fail({"-s", dir_ / "no/such/dir/x", image_}, "", "Failed to open snapshot file: No such file or directory\n");
}

// A cut image claims more blocks than it holds: every mode refuses it, and
// no target is made.
TEST_F(Blist, ShortDeviceIsRefused) {
    set_bitmap({0xFF});
    ASSERT_EQ(::truncate(image_.c_str(), 3 << 20), 0);
    const std::string copy = dir_ / "copy.img";
    const std::string why = "Error[8]: failed to get bitmap for " + image_ +
                            " (ERROR: ext file system of 1024 blocks of 4096 bytes is larger than device " + image_ +
                            " (3145728 bytes))\n";
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{image_}, {"-i", image_}, {"-b", image_}, {"-s", copy, image_}}) {
        auto r = blist(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_EQ(r.err, why) << args[0];
    }
    EXPECT_FALSE(kxtest::exists(copy));
}

TEST_F(Blist, SnapshotOntoBlockDevices) {
    KX_REQUIRE_LOOP();
    std::vector<uint8_t> bm(128, 0);
    bm[0] = 0xFF;
    bm[64] = 0x3C;
    set_bitmap(bm);
    auto used = [&](uint64_t b) { return (bm[b / 8] >> (b % 8)) & 1; };

    const std::string target = dir_ / "target.img";
    kxtest::write_file(target, std::string(4 << 20, 'Y'));
    {
        kxtest::LoopDevice loop(target);
        auto r = blist({"-s", loop.path(), image_});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    for (uint64_t b = 0; b < 1024; b++)
        ASSERT_EQ(block(target, b), used(b) ? block(image_, b) : std::string(4096, 'Y')) << "block " << b;

    const std::string small = dir_ / "small.img";
    kxtest::write_file(small, std::string(3 << 20, 'Z'));
    {
        kxtest::LoopDevice loop(small);
        r_expect_fail({"-s", loop.path(), image_}, "", "Target device could not fit the snapshot\n");
    }
    EXPECT_EQ(kxtest::read_file(small), std::string(3 << 20, 'Z')); // nothing copied
}

} // namespace
