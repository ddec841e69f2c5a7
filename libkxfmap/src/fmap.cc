// File extent map: the physical byte ranges of a file through FIEMAP.
#include "fmap_internal.h"

#include "kx/export.h"
#include "kx/fd.h"
#include "kx/open.h"
#include "kx/fiemap.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>

// Pins the byte layout that callers and the kernel rely on, so a changed field or header stops the
// build.
static_assert(sizeof(kxfmap_extent) == 32);
static_assert(offsetof(kxfmap_extent, offset_blocks) == 8);
static_assert(offsetof(kxfmap_extent, length) == 16);
static_assert(offsetof(kxfmap_extent, length_blocks) == 24);
static_assert(sizeof(struct fiemap) == 32);
static_assert(sizeof(struct fiemap_extent) == 56);
static_assert(FS_IOC_FIEMAP == 0xC020660B);

namespace kxfmap {

int fiemap_ioctl(int fd, struct fiemap *req, void *) {
    return ioctl(fd, FS_IOC_FIEMAP, req);
}

// Has the walk feed each answer to visit, which appends to one growing array that result owns
// until success; the error returns therefore free it and leave count and extents untouched.
int collect_extents(int fd, fiemap_fn ask, void *ctx, uint32_t *count, kxfmap_extent **extents) {
    std::unique_ptr<kxfmap_extent, kx::free_deleter> result;
    uint32_t total = 0;

    auto visit = [&](const struct fiemap_extent *fe, uint32_t got, uint64_t start) {
        kx::fiemap_step step;
        // The sum total + got is computed in 32 bits below, so this test must come first or a
        // wrapped sum would size the array too small.
        if (got > UINT32_MAX - total) {
            step.error = KXFMAP_ENOMEM;
            return step;
        }
        void *grown = std::realloc(result.get(), size_t(total + got) * sizeof(kxfmap_extent));
        if (!grown) {
            step.error = KXFMAP_ENOMEM;
            return step;
        }
        (void)result.release();
        // After a successful realloc the old pointer is dead, so it is released above rather than
        // freed by reset; after a failed one the old array still belongs to result.
        result.reset(static_cast<kxfmap_extent *>(grown));

        struct statfs sfs;
        if (fstatfs(fd, &sfs) != 0 || sfs.f_bsize <= 0) {
            step.error = KXFMAP_EOPEN;
            return step;
        }
        const uint64_t bsize = uint64_t(sfs.f_bsize);

        // An answer that brings nothing new leaves next at start and so reports no progress. With
        // start 8192, an extent covering 4096 to 8192 is skipped, while one covering 8192 to 12288
        // is kept and moves next to 12288.
        step.next = start;
        for (uint32_t i = 0; i < got; ++i) {
            const struct fiemap_extent &e = fe[i];
            // A follow-up answer may repeat what an earlier one already gave.
            if (start > 0 && e.fe_logical + e.fe_length <= start)
                continue;
            kxfmap_extent &out = result.get()[total++];
            out.offset = e.fe_physical;
            // Counts whole blocks and drops a remainder; with 4096-byte blocks, physical offset
            // 1052672 gives 257.
            out.offset_blocks = e.fe_physical / bsize;
            out.length = e.fe_length;
            out.length_blocks = e.fe_length / bsize;
            if (e.fe_logical + e.fe_length > step.next)
                step.next = e.fe_logical + e.fe_length;
            if (e.fe_flags & FIEMAP_EXTENT_LAST) {
                step.last = true;
                break;
            }
        }
        // Without the last flag the file changed under us: the walk goes on past what we have.
        return step;
    };
    int rc = kx::fiemap_walk(fd, FIEMAP_MAX_OFFSET, 0, [&](int f, struct fiemap *req) { return ask(f, req, ctx); },
                             visit);
    if (rc == kx::fiemap_ioctl_failed)
        return KXFMAP_EFIEMAP;
    if (rc == kx::fiemap_no_request || rc == kx::fiemap_no_room)
        return KXFMAP_ENOMEM;
    // The codes visit stores in step.error are already KXFMAP values, so they need no translation.
    if (rc != 0)
        return rc;

    *count = total;
    *extents = total ? result.release() : nullptr;
    return KXFMAP_OK;
}

} // namespace kxfmap

KX_EXPORT int kxfmap_get_file_extents(const char *path, uint32_t *count, kxfmap_extent **extents) {
    if (!count || !extents)
        return KXFMAP_ENULL;
    if (!path)
        return KXFMAP_EOPEN;
    kx::unique_fd fd = kx::open_file(path, O_RDONLY | O_SYNC);
    if (!fd)
        return errno == ENOENT ? KXFMAP_ENOENT : KXFMAP_EOPEN;
    return kxfmap::collect_extents(fd.get(), kxfmap::fiemap_ioctl, nullptr, count, extents);
}

KX_EXPORT void kxfmap_free_file_extents(kxfmap_extent *extents) {
    std::free(extents);
}
