// Block arithmetic, workers, progress line and pre-fill of snapcopy, on plain
// files (no module needed).
#include "copy.h"

#include "kxtest/kxtest.h"

#include <kx/fd.h>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

using namespace kxtest;

namespace {

// Drives the copy code in-process, from pure block arithmetic up to whole worker runs, and
// compares the results with expected bytes. A worker test builds a Source, lets make_worker fill
// in a snapcopy_worker, adjusts piece size, threads, progress or stop flag, and calls
// snapcopy_run_worker, which leaves its outcome in w.error. The worker only borrows descriptors,
// file name and block list, so these must outlive the run. Progress tests feed counters to
// snapcopy_run_progress and check the exact text, and the last test checks size, allocation and
// content of a pre-filled file.
TEST(SnapcopyBlocks, BaseBlocksAndPartialLastBlock) {
    EXPECT_EQ(snapcopy_base_blocks(0), 0u);
    EXPECT_EQ(snapcopy_base_blocks(7), 1u);
    EXPECT_EQ(snapcopy_base_blocks(8), 1u);
    EXPECT_EQ(snapcopy_base_blocks(9), 2u);
    EXPECT_EQ(snapcopy_base_blocks(1953525168), 244190646u);
    EXPECT_EQ(snapcopy_block_size(0, 83), 4096u);
    EXPECT_EQ(snapcopy_block_size(72, 83), 4096u);
    // 83 sectors end three sectors into the block that starts at 80, so only 3 * 512 = 1536 bytes
    // remain.
    EXPECT_EQ(snapcopy_block_size(80, 83), 3u * 512);
    EXPECT_EQ(snapcopy_block_size(83, 83), 0u);   // past the end: nothing to read
    // Adding 8 to this start would wrap round to 7 and look in range, yet it has to count as past
    // the end.
    EXPECT_EQ(snapcopy_block_size(~0ull, 83), 0u);
}

// Ranges are inclusive block numbers, and each worker's share is blocks / workers rounded up: 10
// blocks for 4 workers give 3, 3, 3 and 1. With 2 blocks for 4 workers the share is 1, so the last
// two workers get nothing.
TEST(SnapcopyBlocks, WorkerRanges) {
    struct Case {
        uint64_t blocks;
        unsigned workers;
        std::vector<std::pair<uint64_t, uint64_t>> ranges;   // {1, 0} = empty
    } cases[] = {
        {244190646, 3, {{0, 81396881}, {81396882, 162793763}, {162793764, 244190645}}},
        {10, 4, {{0, 2}, {3, 5}, {6, 8}, {9, 9}}},
        {2, 4, {{0, 0}, {1, 1}, {1, 0}, {1, 0}}},
        {0, 2, {{1, 0}, {1, 0}}},
        {5, 1, {{0, 4}}},
    };
    for (const Case &c : cases) {
        for (unsigned i = 0; i < c.workers; ++i) {
            uint64_t first, last;
            bool any = snapcopy_worker_range(c.blocks, c.workers, i, &first, &last);
            SCOPED_TRACE(::testing::Message() << c.blocks << " blocks, worker " << i << "/" << c.workers);
            // Inclusive bounds cannot express an empty range, so the function says so through its
            // return value and the bounds are not looked at.
            if (c.ranges[i].first > c.ranges[i].second) {
                EXPECT_FALSE(any);
            } else {
                // Fatal, because first and last start uninitialised and may be compared only after
                // the call has reported a range.
                ASSERT_TRUE(any);
                EXPECT_EQ(first, c.ranges[i].first);
                EXPECT_EQ(last, c.ranges[i].second);
            }
        }
    }
}

TEST(SnapcopyBlocks, Percent) {
    // An empty copy counts as complete instead of dividing by zero.
    EXPECT_EQ(snapcopy_percent(0, 0), 100u);
    EXPECT_EQ(snapcopy_percent(0, 3), 0u);
    EXPECT_EQ(snapcopy_percent(1, 3), 33u);
    EXPECT_EQ(snapcopy_percent(2, 3), 66u);   // (200 * 2 + 1) / 6, truncated
    EXPECT_EQ(snapcopy_percent(3, 3), 100u);
    EXPECT_EQ(snapcopy_percent(244190646, 244190646), 100u);
    // Counts beyond 32 bits: neither they nor their scaled product may be cut short.
    EXPECT_EQ(snapcopy_percent(1ull << 40, 1ull << 41), 50u);
}

// A source "device" file of SECTORS sectors with random content.
struct Source {
    TempDir dir{"snapcopy"};
    uint64_t sectors;
    std::string data;
    int fd = -1;
    explicit Source(uint64_t s) : sectors(s), data(random_bytes(size_t(s) * 512, s)) {
        write_file(dir / "dev", data);
        fd = open((dir / "dev").c_str(), O_RDONLY | O_CLOEXEC);
    }
    // Closes the descriptor that workers borrow, so they must have ended by now. Pass a Source by
    // reference: a copy would close the same descriptor again.
    ~Source() { close(fd); }
};

// Builds a worker for blocks first to last, both included. The settings not assigned here keep
// their defaults until the test changes them.
snapcopy_worker make_worker(const Source &src, int out_fd, const std::string &file, uint64_t first, uint64_t last,
                            int flags, const uint64_t *list = nullptr) {
    snapcopy_worker w;
    w.snapshot_device = "dev";
    // Keeps a pointer into the caller's string, so callers pass a named string that lives until
    // the run is over, not a temporary.
    w.file = file.c_str();
    w.input_fd = src.fd;
    w.output_fd = out_fd;
    // Without a list, first and last are block numbers; with one, they are indexes into it, and
    // its entries are start sectors.
    w.block_list = list;
    w.first = first;
    w.last = last;
    w.sectors = src.sectors;
    w.copy_flags = flags;
    return w;
}

// 2403 sectors make 301 blocks, shared out as 0-100, 101-201 and 202-300; the last block holds 3
// sectors.
TEST(SnapcopyWorker, BaseCopyWithPartialLastBlockAndSeveralWorkers) {
    // 300 full blocks and 3 sectors: the pieces of each worker span many blocks.
    Source src(300 * 8 + 3);
    std::string out = src.dir / "image";
    int fd = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    uint64_t blocks = snapcopy_base_blocks(src.sectors);
    snapcopy_progress progress;
    progress.total = blocks;
    std::vector<snapcopy_worker> w;
    for (unsigned i = 0; i < 3; ++i) {
        uint64_t first, last;
        ASSERT_TRUE(snapcopy_worker_range(blocks, 3, i, &first, &last));
        // The workers share both descriptors and thus one file position, so the image comes out
        // right only if each addresses its own offsets.
        w.push_back(make_worker(src, fd, out, first, last, 0));
        w.back().progress = &progress;
    }
    // Threads start only after the vector is full: a later push_back could move the workers while
    // threads hold pointers to them.
    std::vector<std::thread> t;
    for (auto &x : w)
        t.emplace_back(snapcopy_run_worker, &x);
    for (auto &x : t)
        x.join();
    for (auto &x : w)
        EXPECT_EQ(x.error.code, 0u) << x.error.message;
    close(fd);
    // The partial last block counts as a whole one, giving 301.
    EXPECT_EQ(progress.copied.load(), blocks);
    // Compared inside EXPECT_TRUE so that a mismatch does not print the binary content.
    EXPECT_TRUE(read_file(out) == src.data);
}

TEST(SnapcopyWorker, SmallPiecesGiveTheSameImage) {
    Source src(100 * 8 + 5);
    std::string out = src.dir / "image";
    int fd = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Pieces of three blocks (the odd byte count is rounded down), and of one.
    for (uint64_t piece : {3 * 4096 + 100, 1}) {
        // Emptied before each pass, so that the second cannot succeed on bytes the first one left.
        ASSERT_EQ(ftruncate(fd, 0), 0);
        snapcopy_worker w = make_worker(src, fd, out, 0, snapcopy_base_blocks(src.sectors) - 1, 0);
        // 12388 bytes become 12288, which is three blocks; 1 byte is raised to one block of 4096.
        w.piece_max = piece;
        snapcopy_run_worker(&w);
        EXPECT_EQ(w.error.code, 0u) << w.error.message;
        EXPECT_TRUE(read_file(out) == src.data) << piece;
    }
    close(fd);
}

TEST(SnapcopyWorker, IncrementalBlocksLandAtTheirOffsets) {
    Source src(16384);
    std::string out = src.dir / "image";
    // The filler makes a write outside the listed blocks show up in the final comparison.
    std::string before(size_t(src.sectors) * 512, 'x');
    write_file(out, before);
    int fd = open(out.c_str(), O_RDWR);
    // A run of three adjacent blocks, one lone block, and one block twice.
    const uint64_t list[] = {1000, 1008, 1016, 8000, 8000};
    // 0 to 4 index the five list entries. Entry 1000 is a sector, so its block belongs at byte
    // 512000.
    snapcopy_worker w = make_worker(src, fd, out, 0, 4, SNAPCOPY_INCREMENTAL, list);
    snapcopy_run_worker(&w);
    close(fd);
    EXPECT_EQ(w.error.code, 0u) << w.error.message;
    std::string expect = before;
    for (uint64_t s : {1000, 1008, 1016, 8000})
        expect.replace(size_t(s) * 512, 4096, src.data, size_t(s) * 512, 4096);
    EXPECT_TRUE(read_file(out) == expect);
}

TEST(SnapcopyWorker, ThreadsOfOneWorkerGiveTheSameImage) {
    Source src(4096 * 8 + 5);
    std::string out = src.dir / "image";
    // Base copy in many small pieces, moved by four threads.
    {
        // Scoped so that the descriptor is closed before the image is checked and written anew
        // below.
        kx::unique_fd fd(open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
        snapcopy_progress progress;
        snapcopy_worker w = make_worker(src, fd.get(), out, 0, snapcopy_base_blocks(src.sectors) - 1, 0);
        w.piece_max = 3 * 4096;
        w.io_threads = 4;
        w.progress = &progress;
        snapcopy_run_worker(&w);
        EXPECT_EQ(w.error.code, 0u) << w.error.message;
        EXPECT_EQ(progress.copied.load(), snapcopy_base_blocks(src.sectors));
        // Unlike the block count, bytes are exact: 32773 sectors are 16779776 bytes, less than
        // 4097 full blocks.
        EXPECT_EQ(progress.bytes.load(), src.data.size());
    }
    EXPECT_TRUE(read_file(out) == src.data);

    // Scattered runs in change-log order (not ascending, one block twice, the
    // partial last block), batched into pieces of up to eight blocks.
    std::vector<uint64_t> list;
    for (uint64_t run = 0; run < 300; ++run) {
        // The start is a block number below 4000 turned into sectors. Run 1 starts at 3919 * 8 =
        // 31352 and run 2 at 3838 * 8 = 30704, so the list goes back and forth; lengths cycle from
        // 1 to 11 blocks.
        uint64_t start = (run * 7919) % 4000 * 8, len = 1 + run % 11;
        for (uint64_t b = 0; b < len && start + b * 8 < src.sectors; ++b)
            list.push_back(start + b * 8);
    }
    // Runs 0, 1 and 2 supply 1, 2 and 3 entries, so index 5 is the last block of run 2, sector
    // 30720.
    list.push_back(list[5]);
    // The partial last block: 5 sectors from sector 32768.
    list.push_back(4096 * 8);
    std::string before(src.data.size(), 'x');
    write_file(out, before);
    std::string expect = before;
    // Order and repeats do not matter here, as a repeated block carries the same source bytes. The
    // block size keeps the last replacement within the file.
    for (uint64_t a : list)
        expect.replace(size_t(a) * 512, snapcopy_block_size(a, src.sectors), src.data, size_t(a) * 512,
                       snapcopy_block_size(a, src.sectors));
    kx::unique_fd fd(open(out.c_str(), O_RDWR));
    snapcopy_worker w = make_worker(src, fd.get(), out, 0, list.size() - 1, SNAPCOPY_INCREMENTAL, list.data());
    w.piece_max = 8 * 4096;
    w.io_threads = 8;
    snapcopy_run_worker(&w);
    EXPECT_EQ(w.error.code, 0u) << w.error.message;
    EXPECT_TRUE(read_file(out) == expect);
}

// With several threads under way, the worker still reports its first bad
// block: every write past a file size limit fails, and the lowest one counts.
TEST(SnapcopyWorker, ThreadedWorkerReportsItsLowestFailingBlock) {
    Source src(512 * 8);
    std::string out = src.dir / "image";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The size limit and the ignored signal apply to a whole process, so they are set in a child,
    // which sends its result back through the pipe.
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // By default this signal would kill the child; ignored, it lets the write fail with EFBIG.
        signal(SIGXFSZ, SIG_IGN);
        // Room for blocks 0 to 99 and 512 bytes of block 100, hence a short write of 512/4096 at
        // 100 * 4096 = 409600.
        struct rlimit lim = {100 * 4096 + 512, 100 * 4096 + 512};
        setrlimit(RLIMIT_FSIZE, &lim);
        int fd = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        snapcopy_worker w = make_worker(src, fd, out, 0, 511, 0);
        // Pieces of 16 blocks put block 100 in the piece 96-111, while other threads fail on later
        // pieces at about the same time.
        w.piece_max = 16 * 4096;
        w.io_threads = 6;
        snapcopy_run_worker(&w);
        std::string msg = std::to_string(w.error.code) + " " + w.error.message;
        (void)!write(fds[1], msg.data(), msg.size());
        // Leaves without running on into the parent's checks or flushing stdio buffers inherited
        // from it.
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    // The read loop below sees the end of the pipe only when no write end is left open, this one
    // included.
    close(fds[1]);
    std::string msg;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        msg.append(buf, size_t(n));
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_EQ(msg, std::to_string(EFBIG) + " output file write at 409600 failed (512/4096): File too large");
    // The blocks before the failing one were all copied.
    EXPECT_TRUE(read_file(out).substr(0, 100 * 4096) == src.data.substr(0, 100 * 4096));
}

TEST(SnapcopyWorker, StopHandsOutNoFurtherPieces) {
    Source src(64 * 8);
    std::string out = src.dir / "image";
    write_file(out, "");
    kx::unique_fd fd(open(out.c_str(), O_RDWR));
    // Set before the run, so not even the first piece may be handed out.
    std::atomic<bool> stop{true};
    snapcopy_worker w = make_worker(src, fd.get(), out, 0, 63, 0);
    w.io_threads = 4;
    w.stop = &stop;
    snapcopy_run_worker(&w);
    // A stop is not an error to the worker, so a caller has to look at its own flag to tell a
    // stopped run from a complete one.
    EXPECT_EQ(w.error.code, 0u);
    EXPECT_EQ(read_file(out), "");
}

TEST(SnapcopyWorker, SeparatedFilesOnePerBlock) {
    Source src(8001 + 4);   // last block at 8000 holds 5 sectors
    std::string base = src.dir / "sep";
    const uint64_t list[] = {1000, 1008, 1016, 8000};
    // No output descriptor is needed: each listed block goes to a file of its own, named from the
    // base, a dot and the start sector.
    snapcopy_worker w = make_worker(src, -1, base, 0, 3, SNAPCOPY_INCREMENTAL | SNAPCOPY_SEPARATED, list);
    snapcopy_run_worker(&w);
    ASSERT_EQ(w.error.code, 0u) << w.error.message;
    for (uint64_t s : {1000, 1008, 1016}) {
        std::string name = base + "." + std::to_string(s);
        EXPECT_TRUE(read_file(name) == src.data.substr(size_t(s) * 512, 4096)) << name;
        struct stat st;
        ASSERT_EQ(stat(name.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // The file ends with the device, at 2560 bytes, and is not padded to 4096.
    EXPECT_TRUE(read_file(base + ".8000") == src.data.substr(8000 * 512, 5 * 512));
}

// A change log that lists blocks more than once (overlapping extents) hands
// the same block to several threads at once: each writes it whole under its
// own temporary name, and the run neither fails nor leaves a temporary file.
TEST(SnapcopyWorker, SeparatedBlockListedTwiceByConcurrentThreads) {
    Source src(64 * 8);
    std::vector<uint64_t> list;
    for (int pass = 0; pass < 4; ++pass)
        for (uint64_t b = 0; b < 64; ++b)
            list.push_back(b * 8);
    // Whether threads collide depends on timing, so the run is repeated, each time in a fresh
    // directory where earlier files cannot hide a missing one.
    for (int round = 0; round < 5; ++round) {
        std::string dir = src.dir / ("sep" + std::to_string(round));
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        std::string base = dir + "/blk";
        snapcopy_worker w =
            make_worker(src, -1, base, 0, list.size() - 1, SNAPCOPY_INCREMENTAL | SNAPCOPY_SEPARATED, list.data());
        w.io_threads = 8;
        snapcopy_run_worker(&w);
        ASSERT_EQ(w.error.code, 0u) << w.error.message;
        for (uint64_t b = 0; b < 64; ++b) {
            std::string name = base + "." + std::to_string(b * 8);
            ASSERT_TRUE(read_file(name) == src.data.substr(size_t(b) * 4096, 4096)) << name;
        }
        size_t files = 0;
        for (const auto &e : std::filesystem::directory_iterator(dir)) {
            EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
            ++files;
        }
        // 256 list entries name 64 distinct blocks, so repeats must replace files rather than add
        // any.
        EXPECT_EQ(files, 64u);
    }
}

TEST(SnapcopyWorker, DryRunWritesNothing) {
    Source src(64);
    std::string out = src.dir / "image";
    write_file(out, "");
    int fd = open(out.c_str(), O_RDWR);
    snapcopy_worker w = make_worker(src, fd, out, 0, 7, SNAPCOPY_NO_WRITE);
    snapcopy_run_worker(&w);
    close(fd);
    EXPECT_EQ(w.error.code, 0u);
    EXPECT_EQ(read_file(out), "");
    const uint64_t list[] = {0, 8};
    const std::string sep = src.dir / "sep";
    // With SNAPCOPY_NO_WRITE the separated mode must not create its files either.
    w = make_worker(src, -1, sep, 0, 1, SNAPCOPY_INCREMENTAL | SNAPCOPY_SEPARATED | SNAPCOPY_NO_WRITE, list);
    snapcopy_run_worker(&w);
    EXPECT_EQ(w.error.code, 0u);
    EXPECT_FALSE(exists(src.dir / "sep.0"));
}

TEST(SnapcopyWorker, FailuresStopAtTheFirstBadBlock) {
    Source src(64);
    std::string out = src.dir / "image";
    write_file(out, "");
    // Writing through a read-only descriptor fails at the first block.
    int ro = open(out.c_str(), O_RDONLY);
    // Starting at block 2 shows that the message gives a byte offset in the image, 2 * 4096 =
    // 8192, followed by bytes done and bytes wanted.
    snapcopy_worker w = make_worker(src, ro, out, 2, 7, 0);
    snapcopy_run_worker(&w);
    close(ro);
    EXPECT_EQ(w.error.code, uint32_t(EBADF));
    EXPECT_STREQ(w.error.message, "output file write at 8192 failed (0/4096): Bad file descriptor");

    // A read error: the input is a directory.
    int dir = open(src.dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    int fd = open(out.c_str(), O_RDWR);
    w = make_worker(src, fd, out, 0, 0, 0);
    // Reading a directory fails with EISDIR, and the output descriptor is good, so the error can
    // only come from the input side.
    w.input_fd = dir;
    snapcopy_run_worker(&w);
    close(dir);
    close(fd);
    EXPECT_EQ(w.error.code, uint32_t(EISDIR));
    EXPECT_STREQ(w.error.message, "input file read at 0 failed (0/4096): Is a directory");

    // A separated file that cannot be created.
    const uint64_t list[] = {0};
    const std::string sep = src.dir / "missing/sep";
    w = make_worker(src, -1, sep, 0, 0, SNAPCOPY_INCREMENTAL | SNAPCOPY_SEPARATED, list);
    snapcopy_run_worker(&w);
    EXPECT_EQ(w.error.code, uint32_t(ENOENT));
    EXPECT_EQ(std::string(w.error.message), "failed to open file " + sep + ".0");
}

// Returns what the progress line prints for counters that are already complete. Unfinished ones
// need another thread to end the run, as in WorkersThatStopEarlyEndTheLine.
std::string progress_output(snapcopy_progress *p, bool terminal) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    snapcopy_run_progress(p, out, terminal);
    // The buffer and its length are valid only after a flush or close, and the buffer is then the
    // caller's to free.
    std::fclose(out);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

TEST(SnapcopyProgress, EmptyCopyEndsAtOnce) {
    snapcopy_progress p;
    // Zero of zero shows as 100%. A terminal line ends in a carriage return and newline, a plain
    // one in a newline alone.
    EXPECT_EQ(progress_output(&p, true), "        0 / 0 (100%)\r\n");
    EXPECT_EQ(progress_output(&p, false), "        0 / 0 (100%)\n");
}

TEST(SnapcopyProgress, CompleteCopy) {
    snapcopy_progress p;
    p.total = 4;
    p.copied = 4;
    EXPECT_EQ(progress_output(&p, true), "        4 / 4 (100%)\r\n");
    EXPECT_EQ(progress_output(&p, false), "        4 / 4 (100%)\n");
}

TEST(SnapcopyProgress, WorkersThatStopEarlyEndTheLine) {
    snapcopy_progress p;
    p.total = 1000;
    p.copied = 10;
    // The line is read back through a pipe, so the workers "stop" only once a
    // first line has been drawn, however slowly the drawing thread starts.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE *out = fdopen(fds[1], "w");
    ASSERT_NE(out, nullptr);
    // The thread closes the stream itself, which ends the read loop below; without that the test
    // would wait forever.
    std::thread drawer([&] {
        snapcopy_run_progress(&p, out, true);
        std::fclose(out);
    });
    std::string s;
    char c;
    // Read byte by byte to react right at the first carriage return. Stdio buffers a pipe fully,
    // so that line arrives only if the drawing code flushes it.
    while (read(fds[0], &c, 1) == 1) {
        s += c;
        if (c == '\r' && !p.done) {
            // The count is set before done, so that a drawer that sees done also finds 20 for its
            // closing line.
            p.copied = 20;
            p.done = true;
        }
    }
    drawer.join();
    close(fds[0]);
    // A search from position 0 that yields 0 means that the text starts with this line.
    EXPECT_EQ(s.rfind("       10 / 1000 (1%)\r", 0), 0u) << s;
    // 23 is the length of the closing line with its two end characters; a shorter text would make
    // the subtraction below wrap.
    ASSERT_GE(s.size(), 23u) << s;
    EXPECT_EQ(s.substr(s.size() - 23), "       20 / 1000 (2%)\r\n") << s;
}

TEST(SnapcopyPrefill, FullyAllocatedZeros) {
    TempDir dir("prefill");
    std::string path = dir / "image";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    snapctl_error err{};
    // 3146240 bytes, deliberately no multiple of 4096, so the size must be kept exactly.
    const uint64_t len = (3 << 20) + 512;
    EXPECT_EQ(snapcopy_prefill(fd, len, &err), 0u) << err.message;
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    EXPECT_EQ(uint64_t(st.st_size), len);
    // st_blocks counts 512-byte units that are really allocated; a file merely extended to this
    // size would be sparse and fall short.
    EXPECT_GE(uint64_t(st.st_blocks) * 512, len);
    EXPECT_TRUE(read_file(path) == std::string(len, '\0'));
}

} // namespace
