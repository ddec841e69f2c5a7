// File extent map: the physical byte ranges of a file through FIEMAP.
#include "fmap_internal.h"

#include "kx/export.h"
#include "kx/fd.h"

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

static_assert(sizeof(kxfmap_extent) == 32);
static_assert(offsetof(kxfmap_extent, offset_blocks) == 8);
static_assert(offsetof(kxfmap_extent, length) == 16);
static_assert(offsetof(kxfmap_extent, length_blocks) == 24);
static_assert(sizeof(struct fiemap) == 32);
static_assert(sizeof(struct fiemap_extent) == 56);
static_assert(FS_IOC_FIEMAP == 0xC020660B);

namespace kxfmap {

namespace {

using fiemap_ptr = std::unique_ptr<struct fiemap, kx::free_deleter>;

// Resizes REQ to hold N extent entries and clears the whole request.
bool resize_request(fiemap_ptr &req, uint32_t n) {
    size_t bytes = sizeof(struct fiemap) + size_t(n) * sizeof(struct fiemap_extent);
    void *p = std::realloc(req.get(), bytes);
    if (!p)
        return false;
    (void)req.release();
    req.reset(static_cast<struct fiemap *>(p));
    std::memset(p, 0, bytes);
    return true;
}

void prepare(struct fiemap *req, uint64_t start, uint32_t n) {
    req->fm_start = start;
    req->fm_length = FIEMAP_MAX_OFFSET;
    req->fm_flags = 0;
    req->fm_extent_count = n;
    req->fm_mapped_extents = 0;
}

} // namespace

int fiemap_ioctl(int fd, struct fiemap *req, void *) {
    return ioctl(fd, FS_IOC_FIEMAP, req);
}

int collect_extents(int fd, fiemap_fn ask, void *ctx, uint32_t *count, kxfmap_extent **extents) {
    fiemap_ptr req(static_cast<struct fiemap *>(std::calloc(1, sizeof(struct fiemap))));
    if (!req)
        return KXFMAP_ENOMEM;
    std::unique_ptr<kxfmap_extent, kx::free_deleter> result;
    uint32_t total = 0;
    uint64_t start = 0;

    for (;;) {
        prepare(req.get(), start, 0);
        if (ask(fd, req.get(), ctx) != 0)
            return KXFMAP_EFIEMAP;
        uint32_t wanted = req->fm_mapped_extents;
        if (wanted == 0)
            break;
        if (!resize_request(req, wanted))
            return KXFMAP_ENOMEM;
        prepare(req.get(), start, wanted);
        if (ask(fd, req.get(), ctx) != 0)
            return KXFMAP_EFIEMAP;
        // The kernel never fills more entries than offered; a shrunk file may give fewer.
        uint32_t got = req->fm_mapped_extents < wanted ? req->fm_mapped_extents : wanted;
        if (got == 0)
            break;
        if (got > UINT32_MAX - total)
            return KXFMAP_ENOMEM;
        void *grown = std::realloc(result.get(), size_t(total + got) * sizeof(kxfmap_extent));
        if (!grown)
            return KXFMAP_ENOMEM;
        (void)result.release();
        result.reset(static_cast<kxfmap_extent *>(grown));

        struct statfs sfs;
        if (fstatfs(fd, &sfs) != 0 || sfs.f_bsize <= 0)
            return KXFMAP_EOPEN;
        uint64_t bsize = uint64_t(sfs.f_bsize);

        bool last = false;
        uint64_t next = start;
        for (uint32_t i = 0; i < got; ++i) {
            const struct fiemap_extent &fe = req->fm_extents[i];
            // A follow-up answer may repeat what an earlier one already gave.
            if (start > 0 && fe.fe_logical + fe.fe_length <= start)
                continue;
            kxfmap_extent &out = result.get()[total++];
            out.offset = fe.fe_physical;
            out.offset_blocks = fe.fe_physical / bsize;
            out.length = fe.fe_length;
            out.length_blocks = fe.fe_length / bsize;
            if (fe.fe_logical + fe.fe_length > next)
                next = fe.fe_logical + fe.fe_length;
            if (fe.fe_flags & FIEMAP_EXTENT_LAST) {
                last = true;
                break;
            }
        }
        // Without the last flag the file changed under us: go on past what we have.
        // An answer that does not move forward would repeat itself forever.
        if (last || next <= start)
            break;
        start = next;
    }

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
    kx::unique_fd fd(open(path, O_RDONLY | O_SYNC | O_CLOEXEC));
    if (!fd)
        return errno == ENOENT ? KXFMAP_ENOENT : KXFMAP_EOPEN;
    return kxfmap::collect_extents(fd.get(), kxfmap::fiemap_ioctl, nullptr, count, extents);
}

KX_EXPORT void kxfmap_free_file_extents(kxfmap_extent *extents) {
    std::free(extents);
}
