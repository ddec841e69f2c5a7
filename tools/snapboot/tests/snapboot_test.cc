// snapboot against scripted snapctl and modprobe programs, in a private mount
// namespace and a private root: /usr/bin and /etc are overlays, /.blksnap is
// the test's own, /dev is a private tmpfs whose /dev/kmsg is a FIFO the test
// reads back.
#include "kxtest/kxtest.h"
#include "vss_standin.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <memory>
#include <sstream>

using namespace kxtest;

namespace {

// Stand-in for snapctl: records its program path and arguments, answers with
// the statuses queued in $STATE/status<option>[_<device name>] (one per line,
// the last one sticks); 0 when no queue exists.
const char *kFakeSnapctl = R"SH(#!/bin/sh
opt="$1"
{ printf '%s' "$0"; for a in "$@"; do printf ' [%s]' "$a"; done; echo; } >> "$STATE/calls"
f="$STATE/status$opt"
[ -n "$2" ] && [ -f "$f"_"${2##*/}" ] && f="$f"_"${2##*/}"
[ -f "$f" ] || exit 0
st=$(head -n1 "$f")
if [ "$(wc -l < "$f")" -gt 1 ]; then sed -i 1d "$f"; fi
exit "$st"
)SH";

// modprobe records its call; a queued $STATE/after-modprobe becomes the attach answer.
const char *kFakeModprobe = R"SH(#!/bin/sh
echo "modprobe $*" >> "$STATE/calls"
[ -f "$STATE/after-modprobe" ] && mv "$STATE/after-modprobe" "$STATE/status-a"
exit "$(cat "$STATE/modprobe-status" 2>/dev/null || echo 0)"
)SH";

// A root of our own: a tmpfs holding bind mounts of every directory of the real
// root, entered with chroot by the test process. Paths snapboot uses that do
// not exist on the machine (/.blksnap) are made in the tmpfs, not on the real
// root. Leaving returns to the real root and detaches the whole tree.
class PrivateRoot {
public:
    // The tree is built while the real root is still visible: tmpfs first, then links and binds
    // inside it, chroot last. Done the other way round, the sources of the binds could no longer
    // be reached by their real paths. Plain files lying directly in / are not carried over.
    PrivateRoot() : dir_("snapboot-root") {
        const std::string root = dir_.path();
        if (mount("kxtest", root.c_str(), "tmpfs", 0, "mode=0755") != 0)
            throw std::runtime_error("tmpfs on " + root + ": " + std::strerror(errno));
        DIR *d = opendir("/");
        // A failed opendir makes the condition null at once, so the loop body is skipped and no
        // null DIR reaches readdir.
        while (dirent *e = d ? readdir(d) : nullptr) {
            std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            std::string from = "/" + name, to = root + "/" + name;
            struct stat st;
            if (lstat(from.c_str(), &st) != 0)
                continue;
            // Links are copied by their text rather than bound. A link such as /bin to usr/bin
            // then resolves inside the new root. This depends on lstat above; stat would follow
            // the link and report a directory.
            if (S_ISLNK(st.st_mode)) {
                char target[4096];
                // readlink does not terminate its result, so one byte of the buffer is held back
                // for the zero written below.
                ssize_t n = readlink(from.c_str(), target, sizeof target - 1);
                if (n > 0) {
                    target[n] = '\0';
                    if (symlink(target, to.c_str()) != 0)
                        continue;
                }
            } else if (S_ISDIR(st.st_mode)) {
                mkdir(to.c_str(), st.st_mode & 07777);
                // The directory holding this root is bound without its mounts.
                unsigned long flags = MS_BIND | (root.rfind(from + "/", 0) == 0 ? 0 : MS_REC);
                // With the root at /tmp/r, "/tmp" is a prefix of it and gets a plain bind, because
                // a recursive one would pull in the tmpfs being filled. "/usr" is no prefix and
                // gets MS_REC, so mounts below it come along. The slash added in the test keeps /t
                // from matching /tmp.
                mount(from.c_str(), to.c_str(), nullptr, flags, nullptr);
            }
        }
        if (d)
            closedir(d);
        // This descriptor is the way back out of the chroot, so it has to be opened before the
        // call. O_CLOEXEC keeps it out of the programs the tests start.
        old_root_ = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (old_root_ < 0 || chroot(root.c_str()) != 0 || chdir("/") != 0)
            throw std::runtime_error("chroot " + root + ": " + std::strerror(errno));
    }
    // Moving to the saved descriptor and calling chroot(".") makes the real root current again. If
    // that fails the process aborts, since any later path would still be looked up in the private
    // root.
    ~PrivateRoot() {
        if (old_root_ >= 0) {
            if (fchdir(old_root_) != 0 || chroot(".") != 0 || chdir("/") != 0)
                std::abort();
            close(old_root_);
        }
        // The path was formed in the real root, so the unmount must follow the return to it.
        // MNT_DETACH takes the tmpfs and the binds below it together, even if something still
        // holds them open. dir_ itself is destroyed after this body.
        umount2(dir_.path().c_str(), MNT_DETACH);
    }
    PrivateRoot(const PrivateRoot &) = delete;
    PrivateRoot &operator=(const PrivateRoot &) = delete;

private:
    TempDir dir_;
    int old_root_ = -1;
};

// Fixture that runs snapboot in a fresh private root and observes it from outside. The directory
// in state_ links both sides: queue() leaves exit statuses there for the fake programs, and they
// append the calls that calls() reads back. Log text takes the separate route through the FIFO and
// kmsg().
class Snapboot : public ::testing::Test {
protected:
    void SetUp() override {
        KX_REQUIRE_ROOT();
        // The private root comes first because the mounts after it name absolute paths, which must
        // resolve inside it.
        root_ = std::make_unique<PrivateRoot>();
        usr_bin_ = std::make_unique<OverlayOver>("/usr/bin");
        etc_ = std::make_unique<OverlayOver>("/etc");
        blksnap_ = std::make_unique<TmpfsOver>("/.blksnap");   // made in the private root when missing
        dev_ = std::make_unique<PrivateDev>();
        // Both directories are made after the chroot, so the paths passed on in STATE and PATH are
        // valid in the root the child processes inherit.
        state_ = std::make_unique<TempDir>("snapboot");
        tools_ = std::make_unique<TempDir>("snapboot-path");
        // snapboot calls snapctl by its full path, so the fake must sit in /usr/bin. modprobe is
        // found through PATH, and a private directory is enough for it.
        write_file("/usr/bin/snapctl", kFakeSnapctl, 0755);
        write_file(*tools_ / "modprobe", kFakeModprobe, 0755);
        kmsg_fifo(true);
        mkdir("/dev/disk", 0755);
        // The minor number is the length of the name: sdx and sdp both get 3, sdx1 gets 4, md127
        // gets 5. The tests tell devices apart by path, not by number.
        for (const char *name : {"sdx", "sdx1", "sdp", "dm-3", "md127"})
            dev_->node(name, S_IFBLK, makedev(250, unsigned(std::string(name).size())));
    }

    // googletest calls this even when SetUp failed or was skipped. Pointers not yet filled are
    // empty, for which reset() does nothing, and kmsg_ is still -1.
    void TearDown() override {
        if (kmsg_ >= 0)
            close(kmsg_);
        // Everything made inside the private root goes before the root itself.
        tools_.reset();
        state_.reset();
        dev_.reset();
        blksnap_.reset();
        etc_.reset();
        usr_bin_.reset();
        root_.reset();
    }

    // /dev/kmsg as a FIFO kept open for reading, or no /dev/kmsg at all.
    void kmsg_fifo(bool present) {
        if (kmsg_ >= 0)
            close(kmsg_);
        // With -1 in place kmsg() returns an empty string, which is what a test without a kernel
        // log sees.
        kmsg_ = -1;
        unlink("/dev/kmsg");
        if (!present)
            return;
        ASSERT_EQ(mkfifo("/dev/kmsg", 0600), 0);
        // O_NONBLOCK lets this open succeed while there is no writer, and lets kmsg() stop at the
        // end of the text instead of waiting. Keeping the reader open also means that a writer can
        // open the FIFO without blocking, and that its text stays readable after it has exited.
        kmsg_ = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(kmsg_, 0);
    }

    // Drains the FIFO: text returned once is gone, so a test with several checks keeps the result
    // in a variable. The loop ends on 0 when no writer is left and on -1 when a writer is still
    // there but has nothing more to give.
    std::string kmsg() {
        std::string s;
        char buf[4096];
        ssize_t n;
        while (kmsg_ >= 0 && (n = read(kmsg_, buf, sizeof buf)) > 0)
            s.append(buf, size_t(n));
        return s;
    }

    // The key is "status", the option and, if wanted, "_" with the last path component.
    // queue("status-i_sdp", "0\n19\n") makes the first "-i /dev/sdp" exit with 0 and later ones
    // with 19. A queue for a device takes precedence over the general one.
    void queue(const std::string &key, const std::string &statuses) { write_file(*state_ / key, statuses); }

    RunResult snapboot(const std::vector<std::string> &args) {
        std::vector<std::string> argv{bin("snapboot")};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions opt;
        opt.env["STATE"] = state_->path();
        // The private directory stands first, so the fake modprobe is found ahead of a real one.
        opt.env["PATH"] = tools_->path() + ":/usr/sbin:/usr/bin:/sbin:/bin";
        opt.timeout = timeout_;
        return run(argv, opt);
    }

    // Lines pile up over all snapboot runs of a test, in call order. If no fake has run, the file
    // does not exist and the result is empty.
    std::vector<std::string> calls() {
        std::vector<std::string> v;
        std::istringstream in(exists(*state_ / "calls") ? read_file(*state_ / "calls") : "");
        for (std::string line; std::getline(in, line);)
            v.push_back(line);
        return v;
    }

    // Declared in the order SetUp fills them, so plain member destruction would also release root_
    // last among the mounts and directories.
    std::unique_ptr<PrivateRoot> root_;
    std::unique_ptr<OverlayOver> usr_bin_, etc_;
    std::unique_ptr<TmpfsOver> blksnap_;
    std::unique_ptr<PrivateDev> dev_;
    std::unique_ptr<TempDir> state_, tools_;
    int kmsg_ = -1;
    // Limit for one snapboot() run; a test may change it before the call.
    std::chrono::seconds timeout_{30};
};

// The search resumes one character after the start of a match, so overlapping matches count too:
// "aa" occurs twice in "aaa". For whole log lines this makes no difference.
size_t count(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        ++n;
    return n;
}

using Calls = std::vector<std::string>;

// Status 19 from "-i" is taken as not attached, which leads on to the list. No queue exists for
// "-l" and "-a", so both succeed with 0.
TEST_F(Snapboot, ListedDeviceIsAttached) {
    write_file("/.blksnap/attached-devices", "/dev/sdp\n/dev/sdx\n");
    queue("status-i", "19\n");
    RunResult r = snapboot({"-d", "/dev/sdx"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(calls(), (Calls{"/usr/bin/snapctl [-l]", "/usr/bin/snapctl [-i] [/dev/sdx]",
                              "/usr/bin/snapctl [-a] [/dev/sdx]"}));
    std::string k = kmsg();
    EXPECT_NE(k.find("snapboot: [NOTICE] Device /dev/sdx is attached\n"), std::string::npos) << k;
    // Level 5 with a working kernel log: nothing on the terminal.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST_F(Snapboot, DeviceMissingFromListIsLeftAlone) {
    // The list holds near misses: an empty line, a device that does not exist, and /dev/sdx1, of
    // which /dev/sdx is a prefix. None may count as a match, and a list without a match still ends
    // with status 0.
    write_file("/.blksnap/attached-devices", "/dev/sdp\n\n/dev/nonexistent\n/dev/sdx1");
    queue("status-i", "19\n");
    RunResult r = snapboot({"-D", "-d", "/dev/sdx"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(calls(), (Calls{"/usr/bin/snapctl [-l]", "/usr/bin/snapctl [-i] [/dev/sdx]"}));
    EXPECT_NE(r.out.find("snapboot: [DEBUG] Device /dev/sdx is not in attach list\n"), std::string::npos) << r.out;
}

TEST_F(Snapboot, ListLineWithoutNewlineMatches) {
    write_file("/.blksnap/attached-devices", "/dev/sdp\n/dev/sdx");
    queue("status-i", "19\n");
    EXPECT_EQ(snapboot({"-d", "/dev/sdx"}).status, 0);
    EXPECT_EQ(calls().back(), "/usr/bin/snapctl [-a] [/dev/sdx]");
}

// Both links lead to /dev/sdx1: "../../sdx1" counted from /dev/disk/by-uuid, and "sdx1" counted
// from /dev. Status 2 from "-i" also means not attached. The log keeps the name as given, while
// "-a" receives the resolved one.
TEST_F(Snapboot, ListNamesDeviceThroughSymlink) {
    mkdir("/dev/disk/by-uuid", 0755);
    ASSERT_EQ(symlink("../../sdx1", "/dev/disk/by-uuid/0b5e-77aa"), 0);
    ASSERT_EQ(symlink("sdx1", "/dev/boot-part"), 0);
    write_file("/.blksnap/attached-devices", "/dev/disk/by-uuid/0b5e-77aa\n");
    queue("status-i", "2\n");
    // The device is given through another link: both sides are canonicalised,
    // and the canonical name is attached.
    RunResult r = snapboot({"-v", "-d", "/dev/boot-part"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(calls().back(), "/usr/bin/snapctl [-a] [/dev/sdx1]");
    EXPECT_NE(kmsg().find("snapboot: [INFO] Status of device /dev/boot-part: not attached\n"), std::string::npos);
}

// Boot must go on: a FIFO where the list should be is refused at once, as a list
// that cannot be opened.
TEST_F(Snapboot, AttachListThatIsAFifoIsRefusedAtOnce) {
    // Nothing ever writes to this FIFO, so an ordinary blocking open would hang. The shorter limit
    // ends such a run, and timed_out separates a hang from a refusal.
    timeout_ = std::chrono::seconds(10);
    ASSERT_EQ(mkfifo("/.blksnap/attached-devices", 0600), 0);
    queue("status-i", "19\n");
    RunResult r = snapboot({"-v", "-d", "/dev/sdx"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, EINVAL);
    EXPECT_EQ(calls(), (Calls{"/usr/bin/snapctl [-l]", "/usr/bin/snapctl [-i] [/dev/sdx]"}));
    EXPECT_NE(kmsg().find("snapboot: [ERROR] 22: Could not open file /.blksnap/attached-devices (Invalid argument)\n"),
              std::string::npos);
}

TEST_F(Snapboot, MapperAndMdDevicesAttachWithoutList) {
    // The list below names just /dev/sdp, so an attach here shows that the kind of device decided.
    // The mapper link is judged by its target, dm-3.
    mkdir("/dev/mapper", 0755);
    ASSERT_EQ(symlink("../dm-3", "/dev/mapper/vg-root"), 0);
    write_file("/.blksnap/attached-devices", "/dev/sdp\n");
    queue("status-i", "19\n");
    struct Case {
        const char *given, *attached;
    } cases[] = {{"/dev/mapper/vg-root", "/dev/dm-3"}, {"/dev/dm-3", "/dev/dm-3"}, {"/dev/md127", "/dev/md127"}};
    for (const Case &c : cases) {
        // Calls are removed before each run, so that back() cannot return the line of the previous
        // case. The single 19 in the status queue sticks and serves all three runs.
        unlink((*state_ / "calls").c_str());
        RunResult r = snapboot({"-d", c.given});
        EXPECT_EQ(r.status, 0) << c.given << r.err;
        EXPECT_EQ(calls().back(), std::string("/usr/bin/snapctl [-a] [") + c.attached + "]") << c.given;
    }
}

// Although the given path is a link to /dev/sdx, the marker route passes it on unresolved, unlike
// the list route. The 17 answered by "-a" becomes the exit status of snapboot.
TEST_F(Snapboot, MarkerAttachesDeviceAsGivenAndReturnsStatus) {
    write_file("/etc/blksnap.initrd.marker", "");
    // No attach list at all: the marker alone decides. The path carries blanks
    // and shell syntax and must reach snapctl as one untouched argument.
    std::string odd = "/dev/disk/my disk;touch pwned $HOME `id`";
    ASSERT_EQ(symlink("../sdx", odd.c_str()), 0);
    queue("status-i", "19\n");
    queue("status-a", "17\n");
    RunResult r = snapboot({"-d", odd});
    EXPECT_EQ(r.status, 17);
    EXPECT_EQ(calls().back(), "/usr/bin/snapctl [-a] [" + odd + "]");
    // A shell that split the path at the semicolon would run "touch pwned" with a relative name.
    // The fixture's working directory is /, hence the check there as well as in the state
    // directory.
    EXPECT_FALSE(exists("/pwned"));
    EXPECT_FALSE(exists(*state_ / "pwned"));
    EXPECT_NE(kmsg().find("snapboot: [WARNING] 17: Device " + odd + " is already attached\n"), std::string::npos);
}

TEST_F(Snapboot, NoListAndNoMarker) {
    queue("status-i", "19\n");
    RunResult r = snapboot({"-d", "/dev/sdx"});
    // Status 2 is ENOENT from the missing list. The two calls are "-l" and "-i"; no attach is
    // tried.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(calls().size(), 2u);
    // Level 6: not written at the default level 5.
    EXPECT_EQ(kmsg(), "");
    // The tag does not show the level: this line is marked ERROR and yet appears only once -v is
    // given.
    r = snapboot({"-v", "-d", "/dev/sdx"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(kmsg().find("snapboot: [ERROR] 2: Attached-devices file not found (No such file or directory). "
                          "Device /dev/sdx can not be attached\n"),
              std::string::npos);
}

TEST_F(Snapboot, AlreadyAttachedExitsWithoutTouchingParent) {
    write_file("/etc/blksnap.initrd.marker", "");
    // With no status queued, "-i" exits with 0, which means attached. The run ends there, so
    // /dev/sdp is not even queried although -p names it.
    RunResult r = snapboot({"-p", "/dev/sdp", "-d", "/dev/sdx"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(calls(), (Calls{"/usr/bin/snapctl [-l]", "/usr/bin/snapctl [-i] [/dev/sdx]"}));
    EXPECT_NE(kmsg().find("snapboot: [NOTICE] Device /dev/sdx is already attached\n"), std::string::npos);
}

TEST_F(Snapboot, BusyAnswersAreRetried) {
    write_file("/etc/blksnap.initrd.marker", "");
    // Each 16 costs one more run of the same command: 16, 16, 0 gives three "-l" runs, 16, 19
    // gives two "-i" runs, and three 16s before the 0 give four "-a" runs. Retry n is logged after
    // the nth busy answer, so each command counts from 1 again.
    queue("status-l", "16\n16\n0\n");
    queue("status-i", "16\n19\n");
    queue("status-a", "16\n16\n16\n0\n");
    RunResult r = snapboot({"-d", "/dev/sdx"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto c = calls();
    EXPECT_EQ(std::count(c.begin(), c.end(), "/usr/bin/snapctl [-l]"), 3);
    EXPECT_EQ(std::count(c.begin(), c.end(), "/usr/bin/snapctl [-i] [/dev/sdx]"), 2);
    EXPECT_EQ(std::count(c.begin(), c.end(), "/usr/bin/snapctl [-a] [/dev/sdx]"), 4);
    std::string k = kmsg();
    EXPECT_NE(k.find("snapboot: [WARNING] 16: Retry 2: module is busy\n"), std::string::npos) << k;
    EXPECT_NE(k.find("snapboot: [WARNING] 16: Retry 1: device /dev/sdx is busy\n"), std::string::npos) << k;
    EXPECT_NE(k.find("snapboot: [WARNING] 16: Retry 3: device /dev/sdx is busy\n"), std::string::npos) << k;
}

TEST_F(Snapboot, BusyForeverGivesUpAfterFifteenRuns) {
    // The one queued line sticks, so the device stays busy. Fifteen runs leave fourteen gaps
    // between them, hence Retry 14 is the last one logged, and the final 16 is the exit status.
    queue("status-i", "16\n");
    RunResult r = snapboot({"-v", "-d", "/dev/sdx"});
    EXPECT_EQ(r.status, 16);
    auto c = calls();
    EXPECT_EQ(std::count(c.begin(), c.end(), "/usr/bin/snapctl [-i] [/dev/sdx]"), 15);
    std::string k = kmsg();
    EXPECT_NE(k.find("Retry 14: device /dev/sdx is busy\n"), std::string::npos);
    EXPECT_EQ(k.find("Retry 15"), std::string::npos);
    EXPECT_NE(k.find("snapboot: [ERROR] 16: Could not get status for device /dev/sdx\n"), std::string::npos);
}

TEST_F(Snapboot, VersionMismatchSwitchesToUpdatedSnapctl) {
    // Same script under a second name. It records $0, so the list of calls shows which of the two
    // was run.
    write_file("/usr/bin/snapctl.updated", kFakeSnapctl, 0755);
    write_file("/.blksnap/attached-devices", "/dev/sdx\n");
    // Status 188 from "-l" causes the switch. The "-l" call is not repeated with the new program;
    // "-i" and "-a" follow with it directly.
    queue("status-l", "188\n");
    queue("status-i", "19\n");
    RunResult r = snapboot({"-D", "-d", "/dev/sdx"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(calls(), (Calls{"/usr/bin/snapctl [-l]", "/usr/bin/snapctl.updated [-i] [/dev/sdx]",
                              "/usr/bin/snapctl.updated [-a] [/dev/sdx]"}));
    EXPECT_NE(r.out.find("snapboot: [DEBUG] /usr/bin/snapctl -l returns 188 code\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("snapboot: [DEBUG] Setup /usr/bin/snapctl.updated bin of snapctl\n"), std::string::npos);
}

TEST_F(Snapboot, MissingModuleIsLoadedAndAttachRetried) {
    write_file("/.blksnap/attached-devices", "/dev/sdx\n");
    queue("status-i", "19\n");
    queue("status-a", "19\n");
    // The fake modprobe moves this file over status-a. The attach therefore answers 19 before the
    // module is loaded and 0 afterwards.
    queue("after-modprobe", "0\n");
    RunResult r = snapboot({"-v", "-d", "/dev/sdx"});
    EXPECT_EQ(r.status, 0);
    auto c = calls();
    // Must be an ASSERT: with fewer than three entries, c.end() - 3 below would point before the
    // start of the vector.
    ASSERT_GE(c.size(), 3u);
    EXPECT_EQ(Calls(c.end() - 3, c.end()),
              (Calls{"/usr/bin/snapctl [-a] [/dev/sdx]", "modprobe corvane-vss", "/usr/bin/snapctl [-a] [/dev/sdx]"}));
    std::string k = kmsg();
    EXPECT_NE(k.find("snapboot: [ERROR] 19: Blksnap control device not found. Probably the module is not loaded.\n"),
              std::string::npos);
    EXPECT_NE(k.find("snapboot: [NOTICE] Loaded corvane-vss module.\n"), std::string::npos);
    EXPECT_NE(k.find("snapboot: [NOTICE] Device /dev/sdx is attached\n"), std::string::npos);
}

TEST_F(Snapboot, ModuleThatNeverLoadsStopsAfterTwoAttempts) {
    write_file("/etc/blksnap.initrd.marker", "");
    queue("status-i", "19\n");
    // Status 2 from "-a" leads to modprobe just as 19 does. No after-modprobe file is queued, so
    // the answer stays 2 and becomes the exit status.
    queue("status-a", "2\n");
    queue("modprobe-status", "1\n");
    RunResult r = snapboot({"-d", "/dev/sdx"});
    EXPECT_EQ(r.status, 2);
    auto c = calls();
    EXPECT_EQ(std::count(c.begin(), c.end(), "modprobe corvane-vss"), 2);
    EXPECT_EQ(std::count(c.begin(), c.end(), "/usr/bin/snapctl [-a] [/dev/sdx]"), 2);
    // Written once although it happened twice in a row (the messages between
    // the two are below the level and do not count).
    EXPECT_EQ(count(kmsg(), "snapboot: [NOTICE] Failed to load corvane-vss module into kernel\n"), 1u);
}

TEST_F(Snapboot, AttachedParentIsDetachedFirst) {
    write_file("/.blksnap/attached-devices", "/dev/sdx1\n");
    // Separate queues per device: sdx1 is not attached, while sdp answers attached first and 19
    // once "-d" has run. That second answer is the confirmation snapboot waits for before it
    // attaches sdx1.
    queue("status-i_sdx1", "19\n");
    queue("status-i_sdp", "0\n19\n");
    RunResult r = snapboot({"-p", "/dev/sdp", "-d", "/dev/sdx1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(calls(), (Calls{"/usr/bin/snapctl [-l]", "/usr/bin/snapctl [-i] [/dev/sdx1]",
                              "/usr/bin/snapctl [-i] [/dev/sdp]", "/usr/bin/snapctl [-d] [/dev/sdp]",
                              "/usr/bin/snapctl [-i] [/dev/sdp]", "/usr/bin/snapctl [-a] [/dev/sdx1]"}));
    std::string k = kmsg();
    EXPECT_NE(k.find("snapboot: [NOTICE] Parent device /dev/sdp is attached. Detaching...\n"), std::string::npos);
    EXPECT_NE(k.find("snapboot: [NOTICE] Parent device /dev/sdp is detached\n"), std::string::npos);
}

TEST_F(Snapboot, ParentThatStaysAttachedEndsWith16AndRepeatsAreWrittenOnce) {
    write_file("/etc/blksnap.initrd.marker", "");
    queue("status-i_sdx", "19\n");
    // The 0 sticks, so the parent still looks attached after the detach. The run gives up with 16
    // and leaves the device itself unattached.
    queue("status-i_sdp", "0\n");
    RunResult r = snapboot({"-v", "-p", "/dev/sdp", "-d", "/dev/sdx"});
    EXPECT_EQ(r.status, 16);
    auto c = calls();
    // Once before the detach, then the first check and 15 more.
    EXPECT_EQ(std::count(c.begin(), c.end(), "/usr/bin/snapctl [-i] [/dev/sdp]"), 17);
    EXPECT_EQ(std::count(c.begin(), c.end(), "/usr/bin/snapctl [-a] [/dev/sdx]"), 0);
    std::string k = kmsg();
    // Seventeen checks give the same answer but two lines: one before the detach, and one for the
    // unbroken series after it.
    EXPECT_EQ(count(k, "snapboot: [INFO] Status of device /dev/sdp: attached\n"), 2u) << k;
    EXPECT_NE(k.find("snapboot: [ERROR] 16: Could not deatch parent device /dev/sdp\n"), std::string::npos);
}

TEST_F(Snapboot, LevelsOnKernelLogAndTerminal) {
    write_file("/etc/blksnap.initrd.marker", "");
    queue("status-i", "19\n");
    const std::string notice = "snapboot: [NOTICE] Device /dev/sdx is attached\n";
    const std::string info = "snapboot: [INFO] Status of device /dev/sdx: not attached\n";
    const std::string debug = "snapboot: [DEBUG] Found initrd marker. Attach device /dev/sdx immediately\n";
    // One row per combination of option and kernel log. The last six columns say where a message
    // of each level must appear, and false demands that it is absent.
    struct Case {
        const char *flag;
        bool kmsg;
        bool notice_k, info_k, debug_k;    // in the kernel log
        bool notice_o, info_o, debug_o;    // on standard output
    } cases[] = {
        {"", true, true, false, false, false, false, false},
        {"-v", true, true, true, false, false, false, false},
        {"-D", true, true, true, true, true, true, true},
        {"-q", true, false, false, false, false, false, false},
        {"", false, false, false, false, true, false, false},
        {"-v", false, false, false, false, true, true, false},
        {"-q", false, false, false, false, false, false, false},
    };
    // The rows show the rule: -v adds INFO and -D adds DEBUG, while -q silences all three. Without
    // a kernel log the enabled messages move to standard output; with -D they go to both places.
    for (const Case &c : cases) {
        kmsg_fifo(c.kmsg);
        std::vector<std::string> args;
        // An empty flag is left out, since snapboot would otherwise receive an empty string as an
        // argument.
        if (*c.flag)
            args.push_back(c.flag);
        args.insert(args.end(), {"-d", "/dev/sdx"});
        RunResult r = snapboot(args);
        std::string k = kmsg();
        SCOPED_TRACE(std::string(c.flag) + (c.kmsg ? " with kmsg" : " without kmsg"));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(k.find(notice) != std::string::npos, c.notice_k) << k;
        EXPECT_EQ(k.find(info) != std::string::npos, c.info_k) << k;
        EXPECT_EQ(k.find(debug) != std::string::npos, c.debug_k) << k;
        EXPECT_EQ(r.out.find(notice) != std::string::npos, c.notice_o) << r.out;
        EXPECT_EQ(r.out.find(info) != std::string::npos, c.info_o) << r.out;
        EXPECT_EQ(r.out.find(debug) != std::string::npos, c.debug_o) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Snapboot, WarningsAndErrorsGoToStandardError) {
    write_file("/etc/blksnap.initrd.marker", "");
    queue("status-i", "19\n");
    queue("status-a", "1\n");
    // Level 2 reaches the terminal even with a working kernel log.
    RunResult r = snapboot({"-d", "/dev/sdx"});
    EXPECT_EQ(r.status, 1);
    const std::string perm = "snapboot: [ERROR] 1: Not enough permission. Please rerun command as root\n";
    // Compared whole, so nothing else may be on standard error.
    EXPECT_EQ(r.err, perm);
    EXPECT_NE(kmsg().find(perm), std::string::npos);
    // Level 4 goes to standard error when the kernel log cannot be opened.
    kmsg_fifo(false);
    // Takes the place of the 1 queued above. With the kernel log present a 17 is found there
    // instead, as the marker test checks.
    queue("status-a", "17\n");
    r = snapboot({"-d", "/dev/sdx"});
    EXPECT_EQ(r.status, 17);
    EXPECT_EQ(r.err, "snapboot: [WARNING] 17: Device /dev/sdx is already attached\n");
}

TEST_F(Snapboot, UsageAndOptionErrors) {
    const std::string usage = "\nUsage: snapboot.c [-[qvD]] [-p PARENT_DEV] (-d DEV|-h)\n"
                              "Where:\n  -q - quiet mode\n  -v - verbose mode\n  -D - debug mode\n  -h - this help\n";
    // Without arguments the usage is a normal answer: status 0, on standard output. A wrong call
    // gives 22 and puts its message ahead of the same usage on standard error.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;   // on standard error before the usage
    } cases[] = {
        {{}, 0, ""},
        {{"-h"}, 0, ""},
        {{"-x", "-d", "/dev/sdx"}, 22, "snapboot: [ERROR] 22: Invalid option \"-x\"\n"},
        {{"-d"}, 22, "snapboot: [ERROR] 22: Missing parameter for option \"-d\"\n"},
        {{"-v"}, 22, "snapboot: [ERROR] 22: Device name MUST be specified\n"},
        {{"-d", "/dev/absent"}, 22, "snapboot: [ERROR] 22: Device /dev/absent does not exist\n"},
    };
    for (const Case &c : cases) {
        RunResult r = snapboot(c.args);
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(r.status, c.status);
        if (c.status == 0) {
            EXPECT_EQ(r.out, usage);
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.message + usage);
        }
    }
    // The calls of all cases add up in one file, so a single check at the end proves that none of
    // them got as far as snapctl.
    EXPECT_TRUE(calls().empty());
}

// The real snapctl and the module stand-in: the module is not loaded until
// snapboot runs modprobe, which starts the stand-in daemon.
TEST_F(Snapboot, RealSnapctlAttachesListedDeviceAfterLoadingTheModule) {
    KX_REQUIRE_LOOP();
    KX_REQUIRE_TOOL("mkfs.ext4");
    TempDir img("snapboot-img");
    make_sparse(img / "disk", 32ull << 20);
    LoopDevice loop(img / "disk");
    mkfs("ext4", loop.path());
    // Replaces the fake in the overlay. The real program writes nothing to the calls file, which
    // is why the modprobe line alone is expected there later.
    sh("cp " + bin("snapctl") + " /usr/bin/snapctl");
    mkdir("/dev/disk/by-label", 0755);
    ASSERT_EQ(symlink(("../../" + loop.name()).c_str(), "/dev/disk/by-label/data"), 0);
    write_file("/.blksnap/attached-devices", "/dev/disk/by-label/data\n");

    const std::string vss_state = *state_ / "vss";
    write_file(*tools_ / "modprobe",
               "#!/bin/sh\necho \"modprobe $*\" >> \"$STATE/calls\"\nexec " + vss::standin_dir() + "/vss-start\n", 0755);
    // Stops the daemon on any way out of the test, including a failed ASSERT. Being declared after
    // img and loop, it is destroyed before them, so the daemon is stopped before the loop device
    // goes.
    struct StopDaemon {
        std::string state;
        ~StopDaemon() { run({vss::standin_dir() + "/vss-stop", state}); }
    } stop_daemon{vss_state};

    RunOptions opt;
    // snapboot() passes just STATE and PATH, so the environment is built by hand here. snapctl,
    // started by snapboot, inherits the preloaded library and the socket path. The ASan option
    // stops a sanitizer build from refusing to start because another library is loaded ahead of
    // its runtime.
    opt.env = {{"STATE", state_->path()},
               {"PATH", tools_->path() + ":/usr/sbin:/usr/bin:/sbin:/bin"},
               {"LD_PRELOAD", vss::standin_dir() + "/libvss_interpose.so"},
               {"VSS_SOCKET", vss_state + "/vss.sock"},
               {"VSS_STATE_DIR", vss_state},
               {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    opt.timeout = std::chrono::seconds(60);
    RunResult r = run({bin("snapboot"), "-v", "-d", loop.path()}, opt);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string k = kmsg();
    EXPECT_NE(k.find("snapboot: [INFO] Status of device " + loop.path() + ": not attached\n"), std::string::npos) << k;
    EXPECT_NE(k.find("snapboot: [NOTICE] Loaded corvane-vss module.\n"), std::string::npos) << k;
    EXPECT_NE(k.find("snapboot: [NOTICE] Device " + loop.path() + " is attached\n"), std::string::npos) << k;
    EXPECT_EQ(calls(), Calls{"modprobe corvane-vss"});

    // The module now knows the device; a second boot pass leaves it alone.
    RunResult info = run({"/usr/bin/snapctl", "-i", loop.path()}, opt);
    EXPECT_EQ(info.status, 0) << info.err;
    // The first run's log was already drained into k, so the line looked for next must come from
    // this run.
    r = run({bin("snapboot"), "-d", loop.path()}, opt);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(kmsg().find("snapboot: [NOTICE] Device " + loop.path() + " is already attached\n"), std::string::npos);
}

} // namespace
