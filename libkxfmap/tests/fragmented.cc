#include "fragmented.h"

#include "kxtest/kxtest.h"

#include <fcntl.h>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace kxfmap_test {

void write_fragmented(const std::string &path, unsigned nblocks) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    std::string block = kxtest::random_bytes(4096, 7);
    for (unsigned i = 0; i < nblocks; ++i)
        ASSERT_EQ(pwrite(fd, block.data(), block.size(), off_t(i) * 8192), 4096);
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
    std::smatch m;
    static const std::regex unit(R"(blocks? of (\d+) bytes\))");
    static const std::regex line(R"(^\s*\d+:\s*\d+\.\.\s*\d+:\s*(\d+)\.\.\s*\d+:\s*(\d+):)");
    std::istringstream in(r.out);
    std::string l;
    *block = 0;
    while (std::getline(in, l)) {
        if (std::regex_search(l, m, unit))
            *block = std::stoull(m[1]);
        else if (std::regex_search(l, m, line))
            out.push_back({std::stoull(m[1]), std::stoull(m[2])});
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
