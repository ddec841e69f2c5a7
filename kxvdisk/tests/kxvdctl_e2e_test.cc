// The service driven by its control tool, as an administrator does: every
// command of kxvdctl against a running kxvdisk and the two stand-ins.
#include "harness.h"

#include <sys/mount.h>

using namespace kxtest;
using namespace kxvdtest;

namespace {

// Every command group names the same mount_point, so the later commands address what mount set up.
// The port and flags reach only the mount group, and -s and -c in ctl() pick the section and the
// group.
std::string ctl_config(const Service &svc, uint16_t port, uint16_t flags) {
    // The cast lets sockets() be called through a const reference; the Service the test passes is
    // not itself const.
    return "sockets_path = \"" + const_cast<Service &>(svc).sockets() + "\";\n"
           "rp1:\n{\n  settings: { };\n  commands:\n  {\n"
           "    mount: { core_host = \"127.0.0.1\"; core_port = " + std::to_string(port) + ";\n"
           "             epoch = 1734L; start_epoch = 1700L; flags = " + std::to_string(flags) + ";\n"
           "             image_file = \"disk0\"; mount_point = \"/restore/rp1\"; provider = \"\";\n"
           "             domain = \"CORP\"; login = \"backup\"; password = \"s3cret-Pw\"; };\n"
           "    umount: { mount_point = \"/restore/rp1\"; };\n"
           "    list: { };\n"
           "    tevoheader: { mount_point = \"/restore/rp1\"; };\n"
           "    volumeinfo: { mount_point = \"/restore/rp1\"; };\n"
           "    modifiedblocks: { mount_point = \"/restore/rp1\"; count = 0; restart = 1; };\n"
           "  };\n};\n";
}

RunResult ctl(const std::string &conf, const std::string &command) {
    return run({bin("kxvdctl"), "-f", conf, "-s", "rp1", "-c", command});
}

} // namespace

TEST(KxvdiskWithKxvdctl, MountListQueryReadUnmount) {
    KX_REQUIRE_FUSE();
    KX_REQUIRE_LOOP();
    Volume vol("ext4", 16 << 20, {"-b", "4096"});
    write_file(vol / "note.txt", "restored by kxvdctl\n");
    // Sync and unmount come before the core starts, so that note.txt is in the image file it
    // serves and not only in the page cache.
    vol.sync();
    vol.unmount();
    Service svc;
    auto core = start_core(vol.image(), svc.dir().path(), {"--modified-count", "5"});
    svc.start();
    std::string conf = svc.dir() / "kxvdctl.conf";
    // Written only now because the core's port must be known; mode 0600 since the file holds the
    // password.
    write_file(conf, ctl_config(svc, core->port(), 4), 0600);

    auto m = ctl(conf, "mount");
    ASSERT_EQ(m.status, 0);
    ASSERT_NE(m.err.find("<info> >>> mount point=/restore/rp1"), std::string::npos) << m.err;
    auto at = m.err.find(">>> device name=");
    ASSERT_NE(at, std::string::npos);
    // 16 is the length of ">>> device name=", so the value runs from at + 16 up to the newline,
    // for example "/dev/nbd0".
    std::string dev = m.err.substr(at + 16, m.err.find('\n', at) - at - 16);
    ASSERT_EQ(dev.rfind("/dev/nbd", 0), 0u) << dev;
    EXPECT_EQ(m.err.find("s3cret-Pw"), std::string::npos);

    auto l = ctl(conf, "list");
    EXPECT_NE(l.err.find("<info> >>> mounted items count=1"), std::string::npos) << l.err;
    EXPECT_NE(l.err.find("<info> >>> device name0=" + dev), std::string::npos) << l.err;
    auto t = ctl(conf, "tevoheader");
    // The expected result is the volume's size in bytes, 16 << 20 = 16777216.
    EXPECT_NE(t.err.find("<info> >>> tevo header result=" + std::to_string(16 << 20)), std::string::npos) << t.err;
    auto v = ctl(conf, "volumeinfo");
    EXPECT_NE(v.err.find("1734"), std::string::npos) << v.err;
    EXPECT_NE(v.err.find("disk0"), std::string::npos) << v.err;
    auto mb = ctl(conf, "modifiedblocks");
    EXPECT_NE(mb.err.find("5"), std::string::npos) << mb.err;
    // The core's own event log shows that count and restart from the config reached it, and that
    // it sent the 5 set by --modified-count.
    EXPECT_NE(core->events().find("modified count=0 restart=1 sent=5"), std::string::npos) << core->events();

    {
        // substr(5) strips "/dev/". The block ends before umount is sent, releasing the filesystem
        // first and the loop device last; noload keeps ext4 from replaying its journal on this
        // read-only mount.
        LoopDevice loop(svc.nbd().file(dev.substr(5)), 512, true);
        TempDir mnt;
        Mount fs(loop.path(), mnt.path(), "ext4", MS_RDONLY, "noload");
        EXPECT_EQ(read_file(mnt / "note.txt"), "restored by kxvdctl\n");
    }

    // The refused second mount must leave the first intact, as the umount below still succeeds.
    auto busy = ctl(conf, "mount");
    EXPECT_NE(busy.err.find("dispatcher: mount point already mounted"), std::string::npos) << busy.err;
    auto u = ctl(conf, "umount");
    EXPECT_NE(u.err.find("<info> >>> umount result=OK"), std::string::npos) << u.err;
    EXPECT_NE(ctl(conf, "list").err.find("<info> >>> mounted items count=0"), std::string::npos);
    EXPECT_EQ(svc.stop(), 0);
    // With the service stopped, the error has to come from kxvdctl itself.
    auto gone = ctl(conf, "list");
    EXPECT_NE(gone.err.find("<error> unable to interchange with kxvdisk"), std::string::npos) << gone.err;
}
