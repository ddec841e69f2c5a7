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
#include <unistd.h>

#include <cstring>

using namespace kxtest;
using namespace kxvdtest;

namespace {

// An ext4 image holding a few files, unmounted again.
struct Ext4Image {
    Volume vol{"ext4", 32 << 20, {"-b", "4096"}};
    std::string big = random_bytes(300000, 11);
    Ext4Image() {
        write_file(vol / "hello.txt", "hello from the recovery point\n");
        mkdir((vol / "dir").c_str(), 0755);
        write_file(vol / "dir/big.bin", big);
        vol.sync();
        vol.unmount();
    }
    std::string bytes() const { return read_file(vol.image()); }
};

std::string proc_cmdline(pid_t pid) {
    std::string s = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    return s.substr(0, s.find('\0'));
}

bool gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

} // namespace

TEST(KxvdiskService, MountsARecoveryPointThatTheKernelReads) {
    KX_REQUIRE_FUSE();
    KX_REQUIRE_LOOP();
    Ext4Image img;
    Service svc;
    auto core = start_core(img.vol.image(), svc.dir().path());
    svc.start();
    ASSERT_TRUE(svc.log().wait_for("<info> dispatcher: waiting for requests..."));
    EXPECT_TRUE(svc.log().contains("<info> kxvdisk-" + std::string(KX_VERSION_STRING) + " starting..."));

    // One worker per device, renamed after it.
    std::vector<pid_t> workers = Service::children(svc.pid());
    ASSERT_EQ(workers.size(), 2u);
    std::vector<std::string> names;
    for (pid_t w : workers)
        names.push_back(proc_cmdline(w));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"kxvdisk-translator-nbd0", "kxvdisk-translator-nbd1"}));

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
    EXPECT_EQ(st.flags, static_cast<uint64_t>(NBD_FLAG_READ_ONLY));
    EXPECT_EQ(st.blksize, 4096u);
    EXPECT_EQ(st.size, static_cast<uint64_t>(32 << 20));
    // The core saw NTLM and the mount with the request's epochs.
    std::string ev = core->events();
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
    EXPECT_EQ(ntohs(f.core_port), core->port());
    EXPECT_EQ(f.core_address, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(f.constant, 1);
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
        LoopDevice loop(svc.nbd().file(name), 512, true);
        TempDir mnt;
        Mount fs(loop.path(), mnt.path(), "ext4", MS_RDONLY, "noload");
        EXPECT_EQ(read_file(mnt / "hello.txt"), "hello from the recovery point\n");
        EXPECT_TRUE(read_file(mnt / "dir/big.bin") == img.big);
        EXPECT_EQ(sh_result("fsck.ext4 -fn " + loop.path()).status, 0);
    }

    // The password never reaches the shared record.
    std::string rec = read_file("/dev/shm/kxvdisk-shm-" + name);
    ASSERT_EQ(rec.size(), 8192u);
    EXPECT_EQ(rec.find(a.password), std::string::npos);
    EXPECT_EQ(rec.substr(5380, 256), std::string(256, '\0'));
    EXPECT_EQ(rec.substr(516, a.mount_point.size()), a.mount_point);

    Reply u = svc.umount(a.mount_point);
    ASSERT_EQ(u.type(), PACKET_UMOUNT_RESPONSE) << u.error_message();
    EXPECT_EQ(str(get_umount_message(u.bytes.data())), "OK");
    EXPECT_FALSE(exists("/sys/block/" + name + "/pid"));
    EXPECT_FALSE(svc.nbd().status(name).serving);
    EXPECT_EQ(get_list_count(svc.list().bytes.data()), 0u);
    EXPECT_TRUE(svc.log().contains("umount"));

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
