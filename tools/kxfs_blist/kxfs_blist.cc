// kxfs_blist: prints the used blocks of a file system, or copies them.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <libgen.h>
#include <linux/fs.h>
#include <memory>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kx/fd.h"
#include "kx/io.h"
#include "kxfs/kxfs.h"

namespace {

// Programming errors only: the pointers come from main, never from input.
#define BLIST_CHECK(cond, text)                                                                                   \
    do {                                                                                                          \
        if (!(cond)) {                                                                                            \
            std::fprintf(stderr, "kxfs_blist:%d: %s: Assertion `%s' failed.\n", __LINE__, __func__, text);        \
            std::abort();                                                                                         \
        }                                                                                                         \
    } while (0)

enum class mode { ranges, info, plain, bitmap, snapshot };

void usage(const char *argv0, FILE *out) {
    std::string copy(argv0 ? argv0 : "kxfs_blist");
    std::fprintf(out, "Usage: %s [OPTIONS] [DEVICE]\n", ::basename(copy.data()));
    std::fputs("   -h, --help         show this help message\n"
               "   -v, --kxfs-version show kxfs api version\n"
               "   -i, --info         print partition info instead of list of used blocks\n"
               "   -p, --plain        print plain block list without ranges\n"
               "   -s, --snapshot     make a snapshot to a file\n"
               "   -b, --bitmap       output a raw bitmap\n",
               out);
}

inline bool used(const uint8_t *bm, uint64_t i) { return (bm[i / 8] >> (i % 8)) & 1u; }

// Next used block at or after I, or COUNT; whole free bytes are skipped.
uint64_t next_used(const uint8_t *bm, uint64_t i, uint64_t count) {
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

uint64_t next_free(const uint8_t *bm, uint64_t i, uint64_t count) {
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

void print_bmap(const kxfs_info *fs) {
    BLIST_CHECK(fs, "fs_info");
    const char *sep = "";
    for (uint64_t i = next_used(fs->bitmap, 0, fs->block_count); i < fs->block_count;) {
        uint64_t end = next_free(fs->bitmap, i, fs->block_count);
        if (end - i == 1)
            std::printf("%s%lu", sep, static_cast<unsigned long>(i));
        else
            std::printf("%s%lu-%lu", sep, static_cast<unsigned long>(i), static_cast<unsigned long>(end - 1));
        sep = ", ";
        i = next_used(fs->bitmap, end, fs->block_count);
    }
    std::printf("\n");
}

void print_plain(const kxfs_info *fs) {
    BLIST_CHECK(fs, "fs_info");
    const char *sep = "";
    for (uint64_t i = next_used(fs->bitmap, 0, fs->block_count); i < fs->block_count;
         i = next_used(fs->bitmap, i + 1, fs->block_count)) {
        std::printf("%s%lu", sep, static_cast<unsigned long>(i));
        sep = ", ";
    }
    std::printf("\n");
}

uint64_t count_used(const kxfs_info *fs) {
    uint64_t n = 0, whole = fs->block_count / 8;
    for (uint64_t b = 0; b < whole; b++)
        n += static_cast<unsigned>(__builtin_popcount(fs->bitmap[b]));
    for (uint64_t i = whole * 8; i < fs->block_count; i++)
        n += used(fs->bitmap, i);
    return n;
}

void print_info(const kxfs_info *fs) {
    std::printf("type: %s\n", fs->type);
    std::printf("block count: %lu\n", static_cast<unsigned long>(fs->block_count));
    std::printf("block size: %u\n", fs->block_size);
    if (fs->uuid)
        std::printf("uuid: %s\n", fs->uuid);
    if (fs->label)
        std::printf("label: %s\n", fs->label);
    std::printf("total blocks occupied: %lu\n", static_cast<unsigned long>(count_used(fs)));
}

void print_raw(const kxfs_info *fs) {
    std::fflush(stdout);
    size_t len = static_cast<size_t>((fs->block_count + 7) / 8);
    if (kx::write_full(STDOUT_FILENO, fs->bitmap, len) < 0)
        std::perror("Failed to write bitmap");
}

// Copies used blocks; runs of them move in one transfer of up to this size.
constexpr uint64_t COPY_CHUNK = 1u << 20;

int do_snapshot(const kxfs_info *fs, const char *dev, const char *snap) {
    BLIST_CHECK(fs, "fs_info");
    BLIST_CHECK(snap, "snap");
    BLIST_CHECK(dev, "dev");
    kx::unique_fd in(::open(dev, O_RDONLY | O_CLOEXEC));
    if (!in) {
        std::perror("Failed to open device for reading");
        return -1;
    }
    // Opening a FIFO for writing would wait for a reader for ever.
    struct stat pre;
    if (::stat(snap, &pre) == 0 && S_ISFIFO(pre.st_mode)) {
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
    if (S_ISREG(st.st_mode)) {
        if (::ftruncate(out.get(), static_cast<off_t>(size)) != 0) {
            std::perror("Failed to truncate snapshot file");
            return -1;
        }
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
    } else {
        std::printf("%s\n", "Unsupported file type for snapshot: is it FIFO or dir?");
        return -1;
    }

    const uint64_t per_chunk = COPY_CHUNK / bs ? COPY_CHUNK / bs : 1;
    std::unique_ptr<char, kx::free_deleter> buf(static_cast<char *>(std::malloc(per_chunk * bs)));
    if (!buf) {
        std::perror("Failed to read from device");
        return -1;
    }
    const uint64_t n = fs->block_count;
    for (uint64_t i = next_used(fs->bitmap, 0, n); i < n;) {
        uint64_t end = next_free(fs->bitmap, i, n);
        if (end - i > per_chunk)
            end = i + per_chunk;
        const size_t len = static_cast<size_t>((end - i) * bs);
        const off_t off = static_cast<off_t>(i * bs);
        ssize_t got = kx::pread_full(in.get(), buf.get(), len, off);
        if (got >= 0 && static_cast<size_t>(got) != len)
            errno = EIO; // the device ended before the file system did
        if (got < 0 || static_cast<size_t>(got) != len) {
            std::perror("Failed to read from device");
            return -1;
        }
        if (kx::pwrite_full(out.get(), buf.get(), len, off) < 0) {
            std::perror("Failed to write to snapshot");
            return -1;
        }
        i = next_used(fs->bitmap, end, n);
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
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    static const struct option longopts[] = {
        {"help", no_argument, nullptr, 'h'},     {"kxfs-version", no_argument, nullptr, 'v'},
        {"info", no_argument, nullptr, 'i'},     {"plain", no_argument, nullptr, 'p'},
        {"snapshot", required_argument, nullptr, 's'}, {"bitmap", no_argument, nullptr, 'b'},
        {nullptr, 0, nullptr, 0},
    };
    mode m = mode::ranges;
    const char *target = nullptr;
    int c;
    while ((c = getopt_long(argc, argv, "hips:b", longopts, nullptr)) != -1) {
        switch (c) {
        case 'h': usage(argv[0], stdout); return 0;
        case 'v': std::printf("%u\n", kxfs_api_version()); return 0;
        case 'i': m = mode::info; break;
        case 'p': m = mode::plain; break;
        case 'b': m = mode::bitmap; break;
        case 's':
            m = mode::snapshot;
            target = optarg;
            break;
        default: usage(argv[0], stderr); return 1;
        }
    }
    if (argc - optind != 1) {
        std::printf("Unexpected number of arguments\n");
        std::fflush(stdout);
        usage(argv[0], stderr);
        return 1;
    }
    const char *device = argv[optind];

    kxfs_info fs;
    kxerror err;
    int rc = kxfs_acquire_v2(&fs, device, 0, &err);
    if (rc != 0) {
        std::fprintf(stderr, "Error[%d]: failed to get bitmap for %s (%s)\n", static_cast<int>(err.code), device,
                     err.message);
        return 1;
    }
    switch (m) {
    case mode::ranges: print_bmap(&fs); break;
    case mode::plain: print_plain(&fs); break;
    case mode::info: print_info(&fs); break;
    case mode::bitmap: print_raw(&fs); break;
    case mode::snapshot:
        if ((rc = do_snapshot(&fs, device, target)) != 0) {
            std::fflush(stdout);
            std::fprintf(stderr, "Error[%d]: failed to make a snapshot for %s\n", rc, device);
            kxfs_destroy(&fs); // released quietly: the snapshot's failure is what is reported
            return 1;
        }
        break;
    }
    std::fflush(stdout);
    if ((rc = kxfs_destroy(&fs)) != 0) {
        std::fprintf(stderr, "Error[%d]: failed to destroy bitmap for %s\n", rc, device);
        return 1;
    }
    return 0;
}
