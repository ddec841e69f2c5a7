#pragma once
// snapcopy internals: the block arithmetic, the copy workers and the progress
// line, reachable by the tests without a module.
#include <snapctl.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

constexpr uint64_t snapcopy_block_sectors = 8;
constexpr uint64_t snapcopy_block_bytes = 4096;

enum snapcopy_flags : int {
    SNAPCOPY_INCREMENTAL = 1,
    SNAPCOPY_SEPARATED = 2,
    SNAPCOPY_HIDE_PROGRESS = 4,
    SNAPCOPY_NO_SPACE_CHECK = 8,
    SNAPCOPY_NO_WRITE = 16,
};

// Blocks of a base copy of a device of SECTORS sectors (the last may be partial).
uint64_t snapcopy_base_blocks(uint64_t sectors);

// Bytes of the block starting at SECTOR of a device of SECTORS sectors:
// 4096, less for the device's partial last block, 0 past its end.
uint64_t snapcopy_block_size(uint64_t sector, uint64_t sectors);

// Worker I's inclusive block index range when B blocks are split over W
// workers; false when its range is empty.
bool snapcopy_worker_range(uint64_t blocks, unsigned workers, unsigned i, uint64_t *first, uint64_t *last);

// Percentage of the progress line; 100 for an empty copy.
unsigned snapcopy_percent(uint64_t copied, uint64_t total);

// Shared by all workers of a run.
struct snapcopy_progress {
    std::mutex lock;
    std::atomic<uint64_t> copied{0};   // blocks
    std::atomic<uint64_t> bytes{0};    // bytes read (and written, unless a dry run)
    std::atomic<bool> done{false};
    uint64_t total = 0;
};

struct snapcopy_worker {
    const char *snapshot_device = nullptr;
    const char *file = nullptr;
    int input_fd = -1;                      // opened with O_DIRECT where the device allows it
    int buffered_fd = -1;                   // the same device without O_DIRECT, for reads it refuses; -1: none
    int output_fd = -1;
    const uint64_t *block_list = nullptr;   // incremental copies; null for base copies
    uint64_t first = 0, last = 0;          // inclusive; first > last is an empty range
    uint64_t sectors = 0;                   // device size
    int copy_flags = 0;
    uint64_t piece_max = 0;                 // largest read/write in bytes; 0 for 1 MiB
    unsigned io_threads = 1;                // threads moving this worker's pieces, its own included
    const std::atomic<bool> *stop = nullptr; // set: claim no further pieces
    snapcopy_progress *progress = nullptr; // null: nothing counted
    snapctl_error error{};
};

// Copies the worker's blocks with up to io_threads threads, each reading a
// piece and writing it while the others read theirs. A failing block ends the
// worker (pieces already under way still finish) and its error record names
// the lowest failing block.
void snapcopy_run_worker(snapcopy_worker *w);

// Shows the progress line on OUT until the copy is complete or DONE is set,
// then ends it: redrawn every 40 ms with rate and time left on a terminal,
// as plain lines every few seconds elsewhere.
void snapcopy_run_progress(snapcopy_progress *p, FILE *out, bool terminal);

// Fills the regular file FD (empty, just truncated) with LENGTH bytes of
// zeros: reserved with fallocate where the file system can, written otherwise,
// in pieces, ending early (with 0) once STOP is set.
uint32_t snapcopy_prefill(int fd, uint64_t length, snapctl_error *err, const std::atomic<bool> *stop = nullptr);

// Opens the snapshot device for reading what is on it now, never pages an
// earlier user of the same node left in the cache: *DIRECT with O_DIRECT
// (-1 where the device refuses it), *BUFFERED without, its cached pages
// dropped first. Returns 0 or errno.
int snapcopy_open_input(const char *path, bool random_access, int *direct, int *buffered);

// Parses the command line and runs the copy; returns the exit status.
int snapcopy_main(int argc, char **argv);
