#pragma once
// The FIEMAP request loop shared by the extent maps: each round asks how many
// extents lie past the current position, then asks again with room for exactly
// that many, and hands the answer to the caller's visitor.
#include "kx/fd.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <linux/fiemap.h>

namespace kx {

// What the visitor tells the loop after one answer.
struct fiemap_step {
    int error = 0;       // nonzero ends the walk with this result
    bool last = false;   // the answer held the file's last extent
    uint64_t next = 0;   // logical offset of the next round
};

// The loop's own failures; errno is that of the failed call.
enum : int {
    fiemap_ioctl_failed = -1,  // ASK failed
    fiemap_no_request = -2,    // the first request could not be allocated
    fiemap_no_room = -3,       // the request could not grow to the extent count
};

// Walks FD from offset 0 while the position is below END: every request has
// fm_start = the position, fm_length = END and fm_flags = FLAGS. ASK(fd, req)
// issues one request (0, or -1 with errno). VISIT(extents, count, position)
// consumes one non-empty answer. The walk ends when an answer is empty, when the
// visitor reports the last extent, or when it names no later position (an answer
// that does not move forward would repeat for ever). Returns 0, a failure above,
// or the visitor's error.
template <typename Ask, typename Visit>
int fiemap_walk(int fd, uint64_t end, uint32_t flags, Ask &&ask, Visit &&visit) {
    std::unique_ptr<struct fiemap, free_deleter> req(static_cast<struct fiemap *>(std::calloc(1, sizeof(struct fiemap))));
    if (!req)
        return fiemap_no_request;
    auto prepare = [&](uint64_t pos, uint32_t slots) {
        req->fm_start = pos;
        req->fm_length = end;
        req->fm_flags = flags;
        req->fm_extent_count = slots;
        req->fm_mapped_extents = 0;
    };
    // Releases the request before returning a failure, so errno stays that of the failed call.
    auto fail = [&](int code) {
        const int e = errno;
        req.reset();
        errno = e;
        return code;
    };
    uint64_t pos = 0;
    while (pos < end) {
        prepare(pos, 0);
        if (ask(fd, req.get()) != 0)
            return fail(fiemap_ioctl_failed);
        const uint32_t wanted = req->fm_mapped_extents;
        if (wanted == 0)
            break;
        const size_t bytes = sizeof(struct fiemap) + size_t(wanted) * sizeof(struct fiemap_extent);
        void *grown = std::realloc(req.get(), bytes);
        if (!grown)
            return fail(fiemap_no_room);
        (void)req.release();
        req.reset(static_cast<struct fiemap *>(grown));
        std::memset(req->fm_extents, 0, size_t(wanted) * sizeof(struct fiemap_extent));
        prepare(pos, wanted);
        if (ask(fd, req.get()) != 0)
            return fail(fiemap_ioctl_failed);
        // The kernel never fills more entries than offered; a shrunk file may give fewer.
        const uint32_t got = req->fm_mapped_extents < wanted ? req->fm_mapped_extents : wanted;
        if (got == 0)
            break;
        const fiemap_step step = visit(static_cast<const struct fiemap_extent *>(req->fm_extents), got, pos);
        if (step.error)
            return step.error;
        if (step.last || step.next <= pos)
            break;
        pos = step.next;
    }
    return 0;
}

} // namespace kx
