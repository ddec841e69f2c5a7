// The mounted file system of a device: where it is, whether it is frozen, and the
// freeze the module holds while it copies.
#include "vssd.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace vssd {

namespace {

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
    if (ioctl(fd.get(), FIFREEZE, &one) == 0) {
        ioctl(fd.get(), FITHAW, &one);
        return "no";
    }
    return errno == EBUSY ? "yes" : "?";
}

} // namespace

FrozenForCopy::FrozenForCopy(const std::string &dev) {
    const std::string mnt = mount_point(dev);
    if (mnt.empty())
        return;
    Fd fd(open(mnt.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return;
    // The copy is written into the state dir: never freeze the file system it lives on.
    struct stat fs, sd;
    if (fstat(fd.get(), &fs) == 0 && stat(g_state_dir.c_str(), &sd) == 0 && fs.st_dev == sd.st_dev) {
        logf("not freezing %s: it holds the state dir %s", mnt.c_str(), g_state_dir.c_str());
        return;
    }
    int one = 1;
    if (ioctl(fd.get(), FIFREEZE, &one) == 0)
        fd_ = std::move(fd);
    else if (errno != EBUSY)
        logf("cannot freeze %s for the snapshot of %s: %s", mnt.c_str(), dev.c_str(), strerror(errno));
}

FrozenForCopy::~FrozenForCopy() {
    if (fd_) {
        int one = 1;
        ioctl(fd_.get(), FITHAW, &one);
    }
}

void note_frozen(Device &d, const char *op) {
    if (!d.frozen.empty())
        d.frozen += ",";
    d.frozen += std::string(op) + "=" + frozen_state(d.path);
}

} // namespace vssd
