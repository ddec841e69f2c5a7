#pragma once
// Physical extents of a file, as FIEMAP reports them.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One extent; the block counts use the file system's f_bsize.
struct kxfmap_extent {
    uint64_t offset;         // physical byte offset
    uint64_t offset_blocks;  // offset div block size
    uint64_t length;         // bytes
    uint64_t length_blocks;  // length div block size
};

enum {
    KXFMAP_OK = 0,
    KXFMAP_ENULL = 1,      // an out pointer is NULL
    KXFMAP_ENOENT = 3,     // the file does not exist
    KXFMAP_ENOMEM = 4,     // allocation failed
    KXFMAP_EFIEMAP = 5,    // the FIEMAP ioctl failed
    KXFMAP_EOPEN = 6,      // open failed otherwise, or fstatfs failed
};

// Maps PATH with FIEMAP (no fallback). Returns KXFMAP_OK and stores the count
// and an array of the extents in file order (NULL when there is none), which the
// caller owns and releases with kxfmap_free_file_extents. On failure returns one
// of the codes above, leaves both out values untouched and keeps nothing
// allocated. A path that is no regular file or block device (a FIFO, a
// directory) is refused at once with KXFMAP_EOPEN. There is no error record:
// the code is the whole report.
int kxfmap_get_file_extents(const char *path, uint32_t *count, struct kxfmap_extent **extents);
// Releases an array of kxfmap_get_file_extents (free); NULL is ignored.
void kxfmap_free_file_extents(struct kxfmap_extent *extents);

#ifdef __cplusplus
}
#endif
