// Helpers of the real-file-system tests: filling a mounted volume, listing
// its content, acquiring bitmaps, and parsing what the file systems' own
// tools say about free space.
#pragma once

#include "kxfs/kxfs.h"
#include "kxtest/kxtest.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kxfs_test {

// libblkid keeps its probe results in /run/blkid and trusts them for two
// seconds, so a loop device reused by the next case would still report the
// previous file system. Each case gets an empty cache of its own (as root,
// inside the test's private mount namespace), and the host's is left alone.
class private_blkid_cache {
public:
    private_blkid_cache() {
        if (kxtest::is_root() && kxtest::exists("/run/blkid"))
            over_ = std::make_unique<kxtest::TmpfsOver>("/run/blkid");
    }

private:
    std::unique_ptr<kxtest::TmpfsOver> over_;
};

// A used-block bitmap as the library built it.
struct bitmap {
    uint32_t block_size = 0;
    uint64_t count = 0;
    std::vector<uint8_t> bits;
    bool used(uint64_t i) const { return (bits[i / 8] >> (i % 8)) & 1u; }
    std::set<uint64_t> used_set() const;
};

bitmap acquire(const std::string &device);

// Directories, files of many sizes (random content), a sparse file, hard and
// symbolic links; then every other small file is removed to fragment free space.
void fill(const std::string &mnt, unsigned small_files, unsigned small_size, uint64_t seed);

// One line per entry (type, path, size, link target) and a SHA-256 per file.
std::string manifest(const std::string &mnt);

// kxfs_blist -s COPY DEV; checks status, mode 0600, size and sparseness.
void snapshot_copy(const std::string &device, const std::string &copy, uint64_t fs_bytes);

// "a-b, c, d-e" style lists as printed by dumpe2fs.
std::set<uint64_t> parse_ranges(const std::string &list);

} // namespace kxfs_test
