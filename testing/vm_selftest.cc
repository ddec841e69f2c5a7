// Checks of the test VM itself (label "kernel"): the guest runs Debian's stock
// kernel with its modules, the host's build is reachable and writable, the
// kernel's own partition scan works, and orphans are reaped.
#include "kxtest/kxtest.h"

#include <sys/utsname.h>

using namespace kxtest;

TEST(TestVm, StockKernelWithItsModules) {
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    EXPECT_NE(read_file("/proc/version").find("Debian"), std::string::npos) << read_file("/proc/version");
    EXPECT_TRUE(exists(std::string("/lib/modules/") + u.release + "/modules.dep")) << u.release;
    // The NBD driver is a module that nothing loads by itself.
    ASSERT_EQ(run({"modprobe", "nbd"}).status, 0);
    EXPECT_TRUE(exists("/sys/module/nbd"));
    EXPECT_TRUE(wait_for([] { return exists("/dev/nbd0"); }, std::chrono::seconds(10)));
}

TEST(TestVm, BuildTreeIsSharedReadWrite) {
    EXPECT_TRUE(exists(bin("")));
    std::string probe = build_dir() + "/.kx-testvm-probe";
    write_file(probe, "guest");
    EXPECT_EQ(read_file(probe), "guest");
    EXPECT_EQ(unlink(probe.c_str()), 0);
    // The rest of the host's root is seen under a writable overlay.
    write_file("/etc/kx-testvm-probe", "x");
    EXPECT_EQ(unlink("/etc/kx-testvm-probe"), 0);
}

TEST(TestVm, LoopDeviceWithPartitionScan) {
    KX_REQUIRE_TOOL("sfdisk");
    TempDir d;
    make_sparse(d / "disk.img", 16 << 20);
    sh("printf 'label: dos\\nstart=2048, size=4096, type=83\\n' | sfdisk -q " + d / "disk.img");
    LoopDevice loop(d / "disk.img", 512, false, true);
    std::string part = "/sys/block/" + loop.name() + "/" + loop.name() + "p1";
    ASSERT_TRUE(exists(part)) << "the kernel found no partition on " << loop.path();
    EXPECT_EQ(read_file(part + "/start"), "2048\n");
    EXPECT_EQ(read_file(part + "/size"), "4096\n");
    EXPECT_TRUE(wait_for([&] { return exists(loop.path() + "p1"); }, std::chrono::seconds(10)));
}

TEST(TestVm, OrphansAreReaped) {
    // PID 1 adopts the orphan; a zombie it never reaps keeps /proc/PID.
    RunResult r = run({"sh", "-c", "sleep 0.2 & echo $!"});
    ASSERT_EQ(r.status, 0);
    std::string proc = "/proc/" + r.out.substr(0, r.out.find('\n'));
    EXPECT_TRUE(wait_for([&] { return !exists(proc); }, std::chrono::seconds(20))) << proc << " stays";
}
