#pragma once
// Fixtures shared by the extent map tests.
#include "kxfmap.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kxfmap_test {

// Writes NBLOCKS blocks of 4096 bytes at every other block of PATH, so each
// written block is an extent of its own, and syncs the file.
void write_fragmented(const std::string &path, unsigned nblocks);

// Writes SIZE bytes in one go and syncs.
void write_solid(const std::string &path, size_t size);

struct Frag {
    uint64_t physical_block, length_blocks;
    bool operator==(const Frag &) const = default;
};

// Extents as `filefrag -v` lists them, in its block units; BLOCK receives the unit.
std::vector<Frag> filefrag(const std::string &path, uint64_t *block);

// The same view of our own result.
std::vector<Frag> as_frags(const kxfmap_extent *e, uint32_t n);

} // namespace kxfmap_test
