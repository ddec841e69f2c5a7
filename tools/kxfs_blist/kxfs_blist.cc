// kxfs_blist: prints the used blocks of a file system, or copies them.
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <libgen.h>
#include <string>
#include <unistd.h>

#include "kx/io.h"
#include "kx/progress.h"
#include "kxfs/kxfs.h"
#include "snapshot.h"

namespace {

// Turns the used-block bitmap that the kxfs library gives for one device into ranges, single block
// numbers, a summary in text or JSON, raw bitmap bytes, or a copy of the used blocks. main()
// reduces the options to one mode, acquires a kxfs_info, hands it to the matching printer or to
// do_snapshot(), and destroys it afterwards. The list printers walk the bitmap with
// blist_next_used() and blist_next_free(), which return the block count when nothing is left, and
// that ends their loops.
enum class mode { ranges, info, plain, bitmap, snapshot };

// Lies above every character code, so it cannot collide with a short option in the switch.
enum : int { OPT_JSON = 1000 }; // long options without a short form

void usage(const char *argv0, FILE *out) {
    // basename() may modify its argument, so it gets a private copy rather than argv[0] itself.
    std::string copy(argv0 ? argv0 : "kxfs_blist");
    std::fprintf(out, "Usage: %s [OPTIONS] [DEVICE]\n", ::basename(copy.data()));
    std::fputs("   -h, --help         show this help message\n"
               "   -v, --kxfs-version show kxfs api version\n"
               "   -i, --info         print partition info instead of list of used blocks\n"
               "   -p, --plain        print plain block list without ranges\n"
               "   -s, --snapshot     make a snapshot to a file\n"
               "   -b, --bitmap       output a raw bitmap\n"
               "       --json         with --info: print the information as one JSON object\n",
               out);
}

// Each pass prints one maximal run, with its last block inclusive. With blocks 0, 1, 2 and 5 used,
// the first run has i = 0 and end = 3 and prints "0-2"; the next has i = 5 and end = 6 and prints
// "5", giving "0-2, 5". An empty bitmap yields just the newline.
void print_bmap(const kxfs_info *fs) {
    BLIST_CHECK(fs, "fs_info");
    const char *sep = "";
    for (uint64_t i = blist_next_used(fs->bitmap, 0, fs->block_count); i < fs->block_count;) {
        uint64_t end = blist_next_free(fs->bitmap, i, fs->block_count);
        if (end - i == 1)
            std::printf("%s%lu", sep, static_cast<unsigned long>(i));
        else
            std::printf("%s%lu-%lu", sep, static_cast<unsigned long>(i), static_cast<unsigned long>(end - 1));
        sep = ", ";
        i = blist_next_used(fs->bitmap, end, fs->block_count);
    }
    std::printf("\n");
}

void print_plain(const kxfs_info *fs) {
    BLIST_CHECK(fs, "fs_info");
    const char *sep = "";
    // Restarting at i + 1 visits used blocks singly, so 0, 1, 2 and 5 print as "0, 1, 2, 5".
    for (uint64_t i = blist_next_used(fs->bitmap, 0, fs->block_count); i < fs->block_count;
         i = blist_next_used(fs->bitmap, i + 1, fs->block_count)) {
        std::printf("%s%lu", sep, static_cast<unsigned long>(i));
        sep = ", ";
    }
    std::printf("\n");
}

void print_info(const kxfs_info *fs) {
    std::printf("type: %s\n", fs->type);
    std::printf("block count: %lu\n", static_cast<unsigned long>(fs->block_count));
    std::printf("block size: %u\n", fs->block_size);
    if (fs->uuid)
        std::printf("uuid: %s\n", fs->uuid);
    if (fs->label)
        std::printf("label: %s\n", fs->label);
    std::printf("total blocks occupied: %lu\n", static_cast<unsigned long>(blist_count_used(fs)));
}

// A JSON string. Tags are bytes from the device: valid UTF-8 passes, control
// characters are escaped, and any other byte becomes U+FFFD.
std::string json_string(const char *v) {
    // A missing tag becomes the bare JSON null, without quotes, which differs from an empty
    // string.
    if (!v)
        return "null";
    std::string out = "\"";
    const auto *p = reinterpret_cast<const unsigned char *>(v);
    while (*p) {
        const unsigned char c = *p;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            p++;
            continue;
        }
        if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            p++;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            p++;
            continue;
        }
        // The length of a well-formed sequence from its lead byte, then its
        // continuation bytes; overlong forms and surrogates are not well formed.
        size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        // Zero means c cannot start a sequence: a stray continuation byte, 0xC0, 0xC1, or anything
        // above 0xF4.
        bool ok = n != 0;
        // The terminating NUL is not a continuation byte, so a sequence cut off by the end of the
        // string stops the loop before it reads past the terminator.
        for (size_t k = 1; ok && k < n; k++)
            ok = (p[k] & 0xC0) == 0x80;
        // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one above 0x9F would
        // encode a surrogate.
        if (ok && n == 3)
            ok = !(c == 0xE0 && p[1] < 0xA0) && !(c == 0xED && p[1] > 0x9F);
        // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would
        // exceed U+10FFFF.
        if (ok && n == 4)
            ok = !(c == 0xF0 && p[1] < 0x90) && !(c == 0xF4 && p[1] > 0x8F);
        if (!ok) {
            out += "\\ufffd";
            // Only the lead byte is consumed, and the bytes after it are examined afresh. E2 82 41
            // thus gives two replacements, for E2 and for 82, and then a plain "A".
            p++;
            continue;
        }
        out.append(reinterpret_cast<const char *>(p), n);
        p += n;
    }
    return out + "\"";
}

// The byte totals are multiplied in 64 bits: 100 used blocks of 4096 bytes give used_bytes 409600.
// The temporary strings from json_string() live until the printf call ends, so their c_str()
// pointers stay valid throughout it.
void print_info_json(const kxfs_info *fs) {
    const uint64_t n = blist_count_used(fs);
    std::printf("{\"type\": %s, \"block_size\": %u, \"block_count\": %llu, \"used_blocks\": %llu, "
                "\"bytes\": %llu, \"used_bytes\": %llu, \"uuid\": %s, \"label\": %s}\n",
                json_string(fs->type).c_str(), fs->block_size, static_cast<unsigned long long>(fs->block_count),
                static_cast<unsigned long long>(n),
                static_cast<unsigned long long>(fs->block_count) * fs->block_size,
                static_cast<unsigned long long>(n) * fs->block_size, json_string(fs->uuid).c_str(),
                json_string(fs->label).c_str());
}

void print_raw(const kxfs_info *fs) {
    // The bitmap bypasses stdio, so any text still buffered has to go out first to keep its place.
    std::fflush(stdout);
    // Rounds up to whole bytes: 10 blocks take (10 + 7) / 8 = 2 bytes.
    size_t len = static_cast<size_t>((fs->block_count + 7) / 8);
    if (kx::write_full(STDOUT_FILENO, fs->bitmap, len) < 0)
        std::perror("Failed to write bitmap");
}

} // namespace

int main(int argc, char **argv) {
    static const struct option longopts[] = {
        {"help", no_argument, nullptr, 'h'},     {"kxfs-version", no_argument, nullptr, 'v'},
        {"info", no_argument, nullptr, 'i'},     {"plain", no_argument, nullptr, 'p'},
        {"snapshot", required_argument, nullptr, 's'}, {"bitmap", no_argument, nullptr, 'b'},
        {"json", no_argument, nullptr, OPT_JSON},     {nullptr, 0, nullptr, 0},
    };
    mode m = mode::ranges;
    const char *target = nullptr;
    bool json = false;
    int c;
    // The last mode option given wins, since each one overwrites m.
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
        case OPT_JSON: json = true; break;
        default: usage(argv[0], stderr); return 1;
        }
    }
    // Tested after the loop, so --json may come before or after --info.
    if (json && m != mode::info) {
        std::fprintf(stderr, "--json goes with --info\n");
        usage(argv[0], stderr);
        return 1;
    }
    if (argc - optind != 1) {
        std::printf("Unexpected number of arguments\n");
        // Flushed so that this line precedes the usage text, which goes to stderr.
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
    case mode::info: json ? print_info_json(&fs) : print_info(&fs); break;
    case mode::bitmap: print_raw(&fs); break;
    case mode::snapshot:
        // Target is set here, because the only option that selects this mode requires an argument.
        // Progress is drawn only when stdout is a terminal.
        if ((rc = do_snapshot(&fs, device, target, kx::progress_is_terminal(stdout))) != 0) {
            // Puts out what the copy left buffered on stdout before the error line goes to stderr.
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
