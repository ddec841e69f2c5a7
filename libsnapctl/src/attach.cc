// Attaching devices to the module and reading back their state.
#include "internal.h"

#include <kx/open.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <blkid/blkid.h>
#include <fcntl.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <kx/io.h>

namespace {
constexpr int kListRounds = 5;               // list calls repeated while the list keeps changing
constexpr uint32_t kListAsk = 0xFFFFFFFFu;   // count field of every list request
// Keeps the largest list record small enough for its 32-bit size field: 12 + 65535 * 516 =
// 33816072 bytes.
constexpr uint32_t kListClaimMax = 65535;    // the most entries a list answer is believed to hold

// XFS superblock fields (big-endian), at byte offsets of the device's first sector.
constexpr size_t kXfsLogStart = 48;   // u64 sb_logstart
constexpr size_t kXfsAgBlocks = 84;   // u32 sb_agblocks
constexpr size_t kXfsLogBlocks = 96;  // u32 sb_logblocks
constexpr size_t kXfsVersion = 100;   // u16 sb_versionnum, version in the low 4 bits
constexpr size_t kXfsBlockLog = 120;  // u8 sb_blocklog
constexpr size_t kXfsAgBlkLog = 124;  // u8 sb_agblklog

// Attach regions, in sectors: the first 4 KiB of most file systems, the Btrfs
// superblock at 64 KiB, and the first 8 KiB of an XFS whose superblock cannot be read.
constexpr snapctl_extent kFirstBlock{0, 8};
// 65536 / 512 = sector 128 of the partition, so a partition starting at sector 2048 gets its
// region at 2176.
constexpr uint64_t kBtrfsSuperSector = SNAPCTL_BTRFS_SUPER_OFFSET / 512;
constexpr uint64_t kXfsFallbackSectors = 16;
} // namespace

// Returns the blkid type name as a heap string the caller must free, or NULL when DEVICE is null,
// cannot be probed, or gives no single clear result (the safe probe also refuses conflicting
// signatures).
char *snapctl_fs_type(const char *device) {
    if (!device)
        return nullptr;
    // A fresh probe of the device itself: a cache could hold what it was before.
    std::unique_ptr<blkid_struct_probe, decltype(&blkid_free_probe)> pr(blkid_new_probe_from_filename(device),
                                                                      blkid_free_probe);
    if (!pr)
        return nullptr;
    const char *value = nullptr;
    // The value belongs to the probe, which is released on return, so it has to be copied here.
    if (blkid_do_safeprobe(pr.get()) == 0 && blkid_probe_lookup_value(pr.get(), "TYPE", &value, nullptr) == 0 && value)
        return strdup(value);
    return nullptr;
}

// Maps the probed name to the SNAPCTL_FS_* number the module receives. A failed probe and a type
// outside the table both give SNAPCTL_FS_UNKNOWN, which snapctl_attach refuses with EINVAL.
// Supporting another type here also means checking which region snapctl_attach_regions picks for
// it.
uint32_t snapctl_fs_code(const char *device) {
    snapctl_owned<char> type(snapctl_fs_type(device));
    if (!type)
        return SNAPCTL_FS_UNKNOWN;
    static const struct {
        const char *name;
        uint32_t code;
    } table[] = {{"ext2", SNAPCTL_FS_EXT2}, {"ext3", SNAPCTL_FS_EXT3},   {"ext4", SNAPCTL_FS_EXT4},
                 {"xfs", SNAPCTL_FS_XFS},   {"btrfs", SNAPCTL_FS_BTRFS}, {"vfat", SNAPCTL_FS_VFAT},
                 {"unknown", SNAPCTL_FS_UNKNOWN}};
    for (const auto &t : table)
        if (strcmp(type.get(), t.name) == 0)
            return t.code;
    return SNAPCTL_FS_UNKNOWN;
}

// Region starts count from the beginning of the whole disk, so this offset is added to every
// partition-relative sector. A result of 0 is ambiguous: it is the true start of a whole disk as
// well as the answer when both queries fail.
KX_EXPORT uint64_t snapctl_get_part_start(const char *device) {
    if (!device)
        return 0;
    struct hd_geometry geo;
    memset(&geo, 0, sizeof geo);
    if (snapctl_device_ioctl(device, HDIO_GETGEO, &geo) == 0)
        return geo.start;
    uint64_t start = 0;
    if (snapctl_sysfs_field(device, "start", &start, nullptr) == 0)
        return start;
    return 0;
}

// The casts come before the shifts because a byte promotes to signed int, where a value of 128 or
// more shifted by 24 would not fit.
static uint32_t be32(const uint8_t *p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
static uint64_t be64(const uint8_t *p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }

// Returns the low four bits of the big-endian version field, for example bytes B4 A5 give 5.
// Failure returns 0 with the reason in ERR, so the caller needs ERR to tell a failed read from a
// version number.
uint32_t snapctl_xfs_sb_version(const char *device, snapctl_error *err) {
    kx::unique_fd fd = kx::open_file(device, O_RDONLY);
    if (!fd) {
        int e = errno;
        snapctl_error_set(err, SNAPCTL_CODE(e), "failed to open xfs journal (open, %s): %s", device, strerror(e));
        return 0;
    }
    // Zero-filled so that a read ending before the magic is complete fails the comparison below
    // instead of testing stray stack bytes.
    uint8_t sb[kXfsVersion + 4] = {};
    ssize_t n = snapctl_pread_now(fd.get(), sb, sizeof sb, 0);
    // Saved at once, since later calls may overwrite errno.
    int e = errno;
    if (n < 0) {
        snapctl_error_set(err, SNAPCTL_CODE(e), "failed to read xfs journal (read, %s): %s", device, strerror(e));
        return 0;
    }
    if (memcmp(sb, "XFSB", 4) != 0) {
        snapctl_error_set(err, SNAPCTL_CODE_CORRUPT, "xfs  magic number mismatched on device %s", device);
        return 0;
    }
    return ((uint32_t(sb[kXfsVersion]) << 8) | sb[kXfsVersion + 1]) & 0xF;
}

// Works out the sector range sent with the attach request and returns how many regions there are,
// 0 or 1. With REGIONS null it only counts and records no error, which lets snapctl_attach size
// its record before a second call fills it. An XFS superblock that cannot be used still yields one
// region, the 16-sector fallback.
uint32_t snapctl_attach_regions(const char *device, uint32_t fs_code, snapctl_extent *regions, snapctl_error *err) {
    const uint64_t s = snapctl_get_part_start(device);
    snapctl_extent r{s + kFirstBlock.start, kFirstBlock.length};
    if (fs_code == SNAPCTL_FS_BTRFS) {
        r = {s + kBtrfsSuperSector, kFirstBlock.length};
    } else if (fs_code == SNAPCTL_FS_XFS) {
        uint8_t sb[kXfsAgBlkLog + 4] = {};
        kx::unique_fd fd = kx::open_file(device, O_RDONLY);
        bool ok = false;
        if (!fd) {
            int e = errno;
            if (regions)
                snapctl_error_set(err, SNAPCTL_CODE(e), "failed to map xfs journal (open, %s): %s", device,
                                  strerror(e));
        } else {
            ssize_t n = snapctl_pread_now(fd.get(), sb, sizeof sb, 0);
            int e = errno;
            // A short read counts as a failure too, reported as EIO because errno is not set for
            // it; the fields used below reach up to byte 124.
            if (n != static_cast<ssize_t>(sizeof sb)) {
                if (regions)
                    snapctl_error_set(err, SNAPCTL_CODE(n < 0 ? e : EIO), "failed to map xfs journal (read, %s): %s",
                                      device, strerror(n < 0 ? e : EIO));
            } else if (memcmp(sb, "XFSB", 4) != 0) {
                if (regions)
                    snapctl_error_set(err, SNAPCTL_CODE_CORRUPT, "failed to map xfs journal: magic number mismatched on device %s",
                                      device);
            } else {
                ok = true;
            }
        }
        if (!ok) {
            r = {s, kXfsFallbackSectors};
        } else {
            // An XFS block number holds the allocation group in its high bits and the block within
            // the group in the low agblklog bits. A log start of 0 means the log is on another
            // device, so there is no region here to report.
            const uint64_t logstart = be64(sb + kXfsLogStart);
            const uint64_t agblocks = be32(sb + kXfsAgBlocks);
            const uint64_t logblocks = be32(sb + kXfsLogBlocks);
            const unsigned blocklog = sb[kXfsBlockLog];
            const unsigned agblklog = sb[kXfsAgBlkLog];
            // Hostile superblocks must not drive undefined shifts.
            if (logstart == 0)
                return 0;
            // With these limits the shift from blocks to 512-byte sectors stays between 0 and 7,
            // and the group shift stays below the 64-bit width.
            if (blocklog < 9 || blocklog > 16 || agblklog > 63) {
                r = {s, kXfsFallbackSectors};
            } else {
                // The group size need not be a power of two, so the number is split and rebuilt
                // linearly. With agblklog 16, agblocks 50000 and logstart 131080, the group is 2
                // and the offset 8, giving block 100008; at blocklog 12 that is sector 800064 of
                // the partition.
                const uint64_t agno = logstart >> agblklog;
                const uint64_t agbno = logstart & ((uint64_t(1) << agblklog) - 1);
                r.start = s + ((agno * agblocks + agbno) << (blocklog - 9));
                r.length = logblocks << (blocklog - 9);
            }
        }
    }
    if (regions)
        regions[0] = r;
    return 1;
}

// Gives the fs_flag byte of the attach request: 1 for a Btrfs mounted read-write, 2 for XFS
// version 5, otherwise 0. A Btrfs without a mount entry gets 0 without an error.
uint8_t snapctl_fs_flag(const char *device, uint32_t fs_code, snapctl_error *err) {
    snapctl_error_clear(err);
    if (fs_code == SNAPCTL_FS_BTRFS) {
        char mnt[4096], opts[4096];
        if (snapctl_mount_search(device, mnt, sizeof mnt, opts, sizeof opts) != 0)
            return 0;
        // Whole options only: "rw" at the start or after a comma, ending at a comma.
        for (char *save = nullptr, *tok = strtok_r(opts, ",", &save); tok; tok = strtok_r(nullptr, ",", &save))
            if (strcmp(tok, "rw") == 0)
                return SNAPCTL_FSFLAG_BTRFS_RW;
        return 0;
    }
    if (fs_code == SNAPCTL_FS_XFS) {
        // Version 0 is also the failure result, so the error code is checked before the version is
        // compared.
        uint32_t v = snapctl_xfs_sb_version(device, err);
        if (err && err->code)
            return 0;
        return v == 5 ? SNAPCTL_FSFLAG_XFS_V5 : 0;
    }
    return 0;
}

KX_EXPORT uint32_t snapctl_attach(const char *device, snapctl_error *err) {
    snapctl_error_clear(err);
    uint32_t rc = snapctl_path_check(device, err);
    if (rc)
        return rc;
    const uint32_t fs = snapctl_fs_code(device);
    if (fs == SNAPCTL_FS_UNKNOWN)
        return snapctl_error_set(err, EINVAL, "ERROR: Unsupported filesystem on device %s", device);
    // Counting pass: the record ends in a flexible array, so its size depends on the result, 152 +
    // 16 = 168 bytes for one region.
    const uint32_t n = snapctl_attach_regions(device, fs, nullptr, nullptr);
    const size_t size = offsetof(snapctl_attach_request, regions) + sizeof(snapctl_extent) * n;
    auto req = snapctl_request<snapctl_attach_request>(size, device);
    if (!req)
        return snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Insufficient memory to attach %s", device);
    req->fs_type = fs;
    if (n)
        snapctl_attach_regions(device, fs, req->regions, nullptr);
    req->region_count = n;
    // Clears ERR and then records an XFS read failure there. The region calls above pass no ERR,
    // so this is the step that reports such a failure.
    req->fs_flag = snapctl_fs_flag(device, fs, err);
    // An XFS superblock that cannot be read leaves its error: nothing is sent.
    if (err && err->code)
        return err->code;
    return snapctl_ioctl(BLKSNAP_IOC_ATTACH, req.get(), device, err);
}

KX_EXPORT uint32_t snapctl_detach(const char *device, snapctl_error *err) {
    return snapctl_header_request(BLKSNAP_IOC_DETACH, device, "detach", err);
}

// The four names (at most 127 bytes each, so they stay terminated) and the flags.
template <typename From> void copy_device_fields(snapctl_device_info &to, const From &from) {
    // The last byte of each name is left untouched, so termination relies on the destination being
    // zeroed beforehand; both callers get theirs from calloc.
    memcpy(to.filesystem, from.filesystem, sizeof to.filesystem - 1);
    memcpy(to.device, from.device, sizeof to.device - 1);
    memcpy(to.snapshot, from.snapshot, sizeof to.snapshot - 1);
    memcpy(to.spare, from.spare, sizeof to.spare - 1);
    to.flags = from.flags;
}

KX_EXPORT snapctl_device_info *snapctl_device_info_get(const char *device, snapctl_error *err) {
    snapctl_error_clear(err);
    auto req = snapctl_calloc<snapctl_info_request>(SNAPCTL_REQUEST_SIZE);
    if (!req) {
        snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Failed to allocate memory for device ioctl");
        return nullptr;
    }
    if (snapctl_path_check(device, err) != 0)
        return nullptr;
    snapctl_ioctl_init(req.get());
    // Must follow snapctl_ioctl_init, which zeroes the whole 528-byte record and would wipe the
    // name; those zeros also terminate a name cut at 127 bytes.
    strncpy(req->filesystem, device, sizeof req->filesystem - 1);
    if (snapctl_ioctl(BLKSNAP_IOC_INFO, req.get(), device, err) != 0)
        return nullptr;
    auto *info = static_cast<snapctl_device_info *>(calloc(1, sizeof(snapctl_device_info)));
    if (!info) {
        snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Failed to allocate memory for device info");
        return nullptr;
    }
    copy_device_fields(*info, *req);
    return info;
}

KX_EXPORT void snapctl_device_info_free(snapctl_device_info *info) { free(info); }

// Asks twice per round: once with the smallest record to learn the count, then with a record large
// enough for that many entries. If the module answers EAGAIN to the second call, the round starts
// over with a fresh count.
KX_EXPORT snapctl_device_list *snapctl_device_list_get(snapctl_error *err) {
    snapctl_error local;
    if (!err)
        err = &local;
    snapctl_error_clear(err);
    auto req = snapctl_calloc<snapctl_list_request>(SNAPCTL_REQUEST_SIZE);
    if (!req) {
        snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Failed to allocate memory for bsi");
        return nullptr;
    }
    // Capacity of the record, kept across rounds: it grows when a larger list is announced and is
    // never shrunk.
    size_t cur = SNAPCTL_REQUEST_SIZE;
    uint32_t count = 0;
    bool done = false;
    for (int round = 0; round < kListRounds && !done; round++) {
        // The first call of a round learns the count with the smallest record.
        snapctl_ioctl_init(req.get());
        req->count = kListAsk;
        if (snapctl_ioctl(BLKSNAP_IOC_LIST, req.get(), nullptr, err) != 0)
            return nullptr;
        count = req->count;
        if (count == 0)
            return nullptr;
        // Bound what the module claims so the size cannot overflow.
        if (count > kListClaimMax)
            count = kListClaimMax;
        // One entry fits the minimal record exactly, 12 + 516 = 528 bytes; two need 1044.
        size_t want = offsetof(snapctl_list_request, entries) + sizeof(snapctl_list_entry) * count;
        if (want < SNAPCTL_REQUEST_SIZE)
            want = SNAPCTL_REQUEST_SIZE;
        if (want > cur) {
            uint32_t rc = snapctl_request_resize(req, cur, want, err);
            if (rc) {
                snapctl_error_set(err, rc, "ERROR: Failed to allocate memory for ioctl device list");
                return nullptr;
            }
            cur = want;
        }
        // snapctl_ioctl_init set the size to 528, so the real length has to be put in before the
        // second call.
        req->size = static_cast<uint32_t>(want);
        req->count = kListAsk;
        uint32_t rc = snapctl_ioctl(BLKSNAP_IOC_LIST, req.get(), nullptr, err);
        if (rc == 0) {
            // The module answers with what it returned; never read beyond what fits.
            if (req->count < count)
                count = req->count;
            done = true;
        } else if (rc != EAGAIN) {
            snapctl_error_set(err, rc, "ERROR: Failed to perform ioctl");
            return nullptr;
        }
    }
    if (!done)
        return nullptr; // every round ended in EAGAIN: the record keeps code 11
    // An earlier round may have left its EAGAIN in ERR, since snapctl_ioctl does not clear it.
    snapctl_error_clear(err);
    // Without the cap, 300 devices would be stored as a count of 44; with it the first 255 are
    // returned.
    if (count > UINT8_MAX)
        count = UINT8_MAX; // the list's count is one byte
    auto *list = static_cast<snapctl_device_list *>(
        calloc(1, offsetof(snapctl_device_list, entries) + sizeof(snapctl_device_info) * count));
    if (!list) {
        snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Failed to allocate memory for outgoing device list");
        return nullptr;
    }
    list->count = static_cast<uint8_t>(count);
    for (uint32_t i = 0; i < count; i++)
        copy_device_fields(list->entries[i], req->entries[i]);
    return list;
}

// The entries lie inline behind the count in one allocation, so a single free releases them all.
KX_EXPORT void snapctl_device_list_free(snapctl_device_list *list) { free(list); }
