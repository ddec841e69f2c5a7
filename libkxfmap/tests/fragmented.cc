/*
 * Prepares files with known layouts and turns two views of their extents into Frag lists: filefrag
 * parses the tool's listing, and as_frags converts the library's array. Both keep the order of
 * their source and count in blocks, so tests can compare them with ==.
 */
#include "fragmented.h"

#include "kxtest/kxtest.h"

#include <cstdio>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

namespace kxfmap_test {

void write_fragmented(const std::string &path, unsigned nblocks) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    std::string block = kxtest::random_bytes(4096, 7);
    // Block i goes to i * 8192, so block 3 starts at 24576, after a 4096-byte hole.
    for (unsigned i = 0; i < nblocks; ++i)
        ASSERT_EQ(pwrite(fd, block.data(), block.size(), off_t(i) * 8192), 4096);
    // Forces delayed allocation out, so the blocks have physical addresses before the file is
    // mapped.
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
}

void write_solid(const std::string &path, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    std::string data = kxtest::random_bytes(size, 11);
    ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(size));
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
}

std::vector<Frag> filefrag(const std::string &path, uint64_t *block) {
    kxtest::RunResult r = kxtest::run({"filefrag", "-v", path});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Frag> out;
    std::istringstream in(r.out);
    std::string l;
    *block = 0;
    while (std::getline(in, l)) {
        // "File size of F is N (M blocks of B bytes)"
        size_t at = l.find(" of ", l.find('('));
        if (l.rfind("File size of ", 0) == 0 && at != std::string::npos) {
            *block = std::stoull(l.substr(at + 4));
            continue;
        }
        // "  i:  logical..end:  physical..end:  length:  ..."
        unsigned long long phys = 0, len = 0;
        // Suppressed fields do not count, so 2 means that both start and length were read; heading
        // lines fail this. A row "0: 0.. 255: 34816.. 35071: 256:" gives 34816 and 256.
        if (std::sscanf(l.c_str(), " %*u: %*u.. %*u: %llu.. %*u: %llu:", &phys, &len) == 2)
            out.push_back({phys, len});
    }
    return out;
}

std::vector<Frag> as_frags(const kxfmap_extent *e, uint32_t n) {
    std::vector<Frag> out;
    for (uint32_t i = 0; i < n; ++i)
        out.push_back({e[i].offset_blocks, e[i].length_blocks});
    return out;
}

} // namespace kxfmap_test
