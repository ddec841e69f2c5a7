// Stand-in daemon for the snapshot module: holds the module's state for every
// attached device and answers the control-device requests the interposer forwards.
//
//   vssd --socket PATH --state-dir DIR [--pidfile FILE] [--foreground]
//
// Settings from the environment (all optional):
//   VSS_LIST_EAGAIN=N      the next N sized list calls answer EAGAIN
//   VSS_REQUIRE_STORES=1   snapshots need mapped change-log and data stores (706/707)
//   VSS_BLANK_SNAPSHOT=1   snapshot devices come up empty (no file-system signature)
//   VSS_CHLOG_REPEAT=1     the change log ignores the start position (a faulty module)
#include "protocol.h"

#include <kxstandin/sockio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <snapctl.h>

using kxstandin::recv_all;
using kxstandin::send_all;

namespace {

constexpr uint64_t kBlock = 4096;

volatile sig_atomic_t g_stop = 0;
std::string g_state_dir;
int g_list_eagain = 0;
unsigned g_list_calls = 0;
bool g_require_stores = false;
bool g_blank_snapshot = false;
bool g_chlog_repeat = false;
unsigned g_copy_seq = 0;

void logf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void logf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "vssd: ");
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd &operator=(Fd &&o) noexcept {
        if (this != &o) {
            reset();
            fd = o.fd;
            o.fd = -1;
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    explicit operator bool() const { return fd >= 0; }
};

std::string kernel_name(const std::string &path) {
    auto p = path.rfind('/');
    return p == std::string::npos ? path : path.substr(p + 1);
}

bool read_sys(const std::string &path, std::string &out) {
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return false;
    char buf[4096];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    while (n && (buf[n - 1] == '\n' || buf[n - 1] == ' '))
        buf[--n] = 0;
    out = buf;
    return true;
}

uint64_t device_bytes(int fd) {
    uint64_t b = 0;
    if (ioctl(fd, BLKGETSIZE64, &b) != 0)
        return 0;
    return b;
}

uint64_t part_start(const std::string &dev) {
    std::string v;
    if (read_sys("/sys/class/block/" + kernel_name(dev) + "/start", v))
        return strtoull(v.c_str(), nullptr, 10);
    return 0;
}

// Where the current content of a device can be read: the backing file of a
// loop device (sparse, so holes can be skipped), else the device itself.
Fd open_source(const std::string &dev, bool &sparse) {
    sparse = false;
    const std::string name = kernel_name(dev);
    std::string backing, offset;
    if (read_sys("/sys/block/" + name + "/loop/backing_file", backing) &&
        read_sys("/sys/block/" + name + "/loop/offset", offset) && offset == "0") {
        int fd = open(backing.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            sparse = true;
            return Fd(fd);
        }
    }
    return Fd(open(dev.c_str(), O_RDONLY | O_CLOEXEC));
}

// Byte ranges of a file that may hold data, within [0, size).
std::vector<std::pair<uint64_t, uint64_t>> data_ranges(int fd, uint64_t size, bool sparse) {
    std::vector<std::pair<uint64_t, uint64_t>> r;
    if (!sparse) {
        r.push_back({0, size});
        return r;
    }
    off_t pos = 0;
    while (uint64_t(pos) < size) {
        off_t d = lseek(fd, pos, SEEK_DATA);
        if (d < 0 || uint64_t(d) >= size)
            break;
        off_t h = lseek(fd, d, SEEK_HOLE);
        if (h < 0 || uint64_t(h) > size)
            h = off_t(size);
        r.push_back({uint64_t(d), uint64_t(h)});
        pos = h;
    }
    return r;
}

// Reads past the end of FD read as zeros.
bool pread_all(int fd, void *buf, size_t n, uint64_t off) {
    ssize_t got = kx::pread_full(fd, buf, n, off_t(off));
    if (got < 0)
        return false;
    memset(static_cast<char *>(buf) + got, 0, n - size_t(got));
    return true;
}

bool pwrite_all(int fd, const void *buf, size_t n, uint64_t off) { return kx::pwrite_full(fd, buf, n, off_t(off)) >= 0; }

bool all_zero(const char *p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i])
            return false;
    return true;
}

// Sparse copy of the device's current content into a new file of the state dir.
int copy_device(const std::string &dev, std::string &out) {
    Fd devfd(open(dev.c_str(), O_RDONLY | O_CLOEXEC));
    if (!devfd)
        return errno;
    fsync(devfd.fd); // writes still in the device's page cache
    const uint64_t size = device_bytes(devfd.fd);
    bool sparse = false;
    Fd src = open_source(dev, sparse);
    if (!src)
        return errno;
    char name[64];
    snprintf(name, sizeof name, "/copy-%d-%u.img", int(getpid()), ++g_copy_seq);
    out = g_state_dir + name;
    Fd dst(open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!dst)
        return errno;
    if (ftruncate(dst.fd, off_t(size)) != 0)
        return errno;
    std::vector<char> buf(1 << 20);
    for (auto [b, e] : data_ranges(src.fd, size, sparse)) {
        if (sparse) {
            loff_t in = loff_t(b), o = loff_t(b);
            uint64_t left = e - b;
            bool ok = true;
            while (left) {
                ssize_t n = copy_file_range(src.fd, &in, dst.fd, &o, left, 0);
                if (n <= 0) {
                    ok = false;
                    break;
                }
                left -= uint64_t(n);
            }
            if (ok)
                continue;
        }
        for (uint64_t off = b; off < e; off += buf.size()) {
            size_t n = size_t(std::min<uint64_t>(buf.size(), e - off));
            if (!pread_all(src.fd, buf.data(), n, off))
                return errno ? errno : EIO;
            for (size_t i = 0; i < n; i += kBlock) {
                size_t m = std::min<size_t>(kBlock, n - i);
                if (!all_zero(buf.data() + i, m) && !pwrite_all(dst.fd, buf.data() + i, m, off + i))
                    return errno ? errno : EIO;
            }
        }
    }
    if (fsync(dst.fd) != 0)
        return errno;
    return 0;
}

// A read-only loop device over FILE; the daemon keeps it open.
struct LoopDev {
    int nr = -1;
    Fd fd;
    std::string copy;
    LoopDev() = default;
    LoopDev(const LoopDev &) = delete;
    LoopDev &operator=(const LoopDev &) = delete;
    ~LoopDev() { release(); }
    void release() {
        if (fd) {
            ioctl(fd.fd, LOOP_CLR_FD, 0);
            fd.reset();
        }
        if (!copy.empty())
            unlink(copy.c_str());
        copy.clear();
        nr = -1;
    }
};

int loop_attach(const std::string &file, LoopDev &ld) {
    Fd ctl(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!ctl)
        return errno;
    Fd backing(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!backing)
        return errno;
    for (int attempt = 0; attempt < 20; attempt++) {
        int nr = ioctl(ctl.fd, LOOP_CTL_GET_FREE);
        if (nr < 0)
            return errno;
        char path[64];
        snprintf(path, sizeof path, "/dev/loop%d", nr);
        struct stat st;
        if (stat(path, &st) != 0)
            mknod(path, S_IFBLK | 0660, makedev(7, nr));
        Fd lfd(open(path, O_RDONLY | O_CLOEXEC));
        if (!lfd)
            return errno;
        loop_config cfg{};
        cfg.fd = uint32_t(backing.fd);
        cfg.info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR;
        if (ioctl(lfd.fd, LOOP_CONFIGURE, &cfg) == 0) {
            ld.nr = nr;
            ld.fd = std::move(lfd);
            return 0;
        }
        if (errno != EBUSY)
            return errno;
        usleep(10000);
    }
    return EBUSY;
}

struct Store {
    bool mapped = false;
    bool in_series = false;
    uint32_t param = 0;
    std::string series, last_series; // "flags:count" of each request of a series
    std::vector<snapctl_extent> extents, pending;
    uint64_t sectors() const {
        uint64_t s = 0;
        for (auto &e : extents)
            s += e.length;
        return s;
    }
};

struct Device {
    std::string path;
    uint32_t fs_type = 0;
    uint8_t fs_flag = 0;
    std::vector<snapctl_extent> regions;
    std::string baseline; // copy taken at the last completed snapshot
    std::unique_ptr<LoopDev> snap;
    bool incremental = false;
    Store stores[3];
    // change log cache of the last full request
    std::vector<snapctl_chlog_extent> chlog;
    // file mark search
    bool marking = false;
    std::set<uint64_t> premarked, marked;
    std::vector<snapctl_extent> mark_result;
    std::string frozen; // whether the file system was frozen at each snapshot request
    ~Device() {
        if (!baseline.empty())
            unlink(baseline.c_str());
    }
    uint32_t flags() const {
        uint32_t f = 0;
        if (baseline.empty())
            f |= SNAPCTL_FLAG_DIRTY;
        if (stores[0].mapped)
            f |= SNAPCTL_FLAG_CHLOG;
        if (stores[1].mapped)
            f |= SNAPCTL_FLAG_DATA;
        if (stores[2].mapped)
            f |= SNAPCTL_FLAG_METADATA;
        if (snap && incremental)
            f |= SNAPCTL_FLAG_INCR;
        return f;
    }
};

std::map<std::string, std::unique_ptr<Device>> g_devices;

// Canonical path of a block device, or an error.
int canonical_block(const char *p, std::string &out) {
    char dev[129];
    memcpy(dev, p, 128);
    dev[128] = 0;
    if (!dev[0])
        return ENODEV;
    char real[PATH_MAX];
    if (!realpath(dev, real))
        return ENODEV;
    struct stat st;
    if (stat(real, &st) != 0)
        return ENODEV;
    if (!S_ISBLK(st.st_mode))
        return ENXIO;
    out = real;
    return 0;
}

Device *find(const char *p, int &rc) {
    std::string path;
    rc = canonical_block(p, path);
    if (rc)
        return nullptr;
    auto it = g_devices.find(path);
    if (it == g_devices.end()) {
        rc = ENODEV;
        return nullptr;
    }
    return it->second.get();
}

void set_name(char *field, size_t size, const std::string &v) {
    memset(field, 0, size);
    snprintf(field, size, "%s", v.c_str());
}

void fill_info(const Device &d, char *names /* four char[128] */, uint32_t *flags) {
    set_name(names, 128, d.path);
    struct stat st;
    std::string id;
    if (stat(d.path.c_str(), &st) == 0)
        id = "blksnap-" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    set_name(names + 128, 128, id);
    set_name(names + 256, 128, d.snap ? "/dev/loop" + std::to_string(d.snap->nr) : "");
    set_name(names + 384, 128, "");
    uint32_t f = d.flags();
    memcpy(flags, &f, sizeof f);
}

// Blocks (4096 bytes) whose content differs between two readers of the same size.
std::vector<snapctl_chlog_extent> diff_blocks(int a, bool a_sparse, int b, bool b_sparse, uint64_t size) {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    if (a >= 0)
        for (auto r : data_ranges(a, size, a_sparse))
            ranges.push_back(r);
    for (auto r : data_ranges(b, size, b_sparse))
        ranges.push_back(r);
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<uint64_t, uint64_t>> merged;
    for (auto r : ranges) {
        r.first -= r.first % kBlock;
        if (!merged.empty() && r.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, r.second);
        else
            merged.push_back(r);
    }
    std::vector<snapctl_chlog_extent> out;
    std::vector<char> ba(1 << 20), bb(1 << 20);
    auto add = [&](uint64_t block) {
        if (!out.empty() && out.back().start + out.back().length * 8 == block * 8)
            out.back().length++;
        else
            out.push_back({block * 8, 1});
    };
    for (auto [s, e] : merged) {
        for (uint64_t off = s; off < e; off += ba.size()) {
            size_t n = size_t(std::min<uint64_t>(ba.size(), e - off));
            if (a >= 0)
                pread_all(a, ba.data(), n, off);
            else
                memset(ba.data(), 0, n);
            pread_all(b, bb.data(), n, off);
            for (size_t i = 0; i < n; i += kBlock) {
                size_t m = std::min<size_t>(kBlock, n - i);
                bool changed = a >= 0 ? memcmp(ba.data() + i, bb.data() + i, m) != 0 : !all_zero(bb.data() + i, m);
                if (changed)
                    add((off + i) / kBlock);
            }
        }
    }
    return out;
}

int compute_chlog(Device &d) {
    Fd devfd(open(d.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!devfd)
        return errno;
    fsync(devfd.fd);
    const uint64_t size = device_bytes(devfd.fd);
    Fd base, cur;
    bool cur_sparse = true;
    if (!d.baseline.empty()) {
        base = Fd(open(d.baseline.c_str(), O_RDONLY | O_CLOEXEC));
        if (!base)
            return errno;
    }
    if (d.snap)
        cur = Fd(open(d.snap->copy.c_str(), O_RDONLY | O_CLOEXEC));
    else
        cur = open_source(d.path, cur_sparse);
    if (!cur)
        return errno;
    d.chlog = diff_blocks(base.fd, true, cur.fd, cur_sparse, size);
    return 0;
}

std::set<uint64_t> scan_marks(const std::string &dev) {
    std::set<uint64_t> found;
    Fd devfd(open(dev.c_str(), O_RDONLY | O_CLOEXEC));
    if (!devfd)
        return found;
    fsync(devfd.fd);
    const uint64_t size = device_bytes(devfd.fd);
    bool sparse = false;
    Fd src = open_source(dev, sparse);
    Fd direct;
    if (!sparse) {
        // Past the page cache: the file system wrote below it.
        direct = Fd(open(dev.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC));
        if (direct)
            src = std::move(direct);
    }
    if (!src)
        return found;
    void *mem = nullptr;
    const size_t bs = 1 << 20;
    if (posix_memalign(&mem, 4096, bs) != 0)
        return found;
    char *buf = static_cast<char *>(mem);
    for (auto [b, e] : data_ranges(src.fd, size, sparse)) {
        b -= b % 512;
        for (uint64_t off = b; off < e; off += bs) {
            size_t n = size_t(std::min<uint64_t>(bs, e - off));
            size_t want = (n + 511) & ~size_t(511);
            ssize_t r = pread(src.fd, buf, want, off_t(off));
            if (r <= 0)
                break;
            for (size_t i = 0; i + 8 <= size_t(r) && i < n; i += 512) {
                uint32_t w[2];
                memcpy(w, buf + i, 8);
                if (w[0] == SNAPCTL_MARK_WORD0 && w[1] == SNAPCTL_MARK_WORD1)
                    found.insert((off + i) / 512);
            }
        }
    }
    free(mem);
    return found;
}

// Undoes the octal escapes (\040 and the like) of a mountinfo field.
std::string mountinfo_unescape(const char *f) {
    std::string out;
    for (; *f; f++) {
        if (f[0] == '\\' && f[1] >= '0' && f[1] <= '3' && f[2] >= '0' && f[2] <= '7' && f[3] >= '0' && f[3] <= '7') {
            out += char((f[1] - '0') * 64 + (f[2] - '0') * 8 + (f[3] - '0'));
            f += 3;
        } else {
            out += *f;
        }
    }
    return out;
}

// A mount point of the device's file system in this process's mount namespace,
// or "" when it is not mounted. Matched by device number, or by the mount source
// for file systems that report an anonymous one (Btrfs).
std::string mount_point(const std::string &dev) {
    struct stat st;
    if (stat(dev.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return "";
    FILE *f = fopen("/proc/self/mountinfo", "re");
    if (!f)
        return "";
    std::string found;
    char *line = nullptr;
    size_t cap = 0;
    while (found.empty() && getline(&line, &cap, f) > 0) {
        // ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPEROPTIONS
        unsigned maj = 0, min = 0;
        std::vector<char> mp(cap + 1), src(cap + 1);
        if (sscanf(line, "%*u %*u %u:%u %*s %s", &maj, &min, mp.data()) != 3)
            continue;
        const char *sep = strstr(line, " - ");
        if (!sep || sscanf(sep + 3, "%*s %s", src.data()) != 1)
            src[0] = 0;
        bool same = makedev(maj, min) == st.st_rdev;
        if (!same && src[0]) {
            char real[PATH_MAX];
            const std::string source = mountinfo_unescape(src.data());
            same = realpath(source.c_str(), real) && dev == real;
        }
        if (same)
            found = mountinfo_unescape(mp.data());
    }
    free(line);
    fclose(f);
    return found;
}

// Whether the mounted file system of the device is frozen right now: a freeze
// of a frozen file system fails with EBUSY; otherwise it is thawed at once.
const char *frozen_state(const std::string &dev) {
    const std::string mnt = mount_point(dev);
    if (mnt.empty())
        return "unmounted";
    Fd fd(open(mnt.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return "?";
    int one = 1;
    if (ioctl(fd.fd, FIFREEZE, &one) == 0) {
        ioctl(fd.fd, FITHAW, &one);
        return "no";
    }
    return errno == EBUSY ? "yes" : "?";
}

// The module takes its snapshot with the device's file system quiesced, whatever
// the library did: freezes the mounted file system for the lifetime of the object
// and thaws it again, unless it was frozen already (by the library).
class FrozenForCopy {
public:
    explicit FrozenForCopy(const std::string &dev) {
        const std::string mnt = mount_point(dev);
        if (mnt.empty())
            return;
        Fd fd(open(mnt.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd)
            return;
        // The copy is written into the state dir: never freeze the file system it lives on.
        struct stat fs, sd;
        if (fstat(fd.fd, &fs) == 0 && stat(g_state_dir.c_str(), &sd) == 0 && fs.st_dev == sd.st_dev) {
            logf("not freezing %s: it holds the state dir %s", mnt.c_str(), g_state_dir.c_str());
            return;
        }
        int one = 1;
        if (ioctl(fd.fd, FIFREEZE, &one) == 0)
            fd_ = std::move(fd);
        else if (errno != EBUSY)
            logf("cannot freeze %s for the snapshot of %s: %s", mnt.c_str(), dev.c_str(), strerror(errno));
    }
    ~FrozenForCopy() {
        if (fd_) {
            int one = 1;
            ioctl(fd_.fd, FITHAW, &one);
        }
    }
    FrozenForCopy(const FrozenForCopy &) = delete;
    FrozenForCopy &operator=(const FrozenForCopy &) = delete;

private:
    Fd fd_;
};

void note_frozen(Device &d, const char *op) {
    if (!d.frozen.empty())
        d.frozen += ",";
    d.frozen += std::string(op) + "=" + frozen_state(d.path);
}

// ---- request handlers ----------------------------------------------------------

int do_attach(std::vector<char> &rec) {
    auto *r = reinterpret_cast<snapctl_attach_request *>(rec.data());
    std::string path;
    int rc = canonical_block(r->hdr.device, path);
    if (rc)
        return rc;
    if (g_devices.count(path))
        return EEXIST;
    if (r->fs_type == 0 || r->fs_type > 6)
        return EINVAL;
    uint64_t room = (rec.size() - 152) / 16;
    if (r->region_count > room || 152 + 16ull * r->region_count > r->hdr.size)
        return EINVAL;
    auto d = std::make_unique<Device>();
    d->path = path;
    d->fs_type = r->fs_type;
    d->fs_flag = r->fs_flag;
    for (uint32_t i = 0; i < r->region_count; i++)
        d->regions.push_back(r->regions[i]);
    logf("attach %s fs %u flag %u regions %u", path.c_str(), r->fs_type, r->fs_flag, r->region_count);
    g_devices[path] = std::move(d);
    return 0;
}

int do_detach(std::vector<char> &rec) {
    int rc;
    Device *d = find(rec.data() + 8, rc);
    if (!d)
        return rc;
    if (d->snap)
        return SNAPCTL_E_IN_PROGRESS;
    g_devices.erase(d->path);
    return 0;
}

int do_info(std::vector<char> &rec) {
    int rc;
    Device *d = find(rec.data() + 8, rc);
    if (!d)
        return rc;
    auto *r = reinterpret_cast<snapctl_info_request *>(rec.data());
    fill_info(*d, r->filesystem, &r->flags);
    return 0;
}

int do_list(std::vector<char> &rec) {
    auto *r = reinterpret_cast<snapctl_list_request *>(rec.data());
    const uint64_t need = std::max<uint64_t>(528, 12 + 516ull * g_devices.size());
    const bool sized_call = (g_list_calls++ % 2) == 1;
    if (sized_call && g_list_eagain > 0) {
        g_list_eagain--;
        return EAGAIN;
    }
    if (r->size < need) {
        // A record sized for an older count: the list changed in between.
        if (r->size > 528)
            return EAGAIN;
        r->count = uint32_t(g_devices.size());
        return 0;
    }
    uint32_t i = 0;
    for (auto &[k, d] : g_devices) {
        fill_info(*d, r->entries[i].filesystem, &r->entries[i].flags);
        i++;
    }
    r->count = i;
    return 0;
}

int do_snapshot_start(std::vector<char> &rec) {
    int rc;
    Device *d = find(rec.data() + 8, rc);
    if (!d)
        return rc;
    auto *r = reinterpret_cast<snapctl_snapshot_request *>(rec.data());
    if (d->snap)
        return SNAPCTL_E_IN_PROGRESS;
    if (g_require_stores) {
        if (!d->stores[0].mapped)
            return SNAPCTL_E_NO_CHLOG;
        if (!d->stores[1].mapped)
            return SNAPCTL_E_NO_DATA;
    }
    if (r->flag && d->baseline.empty())
        return SNAPCTL_E_DIRTY;
    note_frozen(*d, "start");
    auto snap = std::make_unique<LoopDev>();
    {
        FrozenForCopy quiesced(d->path);
        rc = copy_device(d->path, snap->copy);
    }
    if (rc)
        return rc;
    if (g_blank_snapshot) {
        Fd c(open(snap->copy.c_str(), O_RDWR | O_CLOEXEC));
        struct stat st;
        if (!c || fstat(c.fd, &st) != 0 || ftruncate(c.fd, 0) != 0 || ftruncate(c.fd, st.st_size) != 0)
            return EIO;
    }
    rc = loop_attach(snap->copy, *snap);
    if (rc)
        return rc;
    d->snap = std::move(snap);
    d->incremental = r->flag != 0;
    memset(r->name, 0, sizeof r->name);
    snprintf(r->name, sizeof r->name, "loop%d", d->snap->nr);
    d->chlog.clear();
    logf("snapshot of %s on %s", d->path.c_str(), r->name);
    return 0;
}

int do_snapshot_end(std::vector<char> &rec) {
    int rc;
    Device *d = find(rec.data() + 8, rc);
    if (!d)
        return rc;
    auto *r = reinterpret_cast<snapctl_snapshot_request *>(rec.data());
    if (!d->snap)
        return SNAPCTL_E_NO_SNAPSHOT;
    note_frozen(*d, r->flag ? "cancel" : "complete");
    std::string copy = d->snap->copy;
    if (r->flag == 0) {
        // Completed: its content becomes the base of the next change log.
        d->snap->copy.clear();
        d->snap->release();
        if (!d->baseline.empty())
            unlink(d->baseline.c_str());
        d->baseline = copy;
    } else {
        d->snap->release();
    }
    d->snap.reset();
    d->incremental = false;
    d->chlog.clear();
    return 0;
}

int do_snapshot_get(std::vector<char> &rec) {
    int rc;
    Device *d = find(rec.data() + 8, rc);
    if (!d)
        return rc;
    if (!d->snap)
        return SNAPCTL_E_NO_SNAPSHOT;
    auto *r = reinterpret_cast<snapctl_snapshot_get_request *>(rec.data());
    memset(r->name, 0, sizeof r->name);
    snprintf(r->name, sizeof r->name, "loop%d", d->snap->nr);
    return 0;
}

int do_chlog(std::vector<char> &rec) {
    int rc;
    Device *d = find(rec.data() + 8, rc);
    if (!d)
        return rc;
    if (g_require_stores) {
        if (!d->stores[0].mapped)
            return SNAPCTL_E_NO_CHLOG;
        // One byte of change-log store per sector of the device.
        Fd devfd(open(d->path.c_str(), O_RDONLY | O_CLOEXEC));
        if (devfd && d->stores[0].sectors() * 512 < device_bytes(devfd.fd) / 512)
            return SNAPCTL_E_CHLOG_FULL;
    }
    auto *r = reinterpret_cast<snapctl_chlog_request *>(rec.data());
    const uint64_t room = (std::min<uint64_t>(r->hdr.size, rec.size()) - 152) / 16;
    if (r->count > room)
        return EINVAL;
    if (r->start == 0 || d->chlog.empty()) {
        rc = compute_chlog(*d);
        if (rc)
            return rc;
    }
    if (r->count == 0) {
        r->count = uint32_t(std::min<uint64_t>(d->chlog.size(), UINT32_MAX));
        return 0;
    }
    uint32_t n = 0;
    for (auto &e : d->chlog) {
        if (r->start != 0 && e.start <= r->start && !g_chlog_repeat)
            continue;
        if (n == r->count)
            break;
        r->entries[n++] = e;
    }
    r->count = n;
    return 0;
}

int do_store_map(std::vector<char> &rec) {
    int rc;
    Device *d = find(rec.data() + 8, rc);
    if (!d)
        return rc;
    auto *r = reinterpret_cast<snapctl_store_map_request *>(rec.data());
    if (r->kind > 2)
        return EINVAL;
    const uint64_t room = (std::min<uint64_t>(r->hdr.size, rec.size()) - 152) / 16;
    if (r->count > room)
        return EINVAL;
    Store &s = d->stores[r->kind];
    if (r->map_flags & SNAPCTL_MAP_FIRST) {
        if (s.mapped)
            return EEXIST;
        if (r->kind == SNAPCTL_STORE_DATA && r->store_param != SNAPCTL_DATA_STORE_PARAM)
            return EINVAL;
        s.pending.clear();
        s.in_series = true;
        s.param = r->store_param;
        s.series.clear();
    } else if (!(r->map_flags & SNAPCTL_MAP_CONT) || !s.in_series) {
        return EINVAL;
    }
    for (uint32_t i = 0; i < r->count; i++)
        s.pending.push_back(r->entries[i]);
    if (!s.series.empty())
        s.series += ',';
    s.series += std::to_string(r->map_flags);
    s.series += ':';
    s.series += std::to_string(r->count);
    if (r->map_flags & SNAPCTL_MAP_LAST) {
        s.in_series = false;
        s.last_series = s.series;
        uint64_t sectors = 0;
        for (auto &e : s.pending)
            sectors += e.length;
        if (r->kind == SNAPCTL_STORE_DATA && (sectors < 2048 || sectors % 8)) {
            s.pending.clear();
            return SNAPCTL_E_DATA_SIZE;
        }
        s.extents = std::move(s.pending);
        s.pending.clear();
        s.mapped = true;
        logf("%s: store %u mapped, %zu extents, %llu sectors, flags %u", d->path.c_str(), r->kind, s.extents.size(),
             (unsigned long long)sectors, r->map_flags);
    }
    return 0;
}

int do_store_unmap(std::vector<char> &rec) {
    int rc;
    Device *d = find(rec.data() + 8, rc);
    if (!d)
        return rc;
    if (d->snap)
        return SNAPCTL_E_IN_PROGRESS;
    Store &s = d->stores[SNAPCTL_STORE_DATA];
    if (!s.mapped)
        return SNAPCTL_E_NO_DATA;
    s = Store{};
    return 0;
}

int do_get_map(std::vector<char> &rec) {
    int rc;
    Device *d = find(rec.data() + 8, rc);
    if (!d)
        return rc;
    auto *r = reinterpret_cast<snapctl_get_map_request *>(rec.data());
    if (r->kind > 2)
        return EINVAL;
    const Store &s = d->stores[r->kind];
    const uint64_t room = (std::min<uint64_t>(r->hdr.size, rec.size()) - 152) / 16;
    r->count = uint32_t(s.extents.size());
    for (uint64_t i = 0; i < s.extents.size() && i < room; i++)
        r->entries[i] = s.extents[i];
    return 0;
}

int do_file_mark(std::vector<char> &rec) {
    int rc;
    Device *d = find(rec.data() + 8, rc);
    if (!d)
        return rc;
    auto *r = reinterpret_cast<snapctl_file_mark_request *>(rec.data());
    switch (r->phase) {
    case SNAPCTL_MARK_PHASE_BEGIN:
        if (d->marking)
            return EBUSY;
        d->marking = true;
        d->premarked = scan_marks(d->path);
        d->marked.clear();
        d->mark_result.clear();
        return 0;
    case SNAPCTL_MARK_PHASE_WRITTEN: {
        if (!d->marking)
            return EINVAL;
        const uint64_t s0 = part_start(d->path);
        d->mark_result.clear();
        for (uint64_t s : d->marked) {
            if (!d->mark_result.empty() && d->mark_result.back().start + d->mark_result.back().length == s + s0)
                d->mark_result.back().length++;
            else
                d->mark_result.push_back({s + s0, 1});
        }
        if (d->mark_result.empty()) {
            d->marking = false;
            return EIO; // nothing of the file reached the disk
        }
        r->count = uint32_t(d->mark_result.size());
        return 0;
    }
    case SNAPCTL_MARK_PHASE_FETCH: {
        if (!d->marking)
            return EINVAL;
        const uint64_t room = (std::min<uint64_t>(r->hdr.size, rec.size()) - 144) / 16;
        if (d->mark_result.size() > room)
            return EINVAL;
        for (size_t i = 0; i < d->mark_result.size(); i++)
            r->entries[i] = d->mark_result[i];
        r->count = uint32_t(d->mark_result.size());
        d->marking = false;
        return 0;
    }
    case SNAPCTL_MARK_PHASE_ABANDON:
        d->marking = false;
        d->marked.clear();
        d->mark_result.clear();
        return 0;
    default:
        return EINVAL;
    }
}

void mark_scan() {
    for (auto &[k, d] : g_devices) {
        if (!d->marking)
            continue;
        for (uint64_t s : scan_marks(d->path))
            if (!d->premarked.count(s))
                d->marked.insert(s);
    }
}

int do_dump(std::vector<char> &rec) {
    int rc;
    Device *d = find(rec.data() + 8, rc);
    if (!d)
        return rc;
    std::string log = g_state_dir + "/dump.log";
    FILE *f = fopen(log.c_str(), "ae");
    if (!f)
        return errno;
    fprintf(f, "device %s fs_type %u fs_flag %u flags 0x%x snapshot %s regions", d->path.c_str(), d->fs_type,
            d->fs_flag, d->flags(), d->snap ? ("loop" + std::to_string(d->snap->nr)).c_str() : "-");
    for (auto &r : d->regions)
        fprintf(f, " %llu+%llu", (unsigned long long)r.start, (unsigned long long)r.length);
    for (int k = 0; k < 3; k++)
        fprintf(f, " store%d %s %zu extents %llu sectors series [%s]", k, d->stores[k].mapped ? "mapped" : "unmapped",
                d->stores[k].extents.size(), (unsigned long long)d->stores[k].sectors(),
                d->stores[k].last_series.c_str());
    fprintf(f, " frozen [%s]", d->frozen.c_str());
    fputc('\n', f);
    fclose(f);
    return 0;
}

int do_restore(std::vector<char> &rec) {
    auto *r = reinterpret_cast<snapctl_restore_request *>(rec.data());
    std::string src, dst;
    int rc = canonical_block(r->hdr.device, src);
    if (rc)
        return rc;
    if ((rc = canonical_block(r->target, dst)))
        return rc;
    if (src == dst)
        return EINVAL;
    auto it = g_devices.find(dst);
    if (it != g_devices.end() && it->second->snap)
        return SNAPCTL_E_IN_PROGRESS;
    Fd in(open(src.c_str(), O_RDONLY | O_CLOEXEC));
    Fd out(open(dst.c_str(), O_WRONLY | O_CLOEXEC));
    if (!in || !out)
        return errno;
    const uint64_t size = std::min(device_bytes(in.fd), device_bytes(out.fd));
    std::vector<char> buf(1 << 20);
    for (uint64_t off = 0; off < size; off += buf.size()) {
        size_t n = size_t(std::min<uint64_t>(buf.size(), size - off));
        if (!pread_all(in.fd, buf.data(), n, off) || !pwrite_all(out.fd, buf.data(), n, off))
            return errno ? errno : EIO;
    }
    if (fsync(out.fd) != 0)
        return errno;
    logf("restored %s onto %s", src.c_str(), dst.c_str());
    return 0;
}

int do_restore_reset(std::vector<char> &rec) {
    std::string dst;
    return canonical_block(rec.data() + 8, dst);
}

int handle_ioctl(uint32_t command, std::vector<char> &rec) {
    if (rec.size() < 528)
        return EINVAL;
    auto *h = reinterpret_cast<snapctl_request_header *>(rec.data());
    if ((command & 0xFFFFFF00u) != BLKSNAP_IOC_BASE)
        return ENOTTY;
    if (h->version != SNAPCTL_IOCTL_VERSION)
        return SNAPCTL_E_VERSION;
    if (h->size < 528 || h->size > rec.size())
        return EINVAL;
    switch (command) {
    case BLKSNAP_IOC_ATTACH: return do_attach(rec);
    case BLKSNAP_IOC_DETACH: return do_detach(rec);
    case BLKSNAP_IOC_INFO: return do_info(rec);
    case BLKSNAP_IOC_LIST: return do_list(rec);
    case BLKSNAP_IOC_SNAPSHOT_START: return do_snapshot_start(rec);
    case BLKSNAP_IOC_SNAPSHOT_END: return do_snapshot_end(rec);
    case BLKSNAP_IOC_SNAPSHOT_GET: return do_snapshot_get(rec);
    case BLKSNAP_IOC_CHLOG: return do_chlog(rec);
    case BLKSNAP_IOC_STORE_MAP: return do_store_map(rec);
    case BLKSNAP_IOC_STORE_UNMAP: return do_store_unmap(rec);
    case BLKSNAP_IOC_FILE_MARK: return do_file_mark(rec);
    case BLKSNAP_IOC_STORE_GET_MAP: return do_get_map(rec);
    case BLKSNAP_IOC_DUMP: return do_dump(rec);
    case BLKSNAP_IOC_RESTORE: return do_restore(rec);
    case BLKSNAP_IOC_RESTORE_RESET: return do_restore_reset(rec);
    default: return ENOTTY;
    }
}

// Serves one message; false closes the connection.
bool serve(int fd) {
    vss::MsgHeader h;
    if (!recv_all(fd, &h, sizeof h) || h.magic != vss::kMagic || h.length > vss::kMaxRecord)
        return false;
    std::vector<char> rec(h.length);
    if (h.length && !recv_all(fd, rec.data(), h.length))
        return false;
    int result = 0;
    if (h.op == vss::OP_IOCTL)
        result = handle_ioctl(h.command, rec);
    else if (h.op == vss::OP_MARK_SCAN)
        mark_scan();
    else
        result = EINVAL;
    vss::ReplyHeader r{vss::kMagic, result, uint32_t(rec.size()), 0};
    return send_all(fd, &r, sizeof r) && (rec.empty() || send_all(fd, rec.data(), rec.size()));
}

void on_signal(int) { g_stop = 1; }

} // namespace

int main(int argc, char **argv) {
    std::string sock, pidfile;
    bool foreground = false;
    static const option opts[] = {{"socket", required_argument, nullptr, 's'},
                                  {"state-dir", required_argument, nullptr, 'd'},
                                  {"pidfile", required_argument, nullptr, 'p'},
                                  {"foreground", no_argument, nullptr, 'f'},
                                  {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "s:d:p:f", opts, nullptr)) != -1;) {
        switch (c) {
        case 's': sock = optarg; break;
        case 'd': g_state_dir = optarg; break;
        case 'p': pidfile = optarg; break;
        case 'f': foreground = true; break;
        default: return 2;
        }
    }
    if (sock.empty() || g_state_dir.empty()) {
        fprintf(stderr, "usage: vssd --socket PATH --state-dir DIR [--pidfile FILE] [--foreground]\n");
        return 2;
    }
    if (const char *e = getenv("VSS_LIST_EAGAIN"))
        g_list_eagain = atoi(e);
    if (const char *e = getenv("VSS_REQUIRE_STORES"))
        g_require_stores = atoi(e) != 0;
    if (const char *e = getenv("VSS_BLANK_SNAPSHOT"))
        g_blank_snapshot = atoi(e) != 0;
    if (const char *e = getenv("VSS_CHLOG_REPEAT"))
        g_chlog_repeat = atoi(e) != 0;
    mkdir(g_state_dir.c_str(), 0700);

    int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (lfd < 0 || sock.size() >= sizeof addr.sun_path) {
        fprintf(stderr, "vssd: bad socket path %s\n", sock.c_str());
        return 1;
    }
    strcpy(addr.sun_path, sock.c_str());
    std::string tmp = sock + ".new";
    unlink(tmp.c_str());
    sockaddr_un taddr = addr;
    if (tmp.size() >= sizeof taddr.sun_path) {
        fprintf(stderr, "vssd: bad socket path %s\n", sock.c_str());
        return 1;
    }
    strcpy(taddr.sun_path, tmp.c_str());
    // Bound under a temporary name and renamed, so the socket appears only once it listens.
    if (bind(lfd, reinterpret_cast<sockaddr *>(&taddr), sizeof taddr) != 0 || listen(lfd, 64) != 0) {
        fprintf(stderr, "vssd: cannot listen on %s: %s\n", tmp.c_str(), strerror(errno));
        return 1;
    }
    if (!foreground) {
        if (daemon(1, 1) != 0)
            return 1;
    } else {
        // Run by a test: go when the test goes, even when it is killed.
        const pid_t parent = getppid();
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            return 0;
    }
    if (!pidfile.empty()) {
        FILE *f = fopen(pidfile.c_str(), "we");
        if (f) {
            fprintf(f, "%d\n", int(getpid()));
            fclose(f);
        }
    }
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (rename(tmp.c_str(), sock.c_str()) != 0) {
        fprintf(stderr, "vssd: cannot publish %s: %s\n", sock.c_str(), strerror(errno));
        return 1;
    }

    std::vector<pollfd> fds{{lfd, POLLIN, 0}};
    while (!g_stop) {
        int n = poll(fds.data(), fds.size(), 500);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (size_t i = fds.size(); i-- > 1;) {
            if (!fds[i].revents)
                continue;
            if ((fds[i].revents & (POLLIN)) && serve(fds[i].fd))
                continue;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
                close(fds[i].fd);
                fds.erase(fds.begin() + long(i));
            }
        }
        if (fds[0].revents & POLLIN) {
            int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0)
                fds.push_back({c, POLLIN, 0});
        }
    }
    unlink(sock.c_str());
    for (size_t i = 1; i < fds.size(); i++)
        close(fds[i].fd);
    close(lfd);
    g_devices.clear(); // releases snapshot loop devices and copies
    if (!pidfile.empty())
        unlink(pidfile.c_str());
    return 0;
}
