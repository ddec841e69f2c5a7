// Library behaviour that needs neither root nor the module.
#include "internal.h"

#include <kx/version.h>

#include <gtest/gtest.h>
#include <kxtest/kxtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <fcntl.h>
#include <string>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Descriptor whose writes are cut short, to show that zero-filling keeps going.
int g_short_fd = -1;
// The most bytes one write to g_short_fd may pass on; a larger request is cut to this size and a
// smaller one goes through whole.
size_t g_short_max = 0;
// Counts only the writes that were really cut, so a test can prove the short path was taken. The
// test that uses it sets it back to 0 first.
int g_short_calls = 0;

} // namespace

// A write defined in the program comes before the C library's in symbol lookup, so calls bound by
// name land here. It needs C linkage and external visibility for that, hence its place between the
// two unnamed namespaces. Descriptors other than g_short_fd are passed on unchanged.
extern "C" ssize_t write(int fd, const void *buf, size_t n) {
    // RTLD_NEXT finds the definition after this one in the search order; calling write by name
    // here would recurse without end. The static keeps the address, so the lookup happens on the
    // first call only.
    static auto real = reinterpret_cast<ssize_t (*)(int, const void *, size_t)>(dlsym(RTLD_NEXT, "write"));
    // Shrinking n yields a genuine short write: the real call reports no more than g_short_max
    // bytes, and the caller has to carry on from there.
    if (fd == g_short_fd && n > g_short_max) {
        g_short_calls++;
        n = g_short_max;
    }
    return real(fd, buf, n);
}

namespace {

// Gives a record already filled with a code and a text that no test expects. A call that fails to
// write the record therefore shows up as a mismatch instead of passing on leftover or zero values.
snapctl_error fresh() {
    snapctl_error e;
    e.code = 12345;
    strcpy(e.message, "stale");
    return e;
}

TEST(ErrorRecord, SetFormatsAndReturnsCode) {
    snapctl_error e = fresh();
    EXPECT_EQ(snapctl_error_set(&e, 42, "x=%d %s", 7, "y"), 42u);
    EXPECT_EQ(e.code, 42u);
    EXPECT_STREQ(e.message, "x=7 y");
    // The record is optional: with a null pointer nothing is stored, but the code still comes
    // back, so a caller can return the result directly either way.
    EXPECT_EQ(snapctl_error_set(nullptr, 9, "ignored"), 9u);
    // A text of 600 characters is cut, not overflowed: 255 characters stay, followed by the
    // terminator.
    std::string longtext(600, 'a');
    snapctl_error_set(&e, 1, "%s", longtext.c_str());
    EXPECT_EQ(strlen(e.message), 255u);
}

// Maps kernel and module error numbers to the code and the text callers see. Numbers without a
// text of their own, such as 11, 705 or 710, get the general "operation failed" line.
TEST(ErrorRecord, ErrnoTable) {
    struct Case {
        int err;
        // Null means no device is concerned. For error 16 this changes the wording: the kernel
        // module is called busy instead of a device.
        const char *name;
        // The low 8 bits of err, which also fit an exit status: 700 - 512 = 188, and 0x1FF becomes
        // 0xFF. The general message still prints the full number, 511 in the last row.
        uint32_t code;
        const char *message;
    } cases[] = {
        {1, "/dev/x", 1, "ERROR: permission denied, you must be root"},
        {6, "/dev/x", 6, "ERROR: device /dev/x is not suitable for snapshot"},
        {7, "/dev/x", 7, "ERROR: multiply request is not supported"},
        {12, "/dev/x", 12, "ERROR: failed to allocate memory"},
        {16, "/dev/x", 16, "ERROR: device /dev/x is busy, please try again later"},
        {16, nullptr, 16, "ERROR: kernel module is busy, please try again later"},
        {17, "/dev/x", 17, "ERROR: device /dev/x already exists"},
        {19, "/dev/x", 19, "ERROR: device /dev/x not found. Possible it is not attached"},
        {700, "/dev/x", 188, "ERROR: version mismatch with kernel module"},
        {701, "/dev/x", 189, "ERROR: /dev/x: a snapshot is in progress"},
        {702, "/dev/x", 190, "ERROR: /dev/x: no snapshot found"},
        {703, "/dev/x", 191, "ERROR: operation denied, device /dev/x is dirty"},
        {704, "/dev/x", 192, "ERROR: device /dev/x has already mapped data store"},
        {705, "/dev/x", 193, "ERROR: operation failed (error code: 705)"},
        {706, "/dev/x", 194, "ERROR: device /dev/x has no mapped changelog store"},
        {707, "/dev/x", 195, "ERROR: device /dev/x has no mapped data store"},
        {708, "/dev/x", 196, "ERROR: full changelog store is detected on device /dev/x"},
        {709, "/dev/x", 197, "ERROR: device /dev/x has no mapped metadata store"},
        {710, "/dev/x", 198, "ERROR: operation failed (error code: 710)"},
        {711, "/dev/x", 199, "ERROR: datastore for device /dev/x has incorrect size"},
        {11, "/dev/x", 11, "ERROR: operation failed (error code: 11)"},
        {0x1FF, nullptr, 0xFF, "ERROR: operation failed (error code: 511)"},
    };
    for (const Case &c : cases) {
        // A new stale record for each row, so that no row can pass on what the row before it left
        // behind.
        snapctl_error e = fresh();
        EXPECT_EQ(snapctl_error_from_errno(&e, c.err, c.name), c.code) << c.err;
        EXPECT_EQ(e.code, c.code) << c.err;
        EXPECT_STREQ(e.message, c.message) << c.err;
    }
}

TEST(Request, InitSetsVersionAndSize) {
    // Larger than the 528 bytes the call fills, which leaves room to see whether it writes too
    // far.
    unsigned char rec[600];
    // A fill that is neither zero nor a valid header, so the zeros found later must come from the
    // call.
    memset(rec, 0xAB, sizeof rec);
    snapctl_ioctl_init(rec);
    auto *h = reinterpret_cast<snapctl_request_header *>(rec);
    EXPECT_EQ(h->version, 11u);
    EXPECT_EQ(h->size, 528u);
    // Bytes 0 to 7 are left out because the version and the size, checked above, stand there.
    for (int i = 8; i < 528; i++)
        ASSERT_EQ(rec[i], 0) << i;
    EXPECT_EQ(rec[528], 0xAB); // nothing beyond the minimal record
}

// The block is passed by the address of its pointer because growing may move it. The caller stays
// the owner and releases it with free.
TEST(Request, Resize) {
    snapctl_error e = fresh();
    void *p = malloc(16);
    memset(p, 0x5A, 16);
    // Growing from 16 to 64 bytes must keep bytes 0 to 15 and clear bytes 16 to 63; plain realloc
    // would leave the new bytes undefined.
    ASSERT_EQ(snapctl_request_resize(&p, 16, 64, &e), 0u);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(static_cast<unsigned char *>(p)[i], 0x5A);
    for (int i = 16; i < 64; i++)
        EXPECT_EQ(static_cast<unsigned char *>(p)[i], 0);
    void *same = p;
    // An equal size is accepted and changes nothing, so the pointer must stay the same.
    EXPECT_EQ(snapctl_request_resize(&p, 64, 64, &e), 0u);
    EXPECT_EQ(p, same);
    // Shrinking is refused with EINVAL (22), and the block remains valid, since it is freed below.
    EXPECT_EQ(snapctl_request_resize(&p, 64, 32, &e), 22u);
    EXPECT_STREQ(e.message, "ERROR: Header (64) MUST be less than new_size (32) in snapctl_request_resize");
    free(p);
    void *null = nullptr;
    // Unlike realloc, a null block is refused even when the old size is 0; this call cannot make
    // the first allocation.
    EXPECT_EQ(snapctl_request_resize(&null, 0, 8, &e), 22u);
    EXPECT_STREQ(e.message, "ERROR: Invalid pointer in snapctl_request_resize");
}

// Every operation that names a device refuses a path the records cannot hold,
// before it looks for the module (which is absent here).
TEST(PathCheck, LongPathsRefusedBeforeAnyRequest) {
    // "/dev/" has 5 characters and 122 more make 127, the longest path accepted; p128 is one
    // character over.
    const std::string p127 = "/dev/" + std::string(122, 'a');
    const std::string p128 = p127 + "b";
    ASSERT_EQ(p128.size(), 128u);
    const char *lp = p128.c_str();
    const char *want = "ERROR: Module interface doesn't accept path longer than 127 symbols";
    snapctl_error e;
    char buf[4096];
    // The calls run while the array is initialised, in the order written, and share one record, so
    // only their return codes are compared. The restore call appears twice to put the long path in
    // each of its two device arguments.
    uint32_t results[] = {
        snapctl_detach(lp, &e), snapctl_snapshot_start(lp, buf, 0, &e), snapctl_snapshot_complete(lp, &e),
        snapctl_snapshot_cancel(lp, &e), snapctl_snapshot_get(lp, buf, &e), snapctl_volume_restore(lp, "/dev/x", &e),
        snapctl_volume_restore("/dev/x", lp, &e), snapctl_volume_reset(lp, &e), snapctl_dump_kernel(lp, &e),
        snapctl_data_unmap(lp, &e), snapctl_chlog_map(lp, &e), snapctl_data_map(lp, &e), snapctl_metadata_map(lp, &e),
    };
    for (uint32_t r : results)
        EXPECT_EQ(r, 22u);
    e = fresh();
    EXPECT_EQ(snapctl_attach(lp, &e), 22u);
    EXPECT_STREQ(e.message, want);
    e = fresh();
    EXPECT_EQ(snapctl_device_info_get(lp, &e), nullptr);
    EXPECT_EQ(e.code, 22u);
    EXPECT_STREQ(e.message, want);
    e = fresh();
    // Calls that return a pointer or a count have no room for an error code: null or 0 signals the
    // failure and the record tells the reason.
    EXPECT_EQ(snapctl_chlog_fetch(0, lp, &e), nullptr);
    EXPECT_EQ(e.code, 22u);
    EXPECT_EQ(snapctl_chlog_count(lp, &e), 0u);
    EXPECT_EQ(e.code, 22u);
    EXPECT_EQ(snapctl_data_get_map(lp, &e), nullptr);
    EXPECT_EQ(e.code, 22u);
    // 127 characters pass the check and reach the (missing) module.
    e = fresh();
    EXPECT_EQ(snapctl_dump_kernel(p127.c_str(), &e), 2u);
}

TEST(Channel, MissingModule) {
    // With a control device present the open could succeed or fail for another reason, and the
    // expected ENOENT (2) would no longer hold.
    if (kxtest::exists("/dev/blksnap"))
        GTEST_SKIP() << "a control device exists on this machine";
    snapctl_error e = fresh();
    EXPECT_EQ(snapctl_detach("/dev/sda1", &e), 2u);
    EXPECT_STREQ(e.message, "failed to open /dev/blksnap. Possible the module is not loaded: No such file or directory");
    e = fresh();
    EXPECT_EQ(snapctl_device_list_get(&e), nullptr);
    EXPECT_EQ(e.code, 2u);
    // A caller without a record still learns of the failure, by the null result alone.
    EXPECT_EQ(snapctl_device_list_get(nullptr), nullptr);
    e = fresh();
    EXPECT_EQ(snapctl_chlog_get("/dev/sda1", &e), nullptr);
    EXPECT_EQ(e.code, 2u);
}

TEST(Snapshot, GetNeedsBuffer) {
    snapctl_error e = fresh();
    // Without the module a request ends with 2, as the channel test shows, so 22 here means the
    // buffer is checked before the module is opened.
    EXPECT_EQ(snapctl_snapshot_get("/dev/sda1", nullptr, &e), 22u);
    EXPECT_STREQ(e.message, "ERROR: snap parameter in snapctl_snapshot_get() should not be NULL");
}

TEST(Versions, TextAndNumbers) {
    char buf[128];
    EXPECT_EQ(snapctl_version(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), std::string("libsnapctl version: ") + KX_VERSION_STRING + " (API version 11)");
    // Eight bytes hold seven characters and the terminator, so the text is cut to "libsnap" and
    // stays a valid string.
    char tiny[8];
    snapctl_version(tiny, sizeof tiny);
    EXPECT_STREQ(tiny, "libsnap");
    EXPECT_EQ(snapctl_api_version(nullptr), 6u);
}

TEST(DeviceQueries, RegularFile) {
    kxtest::TempDir dir;
    const std::string f = dir / "plain";
    kxtest::write_file(f, "x");
    snapctl_error e = fresh();
    // A device number of 0 stands for failure here, and the record holds the cause: 15 is ENOTBLK,
    // set because the file exists but is not a block device.
    EXPECT_EQ(snapctl_get_rdev(f.c_str(), &e), 0u);
    EXPECT_EQ(e.code, 15u);
    EXPECT_EQ(std::string(e.message), f + ": not a block device");
    e = fresh();
    EXPECT_EQ(snapctl_get_rdev((dir / "missing").c_str(), &e), 0u);
    EXPECT_EQ(e.code, 2u);
    EXPECT_EQ(std::string(e.message), "stat failed on " + dir / "missing");
    uint64_t free_bytes = 0;
    // The convention is the reverse of the device number query above: 0 means success and the
    // value arrives through the pointer, which is why free_bytes starts at 0.
    EXPECT_EQ(snapctl_get_device_freespace(dir.path().c_str(), &free_bytes, &e), 0u);
    EXPECT_GT(free_bytes, 0u);
    EXPECT_EQ(snapctl_get_device_freespace((dir / "missing").c_str(), &free_bytes, &e), 2u);
    EXPECT_EQ(std::string(e.message), "ERROR: Failed to get filesystem information for path " + dir / "missing");
    // Not a block device and not in sysfs: size unknown, part start 0.
    EXPECT_EQ(snapctl_get_device_size(f.c_str(), nullptr), 0u);
    EXPECT_EQ(snapctl_get_part_start(f.c_str()), 0u);
}

TEST(DeviceQueries, SysfsDiskNameRule) {
    kxtest::TempDir dir;
    // The disk name is the file name without its trailing digits. "123" leaves nothing, so the
    // lookup fails before any sysfs path is built.
    const std::string digits = dir / "123";
    kxtest::write_file(digits, "");
    snapctl_error e = fresh();
    uint64_t v = 0;
    EXPECT_EQ(snapctl_sysfs_field(digits.c_str(), "size", &v, &e), 2u);
    EXPECT_STREQ(e.message, "Could not determine a major number for device \"123\"");
    // Dropping the trailing 7 gives the disk "nosuchdisk", and the field is then sought at
    // disk/partition/field, as the path in the message shows.
    const std::string part = dir / "nosuchdisk7";
    kxtest::write_file(part, "");
    e = fresh();
    EXPECT_EQ(snapctl_sysfs_field(part.c_str(), "size", &v, &e), 2u);
    EXPECT_STREQ(e.message, "Could not find a field \"size\" for  device \"nosuchdisk7\" "
                            "(/sys/block/nosuchdisk/nosuchdisk7/size): No such file or directory");
    e = fresh();
    // The path is resolved first, so a missing file fails here with its own message; the two cases
    // above create their files to get past this step.
    EXPECT_EQ(snapctl_sysfs_field((dir / "gone").c_str(), "size", &v, &e), 2u);
    EXPECT_EQ(std::string(e.message), "Could not resolve path \"" + dir / "gone" + "\"");
}

TEST(DeviceQueries, SysfsPartitionFallsBackToDisk) {
    // Any partition the machine has: its size is found below its disk's directory.
    // Only disks whose names hold no digit fit the disk-name rule (sda1 -> sda).
    std::string out = kxtest::sh_result("for p in /sys/block/*/*/partition; do d=${p%/partition}; "
                                        "disk=${d%/*}; disk=${disk##*/}; case $disk in *[0-9]*) continue;; esac; "
                                        "echo $d; break; done 2>/dev/null").out;
    // The shell output ends in a newline, which would otherwise land in the middle of the paths
    // built from it.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    // A shell pattern that matches nothing stays as it is, so a '*' in the output means no
    // partition was found.
    if (out.empty() || out.find('*') != std::string::npos)
        GTEST_SKIP() << "no partition of a disk without digits in its name";
    std::string dir = out;
    std::string name = dir.substr(dir.rfind('/') + 1);
    // Sysfs can list a partition whose node is absent from /dev, for example in a container.
    if (!kxtest::exists("/dev/" + name))
        GTEST_SKIP() << "no node for " << name;
    uint64_t v = 0;
    snapctl_error e = fresh();
    EXPECT_EQ(snapctl_sysfs_field(("/dev/" + name).c_str(), "size", &v, &e), 0u) << e.message;
    // The value is compared in the unit of the sysfs file itself, without scaling; stoull stops at
    // the newline that ends the file.
    EXPECT_EQ(v, std::stoull(kxtest::read_file(dir + "/size")));
}

TEST(Stores, SizeRules) {
    // Sizes are rounded to the nearest multiple of 4096, with halves going up: 2047 gives 0 and
    // 2048 gives 4096. 131072 is 32 * 4096, so adding 2047 changes nothing while adding 2048 gives
    // 33 * 4096 = 135168.
    EXPECT_EQ(snapctl_chlog_store_size(0), 0u);
    EXPECT_EQ(snapctl_chlog_store_size(2047), 0u);
    EXPECT_EQ(snapctl_chlog_store_size(2048), 4096u);
    EXPECT_EQ(snapctl_chlog_store_size(131072), 131072u);
    EXPECT_EQ(snapctl_chlog_store_size(131072 + 2047), 131072u);
    EXPECT_EQ(snapctl_chlog_store_size(131072 + 2048), 135168u);
    snapctl_error e = fresh();
    uint64_t size = 777;
    EXPECT_EQ(snapctl_data_store_size("/nonexistent", &size, 50, &e), 0u);
    EXPECT_EQ(size, 777u); // a given size wins
    // Zero asks the call to work the size out from the device. Nothing can be derived from a
    // missing one, so the result is ERANGE (34).
    size = 0;
    EXPECT_EQ(snapctl_data_store_size("/nonexistent", &size, 100, &e), 34u);
    EXPECT_STREQ(e.message, "invalid data store size for device /nonexistent");
    size = 0;
    EXPECT_EQ(snapctl_data_store_size("/nonexistent", &size, 10, &e), 34u); // device size unknown: 0
}

TEST(Stores, ZeroFillWritesEverythingDespiteShortWrites) {
    kxtest::TempDir dir;
    const std::string f = dir / "store";
    int fd = open(f.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // The file starts with random bytes, so zeros read back later must have been written by the
    // reset and not by file creation.
    const std::string junk = kxtest::random_bytes(100000, 1);
    ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), 0), ssize_t(junk.size()));
    // Only this descriptor is cut, and only around the reset: g_short_fd returns to -1 right
    // after, before the descriptor is closed and its number can be used again.
    g_short_fd = fd;
    g_short_max = 4000;
    g_short_calls = 0;
    snapctl_error e = fresh();
    EXPECT_EQ(snapctl_file_reset(fd, 100000, &e), 0u);
    g_short_fd = -1;
    // At no more than 4000 bytes a write, 100000 bytes take at least 25 writes. More than one cut
    // shows that the reset went on after a short write.
    EXPECT_GT(g_short_calls, 1);
    close(fd);
    const std::string data = kxtest::read_file(f);
    // The exact size also shows that resuming after a cut did not write past the requested length.
    ASSERT_EQ(data.size(), 100000u);
    EXPECT_EQ(data, std::string(100000, '\0'));
}

TEST(Stores, ZeroFillReportsWriteFailure) {
    // A descriptor opened for reading makes write fail with EBADF whatever the file is, so no full
    // disk is needed to reach the error path.
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    snapctl_error e = fresh();
    EXPECT_EQ(snapctl_file_reset(fd, 4096, &e), uint32_t(EBADF));
    EXPECT_STREQ(e.message, "Write failed while file resetting");
    close(fd);
}

// Runs FN in a child whose files may not grow past 1 MiB, like a file system
// with a small size limit; returns its exit status (the code FN returned).
template <typename F> int with_file_size_limit(F fn) {
    // The limit is set in a child because a lowered hard limit cannot be raised again without
    // privilege and would stay in force for later tests.
    pid_t pid = fork();
    if (pid == 0) {
        // By default SIGXFSZ ends the process. When it is ignored, growing a file past the limit
        // fails with EFBIG, which the code under test can handle.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {1 << 20, 1 << 20};
        setrlimit(RLIMIT_FSIZE, &rl);
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
        // otherwise run or be flushed twice. An exit status keeps 8 bits, enough for codes such as
        // 199.
        _exit(int(fn()));
    }
    int status = 0;
    // A child ended by a signal gives -1, a value no exit status (0 to 255) can be mistaken for.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// A store in parts: a bad part is reported even when the parts after it are good.
TEST(Stores, BadPartIsNotHiddenByTheLastPart) {
    kxtest::TempDir dir;
    const std::string base = dir / "data";
    // With 1 MiB as the limit for one file this takes four: three full parts and a last one of
    // 4096 bytes, named with the suffixes "", "-1", "-2" and "-3".
    const uint64_t total = (3 << 20) + 4096;
    // The record lives and dies in the child, so only the code reaches the test; where the message
    // matters, it has to be compared inside the child.
    auto run = [&](snapctl_store_mode mode) {
        return with_file_size_limit([&] {
            snapctl_error e{};
            return snapctl_store_files(base.c_str(), total, mode, &e);
        });
    };
    ASSERT_EQ(run(SNAPCTL_STORE_CREATE_ZERO), 0);
    ASSERT_TRUE(kxtest::exists(base + "-3"));
    ASSERT_FALSE(kxtest::exists(base + "-4"));
    EXPECT_EQ(run(SNAPCTL_STORE_CHECK), 0);
    struct {
        const char *part;
        // 199 is the low byte of 711, the incorrect-size error in the table test.
        int code;
    } cases[] = {{"", 199}, {"-1", 199}, {"-3", 199}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.part);
        const std::string p = base + c.part;
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        // Truncating needs write permission for the owner, which a prepared part lacks: its mode
        // is 0400.
        ASSERT_EQ(chmod(p.c_str(), 0600), 0);
        // One 512-byte step short is enough, because the check wants the exact size: the last part
        // goes from 4096 to 3584 bytes.
        ASSERT_EQ(truncate(p.c_str(), st.st_size - 512), 0);
        EXPECT_EQ(run(SNAPCTL_STORE_CHECK), c.code);
        // Zero-filled again at full size by a reset.
        EXPECT_EQ(run(SNAPCTL_STORE_CREATE_ZERO), 0);
        // A good check here means the next round starts from a whole store, so its error can only
        // come from the part it damages itself.
        EXPECT_EQ(run(SNAPCTL_STORE_CHECK), 0);
    }
    // The record holds the failing part's message.
    const std::string missing = base + "-1";
    ASSERT_EQ(unlink(missing.c_str()), 0);
    // The comparison runs in the child, where the record is, and crosses over as exit status 0 or
    // 1.
    const int rc = with_file_size_limit([&] {
        snapctl_error ce{};
        uint32_t r = snapctl_store_files(base.c_str(), total, SNAPCTL_STORE_CHECK, &ce);
        return r == 2 && std::string(ce.message) == "WARNING: Failed to open file " + missing +
                                                        ": No such file or directory"
                   ? 0
                   : 1;
    });
    EXPECT_EQ(rc, 0);
}

TEST(Stores, PartNamesAndMaxPartSize) {
    char name[64];
    // Part 0 keeps the base name unchanged; later parts add a dash and their number.
    snapctl_part_name(name, sizeof name, "/m/.blksnap/data", 0);
    EXPECT_STREQ(name, "/m/.blksnap/data");
    snapctl_part_name(name, sizeof name, "/m/.blksnap/data", 10);
    EXPECT_STREQ(name, "/m/.blksnap/data-10");
    kxtest::TempDir dir;
    // The file system can hold a file of the size asked for, so that size comes back. For a
    // directory that does not exist the answer is 0.
    EXPECT_EQ(snapctl_max_part_size((dir / "data").c_str(), 1 << 20), uint64_t(1) << 20);
    EXPECT_EQ(snapctl_max_part_size((dir / "missing/data").c_str(), 1 << 20), 0u);
}

TEST(Stores, PartCheckAndPrepare) {
    kxtest::TempDir dir;
    const std::string f = dir / "part";
    snapctl_error e = fresh();
    EXPECT_EQ(snapctl_part_check(f.c_str(), 8192, &e), 2u);
    EXPECT_EQ(std::string(e.message), "WARNING: Failed to open file " + f + ": No such file or directory");
    ASSERT_EQ(snapctl_part_prepare(f.c_str(), 8192, false, &e), 0u) << e.message;
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    // The part ends up readable by its owner and writable by nobody.
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    EXPECT_EQ(st.st_size, 8192);
    // st_blocks counts units of 512 bytes: 16 * 512 = 8192, so the whole file has disk space
    // behind it.
    EXPECT_GE(st.st_blocks, 16);
    EXPECT_EQ(snapctl_part_check(f.c_str(), 8192, &e), 0u);
    // A part larger than expected is as wrong as a smaller one.
    EXPECT_EQ(snapctl_part_check(f.c_str(), 4096, &e), 199u);
    EXPECT_STREQ(e.message, "ERROR: ERROR: File has an incorrect size");
    // Cutting to 0 gives the blocks back, and extending again restores only the length, so the
    // size is right but nothing is allocated.
    ASSERT_EQ(truncate(f.c_str(), 0), 0);
    ASSERT_EQ(truncate(f.c_str(), 8192), 0); // now a hole
    // 193 is the low byte of 705. The size test passes here, which leaves the allocation test to
    // refuse the part.
    EXPECT_EQ(snapctl_part_check(f.c_str(), 8192, &e), 193u);
    EXPECT_STREQ(e.message, "ERROR: ERROR: File is not allocated");
}

TEST(ChangeLog, AppendCallback) {
    snapctl_error e = fresh();
    // A length just over 32 bits, to show what is left of it in the narrower field of the stored
    // entry.
    snapctl_chlog_extent x{800, (uint64_t(1) << 32) + 5};
    EXPECT_EQ(snapctl_chlog_append(&x, 0, nullptr, &e), 22);
    EXPECT_STREQ(e.message, "ERROR: snapctl_chlog_append(): data should not be NULL");
    // The array starts as null: the first append creates it and later ones extend it. Its address
    // is passed because the block may move, so older copies of the pointer must not be used after
    // an append.
    snapctl_chlog *arr = nullptr;
    EXPECT_EQ(snapctl_chlog_append(&x, 0, &arr, &e), 0);
    snapctl_chlog_extent y{1600, 2};
    EXPECT_EQ(snapctl_chlog_append(&y, 0, &arr, &e), 0);
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(arr->count, 2u);
    // Packed entries: compared through copies.
    EXPECT_EQ(uint64_t(arr->entries[0].start), 800u);
    EXPECT_EQ(uint32_t(arr->entries[0].length), 5u); // low 32 bits
    EXPECT_EQ(uint64_t(arr->entries[1].start), 1600u);
    EXPECT_EQ(uint32_t(arr->entries[1].length), 2u);
    // The array belongs to the caller and goes back through the library's own free function.
    snapctl_chlog_free(arr);
}

TEST(FileMaps, MethodOutOfRange) {
    snapctl_map_desc d{};
    d.device = "/dev/x";
    strcpy(d.path, "/etc/hostname");
    d.method = 4;
    snapctl_error e = fresh();
    EXPECT_EQ(snapctl_file_extents(&d, &e), nullptr);
    EXPECT_EQ(e.code, 22u);
    EXPECT_STREQ(e.message, "ERROR: misusage of snapctl_file_extents");
}

TEST(FileMaps, FiemapAndFibmapOnMissingFile) {
    snapctl_error e = fresh();
    EXPECT_EQ(snapctl_fiemap_get("/nonexistent/file", &e), nullptr);
    EXPECT_EQ(e.code, 2u);
    EXPECT_STREQ(e.message, "ERROR: Failed to open /nonexistent/file");
    e = fresh();
    EXPECT_EQ(snapctl_fibmap_get("/nonexistent/file", &e), nullptr);
    EXPECT_EQ(e.code, 2u);
}

// Paths a caller names as a file or device: a FIFO would hold the open for ever. Every
// reader refuses it at once, with EINVAL and its usual message.
TEST(FileMaps, FifoIsRefusedWithoutBlocking) {
    kxtest::TempDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const char *f = fifo.c_str();
    // Packs code and message into one integer, the only thing a child can return. 200 means the
    // message was wrong and 201, used below, that the call gave an unexpected result; neither can
    // be confused with EINVAL or 0.
    auto code = [](const snapctl_error &e, const std::string &message) {
        return message == e.message ? int(e.code) : 200;
    };
    struct Case {
        const char *what;
        // Runs in a child process, so each call builds its record inside the function and returns
        // a plain number.
        std::function<int()> call;
        int want;
    } cases[] = {
        {"fiemap", [&] {
             snapctl_error e = fresh();
             return snapctl_fiemap_get(f, &e) ? 201 : code(e, "ERROR: Failed to open " + fifo);
         }, EINVAL},
        {"fibmap", [&] {
             snapctl_error e = fresh();
             return snapctl_fibmap_get(f, &e) ? 201 : code(e, "ERROR: Failed to open " + fifo);
         }, EINVAL},
        {"mark", [&] {
             snapctl_error e = fresh();
             // The return value is left aside; the verdict comes from the code and the message in
             // the record.
             snapctl_file_mark(f, 4096, &e);
             return code(e, "ERROR: Failed to open " + fifo);
         }, EINVAL},
        {"store part check", [&] {
             snapctl_error e = fresh();
             return int(snapctl_part_check(f, 4096, &e));
         }, EINVAL},
        {"xfs superblock", [&] {
             snapctl_error e = fresh();
             return snapctl_xfs_sb_version(f, &e) ? 201
                                                  : code(e, "failed to open xfs journal (open, " + fifo +
                                                                "): Invalid argument");
         }, EINVAL},
        {"xfs log region", [&] {
             snapctl_error e = fresh();
             snapctl_extent r{};
             snapctl_attach_regions(f, SNAPCTL_FS_XFS, &r, &e);
             // Even when the log cannot be located the region gets a length of 16, so both this
             // length and the error code are required.
             return r.length == 16 ? int(e.code) : 201;
         }, EINVAL},
        {"btrfs translation", [&] {
             snapctl_error e = fresh();
             auto list = snapctl_calloc<struct fiemap>(sizeof(struct fiemap));
             return int(snapctl_btrfs_translate(f, list.get(), &e));
         }, EINVAL},
        {"partition start", [&] { return int(snapctl_get_part_start(f)); }, 0},
        {"device size", [&] { return int(snapctl_get_device_size(f, nullptr)); }, 0},
    };
    for (const Case &c : cases) {
        // A call that blocks would hang the whole test program; in a child it is given up after
        // five seconds and reported as -1.
        const int rc = kxtest::call_in_child(c.call, std::chrono::seconds(5));
        EXPECT_EQ(rc, c.want) << c.what << (rc == -1 ? ": blocked" : "");
    }
}

TEST(FileMaps, EmulationFailsWithoutACallerRecord) {
    if (kxtest::exists("/dev/blksnap"))
        GTEST_SKIP() << "a control device exists on this machine";
    kxtest::TempDir dir;
    const std::string f = dir / "data";
    kxtest::write_file(f, std::string(8192, 'x'));
    // The module cannot be asked: no list, whether or not the caller keeps a record.
    EXPECT_EQ(snapctl_emulation_get("/dev/sda1", f.c_str(), 0, nullptr), nullptr);
    snapctl_error e = fresh();
    EXPECT_EQ(snapctl_emulation_get("/dev/sda1", f.c_str(), 0, &e), nullptr);
    EXPECT_EQ(e.code, 2u);
    // A failed request must leave the caller's file exactly as it was.
    EXPECT_EQ(kxtest::read_file(f), std::string(8192, 'x'));
}

TEST(FileMaps, MarkKeepsContent) {
    kxtest::TempDir dir;
    const std::string f = dir / "data";
    // 12388 bytes: with chunks of 4096 this makes three full rounds and a last one of 100 bytes.
    const std::string content = kxtest::random_bytes(3 * 4096 + 100, 7);
    kxtest::write_file(f, content);
    snapctl_error e = fresh();
    // Small chunks: several rounds, the last one short.
    EXPECT_EQ(snapctl_file_mark(f.c_str(), 4096, &e), 0u) << e.message;
    // Marking works on a live file of the caller, so size and bytes must both be the same
    // afterwards.
    EXPECT_EQ(kxtest::read_file(f), content);
}

} // namespace
