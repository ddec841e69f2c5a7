// Physical extents of a file: FIEMAP, FIBMAP, or marked writes located by the module.
#include "internal.h"

#include <kx/open.h>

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

#include <kx/fiemap.h>

namespace {

using fiemap_list = snapctl_owned<struct fiemap>;

// `extents` is the total number of entries wanted, not the number to add. Added entries are
// uninitialised; on failure the list keeps its old size and content.
bool fiemap_grow(fiemap_list &list, uint64_t extents) {
    return snapctl_realloc(list, sizeof(struct fiemap) + sizeof(struct fiemap_extent) * extents);
}

fiemap_list fiemap_empty() { return snapctl_calloc<struct fiemap>(sizeof(struct fiemap)); }

// Adds one run, given in blocks, as a byte extent: block 1000 of 4096 bytes becomes physical
// address 4096000. The mapped count is raised only after the entry is complete, so a failed growth
// leaves the list as it was.
bool fiemap_append(fiemap_list &list, uint64_t logical, uint64_t block, uint64_t blocks, uint64_t bsize) {
    const uint32_t n = list->fm_mapped_extents;
    if (!fiemap_grow(list, uint64_t(n) + 1))
        return false;
    struct fiemap_extent &e = list->fm_extents[n];
    // realloc leaves the new entry undefined, so flags and reserved fields have to be cleared by
    // hand.
    memset(&e, 0, sizeof e);
    e.fe_logical = logical;
    e.fe_physical = block * bsize;
    e.fe_length = blocks * bsize;
    list->fm_mapped_extents = n + 1;
    return true;
}

int fiemap_ioctl(int fd, struct fiemap *req) { return ioctl(fd, FS_IOC_FIEMAP, req); }

} // namespace

// Collects the extents through kx::fiemap_walk, which calls the visitor below with each batch. It
// does not clear err, so callers must do so beforehand. The returned list holds physical ranges
// and is the caller's to free.
struct fiemap *snapctl_fiemap_get(const char *file, snapctl_error *err) {
    kx::unique_fd fd = kx::open_file(file, O_RDONLY | O_SYNC);
    if (!fd) {
        snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Failed to open %s", file);
        return nullptr;
    }
    struct stat st;
    // If the size cannot be read, the largest value stands in, so the walk is not cut short by it.
    const uint64_t fsize = fstat(fd.get(), &st) == 0 ? uint64_t(st.st_size) : ~uint64_t(0);
    fiemap_list res = fiemap_empty();
    if (!res) {
        snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Failed to allocate memory for fiemap");
        return nullptr;
    }
    // Physically adjacent extents are merged into one.
    uint64_t count = 0, last_end = 0;
    auto visit = [&](const struct fiemap_extent *fe, uint32_t got, uint64_t) {
        kx::fiemap_step step;
        // Makes room as if nothing in the batch could be merged. The list may therefore end up
        // larger than its used part, and `count` alone tells how much is valid until the walk is
        // over.
        if (!fiemap_grow(res, count + got)) {
            step.error = int(snapctl_error_set(err, SNAPCTL_CODE(errno), "failed to realloc result fiemap"));
            // The walk must see a nonzero error to stop, even if recording the failure returned 0.
            if (!step.error)
                step.error = ENOMEM;
            return step;
        }
        for (uint32_t i = 0; i < got; i++) {
            const struct fiemap_extent &e = fe[i];
            // An extent at 8192 of length 4096 ends at 12288; if the next one starts there with
            // length 8192, the first simply becomes 12288 long. Only physical addresses are
            // compared, so the merged entry keeps the logical offset and flags of its first part.
            // The count test keeps the initial last_end of 0 from matching an extent at address 0.
            if (count && e.fe_physical == last_end)
                res->fm_extents[count - 1].fe_length += e.fe_length;
            else
                res->fm_extents[count++] = e;
            last_end = e.fe_physical + e.fe_length;
            // After the loop this is the logical end of the batch, the offset from which the walk
            // goes on.
            step.next = e.fe_logical + e.fe_length;
        }
        // Needs a batch of at least one extent.
        step.last = fe[got - 1].fe_flags & FIEMAP_EXTENT_LAST;
        return step;
    };
    // FIEMAP_FLAG_SYNC has the file written out first, so data still waiting for allocation gets
    // its physical address before it is mapped.
    const int rc = kx::fiemap_walk(fd.get(), fsize, FIEMAP_FLAG_SYNC, fiemap_ioctl, visit);
    switch (rc) {
    case 0:
        res->fm_mapped_extents = uint32_t(count);
        return res.release();
    case kx::fiemap_ioctl_failed:
        snapctl_error_set(err, SNAPCTL_CODE(errno), "FS_IOC_FIEMAP ioctl failed");
        break;
    case kx::fiemap_no_request:
        snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Failed to allocate memory for fiemap");
        break;
    case kx::fiemap_no_room:
        snapctl_error_set(err, SNAPCTL_CODE(errno), "failed to realloc fiemap");
        break;
    default:
        break; // the visitor recorded its failure
    }
    return nullptr;
}

// Asks for the physical block of each file block in turn and joins neighbours into runs. File
// blocks at 100, 101, 102 and 200 give two extents: block 100 with length 3, then block 200 with
// length 1. Any hole makes the whole call fail instead of being left out.
KX_EXPORT struct fiemap *snapctl_fibmap_get(const char *file, snapctl_error *err) {
    snapctl_error_clear(err);
    if (!file) {
        snapctl_error_set(err, EINVAL, "ERROR: Failed to open %s", "(null)");
        return nullptr;
    }
    kx::unique_fd fd = kx::open_file(file, O_RDONLY | O_SYNC);
    if (!fd) {
        snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Failed to open %s", file);
        return nullptr;
    }
    int bsize = 0;
    if (ioctl(fd.get(), FIGETBSZ, &bsize) != 0 || bsize <= 0) {
        snapctl_error_set(err, SNAPCTL_CODE(errno ? errno : EINVAL), "%s: unable to determine block size", __func__);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Failed to fstat %s in %s", file, __func__);
        return nullptr;
    }
    fiemap_list list = fiemap_empty();
    if (!list) {
        snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: calloc failed in %s", __func__);
        return nullptr;
    }
    const uint64_t b = uint64_t(bsize);
    // Rounded up so that a partly filled last block is mapped too: 10000 bytes in 4096-byte blocks
    // make 3.
    const uint64_t blocks = (uint64_t(st.st_size) + b - 1) / b;
    uint64_t run_logical = 0, run_start = 0, run_len = 0;
    for (uint64_t i = 0; i < blocks; i++) {
        // FIBMAP takes the block index as an int, so a larger index cannot be asked for.
        if (i > INT32_MAX) {
            snapctl_error_set(err, EFBIG, "FIBMAP ioctl failed");
            return nullptr;
        }
        // The ioctl replaces the file block index in this variable with the device block number,
        // hence the copy of the loop counter.
        int blk = int(i);
        if (ioctl(fd.get(), FIBMAP, &blk) != 0) {
            snapctl_error_set(err, SNAPCTL_CODE(errno), "FIBMAP ioctl failed");
            return nullptr;
        }
        if (blk == 0) {
            snapctl_error_set(err, SNAPCTL_CODE_FIBMAP_HOLE, "FIBMAP returned address 0. Maybe file is not allocated.");
            return nullptr;
        }
        // The answer is read as unsigned: block 2147483648 arrives as a negative int, and widening
        // that directly to 64 bits would give a huge wrong address.
        const uint64_t phys = uint32_t(blk);
        if (i > 0 && phys == run_start + run_len) {
            run_len++;
            continue;
        }
        // A block that does not continue the run closes it. At i = 0 there is no earlier run to
        // store.
        if (i > 0 && !fiemap_append(list, run_logical, run_start, run_len, b)) {
            snapctl_error_set(err, SNAPCTL_CODE(errno), "%s: realloc failed", __func__);
            return nullptr;
        }
        run_logical = i * b;
        run_start = phys;
        run_len = 1;
    }
    // Runs are stored only when the next one begins, so the last is still pending after the loop.
    if (!fiemap_append(list, run_logical, run_start, run_len, b)) {
        snapctl_error_set(err, SNAPCTL_CODE(errno), "%s: realloc failed", __func__);
        return nullptr;
    }
    return list.release();
}

// Makes the file's sectors recognisable to the module by writing a mark over them and then putting
// the data back. O_SYNC matters: each write reaches the device before the call returns, whereas in
// the page cache the restoring write could replace the mark before it was ever issued.
uint32_t snapctl_file_mark(const char *file, uint64_t chunk, snapctl_error *err) {
    kx::unique_fd fd = kx::open_file(file, O_RDWR | O_SYNC);
    if (!fd)
        return snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Failed to open %s", file);
    struct stat st;
    if (fstat(fd.get(), &st) != 0)
        return snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Failed to get size of %s", file);
    // A chunk of 0 selects the maximum. The allocation may halve `c` when memory is short, so
    // everything after it, including the second buffer, must use the updated value.
    uint64_t c = chunk ? chunk : SNAPCTL_CHUNK_MAX;
    snapctl_owned<char> mark(static_cast<char *>(snapctl_alloc_shrinking(&c)));
    if (!mark)
        return snapctl_error_set(err, ENOMEM, "ERROR: Failed to allocate memory for mark data");
    // Each 512-byte sector begins with the two mark words, so any sector of the file can be
    // recognised by itself. The bound keeps the 8 bytes inside the buffer.
    for (uint64_t off = 0; off + 8 <= c; off += 512) {
        const uint32_t w[2] = {SNAPCTL_MARK_WORD0, SNAPCTL_MARK_WORD1};
        memcpy(mark.get() + off, w, sizeof w);
    }
    snapctl_owned<char> orig(static_cast<char *>(malloc(size_t(c))));
    if (!orig)
        return snapctl_error_set(err, ENOMEM, "ERROR: Failed to allocate memory for original data");
    uint32_t rc = 0;
    const uint64_t size = uint64_t(st.st_size);
    if (lseek(fd.get(), 0, SEEK_SET) < 0)
        rc = snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: ERROR: failed to seek file %s", file);
    // Every sector is written twice: first with the mark the module looks for, then with its own data.
    for (uint64_t off = 0; rc == 0 && off < size;) {
        // Trims the last piece to the end of the file, so that it does not grow: with 1 MiB
        // chunks, a file of 2500000 bytes is handled as 1048576, 1048576 and 402848.
        if (off + c >= size)
            c = size - off;
        // The module may have written the file's sectors itself, below the page cache: what is
        // written back must be what is on disk, not an older cached copy.
        snapctl_drop_cached(fd.get());
        ssize_t n = pread(fd.get(), orig.get(), size_t(c), off_t(off));
        if (n != ssize_t(c)) {
            rc = snapctl_error_set(err, SNAPCTL_CODE(n < 0 ? errno : EIO),
                                   "ERROR: ERROR: failed to read file %s [%zu:%zu]", file, size_t(off), size_t(c));
            break;
        }
        bool last = false;
        n = pwrite(fd.get(), mark.get(), size_t(c), off_t(off));
        if (n != ssize_t(c)) {
            rc = snapctl_error_set(err, SNAPCTL_CODE(n < 0 ? errno : EIO), "ERROR: ERROR: failed to mark file %s",
                                   file);
            // The loop does not stop yet: part of the mark may have been written, so the original
            // data must go back first.
            last = true;
        }
        n = pwrite(fd.get(), orig.get(), size_t(c), off_t(off));
        if (n != ssize_t(c)) {
            rc = snapctl_error_set(err, SNAPCTL_CODE(n < 0 ? errno : EIO), "ERROR: ERROR: failed to write file %s",
                                   file);
            break;
        }
        if (last)
            break;
        off += c;
    }
    fsync(fd.get());
    return rc;
}

// Runs the search in order: begin, write the marks, report them written, learn the count, enlarge
// the request, fetch the extents. It returns their number and gives the array to the caller. On
// success *out is set even for 0 extents; on failure it stays null.
uint64_t snapctl_file_locate(const char *device, const char *file, uint64_t mark_chunk, snapctl_extent **out,
                             snapctl_error *err) {
    *out = nullptr;
    size_t cur = SNAPCTL_REQUEST_SIZE;
    auto req = snapctl_request<snapctl_file_mark_request>(cur, device);
    if (!req) {
        snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Failed to allocate memory in %s", __func__);
        return 0;
    }
    auto send = [&](uint32_t phase, snapctl_error *e) {
        req->phase = phase;
        return snapctl_ioctl(BLKSNAP_IOC_FILE_MARK, req.get(), device, e);
    };
    // Once the search has begun, every failure ends it, keeping the failure's message.
    auto abandon = [&]() -> uint64_t {
        snapctl_error keep;
        if (err)
            keep = *err;
        send(SNAPCTL_MARK_PHASE_ABANDON, nullptr);
        if (err)
            *err = keep;
        return 0;
    };
    if (send(SNAPCTL_MARK_PHASE_BEGIN, err) != 0)
        return 0;
    if (snapctl_file_mark(file, mark_chunk, err) != 0)
        return abandon();
    const uint32_t rc = send(SNAPCTL_MARK_PHASE_WRITTEN, err);
    if (rc == EIO)
        return 0; // the module found no mark and has ended the search itself
    if (rc)
        return abandon();
    // The module has reported how many extents it found but has not delivered them yet, as the
    // first request was sized before the number was known.
    uint64_t n = req->count;
    size_t want = offsetof(snapctl_file_mark_request, entries) + sizeof(snapctl_extent) * n;
    if (want < SNAPCTL_REQUEST_SIZE)
        want = SNAPCTL_REQUEST_SIZE;
    if (snapctl_request_resize(req, cur, want, err) != 0) {
        snapctl_error_set(err, SNAPCTL_CODE(err && err->code ? err->code : ENOMEM), "ERROR: Realloc failed in %s",
                          __func__);
        return abandon();
    }
    cur = want;
    // The header must state the new size before the fetch, since it still carries the size of the
    // smaller request.
    req->hdr.size = uint32_t(want);
    if (send(SNAPCTL_MARK_PHASE_FETCH, err) != 0)
        return abandon();
    // The count may have changed since the previous phase. A smaller one is honoured; a larger one
    // is ignored because the buffer has room for n entries only.
    if (req->count < n)
        n = req->count;
    // malloc(0) may return null, which would look like a failure, so at least one entry is
    // allocated.
    auto *ext = static_cast<snapctl_extent *>(malloc(sizeof(snapctl_extent) * (n ? n : 1)));
    if (!ext) {
        snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Failed to allocated extents in %s", __func__);
        return abandon();
    }
    memcpy(ext, req->entries, sizeof(snapctl_extent) * n);
    *out = ext;
    return n;
}

// Turns the located sectors into the same byte-based list the other methods produce. Logical
// offsets and flags stay 0. A record supplied by the caller must arrive clear, or an old code
// together with 0 extents would be taken for a failure.
struct fiemap *snapctl_emulation_get(const char *device, const char *file, uint64_t mark_chunk, snapctl_error *err) {
    // A located count of 0 is told from a failure by the record, so keep one even without the caller's.
    snapctl_error local;
    if (!err) {
        err = &local;
        snapctl_error_clear(err);
    }
    snapctl_extent *raw = nullptr;
    const uint64_t n = snapctl_file_locate(device, file, mark_chunk, &raw, err);
    snapctl_owned<snapctl_extent> ext(raw);
    if (n == 0 && err->code)
        return nullptr;
    fiemap_list list = snapctl_calloc<struct fiemap>(sizeof(struct fiemap) + sizeof(struct fiemap_extent) * n);
    if (!list) {
        snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: failed to allocate fiemap in %s", __func__);
        return nullptr;
    }
    const uint64_t s = snapctl_get_part_start(device);
    for (uint64_t i = 0; i < n; i++) {
        // The partition's start is subtracted to make the address relative to the partition. With
        // a partition at sector 2048, an extent at 2056 lies 8 sectors in, at byte 4096.
        list->fm_extents[i].fe_physical = (ext.get()[i].start - s) * 512;
        list->fm_extents[i].fe_length = ext.get()[i].length * 512;
    }
    list->fm_mapped_extents = uint32_t(n);
    return list.release();
}

// In automatic mode the methods run from least to most intrusive: FIEMAP and FIBMAP only query the
// file, while emulation rewrites it and so comes last.
struct fiemap *snapctl_file_extents(snapctl_map_desc *desc, snapctl_error *err) {
    fiemap_list list;
    switch (desc->method) {
    case SNAPCTL_METHOD_AUTO:
        list.reset(snapctl_fiemap_get(desc->path, err));
        if (!list) {
            // The failed attempt's error is dropped before the next method starts; left in place,
            // it would accompany a later success.
            snapctl_error_clear(err);
            list.reset(snapctl_fibmap_get(desc->path, err));
        }
        if (!list) {
            snapctl_error_clear(err);
            return snapctl_emulation_get(desc->device, desc->path, desc->mark_chunk, err);
        }
        break;
    case SNAPCTL_METHOD_FIEMAP:
        list.reset(snapctl_fiemap_get(desc->path, err));
        break;
    case SNAPCTL_METHOD_FIBMAP:
        list.reset(snapctl_fibmap_get(desc->path, err));
        break;
    case SNAPCTL_METHOD_EMULATION:
        // The module reports device sectors: nothing to translate.
        return snapctl_emulation_get(desc->device, desc->path, desc->mark_chunk, err);
    default:
        snapctl_error_set(err, EINVAL, "ERROR: misusage of %s", __func__);
        return nullptr;
    }
    // Reached by the FIEMAP and FIBMAP results only, as emulation has returned already. The list
    // is translated in place, and a failure here discards it whole.
    if (list && snapctl_is_btrfs(desc->device) && snapctl_btrfs_translate(desc->device, list.get(), err) != 0)
        return nullptr;
    return list.release();
}

// Public form of the extent list, in file system blocks instead of bytes.
KX_EXPORT kxfmap *snapctl_kxfmap_get(const char *device, const char *file, snapctl_error *err) {
    snapctl_error_clear(err);
    if (!device || !file) {
        snapctl_error_set(err, EINVAL, "ERROR: failed to open %s", file ? file : "(null)");
        return nullptr;
    }
    // Zeroed fields matter here: mark_chunk stays 0, which snapctl_file_mark takes as the largest
    // chunk if emulation is needed.
    snapctl_map_desc desc{};
    desc.device = device;
    desc.method = SNAPCTL_METHOD_AUTO;
    // snprintf returns the full length of the name, so a result equal to the buffer size already
    // means its last character was lost. A shortened path could name another file and is refused.
    if (snprintf(desc.path, sizeof desc.path, "%s", file) >= int(sizeof desc.path)) {
        snapctl_error_set(err, ENAMETOOLONG, "ERROR: failed to open %s", file);
        return nullptr;
    }
    fiemap_list list(snapctl_file_extents(&desc, err));
    if (!list)
        return nullptr;
    kx::unique_fd fd = kx::open_file(file, O_RDONLY);
    if (!fd) {
        snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: failed to open %s", file);
        return nullptr;
    }
    struct statfs sf;
    if (fstatfs(fd.get(), &sf) != 0 || sf.f_bsize <= 0) {
        snapctl_error_set(err, SNAPCTL_CODE(errno ? errno : EINVAL), "ERROR: failed statfs on %s", file);
        return nullptr;
    }
    const uint64_t n = list->fm_mapped_extents;
    const uint64_t b = uint64_t(sf.f_bsize);
    auto *map = static_cast<kxfmap *>(malloc(offsetof(kxfmap, entries) + sizeof(snapctl_kxfmap_extent) * n));
    if (!map) {
        snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Failed to allocate kxfmap");
        return nullptr;
    }
    map->count = n;
    for (uint64_t i = 0; i < n; i++) {
        // With 4096-byte blocks, address 1048576 and length 8192 become block 256 and length 2.
        map->entries[i].start = list->fm_extents[i].fe_physical / b;
        map->entries[i].length = list->fm_extents[i].fe_length / b;
    }
    return map;
}

KX_EXPORT void snapctl_kxfmap_free(kxfmap *map) { free(map); }
