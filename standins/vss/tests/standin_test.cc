// The module stand-in itself: what it accepts, what it refuses, what it leaves behind.
#include <gtest/gtest.h>
#include <kxtest/kxtest.h>
#include <snapctl.h>
#include <vss_standin.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

// The fortified opens, called directly.
extern "C" int __open_2(const char *, int);
extern "C" int __open64_2(const char *, int);

namespace {

constexpr uint64_t MiB = 1 << 20;

// A zeroed request record of a chosen size, addressed to one device. The tests change single
// fields of it to build requests the library itself would not send.
struct Rec {
    std::vector<unsigned char> bytes;
    explicit Rec(size_t size, const std::string &dev) : bytes(size, 0) {
        snapctl_ioctl_init(bytes.data());
        // Set after the init call so that a longer record states its real length.
        hdr()->size = uint32_t(size);
        // At most 127 bytes are copied into the zeroed buffer, so a long name still ends in a
        // zero.
        strncpy(hdr()->device, dev.c_str(), 127);
    }
    snapctl_request_header *hdr() { return reinterpret_cast<snapctl_request_header *>(bytes.data()); }
    template <typename T> T *as() { return reinterpret_cast<T *>(bytes.data()); }
};

// A 32 MiB ext4 image on a loop device, attached to the module. Create it after the Standin, as
// the attach needs a running daemon. The directory is declared before the loop device, so it is
// destroyed after it and the image outlives its user.
struct Attached {
    kxtest::TempDir dir;
    std::unique_ptr<kxtest::LoopDevice> loop;
    Attached() {
        kxtest::make_sparse(dir / "img", 32 * MiB);
        loop = std::make_unique<kxtest::LoopDevice>(dir / "img");
        kxtest::mkfs("ext4", loop->path());
        snapctl_error e{};
        EXPECT_EQ(snapctl_attach(loop->path().c_str(), &e), 0u) << e.message;
    }
    const std::string &dev() const { return loop->path(); }
};

TEST(Protocol, VersionCommandAndSizeChecks) {
    KX_REQUIRE_LOOP();
    vss::Standin vss;
    Attached a;
    snapctl_error e{};
    Rec r(528, a.dev());
    EXPECT_EQ(snapctl_ioctl(BLKSNAP_IOC_INFO, r.bytes.data(), a.dev().c_str(), &e), 0u) << e.message;
    // The same record passed a moment ago, so only the version can be the reason for this refusal.
    r.hdr()->version = 10;
    EXPECT_EQ(snapctl_ioctl(BLKSNAP_IOC_INFO, r.bytes.data(), a.dev().c_str(), &e), 188u);
    EXPECT_STREQ(e.message, "ERROR: version mismatch with kernel module");
    Rec u(528, a.dev());
    // The number lies in the module's command group but has no handler, so the table search ends
    // in ENOTTY (25).
    EXPECT_EQ(snapctl_ioctl(BLKSNAP_IOC_BASE + 15, u.bytes.data(), a.dev().c_str(), &e), 25u);
    Rec s(528, a.dev());
    // The interposer still sends 528 bytes, so the daemon refuses this for the size in the header,
    // not for a short message.
    s.hdr()->size = 100;
    EXPECT_EQ(snapctl_ioctl(BLKSNAP_IOC_INFO, s.bytes.data(), a.dev().c_str(), &e), 22u);
    // A change-log request asking for more entries than its record holds.
    Rec c(528, a.dev());
    // A 528-byte record holds 23 extents, so 1000 is refused before the log is computed.
    c.as<snapctl_chlog_request>()->count = 1000;
    EXPECT_EQ(snapctl_ioctl(BLKSNAP_IOC_CHLOG, c.bytes.data(), a.dev().c_str(), &e), 22u);
}

TEST(Protocol, StoreSeriesRules) {
    KX_REQUIRE_LOOP();
    vss::Standin vss;
    Attached a;
    snapctl_error e{};
    // Sends one request of a map series. The error is captured by reference and shared by all
    // calls.
    auto send = [&](uint32_t kind, uint32_t flags, uint32_t param, std::vector<snapctl_extent> ext) {
        Rec r(SNAPCTL_MAP_REQUEST_SIZE, a.dev());
        auto *m = r.as<snapctl_store_map_request>();
        m->kind = kind;
        m->map_flags = flags;
        m->store_param = param;
        m->count = uint32_t(ext.size());
        for (size_t i = 0; i < ext.size(); i++)
            m->entries[i] = ext[i];
        return snapctl_ioctl(BLKSNAP_IOC_STORE_MAP, r.bytes.data(), a.dev().c_str(), &e);
    };
    EXPECT_EQ(send(0, SNAPCTL_MAP_CONT | SNAPCTL_MAP_LAST, 0, {{100, 8}}), 22u); // no series begun
    // Store kinds run from 0 to 2.
    EXPECT_EQ(send(3, SNAPCTL_MAP_FIRST | SNAPCTL_MAP_LAST, 0, {{100, 8}}), 22u);
    EXPECT_EQ(send(1, SNAPCTL_MAP_FIRST | SNAPCTL_MAP_LAST, 2048, {{100, 8}}), 199u); // too small a data store
    // 4096 sectors would be large enough, so it is the parameter 7 that is refused, before any
    // size is looked at.
    EXPECT_EQ(send(1, SNAPCTL_MAP_FIRST | SNAPCTL_MAP_LAST, 7, {{100, 4096}}), 22u);
    // One series in three requests, the last without extents. It closes the series and adds
    // nothing, so the map read back below has the two extents of the first two.
    ASSERT_EQ(send(0, SNAPCTL_MAP_FIRST, 0, {{1000, 8}}), 0u);
    ASSERT_EQ(send(0, SNAPCTL_MAP_CONT, 0, {{2000, 16}}), 0u);
    ASSERT_EQ(send(0, SNAPCTL_MAP_CONT | SNAPCTL_MAP_LAST, 0, {}), 0u);
    // The store is mapped by now, and a second FIRST gives EEXIST (17) instead of replacing it.
    EXPECT_EQ(send(0, SNAPCTL_MAP_FIRST | SNAPCTL_MAP_LAST, 0, {{1, 8}}), 17u);
    snapctl_map *m = snapctl_chlog_get_map(a.dev().c_str(), &e);
    ASSERT_NE(m, nullptr) << e.message;
    ASSERT_EQ(m->count, 2u);
    EXPECT_EQ(m->entries[0].start, 1000u);
    EXPECT_EQ(m->entries[1].length, 16u);
    snapctl_map_free(m);
    snapctl_device_info *info = snapctl_device_info_get(a.dev().c_str(), &e);
    ASSERT_NE(info, nullptr);
    // No data-store flag appears, which shows that the two refused data-store requests above left
    // nothing mapped.
    EXPECT_EQ(info->flags, SNAPCTL_FLAG_DIRTY | SNAPCTL_FLAG_CHLOG);
    snapctl_device_info_free(info);
    // A file mark search must begin with phase 0.
    Rec f(528, a.dev());
    f.as<snapctl_file_mark_request>()->phase = SNAPCTL_MARK_PHASE_WRITTEN;
    EXPECT_EQ(snapctl_ioctl(BLKSNAP_IOC_FILE_MARK, f.bytes.data(), a.dev().c_str(), &e), 22u);
}

TEST(Protocol, StoresRequiredWhenAsked) {
    KX_REQUIRE_LOOP();
    // The variable must be given to the daemon when it starts; without it the stores are not
    // checked.
    vss::Standin vss(std::map<std::string, std::string>{{"VSS_REQUIRE_STORES", "1"}});
    Attached a;
    snapctl_error e{};
    EXPECT_EQ(snapctl_snapshot_start(a.dev().c_str(), nullptr, 0, &e), 194u);
    EXPECT_EQ(std::string(e.message), "ERROR: device " + a.dev() + " has no mapped changelog store");
    // A failed count also returns 0, so the error code is what tells it from an empty change log.
    EXPECT_EQ(snapctl_chlog_count(a.dev().c_str(), &e), 0u);
    EXPECT_EQ(e.code, 194u);
    // A change-log store too small for the device (32 MiB: 65536 sectors, 128 of store).
    Rec r(SNAPCTL_MAP_REQUEST_SIZE, a.dev());
    auto *m = r.as<snapctl_store_map_request>();
    m->kind = SNAPCTL_STORE_CHLOG;
    m->map_flags = SNAPCTL_MAP_FIRST | SNAPCTL_MAP_LAST;
    m->count = 1;
    // 64 sectors are 32768 bytes, half of the 65536 needed.
    m->entries[0] = {5000, 64};
    ASSERT_EQ(snapctl_ioctl(BLKSNAP_IOC_STORE_MAP, r.bytes.data(), a.dev().c_str(), &e), 0u) << e.message;
    EXPECT_EQ(snapctl_chlog_count(a.dev().c_str(), &e), 0u);
    EXPECT_EQ(e.code, 196u);
    EXPECT_EQ(std::string(e.message), "ERROR: full changelog store is detected on device " + a.dev());
    // The start does not look at the size of the change-log store, so the error moves on from 194
    // to the missing data store.
    EXPECT_EQ(snapctl_snapshot_start(a.dev().c_str(), nullptr, 0, &e), 195u);
}

// Tests by trying to freeze: EBUSY means that it was frozen already. Otherwise the probe's own
// freeze is undone at once, so the state is the same afterwards.
bool frozen_now(const std::string &mnt) {
    int fd = open(mnt.c_str(), O_RDONLY | O_CLOEXEC);
    int one = 1;
    bool frozen = ioctl(fd, FIFREEZE, &one) != 0 && errno == EBUSY;
    if (!frozen)
        ioctl(fd, FITHAW, &one);
    close(fd);
    return frozen;
}

// Files created, grown, renamed and removed without a pause, never synced.
struct Writer {
    std::atomic<bool> stop{false};
    std::atomic<unsigned> rounds{0};
    std::thread th;
    explicit Writer(const std::string &dir) {
        th = std::thread([this, dir] {
            const std::string chunk(48 * 1024, 'w');
            // Reads the stop flag once per round, so the destructor waits for at most the round in
            // progress.
            for (unsigned i = 0; !stop; i++) {
                // The 64 names recur, and with O_APPEND a file that still exists grows each time
                // its name comes round.
                const std::string a = dir + "/f" + std::to_string(i % 64), b = a + ".old";
                int fd = open(a.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
                if (fd >= 0) {
                    // Sizes cycle through 48, 24, 16 and 12 KiB, so the allocations differ from
                    // round to round.
                    if (write(fd, chunk.data(), chunk.size() / (1 + i % 4)) < 0) {
                        // full: the removals below make room again
                    }
                    close(fd);
                }
                if (i % 3 == 0)
                    rename(a.c_str(), b.c_str());
                // Many of these removals find no such file; their result does not matter.
                if (i % 5 == 0)
                    unlink(b.c_str());
                rounds++;
            }
        });
    }
    ~Writer() {
        // The flag must be set before the join, or the thread would loop on and the join would not
        // return.
        stop = true;
        th.join();
    }
};

// Takes a snapshot under constant writes and checks the copy as a file system, then repeats the
// start with a freeze held by the test itself. The dump at the end shows the order in which the
// module saw these states.
TEST(Snapshot, MountedExt4IsFrozenForTheCopy) {
    KX_REQUIRE_LOOP();
    KX_REQUIRE_TOOL("e2fsck");
    KX_REQUIRE_TOOL("dumpe2fs");
    kxtest::Volume vol("ext4", 64 * MiB, {"-b", "4096"});
    vss::Standin vss;
    const std::string dev = vol.device();
    snapctl_error e{};
    ASSERT_EQ(snapctl_attach(dev.c_str(), &e), 0u) << e.message;
    {
        Writer w(vol.mountpoint());
        // Waits until the writer has changed a good deal, so that the snapshot meets a busy
        // journal and not an idle file system.
        ASSERT_TRUE(kxtest::wait_for([&] { return w.rounds > 200; }, std::chrono::seconds(20)));
        char snap[4096];
        // The library never freezes ext4; the module quiesces it for its copy all the same.
        ASSERT_EQ(snapctl_snapshot_start(dev.c_str(), snap, 0, &e), 0u) << e.message;
        const unsigned at_start = w.rounds;
        EXPECT_FALSE(frozen_now(vol.mountpoint()));
        // Writes block on a frozen file system, so further rounds show that the thaw really took
        // place.
        EXPECT_TRUE(kxtest::wait_for([&] { return w.rounds > at_start + 50; }, std::chrono::seconds(20)));
        // A clean file system: nothing left in the journal to replay.
        EXPECT_EQ(kxtest::sh(std::string("dumpe2fs -h ") + snap + " 2>/dev/null").find("needs_recovery"),
                  std::string::npos);
        // The -f forces a full check even if the file system claims to be clean, and -n keeps
        // e2fsck from changing the snapshot.
        kxtest::RunResult fsck = kxtest::run({"e2fsck", "-fn", snap});
        EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
        ASSERT_EQ(snapctl_snapshot_cancel(dev.c_str(), &e), 0u) << e.message;
    }
    // A file system frozen by someone else stays frozen: only the module's own freeze is undone.
    int fd = open(vol.mountpoint().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int one = 1;
    // With this freeze in place the module's own attempt gets EBUSY. It then keeps no descriptor,
    // and so has nothing to thaw after the copy.
    ASSERT_EQ(ioctl(fd, FIFREEZE, &one), 0);
    e = {};
    const uint32_t rc = snapctl_snapshot_start(dev.c_str(), nullptr, 0, &e);
    const bool still = frozen_now(vol.mountpoint());
    // Thawed before the results are checked, so that a failing check cannot leave the volume
    // frozen for its teardown.
    ioctl(fd, FITHAW, &one);
    close(fd);
    EXPECT_EQ(rc, 0u) << e.message;
    EXPECT_TRUE(still);
    ASSERT_EQ(snapctl_dump_kernel(dev.c_str(), &e), 0u) << e.message;
    // The probe still reports what the library did, taken before the module's own freeze.
    EXPECT_NE(kxtest::read_file(vss.dump_log()).find("frozen [start=no,cancel=no,start=yes]"), std::string::npos)
        << kxtest::read_file(vss.dump_log());
    EXPECT_EQ(snapctl_snapshot_cancel(dev.c_str(), &e), 0u) << e.message;
}

// Counts the snapshot copies in a state directory by their name prefix. A directory that can't be
// opened counts as 0, so the result also holds when the directory is gone.
int copies_in(const std::string &dir) {
    int n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *ent = readdir(d))
            n += strncmp(ent->d_name, "copy-", 5) == 0;
        closedir(d);
    }
    return n;
}

TEST(Lifecycle, StopReleasesSnapshotDevicesAndCopies) {
    KX_REQUIRE_LOOP();
    auto vss = std::make_unique<vss::Standin>();
    Attached a;
    snapctl_error e{};
    char snap[4096];
    ASSERT_EQ(snapctl_snapshot_start(a.dev().c_str(), snap, 0, &e), 0u) << e.message;
    // Skips the five characters of "/dev/": from /dev/loop7 comes
    // /sys/block/loop7/loop/backing_file.
    const std::string backing = std::string("/sys/block/") + (snap + 5) + "/loop/backing_file";
    EXPECT_TRUE(kxtest::exists(backing));
    EXPECT_EQ(copies_in(vss->state_dir()), 1);
    const std::string state = vss->state_dir();
    vss->stop();
    // Released (the number may already serve another loop device of another test).
    auto ours = [&] { return kxtest::exists(backing) && kxtest::read_file(backing).rfind(state, 0) == 0; };
    // Polled for up to five seconds, since the kernel may let go of a loop device a little after
    // the daemon has stopped.
    EXPECT_TRUE(kxtest::wait_for([&] { return !ours(); }, std::chrono::seconds(5)));
    EXPECT_EQ(copies_in(state), 0);
    EXPECT_FALSE(kxtest::exists(vss->socket()));
    // Error 2 is ENOENT, which the interposer gives for the control device when no socket is left.
    EXPECT_EQ(snapctl_attach(a.dev().c_str(), &e), 2u); // the module is gone
}

TEST(Scripts, StartPrintsEnvironmentAndStopEndsIt) {
    KX_REQUIRE_ROOT();
    kxtest::TempDir dir;
    const std::string start = vss::standin_dir() + "/vss-start", stop = vss::standin_dir() + "/vss-stop";
    kxtest::RunOptions opt;
    opt.env = {{"VSS_STATE_DIR", dir / "state"}};
    // Stops the daemon even when a failed ASSERT leaves the test early. After a normal run it
    // simply runs the stop script a second time.
    struct StopAtEnd {
        std::string stop, state;
        ~StopAtEnd() { kxtest::run({stop, state}); }
    } guard{stop, dir / "state"};
    kxtest::RunResult r = kxtest::run({start}, opt);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("export VSS_SOCKET='" + dir / "state/vss.sock'"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("libvss_interpose.so"), std::string::npos);
    // Started again at the same place: the same daemon.
    kxtest::RunResult again = kxtest::run({start}, opt);
    EXPECT_EQ(again.out, r.out);
    // Calls /usr/bin/test and not the shell's builtin: a preload library takes effect only in
    // processes started after it was exported, and this shell is already running.
    const std::string probe = "eval \"$(cat " + dir / "env" + ")\"; /usr/bin/test -c /dev/blksnap";
    kxtest::write_file(dir / "env", r.out);
    EXPECT_EQ(kxtest::run({"/bin/sh", "-c", probe}).status, 0);
    EXPECT_EQ(kxtest::run({stop, dir / "state"}).status, 0);
    // The environment is unchanged, so the failure can come only from the daemon being gone.
    EXPECT_NE(kxtest::run({"/bin/sh", "-c", probe}).status, 0);
}

// Every open and stat entry point claims the control device while the daemon
// listens, and only it; other paths reach libc with their flags and mode.
TEST(Interposer, EveryOpenAndStatEntryClaimsTheControlDeviceOnly) {
    // Goes through the entry points by table, first with the daemon running and then without it.
    // Each row is a plain function pointer, which lets the same checks serve them all; the two
    // fortified opens ignore the mode because they take none.
    KX_REQUIRE_ROOT();
    kxtest::TempDir dir;
    const struct {
        const char *name;
        bool creates; // takes a mode
        int (*open)(const char *path, int flags, mode_t mode);
    } opens[] = {
        {"open", true, [](const char *p, int f, mode_t m) { return ::open(p, f, m); }},
        {"open64", true, [](const char *p, int f, mode_t m) { return ::open64(p, f, m); }},
        {"openat", true, [](const char *p, int f, mode_t m) { return ::openat(AT_FDCWD, p, f, m); }},
        {"openat64", true, [](const char *p, int f, mode_t m) { return ::openat64(AT_FDCWD, p, f, m); }},
        {"__open_2", false, [](const char *p, int f, mode_t) { return ::__open_2(p, f); }},
        {"__open64_2", false, [](const char *p, int f, mode_t) { return ::__open64_2(p, f); }},
    };
    // The mask can be read only by setting it, so it is put back at once.
    const mode_t mask = umask(0);
    umask(mask);
    const struct {
        const char *name;
        int (*stat)(const char *path, struct stat *st);
    } stats[] = {
        {"stat", [](const char *p, struct stat *st) { return ::stat(p, st); }},
        {"lstat", [](const char *p, struct stat *st) { return ::lstat(p, st); }},
        {"stat64", [](const char *p, struct stat *st) { return ::stat64(p, reinterpret_cast<struct stat64 *>(st)); }},
    };
    {
        vss::Standin vss;
        for (const auto &o : opens) {
            int fd = o.open("/dev/blksnap", O_RDWR | O_CLOEXEC, 0);
            ASSERT_GE(fd, 0) << o.name << ": " << strerror(errno);
            struct stat st{};
            EXPECT_EQ(fstat(fd, &st), 0);
            // The path looks like a character device to stat, but the open descriptor is the
            // connection itself, so fstat shows a socket.
            EXPECT_TRUE(S_ISSOCK(st.st_mode)) << o.name << " did not reach the daemon";
            close(fd);
            // A path not ours: libc's call with the caller's flags (and mode when created).
            const std::string file = dir / (std::string(o.name) + ".new");
            // O_EXCL makes sure that the file is new, as the mode counts only on creation. 0604 is
            // an unusual mode, so a default put in its place would show; with a mask of 027 the
            // file gets 0600.
            fd = o.open(o.creates ? file.c_str() : "/dev/null", o.creates ? O_WRONLY | O_CREAT | O_EXCL : O_RDONLY,
                        0604);
            ASSERT_GE(fd, 0) << o.name << ": " << strerror(errno);
            ASSERT_EQ(fstat(fd, &st), 0);
            if (o.creates)
                EXPECT_EQ(st.st_mode & 07777, 0604u & ~mask) << o.name;
            else
                EXPECT_TRUE(S_ISCHR(st.st_mode)) << o.name;
            close(fd);
        }
        for (const auto &s : stats) {
            struct stat st{};
            ASSERT_EQ(s.stat("/dev/blksnap", &st), 0) << s.name;
            EXPECT_TRUE(S_ISCHR(st.st_mode)) << s.name;
            EXPECT_EQ(major(st.st_rdev), 10u) << s.name;
            EXPECT_EQ(minor(st.st_rdev), 241u) << s.name;
            ASSERT_EQ(s.stat("/dev/null", &st), 0) << s.name;
            // /dev/null has minor number 3, so a made-up answer for the wrong path would be
            // noticed.
            EXPECT_EQ(minor(st.st_rdev), 3u) << s.name;
        }
    }
    // The daemon gone, the module is "not loaded": the control device is absent.
    for (const auto &o : opens) {
        // Reset each time, so that an ENOENT left by the entry before cannot pass for this one's.
        errno = 0;
        EXPECT_EQ(o.open("/dev/blksnap", O_RDWR, 0), -1) << o.name;
        EXPECT_EQ(errno, ENOENT) << o.name;
    }
    for (const auto &s : stats) {
        struct stat st{};
        errno = 0;
        EXPECT_EQ(s.stat("/dev/blksnap", &st), -1) << s.name;
        EXPECT_EQ(errno, ENOENT) << s.name;
    }
}

} // namespace
