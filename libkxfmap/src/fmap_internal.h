#pragma once
// Internal entry points of libkxfmap, reachable by the tests.
#include "kxfmap.h"

#include <linux/fiemap.h>

namespace kxfmap {

// Issues one FIEMAP request on FD; returns 0 or -1 with errno set.
using fiemap_fn = int (*)(int fd, struct fiemap *req, void *ctx);

int fiemap_ioctl(int fd, struct fiemap *req, void *ctx);

// The mapping loop over an open file, with the request function injectable
// so that tests can shorten the kernel's answers.
int collect_extents(int fd, fiemap_fn ask, void *ctx, uint32_t *count, kxfmap_extent **extents);

} // namespace kxfmap
