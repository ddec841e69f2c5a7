// kxvdisk against clients and workers that misbehave: idle, slow and silent
// peers delay nobody else, a dead worker is replaced on its device node, a
// worker asked to mount twice answers at once, and header-only packets are
// served by their type.
#include "harness.h"

#include <arpa/inet.h>
#include <linux/nbd.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

using namespace kxtest;
using namespace kxvdtest;
using clk = std::chrono::steady_clock;

namespace {

std::vector<uint8_t> header(uint64_t len, uint16_t type) {
    std::vector<uint8_t> h(PACKET_HEADER_SIZE);
    std::memcpy(h.data(), &len, 8);
    std::memcpy(h.data() + 8, &type, 2);
    return h;
}

// One request with a bound of its own: what a client waiting at most
// TIMEOUT sees. An empty reply when nothing whole arrived in time.
Reply bounded_request(const std::string &path, const std::vector<uint8_t> &packet, std::chrono::seconds timeout) {
    Reply r;
    int s = connect_unix(path);
    if (s < 0)
        return r;
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (send(s, packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size())) {
        r.bytes.resize(PACKET_MAX_SIZE);
        size_t got = 0;
        r.ok = read_packet(s, r.bytes.data(), r.bytes.size(), &got) == PACKET_READ_OK;
        r.bytes.resize(got);
    }
    close(s);
    return r;
}

double seconds_since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

// A TCP port that takes connections and never says a word: a core server
// that has hung after accepting.
class SilentCore {
public:
    SilentCore() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            throw std::runtime_error("silent core");
        port_ = ntohs(a.sin_port);
    }
    ~SilentCore() { close(fd_); }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// The worker process of DEVICE ("nbd0"), found by its process name.
pid_t worker_of(Service &svc, const std::string &device) {
    for (pid_t p : Service::children(svc.pid())) {
        std::ifstream f("/proc/" + std::to_string(p) + "/cmdline");
        std::string name;
        std::getline(f, name, '\0');
        if (name == "kxvdisk-translator-" + device)
            return p;
    }
    return -1;
}

} // namespace

TEST(KxvdiskRobustness, IdleSlowAndSilentPeersDelayNobodyElse) {
    KX_REQUIRE_FUSE();
    TempDir data;
    std::string pattern = random_bytes(1 << 20, 31);
    write_file(data / "image", pattern);
    Service svc;
    auto core = start_core(data / "image", svc.dir().path());
    svc.start();
    const std::string ext = svc.extern_socket();

    // Idle connections on the service and on both workers' own sockets, and
    // one that declares a whole packet and sends nothing more of it.
    std::vector<int> idle;
    for (int i = 0; i < 4; ++i)
        idle.push_back(connect_unix(ext));
    for (const char *dev : {"nbd0", "nbd1"})
        idle.push_back(connect_unix(svc.sockets() + "/=kxvdisk=translator=intern=" + dev));
    int promise = connect_unix(ext);
    auto big = header(PACKET_MAX_SIZE, PACKET_MOUNT_REQUEST);
    ASSERT_EQ(send(promise, big.data(), big.size(), MSG_NOSIGNAL), 10);
    for (int s : idle)
        ASSERT_GE(s, 0);

    // A slow client: its list request, one byte at a time.
    std::atomic<bool> slow_done{false};
    Reply slow_reply;
    std::thread slow([&] {
        int s = connect_unix(ext);
        auto pkt = list_packet();
        for (uint8_t b : pkt) {
            (void)!send(s, &b, 1, MSG_NOSIGNAL);
            usleep(200000);
        }
        slow_reply.bytes.resize(PACKET_MAX_SIZE);
        size_t got = 0;
        slow_reply.ok = read_packet(s, slow_reply.bytes.data(), slow_reply.bytes.size(), &got) == PACKET_READ_OK;
        slow_reply.bytes.resize(got);
        close(s);
        slow_done = true;
    });

    // A mount with the core that answers: the workers are not held by the
    // idle connections on their sockets.
    MountArgs a;
    a.port = core->port();
    auto t0 = clk::now();
    Reply m = bounded_request(ext, mount_packet(a), std::chrono::seconds(8));
    ASSERT_EQ(m.type(), PACKET_MOUNT_RESPONSE) << svc.log().dump();
    EXPECT_LT(seconds_since(t0), 6.0);

    // A mount whose core never answers holds its worker for the connect
    // time-out; the service meanwhile answers everyone else at once.
    SilentCore silent;
    MountArgs hung = a;
    hung.port = silent.port();
    hung.mount_point = "/mnt/hung";
    Reply hung_reply;
    std::thread mounting([&] { hung_reply = bounded_request(ext, mount_packet(hung), std::chrono::seconds(30)); });
    usleep(300000);
    for (int i = 0; i < 3; ++i) {
        t0 = clk::now();
        Reply l = bounded_request(ext, list_packet(), std::chrono::seconds(3));
        ASSERT_EQ(l.type(), PACKET_LIST_RESPONSE) << i;
        EXPECT_LT(seconds_since(t0), 1.0) << i;
        t0 = clk::now();
        Reply v = bounded_request(ext, mount_point_packet(PACKET_VOLUME_INFO_REQUEST, a.mount_point),
                                  std::chrono::seconds(3));
        ASSERT_EQ(v.type(), PACKET_VOLUME_INFO_RESPONSE) << i;
        EXPECT_LT(seconds_since(t0), 1.0) << i;
    }
    mounting.join();
    EXPECT_EQ(hung_reply.error(), 0xF00Bu) << svc.log().dump();
    slow.join();
    EXPECT_EQ(slow_reply.type(), PACKET_LIST_RESPONSE);

    // The data path went on all the while.
    Reply l = svc.list();
    ASSERT_EQ(get_list_count(l.bytes.data()), 1u);
    std::string dev = str(get_mount_pair_by_index(l.bytes.data(), 0).device).substr(5);
    auto rd = svc.nbd().raw(dev, NBD_CMD_READ, 65536, 4096);
    ASSERT_TRUE(rd.replied);
    EXPECT_TRUE(rd.data == pattern.substr(65536, 4096));

    // The silent packet is given up after its deadline: the connection is
    // closed without a reply.
    timeval tv{20, 0};
    setsockopt(promise, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    EXPECT_EQ(read(promise, &c, 1), 0);
    EXPECT_TRUE(svc.log().wait_for("<error> dispatcher: error reading body from socket "));
    close(promise);
    for (int s : idle)
        close(s);
    ASSERT_EQ(svc.umount(a.mount_point).type(), PACKET_UMOUNT_RESPONSE);
    EXPECT_EQ(svc.stop(), 0);
}

TEST(KxvdiskRobustness, ClientThatDoesNotReadItsModifiedBlocksHoldsNobody) {
    KX_REQUIRE_FUSE();
    TempDir data;
    write_file(data / "image", random_bytes(1 << 20, 32));
    Service svc;
    auto core = start_core(data / "image", svc.dir().path(), {"--modified-count", "200000"});
    svc.start();
    MountArgs a;
    a.port = core->port();
    a.flags = 0x4;
    ASSERT_EQ(svc.mount(a).type(), PACKET_MOUNT_RESPONSE) << svc.log().dump();
    // 3.2 MB of records that nobody reads.
    int s = connect_unix(svc.extern_socket());
    auto pkt = modified_blocks_packet(a.mount_point, 200000, false);
    ASSERT_EQ(send(s, pkt.data(), pkt.size(), MSG_NOSIGNAL), static_cast<ssize_t>(pkt.size()));
    usleep(500000);
    auto t0 = clk::now();
    Reply l = bounded_request(svc.extern_socket(), list_packet(), std::chrono::seconds(3));
    EXPECT_EQ(l.type(), PACKET_LIST_RESPONSE);
    EXPECT_LT(seconds_since(t0), 1.0);
    close(s);
    ASSERT_EQ(svc.umount(a.mount_point).type(), PACKET_UMOUNT_RESPONSE) << svc.log().dump();
    EXPECT_EQ(svc.stop(), 0);
}

TEST(KxvdiskRobustness, DeadWorkerIsReplacedOnItsDeviceNode) {
    KX_REQUIRE_FUSE();
    TempDir data;
    std::string pattern = random_bytes(1 << 20, 33);
    write_file(data / "image", pattern);
    Service svc;
    auto core = start_core(data / "image", svc.dir().path());
    svc.start();
    MountArgs a;
    a.port = core->port();
    Reply m = svc.mount(a);
    ASSERT_EQ(m.type(), PACKET_MOUNT_RESPONSE);
    std::string dev = m.mount_device().substr(5);
    pid_t victim = worker_of(svc, dev);
    ASSERT_GT(victim, 0);

    ASSERT_EQ(kill(victim, SIGKILL), 0);
    ASSERT_TRUE(svc.log().wait_for("<warning> dispatcher: translator worker pid=" + std::to_string(victim) +
                                   " for device /dev/" + dev + " ended"))
        << svc.log().dump();
    ASSERT_TRUE(wait_for([&] { pid_t w = worker_of(svc, dev); return w > 0 && w != victim; },
                         std::chrono::seconds(15)))
        << svc.log().dump();
    EXPECT_TRUE(svc.log().wait_for("<info> dispatcher: translator worker pid=" + std::to_string(worker_of(svc, dev)) +
                                   " started for device /dev/" + dev));
    EXPECT_FALSE(svc.nbd().status(dev).serving);
    EXPECT_EQ(get_list_count(svc.list().bytes.data()), 0u);
    EXPECT_EQ(svc.umount(a.mount_point).error(), 0xF006u);

    // The mount point mounts again, on the same device node, and serves.
    Reply again = svc.mount(a);
    ASSERT_EQ(again.type(), PACKET_MOUNT_RESPONSE) << svc.log().dump();
    EXPECT_EQ(again.mount_device(), "/dev/" + dev);
    auto rd = svc.nbd().raw(dev, NBD_CMD_READ, 4096, 8192);
    ASSERT_TRUE(rd.replied);
    EXPECT_TRUE(rd.data == pattern.substr(4096, 8192));

    // An idle worker that dies is replaced as well; both serve a mount.
    std::string other = dev == "nbd0" ? "nbd1" : "nbd0";
    pid_t idle = worker_of(svc, other);
    ASSERT_GT(idle, 0);
    ASSERT_EQ(kill(idle, SIGKILL), 0);
    ASSERT_TRUE(wait_for([&] { pid_t w = worker_of(svc, other); return w > 0 && w != idle; },
                         std::chrono::seconds(15)));
    MountArgs b = a;
    b.mount_point = "/mnt/second";
    Reply second = svc.mount(b);
    ASSERT_EQ(second.type(), PACKET_MOUNT_RESPONSE) << svc.log().dump();
    EXPECT_EQ(second.mount_device(), "/dev/" + other);
    EXPECT_EQ(Service::children(svc.pid()).size(), 2u);
    ASSERT_EQ(svc.umount(a.mount_point).type(), PACKET_UMOUNT_RESPONSE);
    ASSERT_EQ(svc.umount(b.mount_point).type(), PACKET_UMOUNT_RESPONSE);
    EXPECT_EQ(svc.stop(), 0);
}

TEST(KxvdiskRobustness, MountRequestToAMountedWorkerIsRefusedAtOnce) {
    KX_REQUIRE_FUSE();
    TempDir data;
    std::string pattern = random_bytes(1 << 20, 34);
    write_file(data / "image", pattern);
    Service svc;
    auto core = start_core(data / "image", svc.dir().path());
    svc.start();
    MountArgs a;
    a.port = core->port();
    Reply m = svc.mount(a);
    ASSERT_EQ(m.type(), PACKET_MOUNT_RESPONSE);
    std::string dev = m.mount_device().substr(5);
    std::string worker = svc.sockets() + "/=kxvdisk=translator=intern=" + dev;

    MountArgs twice = a;
    twice.mount_point = "/mnt/twice";
    Reply r = bounded_request(worker, mount_packet(twice), std::chrono::seconds(5));
    ASSERT_TRUE(r.ok) << svc.log().dump();
    EXPECT_EQ(r.error(), 0xF00Du);
    EXPECT_EQ(r.error_message(), "translator: error driver init");
    // The first mount still serves, and unmounts through the service.
    auto rd = svc.nbd().raw(dev, NBD_CMD_READ, 0, 4096);
    ASSERT_TRUE(rd.replied);
    EXPECT_TRUE(rd.data == pattern.substr(0, 4096));
    Reply u = bounded_request(svc.extern_socket(), umount_packet(a.mount_point), std::chrono::seconds(15));
    EXPECT_EQ(u.type(), PACKET_UMOUNT_RESPONSE) << svc.log().dump();
    EXPECT_EQ(bounded_request(svc.extern_socket(), list_packet(), std::chrono::seconds(3)).type(),
              PACKET_LIST_RESPONSE);
    EXPECT_EQ(svc.stop(), 0);
}

TEST(KxvdiskRobustness, HeaderOnlyPacketsAreServedByTheirType) {
    KX_REQUIRE_FUSE();
    Service svc;
    svc.start();
    for (uint64_t len = 0; len <= PACKET_HEADER_SIZE; ++len) {
        SCOPED_TRACE(len);
        Reply l = bounded_request(svc.extern_socket(), header(len, PACKET_LIST_REQUEST), std::chrono::seconds(5));
        ASSERT_EQ(l.type(), PACKET_LIST_RESPONSE);
        EXPECT_EQ(l.bytes.size(), 12u);
        EXPECT_EQ(get_list_count(l.bytes.data()), 0u);
        EXPECT_EQ(bounded_request(svc.extern_socket(), header(len, PACKET_MOUNT_REQUEST), std::chrono::seconds(5))
                      .error(),
                  0xF011u);
        EXPECT_EQ(bounded_request(svc.extern_socket(), header(len, PACKET_SHUTDOWN_RESPONSE), std::chrono::seconds(5))
                      .error(),
                  0xF003u);
        std::string worker = svc.sockets() + "/=kxvdisk=translator=intern=nbd0";
        EXPECT_EQ(bounded_request(worker, header(len, PACKET_WAIT_NBD_SHUTDOWN_REQUEST), std::chrono::seconds(5))
                      .type(),
                  PACKET_WAIT_NBD_SHUTDOWN_RESPONSE);
        EXPECT_EQ(bounded_request(worker, header(len, PACKET_LIST_REQUEST), std::chrono::seconds(5)).error(), 0xF003u);
    }
    EXPECT_FALSE(svc.log().contains("<error> dispatcher: error reading header from socket "));
    EXPECT_EQ(svc.stop(), 0);
}

TEST(KxvdiskRobustness, ClientReadingItsModifiedBlocksSlowlyHoldsTheWorkerOnlyBriefly) {
    KX_REQUIRE_FUSE();
    TempDir data;
    std::string pattern = random_bytes(1 << 20, 35);
    write_file(data / "image", pattern);
    Service svc;
    auto core = start_core(data / "image", svc.dir().path(), {"--modified-count", "200000"});
    svc.start();
    MountArgs a;
    a.port = core->port();
    a.flags = 0x4;
    Reply m = svc.mount(a);
    ASSERT_EQ(m.type(), PACKET_MOUNT_RESPONSE) << svc.log().dump();
    std::string dev = m.mount_device().substr(5);
    pid_t worker = worker_of(svc, dev);
    // A client that takes its records a trickle at a time, never quite
    // stopping: without a bound on the whole it would hold the worker for hours.
    int s = connect_unix(svc.extern_socket());
    auto pkt = modified_blocks_packet(a.mount_point, 200000, false);
    ASSERT_EQ(send(s, pkt.data(), pkt.size(), MSG_NOSIGNAL), static_cast<ssize_t>(pkt.size()));
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        char b[256];
        while (!stop && recv(s, b, sizeof b, MSG_DONTWAIT) != 0)
            usleep(200000);
    });
    usleep(500000);
    // The device is served again once the trickle is cut off, and the
    // mount point unmounts.
    auto t0 = clk::now();
    auto reading = std::async(std::launch::async, [&] { return svc.nbd().raw(dev, NBD_CMD_READ, 4096, 4096); });
    bool in_time = reading.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    stop = true; // lets a worker still held go
    auto rd = reading.get();
    trickle.join();
    close(s);
    EXPECT_TRUE(in_time) << "the read waited " << seconds_since(t0) << " s";
    ASSERT_TRUE(rd.replied);
    EXPECT_EQ(rd.error, 0u);
    EXPECT_TRUE(rd.data == pattern.substr(4096, 4096));
    Reply u = bounded_request(svc.extern_socket(), umount_packet(a.mount_point), std::chrono::seconds(10));
    EXPECT_EQ(u.type(), PACKET_UMOUNT_RESPONSE) << svc.log().dump();
    EXPECT_TRUE(svc.log().contains("<error> dispatcher: unable to write blocks to agent"));
    EXPECT_FALSE(svc.log().contains("does not answer; killing it"));
    EXPECT_EQ(worker_of(svc, dev), worker);
    EXPECT_EQ(svc.stop(), 0);
}

TEST(KxvdiskRobustness, ClientTakingItsModifiedBlocksAtAModestPaceGetsThemAll) {
    KX_REQUIRE_FUSE();
    TempDir data;
    write_file(data / "image", random_bytes(1 << 20, 38));
    Service svc;
    auto core = start_core(data / "image", svc.dir().path(), {"--modified-count", "80000"});
    svc.start();
    MountArgs a;
    a.port = core->port();
    a.flags = 0x4;
    ASSERT_EQ(svc.mount(a).type(), PACKET_MOUNT_RESPONSE) << svc.log().dump();
    // 1.3 MB taken at about 100 KB/s, slower than the service relays them:
    // a client that works on its records as they come.
    int s = connect_unix(svc.extern_socket());
    auto pkt = modified_blocks_packet(a.mount_point, 80000, false);
    ASSERT_EQ(send(s, pkt.data(), pkt.size(), MSG_NOSIGNAL), static_cast<ssize_t>(pkt.size()));
    timeval tv{20, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    size_t got = 0;
    char buf[2048];
    for (ssize_t n; (n = recv(s, buf, sizeof buf, 0)) > 0; usleep(20000))
        got += static_cast<size_t>(n);
    close(s);
    EXPECT_EQ(got, 4u + 80000u * 16u) << svc.log().dump();
    ASSERT_EQ(svc.umount(a.mount_point).type(), PACKET_UMOUNT_RESPONSE);
    EXPECT_EQ(svc.stop(), 0);
}

TEST(KxvdiskRobustness, RequestsForAWorkerBusyWithAnotherClientWaitTheirTurn) {
    KX_REQUIRE_FUSE();
    TempDir data;
    write_file(data / "image", random_bytes(1 << 20, 39));
    ServiceOptions o;
    o.connect_timeout = 1;
    Service svc(o);
    auto core = start_core(data / "image", svc.dir().path(), {"--modified-count", "140000"});
    svc.start();
    MountArgs a;
    a.port = core->port();
    a.flags = 0x4;
    ASSERT_EQ(svc.mount(a).type(), PACKET_MOUNT_RESPONSE) << svc.log().dump();
    const size_t whole = 4 + 140000 * 16;
    // One client takes a long list steadily, at about 60 KB/s: its worker is
    // busy with it for half a minute, longer than it may take for one answer.
    auto first = std::async(std::launch::async, [&] {
        int s = connect_unix(svc.extern_socket());
        auto pkt = modified_blocks_packet(a.mount_point, 140000, false);
        (void)!send(s, pkt.data(), pkt.size(), MSG_NOSIGNAL);
        timeval tv{40, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        size_t got = 0;
        char buf[1600];
        for (ssize_t n; (n = recv(s, buf, sizeof buf, 0)) > 0; usleep(20000))
            got += static_cast<size_t>(n);
        close(s);
        return got;
    });
    usleep(500000);
    // Another asks for the list from the start meanwhile: it is served once
    // the worker is free, and the worker is not taken for stuck.
    std::string second = svc.request_stream(modified_blocks_packet(a.mount_point, 140000, true));
    EXPECT_EQ(first.get(), whole) << svc.log().dump();
    EXPECT_EQ(second.size(), whole) << svc.log().dump();
    EXPECT_FALSE(svc.log().contains("does not answer; killing it"));
    EXPECT_EQ(svc.umount(a.mount_point).type(), PACKET_UMOUNT_RESPONSE) << svc.log().dump();
    EXPECT_EQ(svc.stop(), 0);
}

TEST(KxvdiskRobustness, MountArrivingAsAnUnmountEndsGetsADeviceThatServes) {
    KX_REQUIRE_FUSE();
    TempDir data;
    std::string pattern = random_bytes(1 << 20, 36);
    write_file(data / "image", pattern);
    ServiceOptions o;
    o.devices = 1;
    Service svc(o);
    auto core = start_core(data / "image", svc.dir().path());
    svc.start();
    MountArgs a;
    a.port = core->port();
    ASSERT_EQ(svc.mount(a).type(), PACKET_MOUNT_RESPONSE) << svc.log().dump();
    // Two unmounts of it at once, and a mount of another point the moment its
    // device has stopped, while the unmount is still finishing.
    Reply u1, u2;
    std::thread first([&] { u1 = svc.umount(a.mount_point); });
    std::thread second([&] {
        usleep(20000);
        u2 = svc.umount(a.mount_point);
    });
    ASSERT_TRUE(wait_for([&] { return !svc.nbd().status("nbd0").started; }, std::chrono::seconds(10),
                         std::chrono::milliseconds(1)));
    MountArgs b = a;
    b.mount_point = "/mnt/next";
    Reply mb = svc.mount(b);
    first.join();
    second.join();
    EXPECT_TRUE(u1.type() == PACKET_UMOUNT_RESPONSE || u2.type() == PACKET_UMOUNT_RESPONSE);
    if (mb.type() != PACKET_MOUNT_RESPONSE) {
        // Refused while the worker was still busy: it is free once the unmount is answered.
        EXPECT_EQ(mb.error(), 0xF005u);
        mb = svc.mount(b);
    }
    ASSERT_EQ(mb.type(), PACKET_MOUNT_RESPONSE) << svc.log().dump();
    // The new mount stays: it serves after the unmount's waits are long over,
    // is listed, and unmounts.
    sleep(7);
    Reply l = svc.list();
    ASSERT_EQ(get_list_count(l.bytes.data()), 1u) << svc.log().dump();
    EXPECT_EQ(str(get_mount_pair_by_index(l.bytes.data(), 0).mount_point), b.mount_point);
    auto rd = svc.nbd().raw("nbd0", NBD_CMD_READ, 0, 4096);
    ASSERT_TRUE(rd.replied);
    EXPECT_TRUE(rd.data == pattern.substr(0, 4096));
    EXPECT_EQ(svc.umount(b.mount_point).type(), PACKET_UMOUNT_RESPONSE) << svc.log().dump();
    EXPECT_EQ(svc.stop(), 0);
}

TEST(KxvdiskRobustness, MountPointOfADeviceThatStoppedCannotUnmountTheNextMount) {
    KX_REQUIRE_FUSE();
    TempDir data;
    std::string pattern = random_bytes(1 << 20, 37);
    write_file(data / "image", pattern);
    // The size follows the pid file late: the next mount takes that long.
    ServiceOptions o;
    o.devices = 1;
    o.nbd_size_delay_ms = 1500;
    Service svc(o);
    auto core = start_core(data / "image", svc.dir().path());
    svc.start();
    MountArgs a;
    a.port = core->port();
    ASSERT_EQ(svc.mount(a).type(), PACKET_MOUNT_RESPONSE) << svc.log().dump();
    // Its device stops on its own; nobody unmounts it.
    svc.nbd().disconnect("nbd0");
    ASSERT_TRUE(wait_for([&] { return get_list_count(svc.list().bytes.data()) == 0; }, std::chrono::seconds(5)));
    ASSERT_TRUE(wait_for([&] { return !svc.nbd().status("nbd0").started; }, std::chrono::seconds(5)));
    // Another mount point takes the worker; the old one is unmounted meanwhile.
    MountArgs b = a;
    b.mount_point = "/mnt/next";
    Reply mb;
    const std::string arrived = "<info> translator: Recieved mount request";
    size_t before = svc.log().count(arrived);
    std::thread mounting([&] { mb = svc.mount(b); });
    wait_for([&] { return svc.log().count(arrived) > before; }, std::chrono::seconds(5));
    Reply ua = svc.umount(a.mount_point);
    mounting.join();
    ASSERT_EQ(mb.type(), PACKET_MOUNT_RESPONSE) << svc.log().dump();
    EXPECT_EQ(ua.error(), 0xF006u);
    sleep(1);
    Reply l = svc.list();
    ASSERT_EQ(get_list_count(l.bytes.data()), 1u) << svc.log().dump();
    auto rd = svc.nbd().raw("nbd0", NBD_CMD_READ, 0, 4096);
    ASSERT_TRUE(rd.replied);
    EXPECT_TRUE(rd.data == pattern.substr(0, 4096));
    EXPECT_EQ(svc.umount(b.mount_point).type(), PACKET_UMOUNT_RESPONSE) << svc.log().dump();
    EXPECT_EQ(svc.stop(), 0);
}

TEST(KxvdiskRobustness, FloodOfIdleConnectionsTakesNoPlaceOfAClientSendingItsRequest) {
    KX_REQUIRE_FUSE();
    Service svc;
    svc.start();
    // Connections that say nothing, opened as fast as the service takes them.
    struct Flood {
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        void end() {
            stop = true;
            for (auto &t : threads)
                if (t.joinable())
                    t.join();
        }
        ~Flood() { end(); }
    } flood;
    for (int t = 0; t < 3; ++t)
        flood.threads.emplace_back([&] {
            std::vector<int> fds;
            while (!flood.stop) {
                int s = connect_unix(svc.extern_socket());
                if (s >= 0)
                    fds.push_back(s);
                if (fds.size() > 100) {
                    for (int f : fds)
                        close(f);
                    fds.clear();
                }
            }
            for (int f : fds)
                close(f);
        });
    usleep(300000);
    // A client whose request arrives in two parts is served all the same.
    int served = 0;
    for (int i = 0; i < 5; ++i) {
        int s = -1;
        wait_for([&] { return (s = connect_unix(svc.extern_socket())) >= 0; }, std::chrono::seconds(5),
                 std::chrono::milliseconds(1));
        ASSERT_GE(s, 0) << strerror(errno);
        auto pkt = list_packet();
        ASSERT_EQ(send(s, pkt.data(), 4, MSG_NOSIGNAL), 4);
        usleep(50000);
        // Fails once the service has dropped the connection.
        bool sent = send(s, pkt.data() + 4, pkt.size() - 4, MSG_NOSIGNAL) == static_cast<ssize_t>(pkt.size() - 4);
        timeval tv{5, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        uint8_t reply[PACKET_MAX_SIZE];
        size_t got = 0;
        if (sent && read_packet(s, reply, sizeof reply, &got) == PACKET_READ_OK &&
            get_packet_type(reply) == PACKET_LIST_RESPONSE)
            ++served;
        close(s);
    }
    flood.end();
    EXPECT_EQ(served, 5);
    EXPECT_EQ(svc.list().type(), PACKET_LIST_RESPONSE);
    EXPECT_EQ(svc.stop(), 0);
}
