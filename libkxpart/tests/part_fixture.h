#pragma once
// Fixtures shared by the partition table tests.
#include "kxpart_internal.h"

#include "kxtest/kxtest.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kxpart_test {

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

// Collects the lines of the log callback (one process-wide sink; tests that
// use it run one at a time within a binary).
struct LogSink {
    static std::vector<std::string> &lines();
    static int callback(const char *line);
};

// A caller's record for PATH with the given partitions.
struct Request {
    kxpart_device dev{};
    std::vector<kxpart_partition> parts;
    Request(const std::string &path, uint32_t table_type, std::vector<kxpart_partition> p,
            uint64_t first_offset = 0);
    kxpart_device *get();
};

// A context over an open image file, for the table builders alone.
struct ImageContext {
    kxtest::TempDir dir;
    std::string image;
    int fd = -1;
    kxpart_context ctx{};
    Request req;
    ImageContext(uint64_t size, uint32_t block_size, uint32_t table_type, std::vector<kxpart_partition> p,
                 uint64_t first_offset = 0);
    ~ImageContext();
};

// One partition as `sfdisk --json` lists it, in device sectors.
struct SfPart {
    uint64_t start, size;
    std::string type;
    bool boot = false;
    bool operator==(const SfPart &) const = default;
};
std::ostream &operator<<(std::ostream &os, const SfPart &p);
// The partitions of DEV's table; SECTOR_SIZE (if given) receives its sector size.
std::vector<SfPart> sfdisk_json(const std::string &dev, unsigned *sector_size = nullptr);

// Little-endian fields of a byte string.
uint32_t le32(const std::string &s, size_t off);
uint64_t le64(const std::string &s, size_t off);
std::string pread_string(const std::string &path, uint64_t off, size_t len);

// A GUID as text from the 16 bytes GPT stores (first three groups little-endian).
std::string gpt_guid_text(const uint8_t *b);

} // namespace kxpart_test
