// snapctl as an administrator runs it: real loop devices with real file
// systems, the module stand-in behind /dev/blksnap, results checked with
// filefrag, cmp and the file system's own view.
#include "kxtest/kxtest.h"
#include "syslog_catcher.h"
#include "vss_standin.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>

using namespace kxtest;

namespace {

std::vector<std::string> lines(const std::string &s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

bool has(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

// Physical extents of FILE in UNIT-byte units as filefrag reports them, adjacent ones merged.
std::vector<std::pair<uint64_t, uint64_t>> filefrag(const std::string &file, unsigned unit) {
    // The path goes to the shell in single quotes, so it may hold blanks but no single quote.
    std::string out = sh("filefrag -e -b" + std::to_string(unit) + " '" + file + "'");
    std::vector<std::pair<uint64_t, uint64_t>> v;
    for (const std::string &l : lines(out)) {
        // "   0:        0..    2047:      34816..     36863:   2048:   last,eof"
        unsigned long long ext, lstart, lend, start, end, len;
        // Only extent rows convert all six numbers; filefrag's heading and summary lines stop
        // earlier and are skipped.
        if (std::sscanf(l.c_str(), " %llu: %llu.. %llu: %llu.. %llu: %llu:", &ext, &lstart, &lend, &start, &end,
                        &len) != 6)
            continue;
        // filefrag can split a physically contiguous run into several rows, and the callers
        // compare lists exactly. After 34816 with length 2048, a row starting at 36864 extends the
        // previous pair instead of adding one. Logical positions are not looked at.
        if (!v.empty() && v.back().first + v.back().second == start)
            v.back().second += len;
        else
            v.push_back({start, len});
    }
    return v;
}

std::vector<std::pair<uint64_t, uint64_t>> pairs(const std::string &out, const char *sep) {
    std::vector<std::pair<uint64_t, uint64_t>> v;
    for (const std::string &l : lines(out)) {
        unsigned long long a, b;
        // The separator becomes part of the scanf format, where a blank matches any run of white
        // space, even an empty one. Thus ", " needs the comma but not the blank. Lines that don't
        // give two numbers are dropped.
        if (std::sscanf(l.c_str(), (std::string("%llu") + sep + "%llu").c_str(), &a, &b) == 2)
            v.push_back({a, b});
    }
    return v;
}

// The ChLog, Data, Metadata and Incr columns of a one-device table.
std::string store_flags(const std::string &table) {
    // Takes the last line, so the table must not be empty: back() on an empty vector is undefined.
    std::istringstream in(lines(table).back());
    std::vector<std::string> w;
    for (std::string x; in >> x;)
        w.push_back(x);
    // Words 0 to 3 are Filesystem, Device, Snapshot and Dirty, and a missing snapshot still fills
    // its column with "-", which keeps the flags at 4 to 7. A short row gives "", which matches no
    // expected flags, so the caller's comparison fails instead of an index running past the end.
    if (w.size() < 8)
        return "";
    return w[4] + " " + w[5] + " " + w[6] + " " + w[7];
}

class SnapctlCommand : public ::testing::Test {
protected:
    void SetUp() override {
        KX_REQUIRE_LOOP();
        KX_REQUIRE_TOOL("mkfs.ext4");
        KX_REQUIRE_TOOL("filefrag");
        // Tests rely on both numbers: store sizes are worked out as shares of 64 MiB, the restore
        // target is made equally large, and block arithmetic assumes 4096 bytes, or 8 sectors, per
        // block.
        vol_ = std::make_unique<Volume>("ext4", 64ull << 20, std::vector<std::string>{"-b", "4096"});
        vss_ = std::make_unique<vss::Standin>();
    }

    RunResult snapctl(const std::vector<std::string> &args) {
        std::vector<std::string> argv{bin("snapctl")};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions opt;
        opt.env = vss_->env();
        opt.timeout = std::chrono::seconds(60);
        return run(argv, opt);
    }

    // Runs an action that must succeed and returns its standard output.
    std::string ok(const std::vector<std::string> &args) {
        RunResult r = snapctl(args);
        // EXPECT and not ASSERT, since ASSERT can't be used in a function that returns a value.
        // After a failure the output is still returned and the test goes on. Text on standard
        // error alone does not fail the call.
        EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args) << "\n" << r.out << r.err;
        return r.out;
    }

    const std::string &dev() const { return vol_->device(); }

    std::unique_ptr<Volume> vol_;
    std::unique_ptr<vss::Standin> vss_;
};

const std::string kHeader =
    "Filesystem           Device     Snapshot Dirty ChLog Data Metadata Incr\n";

TEST_F(SnapctlCommand, AttachInfoListDetach) {
    EXPECT_EQ(ok({"-l"}), "");   // nothing attached: no table at all
    EXPECT_EQ(ok({"-a", dev()}), "device " + dev() + " is attached\n");
    RunResult r = snapctl({"--attach-to-device", dev()});
    // The exit status is an errno value where one fits: 17 is EEXIST here, and 19 below is ENODEV.
    EXPECT_EQ(r.status, 17);
    EXPECT_EQ(r.err, "ERROR: device " + dev() + " already exists\n");

    std::string info = ok({"-i", dev()});
    auto rows = lines(info);
    ASSERT_EQ(rows.size(), 2u) << info;
    EXPECT_EQ(rows[0] + "\n", kHeader);
    char expect[256];
    // The first column is left-aligned and padded to 20: a 10-character name such as /dev/loop0 is
    // followed by 10 blanks. rfind(expect, 0) == 0 then tests for a prefix.
    std::snprintf(expect, sizeof expect, "%-20s", dev().c_str());
    EXPECT_EQ(rows[1].rfind(expect, 0), 0u) << rows[1];
    // No snapshot, no store mapped; dirty is the module's view of a new device.
    std::istringstream words(rows[1]);
    std::string fs_word, dev_word, snap_word;
    words >> fs_word >> dev_word >> snap_word;
    EXPECT_EQ(snap_word, "-") << rows[1];
    EXPECT_EQ(store_flags(info), "No No No No") << rows[1];
    // With one device attached, the full list and the single-device view must be identical. The
    // same text serves again below, as nothing changes the device's state in between.
    EXPECT_EQ(ok({"--list-devices"}), info);
    EXPECT_EQ(ok({"-v", "-i", dev()}).rfind("snapctl version", 0), 0u);   // -v ends the run first

    // Verbose shows the intent; quiet keeps only the table.
    EXPECT_EQ(ok({"--verbose", "-i", dev()}), "showing info for device " + dev() + "\n" + info);
    EXPECT_EQ(ok({"--quiet", "-l"}), info);

    EXPECT_EQ(ok({"-d", dev()}), "device " + dev() + " is detached\n");
    r = snapctl({"-d", dev()});
    EXPECT_EQ(r.status, 19);
    EXPECT_EQ(r.err, "ERROR: device " + dev() + " not found. Possible it is not attached\n");
    r = snapctl({"-i", dev()});
    EXPECT_EQ(r.status, 19);
    EXPECT_EQ(ok({"-l"}), "");
}

// --json prints the records the table shows, parsed by a real JSON parser and
// compared with the table row by row, as the devices go through their states.
TEST_F(SnapctlCommand, JsonListingsMatchTheTable) {
    KX_REQUIRE_TOOL("python3");
    // A second device gives the listing two rows, so row order and the one-device filter are put
    // to the test too.
    kxtest::Volume other("ext4", 32ull << 20);
    TempDir dir("snapctl-json");
    const std::string check = source_dir() + "/tools/snapctl/tests/device_json_check.py";
    // Runs the same action twice, first with --json and then without, and hands both outputs to
    // the checker as files. The action must be a pure query: if it changed state, the two outputs
    // would describe different moments.
    auto same = [&](const std::vector<std::string> &action) {
        std::vector<std::string> json = action;
        json.push_back("--json");
        write_file(dir / "json", ok(json));
        write_file(dir / "table", ok(action));
        RunResult r = run({"python3", check, dir / "json", dir / "table"});
        EXPECT_EQ(r.status, 0) << ::testing::PrintToString(action) << "\n" << r.out << r.err << read_file(dir / "json");
    };
    EXPECT_EQ(ok({"-l", "--json"}), "{\"devices\": []}\n");
    same({"-l"});
    ok({"-a", dev()});
    ok({"-a", other.device()});
    same({"-l"});
    same({"-i", dev()});
    ok({"--create-chlog-store", dev()});
    ok({"--map-chlog-store", dev()});
    ok({"-s", dev()});
    // The first snapshot has to end before the next start, which is refused while one is in
    // progress.
    ok({"-e", dev()});
    ok({"-s", dev(), "-I"});
    same({"-l"});
    same({"-i", dev()});
    same({"-i", other.device()});
    // The record of the incremental snapshot with its change-log store, as numbers and flags.
    std::string json = ok({"--json", "-i", dev()});
    // Unlike the Python check, this compares raw text, so it also fixes the key order and the
    // spacing.
    EXPECT_TRUE(has(json, "\"dirty\": false, \"chlog\": true, \"data\": false, \"metadata\": false, \"incr\": true"))
        << json;
    // Errors stay on standard error; nothing is printed as JSON.
    RunResult r = snapctl({"--json", "-i", *vol_ / "nonexistent"});
    EXPECT_EQ(r.status, 19);
    EXPECT_EQ(r.out, "");
}

TEST_F(SnapctlCommand, ModuleNotLoaded) {
    vss_->stop();
    RunResult r = snapctl({"-a", dev()});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(has(r.err, "Possible the module is not loaded")) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(SnapctlCommand, StoresCreateCheckMapAndReadBack) {
    ok({"-a", dev()});
    const std::string store = vol_->mountpoint() + "/.blksnap";

    EXPECT_EQ(ok({"--create-chlog-store", dev()}), "changelog store for device " + dev() + " is created\n");
    EXPECT_EQ(ok({"--check-chlog-store", dev()}), "changelog store check is passed for device " + dev() + "\n");
    // The change-log store is written out (zero-filled), so FIBMAP sees its blocks.
    EXPECT_EQ(ok({"--map-chlog-store", dev(), "--map-method", "fib"}),
              "changelog store for device " + dev() + " is mapped\n");
    RunResult r = snapctl({"--map-chlog-store", dev()});
    EXPECT_EQ(r.status, 17);
    EXPECT_EQ(r.err, "ERROR: changelog store is already mapped on device " + dev() + "\n");
    // The module holds the store's sectors: the same as the file system says.
    EXPECT_EQ(pairs(ok({"--get-map-chlog-store", dev()}), ", "), filefrag(store + "/changelog", 512));
    EXPECT_EQ(ok({"--reset-chlog-store", dev()}), "changelog store for device " + dev() + " is resetted\n");

    // 20 % of the device; the check reports the size it computed.
    EXPECT_EQ(ok({"--store-size", "20%", "--create-data-store", dev()}),
              "data store is created for device " + dev() + "\n");
    struct stat st;
    ASSERT_EQ(stat((store + "/data").c_str(), &st), 0);
    // Integer division drops the fraction: 67108864 / 5 is 13421772, not 13421772.8. The file has
    // exactly this size, not rounded up to a block.
    const uint64_t want = (64ull << 20) / 5;
    EXPECT_EQ(uint64_t(st.st_size), want);
    EXPECT_EQ(ok({"--check-data-store", dev(), "--store-size", "20%"}),
              "data store check with size " + std::to_string(want) + " is passed for device " + dev() + "\n");
    // A size that disagrees with the file is refused: 1000000 against 13421772.
    r = snapctl({"--check-data-store", dev(), "--store-size", "1000000"});
    EXPECT_EQ(r.status, 199) << r.err;
    EXPECT_EQ(ok({"--map-data-store", dev(), "--map-method", "f"}), "data store for device " + dev() + " is mapped\n");
    EXPECT_EQ(pairs(ok({"--get-map-data-store", dev()}), ", "), filefrag(store + "/data", 512));
    // Must come while the data store is mapped, so before the unmap below.
    r = snapctl({"--create-data-store", dev()});
    EXPECT_EQ(r.status, 192);
    EXPECT_EQ(r.err, "ERROR: device " + dev() + " has already mapped data store\n");

    // No map command for the metadata store has run so far, yet afterwards its map can be read and
    // a map request fails with EEXIST: the update does the mapping itself.
    EXPECT_EQ(ok({"--update-metadata-store", dev()}), "metadata for device " + dev() + " is updated\n");
    EXPECT_EQ(pairs(ok({"--get-map-metadata-store", dev()}), ", "), filefrag(store + "/metadata", 512));
    r = snapctl({"--map-metadata-store", dev()});
    EXPECT_EQ(r.status, 17);
    EXPECT_EQ(r.err, "ERROR: metadata is already mapped on device " + dev() + "\n");
    EXPECT_EQ(store_flags(ok({"-i", dev()})), "Yes Yes Yes No");

    EXPECT_EQ(ok({"--unmap-data-store", dev()}), "data store for device " + dev() + " is unmapped\n");
    // Only the Data flag falls back to No; the other two stores stay mapped.
    EXPECT_EQ(store_flags(ok({"-i", dev()})), "Yes No Yes No");

    std::string dump = ok({"-k", dev()});
    EXPECT_EQ(dump, "info for device " + dev() + " is dumped to dmesg\n");
    EXPECT_TRUE(has(read_file(vss_->dump_log()), "device " + dev())) << read_file(vss_->dump_log());
}

TEST_F(SnapctlCommand, RefusedStoreSizeFallsBackToTheDefault) {
    ok({"-a", dev()});
    // Calls snapctl() and not ok(), because the run succeeds while still complaining on standard
    // error.
    RunResult r = snapctl({"--store-size", "0", "--create-data-store", dev()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "invalid --store-size parameter\n");
    EXPECT_EQ(r.out, "data store is created for device " + dev() + "\n");
    struct stat st;
    ASSERT_EQ(stat((vol_->mountpoint() + "/.blksnap/data").c_str(), &st), 0);
    // 67108864 * 0.15 is 10066329.6, cut to 10066329 by the conversion.
    EXPECT_EQ(uint64_t(st.st_size), uint64_t((64ull << 20) * 0.15));
    // The intent shows what the library was given.
    r = snapctl({"--verbose", "--store-size", "101%", "--check-data-store", dev()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "checking data store for device " + dev() + "\n")) << r.out;
}

TEST_F(SnapctlCommand, StoresOfAnUnmountedDevice) {
    ok({"-a", dev()});
    // The device stays attached; only the mount point, under which the store files live, is gone.
    vol_->unmount();
    RunResult r = snapctl({"--create-chlog-store", dev()});
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.err, "ERROR: Failed to find mount point for " + dev() + "\n");
}

TEST_F(SnapctlCommand, SnapshotLifecycleAndChangeLog) {
    write_file(*vol_ / "a", random_bytes(1 << 20, 1));
    vol_->sync();
    ok({"-a", dev()});
    RunResult r = snapctl({"-S", dev()});
    EXPECT_EQ(r.status, 190);
    EXPECT_EQ(r.err, "ERROR: " + dev() + ": no snapshot found\n");

    std::string started = ok({"--start-snapshot", dev()});
    const std::string prefix = "snapshot device is: ";
    ASSERT_EQ(started.rfind(prefix, 0), 0u) << started;
    // Cuts the name out between the prefix and the first newline; the loop number or device name
    // is not known beforehand.
    const std::string snap = started.substr(prefix.size(), started.find('\n') - prefix.size());
    EXPECT_EQ(snap.rfind("/dev/", 0), 0u) << snap;
    EXPECT_EQ(started, prefix + snap + "\nsnapshot " + snap + " for device " + dev() + " is started\n");
    EXPECT_EQ(ok({"-S", dev()}), "snapshot name for device " + dev() + " is " + snap + "\n");
    // substr(5) drops "/dev/", as the table shows the bare name.
    EXPECT_TRUE(has(ok({"-i", dev()}), snap.substr(5)));
    r = snapctl({"-s", dev()});
    EXPECT_EQ(r.status, 189);
    EXPECT_EQ(r.err, "ERROR: " + dev() + ": a snapshot is in progress\n");
    EXPECT_EQ(ok({"-e", dev()}), "snapshot for device " + dev() + " is completed\n");

    // Changes after the completed snapshot show up in the next change log.
    write_file(*vol_ / "b", random_bytes(300 << 10, 2));
    // ext4 may delay allocation until write-back, so without the sync filefrag might not yet see
    // final block numbers and the device might not yet have received the writes.
    vol_->sync();
    auto written = filefrag(*vol_ / "b", 4096);
    // An empty list would let the loop over the new file's blocks pass without checking anything.
    ASSERT_FALSE(written.empty());
    ok({"-s", dev(), "-I", "-E"});
    std::string row = lines(ok({"-i", dev()})).back();
    EXPECT_EQ(row.substr(row.size() - 4), "Yes ") << row;   // incremental

    std::string extents = ok({"-C", dev(), "-E"});
    std::string blocks = ok({"--changelog", dev()});
    std::set<uint64_t> from_extents, from_blocks;
    // Extent lines give the start in sectors but the length in 4096-byte blocks. "80 3" therefore
    // stands for the blocks at sectors 80, 88 and 96, the form in which the plain listing prints
    // them.
    for (auto [start, len] : pairs(extents, " "))
        for (uint64_t k = 0; k < len; ++k)
            from_extents.insert(start + 8 * k);
    for (const std::string &l : lines(blocks))
        from_blocks.insert(std::stoull(l));
    // A set drops duplicates, so equal counts mean that no block was listed twice.
    EXPECT_EQ(from_blocks.size(), lines(blocks).size());
    EXPECT_EQ(from_extents, from_blocks);
    // filefrag counts in blocks, the change log in sectors: block 10 is looked up as 80. Only
    // inclusion is required, since the file system also writes metadata of its own.
    for (auto [start, len] : written)
        for (uint64_t b = start; b < start + len; ++b)
            EXPECT_TRUE(from_blocks.count(b * 8)) << "block " << b << " of the new file is not in the change log";

    // Verbose adds the totals after the walk.
    std::string verbose = ok({"--verbose", "-C", dev(), "-E"});
    const std::string extent_count = std::to_string(pairs(extents, " ").size());
    EXPECT_TRUE(has(verbose, "\ntotal: chunks=1 extents=" + extent_count + " blocks=" +
                                 std::to_string(from_blocks.size()) + "\n"))
        << verbose;
    EXPECT_TRUE(has(verbose, "changelog for device " + dev() + " is displayed\n"));
    // Quiet keeps the change log itself.
    EXPECT_EQ(ok({"--quiet", "-C", dev()}), blocks);

    EXPECT_EQ(ok({"-x", dev()}), "snapshot for device " + dev() + " is cancelled\n");
    // After the cancel there is no snapshot left, so the status is the same 190 as before the
    // first start.
    EXPECT_EQ(snapctl({"-x", dev()}).status, 190);
    EXPECT_EQ(ok({"--quiet", "-s", dev()}), "");
    EXPECT_EQ(ok({"--complete-snapshot", dev()}), "snapshot for device " + dev() + " is completed\n");
}

TEST_F(SnapctlCommand, FileMap) {
    std::string file = *vol_ / "mapped";
    write_file(file, random_bytes(5 << 20, 3));
    vol_->sync();
    ok({"-a", dev()});
    std::string out = ok({"--get-file-map", dev(), "--file-path", file});
    // File maps are compared in 4096-byte units and split by a blank, while the store maps above
    // use sectors and a comma.
    EXPECT_EQ(pairs(out, " "), filefrag(file, 4096));
    // The later of --source-device and --file-path wins.
    EXPECT_EQ(ok({"--source-device", "/nonexistent", "--get-file-map", dev(), "--file-path", file}), out);
    RunResult r = snapctl({"--file-path", file, "--source-device", *vol_ / "nonexistent", "--get-file-map", dev()});
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(r.err.empty());
}

// A FIFO named as the file would hold every open of it for ever.
TEST_F(SnapctlCommand, FileMapOfAFifoIsRefusedAtOnce) {
    ok({"-a", dev()});
    const std::string fifo = *vol_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Built by hand instead of through snapctl() to get a 10-second limit, so a blocked open shows
    // up as timed_out quickly.
    std::vector<std::string> argv{bin("snapctl"), "--get-file-map", dev(), "--file-path", fifo};
    RunOptions opt;
    opt.env = vss_->env();
    opt.timeout = std::chrono::seconds(10);
    RunResult r = run(argv, opt);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, EINVAL);
    EXPECT_EQ(r.err, "ERROR: Failed to open " + fifo + "\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(SnapctlCommand, RestoreVolume) {
    TempDir dir("restore");
    // Must be as large as the source, because cmp also reports a difference when one side ends
    // first. The sparse target reads as zeros, so the random payload can match only if it was
    // copied.
    make_sparse(dir / "target", 64ull << 20);
    LoopDevice target(dir / "target");
    write_file(*vol_ / "payload", random_bytes(2 << 20, 4));
    vol_->sync();
    EXPECT_EQ(ok({"--restore-volume", target.path(), "--source-device", dev()}),
              "device " + target.path() + " restoration from " + dev() + " is started\n");
    sh("cmp " + dev() + " " + target.path());
    EXPECT_EQ(ok({"--reset-volume", target.path()}), "device " + target.path() + " restoration is stopped\n");
    // A repeated reset succeeds with the same message, unlike a second detach.
    EXPECT_EQ(ok({"--verbose", "--reset-volume", target.path()}),
              "reset device " + target.path() + " restoration\ndevice " + target.path() + " restoration is stopped\n");
}

TEST_F(SnapctlCommand, DropCaches) {
    // The kernel's file is shadowed by a private one in this mount namespace.
    TempDir dir("caches");
    // A bind mount onto a file needs an existing file as its source. It starts empty, so the "3"
    // read back, the kernel's value for dropping page cache plus dentries and inodes, can only
    // come from the command.
    write_file(dir / "drop_caches", "");
    ASSERT_EQ(mount((dir / "drop_caches").c_str(), "/proc/sys/vm/drop_caches", nullptr, MS_BIND, nullptr), 0);
    EXPECT_EQ(ok({"-D"}), "disk caches are dropped\n");
    EXPECT_EQ(read_file(dir / "drop_caches"), "3\n");
    EXPECT_EQ(ok({"--verbose", "--drop-caches"}), "dropping disk caches\ndisk caches are dropped\n");
    umount2("/proc/sys/vm/drop_caches", MNT_DETACH);

    // Read-only: the open fails, and its error number is the exit status.
    ASSERT_EQ(mount((dir / "drop_caches").c_str(), "/proc/sys/vm/drop_caches", nullptr, MS_BIND, nullptr), 0);
    // Linux ignores the read-only flag on the initial bind, so it takes this second remount call.
    // A read-only mount stops root as well, which permission bits would not.
    ASSERT_EQ(mount(nullptr, "/proc/sys/vm/drop_caches", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
    RunResult r = snapctl({"-D"});
    umount2("/proc/sys/vm/drop_caches", MNT_DETACH);
    EXPECT_EQ(r.status, EROFS);
    EXPECT_EQ(r.err, "ERROR: failed to open /proc/sys/vm/drop_caches [30]\n");
}

// The system log gets ident "snapctl", facility LOCAL6 and one level more than
// the terminal; levels above the run's mask never leave the process.
TEST(SnapctlSyslog, IdentFacilityAndMask) {
    KX_REQUIRE_ROOT();
    // Must be bound before the first run, or the program finds no /dev/log to send to.
    snapctl_test::SyslogCatcher log;
    ASSERT_TRUE(log.ok());
    using R = snapctl_test::SyslogRecord;
    // Syslog packs a priority as facility * 8 + level: LOCAL6 is 22, so 22 << 3 is 176 and a
    // level-5 message arrives as 181.
    const int local6 = 22 << 3;
    const std::string api = "showing API version of snapctl: 6";
    const std::string set5 = "set store size to 5.0% and 0 bytes";
    const std::string bad = "invalid --store-size parameter";
    // One run per entry: the arguments, the log records in the order sent, and the exact text of
    // both terminal streams.
    struct Case {
        std::vector<std::string> args;
        std::vector<R> logged;
        std::string out, err;
    } cases[] = {
        {{"-V"}, {{local6 + 5, "snapctl", api}}, api + "\n", ""},
        {{"--quiet", "-V"}, {}, "", ""},
        // Default level 5: the mask admits 6, so a level-7 message is dropped.
        {{"--store-size", "5%", "-V"}, {{local6 + 5, "snapctl", api}}, api + "\n", ""},
        // Verbose (6): the level-7 message reaches the log but not the terminal.
        {{"--verbose", "--store-size", "5%", "-V"},
         {{local6 + 7, "snapctl", set5}, {local6 + 5, "snapctl", api}},
         api + "\n",
         ""},
        {{"--debug", "--store-size", "5%", "-V"},
         {{local6 + 7, "snapctl", set5}, {local6 + 5, "snapctl", api}},
         set5 + "\n" + api + "\n",
         ""},
        {{"--store-size", "0", "-V"}, {{local6 + 3, "snapctl", bad}, {local6 + 5, "snapctl", api}}, api + "\n",
         bad + "\n"},
        // Quiet (0): the mask admits 0 and 1 only.
        {{"--quiet", "--store-size", "0", "-V"}, {}, "", ""},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{bin("snapctl")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = run(argv);
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // take() empties the socket, so records can't spill into the next case. It doesn't wait,
        // which is enough here: the program has exited, and what it sent is already queued.
        EXPECT_EQ(log.take(), c.logged);
    }
}

} // namespace
