// Physical extents of a file: FIEMAP, FIBMAP, or marked writes located by the module.
#include "internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

static struct fiemap *fiemap_grow(struct fiemap *fm, uint64_t extents) {
    return static_cast<struct fiemap *>(realloc(fm, sizeof(struct fiemap) + sizeof(struct fiemap_extent) * extents));
}

struct fiemap *snapctl_fiemap_get(const char *file, snapctl_error *err) {
    int fd = open(file, O_RDONLY | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
        snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Failed to open %s", file);
        return nullptr;
    }
    struct stat st;
    const uint64_t fsize = fstat(fd, &st) == 0 ? uint64_t(st.st_size) : ~uint64_t(0);
    auto *req = static_cast<struct fiemap *>(calloc(1, sizeof(struct fiemap)));
    auto *res = static_cast<struct fiemap *>(calloc(1, sizeof(struct fiemap)));
    if (!req || !res) {
        snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Failed to allocate memory for fiemap");
        goto fail;
    }
    {
        uint64_t pos = 0, count = 0, last_end = 0;
        while (pos < fsize) {
            memset(req, 0, sizeof *req);
            req->fm_start = pos;
            req->fm_length = fsize;
            req->fm_flags = FIEMAP_FLAG_SYNC;
            if (ioctl(fd, FS_IOC_FIEMAP, req) != 0) {
                snapctl_error_set(err, SNAPCTL_CODE(errno), "FS_IOC_FIEMAP ioctl failed");
                goto fail;
            }
            const uint32_t n = req->fm_mapped_extents;
            if (n == 0)
                break;
            struct fiemap *grown = fiemap_grow(req, n);
            if (!grown) {
                snapctl_error_set(err, SNAPCTL_CODE(errno), "failed to realloc fiemap");
                goto fail;
            }
            req = grown;
            memset(req->fm_extents, 0, sizeof(struct fiemap_extent) * n);
            req->fm_start = pos;
            req->fm_length = fsize;
            req->fm_flags = FIEMAP_FLAG_SYNC;
            req->fm_extent_count = n;
            req->fm_mapped_extents = 0;
            if (ioctl(fd, FS_IOC_FIEMAP, req) != 0) {
                snapctl_error_set(err, SNAPCTL_CODE(errno), "FS_IOC_FIEMAP ioctl failed");
                goto fail;
            }
            const uint32_t got = req->fm_mapped_extents < n ? req->fm_mapped_extents : n;
            if (got == 0)
                break;
            grown = fiemap_grow(res, count + got);
            if (!grown) {
                snapctl_error_set(err, SNAPCTL_CODE(errno), "failed to realloc result fiemap");
                goto fail;
            }
            res = grown;
            const uint64_t before = pos;
            for (uint32_t i = 0; i < got; i++) {
                const struct fiemap_extent &e = req->fm_extents[i];
                if (count && e.fe_physical == last_end) {
                    res->fm_extents[count - 1].fe_length += e.fe_length;
                } else {
                    res->fm_extents[count++] = e;
                }
                last_end = e.fe_physical + e.fe_length;
                pos = e.fe_logical + e.fe_length;
            }
            if (req->fm_extents[got - 1].fe_flags & FIEMAP_EXTENT_LAST)
                break;
            if (pos <= before)
                break; // no progress: never loop on a confused answer
        }
        res->fm_mapped_extents = uint32_t(count);
    }
    free(req);
    close(fd);
    return res;
fail:
    free(req);
    free(res);
    close(fd);
    return nullptr;
}

static bool fiemap_append(struct fiemap **list, uint64_t logical, uint64_t block, uint64_t blocks, uint64_t bsize) {
    const uint32_t n = (*list)->fm_mapped_extents;
    struct fiemap *grown = fiemap_grow(*list, uint64_t(n) + 1);
    if (!grown)
        return false;
    *list = grown;
    memset(&grown->fm_extents[n], 0, sizeof(struct fiemap_extent));
    grown->fm_extents[n].fe_logical = logical;
    grown->fm_extents[n].fe_physical = block * bsize;
    grown->fm_extents[n].fe_length = blocks * bsize;
    grown->fm_mapped_extents = n + 1;
    return true;
}

KX_EXPORT struct fiemap *snapctl_fibmap_get(const char *file, snapctl_error *err) {
    snapctl_error_clear(err);
    if (!file) {
        snapctl_error_set(err, 22, "ERROR: Failed to open %s", "(null)");
        return nullptr;
    }
    int fd = open(file, O_RDONLY | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
        snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Failed to open %s", file);
        return nullptr;
    }
    int bsize = 0;
    struct stat st;
    struct fiemap *list = nullptr;
    if (ioctl(fd, FIGETBSZ, &bsize) != 0 || bsize <= 0) {
        snapctl_error_set(err, SNAPCTL_CODE(errno ? errno : EINVAL), "%s: unable to determine block size", __func__);
        goto fail;
    }
    if (fstat(fd, &st) != 0) {
        snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Failed to fstat %s in %s", file, __func__);
        goto fail;
    }
    list = static_cast<struct fiemap *>(calloc(1, sizeof(struct fiemap)));
    if (!list) {
        snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: calloc failed in %s", __func__);
        goto fail;
    }
    {
        const uint64_t b = uint64_t(bsize);
        const uint64_t blocks = (uint64_t(st.st_size) + b - 1) / b;
        uint64_t run_logical = 0, run_start = 0, run_len = 0;
        for (uint64_t i = 0; i < blocks; i++) {
            if (i > INT32_MAX) {
                snapctl_error_set(err, EFBIG, "FIBMAP ioctl failed");
                goto fail;
            }
            int blk = int(i);
            if (ioctl(fd, FIBMAP, &blk) != 0) {
                snapctl_error_set(err, SNAPCTL_CODE(errno), "FIBMAP ioctl failed");
                goto fail;
            }
            if (blk == 0) {
                snapctl_error_set(err, 29, "FIBMAP returned address 0. Maybe file is not allocated.");
                goto fail;
            }
            const uint64_t phys = uint32_t(blk);
            if (i > 0 && phys == run_start + run_len) {
                run_len++;
                continue;
            }
            if (i > 0 && !fiemap_append(&list, run_logical, run_start, run_len, b)) {
                snapctl_error_set(err, SNAPCTL_CODE(errno), "%s: realloc failed", __func__);
                goto fail;
            }
            run_logical = i * b;
            run_start = phys;
            run_len = 1;
        }
        if (!fiemap_append(&list, run_logical, run_start, run_len, b)) {
            snapctl_error_set(err, SNAPCTL_CODE(errno), "%s: realloc failed", __func__);
            goto fail;
        }
    }
    close(fd);
    return list;
fail:
    free(list);
    close(fd);
    return nullptr;
}

uint32_t snapctl_file_mark(const char *file, uint64_t chunk, snapctl_error *err) {
    int fd = open(file, O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0)
        return snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Failed to open %s", file);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        uint32_t rc = snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Failed to get size of %s", file);
        close(fd);
        return rc;
    }
    uint64_t c = chunk ? chunk : 367001600;
    auto *mark = static_cast<char *>(snapctl_alloc_shrinking(&c));
    if (!mark) {
        close(fd);
        return snapctl_error_set(err, 12, "ERROR: Failed to allocate memory for mark data");
    }
    for (uint64_t off = 0; off + 8 <= c; off += 512) {
        const uint32_t w[2] = {SNAPCTL_MARK_WORD0, SNAPCTL_MARK_WORD1};
        memcpy(mark + off, w, sizeof w);
    }
    auto *orig = static_cast<char *>(malloc(size_t(c)));
    if (!orig) {
        free(mark);
        close(fd);
        return snapctl_error_set(err, 12, "ERROR: Failed to allocate memory for original data");
    }
    uint32_t rc = 0;
    const uint64_t size = uint64_t(st.st_size);
    if (lseek(fd, 0, SEEK_SET) < 0)
        rc = snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: ERROR: failed to seek file %s", file);
    for (uint64_t off = 0; rc == 0 && off < size;) {
        if (off + c >= size)
            c = size - off;
        ssize_t n = pread(fd, orig, size_t(c), off_t(off));
        if (n != ssize_t(c)) {
            rc = snapctl_error_set(err, SNAPCTL_CODE(n < 0 ? errno : EIO), "ERROR: ERROR: failed to read file %s [%zu:%zu]",
                                   file, size_t(off), size_t(c));
            break;
        }
        bool last = false;
        n = pwrite(fd, mark, size_t(c), off_t(off));
        if (n != ssize_t(c)) {
            rc = snapctl_error_set(err, SNAPCTL_CODE(n < 0 ? errno : EIO), "ERROR: ERROR: failed to mark file %s", file);
            last = true;
        }
        n = pwrite(fd, orig, size_t(c), off_t(off));
        if (n != ssize_t(c)) {
            rc = snapctl_error_set(err, SNAPCTL_CODE(n < 0 ? errno : EIO), "ERROR: ERROR: failed to write file %s", file);
            break;
        }
        if (last)
            break;
        off += c;
    }
    fsync(fd);
    free(mark);
    free(orig);
    close(fd);
    return rc;
}

uint64_t snapctl_file_locate(const char *device, const char *file, uint64_t mark_chunk, snapctl_extent **out,
                             snapctl_error *err) {
    *out = nullptr;
    size_t cur = SNAPCTL_REQUEST_SIZE;
    auto *req = static_cast<snapctl_file_mark_request *>(snapctl_request_new(cur, device));
    if (!req) {
        snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Failed to allocate memory in %s", __func__);
        return 0;
    }
    req->phase = SNAPCTL_MARK_PHASE_BEGIN;
    if (snapctl_ioctl(BLKSNAP_IOC_FILE_MARK, req, device, err) != 0) {
        free(req);
        return 0;
    }
    uint64_t n = 0;
    if (snapctl_file_mark(file, mark_chunk, err) != 0)
        goto abandon;
    req->phase = SNAPCTL_MARK_PHASE_WRITTEN;
    {
        uint32_t rc = snapctl_ioctl(BLKSNAP_IOC_FILE_MARK, req, device, err);
        if (rc == EIO) {
            free(req);
            return 0;
        }
        if (rc)
            goto abandon;
    }
    n = req->count;
    {
        size_t want = 144 + 16 * size_t(n);
        if (want < SNAPCTL_REQUEST_SIZE)
            want = SNAPCTL_REQUEST_SIZE;
        void *p = req;
        if (snapctl_request_resize(&p, cur, want, err) != 0) {
            req = static_cast<snapctl_file_mark_request *>(p);
            snapctl_error_set(err, SNAPCTL_CODE(err && err->code ? err->code : ENOMEM), "ERROR: Realloc failed in %s",
                              __func__);
            goto abandon;
        }
        req = static_cast<snapctl_file_mark_request *>(p);
        cur = want;
        req->hdr.size = uint32_t(want);
        req->phase = SNAPCTL_MARK_PHASE_FETCH;
        if (snapctl_ioctl(BLKSNAP_IOC_FILE_MARK, req, device, err) != 0)
            goto abandon;
        if (req->count < n)
            n = req->count;
        auto *ext = static_cast<snapctl_extent *>(malloc(16 * size_t(n ? n : 1)));
        if (!ext) {
            snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Failed to allocated extents in %s", __func__);
            goto abandon;
        }
        memcpy(ext, req->entries, 16 * size_t(n));
        free(req);
        *out = ext;
        return n;
    }
abandon : {
    snapctl_error keep;
    if (err)
        keep = *err;
    req->phase = SNAPCTL_MARK_PHASE_ABANDON;
    snapctl_ioctl(BLKSNAP_IOC_FILE_MARK, req, device, nullptr);
    if (err)
        *err = keep;
    free(req);
    return 0;
}
}

struct fiemap *snapctl_emulation_get(const char *device, const char *file, uint64_t mark_chunk, snapctl_error *err) {
    // A located count of 0 is told from a failure by the record, so keep one even without the caller's.
    snapctl_error local;
    if (!err) {
        err = &local;
        snapctl_error_clear(err);
    }
    snapctl_extent *ext = nullptr;
    const uint64_t n = snapctl_file_locate(device, file, mark_chunk, &ext, err);
    if (n == 0 && err && err->code) {
        free(ext);
        return nullptr;
    }
    auto *list = static_cast<struct fiemap *>(calloc(1, sizeof(struct fiemap) + sizeof(struct fiemap_extent) * n));
    if (!list) {
        snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: failed to allocate fiemap in %s", __func__);
        free(ext);
        return nullptr;
    }
    const uint64_t s = snapctl_get_part_start(device);
    for (uint64_t i = 0; i < n; i++) {
        list->fm_extents[i].fe_physical = (ext[i].start - s) * 512;
        list->fm_extents[i].fe_length = ext[i].length * 512;
    }
    list->fm_mapped_extents = uint32_t(n);
    free(ext);
    return list;
}

struct fiemap *snapctl_file_extents(snapctl_map_desc *desc, snapctl_error *err) {
    struct fiemap *list = nullptr;
    bool translate = false;
    switch (desc->method) {
    case SNAPCTL_METHOD_AUTO:
        list = snapctl_fiemap_get(desc->path, err);
        if (!list) {
            snapctl_error_clear(err);
            list = snapctl_fibmap_get(desc->path, err);
        }
        if (!list) {
            snapctl_error_clear(err);
            return snapctl_emulation_get(desc->device, desc->path, desc->mark_chunk, err);
        }
        translate = true;
        break;
    case SNAPCTL_METHOD_FIEMAP:
        list = snapctl_fiemap_get(desc->path, err);
        translate = true;
        break;
    case SNAPCTL_METHOD_FIBMAP:
        list = snapctl_fibmap_get(desc->path, err);
        translate = true;
        break;
    case SNAPCTL_METHOD_EMULATION:
        return snapctl_emulation_get(desc->device, desc->path, desc->mark_chunk, err);
    default:
        snapctl_error_set(err, 22, "ERROR: misusage of %s", __func__);
        return nullptr;
    }
    if (list && translate && snapctl_is_btrfs(desc->device)) {
        if (snapctl_btrfs_translate(desc->device, list, err) != 0) {
            free(list);
            return nullptr;
        }
    }
    return list;
}

KX_EXPORT kxfmap *snapctl_kxfmap_get(const char *device, const char *file, snapctl_error *err) {
    snapctl_error_clear(err);
    if (!device || !file) {
        snapctl_error_set(err, 22, "ERROR: failed to open %s", file ? file : "(null)");
        return nullptr;
    }
    snapctl_map_desc desc{};
    desc.device = device;
    desc.method = SNAPCTL_METHOD_AUTO;
    if (snprintf(desc.path, sizeof desc.path, "%s", file) >= int(sizeof desc.path)) {
        snapctl_error_set(err, ENAMETOOLONG, "ERROR: failed to open %s", file);
        return nullptr;
    }
    struct fiemap *list = snapctl_file_extents(&desc, err);
    if (!list)
        return nullptr;
    kxfmap *map = nullptr;
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    struct statfs sf;
    if (fd < 0) {
        snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: failed to open %s", file);
    } else if (fstatfs(fd, &sf) != 0 || sf.f_bsize <= 0) {
        snapctl_error_set(err, SNAPCTL_CODE(errno ? errno : EINVAL), "ERROR: failed statfs on %s", file);
    } else {
        const uint64_t n = list->fm_mapped_extents;
        const uint64_t b = uint64_t(sf.f_bsize);
        map = static_cast<kxfmap *>(malloc(8 + 16 * size_t(n)));
        if (!map) {
            snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Failed to allocate kxfmap");
        } else {
            map->count = n;
            for (uint64_t i = 0; i < n; i++) {
                map->entries[i].start = list->fm_extents[i].fe_physical / b;
                map->entries[i].length = list->fm_extents[i].fe_length / b;
            }
        }
    }
    if (fd >= 0)
        close(fd);
    free(list);
    return map;
}

KX_EXPORT void snapctl_kxfmap_free(kxfmap *map) { free(map); }
