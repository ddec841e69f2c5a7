/*
 * Gives the file-system tests their content, their reference listings and their view of the
 * library's result. A test typically fills a mounted tree, takes its manifest, acquires the bitmap
 * from the device and makes a copy whose manifest can be compared with the first. Failures are
 * reported through test expectations, and a failed acquire returns a bitmap with count 0.
 */
#include "fsimage.h"

#include <cstdio>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace kxfs_test {

std::set<uint64_t> bitmap::used_set() const {
    std::set<uint64_t> s;
    for (uint64_t i = 0; i < count; i++)
        if (used(i))
            s.insert(i);
    return s;
}

bitmap acquire(const std::string &device) {
    kxfs_info fs;
    kxerror err{};
    bitmap b;
    int rc = kxfs_acquire_v2(&fs, device.c_str(), 0, &err);
    EXPECT_EQ(rc, 0) << err.message;
    if (rc)
        return b;
    b.block_size = fs.block_size;
    b.count = fs.block_count;
    // Rounds up to whole bytes, so 10 blocks take 2. The bits are copied because the library's
    // buffer is given back on the next line.
    b.bits.assign(fs.bitmap, fs.bitmap + (fs.block_count + 7) / 8);
    EXPECT_EQ(kxfs_destroy(&fs), 0);
    return b;
}

void fill(const std::string &mnt, unsigned small_files, unsigned small_size, uint64_t seed) {
    kxtest::sh("mkdir -p " + mnt + "/d/e/f " + mnt + "/small");
    const unsigned sizes[] = {0, 1, 100, 4095, 4096, 4097, 65536, 200000, 1 << 20, 3 << 20};
    unsigned n = 0;
    for (unsigned s : sizes) {
        kxtest::write_file(mnt + "/d/file" + std::to_string(n), kxtest::random_bytes(s, seed + n));
        n++;
    }
    kxtest::write_file(mnt + "/d/e/f/deep", kxtest::random_bytes(50000, seed + 99));
    // A sparse file: data, a hole, data.
    kxtest::sh("dd if=/dev/urandom of=" + mnt + "/d/sparse bs=4096 count=3 status=none && dd if=/dev/urandom of=" +
               mnt + "/d/sparse bs=4096 seek=200 count=2 conv=notrunc status=none");
    kxtest::sh("ln " + mnt + "/d/file3 " + mnt + "/d/hardlink && ln -s e/f/deep " + mnt + "/d/symlink");
    for (unsigned i = 0; i < small_files; i++) {
        kxtest::write_file(mnt + "/small/s" + std::to_string(i), kxtest::random_bytes(small_size, seed * 1000 + i));
        if (i % 64 == 63)
            kxtest::sh("sync -f " + mnt);
    }
    // The small files must have reached the disk before half of them are removed; with delayed
    // allocation, a file deleted earlier might never have had blocks to free.
    kxtest::sh("sync -f " + mnt);
    for (unsigned i = 0; i < small_files; i += 2)
        ::unlink((mnt + "/small/s" + std::to_string(i)).c_str());
    kxtest::sh("sync -f " + mnt);
}

std::string manifest(const std::string &mnt) {
    return kxtest::sh("cd " + mnt + " && find . -printf '%y %p %s %l\\n' | LC_ALL=C sort && find . -type f -print0 | "
                      "LC_ALL=C sort -z | xargs -0 -r sha256sum");
}

void snapshot_copy(const std::string &device, const std::string &copy, uint64_t fs_bytes) {
    auto r = kxtest::run({kxtest::bin("kxfs_blist"), "-s", copy, device});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    struct stat st;
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), fs_bytes);
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, fs_bytes); // unused blocks stay holes
}

std::set<uint64_t> parse_ranges(const std::string &list) {
    std::set<uint64_t> s;
    std::stringstream in(list);
    std::string tok;
    while (std::getline(in, tok, ',')) {
        unsigned long long a, b;
        // Both ends of a range are included: "5-7, 9" gives 5, 6, 7 and 9. A lone number converts
        // only one value here and falls through to the second scan; a token without a number is
        // skipped.
        if (std::sscanf(tok.c_str(), " %llu-%llu", &a, &b) == 2) {
            for (uint64_t i = a; i <= b; i++)
                s.insert(i);
        } else if (std::sscanf(tok.c_str(), " %llu", &a) == 1) {
            s.insert(a);
        }
    }
    return s;
}

} // namespace kxfs_test
