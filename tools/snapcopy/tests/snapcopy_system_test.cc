// snapcopy as a user runs it: a mounted ext4 volume on a loop device, a
// snapshot started with snapctl through the module stand-in, writes going on
// while the copy runs; copies checked with e2fsck, cmp and a mount of the image.
#include "copy.h"
#include "kxtest/kxtest.h"
#include "../../snapctl/tests/syslog_catcher.h"
#include "vss_standin.h"

#include <kx/fd.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <termios.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>

using namespace kxtest;

namespace {

bool has(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

std::vector<std::string> lines_of(const std::string &s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

class Snapcopy : public ::testing::Test {
protected:
    void SetUp() override {
        KX_REQUIRE_LOOP();
        KX_REQUIRE_TOOL("mkfs.ext4");
        KX_REQUIRE_TOOL("e2fsck");
        KX_REQUIRE_TOOL("fsfreeze");
        vss_ = std::make_unique<vss::Standin>();
    }

    void make_volume(uint64_t size) {
        vol_ = std::make_unique<Volume>("ext4", size,
                                        std::vector<std::string>{"-E", "lazy_itable_init=0,lazy_journal_init=0"});
        ok("snapctl", {"-a", dev()});
    }

    RunResult tool(const std::string &name, const std::vector<std::string> &args) {
        std::vector<std::string> argv{bin(name)};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions opt;
        opt.env = vss_->env();
        opt.timeout = std::chrono::seconds(60);
        return run(argv, opt);
    }

    std::string ok(const std::string &name, const std::vector<std::string> &args) {
        RunResult r = tool(name, args);
        EXPECT_EQ(r.status, 0) << name << " " << ::testing::PrintToString(args) << "\n" << r.out << r.err;
        EXPECT_FALSE(r.timed_out);
        return r.out;
    }

    // A snapshot of a consistent file system: frozen around the start.
    void snapshot(bool incremental) {
        vol_->sync();
        sh("fsfreeze -f " + vol_->mountpoint());
        RunResult r = tool("snapctl", incremental ? std::vector<std::string>{"-s", dev(), "-I"}
                                                  : std::vector<std::string>{"-s", dev()});
        sh("fsfreeze -u " + vol_->mountpoint());
        ASSERT_EQ(r.status, 0) << r.err;
    }

    std::string snapshot_device() {
        std::string out = ok("snapctl", {"-S", dev()});
        auto p = out.rfind(" is ");
        return out.substr(p + 4, out.size() - p - 5);
    }

    const std::string &dev() const { return vol_->device(); }

    std::unique_ptr<vss::Standin> vss_;
    std::unique_ptr<Volume> vol_;
    TempDir out_{"snapcopy-out"};
};

// Checks IMAGE with e2fsck and returns its files' content, read through a mount.
std::map<std::string, std::string> image_files(const std::string &image, const std::vector<std::string> &names) {
    RunResult fsck = run({"e2fsck", "-fn", image});
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
    LoopDevice loop(image, 512, true);
    TempDir mnt("snapcopy-mnt");
    Mount m(loop.path(), mnt.path(), "ext4", MS_RDONLY, "noload");
    std::map<std::string, std::string> files;
    for (const std::string &n : names)
        files[n] = exists(mnt / n) ? read_file(mnt / n) : "<absent>";
    return files;
}

mode_t mode_of(const std::string &path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Runs ARGV with a pseudo-terminal as its standard streams (raw: no newline
// translation) and returns all it wrote; *STATUS gets its exit status.
std::string run_on_pty(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                       int *status) {
    std::vector<std::string> envs;
    for (char **e = environ; *e; ++e)
        envs.push_back(*e);
    for (const auto &[k, v] : env)
        envs.push_back(k + "=" + v);
    std::vector<char *> args, envp;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (std::string &e : envs)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        struct termios t;
        if (tcgetattr(STDOUT_FILENO, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(STDOUT_FILENO, TCSANOW, &t);
        }
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    EXPECT_GT(pid, 0);
    if (pid <= 0)
        return "";
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0)
            out.append(buf, size_t(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;   // EIO once the child has closed the terminal
    }
    close(master);
    int st = 0;
    waitpid(pid, &st, 0);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return out;
}

TEST_F(Snapcopy, BaseCopyWhileTheSourceChanges) {
    make_volume(96ull << 20);
    std::map<std::string, std::string> at_start;
    for (int i = 0; i < 6; ++i) {
        std::string name = "f" + std::to_string(i);
        at_start[name] = random_bytes(size_t(1 + i) << 20, uint64_t(i));
        write_file(*vol_ / name, at_start[name]);
    }
    at_start["late"] = "<absent>";
    snapshot(false);

    // Keep rewriting the files in place and adding new ones during the copy.
    Child writer({"/bin/sh", "-c",
                  "cd '" + vol_->mountpoint() + "' && i=0; while :; do "
                  "dd if=/dev/urandom of=f$((i % 6)) bs=64k count=8 conv=notrunc,fsync status=none; "
                  "dd if=/dev/urandom of=late bs=64k count=4 conv=fsync status=none; i=$((i+1)); done"});
    std::string image = out_ / "base.img";
    RunResult r = tool("snapcopy", {"-w", "4", dev(), image});
    writer.stop(9);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Performing base snapshot from ")) << r.out;
    EXPECT_TRUE(has(r.out, " to " + image + " with 4 workers\n")) << r.out;
    // Into a pipe: plain lines, no redraws, and the summary after them.
    EXPECT_TRUE(has(r.out, " 24576 / 24576 (100%)")) << r.out;
    EXPECT_FALSE(has(r.out, "\r")) << r.out;
    EXPECT_TRUE(has(r.out, "copied 100663296 bytes (96.0 MiB) in ")) << r.out;
    EXPECT_EQ(mode_of(image), 0600u);
    struct stat st;
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), 96ull << 20);

    std::vector<std::string> names;
    for (auto &[n, v] : at_start)
        names.push_back(n);
    auto files = image_files(image, names);
    for (auto &[n, v] : at_start)
        EXPECT_TRUE(files[n] == v) << n << " differs from its content at the snapshot's start";
}

TEST_F(Snapcopy, IncrementalCopyEqualsFullCopyOfTheNextSnapshot) {
    make_volume(64ull << 20);
    write_file(*vol_ / "keep", random_bytes(3 << 20, 10));
    write_file(*vol_ / "change", random_bytes(2 << 20, 11));
    write_file(*vol_ / "gone", random_bytes(1 << 20, 12));
    snapshot(false);
    std::string base = out_ / "base.img";
    ok("snapcopy", {"-p", "-w", "2", dev(), base});
    ok("snapctl", {"-e", dev()});

    // Scattered changes: a rewrite in the middle of a file, a new file, a removal.
    int fd = open((*vol_ / "change").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string patch = random_bytes(40960, 13);
    ASSERT_EQ(pwrite(fd, patch.data(), patch.size(), 512 << 10), ssize_t(patch.size()));
    close(fd);
    write_file(*vol_ / "new", random_bytes(700 << 10, 14));
    unlink((*vol_ / "gone").c_str());
    snapshot(true);

    std::string full = out_ / "full.img", incr = out_ / "incr.img";
    ok("snapcopy", {"-p", "-w", "3", dev(), full});
    sh("cp --sparse=never " + base + " " + incr);
    std::string out = ok("snapcopy", {"--incremental", "--workers", "3", dev(), incr});
    EXPECT_TRUE(has(out, "Performing incremental snapshot from ")) << out;
    sh("cmp " + incr + " " + full);
    sh("cmp " + full + " " + snapshot_device());
    auto files = image_files(incr, {"keep", "change", "new", "gone"});
    EXPECT_EQ(files["gone"], "<absent>");
    EXPECT_EQ(files["new"].size(), size_t(700 << 10));
    EXPECT_TRUE(files["change"].substr(512 << 10, patch.size()) == patch);

    // Separated: one file per changed block, named by its first sector.
    std::set<uint64_t> blocks;
    std::istringstream chlog(ok("snapctl", {"-C", dev()}));
    for (std::string l; std::getline(chlog, l);)
        blocks.insert(std::stoull(l));
    ASSERT_FALSE(blocks.empty());
    std::string sep = out_ / "sep";
    mkdir(sep.c_str(), 0700);
    ok("snapcopy", {"-i", "-s", "-p", dev(), sep + "/blk"});
    std::set<uint64_t> named;
    std::string image = read_file(full);
    for (const std::string &name : lines_of(sh("ls " + sep))) {
        ASSERT_EQ(name.rfind("blk.", 0), 0u) << name;
        uint64_t sector = std::stoull(name.substr(4));
        named.insert(sector);
        std::string data = read_file(sep + "/" + name);
        EXPECT_TRUE(data == image.substr(size_t(sector) * 512, 4096)) << name;
        EXPECT_EQ(mode_of(sep + "/" + name), 0600u);
    }
    EXPECT_EQ(named, blocks);

    // A dry run reads everything and writes nothing.
    std::string before = read_file(base);
    ok("snapcopy", {"-i", "-d", "-p", dev(), base});
    EXPECT_TRUE(read_file(base) == before);
}

TEST_F(Snapcopy, PartialLastBlock) {
    make_volume((32ull << 20) + 3 * 512);
    write_file(*vol_ / "x", random_bytes(1 << 20, 20));
    snapshot(false);
    std::string image = out_ / "odd.img";
    ok("snapcopy", {"-w", "3", "-p", dev(), image});
    struct stat st;
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), (32ull << 20) + 3 * 512);
    sh("cmp " + image + " " + snapshot_device());
}

TEST_F(Snapcopy, EmptyChangeLogAndDryRunBase) {
    make_volume(32ull << 20);
    vol_->unmount();   // nothing can change between the two snapshots
    ok("snapctl", {"-s", dev()});
    ok("snapctl", {"-e", dev()});
    ok("snapctl", {"-s", dev(), "-I"});
    std::string image = out_ / "empty.img";
    RunResult r = tool("snapcopy", {"-i", "-w", "4", dev(), image});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "        0 / 0 (100%)\n")) << r.out;
    EXPECT_EQ(read_file(image), "");

    // A base dry run reads the device and leaves an existing target as it
    // is; a missing one is still created (empty), as a real run would.
    write_file(image, "old content");
    r = tool("snapcopy", {"-d", "-w", "2", dev(), image});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "read 33554432 bytes (32.0 MiB) in ")) << r.out;
    EXPECT_EQ(read_file(image), "old content");
    std::string fresh = out_ / "fresh.img";
    ok("snapcopy", {"-d", "-p", dev(), fresh});
    EXPECT_TRUE(exists(fresh));
    EXPECT_EQ(read_file(fresh), "");
}

TEST_F(Snapcopy, FailingWorkersEndTheProgressLine) {
    make_volume(32ull << 20);
    snapshot(false);
    // A target with room for a fraction of the device.
    TempDir small("snapcopy-small");
    Mount m("kxtest", small.path(), "tmpfs", 0, "size=2m");
    RunResult r = tool("snapcopy", {"-w", "4", dev(), small / "img"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, ENOSPC) << r.err;
    EXPECT_TRUE(has(r.err, "No space left on device")) << r.err;
    // The line was ended although the count never reached the total.
    EXPECT_EQ(r.out.back(), '\n') << r.out;
    EXPECT_FALSE(has(r.out, "(100%)")) << r.out;
}

TEST_F(Snapcopy, WorkerCountBeyondTheMachineEndsAsAFailedStart) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit leaves no room for the sanitizer's shadow memory";
#endif
    KX_REQUIRE_TOOL("prlimit");
    make_volume(32ull << 20);
    snapshot(false);
    // With 512 MiB of address space only a few dozen thread stacks fit: the
    // workers that did start are joined and the run ends with the failed start.
    std::vector<std::string> argv{"prlimit", "--as=" + std::to_string(512ull << 20), "--", bin("snapcopy"),
                                  "-w",      "2000000000",                             dev(), out_ / "img"};
    RunOptions opt;
    opt.env = vss_->env();
    opt.timeout = std::chrono::seconds(60);
    RunResult r = run(argv, opt);
    EXPECT_FALSE(r.timed_out);
    // Out of room for a stack (EAGAIN) or, rarely, for the next record (ENOMEM).
    EXPECT_TRUE(r.status == EAGAIN || r.status == ENOMEM) << r.status << "\n" << r.out << r.err;
    EXPECT_TRUE(has(r.err, "ERROR: failed to create worker thread [" + std::to_string(r.status) + "]: ")) << r.err;
    EXPECT_EQ(r.out.back(), '\n') << r.out;
}

// A node that is reused while someone holds it open keeps the pages read from
// its earlier content in the cache. The new content is stood in for by a
// rewrite of the snapshot loop device's backing copy under a reader that keeps
// the node open: the image must hold what the device holds now.
TEST_F(Snapcopy, ReadsWhatTheDeviceHoldsNowNotCachedPages) {
    make_volume(32ull << 20);
    write_file(*vol_ / "a", random_bytes(4 << 20, 30));
    snapshot(false);
    std::string snap = snapshot_device();
    kx::unique_fd held(open(snap.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held);
    std::string cached(32 << 20, '\0');
    ASSERT_EQ(pread(held.get(), cached.data(), cached.size(), 0), ssize_t(cached.size()));

    std::string backing = read_file("/sys/block/" + snap.substr(5) + "/loop/backing_file");
    backing.pop_back();   // the newline
    std::string now = random_bytes(32 << 20, 31);
    {
        kx::unique_fd b(open(backing.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(b);
        ASSERT_EQ(pwrite(b.get(), now.data(), now.size(), 0), ssize_t(now.size()));
        ASSERT_EQ(fsync(b.get()), 0);
    }
    for (bool incremental : {false, true}) {
        std::string image = out_ / (incremental ? "incr.img" : "base.img");
        if (incremental)
            write_file(image, std::string(32 << 20, 'x'));
        std::vector<std::string> args{"-p", "-w", "2", dev(), image};
        if (incremental)
            args.insert(args.begin(), "-i");
        ok("snapcopy", args);
        std::string got = read_file(image);
        SCOPED_TRACE(incremental ? "incremental" : "base");
        if (!incremental) {
            EXPECT_TRUE(got == now) << "the image holds pages cached before the device changed";
            continue;
        }
        // Every block of the change log holds the device's current data.
        std::istringstream chlog(ok("snapctl", {"-C", dev()}));
        size_t n = 0, stale = 0;
        for (std::string l; std::getline(chlog, l); ++n) {
            size_t at = size_t(std::stoull(l)) * 512;
            stale += got.compare(at, 4096, now, at, 4096) != 0;
        }
        EXPECT_GT(n, 0u);
        EXPECT_EQ(stale, 0u) << "of " << n << " changed blocks";
    }
}

// The run succeeds only once the image is on disk: the target is a loop
// device over a file on a tmpfs too small to hold it, so every write lands in
// the page cache and only the write-back runs out of room.
TEST_F(Snapcopy, WriteBackFailureFailsTheRun) {
    make_volume(32ull << 20);
    snapshot(false);
    TempDir small("snapcopy-small");
    Mount m("kxtest", small.path(), "tmpfs", 0, "size=4m");
    make_sparse(small / "backing", 32ull << 20);
    LoopDevice target(small / "backing");
    RunResult r = tool("snapcopy", {"-p", dev(), target.path()});
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "ERROR: failed to sync " + target.path() + " [")) << r.err;
    EXPECT_FALSE(has(r.out, "copied ")) << r.out;
}

// Bytes the process has read so far (0 once it is gone).
uint64_t bytes_read(pid_t pid) {
    std::string io;
    try {
        io = read_file("/proc/" + std::to_string(pid) + "/io");
    } catch (...) {
        return 0;
    }
    auto p = io.find("rchar: ");
    return p == std::string::npos ? 0 : std::stoull(io.substr(p + 7));
}

// SIGINT (or SIGHUP: the terminal of a session that dropped) while a base
// copy runs: the workers stop, the run fails with EINTR, and the image, which
// its pre-filled size would make look whole, is empty.
TEST_F(Snapcopy, StopSignalFailsTheRunAndLeavesNoWholeLookingImage) {
    make_volume(512ull << 20);
    snapshot(false);
    for (auto [sig, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(name);
        std::string image = out_ / "base.img", log = out_ / (std::string("log.") + name);
        RunOptions opt;
        opt.env = vss_->env();
        Child c({bin("snapcopy"), "-p", dev(), image}, opt, log);
        // Reading starts once the target is pre-filled.
        ASSERT_TRUE(wait_for([&] { return bytes_read(c.pid()) >= (4 << 20) || !c.running(); },
                             std::chrono::seconds(60), std::chrono::milliseconds(1)));
        int status = c.stop(sig, std::chrono::seconds(60));
        ASSERT_NE(status, 0) << "the copy ended before the signal came:\n" << read_file(log);
        EXPECT_EQ(status, EINTR) << read_file(log);
        EXPECT_TRUE(has(read_file(log), "ERROR: interrupted by " + std::string(name) + "; " + image + " is incomplete\n"))
            << read_file(log);
        struct stat st;
        ASSERT_EQ(stat(image.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0);
    }
}

// Whether SIG waits for delivery to the process PID.
bool signal_pending(pid_t pid, int sig) {
    std::string status;
    try {
        status = read_file("/proc/" + std::to_string(pid) + "/status");
    } catch (...) {
        return false;
    }
    for (std::string field : {"\nShdPnd:\t", "\nSigPnd:\t"}) {
        auto p = status.find(field);
        if (p != std::string::npos && (std::stoull(status.substr(p + field.size()), nullptr, 16) >> (sig - 1)) & 1)
            return true;
    }
    return false;
}

// A second stop signal ends the process at once, and still leaves no base
// image that looks whole. The target is frozen, so that the first stop cannot
// be carried out before the second signal comes.
TEST_F(Snapcopy, SecondStopSignalLeavesNoWholeLookingImage) {
    make_volume(512ull << 20);
    snapshot(false);
    Volume target("ext4", 640ull << 20);
    std::string image = target / "base.img", log = out_ / "log";
    RunOptions opt;
    opt.env = vss_->env();
    Child c({bin("snapcopy"), "-p", dev(), image}, opt, log);
    ASSERT_TRUE(wait_for([&] { return bytes_read(c.pid()) >= (4 << 20) || !c.running(); }, std::chrono::seconds(60),
                         std::chrono::milliseconds(1)));
    ASSERT_TRUE(c.running()) << "the copy ended before the signals came:\n" << read_file(log);
    struct Thaw {
        std::string mnt;
        ~Thaw() { sh_result("fsfreeze -u " + mnt); }
    } thaw{target.mountpoint()};
    sh("fsfreeze -f " + target.mountpoint());
    ASSERT_TRUE(c.running()) << "the copy ended before the signals came:\n" << read_file(log);
    kill(c.pid(), SIGINT);
    ASSERT_TRUE(wait_for([&] { return !signal_pending(c.pid(), SIGINT); }, std::chrono::seconds(10),
                         std::chrono::milliseconds(1)));
    kill(c.pid(), SIGINT);
    sh("fsfreeze -u " + target.mountpoint());
    int status = c.wait(std::chrono::seconds(60));
    EXPECT_NE(status, 0) << read_file(log);
    struct stat st;
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    // Emptied; the pieces that were under way may have landed after that.
    EXPECT_LT(uint64_t(st.st_size), 512ull << 20) << read_file(log);
}

// Ctrl-C on "snapcopy ... | tee log" stops the reader of standard output as
// well: what the copy writes there afterwards must not end the process
// (SIGPIPE) before the stop is carried out, leaving the pre-filled base image
// looking whole.
TEST_F(Snapcopy, StopSignalWhileNobodyReadsTheOutput) {
    make_volume(512ull << 20);
    snapshot(false);
    std::string image = out_ / "base.img", log = out_ / "log", fifo = out_ / "stdout";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Read-write, so that neither side's open waits for the other.
    kx::unique_fd reader(open(fifo.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(reader);
    RunOptions opt;
    opt.env = vss_->env();
    // SIGPIPE as a shell gives it (this test process ignores it).
    Child c({"/bin/sh", "-c",
             "exec env --default-signal=PIPE '" + bin("snapcopy") + "' -w 2 " + dev() + " " + image + " >" + fifo},
            opt, log);
    ASSERT_TRUE(wait_for([&] { return bytes_read(c.pid()) >= (4 << 20) || !c.running(); }, std::chrono::seconds(60),
                         std::chrono::milliseconds(1)));
    reader.reset();
    int status = c.stop(SIGINT, std::chrono::seconds(60));
    ASSERT_NE(status, 0) << "the copy ended before the signal came:\n" << read_file(log);
    EXPECT_EQ(status, EINTR) << read_file(log);
    EXPECT_TRUE(has(read_file(log), "ERROR: interrupted by SIGINT; " + image + " is incomplete\n")) << read_file(log);
    struct stat st;
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

// On a file system without fallocate (ext3: no extents) a base image is
// zero-filled before the copy. A stop signal during the zero-fill ends it
// there, not after zeros for the whole device: the target is too small for
// them, so a zero-fill that went on would end the run with ENOSPC instead.
TEST_F(Snapcopy, StopSignalEndsTheZeroFill) {
    KX_REQUIRE_TOOL("mkfs.ext3");
    make_volume(512ull << 20);
    snapshot(false);
    Volume target("ext3", 256ull << 20);
    std::string image = target / "base.img", log = out_ / "log";
    RunOptions opt;
    opt.env = vss_->env();
    auto size = [&] {
        struct stat st;
        return stat(image.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
    };
    Child c({bin("snapcopy"), "-p", dev(), image}, opt, log);
    ASSERT_TRUE(wait_for([&] { return size() >= (1 << 20) || !c.running(); }, std::chrono::seconds(60),
                         std::chrono::milliseconds(1)));
    ASSERT_TRUE(c.running()) << read_file(log);
    kill(c.pid(), SIGTERM);
    ASSERT_LT(size(), 128ull << 20) << "the zero-fill was far along before the signal came";
    int status = c.wait(std::chrono::seconds(60));
    std::string out = read_file(log);
    EXPECT_EQ(status, EINTR) << out;
    EXPECT_TRUE(has(out, "ERROR: interrupted by SIGTERM; " + image + " is incomplete\n")) << out;
    struct stat st;
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

// Stop signals that the caller ignores (a script's background job) stay
// ignored: the copy runs to its end, and its image is whole.
TEST_F(Snapcopy, IgnoredStopSignalsStayIgnored) {
    make_volume(512ull << 20);
    snapshot(false);
    std::string image = out_ / "base.img", log = out_ / "log";
    RunOptions opt;
    opt.env = vss_->env();
    Child c({"/bin/sh", "-c", "trap '' INT TERM; exec '" + bin("snapcopy") + "' -p " + dev() + " " + image}, opt,
            log);
    ASSERT_TRUE(wait_for([&] { return bytes_read(c.pid()) >= (4 << 20) || !c.running(); }, std::chrono::seconds(60),
                         std::chrono::milliseconds(1)));
    ASSERT_TRUE(c.running()) << "the copy ended before the signals came:\n" << read_file(log);
    kill(c.pid(), SIGINT);
    kill(c.pid(), SIGTERM);
    EXPECT_EQ(c.wait(std::chrono::seconds(60)), 0) << read_file(log);
    sh("cmp " + image + " " + snapshot_device());
}

// SIGTERM during a separated copy: every file that carries a block's name
// holds the whole block, and no temporary file stays behind.
TEST_F(Snapcopy, StopSignalLeavesOnlyWholeSeparatedFiles) {
    make_volume(64ull << 20);
    snapshot(false);
    ok("snapctl", {"-e", dev()});
    write_file(*vol_ / "changed", random_bytes(16 << 20, 50));
    snapshot(true);
    std::string sep = out_ / "sep", log = out_ / "log";
    mkdir(sep.c_str(), 0700);
    RunOptions opt;
    opt.env = vss_->env();
    Child c({bin("snapcopy"), "-i", "-s", "-p", "-w", "2", dev(), sep + "/blk"}, opt, log);
    auto names = [&] { return lines_of(sh("ls " + sep)); };
    ASSERT_TRUE(wait_for([&] { return !names().empty() || !c.running(); }, std::chrono::seconds(60),
                         std::chrono::milliseconds(1)));
    int status = c.stop(SIGTERM, std::chrono::seconds(60));
    ASSERT_NE(status, 0) << "the copy ended before the signal came:\n" << read_file(log);
    EXPECT_EQ(status, EINTR) << read_file(log);
    std::string image = read_file(snapshot_device());
    size_t blocks = lines_of(ok("snapctl", {"-C", dev()})).size();
    std::vector<std::string> left = names();
    EXPECT_LT(left.size(), blocks);
    for (const std::string &name : left) {
        ASSERT_EQ(name.rfind("blk.", 0), 0u) << name;
        ASSERT_EQ(name.find_first_not_of("0123456789", 4), std::string::npos) << name;
        size_t at = size_t(std::stoull(name.substr(4))) * 512;
        EXPECT_TRUE(read_file(sep + "/" + name) == image.substr(at, 4096)) << name;
    }
}

// " %8llu / TOTAL (P%)", then optionally " R MiB/s" and ", M:SS left",
// then padding spaces.
bool is_progress_line(const std::string &s, unsigned long long total) {
    unsigned long long done = 0, t = 0;
    unsigned pct = 0;
    int n = -1;
    if (std::sscanf(s.c_str(), " %llu / %llu (%u%%)%n", &done, &t, &pct, &n) != 3 || n < 0 || t != total)
        return false;
    char head[64];
    std::snprintf(head, sizeof head, " %8llu / %llu (%u%%)", done, t, pct);
    if (s.compare(0, size_t(n), head) != 0)
        return false;
    std::string rest = s.substr(size_t(n));
    rest.erase(rest.find_last_not_of(' ') + 1);
    if (rest.empty())
        return true;
    double rate;
    unsigned m, sec;
    int k = -1;
    if (std::sscanf(rest.c_str(), " %lf MiB/s%n", &rate, &k) == 1 && size_t(k) == rest.size())
        return true;
    k = -1;
    return std::sscanf(rest.c_str(), " %lf MiB/s, %u:%2u left%n", &rate, &m, &sec, &k) == 3 && size_t(k) == rest.size();
}

// "HEAD in S s, R MiB/s"
bool is_summary(const std::string &s, const std::string &head) {
    if (s.rfind(head + " in ", 0) != 0)
        return false;
    double secs, rate;
    int k = -1;
    std::string rest = s.substr(head.size());
    return std::sscanf(rest.c_str(), " in %lf s, %lf MiB/s%n", &secs, &rate, &k) == 2 && size_t(k) == rest.size();
}

// The progress display suits where it goes: redrawn in place on a terminal,
// plain lines into a pipe; one summary line after the copy on both.
TEST_F(Snapcopy, ProgressOnATerminalAndIntoAPipe) {
    make_volume(64ull << 20);
    snapshot(false);

    RunResult r = tool("snapcopy", {"-w", "2", dev(), out_ / "pipe.img"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out = lines_of(r.out);
    ASSERT_GE(out.size(), 3u) << r.out;
    EXPECT_FALSE(has(r.out, "\r")) << r.out;
    EXPECT_EQ(out[0].rfind("Performing base snapshot from ", 0), 0u) << r.out;
    for (size_t i = 1; i + 1 < out.size(); ++i)
        EXPECT_TRUE(is_progress_line(out[i], 16384)) << out[i];
    EXPECT_EQ(out[out.size() - 2].rfind("    16384 / 16384 (100%)", 0), 0u) << r.out;
    EXPECT_TRUE(is_summary(out.back(), "copied 67108864 bytes (64.0 MiB)")) << out.back();

    int status = -1;
    std::string tty = run_on_pty({bin("snapcopy"), "-w", "2", dev(), out_ / "tty.img"}, vss_->env(), &status);
    ASSERT_EQ(status, 0) << tty;
    out = lines_of(tty);
    ASSERT_EQ(out.size(), 3u) << tty;
    EXPECT_EQ(out[0].rfind("Performing base snapshot from ", 0), 0u) << tty;
    // One line of redraws, each ended by a carriage return, the last one complete.
    ASSERT_FALSE(out[1].empty());
    EXPECT_EQ(out[1].back(), '\r') << out[1];
    std::vector<std::string> draws;
    std::istringstream redraws(out[1]);
    for (std::string d; std::getline(redraws, d, '\r');)
        draws.push_back(d);
    for (const std::string &d : draws)
        EXPECT_TRUE(is_progress_line(d, 16384)) << d;
    EXPECT_EQ(draws.back().rfind("    16384 / 16384 (100%)", 0), 0u) << out[1];
    EXPECT_TRUE(is_summary(out[2], "copied 67108864 bytes (64.0 MiB)")) << out[2];
}

TEST_F(Snapcopy, UsageAndRunErrors) {
    make_volume(32ull << 20);
    const std::string usage = "Usage: snapcopy [OPTION] [DEVICE] [FILE]\n\n";
    RunResult r = tool("snapcopy", {"-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(usage, 0), 0u);
    EXPECT_TRUE(has(r.out, "\nFor more information see " + bin("snapcopy") + "(8).\n"));
    EXPECT_EQ(tool("snapcopy", {"-c"}).out, "2\n");
    EXPECT_EQ(tool("snapcopy", {"--version"}).out.rfind("snapcopy version ", 0), 0u);

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{dev()}, 22, "ERROR: unexpected number of arguments\n" + usage},
        {{dev(), "a", "b"}, 22, "ERROR: unexpected number of arguments\n" + usage},
        {{"-w", "0", dev(), out_ / "x"}, 34, "ERROR: --workers must be greater or equal to 1\n" + usage},
        {{"--bogus", dev(), out_ / "x"}, 22, usage},
        {{out_.path(), out_ / "x"}, 15, out_.path() + ": not a block device\n"},
        {{dev(), out_ / "x"}, 190, "ERROR: " + dev() + ": no snapshot found\n"},
    };
    for (const Case &c : cases) {
        r = tool("snapcopy", c.args);
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(has(r.err, c.err)) << r.err;
    }
    snapshot(false);
    r = tool("snapcopy", {dev(), out_ / "missing/x"});
    EXPECT_EQ(r.status, ENOENT);
    EXPECT_EQ(r.err, "ERROR: could not open file " + (out_ / "missing/x") + "\n");
}

// The snapshot device is read with O_DIRECT; a read it refuses for its
// alignment (a change-log sector inside a 4096-byte logical block) is taken
// from the buffered descriptor instead of failing the copy.
TEST(SnapcopyInput, ReadsTheDeviceRefusesDirectlyGoThroughTheBufferedDescriptor) {
    KX_REQUIRE_LOOP();
    TempDir dir("snapcopy-input");
    std::string data = random_bytes(4 << 20, 60);
    write_file(dir / "dev", data);
    LoopDevice dev(dir / "dev", 4096, true);
    int direct = -1, buffered = -1;
    ASSERT_EQ(snapcopy_open_input(dev.path().c_str(), true, &direct, &buffered), 0);
    kx::unique_fd d(direct), b(buffered);
    ASSERT_TRUE(d) << "O_DIRECT refused by a loop device";
    ASSERT_TRUE(b);

    const uint64_t list[] = {0, 8, 1, 9, 8185};   // aligned, unaligned, the device's last sectors
    std::string image = dir / "image";
    for (bool with_buffered : {true, false}) {
        write_file(image, std::string(data.size(), 'x'));
        kx::unique_fd out(open(image.c_str(), O_RDWR | O_CLOEXEC));
        snapcopy_worker w;
        w.file = image.c_str();
        w.input_fd = d.get();
        w.buffered_fd = with_buffered ? b.get() : -1;
        w.output_fd = out.get();
        w.block_list = list;
        w.first = 0;
        w.last = 4;
        w.sectors = data.size() / 512;
        w.copy_flags = SNAPCOPY_INCREMENTAL;
        snapcopy_run_worker(&w);
        if (!with_buffered) {
            EXPECT_EQ(w.error.code, uint32_t(EINVAL));
            EXPECT_STREQ(w.error.message, "input file read at 512 failed (0/4096): Invalid argument");
            continue;
        }
        ASSERT_EQ(w.error.code, 0u) << w.error.message;
        std::string expect(data.size(), 'x');
        for (uint64_t a : list) {
            size_t n = size_t(snapcopy_block_size(a, w.sectors));
            expect.replace(size_t(a) * 512, n, data, size_t(a) * 512, n);
        }
        EXPECT_TRUE(read_file(image) == expect);
    }
}

// snapcopy logs as snapctl does (ident "snapctl", LOCAL6), from its own
// default level 6, whose mask admits every level.
TEST(SnapcopySyslog, IdentFacilityAndLevels) {
    KX_REQUIRE_ROOT();
    snapctl_test::SyslogCatcher log;
    ASSERT_TRUE(log.ok());
    using R = snapctl_test::SyslogRecord;
    const int local6 = 22 << 3;
    const std::string args = "ERROR: unexpected number of arguments";
    const std::string workers = "ERROR: --workers must be greater or equal to 1";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<R> logged;
    } cases[] = {
        {{"only-one"}, 22, {{local6 + 3, "snapctl", args}}},
        {{"-w", "0", "a", "b"}, 34, {{local6 + 3, "snapctl", workers}}},
        {{"--quiet", "-w", "0", "a", "b"}, 34, {}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{bin("snapcopy")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = run(argv);
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(log.take(), c.logged);
    }
}

} // namespace
