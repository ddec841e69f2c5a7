// kxfs_blist's copy of the used blocks of a device ("snapshot").
#pragma once

#include "kxfs/kxfs.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Programming errors only: the pointers come from main, never from input.
#define BLIST_CHECK(cond, text)                                                                                   \
    do {                                                                                                          \
        if (!(cond)) {                                                                                            \
            std::fprintf(stderr, "kxfs_blist:%d: %s: Assertion `%s' failed.\n", __LINE__, __func__, text);        \
            std::abort();                                                                                         \
        }                                                                                                         \
    } while (0)

// Next used block at or after I, or COUNT (whole free bytes are skipped), and
// the next free one.
uint64_t blist_next_used(const uint8_t *bm, uint64_t i, uint64_t count);
uint64_t blist_next_free(const uint8_t *bm, uint64_t i, uint64_t count);
// Used blocks among the first block_count bits.
uint64_t blist_count_used(const kxfs_info *fs);

// Copies every used block of DEV to the same offset of SNAP; 0 or -1, the
// failure already reported on standard error or output. With PROGRESS the
// copy redraws a progress line on standard output and ends with a summary.
int do_snapshot(const kxfs_info *fs, const char *dev, const char *snap, bool progress);
