// Sequential reader for bench/kxvdisk.sh. Reads SIZE bytes from offset 0 in
// requests of REQUEST bytes and compares every byte with REFERENCE (a file,
// "-" for no comparison):
//   kxvdisk-bench-read core PORT IMAGE SIZE REQUEST REFERENCE
//       straight from the core server over one TCP connection (NTLM, mount,
//       header, then data requests one at a time); password in KXVD_BENCH_PASSWORD
//   kxvdisk-bench-read nbd SOCKET SIZE REQUEST IN_FLIGHT REFERENCE
//       NBD read requests on a translator worker's driver socket, as the
//       kernel driver sends them, IN_FLIGHT at a time
//   kxvdisk-bench-read file PATH SIZE REQUEST REFERENCE [direct]
//       a file or device, with O_DIRECT when asked
// Prints "bytes seconds MiB/s". Exit status 0 only when every byte arrived
// and matched.
#include <kxvdisk/core.h>
#include <kxvdisk/packet.h>

#include <kx/fd.h>
#include <kx/io.h>

#include <arpa/inet.h>
#include <endian.h>
#include <fcntl.h>
#include <linux/nbd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

namespace {

// Times a sequential read over one of three transports and checks the bytes on the way. The main
// function picks the mode, opens the reference first and hands both to one reader. Each reader
// keeps a running byte count, stops at the first failed transfer or mismatch, and passes its count
// and start time to a shared closing step, which turns them into the printed line and the exit
// status. The clock starts after connecting or opening, so setup is not part of the rate.
struct nbd_request_wire {
    uint32_t magic;
    uint32_t type;
    uint64_t handle;
    uint64_t from;
    uint32_t len;
} __attribute__((packed));
struct nbd_reply_wire {
    uint32_t magic;
    uint32_t error;
    uint64_t handle;
} __attribute__((packed));
// The structs go over the socket as raw bytes, so their size must equal the sum of their fields:
// 4+4+8+8+4 = 28 and 4+4+8 = 16. Without packing, the request could be padded to 32 and the stream
// would lose step.
static_assert(sizeof(nbd_request_wire) == 28 && sizeof(nbd_reply_wire) == 16);

int usage() {
    std::fprintf(stderr, "usage: kxvdisk-bench-read core PORT IMAGE SIZE REQUEST REFERENCE\n"
                         "       kxvdisk-bench-read nbd SOCKET SIZE REQUEST IN_FLIGHT REFERENCE\n"
                         "       kxvdisk-bench-read file PATH SIZE REQUEST REFERENCE [direct]\n");
    return 2;
}

// Accepts a decimal number only when it fills the whole string, so "4096k" and "" both fail. errno
// is cleared first because strtoull sets it on overflow but never resets it. On failure *out keeps
// its old value.
bool parse_u64(const char *s, uint64_t *out) {
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0')
        return false;
    *out = v;
    return true;
}

// The bytes every read must equal: a mapped file, zeros past its end.
class Reference {
public:
    // Leaves checking off for "-", so that every later comparison succeeds. Must be called before
    // the object is handed to a reader.
    bool open(const char *path) {
        if (std::strcmp(path, "-") == 0)
            return true;
        kx::unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
        struct stat st{};
        if (!fd || fstat(fd.get(), &st) != 0) {
            std::perror(path);
            return false;
        }
        size_ = static_cast<uint64_t>(st.st_size);
        checking_ = true;
        // mmap rejects a zero length. Checking is already on here, so an empty reference demands
        // that all data read be zero.
        if (size_ == 0)
            return true;
        // The mapping outlives the descriptor, which closes on return; the destructor unmaps it.
        void *m = mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd.get(), 0);
        if (m == MAP_FAILED) {
            std::perror(path);
            return false;
        }
        map_ = static_cast<const char *>(m);
        return true;
    }
    ~Reference() {
        if (map_)
            munmap(const_cast<char *>(map_), size_);
    }
    bool matches(uint64_t off, const char *data, size_t len) const {
        if (!checking_)
            return true;
        // Splits the range at the end of the reference. With a 1000-byte reference, a 512-byte
        // read at offset 512 gives in = 488: those bytes are compared with the map and the
        // remaining 24 must be zero. The test on off comes first because size_ - off would wrap
        // around past the end.
        size_t in = off >= size_ ? 0 : static_cast<size_t>(std::min<uint64_t>(len, size_ - off));
        if (in && std::memcmp(data, map_ + off, in) != 0)
            return false;
        for (size_t i = in; i < len; ++i)
            if (data[i] != 0)
                return false;
        return true;
    }

private:
    const char *map_ = nullptr;
    uint64_t size_ = 0;
    bool checking_ = false;
};

struct aligned_free {
    void operator()(char *p) const { std::free(p); }
};
using buffer = std::unique_ptr<char, aligned_free>;

buffer make_buffer(size_t len) {
    void *p = nullptr;
    // Page-sized alignment suits O_DIRECT, which can refuse unaligned memory. Memory from
    // posix_memalign must go back through free, hence the custom deleter. Returns an empty pointer
    // when allocation fails.
    if (posix_memalign(&p, 4096, len ? len : 1) != 0)
        return nullptr;
    return buffer(static_cast<char *>(p));
}

using clock_type = std::chrono::steady_clock;

// Mismatch is tested before the count, because the readers add a block to done even when its
// contents differ, so a bad last block still reaches the full size. As an example, 104857600 bytes
// in half a second print "104857600 0.500 200.0".
int finish(const char *what, uint64_t done, uint64_t size, bool mismatch, clock_type::time_point t0) {
    double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    if (mismatch) {
        std::fprintf(stderr, "kxvdisk-bench-read %s: data differs from the reference\n", what);
        return 1;
    }
    if (done != size) {
        std::fprintf(stderr, "kxvdisk-bench-read %s: read %llu of %llu bytes\n", what,
                     static_cast<unsigned long long>(done), static_cast<unsigned long long>(size));
        return 1;
    }
    std::printf("%llu %.3f %.1f\n", static_cast<unsigned long long>(done), s, static_cast<double>(done) / (1 << 20) / s);
    return 0;
}

// True only when all len bytes came. A closed peer gives a short count, and an error or receive
// timeout gives -1; both compare unequal to len.
bool recv_exact(int fd, void *buf, size_t len) {
    return kx::transfer_full(len, [&](size_t done) {
               return ::recv(fd, static_cast<char *>(buf) + done, len - done, MSG_WAITALL);
           }) == static_cast<ssize_t>(len);
}

int read_core(const char *port, const char *image, uint64_t size, uint32_t req, const Reference &ref) {
    const char *pw = std::getenv("KXVD_BENCH_PASSWORD");
    mount_request mr{};
    mr.core_address = inet_addr("127.0.0.1");
    mr.core_port = htons(static_cast<uint16_t>(std::atoi(port)));
    set_string_value(&mr.image_file, image);
    set_string_value(&mr.mount_point, "/bench");
    set_string_value(&mr.provider, "ntlm");
    set_string_value(&mr.domain, "BENCH");
    set_string_value(&mr.login, "bench");
    set_string_value(&mr.password, pw ? pw : "");
    std::unique_ptr<uint8_t[]> packet(new uint8_t[PACKET_MAX_SIZE]);
    if (!create_mount_request(&mr, packet.get(), PACKET_MAX_SIZE))
        return 1;
    core_connection conn;
    core_connection_init(&conn, 30);
    if (server_negotiate(&conn, packet.get()) != CORE_OK) {
        std::fprintf(stderr, "kxvdisk-bench-read core: negotiation failed\n");
        return 1;
    }
    buffer buf = make_buffer(req);
    bool mismatch = false;
    uint64_t done = 0;
    auto t0 = clock_type::now();
    while (done < size && !mismatch) {
        // The last request shrinks to what is left: size 10000 with requests of 4096 gives 4096,
        // 4096 and 1808.
        uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(req, size - done));
        if (core_request_data(&conn, CORE_CMD_DATA_READ, done, len) != 0 || core_read_exact(&conn, buf.get(), len) != 0)
            break;
        mismatch = !ref.matches(done, buf.get(), len);
        done += len;
    }
    // The time is taken before disconnecting, so closing the connection does not count against the
    // rate.
    int rc = finish("core", done, size, mismatch, t0);
    server_disconnect(&conn);
    return rc;
}

int read_nbd(const char *path, uint64_t size, uint32_t req, unsigned in_flight, const Reference &ref) {
    kx::unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Equality is refused too, since sun_path must also hold the terminating zero.
    if (std::strlen(path) >= sizeof sa.sun_path)
        return usage();
    std::strcpy(sa.sun_path, path);
    if (!fd || connect(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        std::perror(path);
        return 1;
    }
    timeval tv{30, 0}; // a translator that stops answering fails the run
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    buffer buf = make_buffer(req);
    std::deque<std::pair<uint64_t, uint32_t>> pending; // offset, length by handle order
    uint64_t sent = 0, done = 0, handle = 0;
    bool mismatch = false, failed = false;
    auto t0 = clock_type::now();
    // sent - done equals the sum of the lengths in pending. While done < size, the inner loop
    // therefore leaves at least one entry queued, provided in_flight is above zero, and front()
    // below is valid.
    while (done < size && !mismatch && !failed) {
        while (sent < size && pending.size() < in_flight) {
            uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(req, size - sent));
            // NBD fields are big-endian on the wire. Handles count up from 1, one per request,
            // which lets the expected reply be computed instead of stored.
            nbd_request_wire rq{htobe32(NBD_REQUEST_MAGIC), htobe32(NBD_CMD_READ), htobe64(++handle), htobe64(sent),
                                htobe32(len)};
            if (kx::write_full(fd.get(), &rq, sizeof rq) != static_cast<ssize_t>(sizeof rq)) {
                failed = true;
                break;
            }
            pending.emplace_back(sent, len);
            sent += len;
        }
        if (failed)
            break;
        nbd_reply_wire rp{};
        auto [off, len] = pending.front();
        // Handle of the oldest outstanding request. After eight sends with eight pending it is 8 -
        // 8 + 1 = 1; one reply and one more send later it is 9 - 8 + 1 = 2. It must be computed
        // before the pop changes the count. Replies are thus required in request order, and one
        // out of order ends the run as failed.
        uint64_t want = handle - pending.size() + 1;
        pending.pop_front();
        if (!recv_exact(fd.get(), &rp, sizeof rp) || be32toh(rp.magic) != NBD_REPLY_MAGIC || rp.error != 0 ||
            be64toh(rp.handle) != want || !recv_exact(fd.get(), buf.get(), len)) {
            failed = true;
            break;
        }
        mismatch = !ref.matches(off, buf.get(), len);
        done += len;
    }
    return finish("nbd", done, size, mismatch, t0);
}

int read_file(const char *path, uint64_t size, uint32_t req, bool direct, const Reference &ref) {
    kx::unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC | (direct ? O_DIRECT : 0)));
    if (!fd) {
        std::perror(path);
        return 1;
    }
    buffer buf = make_buffer(req);
    bool mismatch = false;
    uint64_t done = 0;
    auto t0 = clock_type::now();
    while (done < size && !mismatch) {
        size_t len = static_cast<size_t>(std::min<uint64_t>(req, size - done));
        // A short read means the end of the data came before size; the loop stops and the closing
        // step reports both counts.
        if (kx::pread_full(fd.get(), buf.get(), len, static_cast<off_t>(done)) != static_cast<ssize_t>(len))
            break;
        mismatch = !ref.matches(done, buf.get(), len);
        done += len;
    }
    return finish("file", done, size, mismatch, t0);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2)
        return usage();
    std::string mode = argv[1];
    uint64_t size = 0, req = 0, depth = 0;
    Reference ref;
    // The bounds on req matter to the readers: zero would never advance their loops, and anything
    // above UINT32_MAX would be cut by the cast. Bad arguments fall through to usage and status 2,
    // while a reference that cannot be opened gives 1.
    if (mode == "core" && argc == 7 && parse_u64(argv[4], &size) && parse_u64(argv[5], &req) && req > 0 &&
        req <= UINT32_MAX)
        return ref.open(argv[6]) ? read_core(argv[2], argv[3], size, static_cast<uint32_t>(req), ref) : 1;
    if (mode == "nbd" && argc == 7 && parse_u64(argv[3], &size) && parse_u64(argv[4], &req) && req > 0 &&
        req <= UINT32_MAX && parse_u64(argv[5], &depth) && depth > 0 && depth <= 64)
        return ref.open(argv[6]) ? read_nbd(argv[2], size, static_cast<uint32_t>(req), static_cast<unsigned>(depth), ref)
                                 : 1;
    if (mode == "file" && (argc == 6 || (argc == 7 && std::strcmp(argv[6], "direct") == 0)) &&
        parse_u64(argv[3], &size) && parse_u64(argv[4], &req) && req > 0 && req <= UINT32_MAX)
        return ref.open(argv[5]) ? read_file(argv[2], size, static_cast<uint32_t>(req), argc == 7, ref) : 1;
    return usage();
}
