/*
 * Gives tests processes, temporary directories, loop devices, file systems and shadow mounts, most
 * of them tied to an object whose destructor undoes the setup. Commands start in spawn: run adds
 * pipes, a deadline and the reaping, while Child keeps the process for a later stop. Volume stacks
 * a directory, a sparse image, a loop device and a mount, and takes them down in reverse. The
 * classes that cover fixed paths demand a private mount namespace, so
 * enter_private_mount_namespace has to run first. Setup errors are mostly thrown, whereas sh
 * records a test failure and goes on.
 */
#include "kxtest/kxtest.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/loop.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace kxtest {

namespace {

// Reads errno while building the message, so the text describes the last error a system call left
// behind.
[[noreturn]] void fail(const std::string &what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Folds both endings into one number: exit(3) gives 3, death by SIGKILL gives 128 + 9 = 137. Real
// endings are never negative, which lets Child use -1 for "not reaped yet".
int wait_status(int st) {
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return -1;
}

// The map lets later entries replace earlier ones. The caller's variables go in last, so a PATH
// given in opt.env replaces the extended one completely.
std::vector<std::string> make_env(const RunOptions &opt) {
    std::map<std::string, std::string> env;
    for (char **e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos)
            env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Fixture tools (mkfs, losetup, sgdisk...) live in sbin, which a CI
    // environment may leave off PATH.
    std::string &path = env["PATH"];
    if (path.empty())
        path = "/usr/local/bin:/usr/bin:/bin";
    // The colons around both strings make only whole entries match: with
    // "/usr/local/sbin:/usr/bin" the search for ":/sbin:" fails, and /usr/sbin and /sbin are
    // appended.
    for (const char *dir : {"/usr/local/sbin", "/usr/sbin", "/sbin"})
        if ((":" + path + ":").find(std::string(":") + dir + ":") == std::string::npos)
            path += std::string(":") + dir;
    for (auto &[k, v] : opt.env)
        env[k] = v;
    std::vector<std::string> out;
    for (auto &[k, v] : env)
        out.push_back(k + "=" + v);
    return out;
}

// The pointers refer into V, which must outlive the result and stay unchanged. The closing null is
// what exec needs to find the end.
std::vector<char *> cptrs(std::vector<std::string> &v) {
    std::vector<char *> p;
    for (auto &s : v)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// Forks and execs ARGV with the given descriptors as 0, 1 and 2.
pid_t spawn(const std::vector<std::string> &argv, const RunOptions &opt, int in, int out, int err) {
    // Arguments and environment are built before the fork, so the child allocates nothing for
    // them. After a fork from a threaded process another thread's heap lock could stay held
    // forever.
    std::vector<std::string> args = argv, env = make_env(opt);
    auto a = cptrs(args), e = cptrs(env);
    pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        // dup2 clears close-on-exec on the copy, so 0, 1 and 2 survive the exec. A negative
        // descriptor leaves the inherited stream in place.
        if (in >= 0)
            dup2(in, 0);
        if (out >= 0)
            dup2(out, 1);
        if (err >= 0)
            dup2(err, 2);
        // Comes after the dup2 calls, whose sources lie in this range. It keeps descriptors opened
        // without close-on-exec from reaching the program.
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        // Makes the child leader of its own process group, so that kill(-pid) in run and
        // Child::stop also reaches processes it started.
        setpgid(0, 0);
        if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0)
            _exit(126);
        execvpe(a[0], a.data(), e.data());
        // _exit skips the stdio buffers copied from the parent, which would otherwise be written
        // twice. 127 means the exec failed, 126 above that the working directory could not be
        // entered.
        _exit(127);
    }
    return pid;
}

} // namespace

// ---- where things are -------------------------------------------------------
std::string source_dir() { return KX_SOURCE_DIR; }
std::string build_dir() { return KX_BUILD_DIR; }
std::string bin(const std::string &name) { return build_dir() + "/bin/" + name; }
std::string lib(const std::string &name) { return build_dir() + "/lib/" + name; }
std::string test_bin(const std::string &name) { return build_dir() + "/tests/" + name; }

// ---- preconditions ------------------------------------------------------------
bool is_root() { return geteuid() == 0; }
bool have_loop() { return access("/dev/loop-control", R_OK | W_OK) == 0; }
bool have_fuse() { return access("/dev/fuse", R_OK | W_OK) == 0; }

bool in_test_vm() {
    // The runner marks the guest kernel's command line; the environment of a
    // process on the host could carry the variable by accident.
    std::ifstream in("/proc/cmdline");
    std::string word;
    // Compares whole words, so a parameter such as kx.testvm=10 does not count.
    while (in >> word)
        if (word == "kx.testvm=1")
            return true;
    return false;
}

std::string test_vm_skip_reason() {
    if (in_test_vm())
        return {};
    const char *why = getenv("KX_TEST_VM_UNAVAILABLE");
    std::string s = "kernel test: runs only inside the test VM (testing/vm/run)";
    if (why && *why)
        s += std::string("; no VM here: ") + why;
    return s;
}
bool have_tool(const std::string &name) {
    const char *path = getenv("PATH");
    std::string p = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    p += ":/usr/sbin:/sbin";
    std::stringstream ss(p);
    std::string dir;
    // Empty PATH entries, which a shell reads as the current directory, are skipped.
    while (std::getline(ss, dir, ':'))
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0)
            return true;
    return false;
}

// ---- files ------------------------------------------------------------------
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot read " + path);
    std::stringstream ss;
    // For an empty file this only sets the fail bit on ss, and the result is still an empty
    // string.
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &data, mode_t mode) {
    // The mode applies only when the file is created, and the umask filters it. An existing file
    // keeps its permissions.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        fail("open " + path);
    size_t done = 0;
    // write may take only part of the data, so the loop resumes at the first byte not yet written.
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            fail("write " + path);
        }
        done += size_t(n);
    }
    close(fd);
}

bool exists(const std::string &path) {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

void make_sparse(const std::string &path, uint64_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        fail("open " + path);
    // Sets the length without writing data blocks. As the open does not truncate, an existing file
    // keeps its content up to SIZE.
    if (ftruncate(fd, off_t(size)) != 0) {
        close(fd);
        fail("ftruncate " + path);
    }
    close(fd);
}

std::string random_bytes(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    size_t i = 0;
    // Each draw fills eight bytes, and the tail takes one draw per byte: n = 11 uses one draw for
    // bytes 0 to 7 and three for the rest. The same seed therefore gives a common prefix only over
    // the whole words two lengths share.
    for (; i + 8 <= n; i += 8) {
        uint64_t v = rng();
        std::memcpy(&s[i], &v, 8);
    }
    for (; i < n; ++i)
        s[i] = char(rng());
    return s;
}

TempDir::TempDir(const std::string &prefix) {
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    // mkdtemp replaces the X characters in place, so tmpl holds the final name afterwards.
    if (!mkdtemp(tmpl.data()))
        fail("mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir() {
    if (path_.empty())
        return;
    // Lazily detach anything a failed test left mounted below, then remove.
    std::vector<std::string> mounts;
    std::ifstream m("/proc/self/mounts");
    std::string src, tgt, rest;
    // getline consumes the rest of the line, so the next round starts at a new source. The slash
    // in the prefix test keeps a sibling directory with a longer name from matching.
    while (m >> src >> tgt && std::getline(m, rest))
        if (tgt.rfind(path_ + "/", 0) == 0 || tgt == path_)
            mounts.push_back(tgt);
    // Goes backwards because a mount made inside another one is listed after it.
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
        umount2(it->c_str(), MNT_DETACH);
    RunOptions o;
    o.timeout = std::chrono::seconds(60);
    // With --one-file-system rm does not descend into anything that is still mounted below.
    run({"rm", "-rf", "--one-file-system", path_}, o);
}

// ---- processes --------------------------------------------------------------
RunResult run(const std::vector<std::string> &argv, const RunOptions &opt) {
    // A single poll loop reads both outputs and feeds the input. Handling them one after the other
    // could deadlock once the child blocks on a full pipe.
    RunResult r;
    int inp[2] = {-1, -1}, outp[2], errp[2];
    if (pipe2(outp, O_CLOEXEC) || pipe2(errp, O_CLOEXEC))
        fail("pipe");
    int in = -1;
    if (opt.input) {
        if (pipe2(inp, O_CLOEXEC))
            fail("pipe");
        in = inp[0];
    } else {
        in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    pid_t pid = spawn(argv, opt, in, outp[1], errp[1]);
    close(in);
    // The parent has to give up its write ends, otherwise the reads below would never see end of
    // file.
    close(outp[1]);
    close(errp[1]);
    size_t in_done = 0;
    int wfd = opt.input ? inp[1] : -1;
    // Large input must not stall the loop while the child is slow to read. A full pipe gives
    // EAGAIN, and the next POLLOUT tries again.
    if (wfd >= 0)
        fcntl(wfd, F_SETFL, O_NONBLOCK);
    // A child that exits without reading its input would otherwise kill the test with SIGPIPE. Now
    // write fails with EPIPE and the descriptor is closed. The setting applies to the whole
    // process and stays.
    signal(SIGPIPE, SIG_IGN);
    auto deadline = std::chrono::steady_clock::now() + opt.timeout;
    int open_fds = 2;
    // Ends when both outputs reach end of file, not when the child exits, so a descendant that
    // still holds a pipe keeps it going until the deadline.
    while (open_fds > 0 || wfd >= 0) {
        pollfd p[3];
        int n = 0;
        if (outp[0] >= 0)
            p[n++] = {outp[0], POLLIN, 0};
        if (errp[0] >= 0)
            p[n++] = {errp[0], POLLIN, 0};
        if (wfd >= 0)
            p[n++] = {wfd, POLLOUT, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r.timed_out = true;
            // The first kill reaches the group, the second the child itself in case it has not yet
            // called setpgid.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            break;
        }
        // The cap of one second keeps a long timeout within int. Waking early is harmless, as the
        // loop computes the remaining time again.
        int rc = poll(p, nfds_t(n), int(std::min<long>(left.count(), 1000)));
        if (rc < 0 && errno == EINTR)
            continue;
        for (int i = 0; i < n; ++i) {
            if (!p[i].revents)
                continue;
            if (p[i].fd == wfd) {
                ssize_t w = write(wfd, opt.input->data() + in_done, opt.input->size() - in_done);
                if (w > 0)
                    in_done += size_t(w);
                if (w < 0 && errno != EAGAIN) {
                    close(wfd);
                    wfd = -1;
                } else if (in_done == opt.input->size()) {
                    close(wfd);
                    wfd = -1;
                }
                continue;
            }
            char buf[65536];
            ssize_t k = read(p[i].fd, buf, sizeof buf);
            if (k > 0) {
                (p[i].fd == outp[0] ? r.out : r.err).append(buf, size_t(k));
            } else if (k == 0 || errno != EINTR) {
                if (p[i].fd == outp[0]) {
                    close(outp[0]);
                    outp[0] = -1;
                } else {
                    close(errp[0]);
                    errp[0] = -1;
                }
                --open_fds;
            }
        }
    }
    for (int fd : {outp[0], errp[0], wfd})
        if (fd >= 0)
            close(fd);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // After a timeout this is normally 137 from the SIGKILL, so timed_out is what tells it from a
    // child killed by someone else.
    r.status = wait_status(st);
    return r;
}

RunResult sh_result(const std::string &cmd) { return run({"/bin/sh", "-c", cmd}); }

std::string sh(const std::string &cmd) {
    RunResult r = sh_result(cmd);
    // ADD_FAILURE does not stop the test, so the caller continues with whatever output there was.
    if (r.status != 0)
        ADD_FAILURE() << "command failed (" << r.status << "): " << cmd << "\n" << r.err << r.out;
    return r.out;
}

Child::Child(const std::vector<std::string> &argv, const RunOptions &opt, const std::string &log_path) {
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = log_path.empty() ? -1 : open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // Both outputs share one descriptor, so they land in the log in the order written. Without a
    // log path it is -1 and the child writes to the test's own streams.
    pid_ = spawn(argv, opt, in, out, out);
    close(in);
    if (out >= 0)
        close(out);
}

Child::~Child() {
    // Once reaped, the pid may belong to another process, so a stored status rules out further
    // signals.
    if (pid_ > 0 && status_ < 0)
        stop();
}

// Also reaps: the first call after the exit stores the status, and later calls answer from it,
// since waitpid succeeds just once per child.
bool Child::running() {
    if (pid_ <= 0 || status_ >= 0)
        return false;
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = wait_status(st);
        return false;
    }
    return true;
}

// Gives -1 when the time ran out, because status_ is filled only by the reaping in running().
int Child::wait(std::chrono::milliseconds timeout) {
    wait_for([&] { return !running(); }, timeout, std::chrono::milliseconds(10));
    return status_;
}

int Child::stop(int sig, std::chrono::milliseconds timeout) {
    if (!running())
        return status_;
    kill(pid_, sig);
    // SIG went to the process alone, but the SIGKILL goes to its whole group. The result is -1
    // even though status_ then holds the real ending.
    if (wait(timeout) < 0) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        wait(std::chrono::seconds(10));
        return -1;
    }
    return status_;
}

bool wait_for(const std::function<bool()> &pred, std::chrono::milliseconds timeout,
              std::chrono::milliseconds step) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Tested before the clock, so a zero timeout still checks once. With 50 ms and a step of
        // 20 ms the checks fall near 0, 20, 40 and 60 ms.
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(step);
    }
}

int call_in_child(const std::function<int()> &fn, std::chrono::milliseconds timeout) {
    // Output still buffered here would be duplicated in the child's copy of the buffers.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0)
        _exit(fn() & 0xff);
    int status = 0;
    // The predicate reaps the child when it succeeds, so the kill below is sent only while the pid
    // is still ours.
    bool done = wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout,
                         std::chrono::milliseconds(5));
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int connect_unix(const std::string &path) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The zeroed structure and the reserved last byte keep sun_path terminated.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (s >= 0 && connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
        return s;
    if (s >= 0)
        close(s);
    return -1;
}

// ---- block devices and file systems -----------------------------------------
namespace {
// Partitions registered with BLKPG outlive a loop device's detach (loop
// devices here do not scan partitions), and a later user of the same loop
// number would find them: remove them on attach and on detach.
void drop_partitions(int fd, const std::string &name) {
    DIR *d = opendir(("/sys/block/" + name).c_str());
    if (!d)
        return;
    std::vector<int> parts;
    // Numbers are collected first and deleted after closedir, since each deletion removes an entry
    // from the directory being read. For loop1 the entry loop1p2 matches "loop1p", and skipping
    // those six characters leaves 2.
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.rfind(name + "p", 0) == 0)
            parts.push_back(std::atoi(n.c_str() + name.size() + 1));
    }
    closedir(d);
    for (int pno : parts) {
        blkpg_partition p{};
        p.pno = pno;
        blkpg_ioctl_arg a{};
        a.op = BLKPG_DEL_PARTITION;
        a.datalen = sizeof p;
        a.data = &p;
        ioctl(fd, BLKPG, &a);
    }
}
} // namespace

LoopDevice::LoopDevice(const std::string &file, unsigned sector_size, bool read_only, bool partscan) {
    int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (ctl < 0)
        fail("open /dev/loop-control");
    int backing = open(file.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (backing < 0) {
        close(ctl);
        fail("open " + file);
    }
    // LOOP_CTL_GET_FREE reserves nothing, so another process can take the number first.
    // LOOP_CONFIGURE then fails with EBUSY and the next round asks for a new one.
    for (int attempt = 0; attempt < 20; ++attempt) {
        int n = ioctl(ctl, LOOP_CTL_GET_FREE);
        if (n < 0) {
            close(ctl);
            close(backing);
            fail("LOOP_CTL_GET_FREE");
        }
        std::string path = "/dev/loop" + std::to_string(n);
        struct stat st;
        if (stat(path.c_str(), &st) != 0)   // a private /dev lacks new nodes
            mknod(path.c_str(), S_IFBLK | 0660, makedev(7, unsigned(n)));
        int fd = open(path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        if (fd < 0)
            continue;
        loop_config cfg{};
        cfg.fd = unsigned(backing);
        cfg.block_size = sector_size;
        // With autoclear the kernel detaches the device at its last close, so fd_ has to stay open
        // for as long as the object is in use.
        cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR | (read_only ? LO_FLAGS_READ_ONLY : 0) |
                            (partscan ? LO_FLAGS_PARTSCAN : 0);
        std::strncpy(reinterpret_cast<char *>(cfg.info.lo_file_name), file.c_str(), LO_NAME_SIZE - 1);
        if (ioctl(fd, LOOP_CONFIGURE, &cfg) == 0) {
            if (!partscan)
                drop_partitions(fd, "loop" + std::to_string(n));
            path_ = path;
            number_ = n;
            fd_ = fd;
            break;
        }
        // close may change errno, which both the EBUSY test and the message need.
        int e = errno;
        close(fd);
        if (e != EBUSY) {
            close(ctl);
            close(backing);
            errno = e;
            fail("LOOP_CONFIGURE " + path);
        }
    }
    close(ctl);
    // The configured device holds its own reference to the backing file, so this descriptor is no
    // longer needed.
    close(backing);
    if (fd_ < 0)
        throw std::runtime_error("no free loop device");
}

LoopDevice::~LoopDevice() {
    if (fd_ >= 0) {
        // Partitions go first, while the descriptor still refers to the attached device.
        drop_partitions(fd_, name());
        ioctl(fd_, LOOP_CLR_FD, 0);
        close(fd_);
    }
}

std::string LoopDevice::name() const { return "loop" + std::to_string(number_); }

void mkfs(const std::string &type, const std::string &dev, const std::vector<std::string> &args) {
    std::vector<std::string> argv{"mkfs." + type};
    // These tools refuse a device that already carries a file system unless forced, and ext spells
    // the option -F. The caller's arguments follow, and the device comes last.
    if (type == "xfs" || type == "btrfs")
        argv.push_back("-f");
    if (type.rfind("ext", 0) == 0)
        argv.push_back("-F");
    argv.push_back("-q");
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(dev);
    RunResult r = run(argv);
    if (r.status != 0)
        throw std::runtime_error("mkfs." + type + " failed: " + r.err + r.out);
}

Mount::Mount(const std::string &source, const std::string &target, const std::string &fstype,
             unsigned long flags, const std::string &data)
    : target_(target) {
    // The result is ignored because the directory may exist already. If it could not be made, the
    // mount reports the error.
    mkdir(target.c_str(), 0755);
    if (::mount(source.c_str(), target.c_str(), fstype.c_str(), flags,
                data.empty() ? nullptr : data.c_str()) != 0)
        fail("mount " + source + " on " + target);
    mounted_ = true;
}

Mount::~Mount() { unmount(); }

void Mount::unmount() {
    if (!mounted_)
        return;
    // A plain unmount fails while files are open below. The lazy one then removes the mount from
    // the tree and finishes when the last user is gone.
    if (umount2(target_.c_str(), 0) != 0)
        umount2(target_.c_str(), MNT_DETACH);
    // Makes a second call do nothing, so a test may unmount early and leave the rest to the
    // destructor.
    mounted_ = false;
}

Volume::Volume(const std::string &fstype, uint64_t size, const std::vector<std::string> &mkfs_args,
               const std::string &mount_data, unsigned sector_size)
    : dir_("kxvol") {
    image_ = dir_ / "image";
    mnt_ = dir_ / "mnt";
    // Each step needs the one before it. If one throws, the members already built are destroyed
    // and the directory is removed.
    make_sparse(image_, size);
    loop_ = std::make_unique<LoopDevice>(image_, sector_size);
    mkfs(fstype, loop_->path(), mkfs_args);
    std::string type = fstype;
    mount_ = std::make_unique<Mount>(loop_->path(), mnt_, type, 0, mount_data);
}

Volume::~Volume() {
    // The file system must be off the device before it is detached. dir_ goes last, after this
    // body, and removes the image.
    mount_.reset();
    loop_.reset();
}

void Volume::sync() {
    int fd = open(mnt_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        // Flushes only the file system that holds this directory, not every one on the host.
        syncfs(fd);
        close(fd);
    }
}

// ---- private mount namespace -------------------------------------------------
void enter_private_mount_namespace() {
    if (unshare(CLONE_NEWNS) != 0)
        fail("unshare(CLONE_NEWNS)");
    // The new namespace copies the propagation type of each mount. Where / is shared, as systemd
    // sets it, later mounts would spread back to the host without this.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        fail("make / private");
}

namespace {
// A mount over a fixed system path in the machine's own namespace would be seen
// by every other process (and outlive a test that dies): refuse it there.
void require_private_namespace(const std::string &path) {
    char self[64] = {}, init[64] = {};
    // The link text names the namespace, so equal text means the same one as process 1. readlink
    // adds no terminator, hence the zeroed buffers and the byte held back.
    if (readlink("/proc/self/ns/mnt", self, sizeof self - 1) > 0 &&
        readlink("/proc/1/ns/mnt", init, sizeof init - 1) > 0 && std::strcmp(self, init) == 0)
        throw std::runtime_error("refusing to mount over " + path +
                                 " outside a private mount namespace (run as a system test)");
}
} // namespace

TmpfsOver::TmpfsOver(const std::string &path) : path_(path) {
    require_private_namespace(path);
    mkdir(path.c_str(), 0755);
    if (::mount("kxtest", path.c_str(), "tmpfs", 0, "mode=0755") != 0)
        fail("mount tmpfs on " + path);
}

TmpfsOver::~TmpfsOver() { umount2(path_.c_str(), MNT_DETACH); }

OverlayOver::OverlayOver(const std::string &path) : path_(path), scratch_("kxoverlay") {
    require_private_namespace(path);
    // The scratch layers live on a tmpfs so that overlayfs accepts them on any host.
    std::string base = scratch_.path();
    if (::mount("kxtest", base.c_str(), "tmpfs", 0, "mode=0700") != 0)
        fail("mount tmpfs on " + base);
    mkdir((base + "/upper").c_str(), 0755);
    mkdir((base + "/work").c_str(), 0755);
    // The lower layer is the directory about to be covered, and overlayfs resolves it before the
    // mount hides it. Upper and work must share a file system, which the tmpfs ensures.
    std::string opts = "lowerdir=" + path + ",upperdir=" + base + "/upper,workdir=" + base + "/work";
    // If this fails, the destructor of scratch_ still runs and detaches the tmpfs mounted on its
    // path.
    if (::mount("overlay", path.c_str(), "overlay", 0, opts.c_str()) != 0)
        fail("mount overlay on " + path);
}

OverlayOver::~OverlayOver() {
    // The overlay uses the scratch layers, so it goes first. scratch_ then removes the empty
    // directory.
    umount2(path_.c_str(), MNT_DETACH);
    umount2(scratch_.path().c_str(), MNT_DETACH);
}

namespace {
std::map<std::string, std::pair<mode_t, dev_t>> scan_dev() {
    std::map<std::string, std::pair<mode_t, dev_t>> m;
    DIR *d = opendir("/dev");
    if (!d)
        return m;
    while (dirent *e = readdir(d)) {
        struct stat st;
        std::string p = std::string("/dev/") + e->d_name;
        // lstat leaves out symbolic links, and nodes in subdirectories are not visited. The keys
        // are full paths such as /dev/null.
        if (lstat(p.c_str(), &st) == 0 && (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)))
            m[p] = {st.st_mode, st.st_rdev};
    }
    closedir(d);
    return m;
}
} // namespace

// real_ is declared before tmp_, so the scan runs while the real /dev is still visible. In the
// other order it would list the empty tmpfs.
PrivateDev::PrivateDev() : real_(scan_dev()), tmp_("/dev") {
    for (const char *n : {"null", "zero", "full", "random", "urandom", "tty", "fuse", "loop-control", "kmsg"})
        copy_node(std::string("/dev/") + n);
    for (auto &[p, v] : real_)
        if (p.rfind("/dev/loop", 0) == 0 && p != "/dev/loop-control")
            copy_node(p);
    symlink("/proc/self/fd", "/dev/fd");
    mkdir("/dev/shm", 01777);
    // The umask trims the mode given to mkdir, so it is set again here, sticky bit included.
    chmod("/dev/shm", 01777);
}

// Destroying tmp_ detaches the tmpfs, and the real /dev shows again.
PrivateDev::~PrivateDev() = default;

void PrivateDev::node(const std::string &name, mode_t type, dev_t rdev, mode_t perm) {
    std::string p = name[0] == '/' ? name : "/dev/" + name;
    // mknod fails on an existing name, so removing it first lets a test replace a node copied
    // earlier.
    unlink(p.c_str());
    if (mknod(p.c_str(), type | perm, rdev) != 0)
        fail("mknod " + p);
}

void PrivateDev::copy_node(const std::string &real_path) {
    auto it = real_.find(real_path);
    // A device the host lacks is skipped silently, so the fixed list in the constructor works
    // without /dev/fuse, for example.
    if (it == real_.end())
        return;
    // Splits the saved mode: 020666 becomes type S_IFCHR and permissions 0666.
    node(real_path, it->second.first & S_IFMT, it->second.second, it->second.first & 07777);
}

} // namespace kxtest
