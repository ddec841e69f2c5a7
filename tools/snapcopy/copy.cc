#include "copy.h"

#include "log.h"

#include <kx/progress.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t kPieceMax = 1 << 20;
constexpr uint64_t kZeroFillPiece = 16 << 20;
// Blocks of a separated copy handed to one thread at a time.
constexpr uint64_t kSeparatedClaim = 16;

uint64_t sector_of(const snapcopy_worker *w, uint64_t k) {
    return w->block_list ? w->block_list[k] : k * snapcopy_block_sectors;
}

// Adjacent blocks of the list: first block index, its sector, the block count
// and the bytes they hold on the device.
struct run {
    uint64_t k, sector, blocks, bytes;
};

// What the threads of one worker share.
struct worker_state {
    snapcopy_worker *w;
    bool separated, dry;
    uint64_t piece_blocks;
    std::mutex lock;
    uint64_t next;                 // first block not yet handed out
    bool halted = false;           // a block failed: hand out nothing more
    uint64_t failed_at = UINT64_MAX;
    snapctl_error failure{};
};

// Positioned read or write of LEN bytes, continued over short transfers and
// EINTR. Returns the bytes moved; when short, errno tells the failure (0: end
// of file or a zero-byte transfer).
uint64_t transfer(bool is_write, int fd, unsigned char *buf, uint64_t len, uint64_t offset) {
    uint64_t done = 0;
    errno = 0;
    while (done < len) {
        ssize_t n = is_write ? pwrite(fd, buf + done, len - done, off_t(offset + done))
                             : pread(fd, buf + done, len - done, off_t(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (n == 0)
            break;
        done += uint64_t(n);
    }
    return done;
}

// Reads LEN bytes at OFFSET of the device; a read the O_DIRECT descriptor
// refuses (alignment) goes through the buffered one.
uint64_t read_at(const snapcopy_worker *w, unsigned char *buf, uint64_t len, uint64_t offset) {
    uint64_t got = transfer(false, w->input_fd, buf, len, offset);
    if (got < len && errno == EINVAL && w->buffered_fd >= 0)
        got += transfer(false, w->buffered_fd, buf + got, len - got, offset + got);
    return got;
}

// Reads BYTES at sector A and writes them at OUT_OFFSET of OUT_FD (unless a
// dry run); ERR gets the failure.
uint32_t copy_bytes(const worker_state &s, uint64_t a, uint64_t bytes, int out_fd, uint64_t out_offset,
                    unsigned char *buf, snapctl_error *err) {
    uint64_t offset = a * 512;
    const uint64_t got = read_at(s.w, buf, bytes, offset);
    if (got < bytes && errno != 0) {
        int e = errno;
        return snapctl_error_set(err, uint32_t(e), "input file read at %llu failed (%llu/%llu): %s",
                                 (unsigned long long)offset, (unsigned long long)got, (unsigned long long)bytes,
                                 std::strerror(e));
    }
    if (s.dry)
        return 0;
    const uint64_t put = transfer(true, out_fd, buf, got, out_offset);
    if (put < got) {
        int e = errno;
        if (e != 0)
            return snapctl_error_set(err, uint32_t(e), "output file write at %llu failed (%llu/%llu): %s",
                                     (unsigned long long)out_offset, (unsigned long long)put,
                                     (unsigned long long)got, std::strerror(e));
        return snapctl_error_set(err, 5, "unexpected write behavior at off %llu (%llu/%llu)",
                                 (unsigned long long)out_offset, (unsigned long long)put, (unsigned long long)got);
    }
    return 0;
}

// One block into its own file, under a temporary name until its data is on
// disk, so that a name FILE.SECTOR always holds the whole block. Each writer
// has a temporary name of its own: a block the change log lists twice may be
// under way in two threads at once.
uint32_t copy_separated(const worker_state &s, uint64_t a, unsigned char *buf, snapctl_error *err) {
    const snapcopy_worker *w = s.w;
    uint64_t size = snapcopy_block_size(a, w->sectors);
    if (s.dry)   // a dry run creates no files either
        return copy_bytes(s, a, size, -1, 0, buf, err);
    char name[4096], part[4096 + 16];
    int len = std::snprintf(name, sizeof name, "%s.%llu", w->file, (unsigned long long)a);
    if (len < 0 || size_t(len) >= sizeof name)
        return snapctl_error_set(err, ENAMETOOLONG, "could not store full name of separated file %s", w->file);
    std::snprintf(part, sizeof part, "%s.XXXXXX.part", name);
    // A new file of mode 0600 (O_EXCL: nothing planted under the name is opened).
    int fd = mkostemps(part, 5, O_CLOEXEC);
    if (fd < 0)
        return snapctl_error_set(err, uint32_t(errno), "failed to open file %s", name);
    uint32_t rc = copy_bytes(s, a, size, fd, 0, buf, err);
    if (rc == 0 && fdatasync(fd) != 0) {
        int e = errno;
        rc = snapctl_error_set(err, uint32_t(e),
                               "ERROR: Failed to sync separate output file for block with sector #%lu [%d, '%s']",
                               (unsigned long)a, e, std::strerror(e));
    }
    if (close(fd) != 0 && rc == 0) {
        int e = errno;
        rc = snapctl_error_set(err, uint32_t(e),
                               "ERROR: Failed to close separate output file for block with sector #%lu [%d, '%s']",
                               (unsigned long)a, e, std::strerror(e));
    }
    if (rc == 0 && rename(part, name) != 0) {
        int e = errno;
        rc = snapctl_error_set(err, uint32_t(e), "ERROR: Failed to rename %s to %s [%d, '%s']", part, name, e,
                               std::strerror(e));
    }
    if (rc != 0)
        unlink(part);
    return rc;
}

void count(const snapcopy_worker *w, uint64_t blocks, uint64_t bytes) {
    if (!w->progress)
        return;
    std::lock_guard<std::mutex> guard(w->progress->lock);
    w->progress->copied.fetch_add(blocks, std::memory_order_relaxed);
    w->progress->bytes.fetch_add(bytes, std::memory_order_relaxed);
}

// Hands out the next piece: runs of adjacent blocks holding up to
// piece_blocks blocks (a separated copy: single blocks). False when nothing is left.
bool claim(worker_state &s, std::vector<run> &runs) {
    runs.clear();
    const snapcopy_worker *w = s.w;
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.halted || (w->stop && w->stop->load(std::memory_order_relaxed)))
        return false;
    uint64_t room = s.separated ? kSeparatedClaim : s.piece_blocks;
    while (room > 0 && s.next <= w->last) {
        uint64_t k = s.next, a = sector_of(w, k), n = 1;
        if (!s.separated)
            while (n < room && k + n <= w->last && a < w->sectors && sector_of(w, k + n) < w->sectors &&
                   sector_of(w, k + n) == a + n * snapcopy_block_sectors)
                ++n;
        uint64_t bytes = a < w->sectors ? std::min(n * snapcopy_block_bytes, (w->sectors - a) * 512) : 0;
        runs.push_back({k, a, n, bytes});
        s.next += n;
        room -= n;
    }
    return !runs.empty();
}

void record_failure(worker_state &s, uint64_t k, const snapctl_error &err) {
    std::lock_guard<std::mutex> guard(s.lock);
    s.halted = true;
    if (k < s.failed_at) {
        s.failed_at = k;
        s.failure = err;
    }
}

// Copies one run; false after recording the failure of its first bad block.
bool copy_run(worker_state &s, const run &r, unsigned char *buf) {
    const snapcopy_worker *w = s.w;
    snapctl_error err{};
    if (s.separated) {
        if (copy_separated(s, r.sector, buf, &err) != 0) {
            record_failure(s, r.k, err);
            return false;
        }
        count(w, 1, snapcopy_block_size(r.sector, w->sectors));
        return true;
    }
    if (copy_bytes(s, r.sector, r.bytes, w->output_fd, r.sector * 512, buf, &err) == 0) {
        // Start the write-back now, so that writing the image overlaps reading
        // the device instead of all coming at the final sync.
        if (!s.dry && r.bytes > 0)
            sync_file_range(w->output_fd, off_t(r.sector * 512), off_t(r.bytes), SYNC_FILE_RANGE_WRITE);
        count(w, r.blocks, r.bytes);
        return true;
    }
    if (r.blocks == 1) {
        record_failure(s, r.k, err);
        return false;
    }
    // Find the first failing block of the run, copying the ones before it.
    for (uint64_t j = 0; j < r.blocks; ++j) {
        uint64_t a = r.sector + j * snapcopy_block_sectors, size = snapcopy_block_size(a, w->sectors);
        err = snapctl_error{};
        if (copy_bytes(s, a, size, w->output_fd, a * 512, buf, &err) != 0) {
            record_failure(s, r.k + j, err);
            return false;
        }
        count(w, 1, size);
    }
    return true;   // the failure did not come back block by block
}

void io_thread(worker_state &s, unsigned char *buf) {
    std::vector<run> runs;
    runs.reserve(s.separated ? kSeparatedClaim : s.piece_blocks);
    while (claim(s, runs))
        for (const run &r : runs)
            if (!copy_run(s, r, buf))
                return;
}

} // namespace

uint64_t snapcopy_base_blocks(uint64_t sectors) {
    return sectors / snapcopy_block_sectors + (sectors % snapcopy_block_sectors ? 1 : 0);
}

uint64_t snapcopy_block_size(uint64_t sector, uint64_t sectors) {
    if (sector >= sectors)
        return 0;
    uint64_t left = sectors - sector;
    return left > 7 ? snapcopy_block_bytes : left * 512;
}

bool snapcopy_worker_range(uint64_t blocks, unsigned workers, unsigned i, uint64_t *first, uint64_t *last) {
    uint64_t per = workers ? blocks / workers + (blocks % workers ? 1 : 0) : 0;
    *first = per * i;
    if (per == 0 || *first >= blocks || *first / per != i) {
        *last = *first;
        return false;
    }
    *last = std::min(blocks, *first + per) - 1;
    return true;
}

unsigned snapcopy_percent(uint64_t copied, uint64_t total) {
    if (total == 0)
        return 100;
    return unsigned((200 * copied + 1) / (2 * total));
}

void snapcopy_run_worker(snapcopy_worker *w) {
    w->error = snapctl_error{};
    if (w->first > w->last)
        return;
    worker_state s;
    s.w = w;
    s.separated = w->copy_flags & SNAPCOPY_SEPARATED;
    s.dry = w->copy_flags & SNAPCOPY_NO_WRITE;
    s.next = w->first;
    uint64_t piece = snapcopy_block_bytes;
    if (!s.separated) {
        uint64_t blocks = w->last - w->first + 1;
        uint64_t most = w->piece_max ? w->piece_max - w->piece_max % snapcopy_block_bytes : kPieceMax;
        most = std::clamp<uint64_t>(most, snapcopy_block_bytes, kPieceMax);
        piece = blocks < most / snapcopy_block_bytes ? blocks * snapcopy_block_bytes : most;
    }
    s.piece_blocks = piece / snapcopy_block_bytes;

    // One buffer per thread; aligned for O_DIRECT reads.
    unsigned want = std::max(1u, w->io_threads);
    std::vector<unsigned char *> bufs;
    for (unsigned i = 0; i < want; ++i) {
        auto *b = static_cast<unsigned char *>(std::aligned_alloc(4096, piece));
        if (!b)
            break;
        bufs.push_back(b);
    }
    if (bufs.empty()) {
        snapctl_error_set(&w->error, uint32_t(errno), "%s: Failed to allocate %lu bytes for I/O buffer",
                          "snapcopy_run_worker", (unsigned long)piece);
    } else {
        // Helpers that cannot be started leave their share to the others.
        std::vector<std::thread> helpers;
        for (size_t i = 1; i < bufs.size(); ++i) {
            try {
                helpers.emplace_back(io_thread, std::ref(s), bufs[i]);
            } catch (const std::system_error &) {
                break;
            }
        }
        io_thread(s, bufs[0]);
        for (std::thread &t : helpers)
            t.join();
        if (s.failed_at != UINT64_MAX)
            w->error = s.failure;
    }
    for (unsigned char *b : bufs)
        std::free(b);
    if (w->error.code != 0)
        snapctl_log_write(3, stderr, "%s", w->error.message);
}

void snapcopy_run_progress(snapcopy_progress *p, FILE *out, bool terminal) {
    kx::progress_display display(out, terminal, p->total, snapcopy_block_bytes);
    char text[96];
    for (;;) {
        // Read the flag first: once it is set, the count read after it is final.
        bool finished = p->done.load();
        uint64_t copied = p->copied.load(std::memory_order_relaxed);
        unsigned pct = snapcopy_percent(copied, p->total);
        std::snprintf(text, sizeof text, " %8llu / %llu (%u%%)", (unsigned long long)copied,
                      (unsigned long long)p->total, pct);
        // Workers that stopped early never reach the total: end the line anyway.
        if (pct >= 100 || finished) {
            display.finish(text, copied);
            return;
        }
        display.update(text, copied);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
}

uint32_t snapcopy_prefill(int fd, uint64_t length, snapctl_error *err, const std::atomic<bool> *stop) {
    if (length == 0)
        return 0;
    if (fallocate(fd, 0, 0, off_t(length)) == 0)
        return 0;
    // No reservation on this file system: write the zeros, in pieces, so that
    // a stop signal need not wait for zeros as large as the whole device.
    if (lseek(fd, 0, SEEK_SET) < 0)
        return snapctl_error_set(err, uint32_t(errno), "Write failed while file resetting");
    for (uint64_t left = length; left > 0;) {
        if (stop && stop->load())
            return 0;
        uint64_t n = std::min(left, kZeroFillPiece);
        if (uint32_t rc = snapctl_file_reset(fd, n, err); rc != 0)
            return rc;
        left -= n;
    }
    return 0;
}

int snapcopy_open_input(const char *path, bool random_access, int *direct, int *buffered) {
    *direct = *buffered = -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    // Pages of the node's earlier content may still be cached (a node that is
    // reused while someone holds it open): drop them before the first read.
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    if (random_access)
        posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    *buffered = fd;
    *direct = open(path, O_RDONLY | O_CLOEXEC | O_DIRECT);
    return 0;
}
