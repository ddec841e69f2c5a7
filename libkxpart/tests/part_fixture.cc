/*
 * Builds the inputs for partition table tests and reads back what ended up on disk. A context owns
 * a sparse image, its open descriptor and a request record, and points the library's structures at
 * them, while log lines gather in one process-wide list. Results are checked either through
 * sfdisk's JSON listing or by decoding raw bytes read from the image.
 */
#include "part_fixture.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kxpart_test {

// The list is created on first use and keeps growing across tests until a caller clears it.
std::vector<std::string> &LogSink::lines() {
    static std::vector<std::string> l;
    return l;
}

int LogSink::callback(const char *line) {
    lines().push_back(line);
    return 0;
}

Request::Request(const std::string &path, uint32_t table_type, std::vector<kxpart_partition> p,
                 uint64_t first_offset)
    : parts(std::move(p)) {
    // dev starts zeroed and the last byte is never written, so the path stays terminated; a longer
    // path is cut short.
    std::strncpy(dev.path, path.c_str(), sizeof dev.path - 1);
    dev.table_type = table_type;
    dev.count = uint16_t(parts.size());
    dev.first_offset = first_offset;
    dev.log_callback = LogSink::callback;
}

// Sets the pointer and count afresh, since growing parts may move its storage. Call it again after
// changing parts.
kxpart_device *Request::get() {
    dev.partitions = parts.empty() ? nullptr : parts.data();
    dev.count = uint16_t(parts.size());
    return &dev;
}

ImageContext::ImageContext(uint64_t size, uint32_t block_size, uint32_t table_type,
                           std::vector<kxpart_partition> p, uint64_t first_offset)
    : image(dir / "disk.img"), req(dir / "disk.img", table_type, std::move(p), first_offset) {
    kxtest::make_sparse(image, size);
    fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
    ctx.fd = fd;
    // Points into this object's own req, so the context must stay where it was built.
    ctx.device = req.get();
    ctx.block_size = block_size;
    // Rounds down: 1 MiB in 512-byte blocks gives 2048, and a partial last block is not counted.
    ctx.device_blocks = size / block_size;
    ctx.log = LogSink::callback;
}

ImageContext::~ImageContext() {
    clear_sync_storage(ctx.sync);
    if (fd >= 0)
        close(fd);
}

std::ostream &operator<<(std::ostream &os, const SfPart &p) {
    return os << "{" << p.start << ", " << p.size << ", " << p.type << (p.boot ? ", boot" : "") << "}";
}

namespace {

// The text after "KEY": on LINE, up to the next comma or brace, quotes removed.
std::string json_value(const std::string &line, const std::string &key) {
    // The leading quote keeps "size" from matching inside "sectorsize".
    size_t at = line.find("\"" + key + "\":");
    if (at == std::string::npos)
        return {};
    size_t from = line.find_first_not_of(" \"", at + key.size() + 3);
    size_t to = line.find_first_of(",}\" \n", from);
    return from == std::string::npos ? std::string() : line.substr(from, to - from);
}

} // namespace

std::vector<SfPart> sfdisk_json(const std::string &dev, unsigned *sector_size) {
    kxtest::RunResult r = kxtest::run({"sfdisk", "--json", dev});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<SfPart> out;
    std::string ss = json_value(r.out, "sectorsize");
    if (sector_size)
        *sector_size = ss.empty() ? 0 : unsigned(std::stoul(ss));
    // Each partition is an object that begins with its node.
    for (size_t at = r.out.find("\"node\""); at != std::string::npos; at = r.out.find("\"node\"", at + 1)) {
        // Cutting at the closing brace keeps a missing key from being found in the next partition.
        std::string obj = r.out.substr(at, r.out.find('}', at) - at);
        std::string start = json_value(obj, "start"), size = json_value(obj, "size");
        if (start.empty() || size.empty())
            continue;
        out.push_back({std::stoull(start), std::stoull(size), json_value(obj, "type"),
                       json_value(obj, "bootable") == "true"});
    }
    return out;
}

uint32_t le32(const std::string &s, size_t off) {
    uint32_t v = 0;
    // Starts at the highest byte: 78 56 34 12 gives 0x12345678. A string too short makes at()
    // throw.
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | uint8_t(s.at(off + size_t(i)));
    return v;
}

uint64_t le64(const std::string &s, size_t off) {
    return uint64_t(le32(s, off)) | uint64_t(le32(s, off + 4)) << 32;
}

std::string pread_string(const std::string &path, uint64_t off, size_t len) {
    std::string out(len, '\0');
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    ssize_t n = pread(fd, out.data(), len, off_t(off));
    close(fd);
    // A read past the end of the file gives a shorter string, and a failed one gives an empty
    // string.
    out.resize(n < 0 ? 0 : size_t(n));
    return out;
}

// Bytes 00 to 0F in order give 03020100-0504-0706-0809-0A0B0C0D0E0F; the buffer holds 36
// characters and the terminator.
std::string gpt_guid_text(const uint8_t *b) {
    char s[37];
    std::snprintf(s, sizeof s, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[3], b[2],
                  b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return s;
}

} // namespace kxpart_test
