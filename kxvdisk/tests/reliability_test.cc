// kxvdisk under hostile or careless clients, stop signals mid-request and
// long runs of mounts: it keeps serving, and leaks neither descriptors nor
// processes.
#include "harness.h"

#include <linux/nbd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

using namespace kxtest;
using namespace kxvdtest;

namespace {

// Packs the length and type as given, unchecked, so a test can declare a length that disagrees
// with what it sends. The length counts the header itself: a 60-byte packet is these 10 bytes and
// 50 more.
std::vector<uint8_t> header(uint64_t len, uint16_t type) {
    std::vector<uint8_t> h(PACKET_HEADER_SIZE);
    std::memcpy(h.data(), &len, 8);
    std::memcpy(h.data() + 8, &type, 2);
    return h;
}

// Writes BYTES to PATH and returns whatever comes back before the close.
std::string poke(const std::string &path, const std::vector<uint8_t> &bytes, bool half_close = true) {
    // A failed connect yields a text of its own, so a check for an empty reply cannot take it for
    // a silent close.
    int s = connect_unix(path);
    if (s < 0)
        return "<no connection>";
    // Bounds each read below. The loop ends on a close, an error or this time-out alike, and what
    // arrived until then is returned.
    timeval tv{20, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The service may close before it has taken everything, so the result is ignored, and
    // MSG_NOSIGNAL keeps a broken pipe from killing the test process.
    if (!bytes.empty())
        (void)!send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Ends the sending side only: the service sees end of file in a truncated packet instead of
    // waiting for the rest, and its reply can still come back.
    if (half_close)
        shutdown(s, SHUT_WR);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(s, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    close(s);
    return out;
}

// Gives 0 for anything but an error response. The size is checked first, so neither type nor code
// is read from an empty or short reply.
uint32_t code_of(const std::string &reply) {
    if (reply.size() < 14 || get_packet_type(reply.data()) != PACKET_ERROR_RESPONSE)
        return 0;
    return get_error_code(reply.data());
}

// What a leak would raise. The process count covers the workers and their direct children, not the
// dispatcher: two workers with one child each make 4.
struct Snapshot {
    int dispatcher_fds;
    std::vector<int> worker_fds;
    size_t processes;
};

Snapshot snapshot(Service &svc) {
    Snapshot s{Service::open_fds(svc.pid()), {}, 0};
    auto workers = Service::children(svc.pid());
    // Descriptor counts are compared position by position, so the workers need the same order in
    // each snapshot.
    std::sort(workers.begin(), workers.end());
    s.processes = workers.size();
    for (pid_t w : workers) {
        s.worker_fds.push_back(Service::open_fds(w));
        s.processes += Service::children(w).size();
    }
    return s;
}

// A quiet service: the connection of the last reply may still be closing.
Snapshot settled(Service &svc) {
    // Takes 11 samples over at least 300 ms and keeps the one with the fewest dispatcher
    // descriptors. It is replaced as a whole, so its worker figures belong to the same sample.
    Snapshot best = snapshot(svc);
    for (int i = 0; i < 10; ++i) {
        usleep(30000);
        Snapshot s = snapshot(svc);
        if (s.dispatcher_fds < best.dispatcher_fds)
            best = s;
    }
    return best;
}

// The last reply may reach the test just before its connection is closed.
void expect_settles_to(Service &svc, const Snapshot &before) {
    // Holds the last snapshot polled. The wait's result is not used: the checks after it compare
    // the three figures again and so show which one differs.
    Snapshot after;
    wait_for(
        [&] {
            after = snapshot(svc);
            return after.dispatcher_fds == before.dispatcher_fds && after.worker_fds == before.worker_fds &&
                   after.processes == before.processes;
        },
        std::chrono::seconds(3));
    EXPECT_EQ(after.dispatcher_fds, before.dispatcher_fds);
    EXPECT_EQ(after.worker_fds, before.worker_fds);
    EXPECT_EQ(after.processes, before.processes);
}

} // namespace

TEST(KxvdiskReliability, SurvivesGarbageTruncatedPacketsAndEarlyClients) {
    KX_REQUIRE_FUSE();
    TempDir data;
    std::string pattern = random_bytes(1 << 20, 8);
    write_file(data / "image", pattern);
    Service svc;
    auto core = start_core(data / "image", svc.dir().path());
    svc.start();
    // Taken before any client connects or mounts, so the comparison at the end covers all the
    // abuse in between.
    Snapshot before = settled(svc);
    std::string ext = svc.extern_socket();

    std::vector<uint8_t> mount_only_header = header(PACKET_HEADER_SIZE, PACKET_MOUNT_REQUEST);
    // All 60 declared bytes do arrive, so the packet reads well and only its content is wrong:
    // after the 10-byte header a string claims 1000 bytes where 46 follow.
    std::vector<uint8_t> overlong_string = header(60, PACKET_VOLUME_INFO_REQUEST);
    uint32_t big = 1000;
    overlong_string.insert(overlong_string.end(), reinterpret_cast<uint8_t *>(&big), reinterpret_cast<uint8_t *>(&big) + 4);
    overlong_string.resize(60, 'x');
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        // 0xFFFFFFFF: any outcome will do, as long as the service keeps running.
        uint32_t code; // 0: no reply expected
    };
    std::vector<Case> cases = {
        {"nothing", {}, 0},
        {"three bytes", {1, 2, 3}, 0},
        {"declared below a header", header(5, PACKET_LIST_REQUEST), 0xFFFFFFFF},
        {"body cut short", [] { auto h = header(200, PACKET_MOUNT_REQUEST); h.resize(60, 0); return h; }(), 0},
        {"declared far too long", header(~0ULL, PACKET_LIST_REQUEST), 0xF002},
        {"unknown type", header(PACKET_HEADER_SIZE, 99), 0xF003},
        {"internal type", header(PACKET_HEADER_SIZE, PACKET_SHUTDOWN_REQUEST), 0xF003},
        {"mount with no strings", mount_only_header, 0xF011},
        {"string longer than its packet", overlong_string, 0xF011},
    };
    for (uint64_t seed = 1; seed <= 20; ++seed) {
        // Sizes run from 98 bytes (seed 1) to 1941 (seed 20). The first ten bytes act as length
        // and type, so no particular reply is expected.
        std::string r = random_bytes(1 + seed * 97 % 4096, seed);
        cases.push_back({"random", std::vector<uint8_t>(r.begin(), r.end()), 0xFFFFFFFF});
    }
    const std::string failed = "<error> dispatcher: read error on server socket ";
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Counted before the request, so that the wait below looks for exactly one new line,
        // caused by this case.
        size_t failures = svc.log().count(failed);
        std::string reply = poke(ext, c.bytes);
        if (c.code == 0) {
            EXPECT_EQ(reply, "");
            // A connection that could not be read is the handler's failure, logged by the loop.
            EXPECT_TRUE(wait_for([&] { return svc.log().count(failed) == failures + 1; }, std::chrono::seconds(5)))
                << svc.log().dump();
        } else if (c.code != 0xFFFFFFFF) {
            EXPECT_EQ(code_of(reply), c.code);
        }
        // Stops at the case that brought the service down, which the trace names, instead of
        // failing in all the later ones.
        ASSERT_TRUE(svc.running());
    }
    EXPECT_TRUE(svc.log().contains("<error> dispatcher: error reading header from socket "));
    EXPECT_TRUE(svc.log().contains("<error> dispatcher: error reading body from socket "));
    // Clients that leave at once, mid-header, or before their reply.
    for (int i = 0; i < 20; ++i) {
        int s = connect_unix(ext);
        if (i % 2)
            (void)!send(s, "\x0a\x00", 2, MSG_NOSIGNAL);
        close(s);
    }
    MountArgs a;
    a.port = core->port();
    {
        auto pkt = mount_packet(a);
        int s = connect_unix(ext);
        ASSERT_EQ(send(s, pkt.data(), pkt.size(), MSG_NOSIGNAL), static_cast<ssize_t>(pkt.size()));
        close(s); // the reply finds nobody
    }
    // The request was complete, so the mount must go through although its client has left; polling
    // the list is the only way left to see it.
    ASSERT_TRUE(wait_for([&] { return get_list_count(svc.list().bytes.data()) == 1; }, std::chrono::seconds(10)));

    // The workers' own socket takes the same abuse.
    std::string worker = svc.sockets() + "/=kxvdisk=translator=intern=nbd0";
    EXPECT_EQ(poke(worker, {9, 9}), "");
    // The header alone is sent: the declared 5000 bytes are refused without waiting for a body.
    // The "translator:" prefix shows that the worker itself answered.
    std::string longer = poke(worker, header(5000, PACKET_MOUNT_REQUEST));
    EXPECT_EQ(code_of(longer), 0xF002u);
    EXPECT_EQ(str(get_error_message(longer.data())), "translator: invalid packet length");
    std::string unknown = poke(worker, header(PACKET_HEADER_SIZE, PACKET_LIST_REQUEST));
    EXPECT_EQ(code_of(unknown), 0xF003u);
    EXPECT_EQ(str(get_error_message(unknown.data())), "translator: unknown request received");
    // Nothing listens on the dispatcher's internal socket, but it takes connections.
    EXPECT_EQ(poke(svc.sockets() + "/=kxvdisk=dispatcher=intern", {1, 2, 3, 4}), "");

    // Still serving, byte for byte.
    Reply l = svc.list();
    ASSERT_EQ(get_list_count(l.bytes.data()), 1u);
    // Dropping the five characters of "/dev/" leaves the bare device name the harness takes.
    std::string dev = str(get_mount_pair_by_index(l.bytes.data(), 0).device);
    EXPECT_TRUE(read_file(svc.nbd().file(dev.substr(5))) == pattern);
    // The baseline had no mount, so this one must go before the figures can match.
    ASSERT_EQ(svc.umount(a.mount_point).type(), PACKET_UMOUNT_RESPONSE) << svc.log().dump();
    expect_settles_to(svc, before);
    EXPECT_EQ(svc.stop(), 0);
}

TEST(KxvdiskReliability, StopSignalDuringARequestTakesEffectAfterIt) {
    KX_REQUIRE_FUSE();
    Service svc;
    svc.start();
    auto pkt = list_packet();
    int s = connect_unix(svc.extern_socket());
    ASSERT_GE(s, 0);
    // Four of the header's ten bytes leave the request half read; the pause lets the service get
    // that far before the signal.
    ASSERT_EQ(send(s, pkt.data(), 4, MSG_NOSIGNAL), 4);
    usleep(200000);
    kill(svc.pid(), SIGTERM);
    // Time for the signal to act: a service that dropped the open request would be gone by the
    // next check.
    usleep(300000);
    EXPECT_TRUE(svc.running());
    ASSERT_EQ(send(s, pkt.data() + 4, pkt.size() - 4, MSG_NOSIGNAL), static_cast<ssize_t>(pkt.size() - 4));
    std::vector<uint8_t> buf(PACKET_MAX_SIZE);
    size_t got = 0;
    EXPECT_EQ(read_packet(s, buf.data(), buf.size(), &got), PACKET_READ_OK);
    EXPECT_EQ(get_packet_type(buf.data()), PACKET_LIST_RESPONSE);
    close(s);
    EXPECT_EQ(svc.stop(), 0) << svc.log().dump();
    EXPECT_TRUE(svc.log().wait_for("<info> dispatcher: signal=15 received"));
    EXPECT_TRUE(svc.log().wait_for("<info> terminated successfully"));
}

TEST(KxvdiskReliability, ManyMountCyclesKeepDescriptorsAndProcessesStable) {
    KX_REQUIRE_FUSE();
    TempDir data;
    std::string pattern = random_bytes(256 << 10, 12);
    write_file(data / "image", pattern);
    Service svc;
    auto core = start_core(data / "image", svc.dir().path());
    svc.start();
    MountArgs a;
    a.port = core->port();
    // Warm up once so that lazily opened descriptors (syslog) exist.
    ASSERT_EQ(svc.mount(a).type(), PACKET_MOUNT_RESPONSE);
    ASSERT_EQ(svc.umount(a.mount_point).type(), PACKET_UMOUNT_RESPONSE);
    Snapshot before = settled(svc);

    // Full mounts cost the dispatcher's one-second start poll each: a few of
    // them, read through the device, on both workers.
    for (int i = 0; i < 6; ++i) {
        MountArgs m = a;
        m.mount_point = "/mnt/cycle" + std::to_string(i);
        Reply r = svc.mount(m);
        ASSERT_EQ(r.type(), PACKET_MOUNT_RESPONSE) << i << r.error_message();
        // Each pass reads another block, so data left from an earlier mount would not match: pass
        // 3 reads bytes 12288 to 16383.
        auto rd = svc.nbd().raw(r.mount_device().substr(5), NBD_CMD_READ, 4096 * i, 4096);
        ASSERT_TRUE(rd.replied);
        EXPECT_TRUE(rd.data == pattern.substr(4096 * i, 4096));
        // Even passes leave their mount in place, so the odd pass after it needs the second
        // worker; then both are unmounted. An even number of passes leaves nothing mounted.
        if (i % 2) {
            ASSERT_EQ(svc.umount("/mnt/cycle" + std::to_string(i - 1)).type(), PACKET_UMOUNT_RESPONSE);
            ASSERT_EQ(svc.umount(m.mount_point).type(), PACKET_UMOUNT_RESPONSE);
        }
    }
    // Hundreds of mounts that the core refuses, each a whole negotiation in a
    // worker, with unmounts and listings between them.
    MountArgs wrong = a;
    wrong.password = "wrong";
    for (int i = 0; i < 200; ++i) {
        wrong.mount_point = "/mnt/refused" + std::to_string(i);
        ASSERT_EQ(svc.mount(wrong).error(), 0xF00Bu) << i;
        // A refused mount must leave no trace: its mount point is unknown to an unmount, and the
        // list stays empty.
        ASSERT_EQ(svc.umount(wrong.mount_point).error(), 0xF006u);
        ASSERT_EQ(get_list_count(svc.list().bytes.data()), 0u);
    }
    expect_settles_to(svc, before);
    EXPECT_EQ(svc.stop(), 0);
}
