// kxfs_blist's copy of the used blocks of a device ("snapshot").
#pragma once

#include "kxfs/kxfs.h"

#include <cstdint>

// Next used block at or after I, or COUNT (whole free bytes are skipped), and
// the next free one.
uint64_t blist_next_used(const uint8_t *bm, uint64_t i, uint64_t count);
uint64_t blist_next_free(const uint8_t *bm, uint64_t i, uint64_t count);

// Copies every used block of DEV to the same offset of SNAP; 0 or -1, the
// failure already reported on standard error or output. With PROGRESS the
// copy redraws a progress line on standard output and ends with a summary.
int do_snapshot(const kxfs_info *fs, const char *dev, const char *snap, bool progress);
