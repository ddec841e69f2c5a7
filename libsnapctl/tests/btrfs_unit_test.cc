// Btrfs chunk map and translation over small hand-built images.
#include "internal.h"

#include <gtest/gtest.h>
#include <kxtest/kxtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <array>
#include <vector>

namespace {

// A device image in memory, zero-filled, so a field that no test sets reads as 0. The setters
// store little-endian byte by byte, which makes the bytes the same on any host, and go through
// at(), so an offset past the end throws instead of writing outside the buffer.
struct Image {
    std::vector<uint8_t> bytes;
    explicit Image(size_t size) : bytes(size, 0) {}
    void u8(size_t off, uint8_t v) { bytes.at(off) = v; }
    void u16(size_t off, uint16_t v) { for (int i = 0; i < 2; i++) bytes.at(off + i) = uint8_t(v >> (8 * i)); }
    void u32(size_t off, uint32_t v) { for (int i = 0; i < 4; i++) bytes.at(off + i) = uint8_t(v >> (8 * i)); }
    void u64(size_t off, uint64_t v) { for (int i = 0; i < 8; i++) bytes.at(off + i) = uint8_t(v >> (8 * i)); }
    // A key takes 17 unaligned bytes: object id at 0, type at 8, offset at 9. Whatever belongs to
    // the key therefore starts at off + 17.
    void key(size_t off, uint64_t objectid, uint8_t type, uint64_t offset) {
        u64(off, objectid);
        u8(off + 8, type);
        u64(off + 9, offset);
    }
    // Chunk item with one stripe.
    void chunk(size_t off, uint64_t length, uint64_t dev_offset, uint16_t stripes = 1) {
        // The fixed part of the item is 48 bytes and its stripe adds 32, which gives the 80 bytes
        // used for item sizes below. In the stripe, 48 holds the device id and 56 the physical
        // start.
        u64(off, length);
        u16(off + 44, stripes);
        u64(off + 48, 1);
        u64(off + 56, dev_offset);
    }
    // The file name is fixed, so a second save into the same directory replaces the first image.
    // The directory must outlive the use of the returned path.
    std::string save(const kxtest::TempDir &dir) const {
        std::string p = dir / "btrfs.img";
        kxtest::write_file(p, std::string(bytes.begin(), bytes.end()));
        return p;
    }
};

constexpr size_t SB = 65536;
constexpr uint64_t MiB = 1 << 20;

// Superblock with one system chunk {logical 16 MiB, 4 MiB} at physical 1 MiB.
Image base_image(uint64_t chunk_root, uint32_t nodesize, uint32_t leafsize, uint8_t level) {
    // 4 MiB are enough because just the superblock and the tree blocks have to exist in the image.
    // The 64 MiB data chunks of the tests reach past its end, and their translations are still
    // plain arithmetic.
    Image img(4 * MiB);
    // The superblock records its own byte position. BadInput clears this field to get the image
    // refused as corrupted.
    img.u64(SB + 48, SB);
    memcpy(&img.bytes[SB + 64], "_BHRfS_M", 8);
    img.u64(SB + 88, chunk_root);
    img.u32(SB + 148, nodesize);
    img.u32(SB + 152, leafsize);
    img.u8(SB + 199, level);
    // The offset part of a chunk key is the logical start of the chunk. This entry has to be in
    // the superblock because the chunk root is itself given as a logical address and could not be
    // found without it.
    img.key(SB + 811, 256, 228, 16 * MiB);
    img.chunk(SB + 811 + 17, 4 * MiB, 1 * MiB);
    // The size of the system chunk array in bytes: one 17-byte key and one 80-byte item, 97 in
    // all.
    img.u32(SB + 160, 17 + 80);
    return img;
}

// Leaf at device offset OFF holding chunk items {logical, length, physical}.
void leaf(Image &img, size_t off, const std::vector<std::array<uint64_t, 3>> &chunks, uint32_t size) {
    img.u8(off + 100, 0);
    img.u32(off + 96, uint32_t(chunks.size()));
    // Item data offsets count from the end of the 101-byte node header, and data is laid down from
    // the end of the node. With size 4096 this starts at 3995, so the first item gets offset 3915
    // and its data ends exactly at byte 4096.
    uint32_t data = size - 101;
    for (size_t i = 0; i < chunks.size(); i++) {
        data -= 80;
        // Item headers grow upwards in steps of 25 bytes: the key, then a 4-byte data offset and a
        // 4-byte data size. Each chunk uses 105 bytes in total, so a 4096-byte leaf has room for
        // 38.
        size_t h = off + 101 + 25 * i;
        img.key(h, 256, 228, chunks[i][0]);
        img.u32(h + 17, data);
        img.u32(h + 21, 80);
        img.chunk(off + 101 + data, chunks[i][1], chunks[i][2]);
    }
}

struct fiemap *one_extent(uint64_t physical) {
    // struct fiemap ends in a flexible array, so room for the single extent is allocated behind
    // it. The caller releases the list with free().
    auto *fm = static_cast<struct fiemap *>(calloc(1, sizeof(struct fiemap) + sizeof(struct fiemap_extent)));
    fm->fm_mapped_extents = 1;
    fm->fm_extents[0].fe_physical = physical;
    fm->fm_extents[0].fe_length = 4096;
    return fm;
}

uint64_t translate(const std::string &dev, uint64_t physical, snapctl_error *e) {
    struct fiemap *fm = one_extent(physical);
    uint32_t rc = snapctl_btrfs_translate(dev.c_str(), fm, e);
    // The translation rewrites the extent in place. A failure is turned into the all-ones value,
    // which no expected address equals, and the list is freed on both paths.
    uint64_t out = rc ? ~uint64_t(0) : fm->fm_extents[0].fe_physical;
    free(fm);
    return out;
}

TEST(BtrfsMap, InsertLookupOverlap) {
    void *map = nullptr;
    snapctl_error e;
    ASSERT_EQ(snapctl_btrfs_map_insert(&map, 1000, 50000, 100, &e), 0u);
    ASSERT_EQ(snapctl_btrfs_map_insert(&map, 5000, 70000, 1000, &e), 0u);
    // Starts inside the first chunk: dropped.
    ASSERT_EQ(snapctl_btrfs_map_insert(&map, 1050, 90000, 10, &e), 0u);
    EXPECT_EQ(snapctl_btrfs_map_lookup(map, 1000), 50000u);
    EXPECT_EQ(snapctl_btrfs_map_lookup(map, 1099), 50099u);
    // Had the dropped chunk replaced the first one here, 1055 would give 90005. The first chunk
    // still answers with 50000 + 55.
    EXPECT_EQ(snapctl_btrfs_map_lookup(map, 1055), 50055u);
    EXPECT_EQ(snapctl_btrfs_map_lookup(map, 1100), 1100u); // in no chunk
    EXPECT_EQ(snapctl_btrfs_map_lookup(map, 5999), 70999u);
    EXPECT_EQ(snapctl_btrfs_map_lookup(map, 999), 999u);
    // The print goes to stdout. Its two lines show that the chunks come out in logical order and
    // that the dropped one was not stored.
    testing::internal::CaptureStdout();
    snapctl_btrfs_map_print(map);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "logical = 1000, physical = 50000, length = 100\n"
              "logical = 5000, physical = 70000, length = 1000\n");
    snapctl_btrfs_map_free(map);
}

TEST(BtrfsTranslate, LeafRoot) {
    kxtest::TempDir dir;
    // Chunk root leaf at logical 16 MiB + 64 KiB = physical 1 MiB + 64 KiB.
    Image img = base_image(16 * MiB + 65536, 4096, 4096, 0);
    leaf(img, 1 * MiB + 65536, {{1 << 30, 64 * MiB, 2 * MiB}}, 4096);
    std::string dev = img.save(dir);
    snapctl_error e{};
    // The root is reached through the system chunk first, then its leaf supplies the chunk at 1
    // GiB. An address 12345 bytes into that chunk lands 12345 bytes after physical 2 MiB.
    EXPECT_EQ(translate(dev, (1ull << 30) + 12345, &e), 2 * MiB + 12345) << e.message;
    EXPECT_EQ(translate(dev, 16 * MiB + 8, &e), 1 * MiB + 8); // system chunk
    EXPECT_EQ(translate(dev, 12345, &e), 12345u);              // no chunk
}

TEST(BtrfsTranslate, TwoLevelTreeUsesNodeSizeForInteriorNodes) {
    kxtest::TempDir dir;
    // Interior root of 8 KiB at physical 1 MiB + 64 KiB; leaves of 4 KiB.
    const uint64_t root_l = 16 * MiB + 65536, root_p = 1 * MiB + 65536;
    Image img = base_image(root_l, 8192, 4096, 1);
    img.u8(root_p + 100, 1);
    // 131 pointers: the last one lies beyond the first 4 KiB of the root, so it is
    // only seen when the root is read with the node size.
    const uint32_t n = 131;
    img.u32(root_p + 96, n);
    for (uint32_t i = 0; i < n; i++) {
        // A node pointer is 33 bytes, a key followed by two 8-byte numbers, the first being the
        // child's logical address. Pointer 130 starts at 101 + 33 * 130 = 4391, past 4096 but well
        // inside the 8192-byte root.
        size_t k = root_p + 101 + 33 * i;
        img.key(k, 256, 228, i);
        // The first 130 pointers share one leaf, so the reader meets the same chunk 130 times and
        // has to tolerate it. The last pointer alone leads to the second leaf.
        img.u64(k + 17, i + 1 < n ? 16 * MiB + 3 * 65536 : 16 * MiB + 4 * 65536);
    }
    leaf(img, 1 * MiB + 3 * 65536, {{1ull << 30, 64 * MiB, 2 * MiB}}, 4096);
    leaf(img, 1 * MiB + 4 * 65536, {{2ull << 30, 64 * MiB, 3 * MiB}}, 4096);
    std::string dev = img.save(dir);
    snapctl_error e{};
    EXPECT_EQ(translate(dev, (1ull << 30) + 7, &e), 2 * MiB + 7) << e.message;
    // This address resolves through the last pointer alone. A root read with the leaf size would
    // miss it.
    EXPECT_EQ(translate(dev, (2ull << 30) + 7, &e), 3 * MiB + 7) << e.message;
}

TEST(BtrfsTranslate, BadInput) {
    kxtest::TempDir dir;
    snapctl_error e{};
    {
        // Each block starts again from a well-formed image and then damages it, so the error can
        // be traced to the fields changed in that block.
        Image img = base_image(16 * MiB, 4096, 4096, 0);
        img.u8(SB + 811 + 8, 216); // not a chunk item
        EXPECT_EQ(translate(img.save(dir), 0, &e), ~uint64_t(0));
        EXPECT_EQ(e.code, 9u);
        EXPECT_STREQ(e.message, "ERROR: Unexpected data in superblock");
    }
    {
        Image img = base_image(16 * MiB, 4096, 4096, 0);
        img.u16(SB + 811 + 17 + 44, 0); // no stripes
        EXPECT_EQ(translate(img.save(dir), 0, &e), ~uint64_t(0));
        EXPECT_EQ(e.code, 9u);
    }
    {
        Image img = base_image(16 * MiB, 4096, 4096, 0);
        img.u64(SB + 48, 0); // wrong own byte number
        EXPECT_EQ(translate(img.save(dir), 0, &e), ~uint64_t(0));
        EXPECT_EQ(e.code, 9u);
        EXPECT_STREQ(e.message, "Btrfs superblock appears to be corrupted");
    }
    {
        Image img = base_image(16 * MiB, 4096, 4096, 0);
        img.u32(SB + 160, 4000); // array size beyond its field: bounded
        img.u32(SB + 148, 1 << 30);
        translate(img.save(dir), 0, &e);
        EXPECT_NE(e.code, 0u);
    }
    {
        // Leaf whose item claims data far outside the node.
        Image img = base_image(16 * MiB + 65536, 4096, 4096, 0);
        leaf(img, 1 * MiB + 65536, {{1 << 30, 64 * MiB, 2 * MiB}}, 4096);
        // Overwrites the data offset in the first item header, which follows the 17-byte key. The
        // valid value there is 3915.
        img.u32(1 * MiB + 65536 + 101 + 17, 0xFFFFFF00u);
        EXPECT_EQ(translate(img.save(dir), 0, &e), ~uint64_t(0));
        EXPECT_EQ(e.code, 9u);
    }
    {
        // A root that points at itself forever stops at a bounded depth.
        Image img = base_image(16 * MiB + 65536, 4096, 4096, 1);
        size_t r = 1 * MiB + 65536;
        img.u8(r + 100, 1);
        img.u32(r + 96, 1);
        // The child address of the single pointer is the root's own logical address. As the block
        // says it is level 1, every descent finds another interior node.
        img.u64(r + 101 + 17, 16 * MiB + 65536);
        translate(img.save(dir), 0, &e);
        EXPECT_EQ(e.code, 9u);
    }
    EXPECT_EQ(translate(dir / "missing", 0, &e), ~uint64_t(0));
    EXPECT_EQ(e.code, 2u);
    EXPECT_EQ(std::string(e.message), "Failed to open " + dir / "missing" + ": No such file or directory");
}

} // namespace
