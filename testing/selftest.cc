// Checks of the harness itself: what it creates is real, and it is gone afterwards.
#include "kxtest/kxtest.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>

using namespace kxtest;

namespace {
// Tests the harness's command runner, volumes, overlays, private /dev and loop devices against the
// real system. Where release is tested, the object lives in an inner block, so its destructor has
// run before the checks that follow. mounted() supports this by comparing the second field of each
// /proc/self/mounts line with the whole target.
bool mounted(const std::string &target) {
    std::ifstream m("/proc/self/mounts");
    std::string src, tgt, rest;
    while (m >> src >> tgt && std::getline(m, rest))
        if (tgt == target)
            return true;
    return false;
}
} // namespace

TEST(Harness, RunCapturesOutputStatusAndInput) {
    RunOptions o;
    o.input = "hello";
    o.env["KXTEST_VALUE"] = "42";
    auto r = run({"/bin/sh", "-c", "cat; echo \" $KXTEST_VALUE\"; echo err >&2; exit 3"}, o);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "hello 42\n");
    EXPECT_EQ(r.err, "err\n");
    // The command would sleep for 30 seconds, so only the one-second limit can end it early.
    o.timeout = std::chrono::seconds(1);
    o.input.reset();
    auto t = run({"sleep", "30"}, o);
    EXPECT_TRUE(t.timed_out);
}

TEST(Harness, VolumeOnLoopDeviceIsMountedAndReleased) {
    KX_REQUIRE_LOOP();
    // Copied out of the volume because they are needed after it is destroyed.
    std::string dev, mnt, image;
    {
        Volume v("ext4", 32 << 20);
        dev = v.device();
        mnt = v.mountpoint();
        image = v.image();
        write_file(v / "file", "content");
        EXPECT_TRUE(mounted(mnt));
        EXPECT_EQ(read_file(v / "file"), "content");
    }
    EXPECT_FALSE(mounted(mnt));
    EXPECT_FALSE(exists(image));
    // Lists loop devices backed by this file; empty output means none is still attached.
    auto r = run({"losetup", "-j", image});
    EXPECT_EQ(r.out, "");
}

TEST(Harness, FixedPathsAreShadowedPrivately) {
    KX_REQUIRE_ROOT();
    {
        OverlayOver etc("/etc");
        write_file("/etc/kxtest.marker", "x");
        EXPECT_TRUE(exists("/etc/kxtest.marker"));
    }
    EXPECT_FALSE(exists("/etc/kxtest.marker"));
    {
        PrivateDev dev;
        EXPECT_TRUE(exists("/dev/null"));
        EXPECT_FALSE(exists("/dev/vda"));
        // Character device 1:3 is Linux's null device, so the write below succeeds only if the
        // node really works.
        dev.node("kxtest0", S_IFCHR, makedev(1, 3));
        EXPECT_EQ(run({"sh", "-c", "echo x > /dev/kxtest0"}).status, 0);
    }
    EXPECT_FALSE(exists("/dev/kxtest0"));
}

TEST(Harness, LoopDeviceWorksInsidePrivateDev) {
    KX_REQUIRE_LOOP();
    PrivateDev dev;
    TempDir d;
    make_sparse(d / "img", 8 << 20);
    LoopDevice l(d / "img", 4096);
    EXPECT_EQ(sh("blockdev --getss " + l.path()), "4096\n");
}
