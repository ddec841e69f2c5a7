// kxvdisk and kxvdctl on the kernel's own NBD driver (in the test VM): a
// recovery point of the core stand-in mounted on a real /dev/nbdN, checked
// byte for byte and through the kernel's ext4, XFS and Btrfs drivers, and the
// device's life as the driver leads it (stops from outside, other NBD users,
// the partition scan, unmount, shutdown).
//
// Each case uses NBD nodes of its own, alone in its private /dev, so that
// cases running side by side never meet on a device.
#include "harness.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/nbd.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

using namespace kxtest;
using namespace kxvdtest;

namespace {

// Loads the driver with enough devices for every case.
void need_nbd() {
    if (!exists("/sys/module/nbd"))
        run({"modprobe", "nbd", "nbds_max=16"});
    ASSERT_TRUE(wait_for([] { return exists("/dev/nbd15"); }, std::chrono::seconds(10)))
        << "the nbd driver gave no /dev/nbd15";
}

ServiceOptions real(std::vector<std::string> devices) {
    ServiceOptions o;
    o.real_nbd = std::move(devices);
    return o;
}

uint64_t sys_size(const std::string &name) {
    return std::stoull(read_file("/sys/block/" + name + "/size")) * 512;
}
bool has_pid(const std::string &name) { return exists("/sys/block/" + name + "/pid"); }

// The device's bytes as a reader sees them now (its cached pages dropped first).
std::string device_bytes(const std::string &dev) {
    int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "<cannot open " + dev + ">";
    ioctl(fd, BLKFLSBUF, 0);
    std::string out;
    char buf[1 << 16];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

uint64_t device_size(const std::string &dev) {
    int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    uint64_t size = 0;
    if (fd >= 0) {
        ioctl(fd, BLKGETSIZE64, &size);
        close(fd);
    }
    return size;
}

// What another process does with nbd-client -d: the device's service call returns.
void disconnect_from_outside(const std::string &dev) {
    int fd = open(dev.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ioctl(fd, NBD_DISCONNECT);
    ioctl(fd, NBD_CLEAR_SOCK);
    close(fd);
}

// sha256 of every file under DIR, sorted by path.
std::string manifest(const std::string &dir) {
    return sh("cd '" + dir + "' && find . -type f -print0 | sort -z | xargs -0 -r sha256sum");
}

std::string ctl_config(Service &svc, uint16_t port, uint16_t flags, const std::string &mount_point) {
    return "sockets_path = \"" + svc.sockets() + "\";\n"
           "rp:\n{\n  settings: { };\n  commands:\n  {\n"
           "    mount: { core_host = \"127.0.0.1\"; core_port = " + std::to_string(port) + ";\n"
           "             epoch = 9L; start_epoch = 8L; flags = " + std::to_string(flags) + ";\n"
           "             image_file = \"disk0\"; mount_point = \"" + mount_point + "\"; provider = \"\";\n"
           "             domain = \"CORP\"; login = \"backup\"; password = \"s3cret-Pw\"; };\n"
           "    umount: { mount_point = \"" + mount_point + "\"; };\n"
           "    list: { };\n"
           "  };\n};\n";
}

RunResult ctl(const std::string &conf, const std::string &command) {
    return run({bin("kxvdctl"), "-f", conf, "-s", "rp", "-c", command});
}

std::string mounted_device(const RunResult &m) {
    auto at = m.err.find(">>> device name=");
    if (at == std::string::npos)
        return "";
    return m.err.substr(at + 16, m.err.find('\n', at) - at - 16);
}

// Holds the lock of the NBD driver's debugfs folder (DEBUGFS/nbd) for the
// object's life or until release(). The driver creates a started device's
// folder there after its pid file and before it sets the size, so a device
// started meanwhile stays without a size: the moment in which an opener
// that waits only for the pid file finds no partition table. A directory
// read into a page that userfaultfd keeps missing stops inside the kernel
// with the folder's lock held, until the page is supplied.
class DebugfsNbdLock {
public:
    explicit DebugfsNbdLock(const std::string &debugfs) {
        dir_ = open((debugfs + "/nbd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        uffd_ = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
        page_ = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (dir_ < 0 || uffd_ < 0 || page_ == MAP_FAILED)
            return;
        uffdio_api api{};
        api.api = UFFD_API;
        uffdio_register reg{};
        reg.range = {reinterpret_cast<uintptr_t>(page_), kPage};
        reg.mode = UFFDIO_REGISTER_MODE_MISSING;
        if (ioctl(uffd_, UFFDIO_API, &api) != 0 || ioctl(uffd_, UFFDIO_REGISTER, &reg) != 0)
            return;
        reader_ = std::thread([this] { syscall(SYS_getdents64, dir_, page_, kPage); });
        pollfd p{uffd_, POLLIN, 0};
        uffd_msg msg{};
        held_ = poll(&p, 1, 10000) == 1 && read(uffd_, &msg, sizeof msg) == sizeof msg &&
                msg.event == UFFD_EVENT_PAGEFAULT;
    }
    ~DebugfsNbdLock() {
        release();
        if (page_ != MAP_FAILED)
            munmap(page_, kPage);
        if (uffd_ >= 0)
            close(uffd_);
        if (dir_ >= 0)
            close(dir_);
    }
    bool held() const { return held_; }
    void release() {
        if (held_) {
            uffdio_zeropage z{};
            z.range = {reinterpret_cast<uintptr_t>(page_), kPage};
            ioctl(uffd_, UFFDIO_ZEROPAGE, &z);
            held_ = false;
        } else if (uffd_ >= 0 && reader_.joinable()) {
            close(uffd_); // a read still on its way to the fault fails instead
            uffd_ = -1;
        }
        if (reader_.joinable())
            reader_.join();
    }

private:
    static constexpr size_t kPage = 4096;
    int dir_ = -1, uffd_ = -1;
    void *page_ = MAP_FAILED;
    bool held_ = false;
    std::thread reader_;
};

} // namespace

TEST(KxvdiskKernel, RecoveryPointOnARealDeviceEqualsTheImage) {
    need_nbd();
    TempDir data;
    std::string pattern = random_bytes(6 << 20, 51);
    write_file(data / "image", pattern);
    Service svc(real({"nbd8"}));
    auto core = start_core(data / "image", svc.dir().path());
    svc.start();
    std::string conf = svc.dir() / "kxvdctl.conf";
    write_file(conf, ctl_config(svc, core->port(), 0, "/restore/rp"), 0600);

    auto m = ctl(conf, "mount");
    ASSERT_EQ(mounted_device(m), "/dev/nbd8") << m.err << svc.log().dump();
    // Answered once the device serves: started and sized.
    EXPECT_TRUE(has_pid("nbd8"));
    EXPECT_EQ(sys_size("nbd8"), pattern.size());
    EXPECT_EQ(device_size("/dev/nbd8"), pattern.size());
    EXPECT_TRUE(device_bytes("/dev/nbd8") == pattern);
    EXPECT_NE(ctl(conf, "list").err.find("<info> >>> device name0=/dev/nbd8"), std::string::npos);
    // Read-only: the device opens for writing, and the block layer refuses the writes.
    int fd = open("/dev/nbd8", O_RDWR | O_CLOEXEC | O_DIRECT);
    ASSERT_GE(fd, 0);
    int ro = 0;
    EXPECT_EQ(ioctl(fd, BLKROGET, &ro), 0);
    EXPECT_EQ(ro, 1);
    void *buf = nullptr;
    ASSERT_EQ(posix_memalign(&buf, 4096, 4096), 0);
    std::memset(buf, 0xAB, 4096);
    EXPECT_LT(pwrite(fd, buf, 4096, 0), 0);
    EXPECT_EQ(errno, EPERM);
    free(buf);
    close(fd);
    auto u = ctl(conf, "umount");
    EXPECT_NE(u.err.find("<info> >>> umount result=OK"), std::string::npos) << u.err;
    EXPECT_EQ(svc.stop(), 0);
}

TEST(KxvdiskKernel, FileSystemsMountFromTheDeviceAndEveryFileMatches) {
    need_nbd();
    KX_REQUIRE_LOOP();
    struct Case {
        const char *type;
        uint64_t size;
        std::vector<std::string> mkfs;
        const char *options;
    };
    // The device's sectors are the core's block size, 4096 bytes: each file
    // system is made for 4096-byte sectors.
    const Case cases[] = {
        {"ext4", 32 << 20, {"-b", "4096"}, "noload"},
        {"xfs", 320ull << 20, {"-s", "size=4096"}, "norecovery"},
        {"btrfs", 128 << 20, {"-s", "4096"}, ""},
    };
    Service svc(real({"nbd9"}));
    svc.start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        std::string files;
        TempDir keep;
        std::string image = keep / "image";
        {
            Volume vol(c.type, c.size, c.mkfs, "", 4096);
            write_file(vol / "hello.txt", std::string("hello from ") + c.type + "\n");
            mkdir((vol / "dir").c_str(), 0755);
            write_file(vol / "dir/big.bin", random_bytes(700000, 52));
            write_file(vol / "dir/small.bin", random_bytes(3000, 53));
            vol.sync();
            files = manifest(vol.mountpoint());
            vol.unmount();
            ASSERT_EQ(rename(vol.image().c_str(), image.c_str()), 0);
        }
        auto core = start_core(image, svc.dir().path());
        MountArgs a;
        a.port = core->port();
        a.mount_point = std::string("/restore/") + c.type;
        Reply r = svc.mount(a);
        ASSERT_EQ(r.mount_device(), "/dev/nbd9") << r.error_message() << svc.log().dump();
        {
            TempDir mnt;
            Mount fs("/dev/nbd9", mnt.path(), c.type, MS_RDONLY, c.options);
            EXPECT_EQ(manifest(mnt.path()), files);
            EXPECT_EQ(read_file(mnt / "hello.txt"), std::string("hello from ") + c.type + "\n");
        }
        ASSERT_EQ(svc.umount(a.mount_point).type(), PACKET_UMOUNT_RESPONSE) << svc.log().dump();
    }
    EXPECT_EQ(svc.stop(), 0);
}

TEST(KxvdiskKernel, WritableMountWritesReachTheCoreImage) {
    need_nbd();
    TempDir data;
    std::string pattern = random_bytes(4 << 20, 54);
    write_file(data / "image", pattern);
    Service svc(real({"nbd10"}));
    auto core = start_core(data / "image", svc.dir().path());
    svc.start();
    MountArgs a;
    a.port = core->port();
    a.flags = MOUNT_FLAG_WRITABLE;
    ASSERT_EQ(svc.mount(a).mount_device(), "/dev/nbd10") << svc.log().dump();
    std::string block = random_bytes(1 << 20, 55);
    int fd = open("/dev/nbd10", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, block.data(), block.size(), 65536), static_cast<ssize_t>(block.size()));
    EXPECT_EQ(fsync(fd), 0);
    close(fd);
    std::string expected = pattern;
    expected.replace(65536, block.size(), block);
    EXPECT_TRUE(read_file(data / "image") == expected);
    EXPECT_TRUE(device_bytes("/dev/nbd10") == expected);
    ASSERT_EQ(svc.umount(a.mount_point).type(), PACKET_UMOUNT_RESPONSE);
    EXPECT_EQ(svc.stop(), 0);
}

TEST(KxvdiskKernel, UmountStopsTheDeviceAndItMountsAgain) {
    need_nbd();
    TempDir data;
    std::string pattern = random_bytes(2 << 20, 56);
    write_file(data / "image", pattern);
    Service svc(real({"nbd11"}));
    auto core = start_core(data / "image", svc.dir().path());
    svc.start();
    MountArgs a;
    a.port = core->port();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(svc.mount(a).mount_device(), "/dev/nbd11") << svc.log().dump();
        EXPECT_TRUE(device_bytes("/dev/nbd11").substr(0, 65536) == pattern.substr(0, 65536));
        size_t returned = svc.log().count("<error> nbd fork 1: kernel call returned");
        ASSERT_EQ(svc.umount(a.mount_point).type(), PACKET_UMOUNT_RESPONSE);
        // The service call returned, the size is gone, and so is the pid file.
        EXPECT_TRUE(wait_for([&] { return svc.log().count("<error> nbd fork 1: kernel call returned") > returned; },
                             std::chrono::seconds(10)));
        EXPECT_FALSE(has_pid("nbd11"));
        EXPECT_EQ(sys_size("nbd11"), 0u);
    }
    // A block size the kernel refuses fails the mount; the worker takes the next one.
    auto odd = start_core(data / "image", svc.dir().path(), {"--block-size", "1000"});
    MountArgs b = a;
    b.port = odd->port();
    b.mount_point = "/restore/odd";
    EXPECT_EQ(svc.mount(b).error(), 0xF00Du) << svc.log().dump();
    EXPECT_FALSE(has_pid("nbd11"));
    ASSERT_EQ(svc.mount(a).mount_device(), "/dev/nbd11") << svc.log().dump();
    EXPECT_TRUE(device_bytes("/dev/nbd11") == pattern);
    ASSERT_EQ(svc.umount(a.mount_point).type(), PACKET_UMOUNT_RESPONSE);
    EXPECT_EQ(svc.stop(), 0);
}

TEST(KxvdiskKernel, CoreKilledMidReadAndStartedAgain) {
    need_nbd();
    TempDir data;
    std::string pattern = random_bytes(8 << 20, 57);
    write_file(data / "image", pattern);
    Service svc(real({"nbd12"}));
    auto core = start_core(data / "image", svc.dir().path());
    uint16_t port = core->port();
    svc.start();
    MountArgs a;
    a.port = port;
    ASSERT_EQ(svc.mount(a).mount_device(), "/dev/nbd12") << svc.log().dump();
    // A reader is half way through the device when the core dies; while it
    // is gone reads fail, and the device stays.
    {
        int fd = open("/dev/nbd12", O_RDONLY | O_CLOEXEC | O_DIRECT);
        ASSERT_GE(fd, 0);
        void *buf = nullptr;
        ASSERT_EQ(posix_memalign(&buf, 4096, 1 << 20), 0);
        for (off_t off = 0; off < static_cast<off_t>(pattern.size() / 2); off += 1 << 20) {
            ASSERT_EQ(pread(fd, buf, 1 << 20, off), 1 << 20);
            ASSERT_EQ(std::memcmp(buf, pattern.data() + off, 1 << 20), 0);
        }
        core.reset(); // killed
        EXPECT_LT(pread(fd, buf, 1 << 20, static_cast<off_t>(pattern.size() / 2)), 0);
        free(buf);
        close(fd);
    }
    EXPECT_TRUE(has_pid("nbd12"));
    core = start_core(data / "image", svc.dir().path(), {"--port", std::to_string(port)});
    ASSERT_EQ(core->port(), port);
    // Reads resume over a new connection, and the device is still the image.
    EXPECT_TRUE(device_bytes("/dev/nbd12") == pattern) << svc.log().dump();
    EXPECT_TRUE(has_pid("nbd12"));
    ASSERT_EQ(svc.umount(a.mount_point).type(), PACKET_UMOUNT_RESPONSE);
    EXPECT_EQ(svc.stop(), 0);
}

TEST(KxvdiskKernel, StopSignalWithMountsActiveLeavesNothing) {
    need_nbd();
    TempDir data;
    write_file(data / "image", random_bytes(2 << 20, 58));
    Service svc(real({"nbd13", "nbd14"}));
    auto core = start_core(data / "image", svc.dir().path());
    svc.start();
    pid_t pid = svc.pid();
    MountArgs a;
    a.port = core->port();
    ASSERT_EQ(svc.mount(a).type(), PACKET_MOUNT_RESPONSE);
    a.mount_point = "/restore/second";
    ASSERT_EQ(svc.mount(a).type(), PACKET_MOUNT_RESPONSE);
    EXPECT_TRUE(has_pid("nbd13") && has_pid("nbd14"));
    EXPECT_EQ(svc.stop(), 0);
    for (const char *n : {"nbd13", "nbd14"}) {
        EXPECT_TRUE(wait_for([&] { return !has_pid(n); }, std::chrono::seconds(10))) << n;
        EXPECT_EQ(sys_size(n), 0u) << n;
    }
    EXPECT_TRUE(Service::children(pid).empty());
    EXPECT_FALSE(exists(svc.extern_socket()));
    EXPECT_FALSE(exists("/dev/shm/kxvdisk-shm-nbd13"));
}

TEST(KxvdiskKernel, DeviceStoppedFromOutsideIsFreedAndMountsAgain) {
    need_nbd();
    TempDir data;
    std::string pattern = random_bytes(2 << 20, 59);
    write_file(data / "image", pattern);
    Service svc(real({"nbd15"}));
    auto core = start_core(data / "image", svc.dir().path());
    svc.start();
    MountArgs a;
    a.port = core->port();
    ASSERT_EQ(svc.mount(a).mount_device(), "/dev/nbd15") << svc.log().dump();
    disconnect_from_outside("/dev/nbd15");
    ASSERT_TRUE(svc.log().wait_for("nbd fork 1: "));
    // The kernel keeps a device started until its last descriptor closes:
    // the worker must let its own go.
    EXPECT_TRUE(wait_for([] { return !has_pid("nbd15"); }, std::chrono::seconds(10))) << svc.log().dump();
    ASSERT_TRUE(wait_for([&] { return get_list_count(svc.list().bytes.data()) == 0; }, std::chrono::seconds(10)));
    ASSERT_EQ(svc.umount(a.mount_point).type(), PACKET_UMOUNT_RESPONSE);
    // Mounted again, and really served.
    Reply again = svc.mount(a);
    ASSERT_EQ(again.mount_device(), "/dev/nbd15") << again.error_message() << svc.log().dump();
    EXPECT_TRUE(device_bytes("/dev/nbd15") == pattern);
    ASSERT_EQ(svc.umount(a.mount_point).type(), PACKET_UMOUNT_RESPONSE);
    EXPECT_EQ(svc.stop(), 0);
}

TEST(KxvdiskKernel, DevicesOfOtherNbdUsersAreLeftAlone) {
    need_nbd();
    KX_REQUIRE_TOOL("nbd-client");
    KX_REQUIRE_TOOL("nbdkit");
    TempDir data;
    std::string pattern = random_bytes(2 << 20, 60);
    write_file(data / "image", pattern);
    // nbd6 through netlink, nbd7 through the ioctls: both held by nbd-client.
    TempDir peer;
    std::string sock = peer / "nbdkit.sock";
    auto kit = run({"nbdkit", "--unix", sock, "--pidfile", peer / "nbdkit.pid", "memory", "8M"});
    ASSERT_EQ(kit.status, 0) << kit.err;
    struct Peer {
        std::string pidfile;
        ~Peer() {
            std::string pid = exists(pidfile) ? read_file(pidfile) : "";
            if (!pid.empty())
                kill(std::stoi(pid), SIGTERM);
        }
    } nbdkit{peer / "nbdkit.pid"};
    ASSERT_EQ(run({"nbd-client", "-unix", sock, "/dev/nbd6"}).status, 0);
    ASSERT_EQ(run({"nbd-client", "-nonetlink", "-unix", sock, "/dev/nbd7"}).status, 0);
    struct Client {
        ~Client() {
            run({"nbd-client", "-d", "/dev/nbd6"});
            run({"nbd-client", "-d", "/dev/nbd7"});
        }
    } clients;
    ASSERT_TRUE(wait_for([] { return sys_size("nbd6") > 0 && sys_size("nbd7") > 0; }, std::chrono::seconds(10)));

    Service svc(real({"nbd5", "nbd6", "nbd7"}));
    auto core = start_core(data / "image", svc.dir().path());
    svc.start();
    MountArgs a;
    a.port = core->port();
    ASSERT_EQ(svc.mount(a).mount_device(), "/dev/nbd5") << svc.log().dump();
    EXPECT_TRUE(device_bytes("/dev/nbd5") == pattern);
    a.mount_point = "/restore/more";
    EXPECT_EQ(svc.mount(a).error(), 0xF005u) << svc.log().dump();
    EXPECT_TRUE(svc.log().contains("<warning> dispatcher: device /dev/nbd6 is in use by another NBD user"));
    EXPECT_TRUE(svc.log().contains("<warning> dispatcher: device /dev/nbd7 is in use by another NBD user"));
    // The other users' devices keep their size and serve their data.
    EXPECT_EQ(sys_size("nbd6"), uint64_t(8 << 20));
    EXPECT_EQ(sys_size("nbd7"), uint64_t(8 << 20));
    EXPECT_EQ(device_bytes("/dev/nbd7"), std::string(8 << 20, '\0'));
    ASSERT_EQ(svc.umount("/mnt/rp1").type(), PACKET_UMOUNT_RESPONSE);
    EXPECT_EQ(svc.stop(), 0);
}

TEST(KxvdiskKernel, PartitionTableOfTheImageIsRead) {
    need_nbd();
    KX_REQUIRE_TOOL("sfdisk");
    KX_REQUIRE_LOOP();
    TempDir data;
    std::string image = data / "image";
    make_sparse(image, 8 << 20);
    // A table for 4096-byte sectors, the device's: written through a loop
    // device with such sectors.
    {
        LoopDevice loop(image, 4096);
        sh("printf 'label: gpt\\nstart=256, size=1024, type=linux\\n' | sfdisk -q " + loop.path());
    }
    Service svc(real({"nbd4"}));
    auto core = start_core(image, svc.dir().path());
    svc.start();
    MountArgs a;
    a.port = core->port();
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(svc.mount(a).mount_device(), "/dev/nbd4") << svc.log().dump();
        EXPECT_TRUE(wait_for([] { return exists("/sys/block/nbd4/nbd4p1"); }, std::chrono::seconds(10)))
            << "the kernel found no partition";
        if (exists("/sys/block/nbd4/nbd4p1")) {
            EXPECT_EQ(read_file("/sys/block/nbd4/nbd4p1/size"), std::to_string(1024 * 8) + "\n");
        }
        ASSERT_EQ(svc.umount(a.mount_point).type(), PACKET_UMOUNT_RESPONSE);
    }
    EXPECT_EQ(svc.stop(), 0);
}

TEST(KxvdiskKernel, PartitionTableIsReadWhenTheSizeComesLate) {
    need_nbd();
    KX_REQUIRE_TOOL("sfdisk");
    KX_REQUIRE_LOOP();
    TempDir data;
    std::string image = data / "image";
    make_sparse(image, 8 << 20);
    {
        LoopDevice loop(image, 4096);
        sh("printf 'label: gpt\\nstart=256, size=1024, type=linux\\n' | sfdisk -q " + loop.path());
    }
    TempDir dbg;
    if (mount("debugfs", dbg.path().c_str(), "debugfs", 0, nullptr) != 0)
        GTEST_SKIP() << "no debugfs: " << strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{dbg.path()};
    ServiceOptions o = real({"nbd3"});
    o.settings_group = "default: { settings: { nbd_wait_timeout = 10; }; };";
    Service svc(o);
    auto core = start_core(image, svc.dir().path());
    svc.start();
    MountArgs a;
    a.port = core->port();

    // The device starts while the driver cannot set its size.
    DebugfsNbdLock lock(dbg.path());
    ASSERT_TRUE(lock.held()) << "a directory read of the driver's debugfs folder did not stop in the kernel";
    auto mounting = std::async(std::launch::async, [&] { return svc.mount(a); });
    bool started = wait_for([] { return has_pid("nbd3"); }, std::chrono::seconds(10));
    // Whoever opens the device now, while it has no size, reads no table.
    bool opened = svc.log().wait_for("<info> nbd fork 2: exit", std::chrono::milliseconds(2500));
    uint64_t size_meanwhile = sys_size("nbd3");
    lock.release();
    Reply r = mounting.get();
    ASSERT_TRUE(started) << svc.log().dump();
    EXPECT_EQ(size_meanwhile, 0u);
    EXPECT_FALSE(opened) << "the device was opened before it had its size";
    ASSERT_EQ(r.mount_device(), "/dev/nbd3") << r.error_message() << svc.log().dump();
    EXPECT_TRUE(wait_for([] { return exists("/sys/block/nbd3/nbd3p1"); }, std::chrono::seconds(10)))
        << "the kernel found no partition";
    if (exists("/sys/block/nbd3/nbd3p1")) {
        EXPECT_EQ(read_file("/sys/block/nbd3/nbd3p1/size"), std::to_string(1024 * 8) + "\n");
    }
    ASSERT_EQ(svc.umount(a.mount_point).type(), PACKET_UMOUNT_RESPONSE);
    EXPECT_EQ(svc.stop(), 0);
}

TEST(KxvdiskKernel, RecoveryPointOfSizeZeroMountsAndUnmounts) {
    need_nbd();
    TempDir data;
    write_file(data / "image", "");
    Service svc(real({"nbd3"}));
    auto core = start_core(data / "image", svc.dir().path(), {"--size", "0"});
    svc.start();
    MountArgs a;
    a.port = core->port();
    Reply r = svc.mount(a);
    ASSERT_EQ(r.mount_device(), "/dev/nbd3") << r.error_message() << svc.log().dump();
    EXPECT_TRUE(has_pid("nbd3"));
    EXPECT_EQ(sys_size("nbd3"), 0u);
    EXPECT_EQ(get_list_count(svc.list().bytes.data()), 1u);
    ASSERT_EQ(svc.umount(a.mount_point).type(), PACKET_UMOUNT_RESPONSE) << svc.log().dump();
    EXPECT_TRUE(wait_for([] { return !has_pid("nbd3"); }, std::chrono::seconds(10)));
    EXPECT_EQ(svc.stop(), 0);
}
