// snapcopy as a user runs it: a mounted ext4 volume on a loop device, a
// snapshot started with snapctl through the module stand-in, writes going on
// while the copy runs; copies checked with e2fsck, cmp and a mount of the image.
#include "kxtest/kxtest.h"
#include "../../snapctl/tests/syslog_catcher.h"
#include "vss_standin.h"

#include <fcntl.h>
#include <sys/mount.h>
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
    EXPECT_TRUE(has(r.out, "(100%)\r\n")) << r.out;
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
    EXPECT_TRUE(has(r.out, "        0 / 0 (100%)\r\n")) << r.out;
    EXPECT_EQ(read_file(image), "");

    // A base dry run still creates and truncates its target.
    write_file(image, "old content");
    r = tool("snapcopy", {"-d", "-w", "2", dev(), image});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(image), "");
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
