// Extent maps of real files on ext4, XFS and Btrfs, checked against filefrag.
#include "fragmented.h"

#include "kxtest/kxtest.h"

using namespace kxfmap_test;

namespace {

// One file system to test; GoogleTest finds PrintTo through this type and prints just the name
// instead of raw bytes.
struct FsCase {
    const char *type;
    uint64_t size;
    std::vector<std::string> mkfs_args;
    friend void PrintTo(const FsCase &c, std::ostream *os) { *os << c.type; }
};

class KxfmapOnFs : public ::testing::TestWithParam<FsCase> {
protected:
    void SetUp() override {
        KX_REQUIRE_LOOP();
        KX_REQUIRE_TOOL("filefrag");
        KX_REQUIRE_TOOL(std::string("mkfs.") + GetParam().type);
        vol_ = std::make_unique<kxtest::Volume>(GetParam().type, GetParam().size, GetParam().mkfs_args);
    }
    std::unique_ptr<kxtest::Volume> vol_;
};

// Frees the array in its destructor, so a failed ASSERT that leaves the test early does not leak
// it.
struct Extents {
    uint32_t n = 0;
    kxfmap_extent *e = nullptr;
    ~Extents() { kxfmap_free_file_extents(e); }
};

TEST_P(KxfmapOnFs, OneMegabyteFileIsOneExtent) {
    std::string path = *vol_ / "solid";
    ASSERT_NO_FATAL_FAILURE(write_solid(path, 1 << 20));
    Extents x;
    ASSERT_EQ(kxfmap_get_file_extents(path.c_str(), &x.n, &x.e), 0);
    ASSERT_EQ(x.n, 1u);
    EXPECT_EQ(x.e[0].length, 1048576u);
    // With 4096-byte blocks, 1048576 bytes make 256 blocks.
    EXPECT_EQ(x.e[0].length_blocks, 256u);
    EXPECT_EQ(x.e[0].offset, x.e[0].offset_blocks * 4096);
    uint64_t unit = 0;
    EXPECT_EQ(as_frags(x.e, x.n), filefrag(path, &unit));
    EXPECT_EQ(unit, 4096u);
}

TEST_P(KxfmapOnFs, FragmentedFileMatchesFilefrag) {
    std::string path = *vol_ / "fragmented";
    ASSERT_NO_FATAL_FAILURE(write_fragmented(path, 400));
    Extents x;
    ASSERT_EQ(kxfmap_get_file_extents(path.c_str(), &x.n, &x.e), 0);
    // XFS may list preallocated (unwritten) extents between the written blocks.
    EXPECT_GE(x.n, 400u);
    uint64_t unit = 0;
    std::vector<Frag> want = filefrag(path, &unit);
    // Both lists count in blocks, so comparing them means something only once filefrag's unit is
    // known to be 4096.
    ASSERT_EQ(unit, 4096u);
    EXPECT_EQ(as_frags(x.e, x.n), want);
    for (uint32_t i = 0; i < x.n; ++i) {
        // Block counts are truncated quotients; multiplying back proves that no remainder was
        // dropped.
        EXPECT_EQ(x.e[i].length, x.e[i].length_blocks * 4096) << i;
        EXPECT_EQ(x.e[i].offset, x.e[i].offset_blocks * 4096) << i;
    }
}

TEST_P(KxfmapOnFs, EmptyFile) {
    std::string path = *vol_ / "empty";
    kxtest::write_file(path, "");
    Extents x;
    // Starting from a value other than 0 shows that the call itself stores the count.
    x.n = 5;
    ASSERT_EQ(kxfmap_get_file_extents(path.c_str(), &x.n, &x.e), 0);
    EXPECT_EQ(x.n, 0u);
    EXPECT_EQ(x.e, nullptr);
}

// Runs each test on all three types; ext4 is given its block size because the expected numbers
// assume 4096, and the generator puts the type in the test name.
INSTANTIATE_TEST_SUITE_P(Fs, KxfmapOnFs,
                         ::testing::Values(FsCase{"ext4", 128u << 20, {"-b", "4096"}},
                                           FsCase{"xfs", 320u << 20, {}},
                                           FsCase{"btrfs", 256u << 20, {}}),
                         [](const auto &info) { return std::string(info.param.type); });

} // namespace
