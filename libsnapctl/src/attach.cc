// Attaching devices to the module and reading back their state.
#include "internal.h"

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

char *snapctl_fs_type(const char *device) {
    if (!device)
        return nullptr;
    // A fresh probe of the device itself: a cache could hold what it was before.
    blkid_probe pr = blkid_new_probe_from_filename(device);
    if (!pr)
        return nullptr;
    char *type = nullptr;
    const char *value = nullptr;
    if (blkid_do_safeprobe(pr) == 0 && blkid_probe_lookup_value(pr, "TYPE", &value, nullptr) == 0 && value)
        type = strdup(value);
    blkid_free_probe(pr);
    return type;
}

uint32_t snapctl_fs_code(const char *device) {
    char *type = snapctl_fs_type(device);
    if (!type)
        return SNAPCTL_FS_UNKNOWN;
    static const struct {
        const char *name;
        uint32_t code;
    } table[] = {{"ext2", SNAPCTL_FS_EXT2}, {"ext3", SNAPCTL_FS_EXT3},   {"ext4", SNAPCTL_FS_EXT4},
                 {"xfs", SNAPCTL_FS_XFS},   {"btrfs", SNAPCTL_FS_BTRFS}, {"vfat", SNAPCTL_FS_VFAT},
                 {"unknown", SNAPCTL_FS_UNKNOWN}};
    uint32_t code = SNAPCTL_FS_UNKNOWN;
    for (const auto &t : table) {
        if (strcmp(type, t.name) == 0) {
            code = t.code;
            break;
        }
    }
    free(type);
    return code;
}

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

static uint32_t be32(const uint8_t *p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
static uint64_t be64(const uint8_t *p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }

uint32_t snapctl_xfs_sb_version(const char *device, snapctl_error *err) {
    int fd = open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        snapctl_error_set(err, SNAPCTL_CODE(e), "failed to open xfs journal (open, %s): %s", device, strerror(e));
        return 0;
    }
    uint8_t sb[104] = {};
    ssize_t n = kx::read_full(fd, sb, sizeof sb);
    int e = errno;
    close(fd);
    if (n < 0) {
        snapctl_error_set(err, SNAPCTL_CODE(e), "failed to read xfs journal (read, %s): %s", device, strerror(e));
        return 0;
    }
    if (memcmp(sb, "XFSB", 4) != 0) {
        snapctl_error_set(err, 9, "xfs  magic number mismatched on device %s", device);
        return 0;
    }
    return ((uint32_t(sb[100]) << 8) | sb[101]) & 0xF;
}

uint32_t snapctl_attach_regions(const char *device, uint32_t fs_code, snapctl_extent *regions, snapctl_error *err) {
    const uint64_t s = snapctl_get_part_start(device);
    snapctl_extent r{s, 8};
    if (fs_code == SNAPCTL_FS_BTRFS) {
        r = {s + 128, 8};
    } else if (fs_code == SNAPCTL_FS_XFS) {
        uint8_t sb[128] = {};
        int fd = open(device, O_RDONLY | O_CLOEXEC);
        bool ok = false;
        if (fd < 0) {
            int e = errno;
            if (regions)
                snapctl_error_set(err, SNAPCTL_CODE(e), "failed to map xfs journal (open, %s): %s", device,
                                  strerror(e));
        } else {
            ssize_t n = kx::read_full(fd, sb, sizeof sb);
            int e = errno;
            close(fd);
            if (n != static_cast<ssize_t>(sizeof sb)) {
                if (regions)
                    snapctl_error_set(err, SNAPCTL_CODE(n < 0 ? e : EIO), "failed to map xfs journal (read, %s): %s",
                                      device, strerror(n < 0 ? e : EIO));
            } else if (memcmp(sb, "XFSB", 4) != 0) {
                if (regions)
                    snapctl_error_set(err, 9, "failed to map xfs journal: magic number mismatched on device %s",
                                      device);
            } else {
                ok = true;
            }
        }
        if (!ok) {
            r = {s, 16};
        } else {
            const uint64_t logstart = be64(sb + 48);
            const uint64_t agblocks = be32(sb + 84);
            const uint64_t logblocks = be32(sb + 96);
            const unsigned blocklog = sb[120];
            const unsigned agblklog = sb[124];
            // Hostile superblocks must not drive undefined shifts.
            if (logstart == 0)
                return 0;
            if (blocklog < 9 || blocklog > 16 || agblklog > 63) {
                r = {s, 16};
            } else {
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
        return snapctl_error_set(err, 22, "ERROR: Unsupported filesystem on device %s", device);
    const uint32_t n = snapctl_attach_regions(device, fs, nullptr, nullptr);
    const size_t size = 152 + 16 * size_t(n);
    auto *req = static_cast<snapctl_attach_request *>(snapctl_request_new(size, device));
    if (!req)
        return snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Insufficient memory to attach %s", device);
    req->fs_type = fs;
    if (n)
        snapctl_attach_regions(device, fs, req->regions, nullptr);
    req->region_count = n;
    req->fs_flag = snapctl_fs_flag(device, fs, err);
    if (err && err->code) {
        free(req);
        return err->code;
    }
    rc = snapctl_ioctl(BLKSNAP_IOC_ATTACH, req, device, err);
    free(req);
    return rc;
}

KX_EXPORT uint32_t snapctl_detach(const char *device, snapctl_error *err) {
    return snapctl_header_request(BLKSNAP_IOC_DETACH, device, "detach", err);
}

KX_EXPORT snapctl_device_info *snapctl_device_info_get(const char *device, snapctl_error *err) {
    snapctl_error_clear(err);
    auto *req = static_cast<snapctl_info_request *>(calloc(1, SNAPCTL_REQUEST_SIZE));
    if (!req) {
        snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Failed to allocate memory for device ioctl");
        return nullptr;
    }
    snapctl_device_info *info = nullptr;
    if (snapctl_path_check(device, err) == 0) {
        snapctl_ioctl_init(req);
        strncpy(req->filesystem, device, sizeof req->filesystem - 1);
        if (snapctl_ioctl(BLKSNAP_IOC_INFO, req, device, err) == 0) {
            info = static_cast<snapctl_device_info *>(calloc(1, sizeof *info));
            if (!info) {
                snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Failed to allocate memory for device info");
            } else {
                memcpy(info->filesystem, req->filesystem, 127);
                memcpy(info->device, req->device, 127);
                memcpy(info->snapshot, req->snapshot, 127);
                memcpy(info->spare, req->spare, 127);
                info->flags = req->flags;
            }
        }
    }
    free(req);
    return info;
}

KX_EXPORT void snapctl_device_info_free(snapctl_device_info *info) { free(info); }

KX_EXPORT snapctl_device_list *snapctl_device_list_get(snapctl_error *err) {
    snapctl_error local;
    if (!err)
        err = &local;
    snapctl_error_clear(err);
    void *buf = calloc(1, SNAPCTL_REQUEST_SIZE);
    if (!buf) {
        snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Failed to allocate memory for bsi");
        return nullptr;
    }
    size_t cur = SNAPCTL_REQUEST_SIZE;
    uint32_t count = 0;
    bool done = false;
    for (int round = 0; round < 5 && !done; round++) {
        auto *req = static_cast<snapctl_list_request *>(buf);
        // The first call of a round learns the count with the smallest record.
        snapctl_ioctl_init(req);
        req->count = 0xFFFFFFFFu;
        if (snapctl_ioctl(BLKSNAP_IOC_LIST, req, nullptr, err) != 0) {
            free(buf);
            return nullptr;
        }
        count = req->count;
        if (count == 0) {
            free(buf);
            return nullptr;
        }
        // Bound what the module claims so the size cannot overflow.
        if (count > 65535)
            count = 65535;
        size_t want = 12 + 516 * size_t(count);
        if (want < SNAPCTL_REQUEST_SIZE)
            want = SNAPCTL_REQUEST_SIZE;
        if (want > cur) {
            uint32_t rc = snapctl_request_resize(&buf, cur, want, err);
            if (rc) {
                snapctl_error_set(err, rc, "ERROR: Failed to allocate memory for ioctl device list");
                free(buf);
                return nullptr;
            }
            cur = want;
        }
        req = static_cast<snapctl_list_request *>(buf);
        req->size = static_cast<uint32_t>(want);
        req->count = 0xFFFFFFFFu;
        uint32_t rc = snapctl_ioctl(BLKSNAP_IOC_LIST, req, nullptr, err);
        if (rc == 0) {
            // The module answers with what it returned; never read beyond what fits.
            if (req->count < count)
                count = req->count;
            done = true;
        } else if (rc != EAGAIN) {
            snapctl_error_set(err, rc, "ERROR: Failed to perform ioctl");
            free(buf);
            return nullptr;
        }
    }
    if (!done) {
        // Five rounds of EAGAIN: the record keeps code 11.
        free(buf);
        return nullptr;
    }
    snapctl_error_clear(err);
    if (count > 255)
        count = 255;
    auto *list = static_cast<snapctl_device_list *>(calloc(1, 1 + 516 * size_t(count)));
    if (!list) {
        snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Failed to allocate memory for outgoing device list");
        free(buf);
        return nullptr;
    }
    list->count = static_cast<uint8_t>(count);
    const auto *req = static_cast<const snapctl_list_request *>(buf);
    for (uint32_t i = 0; i < count; i++) {
        memcpy(list->entries[i].filesystem, req->entries[i].filesystem, 127);
        memcpy(list->entries[i].device, req->entries[i].device, 127);
        memcpy(list->entries[i].snapshot, req->entries[i].snapshot, 127);
        memcpy(list->entries[i].spare, req->entries[i].spare, 127);
        list->entries[i].flags = req->entries[i].flags;
    }
    free(buf);
    return list;
}

KX_EXPORT void snapctl_device_list_free(snapctl_device_list *list) { free(list); }
