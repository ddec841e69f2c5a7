#include "copy.h"

#include "log.h"

#include <kx/version.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <deque>
#include <libgen.h>
#include <new>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Contiguous blocks are moved in pieces of up to this size; all workers'
// buffers together stay below kBufferBudget.
constexpr uint64_t kPieceMax = 1 << 20;
constexpr uint64_t kBufferBudget = 256ull << 20;
constexpr mode_t kImageMode = 0600;   // images hold the whole volume's content

uint64_t sector_of(const snapcopy_worker *w, uint64_t k) {
    return w->block_list ? w->block_list[k] : k * snapcopy_block_sectors;
}

// Positioned read or write of LEN bytes, continued over short transfers and EINTR.
// Returns the bytes moved; when short, errno tells the failure (0: end of file or
// a zero-byte transfer).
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

// Reads BYTES at sector A and writes them at OUT_OFFSET of OUT_FD (unless a dry run).
uint32_t copy_bytes(snapcopy_worker *w, uint64_t a, uint64_t bytes, int out_fd, uint64_t out_offset,
                    unsigned char *buf) {
    uint64_t offset = a * 512;
    const uint64_t got = transfer(false, w->input_fd, buf, bytes, offset);
    if (got < bytes && errno != 0) {
        int e = errno;
        return snapctl_error_set(&w->error, uint32_t(e), "input file read at %llu failed (%llu/%llu): %s",
                                 (unsigned long long)offset, (unsigned long long)got, (unsigned long long)bytes,
                                 std::strerror(e));
    }
    if (w->copy_flags & SNAPCOPY_NO_WRITE)
        return 0;
    const uint64_t put = transfer(true, out_fd, buf, got, out_offset);
    if (put < got) {
        int e = errno;
        if (e != 0)
            return snapctl_error_set(&w->error, uint32_t(e), "output file write at %llu failed (%llu/%llu): %s",
                                     (unsigned long long)out_offset, (unsigned long long)put,
                                     (unsigned long long)got, std::strerror(e));
        return snapctl_error_set(&w->error, 5, "unexpected write behavior at off %llu (%llu/%llu)",
                                 (unsigned long long)out_offset, (unsigned long long)put, (unsigned long long)got);
    }
    return 0;
}

uint32_t copy_separated(snapcopy_worker *w, uint64_t a, unsigned char *buf) {
    uint64_t size = snapcopy_block_size(a, w->sectors);
    if (w->copy_flags & SNAPCOPY_NO_WRITE)   // a dry run creates no files either
        return copy_bytes(w, a, size, -1, 0, buf);
    char name[4096];
    int len = std::snprintf(name, sizeof name, "%s.%llu", w->file, (unsigned long long)a);
    if (len < 0 || size_t(len) >= sizeof name)
        return snapctl_error_set(&w->error, ENAMETOOLONG, "could not store full name of separated file %s", w->file);
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kImageMode);
    if (fd < 0)
        return snapctl_error_set(&w->error, uint32_t(errno), "failed to open file %s", name);
    uint32_t rc = copy_bytes(w, a, size, fd, 0, buf);
    if (close(fd) != 0 && rc == 0) {
        int e = errno;
        rc = snapctl_error_set(&w->error, uint32_t(e),
                               "ERROR: Failed to close separate output file for block with sector #%lu [%d, '%s']",
                               (unsigned long)a, e, std::strerror(e));
    }
    return rc;
}

void count_blocks(snapcopy_worker *w, uint64_t n) {
    if (!w->progress)
        return;
    std::lock_guard<std::mutex> guard(w->progress->lock);
    w->progress->copied.fetch_add(n, std::memory_order_relaxed);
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
    bool separated = w->copy_flags & SNAPCOPY_SEPARATED;
    uint64_t piece = snapcopy_block_bytes;
    if (!separated) {
        uint64_t blocks = w->last - w->first + 1;
        uint64_t most = w->piece_max ? w->piece_max - w->piece_max % snapcopy_block_bytes : kPieceMax;
        most = std::clamp<uint64_t>(most, snapcopy_block_bytes, kPieceMax);
        piece = blocks < most / snapcopy_block_bytes ? blocks * snapcopy_block_bytes : most;
    }
    unsigned char *buf = static_cast<unsigned char *>(std::aligned_alloc(4096, piece));
    if (!buf) {
        snapctl_error_set(&w->error, uint32_t(errno), "%s: Failed to allocate %lu bytes for I/O buffer",
                          "snapcopy_run_worker", (unsigned long)piece);
    }
    uint64_t piece_blocks = piece / snapcopy_block_bytes;
    for (uint64_t k = w->first; buf && k <= w->last;) {
        uint64_t a = sector_of(w, k);
        if (separated) {
            if (copy_separated(w, a, buf) != 0)
                break;
            count_blocks(w, 1);
            ++k;
            continue;
        }
        // Blocks that follow each other on the device move as one piece.
        uint64_t n = 1;
        while (n < piece_blocks && k + n <= w->last && a < w->sectors && sector_of(w, k + n) < w->sectors &&
               sector_of(w, k + n) == a + n * snapcopy_block_sectors)
            ++n;
        uint64_t bytes = 0;
        if (a < w->sectors)
            bytes = std::min(n * snapcopy_block_bytes, (w->sectors - a) * 512);
        if (copy_bytes(w, a, bytes, w->output_fd, a * 512, buf) == 0) {
            count_blocks(w, n);
            k += n;
            continue;
        }
        if (n == 1)
            break;
        // Find the first failing block of the piece, copying the ones before it.
        w->error = snapctl_error{};
        for (uint64_t j = 0; j < n && w->error.code == 0; ++j) {
            uint64_t s = sector_of(w, k + j);
            if (copy_bytes(w, s, snapcopy_block_size(s, w->sectors), w->output_fd, s * 512, buf) == 0)
                count_blocks(w, 1);
        }
        if (w->error.code != 0)
            break;
        k += n;
    }
    std::free(buf);
    if (w->error.code != 0)
        snapctl_log_write(3, stderr, "%s", w->error.message);
}

void snapcopy_run_progress(snapcopy_progress *p, FILE *out) {
    for (;;) {
        // Read the flag first: once it is set, the count read after it is final.
        bool finished = p->done.load();
        uint64_t copied = p->copied.load(std::memory_order_relaxed);
        unsigned pct = snapcopy_percent(copied, p->total);
        std::fprintf(out, " %8llu / %llu (%u%%)\r", (unsigned long long)copied, (unsigned long long)p->total, pct);
        std::fflush(out);
        // Workers that stopped early never reach the total: end the line anyway.
        if (pct >= 100 || finished)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    std::fputc('\n', out);
    std::fflush(out);
}

uint32_t snapcopy_prefill(int fd, uint64_t length, snapctl_error *err) {
    if (length == 0)
        return 0;
    if (fallocate(fd, 0, 0, off_t(length)) == 0)
        return 0;
    // No reservation on this file system: write the zeros.
    if (lseek(fd, 0, SEEK_SET) < 0)
        return snapctl_error_set(err, uint32_t(errno), "Write failed while file resetting");
    return snapctl_file_reset(fd, length, err);
}

namespace {

enum : int { OPT_DEBUG = 1000, OPT_VERBOSE, OPT_QUIET };

const option long_options[] = {
    {"debug", no_argument, nullptr, OPT_DEBUG},
    {"verbose", no_argument, nullptr, OPT_VERBOSE},
    {"quiet", no_argument, nullptr, OPT_QUIET},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'v'},
    {"cli-version", no_argument, nullptr, 'c'},
    {"incremental", no_argument, nullptr, 'i'},
    {"workers", required_argument, nullptr, 'w'},
    {"separated", no_argument, nullptr, 's'},
    {"no-space-check", no_argument, nullptr, 'n'},
    {"no-write", no_argument, nullptr, 'd'},
    {"hide-progress", no_argument, nullptr, 'p'},
    {nullptr, 0, nullptr, 0},
};

void usage_line(FILE *out, const char *name, std::initializer_list<const char *> text) {
    bool first = true;
    for (const char *line : text) {
        std::fprintf(out, "%-35s%s\n", first ? name : "", line);
        first = false;
    }
}

void usage(FILE *out, const char *program) {
    std::string base = program;
    base = basename(base.data());
    std::fprintf(out, "Usage: %s [OPTION] [DEVICE] [FILE]\n\n", base.c_str());
    usage_line(out, "  -h, --help", {"show this help message"});
    usage_line(out, "  -v, --version", {"show blksnap version"});
    usage_line(out, "  -c, --cli-version", {"show CLI (command line interface) version"});
    usage_line(out, "  -i, --incremental", {"perform incremental snapshot (base snapshot", "is assumed otherwise)"});
    usage_line(out, "  -w, --workers N", {"perform getting snapshot with N parallel", "workers (default - 1)"});
    usage_line(out, "  -s, --separated",
               {"if perform incremental snapshot - write", "data to separated files FILE.SECTOR_ADDR",
                "(default - write data to single file FILE", "with real offset of each sector)"});
    usage_line(out, "  -p, --hide-progress", {"do not show progress indicator"});
    usage_line(out, "  -n, --no-space-check", {"don't check free space on target device"});
    usage_line(out, "  -d, --no-write", {"dry-run (don't write to target file"});
    std::fprintf(out, "\nFor more information see %s(8).\n", program);
    std::fflush(out);
}

struct block_list {
    uint64_t *sectors = nullptr;
    uint64_t count = 0, capacity = 0;
};

// Change-log walk callback: appends the first sector of every block of the extent.
int append_blocks(const snapctl_chlog_extent *extent, uint32_t, void *context, snapctl_error *err) {
    block_list *list = static_cast<block_list *>(context);
    uint64_t blocks = extent->length;
    uint64_t room = (UINT64_MAX - extent->start) / snapcopy_block_sectors + 1;
    blocks = std::min(blocks, room);
    if (blocks > (UINT64_MAX / sizeof(uint64_t)) - list->count) {
        errno = ENOMEM;
        snapctl_error_set(err, ENOMEM, "could not allocate %llu bytes to store changelog", ~0ull);
        return 1;
    }
    uint64_t need = list->count + blocks;
    if (need > list->capacity) {
        uint64_t cap = std::max<uint64_t>({need, list->capacity * 2, 4096});
        void *p = cap <= SIZE_MAX / sizeof(uint64_t) ? std::realloc(list->sectors, cap * sizeof(uint64_t)) : nullptr;
        if (!p) {
            snapctl_error_set(err, ENOMEM, "could not allocate %llu bytes to store changelog",
                              (unsigned long long)(cap * sizeof(uint64_t)));
            return 1;
        }
        list->sectors = static_cast<uint64_t *>(p);
        list->capacity = cap;
    }
    for (uint64_t k = 0; k < blocks; ++k)
        list->sectors[list->count++] = extent->start + k * snapcopy_block_sectors;
    return 0;
}

struct run_options {
    std::string device, file, snapshot_device;
    int input_fd = -1, output_fd = -1;
    int workers = 1;
    int copy_flags = 0;
    snapctl_error error{};
};

void *worker_main(void *arg) {
    snapcopy_run_worker(static_cast<snapcopy_worker *>(arg));
    return nullptr;
}

void *progress_main(void *arg) {
    snapcopy_run_progress(static_cast<snapcopy_progress *>(arg), stdout);
    return nullptr;
}

uint32_t copy(run_options *o) {
    snapctl_error *err = &o->error;
    uint64_t sectors = snapctl_get_device_size(o->device.c_str(), err);
    if (sectors == 0)
        return err->code;
    bool incremental = o->copy_flags & SNAPCOPY_INCREMENTAL;
    block_list list;
    uint64_t blocks = 0;
    if (incremental) {
        snapctl_chlog_stats *stats = snapctl_chlog_walk(o->device.c_str(), 0, append_blocks, &list, err);
        std::free(stats);
        blocks = list.count;
    } else {
        blocks = snapcopy_base_blocks(sectors);
    }
    if (err->code != 0) {
        std::free(list.sectors);
        return err->code;
    }
    if (!incremental && !(o->copy_flags & (SNAPCOPY_SEPARATED | SNAPCOPY_NO_WRITE))) {
        struct stat st;
        if (fstat(o->output_fd, &st) != 0) {
            std::free(list.sectors);
            return snapctl_error_set(err, uint32_t(errno), "ERROR: fstat(%s) failed", o->file.c_str());
        }
        // A zero-fill failure is the run's result, but the copy still goes on.
        if (S_ISREG(st.st_mode))
            snapcopy_prefill(o->output_fd, sectors * 512, err);
    }

    bool show = !(o->copy_flags & SNAPCOPY_HIDE_PROGRESS);
    snapcopy_progress progress;
    progress.total = blocks;
    pthread_t progress_thread{};
    if (show) {
        int rc = pthread_create(&progress_thread, nullptr, progress_main, &progress);
        if (rc != 0) {
            snapctl_error_set(err, uint32_t(rc) & 0xff, "ERROR: failed to create thread in %s: %s", "copy",
                              std::strerror(rc));
            std::free(list.sectors);
            return err->code;
        }
    }

    unsigned workers = unsigned(o->workers);
    uint64_t per = blocks / workers + (blocks % workers ? 1 : 0);
    snapctl_log_write(7, stdout, "Device sectors: %llu; Blocks to copy: %llu; Workers: %d; Blocks per workers: %llu",
                      (unsigned long long)sectors, (unsigned long long)blocks, o->workers, (unsigned long long)per);
    // Records grow with the threads actually started (deque elements never
    // move), so a worker count far beyond what the machine can run ends as a
    // failed start instead of one huge allocation up front.
    std::deque<snapcopy_worker> args;
    std::deque<pthread_t> threads;
    unsigned started = 0;
    for (unsigned i = 0; i < workers; ++i) {
        try {
            args.emplace_back();
            threads.emplace_back();
        } catch (const std::bad_alloc &) {
            snapctl_error_set(err, ENOMEM, "ERROR: failed to create worker thread [%d]: %s", ENOMEM,
                              std::strerror(ENOMEM));
            break;
        }
        snapcopy_worker &w = args[i];
        w.snapshot_device = o->snapshot_device.c_str();
        w.file = o->file.c_str();
        w.input_fd = o->input_fd;
        w.output_fd = o->output_fd;
        w.block_list = incremental ? list.sectors : nullptr;
        w.sectors = sectors;
        w.copy_flags = o->copy_flags;
        w.progress = show ? &progress : nullptr;
        // Many workers share the buffer budget rather than each taking a full piece.
        w.piece_max = std::max<uint64_t>(kBufferBudget / workers, snapcopy_block_bytes);
        uint64_t first, last;
        if (!snapcopy_worker_range(blocks, workers, i, &first, &last)) {
            // An empty range: first > last.
            last = std::min(blocks, first + per) - 1;
            w.first = 1;
            w.last = 0;
        } else {
            w.first = first;
            w.last = last;
        }
        snapctl_log_write(7, stdout, "Worker #%u started with blocks %srange [%llu, %llu]", i,
                          incremental ? "index " : "", (unsigned long long)first, (unsigned long long)last);
        int rc = pthread_create(&threads[i], nullptr, worker_main, &w);
        if (rc != 0) {
            snapctl_error_set(err, uint32_t(rc) & 0xff, "ERROR: failed to create worker thread [%d]: %s", rc,
                              std::strerror(rc));
            break;
        }
        ++started;
        snapctl_log_write(7, stdout, "Worker thread #%u started with tid %lu", i, (unsigned long)threads[i]);
    }
    for (unsigned i = 0; i < started; ++i) {
        int rc = pthread_join(threads[i], nullptr);
        if (rc != 0) {
            if (err->code != 0)
                snapctl_log_write(3, stderr, "failed to join thread");
            else
                snapctl_error_set(err, uint32_t(rc) & 0xff, "ERROR: failed to join thread");
            break;
        }
        if (args[i].error.code != 0 && err->code == 0)
            snapctl_error_set(err, args[i].error.code, "one of workers has failed");
    }
    if (show) {
        progress.done.store(true);
        pthread_join(progress_thread, nullptr);
    }
    std::free(list.sectors);
    return err->code;
}

} // namespace

int snapcopy_main(int argc, char **argv) {
    const char *program = argv[0];
    run_options o;
    snapctl_log_set_level(6);
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, "hivw:spcnd", long_options, nullptr)) != -1) {
        switch (c) {
        case OPT_DEBUG: snapctl_log_set_level(7); break;
        case OPT_VERBOSE: snapctl_log_set_level(6); break;
        case OPT_QUIET: snapctl_log_set_level(0); break;
        case 'h': usage(stdout, program); return 0;
        case 'v': {
            std::string base = program;
            std::printf("%s version %s\n", basename(base.data()), KX_VERSION_STRING);
            return 0;
        }
        case 'c': std::printf("%u\n", 2u); return 0;
        case 'i': o.copy_flags |= SNAPCOPY_INCREMENTAL; break;
        case 'w': o.workers = std::atoi(optarg); break;
        case 's': o.copy_flags |= SNAPCOPY_SEPARATED; break;
        case 'p': o.copy_flags |= SNAPCOPY_HIDE_PROGRESS; break;
        case 'n': o.copy_flags |= SNAPCOPY_NO_SPACE_CHECK; break;
        case 'd': o.copy_flags |= SNAPCOPY_NO_WRITE; break;
        default: usage(stderr, program); return 22;
        }
    }
    if (argc - optind != 2) {
        snapctl_log_write(3, stderr, "ERROR: unexpected number of arguments");
        usage(stderr, program);
        return 22;
    }
    if (o.workers < 1) {
        snapctl_log_write(3, stderr, "ERROR: --workers must be greater or equal to 1");
        usage(stderr, program);
        return 34;
    }
    o.device = argv[optind];
    o.file = argv[optind + 1];

    snapctl_error *err = &o.error;
    snapctl_get_rdev(o.device.c_str(), err);
    if (err->code != 0) {
        snapctl_log_write(3, stderr, "%s", err->message);
        return int(err->code & 0xff);
    }
    char snapshot[SNAPCTL_SNAP_PATH_SIZE] = "";
    if (snapctl_snapshot_get(o.device.c_str(), snapshot, err) != 0) {
        snapctl_log_write(3, stderr, "%s", err->message);
        return int(err->code & 0xff);
    }
    o.snapshot_device = snapshot;
    snapctl_log_write(7, stdout, "SnapShot Device for source %s: %s", o.device.c_str(), snapshot);

    o.input_fd = open(snapshot, O_RDONLY | O_CLOEXEC);
    if (o.input_fd < 0) {
        int e = errno;
        snapctl_log_write(3, stderr, "ERROR: could not open file %s: %s", snapshot, std::strerror(e));
        return e & 0xff;
    }
    bool incremental = o.copy_flags & SNAPCOPY_INCREMENTAL;
    if (!(o.copy_flags & SNAPCOPY_SEPARATED)) {
        // An incremental copy updates an earlier image in place.
        int flags = O_RDWR | O_CREAT | O_CLOEXEC | (incremental ? 0 : O_TRUNC);
        o.output_fd = open(o.file.c_str(), flags, kImageMode);
        if (o.output_fd < 0) {
            int e = errno;
            snapctl_log_write(3, stderr, "ERROR: could not open file %s", o.file.c_str());
            close(o.input_fd);
            return e & 0xff;
        }
    }
    snapctl_log_write(5, stdout, "Performing %s snapshot from %s (source: %s) to %s with %u %s",
                      incremental ? "incremental" : "base", snapshot, o.device.c_str(), o.file.c_str(),
                      unsigned(o.workers), o.workers == 1 ? "worker" : "workers");
    snapctl_log_write(7, stdout, "BlkDev: %s SnapDev: %s SnapFile: %s", o.device.c_str(), snapshot, o.file.c_str());

    copy(&o);

    if (o.output_fd >= 0 && close(o.output_fd) != 0) {
        int e = errno;
        snapctl_error_set(err, uint32_t(e), "ERROR: failed to close %s [%d, '%s']", o.file.c_str(), e,
                          std::strerror(e));
    }
    close(o.input_fd);
    if (err->code != 0)
        snapctl_log_write(3, stderr, "%s", err->message);
    return int(err->code & 0xff);
}
