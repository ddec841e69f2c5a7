// The stand-in as a user-space NBD server sees it: the ioctls, the service
// call, the running indicator and the exported device as a file.
#include "kxnbd/standin.h"

#include <fcntl.h>
#include <linux/nbd.h>
#include <unistd.h>
#include <sys/stat.h>

using namespace kxtest;

namespace {

std::string server() { return build_dir() + "/standins/kxnbd-serve-file"; }

RunOptions options(const kxnbd::Standin &n) {
    RunOptions o;
    o.env = n.env();
    return o;
}

// Runs the file server on nbd0 and returns from the constructor once the device serves. A test has
// to disconnect the device before it waits for the child, which otherwise keeps answering
// requests. The Standin is held by reference and must outlive this object.
struct Served {
    kxnbd::Standin &nbd;
    Child child;
    Served(kxnbd::Standin &n, const std::string &image, const char *mode)
        : nbd(n), child({server(), "/dev/nbd0", image, mode}, options(n)) {
        EXPECT_TRUE(wait_for([&] { return nbd.status("nbd0").serving; }, std::chrono::seconds(10)));
    }
};

} // namespace

TEST(NbdStandin, ServesAFileAndStopsOnDisconnect) {
    KX_REQUIRE_FUSE();
    kxnbd::Standin nbd(2);
    TempDir dir;
    // 12388 bytes, deliberately no multiple of 4096: the server rounds up to 4 blocks, so the
    // device has 16384 bytes.
    std::string data = random_bytes(3 * 4096 + 100, 7);
    write_file(dir / "img", data);

    struct stat st{};
    ASSERT_EQ(stat("/dev/nbd1", &st), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    EXPECT_FALSE(exists("/sys/block/nbd0/pid"));
    {
        Served s(nbd, dir / "img", "ro");
        auto status = nbd.status("nbd0");
        EXPECT_EQ(status.size, 4u * 4096);
        EXPECT_EQ(status.blksize, 4096u);
        EXPECT_TRUE(status.read_only);
        EXPECT_EQ(status.flags, 2u);
        EXPECT_TRUE(exists("/sys/block/nbd0/pid"));
        EXPECT_FALSE(exists("/sys/block/nbd1/pid"));
        std::string dev = read_file(nbd.file("nbd0"));
        ASSERT_EQ(dev.size(), 4u * 4096);
        EXPECT_EQ(dev.substr(0, data.size()), data);
        // The last 16384 - 12388 = 3996 bytes lie past the end of the image; the server answers
        // them from a buffer it zeroed before reading.
        EXPECT_EQ(dev.substr(data.size()), std::string(dev.size() - data.size(), '\0'));
        // Read-only: the block layer refuses writes (not the open).
        {
            int fd = open(nbd.file("nbd0").c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            EXPECT_LT(pwrite(fd, "x", 1, 0), 0);
            EXPECT_EQ(errno, EPERM);
            close(fd);
        }

        // The server handles no command 7, so it answers with error 22 and carries on; the clean
        // exit below shows that the bad request did not end the service.
        auto bad = nbd.raw("nbd0", 7, 0, 0);
        EXPECT_TRUE(bad.replied);
        EXPECT_EQ(bad.error, 22u);

        nbd.disconnect("nbd0");
        EXPECT_EQ(s.child.wait(), 0);
        EXPECT_FALSE(exists("/sys/block/nbd0/pid"));
        EXPECT_FALSE(nbd.status("nbd0").serving);
    }
}

TEST(NbdStandin, WritesReachTheServer) {
    KX_REQUIRE_FUSE();
    kxnbd::Standin nbd(1);
    TempDir dir;
    write_file(dir / "img", std::string(8192, 'a'));
    Served s(nbd, dir / "img", "rw");
    EXPECT_FALSE(nbd.status("nbd0").read_only);
    {
        int fd = open(nbd.file("nbd0").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pwrite(fd, "hello", 5, 4096), 5);
        close(fd);
    }
    // The 12 bytes from 4090 are six old ones up to 4095, "hello" at 4096 to 4100 and one old one
    // at 4101, so the neighbours on both sides are unchanged. The server is still running here, so
    // the write got to the image without a disconnect.
    EXPECT_EQ(read_file(dir / "img").substr(4090, 12), std::string("aaaaaahelloa"));
    nbd.disconnect("nbd0");
    EXPECT_EQ(s.child.wait(), 0);
}

TEST(NbdStandin, ControlToolReadsAndDisconnects) {
    KX_REQUIRE_FUSE();
    kxnbd::Standin nbd(1);
    TempDir dir;
    write_file(dir / "img", random_bytes(1 << 20, 3));
    Served s(nbd, dir / "img", "ro");
    std::string ctl = build_dir() + "/standins/kxnbd-ctl";
    auto st = run({ctl, nbd.control(), "status", "nbd0"});
    EXPECT_EQ(st.status, 0);
    EXPECT_NE(st.out.find("size=1048576 blksize=4096 flags=2 read_only=1 socket=1 serving=1"), std::string::npos) << st.out;
    uint64_t before = nbd.status("nbd0").requests;
    auto rd = run({ctl, nbd.control(), "read", "nbd0", "1048576", "131072", "3"});
    EXPECT_EQ(rd.status, 0);
    EXPECT_EQ(rd.out.rfind("1048576 ", 0), 0u) << rd.out;
    // 1048576 bytes in requests of 131072 make 8 requests, however many are in flight at once.
    EXPECT_EQ(nbd.status("nbd0").requests - before, 8u);
    EXPECT_EQ(run({ctl, nbd.control(), "disconnect", "nbd0"}).status, 0);
    EXPECT_EQ(s.child.wait(), 0);
    // With the server gone there is nobody to answer, so the read has to fail.
    EXPECT_NE(run({ctl, nbd.control(), "read", "nbd0", "4096"}).status, 0);
}

TEST(NbdStandin, DevicesOpenOnlyThroughTheInterposer) {
    KX_REQUIRE_FUSE();
    kxnbd::Standin nbd(1);
    auto r = run({server(), "/dev/nbd0", "/dev/null", "ro"});
    // /dev/null passes the server's image check, so status 4 can only come from opening the device
    // without the interposer.
    EXPECT_EQ(r.status, 4);
}

TEST(NbdStandin, DeviceStaysStartedUntilItsLastDescriptorCloses) {
    KX_REQUIRE_FUSE();
    // The 200 ms delay opens a gap between the pid file and the size, which the wait below has to
    // bridge.
    kxnbd::Standin nbd(1, 200);
    const std::string pid = "/sys/block/nbd0/pid", size = "/sys/block/nbd0/size";
    EXPECT_EQ(read_file(size), "0\n");
    int held;
    {
        kxnbd::Standin::Taken user(nbd, "nbd0", 1 << 20);
        EXPECT_TRUE(exists(pid));
        // The size follows the pid file.
        ASSERT_TRUE(wait_for([&] { return read_file(size) == "2048\n"; }, std::chrono::seconds(5)));
        held = nbd.hold("nbd0");
        EXPECT_EQ(nbd.status("nbd0").opens, 2); // the user's own descriptor and ours
        // Taken opened the device before it was started and sized, so only our own hold counts as
        // a scan.
        EXPECT_EQ(nbd.status("nbd0").scans, 1u);
    } // NBD_CLEAR_SOCK: the service call ends
    // The service has ended, but the held descriptor keeps the device started, with its pid file
    // and its size.
    auto st = nbd.status("nbd0");
    EXPECT_FALSE(st.serving);
    EXPECT_TRUE(st.started);
    EXPECT_TRUE(exists(pid));
    EXPECT_EQ(read_file(size), "2048\n");
    close(held);
    // The daemon notices the closed connection in its own time, so the release is polled for.
    ASSERT_TRUE(wait_for([&] { return !nbd.status("nbd0").started; }, std::chrono::seconds(5)));
    EXPECT_FALSE(exists(pid));
    EXPECT_EQ(read_file(size), "0\n");
    EXPECT_EQ(nbd.status("nbd0").opens, 0);
    // And it starts again.
    kxnbd::Standin::Taken again(nbd, "nbd0", 1 << 20);
    EXPECT_TRUE(nbd.status("nbd0").serving);
}

TEST(NbdStandin, ServiceCallStartsAndEndsAsTheDriverDoes) {
    KX_REQUIRE_FUSE();
    kxnbd::Standin nbd(1);
    TempDir dir;
    // A device of size 0 starts and serves, with size 0.
    write_file(dir / "empty", "");
    {
        Served s(nbd, dir / "empty", "ro");
        auto st = nbd.status("nbd0");
        EXPECT_TRUE(st.serving);
        // The server rounds up to whole blocks, and (0 + 4095) / 4096 is 0.
        EXPECT_EQ(st.size, 0u);
        EXPECT_TRUE(exists("/sys/block/nbd0/pid"));
        nbd.disconnect("nbd0");
        EXPECT_EQ(s.child.wait(), 0);
    }
    // The device must be released before the next server configures it; the child's exit alone
    // does not prove that the daemon has got that far.
    ASSERT_TRUE(wait_for([&] { return !nbd.status("nbd0").started; }, std::chrono::seconds(5)));
    // The server closing its end ends the service call with 0, and a device
    // that no longer serves takes NBD_DISCONNECT.
    write_file(dir / "img", std::string(8192, 'b'));
    auto r = run({server(), "/dev/nbd0", dir / "img", "drop"}, options(nbd));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(wait_for([&] { return !nbd.status("nbd0").started; }, std::chrono::seconds(5)));
}
