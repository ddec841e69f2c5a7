// snapcopy's command line and run: options, the snapshot device, the workers,
// the final sync and the stop signals.
#include "copy.h"

#include "log.h"

#include <kx/progress.h>
#include <kx/version.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <getopt.h>
#include <iterator>
#include <libgen.h>
#include <new>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t kImageMode = 0600;   // images hold the whole volume's content
// Reads kept in flight by all workers together: a few large sequential ones
// for a base copy, many short ones for scattered changed blocks.
constexpr uint64_t kInflightBase = 8;
constexpr uint64_t kInflightScattered = 16;
// All workers' buffers together.
constexpr uint64_t kBufferBudget = 8ull << 20;

// Set by a stop signal; the workers hand out no further pieces.
std::atomic<bool> g_stop{false};
// Holds 0 until the first stop signal, whose number interrupted() puts in its message; a second
// signal does not overwrite it.
volatile sig_atomic_t g_stop_signal = 0;
// The base image being copied, which a second stop signal empties.
std::atomic<int> g_base_image_fd{-1};

// Can run between any two instructions, so it keeps to atomics and async-signal-safe calls
// (ftruncate, signal, raise). Logging, allocating or taking a lock here could deadlock with the
// code it interrupted.
extern "C" void on_stop_signal(int sig) {
    // The exchange returns the old value, so exactly one signal takes this branch, even when two
    // arrive together in different threads; any other falls through to the forced end.
    if (!g_stop.exchange(true)) {
        g_stop_signal = sig;
        return;
    }
    // The second one: end the process now, and leave no image whose
    // pre-filled size makes it look whole.
    int fd = g_base_image_fd.load();
    // The value is -1 unless copy() is filling a regular file as a base image, so an incremental
    // image or a block device is not cut.
    if (fd >= 0)
        (void)!ftruncate(fd, 0);
    // With this handler still installed, the raise below would only run it again; the default
    // action ends the process.
    signal(sig, SIG_DFL);
    raise(sig);   // delivered once the handler returns
}

// The stop signals (SIGHUP among them: the terminal of a session that
// dropped) end the copy in order while it runs; a second one ends the process
// at once. One the caller ignores (a script's background job, nohup) stays
// ignored. SIGPIPE is ignored: output whose reader is gone (a Ctrl-C reaches
// every process of "snapcopy ... | tee log") fails its writes instead of
// ending the process before a stop is carried out.
struct stop_signals {
    static constexpr int stops[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction old[std::size(stops)] {}, old_pipe {};
    stop_signals() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, &old_pipe);
        // sa_flags stays 0, so a blocking call the signal interrupts is not restarted: a long
        // fallocate in snapcopy_prefill can fail with EINTR, after which its fallback loop finds
        // the stop flag set and returns.
        struct sigaction sa {};
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        for (size_t i = 0; i < std::size(stops); ++i) {
            // The query comes first because the old action decides whether the handler goes in; it
            // is also what the destructor puts back.
            sigaction(stops[i], nullptr, &old[i]);
            if (old[i].sa_handler != SIG_IGN)
                sigaction(stops[i], &sa, nullptr);
        }
    }
    ~stop_signals() {
        for (size_t i = 0; i < std::size(stops); ++i)
            sigaction(stops[i], &old[i], nullptr);
        sigaction(SIGPIPE, &old_pipe, nullptr);
    }
    // A copy would restore the saved actions a second time, perhaps while the other object still
    // relies on the handler.
    stop_signals(const stop_signals &) = delete;
    stop_signals &operator=(const stop_signals &) = delete;
};

// Numbered from 1000 so that they cannot collide with the character codes getopt_long returns for
// short options.
enum : int { OPT_DEBUG = 1000, OPT_VERBOSE, OPT_QUIET };

// An entry with a letter returns the same value as the short option, so one switch case serves
// both forms. The all-zero entry ends the table; getopt_long reads on until it meets one.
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

// Prints an option's help with the text starting in column 36; continuation lines get an empty
// name and so line up under the first.
void usage_line(FILE *out, const char *name, std::initializer_list<const char *> text) {
    bool first = true;
    for (const char *line : text) {
        std::fprintf(out, "%-35s%s\n", first ? name : "", line);
        first = false;
    }
}

void usage(FILE *out, const char *program) {
    // The POSIX basename may modify its argument and return a pointer into it, so it works on a
    // copy and leaves argv alone.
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

// A growable array of block start sectors in the order the change log gave them, duplicates
// included. The memory comes from realloc and belongs to copy(), which must release it with free
// on each way out.
struct block_list {
    uint64_t *sectors = nullptr;
    uint64_t count = 0, capacity = 0;
};

// Change-log walk callback: appends the first sector of every block of the extent.
int append_blocks(const snapctl_chlog_extent *extent, uint32_t, void *context, snapctl_error *err) {
    block_list *list = static_cast<block_list *>(context);
    uint64_t blocks = extent->length;
    // The number of block starts that still fit in 64 bits from the extent's start. With start =
    // UINT64_MAX - 8 it is 8 / 8 + 1 = 2; a longer extent is cut to that, so the sector sums in
    // the loop below cannot wrap.
    uint64_t room = (UINT64_MAX - extent->start) / snapcopy_block_sectors + 1;
    blocks = std::min(blocks, room);
    // Keeps the sum of count and blocks within what can be addressed in bytes, so that the
    // addition below does not overflow. copy() looks only at the error record after the walk, so
    // each failure here has to fill it.
    if (blocks > (UINT64_MAX / sizeof(uint64_t)) - list->count) {
        errno = ENOMEM;
        snapctl_error_set(err, ENOMEM, "could not allocate %llu bytes to store changelog", ~0ull);
        return 1;
    }
    uint64_t need = list->count + blocks;
    if (need > list->capacity) {
        // Doubling keeps the total copying linear in the number of blocks, and the floor of 4096
        // entries (32 KiB) spares small logs repeated growth. An extent larger than the doubled
        // size gets exactly what it needs.
        uint64_t cap = std::max<uint64_t>({need, list->capacity * 2, 4096});
        void *p = cap <= SIZE_MAX / sizeof(uint64_t) ? std::realloc(list->sectors, cap * sizeof(uint64_t)) : nullptr;
        // A failed realloc leaves the old array valid and still in the list, so copy() can free
        // it.
        if (!p) {
            snapctl_error_set(err, ENOMEM, "could not allocate %llu bytes to store changelog",
                              (unsigned long long)(cap * sizeof(uint64_t)));
            return 1;
        }
        list->sectors = static_cast<uint64_t *>(p);
        list->capacity = cap;
    }
    // The extent's length counts blocks, not sectors: start 80 with length 3 appends 80, 88 and
    // 96.
    for (uint64_t k = 0; k < blocks; ++k)
        list->sectors[list->count++] = extent->start + k * snapcopy_block_sectors;
    return 0;
}

// State of one run, owned by snapcopy_main and passed by pointer through copying, syncing and
// interruption. Workers keep pointers into its strings and progress record, so it must outlive
// them and its strings must not change while they run. The outcome is whatever the error record
// holds at the end.
struct run_options {
    std::string device, file, snapshot_device;
    int input_fd = -1, buffered_fd = -1, output_fd = -1;
    int workers = 1;
    int copy_flags = 0;
    snapctl_error error{};
    snapcopy_progress progress;
    kx::progress_clock::time_point copy_start{};
};

// Adapts the worker to the pthread signature. The thread result is unused: a failure travels in
// the worker's own error record, which copy() reads after the join.
void *worker_main(void *arg) {
    snapcopy_run_worker(static_cast<snapcopy_worker *>(arg));
    return nullptr;
}

void *progress_main(void *arg) {
    snapcopy_run_progress(static_cast<snapcopy_progress *>(arg), stdout, kx::progress_is_terminal(stdout));
    return nullptr;
}

double seconds_since(kx::progress_clock::time_point t) {
    return std::chrono::duration<double>(kx::progress_clock::now() - t).count();
}

// Collects the block list or count, pre-fills a base image, then runs the progress thread and the
// workers and waits for them. A stop signal is not an error here: workers just claim nothing more,
// and the code returned can be 0 with blocks left uncopied, so the caller must check g_stop.
uint32_t copy(run_options *o) {
    snapctl_error *err = &o->error;
    uint64_t sectors = snapctl_get_device_size(o->device.c_str(), err);
    if (sectors == 0)
        return err->code;
    bool incremental = o->copy_flags & SNAPCOPY_INCREMENTAL;
    bool separated = o->copy_flags & SNAPCOPY_SEPARATED;
    block_list list;
    uint64_t blocks = 0;
    if (incremental) {
        auto t0 = kx::progress_clock::now();
        // Only the list gathered by the callback matters; the statistics are released unread.
        snapctl_chlog_stats *stats = snapctl_chlog_walk(o->device.c_str(), 0, append_blocks, &list, err);
        std::free(stats);
        blocks = list.count;
        snapctl_log_write(7, stdout, "Change log of %s: %llu blocks, read in %.3f s", o->device.c_str(),
                          (unsigned long long)blocks, seconds_since(t0));
    } else {
        blocks = snapcopy_base_blocks(sectors);
    }
    if (err->code != 0) {
        std::free(list.sectors);
        return err->code;
    }
    // The clock starts after the change log is read, so the final summary covers pre-filling,
    // copying and syncing but not the walk.
    o->copy_start = kx::progress_clock::now();
    // Incremental copies are left out because the fallback of the pre-fill writes zeros, which
    // would wipe the earlier image they update.
    if (!incremental && !(o->copy_flags & (SNAPCOPY_SEPARATED | SNAPCOPY_NO_WRITE))) {
        struct stat st;
        if (fstat(o->output_fd, &st) != 0) {
            std::free(list.sectors);
            return snapctl_error_set(err, uint32_t(errno), "ERROR: fstat(%s) failed", o->file.c_str());
        }
        // A zero-fill failure is the run's result, but the copy still goes on.
        if (S_ISREG(st.st_mode)) {
            // Published before the pre-fill starts, since from then on the file can have its full
            // size without its content, and a second stop signal has to be able to empty it.
            g_base_image_fd.store(o->output_fd);
            snapcopy_prefill(o->output_fd, sectors * 512, err, &g_stop);
        }
    }

    bool show = !(o->copy_flags & SNAPCOPY_HIDE_PROGRESS);
    snapcopy_progress &progress = o->progress;
    // A plain field, so it is set before the threads that read it exist. With a total of 0 the
    // progress line counts as 100% and ends at once.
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
    // Rounded up, the same split snapcopy_worker_range makes: 10 blocks over 4 workers give 3
    // each, so the ranges are 0-2, 3-5, 6-8 and 9-9. main's check for at least one worker keeps
    // the division defined.
    uint64_t per = blocks / workers + (blocks % workers ? 1 : 0);
    snapctl_log_write(7, stdout, "Device sectors: %llu; Blocks to copy: %llu; Workers: %d; Blocks per workers: %llu",
                      (unsigned long long)sectors, (unsigned long long)blocks, o->workers, (unsigned long long)per);
    // Each worker moves its range with a few threads of its own, so that one
    // worker already keeps reads in flight while it writes.
    uint64_t inflight = incremental || separated ? kInflightScattered : kInflightBase;
    // Shares the in-flight target among the workers, rounded up, with at least two threads each so
    // that one can read while the other writes. A base copy gets 8 threads with one worker, 3 each
    // with three (10 / 3), and 2 each from four workers on.
    uint64_t io_threads = std::max<uint64_t>(2, (inflight + workers - 1) / workers);
    // Divides the buffer budget over all I/O threads: 8 threads get 1 MiB each, 16 get 512 KiB.
    // Very many threads would push the share below one block, so 4096 is the floor and the budget
    // is then exceeded.
    uint64_t piece = std::max<uint64_t>(kBufferBudget / (uint64_t(workers) * io_threads), snapcopy_block_bytes);
    // Records grow with the threads actually started (deque elements never
    // move), so a worker count far beyond what the machine can run ends as a
    // failed start instead of one huge allocation up front.
    std::deque<snapcopy_worker> args;
    std::deque<pthread_t> threads;
    unsigned started = 0;
    for (unsigned i = 0; i < workers && !g_stop.load(); ++i) {
        // If the second call throws, args holds one record more than threads; this does no harm,
        // as the join loop goes by the started count.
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
        w.buffered_fd = o->buffered_fd;
        w.output_fd = o->output_fd;
        // Null makes the worker take block k to start at sector k * 8 instead of looking it up.
        w.block_list = incremental ? list.sectors : nullptr;
        w.sectors = sectors;
        w.copy_flags = o->copy_flags;
        w.progress = &progress;
        w.piece_max = piece;
        w.io_threads = unsigned(io_threads);
        w.stop = &g_stop;
        uint64_t first, last;
        if (!snapcopy_worker_range(blocks, workers, i, &first, &last)) {
            // An empty range: first > last.
            last = std::min(blocks, first + per) - 1;
            // Set explicitly because the range is inclusive: the default 0 to 0 would mean block
            // 0, not an empty range. With 5 blocks over 4 workers, 2 each, the fourth would start
            // at 6 and ends up here.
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
            // Workers already running finish their own ranges and are joined below; the error
            // fails the run, since the remaining ranges have no one to copy them.
            snapctl_error_set(err, uint32_t(rc) & 0xff, "ERROR: failed to create worker thread [%d]: %s", rc,
                              std::strerror(rc));
            break;
        }
        // Counts only threads that exist; joining an entry whose creation failed would be
        // undefined.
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
        // The worker has already logged its detailed message, so a short one is enough here. An
        // earlier error, such as a failed pre-fill, stays the run's result.
        if (args[i].error.code != 0 && err->code == 0)
            snapctl_error_set(err, args[i].error.code, "one of workers has failed");
    }
    if (show) {
        // Set after the joins, because the progress thread takes the count it reads after seeing
        // the flag as final.
        progress.done.store(true);
        pthread_join(progress_thread, nullptr);
    }
    std::free(list.sectors);
    return err->code;
}

// Makes what the run wrote durable: the image's data, or the names of the
// separated files (each file's data was synced before it got its name).
uint32_t sync_target(run_options *o) {
    snapctl_error *err = &o->error;
    if (o->copy_flags & SNAPCOPY_SEPARATED) {
        std::string dir = o->file;
        // dirname may modify its argument, hence the copy in dir. A target of out/img gives out,
        // and a bare img gives the current directory.
        dir = dirname(dir.data());
        int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || fsync(fd) != 0) {
            // Saved before the close, which may change errno.
            int e = errno;
            if (fd >= 0)
                close(fd);
            return snapctl_error_set(err, uint32_t(e), "ERROR: failed to sync directory %s [%d, '%s']", dir.c_str(),
                                     e, std::strerror(e));
        }
        close(fd);
        return 0;
    }
    struct stat st;
    if (fstat(o->output_fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
        return 0;   // a character device or pipe keeps nothing to sync
    // The workers' sync_file_range calls only start write-back and promise nothing about
    // durability; this call waits for the data and reports write errors.
    if (fdatasync(o->output_fd) != 0) {
        int e = errno;
        return snapctl_error_set(err, uint32_t(e), "ERROR: failed to sync %s [%d, '%s']", o->file.c_str(), e,
                                 std::strerror(e));
    }
    return 0;
}

// After a stop signal: the run fails, and a base image, which would look
// whole with its pre-filled size, is emptied.
void interrupted(run_options *o) {
    int sig = g_stop_signal;
    const char *name = sigabbrev_np(sig);
    // An incremental target is kept, as it still holds the earlier image, and separated files are
    // kept because each one that has its final name is whole.
    bool base_image = !(o->copy_flags & (SNAPCOPY_INCREMENTAL | SNAPCOPY_SEPARATED | SNAPCOPY_NO_WRITE));
    struct stat st;
    if (base_image && o->output_fd >= 0 && fstat(o->output_fd, &st) == 0 && S_ISREG(st.st_mode) &&
        ftruncate(o->output_fd, 0) != 0)
        snapctl_log_write(3, stderr, "ERROR: could not empty the incomplete image %s: %s", o->file.c_str(),
                          std::strerror(errno));
    // An earlier error keeps its code and message; otherwise the stop itself becomes the failure,
    // so an interrupted run does not exit with 0.
    if (o->error.code == 0)
        snapctl_error_set(&o->error, EINTR, "ERROR: interrupted by SIG%s; %s is incomplete", name ? name : "?",
                          o->file.c_str());
}

} // namespace

int snapcopy_main(int argc, char **argv) {
    const char *program = argv[0];
    run_options o;
    snapctl_log_set_level(6);
    // getopt keeps its position in a global, so a second call in the same process has to start
    // over.
    optind = 1;
    int c;
    // Log options take effect as they are met, so the last one wins. GNU getopt_long normally
    // moves the operands to the end, which lets options follow DEVICE and FILE and leaves optind
    // at the first operand.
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
    // Also catches text that is not a number, for which atoi gives 0.
    if (o.workers < 1) {
        snapctl_log_write(3, stderr, "ERROR: --workers must be greater or equal to 1");
        usage(stderr, program);
        return 34;
    }
    o.device = argv[optind];
    o.file = argv[optind + 1];
    // From here each return restores the caller's signal actions through the destructor. A first
    // stop signal during the setup below only sets the flag, and the copy is then skipped.
    stop_signals signals;

    snapctl_error *err = &o.error;
    // Called for its error check alone; the device number is not used.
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

    bool incremental = o.copy_flags & SNAPCOPY_INCREMENTAL;
    bool dry = o.copy_flags & SNAPCOPY_NO_WRITE;
    int direct = -1, buffered = -1;
    // Changed blocks lie scattered, so an incremental run asks for random access, while a base
    // copy keeps the kernel's read-ahead.
    if (int e = snapcopy_open_input(snapshot, incremental, &direct, &buffered); e != 0) {
        snapctl_log_write(3, stderr, "ERROR: could not open file %s: %s", snapshot, std::strerror(e));
        return e & 0xff;
    }
    // Without O_DIRECT the buffered descriptor becomes the main one and the spare is -1, so the
    // worker has no second descriptor to retry on and the same one is not closed twice below.
    o.input_fd = direct >= 0 ? direct : buffered;
    o.buffered_fd = direct >= 0 ? buffered : -1;
    if (!(o.copy_flags & SNAPCOPY_SEPARATED)) {
        // An incremental copy updates an earlier image in place; a dry run
        // leaves an existing target as it is.
        int flags = O_RDWR | O_CREAT | O_CLOEXEC | (incremental || dry ? 0 : O_TRUNC);
        // The mode applies only when the file is created; an existing target keeps its
        // permissions.
        o.output_fd = open(o.file.c_str(), flags, kImageMode);
        if (o.output_fd < 0) {
            int e = errno;
            snapctl_log_write(3, stderr, "ERROR: could not open file %s", o.file.c_str());
            close(o.input_fd);
            if (o.buffered_fd >= 0)
                close(o.buffered_fd);
            return e & 0xff;
        }
    }
    snapctl_log_write(5, stdout, "Performing %s snapshot from %s (source: %s) to %s with %u %s",
                      incremental ? "incremental" : "base", snapshot, o.device.c_str(), o.file.c_str(),
                      unsigned(o.workers), o.workers == 1 ? "worker" : "workers");
    snapctl_log_write(7, stdout, "BlkDev: %s SnapDev: %s SnapFile: %s", o.device.c_str(), snapshot, o.file.c_str());

    if (!g_stop.load())
        copy(&o);
    // A stop that comes after the last block but before this check still counts as an
    // interruption, and a base image is emptied. Syncing is skipped after any failure, since the
    // run has already failed.
    if (g_stop.load())
        interrupted(&o);
    else if (!dry && o.error.code == 0)
        sync_target(&o);

    // Cleared before the close, so that a late second signal cannot truncate another file that has
    // been given the same descriptor number.
    g_base_image_fd.store(-1);
    // Some file systems report a delayed write error only at close, so its result counts towards
    // the run.
    if (o.output_fd >= 0 && close(o.output_fd) != 0) {
        int e = errno;
        snapctl_error_set(err, uint32_t(e), "ERROR: failed to close %s [%d, '%s']", o.file.c_str(), e,
                          std::strerror(e));
    }
    close(o.input_fd);
    if (o.buffered_fd >= 0)
        close(o.buffered_fd);
    if (err->code != 0) {
        snapctl_log_write(3, stderr, "%s", err->message);
    } else {
        double seconds = std::chrono::duration<double>(kx::progress_clock::now() - o.copy_start).count();
        snapctl_log_write(6, stdout, "%s",
                          kx::progress_summary(o.progress.bytes.load(), seconds, dry ? "read" : "copied").c_str());
    }
    return int(err->code & 0xff);
}
