// Handing the sectors of the store files to the module, and reading them back.
#include "internal.h"

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glob.h>
#include <vector>

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace {

// Extents of one part must cover its size rounded up to the file system's block size.
uint32_t check_extents(const char *path, const struct fiemap *list, snapctl_error *err) {
    struct stat st;
    if (stat(path, &st) != 0)
        return snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Failed to get size of %s", path);
    struct statvfs sv;
    if (statvfs(path, &sv) != 0 || sv.f_bsize == 0)
        return snapctl_error_set(err, SNAPCTL_CODE(errno ? errno : EINVAL), "ERROR: Failed to get FS block size of %s",
                                 path);
    const uint64_t b = sv.f_bsize;
    // Extents cover whole blocks while the file size may end inside one: 10000 bytes with
    // 4096-byte blocks round up to 12288. A smaller sum means holes, and the store would be mapped
    // with sectors missing.
    const uint64_t rounded = (uint64_t(st.st_size) + b - 1) / b * b;
    uint64_t sum = 0;
    for (uint32_t i = 0; i < list->fm_mapped_extents; i++)
        sum += list->fm_extents[i].fe_length;
    if (sum != rounded)
        return snapctl_error_set(err, EINVAL, "ERROR: %s: fiemap size and file size are mismatched (%llu vs %llu)", path,
                                 (unsigned long long)sum, (unsigned long long)rounded);
    return 0;
}

} // namespace

// Collects the extents of every part on disk, checks them and sends them to the module as one
// series of requests. desc->path goes in as the base name of the store and is overwritten with the
// name of each part in turn.
uint32_t snapctl_store_map(snapctl_map_desc *desc, snapctl_error *err) {
    snapctl_error local;
    if (!err)
        err = &local;
    snapctl_error_clear(err);
    uint32_t rc = snapctl_path_check(desc->device, err);
    if (rc)
        return rc;
    char pattern[4200];
    // The pattern has to be built before the loop, which reuses desc->path for the matches.
    snprintf(pattern, sizeof pattern, "%s*", desc->path);
    // Zeroed first because globfree runs on every way out, including the one where glob fails.
    glob_t g{};
    std::unique_ptr<glob_t, decltype(&globfree)> matches(&g, globfree);
    int grc = glob(pattern, 0, nullptr, &g);
    if (grc != 0)
        return snapctl_error_set(err, ENOENT, "ERROR: No store found on glob %s* (glob errcode: %d)", desc->path, grc);
    // Every part's list is held until the series is sent: a bad part stops the map before any request.
    std::vector<snapctl_owned<struct fiemap>> lists;
    for (size_t i = 0; i < g.gl_pathc; i++) {
        snprintf(desc->path, sizeof desc->path, "%s", g.gl_pathv[i]);
        snapctl_owned<struct fiemap> list(snapctl_file_extents(desc, err));
        // The extent lookup can fail without leaving a code, and a return of 0 would pass for
        // success, so EIO stands in.
        if (!list)
            return err->code ? err->code : EIO;
        if ((rc = check_extents(desc->path, list.get(), err)))
            return rc;
        lists.push_back(std::move(list));
    }
    // Extents are given relative to the file system's device, and this offset in sectors is added
    // to each start. With an offset of 2048, an extent at byte 1048576 starts at sector 2048 +
    // 2048 = 4096.
    const uint64_t s = snapctl_get_part_start(desc->device);
    auto req = snapctl_request<snapctl_store_map_request>(SNAPCTL_MAP_REQUEST_SIZE, desc->device);
    if (!req)
        return snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Failed to allocate memory for map ioctl");
    req->kind = desc->kind;
    req->store_param = desc->store_param;
    req->count = 0;
    // The caller's flags travel with the first request only, since later ones replace them with
    // SNAPCTL_MAP_CONT.
    req->map_flags = desc->map_flags | SNAPCTL_MAP_FIRST;
    for (const auto &list : lists) {
        for (uint32_t i = 0; i < list->fm_mapped_extents && rc == 0; i++) {
            const struct fiemap_extent &e = list->fm_extents[i];
            req->entries[req->count].start = e.fe_physical / 512 + s;
            req->entries[req->count].length = e.fe_length / 512;
            // A full request is sent at once and the same buffer is refilled from the start, so
            // entries never runs past its capacity.
            if (++req->count == SNAPCTL_MAP_PER_REQUEST) {
                rc = snapctl_ioctl(BLKSNAP_IOC_STORE_MAP, req.get(), desc->device, err);
                req->count = 0;
                req->map_flags = SNAPCTL_MAP_CONT;
            }
        }
        if (rc)
            break;
    }
    // The closing request is sent even when it holds no entries, as happens when the extents
    // exactly fill the earlier ones, because it carries SNAPCTL_MAP_LAST. A store that fits into
    // one request has both the first and the last mark.
    if (rc == 0) {
        req->map_flags |= SNAPCTL_MAP_LAST;
        rc = snapctl_ioctl(BLKSNAP_IOC_STORE_MAP, req.get(), desc->device, err);
    }
    // The table is indexed by kind, so its order must follow the values of the store kinds; the
    // bound keeps other kinds from reading past it.
    if (rc == EEXIST && desc->kind <= SNAPCTL_STORE_METADATA) {
        static const char *const what[] = {"changelog store", "datastore", "metadata"};
        snapctl_error_set(err, EEXIST, "ERROR: %s is already mapped on device %s", what[desc->kind], desc->device);
    }
    return rc;
}

namespace {

// What a store needs before it is mapped, given its path: nothing (data), a check of its
// parts (change log), or a check that creates the file when it fails (metadata).
using before_map = uint32_t (*)(const char *device, const char *path, snapctl_error *err);

uint32_t check_chlog(const char *device, const char *, snapctl_error *err) { return snapctl_chlog_check(device, err); }

// Any failed check, be it a missing file, a wrong size or missing blocks, leads to the file being
// resized and filled with zeros. Metadata in a file that passes is left alone.
uint32_t check_or_create_metadata(const char *, const char *path, snapctl_error *err) {
    if (snapctl_part_check(path, SNAPCTL_METADATA_SIZE, err) == 0)
        return 0;
    // The failed check left its message behind, which would otherwise remain in the record after a
    // successful creation.
    snapctl_error_clear(err);
    return snapctl_part_prepare(path, SNAPCTL_METADATA_SIZE, true, err);
}

// Common path of the map calls: fill the descriptor, find the store, run the preparation step if
// there is one, then send the extents.
uint32_t map_store(const char *device, const char *store, uint32_t kind, uint32_t param, uint32_t flags, int method,
                   uint64_t mark_chunk, before_map before, snapctl_error *err) {
    snapctl_error local;
    if (!err)
        err = &local;
    snapctl_error_clear(err);
    uint32_t rc = snapctl_path_check(device, err);
    if (rc)
        return rc;
    snapctl_map_desc desc{};
    desc.kind = kind;
    desc.device = device;
    desc.store_param = param;
    desc.map_flags = flags;
    desc.method = uint32_t(method);
    desc.mark_chunk = mark_chunk;
    // The path must be in place before the preparation step, which receives it, and before the
    // mapping, which uses it as its glob prefix.
    if ((rc = snapctl_store_path(device, store, desc.path, sizeof desc.path, nullptr, 0, err)))
        return rc;
    if (before && (rc = before(device, desc.path, err)))
        return rc;
    return snapctl_store_map(&desc, err);
}

} // namespace

// The change log is checked against the size derived from the device before it is mapped, so a
// missing or partly allocated log stops here.
KX_EXPORT uint32_t snapctl_chlog_map_custom(const char *device, int method, uint64_t mark_chunk, snapctl_error *err) {
    return map_store(device, SNAPCTL_STORE_CHLOG_NAME, SNAPCTL_STORE_CHLOG, 0, 0, method, mark_chunk, check_chlog,
                     err);
}

KX_EXPORT uint32_t snapctl_chlog_map(const char *device, snapctl_error *err) {
    return snapctl_chlog_map_custom(device, SNAPCTL_METHOD_AUTO, 0, err);
}

// No check runs first, because the size of a data store is chosen by its creator and is not known
// here. check_extents still compares each part with its own length.
KX_EXPORT uint32_t snapctl_data_map_custom(const char *device, int method, uint64_t mark_chunk, snapctl_error *err) {
    return map_store(device, SNAPCTL_STORE_DATA_NAME, SNAPCTL_STORE_DATA, SNAPCTL_DATA_STORE_PARAM, 0, method,
                     mark_chunk, nullptr, err);
}

KX_EXPORT uint32_t snapctl_data_map(const char *device, snapctl_error *err) {
    return snapctl_data_map_custom(device, SNAPCTL_METHOD_AUTO, 0, err);
}

// The metadata file is created on demand, so this works without a separate creation call.
KX_EXPORT uint32_t snapctl_metadata_map_custom(const char *device, int method, uint64_t mark_chunk, int flags,
                                               snapctl_error *err) {
    return map_store(device, SNAPCTL_STORE_METADATA_NAME, SNAPCTL_STORE_METADATA, 0, uint32_t(flags), method,
                     mark_chunk, check_or_create_metadata, err);
}

KX_EXPORT uint32_t snapctl_metadata_map(const char *device, snapctl_error *err) {
    return snapctl_metadata_map_custom(device, SNAPCTL_METHOD_AUTO, SNAPCTL_METADATA_SIZE, 0, err);
}

// Sends the same mapping as snapctl_metadata_map, with SNAPCTL_MAP_SB_HASH added to the first
// request.
KX_EXPORT uint32_t snapctl_metadata_update(const char *device, snapctl_error *err) {
    return snapctl_metadata_map_custom(device, SNAPCTL_METHOD_AUTO, SNAPCTL_METADATA_SIZE, SNAPCTL_MAP_SB_HASH, err);
}

KX_EXPORT uint32_t snapctl_data_unmap(const char *device, snapctl_error *err) {
    snapctl_error_clear(err);
    uint32_t rc = snapctl_path_check(device, err);
    if (rc)
        return rc;
    auto req = snapctl_request<snapctl_store_unmap_request>(SNAPCTL_REQUEST_SIZE, device);
    if (!req)
        return snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Insufficient memory to unmap data store on %s",
                                 device);
    req->kind = 0; // the command always means the data store
    return snapctl_ioctl(BLKSNAP_IOC_STORE_UNMAP, req.get(), device, err);
}

// Reads the map in two rounds: the first request learns the number of entries, the second fetches
// them into a record enlarged to fit. The caller owns the returned copy and releases it with
// snapctl_map_free. Null means failure; an empty map is a valid record with a count of 0.
snapctl_map *snapctl_store_get_map(const char *device, uint32_t kind, const char *routine, snapctl_error *err) {
    snapctl_error_clear(err);
    if (snapctl_path_check(device, err))
        return nullptr;
    const size_t cur = SNAPCTL_REQUEST_SIZE;
    auto req = snapctl_request<snapctl_get_map_request>(cur, device);
    if (!req) {
        snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Failed to allocate memory in %s", routine);
        return nullptr;
    }
    req->kind = kind;
    if (snapctl_ioctl(BLKSNAP_IOC_STORE_GET_MAP, req.get(), device, err) != 0)
        return nullptr;
    const uint64_t n = req->count;
    // The smallest record already holds up to 23 entries.
    const size_t size =
        std::max<size_t>(SNAPCTL_REQUEST_SIZE, offsetof(snapctl_get_map_request, entries) + sizeof(snapctl_extent) * n);
    if (snapctl_request_resize(req, cur, size, err) != 0) {
        // The code is read from the record before the new message replaces it, so the cause of the
        // failure survives; ENOMEM is used when none was recorded.
        snapctl_error_set(err, SNAPCTL_CODE(err && err->code ? err->code : ENOMEM),
                          "ERROR: failed to reallocate memory in %s", routine);
        return nullptr;
    }
    // The header still states the old size, so it is brought in line with the enlarged record
    // before the second request.
    req->hdr.size = uint32_t(size);
    req->count = 0;
    if (snapctl_ioctl(BLKSNAP_IOC_STORE_GET_MAP, req.get(), device, err) != 0)
        return nullptr;
    // The store may have changed in between: never copy more than the record holds.
    const uint64_t got = req->count < n ? req->count : n;
    // The result is a separate block with just the header and the entries received, so the request
    // buffer can be released on return.
    auto *map = static_cast<snapctl_map *>(calloc(1, offsetof(snapctl_map, entries) + sizeof(snapctl_extent) * got));
    if (!map) {
        snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: calloc failed in %s", routine);
        return nullptr;
    }
    map->count = got;
    memcpy(map->entries, req->entries, sizeof(snapctl_extent) * got);
    return map;
}

KX_EXPORT snapctl_map *snapctl_chlog_get_map(const char *device, snapctl_error *err) {
    return snapctl_store_get_map(device, SNAPCTL_STORE_CHLOG, "snapctl_chlog_get_map", err);
}

KX_EXPORT snapctl_map *snapctl_data_get_map(const char *device, snapctl_error *err) {
    return snapctl_store_get_map(device, SNAPCTL_STORE_DATA, "snapctl_data_get_map", err);
}

KX_EXPORT snapctl_map *snapctl_metadata_get_map(const char *device, snapctl_error *err) {
    return snapctl_store_get_map(device, SNAPCTL_STORE_METADATA, "snapctl_metadata_get_map", err);
}

// Counterpart of the calloc in snapctl_store_get_map. A null map is accepted, as free ignores it.
KX_EXPORT void snapctl_map_free(snapctl_map *map) { free(map); }
