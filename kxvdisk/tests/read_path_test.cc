// The translator worker's read path, driven as the kernel driver drives it:
// NBD requests straight on the worker's driver socket, answered from the core
// stand-in or from a scripted core whose data replies stop, stall or close
// where a test wants them to. Every reply is checked byte for byte; a core
// that falls silent must cost no more than the worker's time-out.
#include "harness.h"

#include <kxvdisk/core.h>

#include <arpa/inet.h>
#include <endian.h>
#include <linux/nbd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace kxtest;
using namespace kxvdtest;

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

bool send_all(int fd, const void *buf, size_t len) {
    const char *p = static_cast<const char *>(buf);
    while (len) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool recv_all(int fd, void *buf, size_t len) {
    return len == 0 || recv(fd, buf, len, MSG_WAITALL) == static_cast<ssize_t>(len);
}

// ---- the driver's side: one connection on the worker's driver socket ------------
struct NbdReply {
    bool replied = false;  // a whole reply header arrived
    uint32_t error = 0;
    uint64_t handle = 0;
    std::string data;      // what arrived of a success reply's data
    bool whole = false;    // all of it
};

class Driver {
public:
    explicit Driver(const std::string &socket) : fd_(connect_unix(socket)) {
        if (fd_ < 0)
            throw std::runtime_error("cannot connect to " + socket);
        timeval tv{15, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Driver() { close(fd_); }
    Driver(const Driver &) = delete;
    Driver &operator=(const Driver &) = delete;

    void request(uint64_t handle, uint64_t offset, uint32_t len) {
        uint8_t rq[28];
        uint32_t magic = htobe32(NBD_REQUEST_MAGIC), type = htobe32(NBD_CMD_READ), l = htobe32(len);
        uint64_t h = htobe64(handle), off = htobe64(offset);
        std::memcpy(rq, &magic, 4);
        std::memcpy(rq + 4, &type, 4);
        std::memcpy(rq + 8, &h, 8);
        std::memcpy(rq + 16, &off, 8);
        std::memcpy(rq + 24, &l, 4);
        if (!send_all(fd_, rq, sizeof rq))
            throw std::runtime_error("cannot send an NBD request");
    }
    // The next reply, with LEN bytes of data when it reports success.
    NbdReply reply(uint32_t len) {
        NbdReply r;
        uint8_t h[16];
        if (!recv_all(fd_, h, sizeof h))
            return r;
        uint32_t magic, error;
        std::memcpy(&magic, h, 4);
        std::memcpy(&error, h + 4, 4);
        std::memcpy(&r.handle, h + 8, 8);
        r.replied = be32toh(magic) == NBD_REPLY_MAGIC;
        r.error = be32toh(error);
        r.handle = be64toh(r.handle);
        if (!r.replied || r.error != 0)
            return r;
        r.data.resize(len);
        size_t got = 0;
        while (got < len) {
            ssize_t n = recv(fd_, &r.data[got], len - got, 0);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        r.data.resize(got);
        r.whole = got == len;
        return r;
    }
    NbdReply read(uint64_t offset, uint32_t len) {
        request(++handle_, offset, len);
        return reply(len);
    }
    // True when the worker has closed the connection (nothing more arrives).
    bool closed_by_worker() {
        char c;
        return recv(fd_, &c, 1, 0) == 0;
    }

private:
    int fd_;
    uint64_t handle_ = 0;
};

// ---- a scripted core -----------------------------------------------------------------
// Accepts any NTLM exchange, mounts, and answers each data reading request as
// its plan says: serve it, or send the first BYTES of it and then fall silent
// (the connection stays open until the worker closes it) or close.
struct Plan {
    enum Kind { serve, stall, close } kind = serve;
    size_t bytes = 0;
};
// Called with the connection's number (0 for the mount's), the read's number
// on that connection and among all reads.
using PlanFn = std::function<Plan(int connection, int read_on_connection, int read)>;

std::string frame(const std::string &payload) {
    std::string f(16, '\0');
    uint32_t len = htonl(static_cast<uint32_t>(payload.size()));
    uint16_t code = htons(201);
    std::memcpy(&f[8], &len, 4);
    std::memcpy(&f[12], &code, 2);
    return f + payload;
}

std::string core_reply(uint32_t command, int32_t header_length = 0) {
    core_message m;
    core_build_request(&m, command);
    m.status = 0;
    std::memcpy(m.params + 4, &header_length, 4);
    return std::string(reinterpret_cast<const char *>(&m), sizeof m);
}

class ScriptedCore {
public:
    ScriptedCore(std::string image, PlanFn plan) : image_(std::move(image)), plan_(std::move(plan)) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t l = sizeof a;
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listen_, 8) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &l) != 0)
            throw std::runtime_error("scripted core: no listening socket");
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~ScriptedCore() {
        stopping_ = true;
        shutdown(listen_, SHUT_RDWR);
        acceptor_.join();
        {
            std::lock_guard<std::mutex> g(mu_);
            for (int c : clients_)
                shutdown(c, SHUT_RDWR);
        }
        for (auto &t : servers_)
            t.join();
        for (int c : clients_)
            ::close(c);
        ::close(listen_);
    }
    uint16_t port() const { return port_; }
    int connections() const { return connections_; }
    int reads() const { return reads_; }

private:
    void accept_loop() {
        for (;;) {
            int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0 || stopping_) {
                if (c >= 0)
                    ::close(c);
                return;
            }
            std::lock_guard<std::mutex> g(mu_);
            clients_.push_back(c);
            int n = connections_++;
            servers_.emplace_back([this, c, n] { serve(c, n); });
        }
    }

    bool skip_frame(int c) {
        uint8_t h[16];
        if (!recv_all(c, h, sizeof h))
            return false;
        uint32_t len;
        std::memcpy(&len, h + 8, 4);
        std::string payload(ntohl(len), '\0');
        return recv_all(c, payload.data(), payload.size());
    }

    void serve(int c, int connection) {
        // The whole handshake goes out at once; the worker reads it as it goes.
        std::string challenge(49, '\0');
        std::memcpy(&challenge[1], "NTLMSSP", 8);
        challenge[9] = 2;
        std::string header(4608, '\0');
        uint64_t bs = htole64(4096), size = htole64(image_.size());
        std::memcpy(&header[64], &bs, 8);
        std::memcpy(&header[72], &size, 8);
        std::string hello = frame(challenge) + frame(std::string(1, '\2')) + core_reply(CORE_CMD_MOUNT) +
                            core_reply(CORE_CMD_READ_METADATA, static_cast<int32_t>(header.size())) + header;
        core_message m;
        if (!send_all(c, hello.data(), hello.size()) || !skip_frame(c) || !skip_frame(c) || !recv_all(c, &m, sizeof m))
            return;
        uint32_t name_len;
        std::memcpy(&name_len, m.params + 4, 4);
        std::string name(be32toh(name_len), '\0');
        if (!recv_all(c, name.data(), name.size()) || !recv_all(c, &m, sizeof m))
            return;
        for (int on_connection = 0; recv_all(c, &m, sizeof m);) {
            uint32_t command = be32toh(m.command_be);
            uint64_t offset;
            uint32_t len;
            std::memcpy(&offset, m.params, 8);
            std::memcpy(&len, m.params + 8, 4);
            offset = le64toh(offset);
            len = le32toh(len);
            if (command == CORE_CMD_DATA_WRITE) {
                std::string sink(len, '\0');
                if (!recv_all(c, sink.data(), len))
                    return;
                continue;
            }
            if (command != CORE_CMD_DATA_READ)
                return;
            Plan p = plan_(connection, on_connection++, reads_++);
            std::string data(len, '\0');
            if (offset < image_.size())
                image_.copy(&data[0], len, offset);
            size_t n = p.kind == Plan::serve ? len : std::min<size_t>(p.bytes, len);
            if (!send_all(c, data.data(), n))
                return;
            if (p.kind == Plan::close) {
                shutdown(c, SHUT_RDWR);
                return;
            }
            if (p.kind == Plan::stall) {
                // Silent from now on; whatever the worker sends is read and dropped.
                char sink[4096];
                while (recv(c, sink, sizeof sink, 0) > 0) {
                }
                return;
            }
        }
    }

    std::string image_;
    PlanFn plan_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0}, reads_{0};
    std::mutex mu_;
    std::vector<int> clients_;
    std::vector<std::thread> servers_;
    std::thread acceptor_;
};

// A service with one mount of a core on PORT, served with TIMEOUT seconds.
struct Worker {
    std::unique_ptr<Service> svc;
    std::string name;

    Worker(uint16_t port, int timeout) {
        ServiceOptions o;
        o.devices = 1;
        o.connect_timeout = timeout;
        svc = std::make_unique<Service>(o);
        svc->start();
        MountArgs a;
        a.port = port;
        Reply m = svc->mount(a);
        if (m.type() != PACKET_MOUNT_RESPONSE)
            throw std::runtime_error("mount failed: " + m.error_message() + "\n" + svc->log().dump());
        name = m.mount_device().substr(5);
    }
    std::string driver_socket() const { return svc->sockets() + "/=kxvdisk=translator=driver=" + name; }
};

// Sizes on either side of the data buffer and of the relay's pieces and pipe.
const uint32_t kSizes[] = {4096, 131072, 1 << 20};

// The worker's time-out (seconds) where a test counts how many it waited:
// one is at least kTimeout, two at least twice that.
constexpr int kTimeout = 2;
constexpr double kOne = kTimeout - 0.1, kTwo = 2 * kTimeout - 0.1;

} // namespace

TEST(KxvdiskReadPath, RepliesOfEverySizeEqualTheImage) {
    KX_REQUIRE_FUSE();
    TempDir data;
    std::string image = random_bytes((6 << 20) + 1234, 21);
    write_file(data / "image", image);
    auto core = start_core(data / "image", data.path());
    Worker w(core->port(), 5);
    Driver d(w.driver_socket());
    struct Case {
        uint64_t offset;
        uint32_t len;
    };
    const Case cases[] = {{0, 0},           {0, 1},           {4095, 512},        {12345, 4096},   {0, 65535},
                          {1, 65536},       {65536, 65537},   {777, 131072},      {0, 262145},     {3, 1 << 20},
                          {4096, (1 << 20) + 4096},           {100, 3 << 20},     {image.size() - 1000, 8192}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.len));
        NbdReply r = d.read(c.offset, c.len);
        ASSERT_TRUE(r.replied);
        EXPECT_EQ(r.error, 0u);
        ASSERT_TRUE(r.whole);
        std::string want = c.offset < image.size() ? image.substr(c.offset, c.len) : "";
        want.resize(c.len, '\0'); // past the end of the volume: zeros
        EXPECT_TRUE(r.data == want);
    }
    // Several requests in flight, as readahead keeps them: answered one by
    // one, in order, each with its own handle and bytes.
    uint64_t off = 5000;
    std::vector<std::pair<uint64_t, uint32_t>> sent;
    for (int i = 0; i < 24; ++i) {
        uint32_t len = kSizes[i % 3] + static_cast<uint32_t>(i);
        d.request(1000 + i, off, len);
        sent.emplace_back(off, len);
        off = (off + len) % (5 << 20);
    }
    for (int i = 0; i < 24; ++i) {
        NbdReply r = d.reply(sent[i].second);
        ASSERT_TRUE(r.replied && r.whole) << i;
        EXPECT_EQ(r.handle, 1000u + i);
        EXPECT_TRUE(r.data == image.substr(sent[i].first, sent[i].second)) << i;
    }
    EXPECT_EQ(w.svc->log().count("<warning> translator"), 0u) << w.svc->log().dump();
}

TEST(KxvdiskReadPath, CoreStoppingMidReplyCostsOneTimeOutAndTheRestComesAnew) {
    KX_REQUIRE_FUSE();
    std::string image = random_bytes(4 << 20, 22);
    for (Plan::Kind kind : {Plan::stall, Plan::close}) {
        SCOPED_TRACE(kind == Plan::stall ? "falls silent" : "closes");
        // Read 2i (of size kSizes[i]) stops half-way; read 2i + 1 is its rest,
        // fetched over a new connection, and served.
        ScriptedCore core(image, [kind](int, int, int read) {
            return read % 2 ? Plan{} : Plan{kind, kSizes[read / 2] / 2};
        });
        Worker w(core.port(), kTimeout);
        Driver d(w.driver_socket());
        for (uint32_t len : kSizes) {
            SCOPED_TRACE(len);
            int before = core.connections();
            auto t0 = clock_type::now();
            NbdReply r = d.read(len + 333, len);
            double took = seconds_since(t0);
            ASSERT_TRUE(r.replied);
            EXPECT_EQ(r.error, 0u);
            ASSERT_TRUE(r.whole);
            EXPECT_TRUE(r.data == image.substr(len + 333, len));
            EXPECT_EQ(core.connections(), before + 1);
            if (kind == Plan::stall) {
                EXPECT_GE(took, kOne);
                EXPECT_LT(took, kTwo); // one time-out, not one per piece
            }
        }
        EXPECT_TRUE(w.svc->log().wait_for("<warning> translator: nbd handler: failed to read data from core"));
    }
}

TEST(KxvdiskReadPath, CoreFallingSilentBeforeTheReplyAnswersError4InOneTimeOut) {
    KX_REQUIRE_FUSE();
    std::string image = random_bytes(4 << 20, 23);
    // Every other read gets no byte at all; the connection stays open.
    ScriptedCore core(image, [](int, int, int read) { return read % 2 ? Plan{} : Plan{Plan::stall, 0}; });
    Worker w(core.port(), kTimeout);
    Driver d(w.driver_socket());
    for (uint32_t len : kSizes) {
        SCOPED_TRACE(len);
        int before = core.connections();
        auto t0 = clock_type::now();
        NbdReply r = d.read(len, len);
        double took = seconds_since(t0);
        ASSERT_TRUE(r.replied);
        EXPECT_EQ(r.error, 4u);
        EXPECT_GE(took, kOne);
        EXPECT_LT(took, kTwo);
        // That connection is given up: the next read is served over a new one.
        r = d.read(len, len);
        ASSERT_TRUE(r.replied && r.whole);
        EXPECT_EQ(r.error, 0u);
        EXPECT_TRUE(r.data == image.substr(len, len));
        EXPECT_EQ(core.connections(), before + 1);
    }
    EXPECT_TRUE(w.svc->log().wait_for(
        "<warning> translator: nbd handler: failed to select data for reading from core result=0"));
    EXPECT_EQ(w.svc->log().count("<warning> translator: nbd handler: failed to read data from core"), 0u);
}

TEST(KxvdiskReadPath, IdleConnectionClosedByTheCoreIsReplacedUnseen) {
    KX_REQUIRE_FUSE();
    std::string image = random_bytes(4 << 20, 24);
    // Every read is served whole, then the core closes that connection: the
    // next read finds it closed before a byte of its reply arrives.
    ScriptedCore core(image, [](int, int, int) { return Plan{Plan::close, SIZE_MAX}; });
    Worker w(core.port(), 5);
    Driver d(w.driver_socket());
    int reads = 0;
    for (int round = 0; round < 2; ++round) {
        for (uint32_t len : kSizes) {
            SCOPED_TRACE(len);
            NbdReply r = d.read(3 * len, len);
            ++reads;
            ASSERT_TRUE(r.replied);
            EXPECT_EQ(r.error, 0u);
            ASSERT_TRUE(r.whole);
            EXPECT_TRUE(r.data == image.substr(3 * len, len));
            EXPECT_EQ(core.connections(), reads); // the mount's, then one for each later read
        }
    }
    EXPECT_EQ(core.reads(), reads);
    EXPECT_EQ(w.svc->log().count("<warning> translator"), 0u) << w.svc->log().dump();
}

TEST(KxvdiskReadPath, IdleConnectionClosedAndReconnectionRefusedAnswersError2) {
    KX_REQUIRE_FUSE();
    TempDir data;
    std::string image = random_bytes(4 << 20, 25);
    write_file(data / "image", image);
    auto core = start_core(data / "image", data.path(), {"--drop-after", "1", "--refuse-after-drop", "1"});
    Worker w(core->port(), 5);
    Driver d(w.driver_socket());
    NbdReply r = d.read(0, 4096);
    ASSERT_TRUE(r.replied && r.whole);
    ASSERT_TRUE(wait_for([&] { return core->events().find("close connection=1") != std::string::npos; },
                         std::chrono::seconds(5)));
    r = d.read(1 << 20, 131072);
    ASSERT_TRUE(r.replied);
    EXPECT_EQ(r.error, 2u);
    EXPECT_TRUE(w.svc->log().wait_for(
        "<warning> translator: nbd handler: failed to send request to core. Connection lost."));
    // The stream is in step, and the next read connects again.
    r = d.read(1 << 20, 131072);
    ASSERT_TRUE(r.replied && r.whole);
    EXPECT_TRUE(r.data == image.substr(1 << 20, 131072));
}

TEST(KxvdiskReadPath, CoreClosingOnEveryReadAnswersError5AfterOneNewConnection) {
    KX_REQUIRE_FUSE();
    std::string image = random_bytes(4 << 20, 26);
    std::atomic<bool> serve{false};
    ScriptedCore core(image, [&](int, int, int) { return serve ? Plan{} : Plan{Plan::close, 0}; });
    Worker w(core.port(), 5);
    Driver d(w.driver_socket());
    for (uint32_t len : kSizes) {
        SCOPED_TRACE(len);
        serve = false;
        int before = core.connections();
        NbdReply r = d.read(len, len);
        ASSERT_TRUE(r.replied);
        EXPECT_EQ(r.error, 5u);
        // The connection it had may have been closed while idle: one new one
        // was tried, and it failed the same way.
        EXPECT_EQ(core.connections(), before + 1);
        serve = true;
        r = d.read(len, len);
        ASSERT_TRUE(r.replied && r.whole);
        EXPECT_TRUE(r.data == image.substr(len, len));
    }
    EXPECT_TRUE(w.svc->log().wait_for("<warning> translator: nbd handler: failed to read data from core"));
}

TEST(KxvdiskReadPath, ResumedReplyStoppingTooEndsTheStreamWithoutWrongBytes) {
    KX_REQUIRE_FUSE();
    std::string image = random_bytes(4 << 20, 27);
    std::atomic<bool> serve{false};
    std::atomic<uint32_t> len_now{0};
    // Every reply stops after a quarter of the request: the first, and the
    // one that was to bring the rest.
    ScriptedCore core(image, [&](int, int, int) { return serve ? Plan{} : Plan{Plan::stall, len_now / 4}; });
    Worker w(core.port(), kTimeout);
    for (uint32_t len : kSizes) {
        SCOPED_TRACE(len);
        serve = false;
        len_now = len;
        {
            Driver d(w.driver_socket());
            auto t0 = clock_type::now();
            NbdReply r = d.read(777, len);
            double took = seconds_since(t0);
            ASSERT_TRUE(r.replied);
            EXPECT_EQ(r.error, 0u); // the success reply went out with the first piece
            EXPECT_FALSE(r.whole);
            EXPECT_EQ(r.data.size(), len / 2);
            EXPECT_TRUE(r.data == image.substr(777, r.data.size()));
            EXPECT_TRUE(d.closed_by_worker());
            EXPECT_GE(took, kTwo); // one time-out for the reply, one for its rest
            EXPECT_LT(took, kTwo + kTimeout);
        }
        // The worker serves the next connection of the driver.
        serve = true;
        Driver d(w.driver_socket());
        NbdReply r = d.read(len, len);
        ASSERT_TRUE(r.replied && r.whole);
        EXPECT_TRUE(r.data == image.substr(len, len));
    }
}

TEST(KxvdiskReadPath, DriverLeavingMidReplyLeavesNothingBehind) {
    KX_REQUIRE_FUSE();
    TempDir data;
    std::string image = random_bytes(24 << 20, 28);
    write_file(data / "image", image);
    auto core = start_core(data / "image", data.path());
    Worker w(core->port(), 5);
    for (uint32_t len : {131072u, 1u << 20, 20u << 20}) {
        SCOPED_TRACE(len);
        {
            // The reply header and a few bytes, then the driver is gone.
            Driver d(w.driver_socket());
            d.request(1, 4096, len);
            d.reply(16);
        }
        // Whatever of that reply was on its way is not taken for the next one.
        Driver d(w.driver_socket());
        for (uint64_t off : {0, 3333}) {
            NbdReply r = d.read(off, len);
            ASSERT_TRUE(r.replied && r.whole);
            EXPECT_TRUE(r.data == image.substr(off, len));
        }
    }
}
