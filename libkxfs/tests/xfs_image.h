// Hand-made XFS images: a superblock, AGF headers and free-space B+tree
// blocks at chosen places, enough for the block map to walk.
#pragma once

#include <cstdint>
#include <cstring>
#include <endian.h>
#include <string>
#include <vector>

namespace kxfs_test {

// Builds a big-endian XFS image in memory. The constructor zeroes the buffer and writes the
// superblock and one AGF per allocation group; set_root, node and leaf then add a tree, and str
// copies the bytes out. Block arguments count from the start of their group. Nothing checks that
// levels, pointers and siblings agree, so a test can build a damaged tree on purpose.
struct xfs_image {
    uint32_t blocksize = 4096;
    uint32_t agblocks = 64;
    uint32_t agcount = 1;
    uint64_t dblocks = 64;
    bool v5 = true;
    uint16_t sectsize = 512;
    std::vector<uint8_t> bytes;

    xfs_image(uint32_t bs, uint32_t agb, uint32_t agc, uint64_t db, bool crc)
        : blocksize(bs), agblocks(agb), agcount(agc), dblocks(db), v5(crc), bytes(db * bs, 0) {
        put32(0, 0x58465342);
        put32(4, bs);
        put64(8, db);
        put32(84, agb);
        put32(88, agc);
        put16(100, crc ? 0xB4A5 : 0xB4A4);
        put16(102, sectsize);
        for (uint32_t a = 0; a < agc; a++)
            put32(agf_off(a), 0x58414746);
    }
    size_t hlen() const { return v5 ? 56 : 16; }
    // A node entry takes 12 bytes, an 8-byte key and a 4-byte pointer: (4096 - 56) / 12 = 336
    // entries with v5 headers, 340 with the 16-byte ones.
    size_t maxrecs() const { return (blocksize - hlen()) / 12; }
    uint64_t block_off(uint32_t ag, uint32_t b) const { return (uint64_t(ag) * agblocks + b) * blocksize; }
    uint64_t agf_off(uint32_t ag) const { return uint64_t(ag) * agblocks * blocksize + sectsize; }

    void put16(uint64_t off, uint16_t v) { v = htobe16(v); std::memcpy(&bytes.at(off), &v, 2); }
    void put32(uint64_t off, uint32_t v) { v = htobe32(v); std::memcpy(&bytes.at(off), &v, 4); }
    void put64(uint64_t off, uint64_t v) { v = htobe64(v); std::memcpy(&bytes.at(off), &v, 8); }

    void set_root(uint32_t ag, uint32_t root) { put32(agf_off(ag) + 16, root); }
    // Fills the 16 bytes both formats share; the other 40 of a v5 header are left as they are.
    // 0xFFFFFFFF means no sibling.
    void header(uint32_t ag, uint32_t b, uint16_t level, uint16_t numrecs, uint32_t left = 0xFFFFFFFF,
                uint32_t right = 0xFFFFFFFF) {
        uint64_t o = block_off(ag, b);
        put32(o, v5 ? 0x41423342 : 0x41425442);
        put16(o + 4, level);
        put16(o + 6, numrecs);
        put32(o + 8, left);
        put32(o + 12, right);
    }
    void leaf(uint32_t ag, uint32_t b, const std::vector<std::pair<uint32_t, uint32_t>> &recs,
              uint32_t left = 0xFFFFFFFF, uint32_t right = 0xFFFFFFFF) {
        header(ag, b, 0, static_cast<uint16_t>(recs.size()), left, right);
        uint64_t o = block_off(ag, b) + hlen();
        for (auto [s, c] : recs) {
            put32(o, s);
            put32(o + 4, c);
            o += 8;
        }
    }
    void node(uint32_t ag, uint32_t b, uint16_t level, const std::vector<uint32_t> &ptrs) {
        header(ag, b, level, static_cast<uint16_t>(ptrs.size()));
        // Pointers start after room for maxrecs() keys, however few are used: byte 56 + 336 * 8 =
        // 2744 of a 4096-byte v5 block. The keys themselves are not written.
        uint64_t o = block_off(ag, b) + hlen() + maxrecs() * 8;
        for (uint32_t p : ptrs) {
            put32(o, p);
            o += 4;
        }
    }
    std::string str() const { return std::string(bytes.begin(), bytes.end()); }
};

} // namespace kxfs_test
