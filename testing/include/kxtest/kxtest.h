#pragma once
// Test harness shared by every suite. Everything a helper creates (files, loop
// devices, mounts, processes) is released by its destructor, also when a test fails.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kxtest {

// ---- where things are -------------------------------------------------------
std::string source_dir();                    // repository root
std::string build_dir();                     // CMake build tree
std::string bin(const std::string &name);    // build/bin/NAME
std::string lib(const std::string &name);    // build/lib/NAME
std::string test_bin(const std::string &name); // build/tests/NAME

// ---- preconditions (use the macros below) -----------------------------------
bool is_root();
bool have_loop();
bool have_tool(const std::string &name);   // on PATH
bool have_fuse();
// Inside the test VM (testing/vm/run), whose kernel is Debian's stock one
// with its real NBD driver and partition parser.
bool in_test_vm();
// Why a kernel test does not run here (empty inside the test VM).
std::string test_vm_skip_reason();

#define KX_REQUIRE_ROOT()                                                            \
    do {                                                                             \
        if (!::kxtest::is_root())                                                    \
            GTEST_SKIP() << "needs root";                                            \
    } while (0)
#define KX_REQUIRE_LOOP()                                                            \
    do {                                                                             \
        KX_REQUIRE_ROOT();                                                           \
        if (!::kxtest::have_loop())                                                  \
            GTEST_SKIP() << "needs loop devices (/dev/loop-control)";                \
    } while (0)
#define KX_REQUIRE_TOOL(t)                                                           \
    do {                                                                             \
        if (!::kxtest::have_tool(t))                                                 \
            GTEST_SKIP() << "needs " << (t) << " on PATH";                           \
    } while (0)
#define KX_REQUIRE_FUSE()                                                            \
    do {                                                                             \
        KX_REQUIRE_ROOT();                                                           \
        if (!::kxtest::have_fuse())                                                  \
            GTEST_SKIP() << "needs /dev/fuse";                                       \
    } while (0)

// Kernel tests (label "kernel") skip outside the test VM; their main() does
// this for every case, the macro serves helpers used elsewhere.
#define KX_REQUIRE_TEST_VM()                                                         \
    do {                                                                             \
        if (!::kxtest::in_test_vm())                                                 \
            GTEST_SKIP() << ::kxtest::test_vm_skip_reason();                         \
    } while (0)

// ---- files ------------------------------------------------------------------
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data, mode_t mode = 0644);
bool exists(const std::string &path);
// Creates (or truncates to) a sparse file of SIZE bytes.
void make_sparse(const std::string &path, uint64_t size);
// Deterministic pseudo-random bytes.
std::string random_bytes(size_t n, uint64_t seed);

// A private temporary directory, removed with everything below it.
class TempDir {
public:
    explicit TempDir(const std::string &prefix = "kxtest");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// ---- processes --------------------------------------------------------------
struct RunResult {
    int status = -1;        // exit status, or 128+signal
    std::string out, err;
    bool timed_out = false;
};

struct RunOptions {
    std::map<std::string, std::string> env;   // added to (or replacing in) the environment
    std::optional<std::string> input;         // standard input; /dev/null when empty
    std::chrono::seconds timeout{120};
    std::string cwd;
};

// Runs ARGV directly (no shell) and collects its output.
RunResult run(const std::vector<std::string> &argv, const RunOptions &opt = {});
// Runs a fixture command line through /bin/sh; fails the test when it exits non-zero.
std::string sh(const std::string &cmd);
// Same, but returns the whole result instead of asserting.
RunResult sh_result(const std::string &cmd);

// A background process, stopped (SIGTERM, then SIGKILL) and reaped on destruction.
class Child {
public:
    Child(const std::vector<std::string> &argv, const RunOptions &opt = {},
          const std::string &log_path = "");
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    pid_t pid() const { return pid_; }
    bool running();
    // Sends SIG and waits up to TIMEOUT; returns the status as run() does, -1 on timeout.
    int stop(int sig = 15, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// Waits until PRED holds or TIMEOUT passes.
bool wait_for(const std::function<bool()> &pred, std::chrono::milliseconds timeout,
              std::chrono::milliseconds step = std::chrono::milliseconds(20));

// Runs FN in a forked child and returns its result's low 8 bits, or -1 when the
// child did not finish within TIMEOUT (it is killed): for calls that must not block.
int call_in_child(const std::function<int()> &fn, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A stream connection to the Unix socket at PATH (close-on-exec), or -1.
int connect_unix(const std::string &path);

// ---- block devices and file systems -----------------------------------------
// A loop device over FILE, detached on destruction. It is created with
// autoclear and kept open, so the kernel detaches it even if the test dies.
// With PARTSCAN the kernel reads the partition table as `losetup -P` does;
// without it, partitions left from an earlier user are dropped.
class LoopDevice {
public:
    explicit LoopDevice(const std::string &file, unsigned sector_size = 512, bool read_only = false,
                        bool partscan = false);
    ~LoopDevice();
    LoopDevice(const LoopDevice &) = delete;
    LoopDevice &operator=(const LoopDevice &) = delete;
    const std::string &path() const { return path_; }   // /dev/loopN
    std::string name() const;                           // loopN
    int number() const { return number_; }

private:
    std::string path_;
    int number_ = -1;
    int fd_ = -1;
};

// Runs mkfs.TYPE with ARGS on DEV (quietly); fails the test on error.
void mkfs(const std::string &type, const std::string &dev, const std::vector<std::string> &args = {});

// A mount, lazily unmounted on destruction.
class Mount {
public:
    Mount(const std::string &source, const std::string &target, const std::string &fstype,
          unsigned long flags = 0, const std::string &data = "");
    ~Mount();
    Mount(const Mount &) = delete;
    Mount &operator=(const Mount &) = delete;
    const std::string &target() const { return target_; }
    void unmount();

private:
    std::string target_;
    bool mounted_ = false;
};

// A sparse image of SIZE bytes with a file system on a loop device, mounted
// under a temporary directory. All four parts are released in reverse order.
class Volume {
public:
    Volume(const std::string &fstype, uint64_t size, const std::vector<std::string> &mkfs_args = {},
           const std::string &mount_data = "", unsigned sector_size = 512);
    ~Volume();
    const std::string &image() const { return image_; }
    const std::string &device() const { return loop_->path(); }
    const std::string &mountpoint() const { return mnt_; }
    std::string operator/(const std::string &name) const { return mnt_ + "/" + name; }
    void unmount() { if (mount_) mount_->unmount(); }
    void sync();

private:
    TempDir dir_;
    std::string image_, mnt_;
    std::unique_ptr<LoopDevice> loop_;
    std::unique_ptr<Mount> mount_;
};

// ---- private mount namespace -------------------------------------------------
// System test binaries start every case in their own mount namespace (see
// system_main.cc); these helpers shadow fixed paths inside it.
void enter_private_mount_namespace();

// tmpfs over PATH for the lifetime of the object.
class TmpfsOver {
public:
    explicit TmpfsOver(const std::string &path);
    ~TmpfsOver();
    TmpfsOver(const TmpfsOver &) = delete;
    TmpfsOver &operator=(const TmpfsOver &) = delete;

private:
    std::string path_;
};

// A writable overlay over the directory PATH: writes land in a scratch upper
// layer and vanish with the object; the real directory is never changed.
class OverlayOver {
public:
    explicit OverlayOver(const std::string &path);
    ~OverlayOver();
    OverlayOver(const OverlayOver &) = delete;
    OverlayOver &operator=(const OverlayOver &) = delete;

private:
    std::string path_;
    TempDir scratch_;
};

// A tmpfs on /dev holding the basic nodes (null, zero, full, random, urandom,
// tty, fuse, loop-control, loopN, kmsg) copied from the real /dev; add more with node().
class PrivateDev {
public:
    PrivateDev();
    ~PrivateDev();
    PrivateDev(const PrivateDev &) = delete;
    PrivateDev &operator=(const PrivateDev &) = delete;
    // Creates /dev/NAME as a node with the given type (S_IFBLK/S_IFCHR) and device number.
    void node(const std::string &name, mode_t type, dev_t rdev, mode_t perm = 0600);
    // Copies the node of the real device PATH (seen before the tmpfs) into the private /dev.
    void copy_node(const std::string &real_path);

private:
    std::map<std::string, std::pair<mode_t, dev_t>> real_;
    TmpfsOver tmp_;
};

} // namespace kxtest
