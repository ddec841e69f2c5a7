// The copy of the used blocks ("snapshot"). Runs of used blocks are handed
// out in order to a few workers, each reading a run and writing it at the
// same offset, so that reads and writes of different runs overlap (eight
// workers kept a 2 GiB XFS copy nearer the disk's write rate than four).
//
// - A block device source is read with O_DIRECT: its page cache may hold
//   blocks that a mounted file system has since rewritten around it.
// - A file source's holes (SEEK_DATA) are not read: they are zeros.
// - Runs of all-zero blocks are not written where the target reads as zero
//   already (a new file, the holes of an existing one), so such a copy
//   allocates only the non-zero used blocks. A block device target gets
//   every used block.
// - Writeback starts behind each write, and the copy is durable (fdatasync)
//   before it is reported done.
#include "snapshot.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kx/fd.h"
#include "kx/io.h"
#include "kx/progress.h"

namespace {

constexpr uint64_t RUN_BYTES = 2u << 20; // the most one read moves
constexpr unsigned WORKERS = 8;
constexpr size_t BUF_ALIGN = 4096;       // direct reads: a page covers every logical block size

inline bool used(const uint8_t *bm, uint64_t i) { return (bm[i / 8] >> (i % 8)) & 1u; }

struct seg {
    uint64_t off, len;
};

// Where a file holds data, asked for at rising offsets (SEEK_DATA, SEEK_HOLE).
struct data_map {
    int fd = -1;
    uint64_t data = 0, end = 0; // the data extent at or after the last query
    bool known = false;

    // Appends the data parts of [off, off + len) to OUT.
    void segments(uint64_t off, uint64_t len, std::vector<seg> &out) {
        const uint64_t stop = off + len;
        for (uint64_t pos = off; pos < stop;) {
            if (!known || pos >= end) {
                off_t d = ::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
                if (d < 0) {
                    if (errno == ENXIO) { // nothing but a hole up to the end
                        data = end = UINT64_MAX;
                    } else {          // no map: all data
                        data = pos;
                        end = UINT64_MAX;
                    }
                } else {
                    off_t h = ::lseek(fd, d, SEEK_HOLE);
                    data = static_cast<uint64_t>(d);
                    end = h < 0 ? UINT64_MAX : static_cast<uint64_t>(h);
                }
                known = true;
            }
            if (data >= stop)
                return;
            const uint64_t a = data > pos ? data : pos;
            const uint64_t b = end < stop ? end : stop;
            if (b > a)
                out.push_back({a, b - a});
            pos = b;
        }
    }
};

enum class target_kind { fresh_file, file, block_device };

// One run of used blocks to copy.
struct work {
    uint64_t off = 0, len = 0;
    std::vector<seg> src;     // parts of the source to read (the rest is a hole)
    std::vector<seg> written; // parts of the target that may hold data
};

struct copy_job {
    const uint8_t *bitmap = nullptr;
    uint64_t nblocks = 0, bs = 0, run_blocks = 0;
    int in = -1, out = -1;
    bool in_file = false;
    target_kind target = target_kind::fresh_file;

    std::once_flag buffered; // the source switched from direct to cached reads

    std::mutex lock; // guards the fields below
    uint64_t next = 0;
    data_map src_map, dst_map;
    const char *failure = nullptr; // the first failure's message, its errno
    int failure_errno = 0;

    std::atomic<uint64_t> done{0};    // used blocks copied
    std::atomic<unsigned> running{0}; // workers not finished
};

void fail_job(copy_job &job, const char *what, int e) {
    std::lock_guard<std::mutex> g(job.lock);
    if (!job.failure) {
        job.failure = what;
        job.failure_errno = e;
    }
}

// The next run to copy, or false at the end (or after a failure). Runs that
// need neither a read nor a write are passed over here.
bool next_work(copy_job &job, work &w) {
    std::lock_guard<std::mutex> g(job.lock);
    for (;;) {
        if (job.failure)
            return false;
        const uint64_t first = blist_next_used(job.bitmap, job.next, job.nblocks);
        if (first >= job.nblocks)
            return false;
        uint64_t last = blist_next_free(job.bitmap, first, job.nblocks);
        if (last - first > job.run_blocks)
            last = first + job.run_blocks;
        job.next = last;
        w.off = first * job.bs;
        w.len = (last - first) * job.bs;
        w.src.clear();
        w.written.clear();
        if (job.in_file)
            job.src_map.segments(w.off, w.len, w.src);
        else
            w.src.push_back({w.off, w.len});
        if (job.target == target_kind::file)
            job.dst_map.segments(w.off, w.len, w.written);
        else if (job.target == target_kind::block_device)
            w.written.push_back({w.off, w.len});
        if (w.src.empty() && w.written.empty()) { // zeros onto zeros
            job.done.fetch_add(last - first, std::memory_order_relaxed);
            continue;
        }
        return true;
    }
}

bool all_zero(const uint8_t *p, size_t n) { return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0); }

bool overlaps(const std::vector<seg> &segs, uint64_t off, uint64_t len) {
    for (const seg &s : segs)
        if (s.off < off + len && off < s.off + s.len)
            return true;
    return false;
}

// Reads one part of the source. A descriptor that refuses direct reads of
// this alignment reads through its cache from then on: the first worker to
// meet the refusal drops the cache and then switches the shared descriptor,
// the others wait for that, and every refused read is read again, also one
// whose direct read was refused just before another worker switched.
ssize_t read_part(copy_job &job, uint8_t *buf, uint64_t len, uint64_t off) {
    ssize_t n = kx::pread_full(job.in, buf, len, static_cast<off_t>(off));
    if (n >= 0 || errno != EINVAL)
        return n;
    std::call_once(job.buffered, [&job] {
        const int fl = ::fcntl(job.in, F_GETFL);
        if (fl >= 0 && (fl & O_DIRECT)) {
            // Dropped before the switch, so that no buffered read finds a
            // page cached before the copy.
            (void)::posix_fadvise(job.in, 0, 0, POSIX_FADV_DONTNEED);
            (void)::fcntl(job.in, F_SETFL, fl & ~O_DIRECT);
        }
    });
    const int fl = ::fcntl(job.in, F_GETFL);
    if (fl < 0 || (fl & O_DIRECT)) {
        errno = EINVAL;
        return -1;
    }
    return kx::pread_full(job.in, buf, len, static_cast<off_t>(off));
}

bool copy_run(copy_job &job, uint8_t *buf, const work &w) {
    uint64_t filled = 0; // the buffer up to here holds the run's bytes
    for (const seg &s : w.src) {
        std::memset(buf + filled, 0, s.off - w.off - filled);
        ssize_t n = read_part(job, buf + (s.off - w.off), s.len, s.off);
        if (n < 0 || static_cast<uint64_t>(n) != s.len) {
            // A short read: the device ended before the file system did.
            fail_job(job, "Failed to read from device", n < 0 ? errno : EIO);
            return false;
        }
        filled = s.off + s.len - w.off;
    }
    std::memset(buf + filled, 0, w.len - filled);

    // Block by block: non-zero runs are written, zero runs only where the
    // target may hold something else.
    const uint64_t bs = job.bs;
    for (uint64_t a = 0; a < w.len;) {
        const bool zero = all_zero(buf + a, bs);
        uint64_t b = a + bs;
        while (b < w.len && all_zero(buf + b, bs) == zero)
            b += bs;
        if (!zero || overlaps(w.written, w.off + a, b - a)) {
            if (kx::pwrite_full(job.out, buf + a, b - a, static_cast<off_t>(w.off + a)) < 0) {
                fail_job(job, "Failed to write to snapshot", errno);
                return false;
            }
        }
        a = b;
    }
    // Start writing back now, so that the final sync has little left to do.
    (void)::sync_file_range(job.out, static_cast<off64_t>(w.off), static_cast<off64_t>(w.len),
                            SYNC_FILE_RANGE_WRITE);
    job.done.fetch_add(w.len / bs, std::memory_order_relaxed);
    return true;
}

void worker(copy_job *job) {
    void *p = nullptr;
    if (::posix_memalign(&p, BUF_ALIGN, static_cast<size_t>(job->run_blocks * job->bs)) != 0) {
        fail_job(*job, "Failed to read from device", ENOMEM);
    } else {
        std::unique_ptr<uint8_t, kx::free_deleter> buf(static_cast<uint8_t *>(p));
        work w;
        while (next_work(*job, w) && copy_run(*job, buf.get(), w)) {
        }
    }
    job->running.fetch_sub(1);
}

std::string progress_text(uint64_t done, uint64_t total) {
    char buf[80];
    unsigned pct = total ? static_cast<unsigned>(done * 100 / total) : 100;
    std::snprintf(buf, sizeof buf, " %8llu / %llu (%u%%)", static_cast<unsigned long long>(done),
                  static_cast<unsigned long long>(total), pct);
    return buf;
}

// The source: a block device for direct reads where it takes them.
int open_source(const char *dev, bool *is_file) {
    kx::unique_fd in(::open(dev, O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!in || ::fstat(in.get(), &st) != 0)
        return -1;
    *is_file = S_ISREG(st.st_mode);
    if (S_ISBLK(st.st_mode)) {
        int fl = ::fcntl(in.get(), F_GETFL);
        if (fl < 0 || ::fcntl(in.get(), F_SETFL, fl | O_DIRECT) != 0)
            (void)::posix_fadvise(in.get(), 0, 0, POSIX_FADV_DONTNEED);
    }
    return in.release();
}

} // namespace

uint64_t blist_next_used(const uint8_t *bm, uint64_t i, uint64_t count) {
    while (i < count) {
        if (i % 8 == 0) {
            while (i + 8 <= count && bm[i / 8] == 0)
                i += 8;
            if (i >= count)
                break;
        }
        if (used(bm, i))
            return i;
        i++;
    }
    return count;
}

uint64_t blist_count_used(const kxfs_info *fs) {
    uint64_t n = 0, whole = fs->block_count / 8;
    for (uint64_t b = 0; b < whole; b++)
        n += static_cast<unsigned>(__builtin_popcount(fs->bitmap[b]));
    for (uint64_t i = whole * 8; i < fs->block_count; i++)
        n += used(fs->bitmap, i);
    return n;
}

uint64_t blist_next_free(const uint8_t *bm, uint64_t i, uint64_t count) {
    while (i < count) {
        if (i % 8 == 0)
            while (i + 8 <= count && bm[i / 8] == 0xFF)
                i += 8;
        if (i >= count)
            break;
        if (!used(bm, i))
            return i;
        i++;
    }
    return count;
}

int do_snapshot(const kxfs_info *fs, const char *dev, const char *snap, bool progress) {
    BLIST_CHECK(fs, "fs_info");
    BLIST_CHECK(snap, "snap");
    BLIST_CHECK(dev, "dev");
    bool in_file = false;
    kx::unique_fd in(open_source(dev, &in_file));
    if (!in) {
        std::perror("Failed to open device for reading");
        return -1;
    }
    // Opening a FIFO for writing would wait for a reader for ever.
    struct stat pre;
    const bool existed = ::stat(snap, &pre) == 0;
    if (existed && S_ISFIFO(pre.st_mode)) {
        std::printf("%s\n", "Unsupported file type for snapshot: is it FIFO or dir?");
        return -1;
    }
    // The copy holds the volume's content, secrets included: owner only.
    kx::unique_fd out(::open(snap, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!out) {
        std::perror("Failed to open snapshot file");
        return -1;
    }
    const uint64_t bs = fs->block_size;
    const uint64_t size = bs * fs->block_count;
    struct stat st;
    if (::fstat(out.get(), &st) != 0) {
        std::perror("Failed to get file stat");
        return -1;
    }
    copy_job job;
    if (S_ISREG(st.st_mode)) {
        if (::ftruncate(out.get(), static_cast<off_t>(size)) != 0) {
            std::perror("Failed to truncate snapshot file");
            return -1;
        }
        job.target = existed ? target_kind::file : target_kind::fresh_file;
    } else if (S_ISBLK(st.st_mode)) {
        uint64_t dev_size = 0;
        if (::ioctl(out.get(), BLKGETSIZE64, &dev_size) != 0) {
            std::perror("Failed to get block device size");
            return -1;
        }
        if (dev_size < size) {
            std::fprintf(stderr, "Target device could not fit the snapshot\n");
            return -1;
        }
        job.target = target_kind::block_device;
    } else {
        std::printf("%s\n", "Unsupported file type for snapshot: is it FIFO or dir?");
        return -1;
    }

    job.bitmap = fs->bitmap;
    job.nblocks = fs->block_count;
    job.bs = bs;
    job.run_blocks = RUN_BYTES / bs ? RUN_BYTES / bs : 1;
    job.in = in.get();
    job.out = out.get();
    job.in_file = in_file;
    job.src_map.fd = in.get();
    job.dst_map.fd = out.get();
    if (in_file)
        (void)::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    const uint64_t total = progress ? blist_count_used(fs) : 0;
    kx::progress_display display(stdout, true, total, bs);
    std::vector<std::thread> workers;
    job.running = WORKERS;
    for (unsigned i = 0; i < WORKERS; i++)
        workers.emplace_back(worker, &job);
    while (progress && job.running.load() != 0) {
        display.update(progress_text(job.done.load(), total), job.done.load());
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    for (auto &t : workers)
        t.join();
    if (job.failure) {
        if (progress)
            std::printf("\n");
        std::fflush(stdout);
        errno = job.failure_errno;
        std::perror(job.failure);
        return -1;
    }
    // Write-back errors surface here rather than being lost with the close.
    if (::fdatasync(out.get()) != 0 && errno != EINVAL) {
        std::perror("Failed to write to snapshot");
        return -1;
    }
    if (::close(out.release()) != 0) {
        std::perror("Failed to close snapshot file");
        return -1;
    }
    if (progress) {
        display.finish(progress_text(job.done.load(), total), job.done.load());
        std::printf("%s\n", kx::progress_summary(job.done.load() * bs, display.seconds()).c_str());
        std::fflush(stdout);
    }
    return 0;
}
