// kxvdisk end to end: started from a configuration file, mounting recovery
// points of the core stand-in on NBD devices of the driver stand-in, checked
// with the kernel's own ext4 driver and byte-for-byte comparisons.
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <kx/version.h>
#include <linux/nbd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace kxtest;
using namespace kxvdtest;

namespace {

// An ext4 image holding a few files, unmounted again.
struct Ext4Image {
    // The size, 32 << 20 = 33554432 bytes, comes back in the first test as the size the device
    // reports and as the size in the TEVO header, so it has to be changed in those places
    // together.
    Volume vol{"ext4", 32 << 20, {"-b", "4096"}};
    // Kept as a member because the test compares it with the file read back through the kernel's
    // mount. At 300000 bytes it needs 74 blocks of 4096, so a misplaced block inside the file
    // shows up in the comparison.
    std::string big = random_bytes(300000, 11);
    Ext4Image() {
        write_file(vol / "hello.txt", "hello from the recovery point\n");
        mkdir((vol / "dir").c_str(), 0755);
        write_file(vol / "dir/big.bin", big);
        // Both steps come before anyone reads the image file: data still in the kernel's cache
        // would be absent from it, and a file system still mounted could change it under the core.
        vol.sync();
        vol.unmount();
    }
    std::string bytes() const { return read_file(vol.image()); }
};

// The kernel gives the arguments separated by NUL bytes, so cutting at the first NUL leaves
// argv[0], the place where a worker shows its new name. When there is no NUL, as with the empty
// cmdline of a zombie, find returns npos and the whole string comes back.
std::string proc_cmdline(pid_t pid) {
    std::string s = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    return s.substr(0, s.find('\0'));
}

ServiceOptions devices(int n) {
    ServiceOptions o;
    o.devices = n;
    return o;
}

// Signal 0 delivers nothing and just tests whether the pid exists. Failure with EPERM would mean a
// live process, hence the check for ESRCH. A zombie still exists in this sense, so true also means
// that the process has been reaped.
bool gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Runs ARGV as a person does at a shell prompt: in the foreground of a
// terminal (a pty that is its controlling terminal). Returns what the
// terminal showed and the exit status (-1 when it ran past LIMIT and was
// killed).
std::pair<std::string, int> run_on_terminal(const std::vector<std::string> &argv,
                                            const std::map<std::string, std::string> &env,
                                            std::chrono::seconds limit) {
    // The test's private /dev has no terminals of its own: give it a private
    // devpts instance (the mount namespace is the test's).
    if (access("/dev/ptmx", F_OK) != 0) {
        // The result is ignored because the directory may already be there; if it could not be
        // made, the mount below fails and throws. The link target is relative, so /dev/ptmx leads
        // to the ptmx of this new instance.
        mkdir("/dev/pts", 0755);
        if (mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666,mode=0620") != 0 ||
            symlink("pts/ptmx", "/dev/ptmx") != 0)
            throw std::runtime_error("cannot mount a devpts instance");
    }
    // O_NOCTTY keeps the pty from becoming the test's own controlling terminal, and O_CLOEXEC
    // closes the child's copy of the master side at execve.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        throw std::runtime_error("no pty");
    // ptsname returns a static buffer that a later call overwrites, so the name is copied into a
    // string at once.
    std::string slave = ptsname(master);
    std::vector<std::string> env_strings;
    for (char **e = environ; *e; ++e)
        env_strings.push_back(*e);
    for (auto &[k, v] : env)
        env_strings.push_back(k + "=" + v);
    // These vectors hold bare pointers into argv and env_strings, so env_strings must be complete
    // by now: a later push_back could move its strings and leave the pointers dangling. Building
    // everything before fork also spares the child any memory allocation.
    std::vector<char *> args, envp;
    for (auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (auto &e : env_strings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // TIOCSCTTY needs a session leader that has no controlling terminal yet, so setsid has to
        // come first. It succeeds because a freshly forked child leads no process group.
        setsid();
        int t = open(slave.c_str(), O_RDWR);
        // _exit rather than exit, so that the child does not run the test program's exit handlers
        // or flush its copy of the buffered output. 126 means the terminal could not be set up,
        // 127 further down that execve failed.
        if (t < 0 || ioctl(t, TIOCSCTTY, 0) != 0)
            _exit(126);
        dup2(t, 0);
        dup2(t, 1);
        dup2(t, 2);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = -1;
    for (;;) {
        // The 100 ms limit lets the loop get to waitpid and the deadline even while the terminal
        // is silent. Reading while the program runs matters too: the pty's buffer is finite, and a
        // program that fills it would block and never exit.
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[4096];
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0)
                out.append(buf, static_cast<size_t>(n));
        }
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            // A program ended by a signal also yields -1, so a caller cannot tell that from a
            // timeout by the status alone.
            status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // The wait after SIGKILL may block because the signal cannot be ignored; it reaps the
            // child so that no zombie is left behind.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            break;
        }
    }
    for (;;) { // what is left on the terminal
        pollfd p{master, POLLIN, 0};
        char buf[4096];
        // A timeout of 0 takes what is already buffered and does not wait for more. Once no
        // process has the slave side open and the buffer is empty, Linux makes read on the master
        // fail with EIO, so n is -1 and the loop ends.
        ssize_t n = poll(&p, 1, 0) > 0 ? read(master, buf, sizeof buf) : 0;
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(master);
    return {out, status};
}

} // namespace

TEST(KxvdiskService, MountsARecoveryPointThatTheKernelReads) {
    KX_REQUIRE_FUSE();
    KX_REQUIRE_LOOP();
    Ext4Image img;
    Service svc;
    auto core = start_core(img.vol.image(), svc.dir().path());
    svc.start();
    ASSERT_TRUE(svc.log().wait_for("<info> dispatcher: waiting for requests..."));
    EXPECT_TRUE(svc.log().wait_for("<info> kxvdisk-" + std::string(KX_VERSION_STRING) + " starting..."));

    // One worker per device, renamed after it.
    std::vector<pid_t> workers = Service::children(svc.pid());
    ASSERT_EQ(workers.size(), 2u);
    std::vector<std::string> names;
    for (pid_t w : workers)
        names.push_back(proc_cmdline(w));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"kxvdisk-translator-nbd0", "kxvdisk-translator-nbd1"}));
    // A worker keeps none of the dispatcher's start-up descriptors: the /dev
    // listing, the segments, the other worker's sockets.
    for (pid_t w : workers) {
        std::string fds = "/proc/" + std::to_string(w) + "/fd";
        for (const auto &entry : std::filesystem::directory_iterator(fds)) {
            // The error_code overload keeps a descriptor that closes between the listing and this
            // call from throwing: the target is then empty and passes both checks.
            std::error_code ec;
            std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
            EXPECT_NE(target, "/dev") << w;
            EXPECT_EQ(target.find("/dev/shm/"), std::string::npos) << w << " " << target;
        }
    }

    MountArgs a;
    a.port = core->port();
    Reply m = svc.mount(a);
    ASSERT_EQ(m.type(), PACKET_MOUNT_RESPONSE) << m.error_message() << svc.log().dump();
    std::string dev = m.mount_device();
    EXPECT_EQ(str(get_mount_pair(m.bytes.data()).mount_point), a.mount_point);
    ASSERT_TRUE(dev == "/dev/nbd0" || dev == "/dev/nbd1") << dev;
    std::string name = dev.substr(5);
    EXPECT_TRUE(exists("/sys/block/" + name + "/pid"));
    auto st = svc.nbd().status(name);
    EXPECT_TRUE(st.serving);
    EXPECT_TRUE(st.read_only);
    // The whole flag word is compared, not one bit, so a server that starts to announce a further
    // flag fails here.
    EXPECT_EQ(st.flags, static_cast<uint64_t>(NBD_FLAG_READ_ONLY));
    EXPECT_EQ(st.blksize, 4096u);
    EXPECT_EQ(st.size, static_cast<uint64_t>(32 << 20));
    // The core saw NTLM and the mount with the request's epochs.
    std::string ev = core->events();
    // The core's own log is the evidence for what went over the wire. The epochs 7 and 3 in it are
    // the ones the volume information further down must return.
    EXPECT_NE(ev.find("auth ok user=backup domain=CORP state=2"), std::string::npos) << ev;
    EXPECT_NE(ev.find("mount epoch=7 start_epoch=3 flags=0 image=rp-image.tevo status=0"), std::string::npos) << ev;

    Reply l = svc.list();
    ASSERT_EQ(l.type(), PACKET_LIST_RESPONSE);
    ASSERT_EQ(get_list_count(l.bytes.data()), 1u);
    EXPECT_EQ(str(get_mount_pair_by_index(l.bytes.data(), 0).mount_point), a.mount_point);
    EXPECT_EQ(str(get_mount_pair_by_index(l.bytes.data(), 0).device), dev);

    Reply vi = svc.request(mount_point_packet(PACKET_VOLUME_INFO_REQUEST, a.mount_point));
    ASSERT_EQ(vi.type(), PACKET_VOLUME_INFO_RESPONSE);
    volume_info_response f = get_volume_info_fields(vi.bytes.data());
    EXPECT_EQ(f.epoch, 7u);
    EXPECT_EQ(f.start_epoch, 3u);
    // Port and address travel in network byte order: the port is converted before the comparison,
    // while the address is compared with a constant converted the other way.
    EXPECT_EQ(ntohs(f.core_port), core->port());
    EXPECT_EQ(f.core_address, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(f.constant, 1);
    // The length is given because the field is 16 bytes with no room for a terminating NUL after
    // the 16 characters expected here.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(f.identifier), 16), "kxvd-id-01234567");
    EXPECT_EQ(str(get_mount_point_viresp(vi.bytes.data())), a.mount_point);
    EXPECT_EQ(str(get_image_file_viresp(vi.bytes.data())), a.image);

    Reply th = svc.request(mount_point_packet(PACKET_TEVO_HEADER_REQUEST, a.mount_point));
    ASSERT_EQ(th.type(), PACKET_TEVO_HEADER_RESPONSE);
    EXPECT_EQ(th.bytes.size(), 3852u);
    EXPECT_EQ(get_tevo_header_size(th.bytes.data()), static_cast<uint64_t>(32 << 20));

    // The device holds the recovery point byte for byte...
    EXPECT_TRUE(read_file(svc.nbd().file(name)) == img.bytes());
    // ...and the kernel mounts the file system in it.
    {
        // The inner scope matters: its objects go in reverse order, so the file system is
        // unmounted, then its directory goes, then the loop device. All of them must have let go
        // of the NBD device before the unmount request below, which expects it to stop at once.
        LoopDevice loop(svc.nbd().file(name), 512, true);
        TempDir mnt;
        // noload makes ext4 skip its journal, so the mount does not try to replay anything onto a
        // device that refuses writes.
        Mount fs(loop.path(), mnt.path(), "ext4", MS_RDONLY, "noload");
        EXPECT_EQ(read_file(mnt / "hello.txt"), "hello from the recovery point\n");
        EXPECT_TRUE(read_file(mnt / "dir/big.bin") == img.big);
        // -f checks even a file system marked as cleanly unmounted, and -n answers no to every
        // question and opens the device read-only. Status 0 means that no errors were found.
        EXPECT_EQ(sh_result("fsck.ext4 -fn " + loop.path()).status, 0);
    }

    // The password never reaches the shared record.
    std::string rec = read_file("/dev/shm/kxvdisk-shm-" + name);
    ASSERT_EQ(rec.size(), 8192u);
    // This search covers the whole record, wherever the password might have landed. The next check
    // adds that the 256 bytes from 5380 up to 5635 are zero, and the last one that the mount point
    // starts at 516; these offsets tie the test to the record's layout.
    EXPECT_EQ(rec.find(a.password), std::string::npos);
    EXPECT_EQ(rec.substr(5380, 256), std::string(256, '\0'));
    EXPECT_EQ(rec.substr(516, a.mount_point.size()), a.mount_point);

    Reply u = svc.umount(a.mount_point);
    ASSERT_EQ(u.type(), PACKET_UMOUNT_RESPONSE) << u.error_message();
    EXPECT_EQ(str(get_umount_message(u.bytes.data())), "OK");
    // Checked without waiting, so an unmount may be answered only after the device has really
    // stopped.
    EXPECT_FALSE(exists("/sys/block/" + name + "/pid"));
    EXPECT_FALSE(svc.nbd().status(name).serving);
    EXPECT_EQ(get_list_count(svc.list().bytes.data()), 0u);
    EXPECT_TRUE(svc.log().wait_for("umount"));

    // Status 0 is expected from an orderly stop. The checks that follow do not wait either:
    // workers, sockets and shared memory segments must be gone by the time the dispatcher itself
    // has exited.
    EXPECT_EQ(svc.stop(), 0);
    for (pid_t w : workers)
        EXPECT_TRUE(gone(w)) << w;
    EXPECT_FALSE(exists(svc.extern_socket()));
    EXPECT_FALSE(exists(svc.sockets() + "/=kxvdisk=dispatcher=intern"));
    EXPECT_FALSE(exists(svc.sockets() + "/=kxvdisk=translator=intern=nbd0"));
    EXPECT_FALSE(exists(svc.sockets() + "/=kxvdisk=translator=driver=nbd1"));
    EXPECT_FALSE(exists("/dev/shm/kxvdisk-shm-nbd0"));
    EXPECT_FALSE(exists("/dev/shm/kxvdisk-shm-nbd1"));
    EXPECT_TRUE(svc.log().wait_for("<info> terminated successfully"));
}

namespace {

// A running service with one mount of a patterned image.
struct Mounted {
    // Members are destroyed in reverse order, so the core and the service go before this
    // directory, which holds the image that the core serves.
    TempDir data{"kxvd-img"};
    std::string image = data / "image";
    // The image as it was at the mount. Writes through the device do not change this copy, so a
    // test can tell from it which bytes were altered.
    std::string pattern;
    std::unique_ptr<Service> svc;
    std::unique_ptr<corestandin::Server> core;
    MountArgs args;
    std::string dev, name;

    // Starts everything in the order the parts depend on each other: the image, the service object
    // with its directory, the core, whose port goes into the request, then the service process and
    // the mount. A failure throws, because googletest's ASSERT macros work only in functions
    // returning void and so cannot be used in a constructor.
    explicit Mounted(uint16_t flags, const std::vector<std::string> &core_flags = {}, ServiceOptions so = {},
                     size_t size = 4 << 20) {
        pattern = random_bytes(size, 5);
        write_file(image, pattern);
        svc = std::make_unique<Service>(so);
        core = start_core(image, svc->dir().path(), core_flags);
        svc->start();
        args.port = core->port();
        args.flags = flags;
        Reply m = svc->mount(args);
        if (m.type() != PACKET_MOUNT_RESPONSE)
            throw std::runtime_error("mount failed: " + m.error_message() + "\n" + svc->log().dump());
        dev = m.mount_device();
        name = dev.substr(5);
    }
    kxnbd::RawResult read(uint64_t off, uint32_t len) { return svc->nbd().raw(name, NBD_CMD_READ, off, len); }
    // The length is narrowed because an NBD request carries it in 32 bits; the data sent here is
    // far below that.
    kxnbd::RawResult write(uint64_t off, const std::string &d) {
        return svc->nbd().raw(name, NBD_CMD_WRITE, off, static_cast<uint32_t>(d.size()), d);
    }
    // Counts occurrences of a piece of text, not whole lines: "write off=" finds writes at
    // whatever offset, and "close connection=1" would also match connection 10. The events are
    // fetched anew on each call, so it can be polled.
    size_t count(const std::string &ev) const {
        std::string s = core->events();
        size_t n = 0;
        for (size_t p = s.find(ev); p != std::string::npos; p = s.find(ev, p + 1))
            ++n;
        return n;
    }
};

} // namespace

TEST(KxvdiskService, WritableMountWritesReachTheCore) {
    KX_REQUIRE_FUSE();
    Mounted m(MOUNT_FLAG_WRITABLE);
    auto st = m.svc->nbd().status(m.name);
    EXPECT_FALSE(st.read_only);
    EXPECT_EQ(st.flags, 0u);
    // Through the device file, as a user writes a block device.
    std::string block = random_bytes(200000, 9);
    {
        int fd = open(m.svc->nbd().file(m.name).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pwrite(fd, block.data(), block.size(), 8192), static_cast<ssize_t>(block.size()));
        close(fd);
    }
    // A successful pwrite does not show that the core has already changed its file, so the image
    // is polled for up to 5 seconds.
    ASSERT_TRUE(wait_for([&] { return read_file(m.image).substr(8192, block.size()) == block; },
                         std::chrono::seconds(5)));
    std::string img = read_file(m.image);
    // The bytes in front of the write must be untouched, which would catch data landing at too low
    // an offset.
    EXPECT_TRUE(img.substr(0, 8192) == m.pattern.substr(0, 8192));
    // And read back through the whole path.
    EXPECT_TRUE(read_file(m.svc->nbd().file(m.name)).substr(8192, block.size()) == block);
    // At least one, not exactly one: the 200000 bytes may reach the core as several requests, and
    // just the first of them has to start at 8192.
    EXPECT_GE(m.count("write off=8192"), 1u);
}

TEST(KxvdiskService, WritesToAReadOnlyMount) {
    KX_REQUIRE_FUSE();
    for (bool ignore : {false, true}) {
        SCOPED_TRACE(ignore ? "ignore_writes_to_readonly_mount" : "default");
        ServiceOptions so;
        so.ignore_writes = ignore;
        Mounted m(0, {}, so);
        {
            // The block layer refuses writes to the read-only device.
            int fd = open(m.svc->nbd().file(m.name).c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            EXPECT_LT(pwrite(fd, "x", 1, 0), 0);
            EXPECT_EQ(errno, EPERM);
            close(fd);
        }
        // The driver may still send one (for example a journal write): the data
        // is drained, never reaches the core, and the reply says so.
        auto w = m.write(4096, std::string(70000, 'w'));
        ASSERT_TRUE(w.replied);
        // With ignore_writes set the sender is told that the write succeeded although its data was
        // thrown away; otherwise it gets error 6. The checks after this one are the same for both
        // settings, since the image must not change in either.
        EXPECT_EQ(w.error, ignore ? 0u : 6u);
        EXPECT_TRUE(read_file(m.image) == m.pattern);
        EXPECT_EQ(m.count("write off="), 0u);
        // The stream is still in step.
        auto r = m.read(4096, 4096);
        ASSERT_TRUE(r.replied);
        EXPECT_EQ(r.error, 0u);
        EXPECT_TRUE(r.data == m.pattern.substr(4096, 4096));
        EXPECT_TRUE(m.svc->log().wait_for("<error> translator: nbd handler: received write request for readonly mount"));
    }
}

TEST(KxvdiskService, OddNbdRequests) {
    KX_REQUIRE_FUSE();
    Mounted m(0);
    // A read of 0 bytes still goes to the core and is answered with success.
    auto z = m.read(0, 0);
    ASSERT_TRUE(z.replied);
    EXPECT_EQ(z.error, 0u);
    // Nothing comes back from the core for 0 bytes, so the reply may overtake
    // the core's own log line: wait for it.
    EXPECT_TRUE(kxtest::wait_for([&] { return m.count("read off=0 len=0") == 1u; }, std::chrono::seconds(5)))
        << m.core->events();
    // An unknown command (flush, trim, ...) gets error 6 and the stream goes on.
    for (uint32_t cmd : {3u, 4u, 99u}) {
        auto u = m.svc->nbd().raw(m.name, cmd, 0, 0);
        ASSERT_TRUE(u.replied);
        EXPECT_EQ(u.error, 6u);
    }
    // Reads larger than the data buffer and unaligned ones.
    auto big = m.read(12345, 200000);
    ASSERT_TRUE(big.replied);
    EXPECT_TRUE(big.data == m.pattern.substr(12345, 200000));
    EXPECT_TRUE(read_file(m.svc->nbd().file(m.name)) == m.pattern);
}

TEST(KxvdiskService, ModifiedBlocksRelay) {
    KX_REQUIRE_FUSE();
    // Builds the answer a client should see: a 4-byte count, then for each block a 16-byte record
    // of two 64-bit numbers in host byte order. For n = 3 that is 4 + 3 * 16 = 52 bytes with the
    // records (0,1), (2,1) and (4,1); for n = 40 it is 644 bytes.
    auto expected = [](uint32_t n) {
        std::string s;
        uint32_t c = n;
        s.append(reinterpret_cast<char *>(&c), 4);
        for (uint64_t i = 0; i < n; ++i) {
            uint64_t rec[2] = {2 * i, 1};
            s.append(reinterpret_cast<char *>(rec), 16);
        }
        return s;
    };
    // The two bits are tried singly and together (0x4 | 0x8 = 0xC), as either one is enough for
    // the mount to answer these requests. The block after this loop uses flags 0, which is
    // refused.
    for (uint16_t flags : {0x4, 0x8, 0xC}) {
        SCOPED_TRACE(flags);
        Mounted m(flags, {"--modified-count", "40"});
        // A count of 0 sets no limit: all 40 records come back, where the request for 3 below gets
        // just 3.
        std::string all = m.svc->request_stream(modified_blocks_packet(m.args.mount_point, 0, false));
        EXPECT_TRUE(all == expected(40)) << all.size();
        // The restart flag rewinds the core's cursor; the count caps the answer.
        std::string some = m.svc->request_stream(modified_blocks_packet(m.args.mount_point, 3, true));
        EXPECT_TRUE(some == expected(3)) << some.size();
        // The mount still serves data afterwards.
        auto r = m.read(0, 512);
        EXPECT_TRUE(r.replied && r.data == m.pattern.substr(0, 512));
    }
    {
        Mounted m(0, {"--modified-count", "40"});
        // A refusal shows as an empty stream, not as an error packet, and the reason is found only
        // in the log. The same holds for a mount point that is unknown or empty.
        EXPECT_EQ(m.svc->request_stream(modified_blocks_packet(m.args.mount_point, 0, false)), "");
        EXPECT_TRUE(m.svc->log().wait_for("Recovery point does not mount for delta rollback or roll forward."));
        EXPECT_EQ(m.svc->request_stream(modified_blocks_packet("/not/mounted", 0, false)), "");
        EXPECT_EQ(m.svc->request_stream(modified_blocks_packet("", 0, false)), "");
        // The refusals are decided before the core is asked, so its log shows no such request. The
        // list request that follows shows that the dispatcher still answers.
        EXPECT_EQ(m.count("modified count="), 0u);
        EXPECT_EQ(m.svc->list().type(), PACKET_LIST_RESPONSE);
    }
}

TEST(KxvdiskService, RequestsRefusedWithTheirCodes) {
    KX_REQUIRE_FUSE();
    TempDir data;
    write_file(data / "image", random_bytes(1 << 20, 3));
    Service svc;
    auto core = start_core(data / "image", svc.dir().path());
    svc.start();
    MountArgs a;
    a.port = core->port();

    Reply l0 = svc.list();
    ASSERT_EQ(l0.type(), PACKET_LIST_RESPONSE);
    EXPECT_EQ(l0.bytes.size(), 12u);

    // Workers are taken in pool order, and the pool runs against the order of
    // discovery: the first mount lands on the last "nbd" entry of /dev.
    std::vector<std::string> discovered;
    // The order of a directory listing is not specified, so the expected device is worked out from
    // the same listing the service sees instead of being written down as nbd0 or nbd1.
    for (const auto &entry : std::filesystem::directory_iterator("/dev")) {
        std::string n = entry.path().filename().string();
        if (n.rfind("nbd", 0) == 0)
            discovered.push_back(n);
    }
    ASSERT_EQ(discovered.size(), 2u);
    Reply first = svc.mount(a);
    ASSERT_EQ(first.type(), PACKET_MOUNT_RESPONSE);
    EXPECT_EQ(first.mount_device(), "/dev/" + discovered.back());
    // One worker is still free at this point, as the next mount proves, so the refusal comes from
    // the duplicate mount point and uses up no worker.
    Reply again = svc.mount(a);
    EXPECT_EQ(again.error(), 0xF004u);
    EXPECT_EQ(again.error_message(), "dispatcher: mount point already mounted");
    MountArgs slash = a;
    slash.mount_point += "/"; // other bytes, other key
    Reply second = svc.mount(slash);
    ASSERT_EQ(second.type(), PACKET_MOUNT_RESPONSE) << second.error_message();
    MountArgs third = a;
    third.mount_point = "/mnt/third";
    Reply busy = svc.mount(third);
    EXPECT_EQ(busy.error(), 0xF005u);
    EXPECT_EQ(busy.error_message(), "dispatcher: all translator workers are busy");
    EXPECT_EQ(get_list_count(svc.list().bytes.data()), 2u);

    struct Case {
        const char *what;
        std::vector<uint8_t> packet;
        uint32_t code;
        std::string message;
    };
    // A valid unmount packet whose type is overwritten: the type follows the 8-byte length, so its
    // low byte is at offset 8. Length and body stay well-formed, and nothing but the type can be
    // the cause of the refusal.
    std::vector<uint8_t> type4 = umount_packet("/mnt/rp1");
    type4[8] = 4;
    // Just a header, with no body behind it, that declares 4097 bytes. The dispatcher has to
    // refuse it on the declared length alone, without waiting for data that will not come.
    std::vector<uint8_t> too_long(PACKET_HEADER_SIZE);
    uint64_t l = 4097;
    std::memcpy(too_long.data(), &l, 8);
    MountArgs long_image = third;
    long_image.image = std::string(256, 'i');
    MountArgs empty = third;
    empty.mount_point = "";
    // Both workers are busy while these run. The two mounts among them must still get 0xF011 and
    // 0xF002 and not the 0xF005 of a full pool, so the request is checked before a worker is
    // looked for. The messages are compared in full, down to "exists" in two of them and "exist"
    // in another, so a change of wording in the dispatcher has to be repeated here.
    std::vector<Case> cases = {
        {"umount unknown", umount_packet("/mnt/none"), 0xF006, "dispatcher: mount point doesn't exists"},
        {"volume info unknown", mount_point_packet(PACKET_VOLUME_INFO_REQUEST, "/mnt/none"), 0xF006,
         "dispatcher: mount point doesn't exists"},
        {"tevo header unknown", mount_point_packet(PACKET_TEVO_HEADER_REQUEST, "/mnt/none"), 0xF006,
         "dispatcher: mount point doesn't exist"},
        {"umount empty", umount_packet(""), 0xF011, "dispatcher: received empty mount point value"},
        {"mount empty", mount_packet(empty), 0xF011, "dispatcher: received empty mount point value"},
        {"tevo empty", mount_point_packet(PACKET_TEVO_HEADER_REQUEST, ""), 0xF011,
         "dispatcher: received empty mount point value"},
        {"response type", type4, 0xF003, "dispatcher: unknown request received"},
        {"declared 4097", too_long, 0xF002, "dispatcher: invalid packet length"},
        {"image name too long for the record", mount_packet(long_image), 0xF002, "dispatcher: invalid packet length"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = svc.request(c.packet);
        EXPECT_EQ(r.error(), c.code);
        EXPECT_EQ(r.error_message(), c.message);
    }
    // Unmount the second, and the busy mount goes through.
    EXPECT_EQ(svc.umount(slash.mount_point).type(), PACKET_UMOUNT_RESPONSE);
    EXPECT_EQ(svc.mount(third).type(), PACKET_MOUNT_RESPONSE);
    EXPECT_EQ(svc.stop(), 0);
}

TEST(KxvdiskService, FailedMountsLeaveTheWorkerIdle) {
    KX_REQUIRE_FUSE();
    TempDir data;
    std::string pattern = random_bytes(1 << 20, 4);
    write_file(data / "image", pattern);
    // With a single device every mount below has to use the same worker, so one that stayed busy
    // after a failure would make the next request answer 0xF005 instead.
    Service svc(devices(1));
    struct Case {
        std::vector<std::string> core_flags;
        MountArgs change;
    };
    MountArgs wrong_pw;
    wrong_pw.password = "not-it";
    // Four ways for the core to turn a mount down, at different points of the negotiation. The
    // client sees the same code and message for each; the cause is told apart only in the log.
    for (auto &flags : std::vector<std::vector<std::string>>{{"--reject-auth"}, {"--mount-status", "5"},
                                                             {"--zero-header-length"}, {"--empty-challenge"}}) {
        SCOPED_TRACE(flags[0]);
        auto core = start_core(data / "image", svc.dir().path(), flags);
        // The service is started in the first round and kept for the others, while each round has
        // a new core. Failures therefore pile up on one worker, and the request names the new
        // core's port each time.
        if (!svc.running())
            svc.start();
        MountArgs a;
        a.port = core->port();
        Reply r = svc.mount(a);
        EXPECT_EQ(r.error(), 0xF00Bu);
        EXPECT_EQ(r.error_message(), "translator: error negotiation with core server");
        EXPECT_EQ(get_list_count(svc.list().bytes.data()), 0u);
    }
    // A wrong password, then the right one on the same worker.
    auto core = start_core(data / "image", svc.dir().path());
    wrong_pw.port = core->port();
    EXPECT_EQ(svc.mount(wrong_pw).error(), 0xF00Bu);
    MountArgs a;
    a.port = core->port();
    Reply ok = svc.mount(a);
    ASSERT_EQ(ok.type(), PACKET_MOUNT_RESPONSE) << ok.error_message();
    EXPECT_TRUE(read_file(svc.nbd().file("nbd0")) == pattern);
    // The log is searched from its beginning, so this finds the line left by the round with
    // --mount-status 5, long before the successful mount.
    EXPECT_TRUE(svc.log().wait_for("<error> translator: error 5 received from core server"));
    EXPECT_TRUE(svc.log().wait_for("<warning> translator: unable to authenticate on core server"));
}

TEST(KxvdiskService, NbdBlockSizeLimitOfTheRequest) {
    KX_REQUIRE_FUSE();
    TempDir data;
    write_file(data / "image", random_bytes(1 << 20, 4));
    Service svc(devices(1));
    auto core = start_core(data / "image", svc.dir().path());
    svc.start();
    MountArgs a;
    a.port = core->port();
    a.max_block_size = 1024;
    ASSERT_EQ(svc.mount(a).type(), PACKET_MOUNT_RESPONSE);
    auto st = svc.nbd().status("nbd0");
    // The first test gets 4096 where the request sets no limit; here 1024 has to reach the device.
    // Its size must stay 1 << 20 bytes, which is then 1024 blocks of 1024.
    EXPECT_EQ(st.blksize, 1024u);
    EXPECT_EQ(st.size, 1u << 20);
    EXPECT_TRUE(svc.log().wait_for("<info> translator: NBD max block size=1024"));
}

TEST(KxvdiskService, CoreConnectionDroppedBetweenReads) {
    KX_REQUIRE_FUSE();
    Mounted m(0, {"--drop-after", "1"});
    auto r1 = m.read(0, 65536);
    ASSERT_TRUE(r1.replied && r1.error == 0);
    EXPECT_TRUE(r1.data == m.pattern.substr(0, 65536));
    // The core has closed the connection; the next request reconnects first.
    ASSERT_TRUE(wait_for([&] { return m.count("close connection=1") == 1; }, std::chrono::seconds(5)));
    auto r2 = m.read(1 << 20, 131072);
    ASSERT_TRUE(r2.replied);
    EXPECT_EQ(r2.error, 0u);
    EXPECT_TRUE(r2.data == m.pattern.substr(1 << 20, 131072));
    // Two of each, one per connection: a reconnection repeats authentication, mount and metadata
    // in full, since the core knows nothing of the earlier session.
    EXPECT_EQ(m.count("auth ok"), 2u) << m.core->events();
    EXPECT_EQ(m.count("mount epoch=7"), 2u);
    EXPECT_EQ(m.count("metadata length="), 2u);
    EXPECT_TRUE(wait_for([&] { return m.svc->log().count("<info> translator: core server connection established") == 2; },
                         std::chrono::seconds(5)));
    // The reconnection used the password kept in the worker, not the record.
    EXPECT_EQ(read_file("/dev/shm/kxvdisk-shm-" + m.name).find(m.args.password), std::string::npos);
}

TEST(KxvdiskService, CoreConnectionDroppedInTheMiddleOfARead) {
    KX_REQUIRE_FUSE();
    Mounted m(0, {"--drop-mid-read", "2"});
    // The first read has to pass whole, because the core is told to break off in the second one.
    EXPECT_TRUE(m.read(0, 4096).data == m.pattern.substr(0, 4096));
    // Half of this read arrives, then the core goes away: the rest comes over a
    // new connection and the driver sees one whole, correct reply.
    auto r = m.read(300000, 131072);
    ASSERT_TRUE(r.replied);
    EXPECT_EQ(r.error, 0u);
    EXPECT_TRUE(r.data == m.pattern.substr(300000, 131072));
    // Exactly two logins: the first mount and a single reconnection. The comparison of the whole
    // device afterwards shows that later reads are not shifted by the half reply.
    EXPECT_EQ(m.count("auth ok"), 2u) << m.core->events();
    EXPECT_TRUE(read_file(m.svc->nbd().file(m.name)) == m.pattern);
}

TEST(KxvdiskService, FailedReconnectAnswersError2) {
    KX_REQUIRE_FUSE();
    // The core closes the connection after one read and then turns away one attempt to connect, so
    // the write below fails while the read after it gets through.
    Mounted m(MOUNT_FLAG_WRITABLE, {"--drop-after", "1", "--refuse-after-drop", "1"});
    ASSERT_EQ(m.read(0, 512).error, 0u);
    ASSERT_TRUE(wait_for([&] { return m.count("close connection=1") == 1; }, std::chrono::seconds(5)));
    // A write whose reconnection fails: error 2, its data drained and dropped.
    auto lost = m.write(512, std::string(70000, 'z'));
    ASSERT_TRUE(lost.replied);
    EXPECT_EQ(lost.error, 2u);
    EXPECT_TRUE(m.svc->log().wait_for(
        "<warning> translator: nbd handler: failed to send request to core. Connection lost."));
    // The lost write is not kept and sent later: the image still equals the pattern, and the read
    // below is compared with the pattern as well.
    EXPECT_TRUE(read_file(m.image) == m.pattern);
    // The stream is still in step, and the next request reconnects.
    auto ok = m.read(1024, 512);
    ASSERT_TRUE(ok.replied);
    EXPECT_EQ(ok.error, 0u);
    EXPECT_TRUE(ok.data == m.pattern.substr(1024, 512));
    // An umount with the connection gone still answers OK.
    m.core->stop();
    EXPECT_EQ(str(get_umount_message(m.svc->umount(m.args.mount_point).bytes.data())), "OK");
}

TEST(KxvdiskService, WriteDataThatNeverComes) {
    KX_REQUIRE_FUSE();
    ServiceOptions so;
    so.connect_timeout = 2;
    Mounted m(MOUNT_FLAG_WRITABLE, {}, so);
    // The header announces 4096 bytes at offset 0 and nothing follows it. The worker has to give
    // up waiting by itself; in the log, result=0 is select's return value for a timeout.
    auto w = m.svc->nbd().raw_write_without_data(m.name, 0, 4096);
    ASSERT_TRUE(w.replied);
    EXPECT_EQ(w.error, 4u);
    EXPECT_TRUE(m.svc->log().wait_for(
        "<warning> translator: nbd handler: failed to select data for reading from nbd result=0"));
    // The core was told to expect the data: that connection is given up, and
    // the next request is served over a new one.
    auto r = m.read(8192, 4096);
    ASSERT_TRUE(r.replied);
    EXPECT_EQ(r.error, 0u);
    EXPECT_TRUE(r.data == m.pattern.substr(8192, 4096));
    EXPECT_EQ(m.count("auth ok"), 2u) << m.core->events();
}

TEST(KxvdiskService, UnknownCommandAfterTheCoreConnectionWasLost) {
    KX_REQUIRE_FUSE();
    // The reconnection comes first, whatever the command: a failed one answers
    // 2, a good one lets the command get its own answer.
    struct Case {
        const char *what;
        std::vector<std::string> core_flags;
        // The error expected for the unknown command, and below it the number of logins the core
        // has seen by then. A refused connection never gets as far as a login, so that case still
        // counts 1.
        uint32_t error;
        size_t auths;
    };
    for (const Case &c : {Case{"reconnected", {"--drop-after", "1"}, 6, 2},
                          Case{"reconnect refused", {"--drop-after", "1", "--refuse-after-drop", "1"}, 2, 1}}) {
        SCOPED_TRACE(c.what);
        Mounted m(0, c.core_flags);
        ASSERT_EQ(m.read(0, 512).error, 0u);
        ASSERT_TRUE(wait_for([&] { return m.count("close connection=1") == 1; }, std::chrono::seconds(5)));
        auto u = m.svc->nbd().raw(m.name, 3, 0, 0);
        ASSERT_TRUE(u.replied);
        EXPECT_EQ(u.error, c.error);
        // Has to be counted before the read that follows, because in the refused case that read
        // reconnects and adds a login.
        EXPECT_EQ(m.count("auth ok"), c.auths) << m.core->events();
        auto r = m.read(4096, 512);
        ASSERT_TRUE(r.replied);
        EXPECT_EQ(r.error, 0u);
        EXPECT_TRUE(r.data == m.pattern.substr(4096, 512));
    }
}

TEST(KxvdiskService, DeviceServiceCallEndingOnItsOwn) {
    KX_REQUIRE_FUSE();
    Mounted m(0);
    pid_t worker = -1;
    // A worker is recognised by the name it gave itself, so the search depends on the same naming
    // scheme that the first test checks.
    for (pid_t w : Service::children(m.svc->pid()))
        if (proc_cmdline(w) == "kxvdisk-translator-" + m.name)
            worker = w;
    ASSERT_GT(worker, 0);
    ASSERT_EQ(Service::children(worker).size(), 1u); // nbd fork 1
    // Ends the service from the driver's side, with no unmount request, so the worker has to
    // notice by itself that its device is no longer served.
    m.svc->nbd().disconnect(m.name);
    ASSERT_TRUE(m.svc->log().wait_for("<error> nbd fork 1: kernel call returned"));
    // The device stops once its last descriptor is closed: the worker lets
    // its own go too.
    EXPECT_TRUE(wait_for([&] { return !exists("/sys/block/" + m.name + "/pid"); }, std::chrono::seconds(5)))
        << m.svc->nbd().status(m.name).opens << " descriptors open";
    // The worker is idle again and lets the core connection go.
    ASSERT_TRUE(wait_for([&] { return get_list_count(m.svc->list().bytes.data()) == 0; }, std::chrono::seconds(5)));
    ASSERT_TRUE(wait_for([&] { return m.count("umount") == 1; }, std::chrono::seconds(5))) << m.core->events();
    // The dispatcher still counts the mount point as mounted until it is unmounted.
    EXPECT_EQ(m.svc->mount(m.args).error(), 0xF004u);
    Reply u = m.svc->umount(m.args.mount_point);
    ASSERT_EQ(u.type(), PACKET_UMOUNT_RESPONSE);
    EXPECT_EQ(str(get_umount_message(u.bytes.data())), "OK");
    EXPECT_TRUE(Service::children(worker).empty()); // reaped
    // And mounts again, on a device that really serves.
    Reply again = m.svc->mount(m.args);
    ASSERT_EQ(again.type(), PACKET_MOUNT_RESPONSE) << again.error_message();
    // The device is taken from the new reply and not from m.name, since with two devices the
    // second mount may be given the other one.
    EXPECT_TRUE(m.svc->nbd().status(again.mount_device().substr(5)).serving);
    EXPECT_TRUE(read_file(m.svc->nbd().file(again.mount_device().substr(5))) == m.pattern);
    EXPECT_EQ(m.svc->stop(), 0);
}

TEST(KxvdiskService, RecoveryPointOfSizeZeroMountsAndUnmounts) {
    KX_REQUIRE_FUSE();
    // The driver starts a device of size 0 as any other; nothing waits for a size.
    Mounted m(0, {"--size", "0"}, {}, 0);
    auto st = m.svc->nbd().status(m.name);
    EXPECT_TRUE(st.serving);
    EXPECT_EQ(st.size, 0u);
    EXPECT_EQ(get_list_count(m.svc->list().bytes.data()), 1u);
    Reply t = m.svc->request(mount_point_packet(PACKET_TEVO_HEADER_REQUEST, m.args.mount_point));
    EXPECT_EQ(get_tevo_header_size(t.bytes.data()), 0u);
    ASSERT_EQ(m.svc->umount(m.args.mount_point).type(), PACKET_UMOUNT_RESPONSE) << m.svc->log().dump();
    EXPECT_TRUE(wait_for([&] { return !m.svc->nbd().status(m.name).started; }, std::chrono::seconds(5)));
    EXPECT_EQ(m.svc->stop(), 0);
}

TEST(KxvdiskService, DevicesInUseElsewhereAreLeftAlone) {
    KX_REQUIRE_FUSE();
    TempDir data;
    std::string pattern = random_bytes(1 << 20, 41);
    write_file(data / "image", pattern);
    Service svc(devices(3));
    auto core = start_core(data / "image", svc.dir().path());
    svc.start();
    // Another NBD user serves nbd1 through the driver's ioctls.
    kxnbd::Standin::Taken other(svc.nbd(), "nbd1", 8 << 20);
    int other_pid = svc.nbd().status("nbd1").server_pid;
    MountArgs a;
    a.port = core->port();
    std::vector<std::string> used;
    for (int i = 0; i < 2; ++i) {
        a.mount_point = "/mnt/free" + std::to_string(i);
        Reply r = svc.mount(a);
        ASSERT_EQ(r.type(), PACKET_MOUNT_RESPONSE) << r.error_message() << svc.log().dump();
        used.push_back(r.mount_device());
        auto rd = svc.nbd().raw(r.mount_device().substr(5), NBD_CMD_READ, 8192, 4096);
        ASSERT_TRUE(rd.replied);
        EXPECT_TRUE(rd.data == pattern.substr(8192, 4096));
    }
    EXPECT_EQ(std::count(used.begin(), used.end(), "/dev/nbd1"), 0);
    // One of the three workers is still idle, but its device belongs to someone else, so the
    // answer is the same 0xF005 as for a full pool.
    a.mount_point = "/mnt/none-left";
    EXPECT_EQ(svc.mount(a).error(), 0xF005u);
    EXPECT_TRUE(svc.log().contains("<warning> dispatcher: device /dev/nbd1 is in use by another NBD user"));
    // The other user's device was not touched: same size, still served by it.
    auto st = svc.nbd().status("nbd1");
    EXPECT_TRUE(st.serving);
    // The same server pid and the same size of 8 << 20 bytes: the service neither took the device
    // over nor resized it while trying it.
    EXPECT_EQ(st.server_pid, other_pid);
    EXPECT_EQ(st.size, uint64_t(8 << 20));
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(svc.umount("/mnt/free" + std::to_string(i)).type(), PACKET_UMOUNT_RESPONSE);
    EXPECT_EQ(svc.stop(), 0);
}

TEST(KxvdiskService, DeviceHeldOpenAfterItStoppedIsNotMountedAgain) {
    KX_REQUIRE_FUSE();
    Mounted m(0, {}, devices(1));
    // Something holds the device open (a file system, a reader) when its
    // service ends: it stays started until that descriptor closes.
    int held = m.svc->nbd().hold(m.name);
    m.svc->nbd().disconnect(m.name);
    ASSERT_TRUE(wait_for([&] { return get_list_count(m.svc->list().bytes.data()) == 0; }, std::chrono::seconds(5)));
    // The unmount succeeds although the device is still started, so the mount below is not refused
    // as a duplicate mount point; what stands in its way is the device.
    ASSERT_EQ(m.svc->umount(m.args.mount_point).type(), PACKET_UMOUNT_RESPONSE);
    EXPECT_TRUE(m.svc->nbd().status(m.name).started);
    // Never a mount answered as made on a device that cannot serve it.
    Reply r = m.svc->mount(m.args);
    // Just the packet type is checked, not a particular code. The list must be empty as well, so a
    // failed attempt leaves no half-made mount behind.
    EXPECT_EQ(r.type(), PACKET_ERROR_RESPONSE) << m.svc->log().dump();
    EXPECT_EQ(get_list_count(m.svc->list().bytes.data()), 0u);
    // Once it is let go, the device mounts and serves again.
    close(held);
    ASSERT_TRUE(wait_for([&] { return !m.svc->nbd().status(m.name).started; }, std::chrono::seconds(5)));
    Reply again = m.svc->mount(m.args);
    ASSERT_EQ(again.type(), PACKET_MOUNT_RESPONSE) << again.error_message() << m.svc->log().dump();
    EXPECT_TRUE(read_file(m.svc->nbd().file(m.name)) == m.pattern);
    EXPECT_EQ(m.svc->stop(), 0);
}

TEST(KxvdiskService, PartitionTableIsReadOnceTheDeviceHasItsSize) {
    KX_REQUIRE_FUSE();
    // The driver creates the pid file before it sets the size; the stand-in
    // makes the gap long enough to see.
    ServiceOptions so;
    so.nbd_size_delay_ms = 1500;
    Mounted m(0, {}, so);
    EXPECT_TRUE(wait_for([&] { return m.svc->log().contains("<info> nbd fork 2: exit"); }, std::chrono::seconds(10)));
    // Exactly one scan: 0 would mean that the partition table was never read, and more than 1 that
    // it was read repeatedly while the size was still missing.
    EXPECT_EQ(m.svc->nbd().status(m.name).scans, 1u) << m.svc->log().dump();
    EXPECT_EQ(m.svc->stop(), 0);
}

TEST(KxvdiskService, CommandLineAndStartUpFailures) {
    KX_REQUIRE_FUSE();
    {
        Service svc;
        auto h = svc.run_once({"-h"});
        EXPECT_EQ(h.status, 0);
        EXPECT_EQ(h.out, "");
        EXPECT_EQ(h.err, "usage:\n\tkxvdisk [-h|--help] [-v|--version] <-f|--config config.file>\nwhere:\n"
                         "\t-h|--help    - this help screen\n\t-v|--version - current application version\n"
                         "\t-f|--config  - alternate config file (default /usr/local/etc/kxvdisk.conf)\n"
                         "\t-s|--section - active config section (default: default)\n");
        auto v = svc.run_once({"--version"});
        EXPECT_EQ(v.status, 0);
        EXPECT_EQ(v.err, "Current application version is: '" + std::string(KX_VERSION_STRING) + "'\n");
        auto bad = svc.run_once({"-x"});
        // An exit status keeps the low 8 bits: 4354 is 0x1102 and arrives as 2, and 4355, used for
        // start-up failures below, is 0x1103 and arrives as 3.
        EXPECT_EQ(bad.status, 4354 & 0xFF);
        EXPECT_EQ(bad.err, h.err);
        EXPECT_EQ(svc.run_once({"--config"}).err, h.err); // argument missing
        // The settings group of the section must exist.
        auto nosec = svc.run_once({"-f", svc.config(), "-s", "other"});
        EXPECT_EQ(nosec.status, 4355 & 0xFF);
        // One failure leaves three lines, from the place where it arose outwards: the section,
        // then the dispatcher, then the application.
        EXPECT_TRUE(svc.log().wait_for("<error> dispatcher: unable to parse config settings section"));
        EXPECT_TRUE(svc.log().wait_for("<error> unable to create dispatcher"));
        EXPECT_TRUE(svc.log().wait_for("<error> unable to create application"));
        auto missing = svc.run_once({"-f", svc.dir() / "missing.conf"});
        EXPECT_EQ(missing.status, 4355 & 0xFF);
        write_file(svc.dir() / "broken.conf", "a = ;\n");
        auto broken = svc.run_once({"-f", svc.dir() / "broken.conf"});
        EXPECT_EQ(broken.status, 4355 & 0xFF);
        EXPECT_TRUE(svc.log().wait_for("(1): syntax error"));
    }
    {
        // Only the group: every top-level key is warned about, the group's values used.
        ServiceOptions o;
        Service svc(o);
        std::string conf = svc.dir() / "group-only.conf";
        write_file(conf, "default: { settings: { sockets_path = \"" + svc.sockets() +
                             "\"; nbd_wait_timeout = 2; }; };\n");
        // The file has no section "nosuch", so the process ends with status 3 by itself. By then
        // it has already looked at the top-level keys and logged the warnings checked below.
        auto r = svc.run_once({"-f", conf, "-s", "nosuch"});
        EXPECT_EQ(r.status, 4355 & 0xFF);
        for (const char *w : {"<warning> dispatcher: global daemon mode not set. assuming: no",
                              "<warning> dispatcher: global verbose mode not set. assuming: no",
                              "<warning> dispatcher: global sockets path not set. assuming /tmp/kxvdisk",
                              "<warning> dispatcher: global sockets connect timeout mode not set. assuming 10",
                              "<warning> dispatcher: global nbd wait timeout mode not set. assuming 10",
                              "<warning> dispatcher: global ignore writes to readonly mount not set. assuming 0",
                              "<warning> dispatcher: global allow copy environmentignore not set. assuming 1"})
            EXPECT_TRUE(svc.log().wait_for(w)) << w;
    }
    {
        Service svc(devices(0));
        auto r = svc.run_once({"-f", svc.config()});
        EXPECT_EQ(r.status, 4355 & 0xFF);
        EXPECT_TRUE(svc.log().wait_for("<error> dispatcher: free devices for translator workers not found"));
        // A start that fails for lack of devices must leave neither socket behind.
        EXPECT_FALSE(exists(svc.extern_socket()));
        EXPECT_FALSE(exists(svc.sockets() + "/=kxvdisk=dispatcher=intern"));
    }
}

TEST(KxvdiskService, StartUpErrorsShowOnTheTerminal) {
    KX_REQUIRE_FUSE();
    Service svc;
    auto [shown, status] =
        run_on_terminal({bin("kxvdisk"), "-f", svc.config(), "-s", "other"}, svc.nbd().env(), std::chrono::seconds(20));
    // run_on_terminal returns -1 for a timeout or a signal, so this status also shows that the
    // program ended by itself within 20 seconds.
    EXPECT_EQ(status, 4355 & 0xFF);
    EXPECT_NE(shown.find("kxvdisk: <error> dispatcher: unable to parse config settings section"), std::string::npos)
        << shown;
    EXPECT_NE(shown.find("kxvdisk: <error> unable to create application"), std::string::npos) << shown;
    // Errors only: the start-up's information and warnings stay in the log.
    EXPECT_EQ(shown.find("<info>"), std::string::npos) << shown;
    EXPECT_TRUE(svc.log().wait_for("<error> dispatcher: unable to parse config settings section"));
    // Not on a terminal: nothing but the log, as before.
    auto piped = svc.run_once({"-f", svc.config(), "-s", "other"});
    EXPECT_EQ(piped.status, 4355 & 0xFF);
    EXPECT_EQ(piped.err, "");
    // A service that starts writes nothing to its terminal.
    auto [quiet, rc] = run_on_terminal({bin("kxvdisk"), "-f", svc.dir() / "missing.conf"}, svc.nbd().env(),
                                       std::chrono::seconds(20));
    EXPECT_EQ(rc, 4355 & 0xFF);
    EXPECT_NE(quiet.find("missing.conf(0): file I/O error"), std::string::npos) << quiet;
}

TEST(KxvdiskService, AFifoAsConfigurationIsRefusedWithoutBlocking) {
    KX_REQUIRE_FUSE();
    Service svc;
    std::string fifo = svc.dir() / "kxvdisk.fifo";
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // The 10-second limit below turns such a hang into a failed test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    kxtest::RunOptions ro;
    ro.env = svc.nbd().env();
    ro.timeout = std::chrono::seconds(10);
    auto r = kxtest::run({bin("kxvdisk"), "-f", fifo}, ro);
    EXPECT_EQ(r.status, 4355 & 0xFF);
    EXPECT_TRUE(svc.log().wait_for(fifo + "(0): file I/O error"));
    EXPECT_TRUE(svc.log().wait_for("<error> unable to create application"));
    // A directory is no configuration either.
    r = kxtest::run({bin("kxvdisk"), "-f", svc.dir().path()}, ro);
    EXPECT_EQ(r.status, 4355 & 0xFF);
}

TEST(KxvdiskService, RefusesASocketsDirectoryOthersControl) {
    KX_REQUIRE_FUSE();
    struct Case {
        const char *what;
        mode_t mode;
        uid_t owner;
        bool starts;
    };
    for (const Case &c : {Case{"world-writable", 0777, 0, false}, Case{"sticky world-writable", 01777, 0, false},
                          Case{"another owner", 0770, 65534, false}, Case{"group-writable", 0770, 0, true}}) {
        SCOPED_TRACE(c.what);
        Service svc(devices(1));
        ASSERT_EQ(mkdir(svc.sockets().c_str(), 0700), 0);
        // The mode given to mkdir is reduced by the umask, so the exact bits, including the sticky
        // one, are set separately. The chown to another user needs root.
        ASSERT_EQ(chmod(svc.sockets().c_str(), c.mode), 0);
        ASSERT_EQ(chown(svc.sockets().c_str(), c.owner, 0), 0);
        // The case that must be accepted: write access for the group is allowed as long as the
        // owner is root and others have none.
        if (c.starts) {
            svc.start();
            EXPECT_EQ(svc.stop(), 0);
            continue;
        }
        auto r = svc.run_once({"-f", svc.config()});
        EXPECT_EQ(r.status, 4355 & 0xFF);
        EXPECT_TRUE(svc.log().wait_for("<error> dispatcher: unable to create sockets path " + svc.sockets()));
        EXPECT_FALSE(exists(svc.extern_socket()));
    }
    {
        // A missing directory is made with its parents, each 0770.
        Service svc(devices(1));
        std::string conf = svc.dir() / "nested.conf";
        std::string nested = svc.dir() / "a/b/c";
        std::string text = read_file(svc.config());
        // Swaps the path inside the generated configuration and keeps the other settings. If the
        // path did not occur in it, find would return npos and replace would throw, so the test
        // cannot go on with the old directory unnoticed.
        text.replace(text.find(svc.sockets()), svc.sockets().size(), nested);
        write_file(conf, text);
        kxtest::RunOptions ro;
        ro.env = svc.nbd().env();
        Child k({bin("kxvdisk"), "-f", conf}, ro);
        ASSERT_TRUE(wait_for([&] { return exists(nested + "/=kxvdisk=dispatcher=extern"); }, std::chrono::seconds(10)));
        struct stat st{};
        for (const std::string &d : {svc.dir() / "a", svc.dir() / "a/b", nested}) {
            ASSERT_EQ(stat(d.c_str(), &st), 0);
            // The mask 07777 also covers the setuid, setgid and sticky bits, so the mode has to be
            // exactly 0770, whatever umask the service was started with.
            EXPECT_EQ(st.st_mode & 07777, 0770u) << d;
        }
        ASSERT_EQ(stat((nested + "/=kxvdisk=dispatcher=extern").c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0770u);
        EXPECT_EQ(k.stop(), 0);
    }
}

TEST(KxvdiskService, CrashedWorkerIsReplaced) {
    KX_REQUIRE_FUSE();
    Service svc;
    svc.start();
    auto workers = Service::children(svc.pid());
    ASSERT_EQ(workers.size(), 2u);
    // SIGSEGV is signal 11 on Linux, the number expected in the dispatcher's log line.
    kill(workers[0], SIGSEGV);
    ASSERT_TRUE(svc.log().wait_for("<error> dispatcher: signal 11(backtrace size="));
    ASSERT_TRUE(svc.log().wait_for("<warning> dispatcher: translator worker pid=" + std::to_string(workers[0])));
    // The children are counted only after this line. Between the crash and the replacement there
    // is just one worker, so an earlier count could fail.
    ASSERT_TRUE(svc.log().wait_for(" in place of pid=" + std::to_string(workers[0]), std::chrono::seconds(15)));
    EXPECT_TRUE(gone(workers[0]));
    auto now = Service::children(svc.pid());
    ASSERT_EQ(now.size(), 2u);
    // Both workers take mounts again.
    TempDir data;
    write_file(data / "image", random_bytes(1 << 20, 2));
    auto core = start_core(data / "image", svc.dir().path());
    MountArgs a;
    a.port = core->port();
    ASSERT_EQ(svc.mount(a).type(), PACKET_MOUNT_RESPONSE);
    a.mount_point = "/mnt/second";
    ASSERT_EQ(svc.mount(a).type(), PACKET_MOUNT_RESPONSE);
    a.mount_point = "/mnt/third";
    // Two mounts succeed and the third is refused, so the new worker took the crashed one's place
    // in the pool and was not added beside a dead entry.
    EXPECT_EQ(svc.mount(a).error(), 0xF005u);
    EXPECT_EQ(svc.stop(), 0);
    for (pid_t w : now)
        EXPECT_TRUE(gone(w));
}

TEST(KxvdiskService, FailedStartUpStopsTheWorkersItStarted) {
    KX_REQUIRE_FUSE();
    Service svc;
    // The external socket is made last, after the workers: a directory in its
    // place makes that step fail.
    ASSERT_EQ(mkdir(svc.sockets().c_str(), 0770), 0);
    // The service cannot bind a socket to a path that already exists, and the entry is a
    // directory, so unlinking it as a stale socket file does not work either.
    ASSERT_EQ(mkdir(svc.extern_socket().c_str(), 0770), 0);
    kxtest::RunOptions ro;
    ro.env = svc.nbd().env();
    Child k({bin("kxvdisk"), "-f", svc.config()}, ro);
    EXPECT_EQ(k.wait(std::chrono::seconds(30)), 4355 & 0xFF);
    EXPECT_TRUE(svc.log().wait_for("<error> dispatcher: unable to create external socket"));
    // Nothing of the process group is left, nor its sockets and segments.
    auto in_group = [&] {
        size_t n = 0;
        for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
            std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::ifstream f(entry.path().string() + "/stat");
            std::string stat;
            std::getline(f, stat);
            // The name in parentheses may itself contain spaces and parentheses, so the fields are
            // counted from the last ")". From "123 (a b) S 1 77" the text after it is "S 1 77",
            // which gives state S, parent 1 and group 77. A process that has just ended leaves an
            // empty line and is skipped.
            auto close_paren = stat.rfind(')');
            if (close_paren == std::string::npos)
                continue;
            std::istringstream rest(stat.substr(close_paren + 2));
            char state;
            pid_t ppid, pgrp;
            if (rest >> state >> ppid >> pgrp && pgrp == k.pid())
                ++n;
        }
        return n;
    };
    EXPECT_EQ(in_group(), 0u);
    // Shows that a worker had been started and went through its own exit; without this line the
    // empty process group would prove little.
    EXPECT_TRUE(svc.log().contains("<info> translator: exit process pid="));
    EXPECT_FALSE(exists(svc.sockets() + "/=kxvdisk=translator=intern=nbd0"));
    EXPECT_FALSE(exists(svc.sockets() + "/=kxvdisk=dispatcher=intern"));
    EXPECT_FALSE(exists("/dev/shm/kxvdisk-shm-nbd0"));
    EXPECT_FALSE(exists("/dev/shm/kxvdisk-shm-nbd1"));
}
