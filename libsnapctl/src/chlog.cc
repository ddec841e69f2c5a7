// Reading the change log from the module in bounded chunks.
#include "internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

using chunk_ptr = snapctl_owned<snapctl_chlog_request>;

// Sends one change log request and returns the same buffer once the module has answered in it. A
// capacity of 0 leaves no room for extents and asks for the count alone, which is what
// snapctl_chlog_count does. Null means the allocation or the ioctl failed, never that the log is
// empty.
chunk_ptr chunk_request(uint64_t start, uint32_t capacity, const char *device, snapctl_error *err) {
    const size_t size = offsetof(snapctl_chlog_request, entries) + sizeof(snapctl_chlog_extent) * capacity;
    auto req = snapctl_request<snapctl_chlog_request>(size, device);
    if (!req) {
        snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Failed to allocate memory for changelog ioctl");
        return nullptr;
    }
    // The field works both ways: going in it states how many extents fit, coming back it holds the
    // module's count. Read it only after the ioctl.
    req->count = capacity;
    req->start = start;
    if (snapctl_ioctl(BLKSNAP_IOC_CHLOG, req.get(), device, err) != 0)
        return nullptr;
    return req;
}

} // namespace

// Returns 0 for an empty log as well as for a failure; the cleared record lets the caller tell
// them apart by its code.
KX_EXPORT uint32_t snapctl_chlog_count(const char *device, snapctl_error *err) {
    snapctl_error_clear(err);
    if (snapctl_path_check(device, err))
        return 0;
    chunk_ptr req = chunk_request(0, 0, device, err);
    return req ? req->count : 0;
}

// Fetches up to SNAPCTL_CHLOG_PER_CHUNK extents from sector `start` on. Null stands for both
// failure and no extents, so callers that care must look at err. The returned buffer belongs to
// the caller, who releases it with free.
KX_EXPORT snapctl_chlog_request *snapctl_chlog_fetch(uint64_t start, const char *device, snapctl_error *err) {
    snapctl_error_clear(err);
    if (snapctl_path_check(device, err))
        return nullptr;
    chunk_ptr req = chunk_request(start, SNAPCTL_CHLOG_PER_CHUNK, device, err);
    if (!req || req->count == 0)
        return nullptr;
    // Never trust a count beyond the room we gave.
    if (req->count > SNAPCTL_CHLOG_PER_CHUNK)
        req->count = SNAPCTL_CHLOG_PER_CHUNK;
    return req.release();
}

// Visits the whole log chunk by chunk, passing each extent to the callback and adding up the
// totals. The `total` argument is only handed through to the callback and does not bound the loop.
// The stats are owned until the final release, so every early return frees them.
KX_EXPORT snapctl_chlog_stats *snapctl_chlog_walk(const char *device, uint32_t total, snapctl_chlog_callback callback,
                                                  void *context, snapctl_error *err) {
    // The record tells an empty chunk from a failed one, so keep one even without the caller's.
    snapctl_error local;
    if (!err)
        err = &local;
    snapctl_error_clear(err);
    auto stats = snapctl_calloc<snapctl_chlog_stats>(sizeof(snapctl_chlog_stats));
    if (!stats) {
        snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Failed to allocate memory for changelog stats");
        return nullptr;
    }
    uint64_t prev = 0;
    // An empty log ends here with null and code 0, unlike an empty later chunk, which still
    // returns the stats gathered so far.
    chunk_ptr chunk(snapctl_chlog_fetch(0, device, err));
    if (!chunk)
        return nullptr;
    for (;;) {
        stats->chunks++;
        stats->extents += chunk->count;
        // Ends up holding the resume point taken from the last extent. Starts count sectors and
        // lengths count blocks of 8 sectors: start 800 and length 3 give 800 + 24 - 8 = 816. For
        // length 0 the formula would step back to 792, so the start itself is used.
        uint64_t pos = 0;
        for (uint32_t i = 0; i < chunk->count; i++) {
            const snapctl_chlog_extent *e = &chunk->entries[i];
            if (callback && callback(e, total, context, err) != 0)
                return nullptr;
            stats->blocks += static_cast<uint32_t>(e->length);
            // The next chunk starts at the first sector of this extent's last block.
            pos = e->length ? e->start + 8 * e->length - 8 : e->start;
        }
        if (chunk->count < SNAPCTL_CHLOG_PER_CHUNK)
            return stats.release();
        // Every full chunk must move the position forward, or a module that
        // answers the same extents again would keep the walk going for ever.
        if (stats->chunks > 1 && pos <= prev) {
            snapctl_error_set(err, EIO, "ERROR: changelog of %s does not advance past sector %llu", device,
                              (unsigned long long)pos);
            return nullptr;
        }
        prev = pos;
        chunk.reset(snapctl_chlog_fetch(pos, device, err));
        if (!chunk)
            return err->code ? nullptr : stats.release(); // an empty chunk ends the walk
    }
}

// The context is the address of the caller's list pointer, because realloc may move the list. A
// null list counts as empty, so the first entry gives n = 1; with count 2, n becomes 3 and
// entries[2] is filled. A nonzero return stops the walk.
int snapctl_chlog_append(const snapctl_chlog_extent *extent, uint32_t, void *context, snapctl_error *err) {
    if (!context)
        return static_cast<int>(
            snapctl_error_set(err, EINVAL, "ERROR: %s(): data should not be NULL", "snapctl_chlog_append"));
    auto **arr = static_cast<snapctl_chlog **>(context);
    const uint64_t n = *arr ? (*arr)->count + 1 : 1;
    auto *grown = static_cast<snapctl_chlog *>(
        realloc(*arr, offsetof(snapctl_chlog, entries) + sizeof(snapctl_chlog_entry) * n));
    if (!grown) {
        // Saved first, since free may change errno before the error is recorded.
        int e = errno;
        free(*arr);
        *arr = nullptr;
        return static_cast<int>(
            snapctl_error_set(err, SNAPCTL_CODE(e), "ERROR: Failed to allocate memory for changelog chunk"));
    }
    grown->count = n;
    grown->entries[n - 1].start = extent->start;
    grown->entries[n - 1].length = static_cast<uint32_t>(extent->length);
    *arr = grown;
    return 0;
}

KX_EXPORT snapctl_chlog *snapctl_chlog_get(const char *device, snapctl_error *err) {
    snapctl_error_clear(err);
    // Zeroed, so the list starts with count 0 and the first append writes entry 0.
    auto *arr = static_cast<snapctl_chlog *>(calloc(1, 8));
    if (!arr) {
        snapctl_error_set(err, SNAPCTL_CODE(errno), "ERROR: Failed to allocate memory for changelog");
        return nullptr;
    }
    // The appending callback grows ARR through its address, and frees it when it cannot.
    const uint32_t total = snapctl_chlog_count(device, err);
    snapctl_owned<snapctl_chlog_stats> stats(total ? snapctl_chlog_walk(device, total, snapctl_chlog_append, &arr, err)
                                                   : nullptr);
    // Ownership is taken only after the walk, when arr holds its final address; an owner created
    // earlier would keep a pointer that realloc had already released. If the walk failed, a partly
    // filled list is freed here.
    snapctl_owned<snapctl_chlog> result(arr);
    return stats ? result.release() : nullptr;
}

KX_EXPORT void snapctl_chlog_free(snapctl_chlog *chlog) { free(chlog); }
