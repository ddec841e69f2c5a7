// What a device holds: its size, sparse copies of it, loop devices over them,
// and the change log and marks computed from them.
#include "vssd.h"

#include <kx/io.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace vssd {

namespace {

// Together with the process id, this keeps the names of copies apart within the state directory.
unsigned g_copy_seq = 0;

std::string kernel_name(const std::string &path) {
    auto p = path.rfind('/');
    return p == std::string::npos ? path : path.substr(p + 1);
}

// Reads at most 4095 bytes and returns false only when the file cannot be opened; an empty file
// gives true and an empty string.
bool read_sys(const std::string &path, std::string &out) {
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return false;
    char buf[4096];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    // sysfs values end in a newline. Left in place, it would make the offset differ from "0" and
    // the backing path name no file.
    while (n && (buf[n - 1] == '\n' || buf[n - 1] == ' '))
        buf[--n] = 0;
    out = buf;
    return true;
}

// Where the current content of a device can be read: the backing file of a
// loop device (sparse, so holes can be skipped), else the device itself.
Fd open_source(const std::string &dev, bool &sparse) {
    sparse = false;
    const std::string name = kernel_name(dev);
    std::string backing, offset;
    // The backing file can replace the device only at offset 0, where a position means the same
    // byte in both. A partition has no entry directly under /sys/block, so it is read through its
    // own node.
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
    // Without hole information the whole device is one range, and callers find the zero blocks by
    // reading.
    if (!sparse) {
        r.push_back({0, size});
        return r;
    }
    off_t pos = 0;
    while (uint64_t(pos) < size) {
        // SEEK_DATA fails once no data follows pos, which ends the list. With size 16384 and data
        // only in the second block, the result is the single range 4096 to 8192.
        off_t d = lseek(fd, pos, SEEK_DATA);
        if (d < 0 || uint64_t(d) >= size)
            break;
        off_t h = lseek(fd, d, SEEK_HOLE);
        // The file may reach beyond size, so the end of a range is clipped to it.
        if (h < 0 || uint64_t(h) > size)
            h = off_t(size);
        r.push_back({uint64_t(d), uint64_t(h)});
        pos = h;
    }
    return r;
}

bool all_zero(const char *p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i])
            return false;
    return true;
}

// Blocks (4096 bytes) whose content differs between two readers of the same size.
std::vector<snapctl_chlog_extent> diff_blocks(int a, bool a_sparse, int b, bool b_sparse, uint64_t size) {
    // A negative a stands for a base that is all zeros. The ranges of both sides are joined,
    // because a block with data on either side may differ, while a hole in both reads as zeros in
    // both.
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    if (a >= 0)
        for (auto r : data_ranges(a, size, a_sparse))
            ranges.push_back(r);
    for (auto r : data_ranges(b, size, b_sparse))
        ranges.push_back(r);
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<uint64_t, uint64_t>> merged;
    for (auto r : ranges) {
        // Starts are rounded down to a block before merging, so that no block is compared and
        // listed twice. For example, 0 to 5000 and 4608 to 9000 become 0 to 9000, since 4608
        // rounds down to 4096.
        r.first -= r.first % kBlock;
        if (!merged.empty() && r.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, r.second);
        else
            merged.push_back(r);
    }
    std::vector<snapctl_chlog_extent> out;
    std::vector<char> ba(1 << 20), bb(1 << 20);
    // An extent starts at a 512-byte sector but its length counts 4096-byte blocks, hence the
    // factor 8. Blocks 2, 3 and 7 give start 16 with length 2, then start 56 with length 1. Blocks
    // must arrive in rising order for neighbours to join.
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
                // The last block of a range may be partial, so only the bytes that were read are
                // compared.
                size_t m = std::min<size_t>(kBlock, n - i);
                bool changed = a >= 0 ? memcmp(ba.data() + i, bb.data() + i, m) != 0 : !all_zero(bb.data() + i, m);
                if (changed)
                    add((off + i) / kBlock);
            }
        }
    }
    return out;
}

} // namespace

// Returns 0 when the size cannot be read, so callers cannot tell that from an empty device.
uint64_t device_bytes(int fd) {
    uint64_t b = 0;
    if (ioctl(fd, BLKGETSIZE64, &b) != 0)
        return 0;
    return b;
}

// The start is in sectors of 512 bytes. A whole disk has no such attribute and gives 0.
uint64_t part_start(const std::string &dev) {
    std::string v;
    if (read_sys("/sys/class/block/" + kernel_name(dev) + "/start", v))
        return strtoull(v.c_str(), nullptr, 10);
    return 0;
}

bool pread_all(int fd, void *buf, size_t n, uint64_t off) {
    ssize_t got = kx::pread_full(fd, buf, n, off_t(off));
    if (got < 0)
        return false;
    // A read that ends early is filled up with zeros and counts as success, so a file shorter than
    // the device compares as if zeros followed it.
    memset(static_cast<char *>(buf) + got, 0, n - size_t(got));
    return true;
}

bool pwrite_all(int fd, const void *buf, size_t n, uint64_t off) { return kx::pwrite_full(fd, buf, n, off_t(off)) >= 0; }

int copy_device(const std::string &dev, std::string &out) {
    Fd devfd(open(dev.c_str(), O_RDONLY | O_CLOEXEC));
    if (!devfd)
        return errno;
    fsync(devfd.get()); // writes still in the device's page cache
    const uint64_t size = device_bytes(devfd.get());
    bool sparse = false;
    // Opened after the fsync, because a backing file shows writes to the device only once they
    // have left the device's page cache.
    Fd src = open_source(dev, sparse);
    if (!src)
        return errno;
    char name[64];
    snprintf(name, sizeof name, "/copy-%d-%u.img", int(getpid()), ++g_copy_seq);
    // Set before the file exists, so after a later error it may name a partial copy.
    out = g_state_dir + name;
    Fd dst(open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!dst)
        return errno;
    // The copy gets its full length as one hole, so only data has to be written.
    if (ftruncate(dst.get(), off_t(size)) != 0)
        return errno;
    std::vector<char> buf(1 << 20);
    for (auto [b, e] : data_ranges(src.get(), size, sparse)) {
        // Lets the kernel copy between the two files. If that fails or stops early, the loop below
        // copies the whole range again from its start; what was already copied is the same data.
        if (sparse) {
            loff_t in = loff_t(b), o = loff_t(b);
            uint64_t left = e - b;
            bool ok = true;
            while (left) {
                ssize_t n = copy_file_range(src.get(), &in, dst.get(), &o, left, 0);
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
            if (!pread_all(src.get(), buf.data(), n, off))
                return errno ? errno : EIO;
            for (size_t i = 0; i < n; i += kBlock) {
                size_t m = std::min<size_t>(kBlock, n - i);
                // Blocks of zeros are skipped and stay holes, so the copy is sparse even when the
                // source gave no hole information.
                if (!all_zero(buf.data() + i, m) && !pwrite_all(dst.get(), buf.data() + i, m, off + i))
                    return errno ? errno : EIO;
            }
        }
    }
    if (fsync(dst.get()) != 0)
        return errno;
    return 0;
}

int loop_attach(const std::string &file, LoopDev &ld) {
    Fd ctl(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!ctl)
        return errno;
    Fd backing(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!backing)
        return errno;
    // LOOP_CTL_GET_FREE names a free device but does not reserve it. If another process configures
    // it first, LOOP_CONFIGURE fails with EBUSY and a new number is asked for, up to 20 times with
    // 10 ms between.
    for (int attempt = 0; attempt < 20; attempt++) {
        int nr = ioctl(ctl.get(), LOOP_CTL_GET_FREE);
        if (nr < 0)
            return errno;
        char path[64];
        snprintf(path, sizeof path, "/dev/loop%d", nr);
        struct stat st;
        // The node may be missing where nothing creates device nodes; 7 is the major number of
        // loop devices.
        if (stat(path, &st) != 0)
            mknod(path, S_IFBLK | 0660, makedev(7, nr));
        Fd lfd(open(path, O_RDONLY | O_CLOEXEC));
        if (!lfd)
            return errno;
        loop_config cfg{};
        cfg.fd = uint32_t(backing.get());
        // With autoclear the kernel detaches the device when its last descriptor closes, so ld.fd
        // must stay open as long as the device is needed. The backing descriptor may close, since
        // the kernel keeps its own reference to the file.
        cfg.info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR;
        if (ioctl(lfd.get(), LOOP_CONFIGURE, &cfg) == 0) {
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

int compute_chlog(Device &d) {
    Fd devfd(open(d.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!devfd)
        return errno;
    fsync(devfd.get());
    const uint64_t size = device_bytes(devfd.get());
    Fd base, cur;
    bool cur_sparse = true;
    // Without a baseline, base stays empty and the log lists the blocks that are not zero.
    if (!d.baseline.empty()) {
        base = Fd(open(d.baseline.c_str(), O_RDONLY | O_CLOEXEC));
        if (!base)
            return errno;
    }
    // With a snapshot the frozen copy is compared, not the live device. The copy is a sparse file,
    // so cur_sparse keeps its initial true.
    if (d.snap)
        cur = Fd(open(d.snap->copy.c_str(), O_RDONLY | O_CLOEXEC));
    else
        cur = open_source(d.path, cur_sparse);
    if (!cur)
        return errno;
    // Replaced only here, so an earlier error leaves the previous log in place.
    d.chlog = diff_blocks(base.get(), true, cur.get(), cur_sparse, size);
    return 0;
}

// Returns the numbers of the 512-byte sectors that begin with the mark. An empty set can also mean
// that the device could not be read.
std::set<uint64_t> scan_marks(const std::string &dev) {
    std::set<uint64_t> found;
    Fd devfd(open(dev.c_str(), O_RDONLY | O_CLOEXEC));
    if (!devfd)
        return found;
    fsync(devfd.get());
    const uint64_t size = device_bytes(devfd.get());
    bool sparse = false;
    Fd src = open_source(dev, sparse);
    Fd direct;
    if (!sparse) {
        // Past the page cache: the file system wrote below it.
        direct = Fd(open(dev.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC));
        // If the direct open fails, the buffered source stays in use.
        if (direct)
            src = std::move(direct);
    }
    if (!src)
        return found;
    void *mem = nullptr;
    const size_t bs = 1 << 20;
    // O_DIRECT needs an aligned buffer, and aligned offsets and lengths too, which is why b is
    // rounded down and want is rounded up to 512 below.
    if (posix_memalign(&mem, 4096, bs) != 0)
        return found;
    char *buf = static_cast<char *>(mem);
    for (auto [b, e] : data_ranges(src.get(), size, sparse)) {
        b -= b % 512;
        for (uint64_t off = b; off < e; off += bs) {
            size_t n = size_t(std::min<uint64_t>(bs, e - off));
            // For example, n = 1000 reads 1024 bytes; the scan below still starts no sector at or
            // beyond n.
            size_t want = (n + 511) & ~size_t(511);
            ssize_t r = pread(src.get(), buf, want, off_t(off));
            if (r <= 0)
                break;
            for (size_t i = 0; i + 8 <= size_t(r) && i < n; i += 512) {
                uint32_t w[2];
                memcpy(w, buf + i, 8);
                // The sector number is absolute: offset 1048576 plus i = 1024 gives 2050.
                if (w[0] == SNAPCTL_MARK_WORD0 && w[1] == SNAPCTL_MARK_WORD1)
                    found.insert((off + i) / 512);
            }
        }
    }
    free(mem);
    return found;
}

} // namespace vssd
