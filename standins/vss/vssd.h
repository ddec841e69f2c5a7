#pragma once
// The daemon's model of the module: settings, the attached devices with their
// stores and snapshots, and the helpers the request handlers share.
#include <snapctl.h>

#include <kx/fd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace vssd {

constexpr uint64_t kBlock = 4096;

// Settings, from the command line and the environment.
extern std::string g_state_dir;
extern int g_list_eagain;
extern bool g_require_stores;
extern bool g_blank_snapshot;
extern bool g_chlog_repeat;

void logf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

using Fd = kx::unique_fd;

// ---- device content: sizes, copies, loop devices ------------------------------

uint64_t device_bytes(int fd);
uint64_t part_start(const std::string &dev);
// Reads past the end of FD read as zeros.
bool pread_all(int fd, void *buf, size_t n, uint64_t off);
bool pwrite_all(int fd, const void *buf, size_t n, uint64_t off);
// Sparse copy of the device's current content into a new file of the state dir.
int copy_device(const std::string &dev, std::string &out);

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
            ioctl(fd.get(), LOOP_CLR_FD, 0);
            fd.reset();
        }
        if (!copy.empty())
            unlink(copy.c_str());
        copy.clear();
        nr = -1;
    }
};

int loop_attach(const std::string &file, LoopDev &ld);

// ---- attached devices ---------------------------------------------------------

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

extern std::map<std::string, std::unique_ptr<Device>> g_devices;

// Canonical path of a block device, or an error.
int canonical_block(const char *p, std::string &out);
Device *find(const char *p, int &rc);
void fill_info(const Device &d, char *names /* four char[128] */, uint32_t *flags);
// Blocks that differ from the baseline copy, into the device's change log cache.
int compute_chlog(Device &d);
// Sectors of the device that begin with the mark pattern.
std::set<uint64_t> scan_marks(const std::string &dev);

// ---- mounted file systems -------------------------------------------------------

// The module takes its snapshot with the device's file system quiesced, whatever
// the library did: freezes the mounted file system for the lifetime of the object
// and thaws it again, unless it was frozen already (by the library).
class FrozenForCopy {
public:
    explicit FrozenForCopy(const std::string &dev);
    ~FrozenForCopy();
    FrozenForCopy(const FrozenForCopy &) = delete;
    FrozenForCopy &operator=(const FrozenForCopy &) = delete;

private:
    Fd fd_;
};

// Records whether the file system is frozen right now, for request OP.
void note_frozen(Device &d, const char *op);

// ---- requests -------------------------------------------------------------------

// Serves one message; false closes the connection.
bool serve(int fd);

} // namespace vssd
