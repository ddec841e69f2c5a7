/*
 * Runs a command line tool that manages block device snapshots through the snapctl library.
 * snapctl_main reads the options into one snapctl_run record: setup options fill in sizes, paths
 * and mode flags, and a single action option sets the action code and the device. dispatch then
 * looks that code up in the actions table, logs the intent, makes the call and turns its outcome
 * into the exit status. The action functions take their input from the shared record and leave
 * failure text in a snapctl_error, which dispatch logs to stderr. The option's value links parsing
 * to dispatch, so a new action needs a row in both long_options and actions.
 */
#include "cli.h"

#include "log.h"

#include <snapctl.h>

#include <kx/fd.h>
#include <kx/version.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <libgen.h>
#include <string>
#include <unistd.h>

namespace {

// Option values without a short letter of their own.
enum : int { OPT_DEBUG = 1000, OPT_VERBOSE, OPT_QUIET, OPT_JSON };

// Valued setup options share the short letters of the option string; those
// letters take no argument there, so only the long forms carry a value.
enum : int {
    // Because the value is also a short letter, a bare -T lands in the same switch case as
    // --store-size but with a null optarg. The handlers of these five options therefore have to
    // accept null.
    OPT_STORE_SIZE = 'T',
    OPT_BUFFER_SIZE = 'B',
    OPT_SOURCE_DEVICE = 'Z',
    OPT_MAP_METHOD = 'M',
    OPT_FILE_PATH = 'F',
};

// Order matters here: setup options come first and actions start at "attach-to-device", since
// first_action splits the table at that name. The null entry ends both getopt_long's search and
// the loops below. Actions whose value is a digit or a punctuation mark have no counterpart in
// short_options, so they are reached through their long names. Values must stay distinct, because
// they select the switch case and the row of the actions table.
const option long_options[] = {
    {"debug", no_argument, nullptr, OPT_DEBUG},
    {"verbose", no_argument, nullptr, OPT_VERBOSE},
    {"quiet", no_argument, nullptr, OPT_QUIET},
    {"store-size", required_argument, nullptr, OPT_STORE_SIZE},
    {"buffer-size", required_argument, nullptr, OPT_BUFFER_SIZE},
    {"source-device", required_argument, nullptr, OPT_SOURCE_DEVICE},
    {"map-method", required_argument, nullptr, OPT_MAP_METHOD},
    {"incremental", no_argument, nullptr, 'I'},
    {"extents", no_argument, nullptr, 'E'},
    {"file-path", required_argument, nullptr, OPT_FILE_PATH},
    {"help", no_argument, nullptr, 'H'},
    {"version", no_argument, nullptr, 'v'},
    {"api-version", no_argument, nullptr, 'V'},
    {"json", no_argument, nullptr, OPT_JSON},
    // actions
    {"attach-to-device", required_argument, nullptr, 'a'},
    {"detach-from-device", required_argument, nullptr, 'd'},
    {"show-device-info", required_argument, nullptr, 'i'},
    {"list-devices", no_argument, nullptr, 'l'},
    {"show-snapshot", required_argument, nullptr, 'S'},
    {"start-snapshot", required_argument, nullptr, 's'},
    {"complete-snapshot", required_argument, nullptr, 'e'},
    {"cancel-snapshot", required_argument, nullptr, 'x'},
    {"changelog", required_argument, nullptr, 'C'},
    {"dump-kernel", required_argument, nullptr, 'k'},
    {"drop-caches", no_argument, nullptr, 'D'},
    {"create-data-store", required_argument, nullptr, '%'},
    {"check-data-store", required_argument, nullptr, '&'},
    {"map-data-store", required_argument, nullptr, '^'},
    {"unmap-data-store", required_argument, nullptr, '>'},
    {"get-map-data-store", required_argument, nullptr, '#'},
    {"create-chlog-store", required_argument, nullptr, '1'},
    {"check-chlog-store", required_argument, nullptr, '3'},
    {"map-chlog-store", required_argument, nullptr, '2'},
    {"reset-chlog-store", required_argument, nullptr, '4'},
    {"get-map-chlog-store", required_argument, nullptr, '5'},
    {"map-metadata-store", required_argument, nullptr, '<'},
    {"update-metadata-store", required_argument, nullptr, '_'},
    {"get-map-metadata-store", required_argument, nullptr, '$'},
    {"get-file-map", required_argument, nullptr, '='},
    {"restore-volume", required_argument, nullptr, '~'},
    {"reset-volume", required_argument, nullptr, '!'},
    {nullptr, 0, nullptr, 0},
};

// A colon marks a letter that needs an argument. The action letters must agree with long_options
// on this: -a takes a device in both places, while -D and -l take none in either.
constexpr const char *short_options = "TBZMIEFhHvVa:d:C:De:k:li:S:s:x:";
// Index of the first action option, "attach-to-device": every entry from there on is an action.
const int first_action = [] {
    // The search has no other stopping point than the name itself, so that entry must stay in the
    // table under this spelling.
    int i = 0;
    while (std::strcmp(long_options[i].name, "attach-to-device") != 0)
        ++i;
    return i;
}();
// The same character getopt_long returns for an unknown option or a missing argument. No action
// uses it as its value, so it can sit in run.action to mark a bad command.
constexpr int invalid_action = '?';

// Starting at first_action is what tells the two kinds of option apart: 'a' gives true, while 'T'
// gives false although it is in the table too.
bool is_action(int value) {
    for (int i = first_action; long_options[i].name; ++i)
        if (long_options[i].val == value)
            return true;
    return false;
}

// Finds the long name behind an action's value, for an action given by its short letter and for
// one named in an error. Setup options are not searched, so 'T' yields -1 just like an unknown
// letter.
int option_index_of(int value) {
    for (int i = first_action; long_options[i].name; ++i)
        if (long_options[i].val == value)
            return i;
    return -1;
}

// ---- help texts ---------------------------------------------------------------

// One option of the full usage: its name column and description lines, which
// all start in column 36.
void usage_line(FILE *out, const char *name, std::initializer_list<const char *> text) {
    // The name is printed on the first line alone; later lines pad an empty name to the same 35
    // characters. A name of 35 characters or more would leave no gap before its text.
    bool first = true;
    for (const char *line : text) {
        std::fprintf(out, "%-35s%s\n", first ? name : "", line);
        first = false;
    }
}

// ---- output formats -------------------------------------------------------------

const char *yes_no(const snapctl_device_info &d, uint32_t bit) {
    // An entry with an empty device name has no flag state to show, so its columns get a dash
    // rather than "No".
    if (d.device[0] == '\0')
        return "-";
    return (d.flags & bit) ? "Yes" : "No";
}

// Fixed-width name field of the module, NUL-terminated or not.
std::string field(const char (&f)[128]) { return std::string(f, strnlen(f, sizeof f)); }

// The widths are minimums: a longer name is printed in full and pushes the rest of its row to the
// right.
void print_device_table(const snapctl_device_info *devices, size_t count) {
    const char *fmt = "%-20s %-10s %-8s %-5s %-5s %-4s %-8s %-4s\n";
    std::printf(fmt, "Filesystem", "Device", "Snapshot", "Dirty", "ChLog", "Data", "Metadata", "Incr");
    for (size_t i = 0; i < count; ++i) {
        const snapctl_device_info &d = devices[i];
        // The copies give printf the terminating NUL that a completely filled 128-byte field
        // lacks, and they have to live until the printf below is done.
        std::string fs = field(d.filesystem), dev = field(d.device), snap = field(d.snapshot);
        std::printf(fmt, fs.c_str(), dev.empty() ? "-" : dev.c_str(), snap.empty() ? "-" : snap.c_str(),
                    yes_no(d, SNAPCTL_FLAG_DIRTY), yes_no(d, SNAPCTL_FLAG_CHLOG), yes_no(d, SNAPCTL_FLAG_DATA),
                    yes_no(d, SNAPCTL_FLAG_METADATA), yes_no(d, SNAPCTL_FLAG_INCR));
    }
    std::fflush(stdout);
}

// A JSON string of a module name field: UTF-8 passes, quotes, backslashes and
// control characters are escaped, and a byte that is no part of valid UTF-8 is
// written as the code point of the same value, so the text always parses.
void json_string(FILE *out, const std::string &s) {
    std::fputc('"', out);
    // The index is advanced in the body, because a step covers one byte or a whole UTF-8 sequence
    // of two to four bytes.
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            std::fprintf(out, "\\%c", c);
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7f) {
            std::fprintf(out, "\\u%04x", c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            std::fputc(c, out);
            ++i;
            continue;
        }
        // Length of a well-formed UTF-8 sequence starting here, or 0.
        size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
        // Lead bytes 0xc0, 0xc1 and 0xf5 upwards have already given n = 0, as they cannot start
        // valid UTF-8. The length test comes before the continuation bytes are read, so a sequence
        // cut off by the end of the string is not read past its end.
        if (n && i + n <= s.size()) {
            // The cast matters where char is signed: without it a byte such as 0xa0 would be
            // negative and the range comparisons below would go wrong.
            const auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
            bool ok = true;
            for (size_t k = 1; k < n; ++k)
                ok = ok && (at(k) & 0xc0) == 0x80;
            // No overlong forms, no surrogates, nothing beyond U+10FFFF.
            if (ok && ((c == 0xe0 && at(1) < 0xa0) || (c == 0xed && at(1) > 0x9f) || (c == 0xf0 && at(1) < 0x90) ||
                       (c == 0xf4 && at(1) > 0x8f)))
                ok = false;
            if (ok) {
                std::fwrite(s.data() + i, 1, n, out);
                i += n;
                continue;
            }
        }
        std::fprintf(out, "\\u%04x", c);
        ++i;
    }
    std::fputc('"', out);
}

} // namespace

// Builds the text by hand, one object per device. The name fields go through json_string, and the
// keys are fixed literals that need no escaping. With a count of 0 devices is not read, so it may
// be null, as list_devices passes it.
void snapctl_print_device_json(FILE *out, const snapctl_device_info *devices, size_t count) {
    static const struct {
        const char *name;
        uint32_t bit;
    } flags[] = {{"dirty", SNAPCTL_FLAG_DIRTY}, {"chlog", SNAPCTL_FLAG_CHLOG},         {"data", SNAPCTL_FLAG_DATA},
                 {"metadata", SNAPCTL_FLAG_METADATA}, {"incr", SNAPCTL_FLAG_INCR}};
    std::fputs("{\"devices\": [", out);
    for (size_t i = 0; i < count; ++i) {
        const snapctl_device_info &d = devices[i];
        std::fputs(i ? ",\n  {" : "\n  {", out);
        // Pointers to the whole arrays keep the size 128 in the type, which field needs to bound
        // its search for the NUL.
        const std::pair<const char *, const char (*)[128]> names[] = {
            {"filesystem", &d.filesystem}, {"device", &d.device}, {"snapshot", &d.snapshot}, {"spare", &d.spare}};
        for (const auto &[key, value] : names) {
            std::fprintf(out, "\"%s\": ", key);
            json_string(out, field(*value));
            // A trailing comma is correct even after the last name, because "flags" follows in the
            // same object.
            std::fputs(", ", out);
        }
        // The raw number is written beside the booleans, so bits that have no name in the table
        // above still reach the reader.
        std::fprintf(out, "\"flags\": %u", d.flags);
        for (const auto &f : flags)
            std::fprintf(out, ", \"%s\": %s", f.name, (d.flags & f.bit) ? "true" : "false");
        std::fputc('}', out);
    }
    // The line break belongs to the last device's line, so an empty list comes out compactly as
    // {"devices": []}.
    std::fputs(count ? "\n]}\n" : "]}\n", out);
    std::fflush(out);
}

namespace {

// Writes one "start, length" pair per line, with a comma; get_file_map separates its two numbers
// by a space alone. Programs that parse either output depend on the difference.
void print_map(const snapctl_map *map) {
    for (uint64_t i = 0; i < map->count; ++i)
        std::printf("%llu, %llu\n", (unsigned long long)map->entries[i].start,
                    (unsigned long long)map->entries[i].length);
    std::fflush(stdout);
}

// Callback that show_changelog hands to snapctl_chlog_walk; context is the snapctl_run given
// there, read here for its mode flags. With SNAPCTL_RUN_EXTENTS an extent is one line of start and
// length. Otherwise it is expanded: start 1000 and length 3 print 1000, 1008 and 1016, as a
// 4096-byte block spans eight 512-byte sectors.
int print_chlog_entry(const snapctl_chlog_extent *extent, uint32_t, void *context, snapctl_error *) {
    const snapctl_run *run = static_cast<const snapctl_run *>(context);
    if (run->mode_flags & SNAPCTL_RUN_EXTENTS) {
        std::printf("%llu %zu\n", (unsigned long long)extent->start, (size_t)extent->length);
        return 0;
    }
    // One line per 4096-byte block; a length from the module that would run
    // past the last sector number is cut there.
    uint64_t blocks = extent->length;
    // Counts the values start + 8 * k that still fit in 64 bits; the + 1 is for k = 0. With start
    // at UINT64_MAX - 15 this is 15 / 8 + 1 = 2, for the sectors UINT64_MAX - 15 and UINT64_MAX -
    // 7. Dividing first keeps the sum itself from overflowing, even for start 0.
    uint64_t room = (UINT64_MAX - extent->start) / 8 + 1;
    if (blocks > room)
        blocks = room;
    for (uint64_t k = 0; k < blocks; ++k)
        std::printf("%lu\n", (unsigned long)(extent->start + 8 * k));
    return 0;
}

// ---- actions ----------------------------------------------------------------------

// What an action's call reports: the exit status, and whether it failed. A
// failure's message is logged even with status 0 (an empty change log).
struct outcome {
    uint32_t status;
    bool failed;
};

// Covers calls where a nonzero code means failure and zero means success. A failure that may carry
// code 0 cannot be expressed this way, so functions that detect it by a null pointer build the
// outcome themselves.
outcome result(uint32_t rc) { return {rc, rc != 0}; }

uint32_t drop_caches(snapctl_error *err) {
    const char *path = "/proc/sys/vm/drop_caches";
    // The kernel drops clean cache entries and leaves dirty pages in place, so pending data is
    // written out first to let more of the cache go.
    sync();
    kx::unique_fd fd(open(path, O_WRONLY | O_CLOEXEC));
    if (!fd) {
        // errno is saved at once, since later calls may overwrite it, and it is needed both for
        // the code and for the message.
        int e = errno;
        return snapctl_error_set(err, SNAPCTL_CODE(e), "ERROR: failed to open %s [%d]", path, e);
    }
    // "3": the page cache, dentries and inodes.
    if (write(fd.get(), "3\n", 2) != 2) {
        int e = errno;
        return snapctl_error_set(err, SNAPCTL_CODE(e), "ERROR: failed to write to %s [%d]", path, e);
    }
    return 0;
}

// The one place that chooses between JSON and the table, so that showing a single device and
// listing them have the same format.
void print_devices(const snapctl_run &run, const snapctl_device_info *devices, size_t count) {
    if (run.json)
        snapctl_print_device_json(stdout, devices, count);
    else
        print_device_table(devices, count);
}

// A null pointer is the failure sign here, whatever err.code holds; dispatch then logs the
// message. The record belongs to this function once returned and is freed after printing.
outcome show_device_info(snapctl_run &run, snapctl_error &err) {
    snapctl_device_info *info = snapctl_device_info_get(run.device, &err);
    if (!info)
        return {err.code, true};
    print_devices(run, info, 1);
    snapctl_device_info_free(info);
    return {0, false};
}

outcome list_devices(snapctl_run &run, snapctl_error &err) {
    snapctl_device_list *list = snapctl_device_list_get(&err);
    if (!list) {
        // No device attached: no table at all, an empty list in JSON.
        if (err.code == 0 && run.json)
            print_devices(run, nullptr, 0);
        // A null list has two meanings, told apart by the code: 0 says that no device is attached
        // and counts as success, while another value is a real failure.
        return {err.code, err.code != 0};
    }
    print_devices(run, list->entries, list->count);
    snapctl_device_list_free(list);
    return {0, false};
}

outcome show_snapshot(snapctl_run &run, snapctl_error &err) {
    // Starts as an empty string, so the buffer is terminated before the library writes to it.
    char snap[SNAPCTL_SNAP_PATH_SIZE] = "";
    if (uint32_t rc = snapctl_snapshot_get(run.device, snap, &err))
        return result(rc);
    snapctl_log_write(5, stdout, "snapshot name for device %s is %s", run.device, snap);
    return {0, false};
}

outcome start_snapshot(snapctl_run &run, snapctl_error &err) {
    char snap[SNAPCTL_SNAP_PATH_SIZE] = "";
    if (uint32_t rc = snapctl_snapshot_start(run.device, snap, run.mode_flags, &err))
        return result(rc);
    // The bare device name is logged at level 3, the number otherwise used for errors here, but to
    // stdout; the fuller sentence follows at level 5.
    snapctl_log_write(3, stdout, "snapshot device is: %s", snap);
    snapctl_log_write(5, stdout, "snapshot %s for device %s is started", snap, run.device);
    return {0, false};
}

// Lines are printed while the walk is under way, through print_chlog_entry, and the returned
// totals are logged afterwards. run is passed as the callback's context, so its type must match
// the cast made there.
outcome show_changelog(snapctl_run &run, snapctl_error &err) {
    snapctl_chlog_stats *stats = snapctl_chlog_walk(run.device, 0, print_chlog_entry, &run, &err);
    // Flushing before the result is checked puts the entries already printed ahead of a failure
    // message, which goes to stderr.
    std::fflush(stdout);
    if (!stats)
        return {err.code, true};
    snapctl_log_write(6, stdout, "total: chunks=%u extents=%u blocks=%u", stats->chunks, stats->extents,
                      stats->blocks);
    snapctl_log_write(6, stdout, "changelog for device %s is displayed", run.device);
    std::free(stats);
    return {0, false};
}

// Passes on both forms of --store-size, as a byte count and as a percentage. snapctl_parse_size
// fills one of them per option, depending on a trailing percent sign.
outcome create_data_store(snapctl_run &run, snapctl_error &err) {
    snapctl_log_write(6, stdout, "creating data store for device %s (size=%llu percent=%.0f)", run.device,
                      (unsigned long long)run.store_bytes, run.store_percent);
    if (uint32_t rc = snapctl_data_create(run.device, run.store_bytes, &err, run.store_percent))
        return result(rc);
    snapctl_log_write(5, stdout, "data store is created for device %s", run.device);
    return {0, false};
}

outcome check_data_store(snapctl_run &run, snapctl_error &err) {
    // The size is passed by address, so the library can change it; the message below prints the
    // value as it stands after the call.
    if (uint32_t rc = snapctl_data_check_size(run.device, &run.store_bytes, &err, run.store_percent))
        return result(rc);
    snapctl_log_write(5, stdout, "data store check with size %llu is passed for device %s",
                      (unsigned long long)run.store_bytes, run.device);
    return {0, false};
}

// The three get-map actions: the record's code decides, the lines follow only on success.
outcome print_store_map(snapctl_map *(*get)(const char *, snapctl_error *), snapctl_run &run, snapctl_error &err) {
    snapctl_map *map = get(run.device, &err);
    if (err.code == 0 && map)
        print_map(map);
    snapctl_map_free(map);
    return result(err.code);
}

// Needs two inputs: the device from the action option and the file from --file-path, kept in
// run.path. As a null map marks the failure, it is reported even if the code is 0.
outcome get_file_map(snapctl_run &run, snapctl_error &err) {
    kxfmap *map = snapctl_kxfmap_get(run.device, run.path, &err);
    if (!map)
        return {err.code, true};
    for (uint64_t i = 0; i < map->count; ++i)
        std::printf("%llu %llu\n", (unsigned long long)map->entries[i].start,
                    (unsigned long long)map->entries[i].length);
    std::fflush(stdout);
    snapctl_kxfmap_free(map);
    return {0, false};
}

outcome restore_volume(snapctl_run &run, snapctl_error &err) {
    snapctl_log_write(6, stdout, "starting device %s restoration from %s", run.device, run.path);
    // The source comes first and the target second, the reverse of the order in the messages.
    // run.path holds the value of --source-device, and run.device, the action's own argument, is
    // the volume restored.
    if (uint32_t rc = snapctl_volume_restore(run.path, run.device, &err))
        return result(rc);
    snapctl_log_write(5, stdout, "device %s restoration from %s is started", run.device, run.path);
    return {0, false};
}

// One action: the intent logged (level 6, with the device) before the call and
// the message logged (level 5, with the device) after its success; a call that
// names more than the device, or prints its own output, logs for itself.
struct action {
    // Equals the val of the action's entry in long_options; dispatch compares it with run.action.
    int value;
    // May be null, as may done, and then nothing is logged at that point. Both are printf formats
    // that receive the device as their single argument, so they can hold at most one %s and no
    // other conversion.
    const char *intent;
    const char *done;
    outcome (*call)(snapctl_run &, snapctl_error &);
};

// Rows are found by value, so their order is free. The small calls are lambdas without captures,
// which is what lets them convert to the plain function pointer in call.
const action actions[] = {
    {'a', "attaching device %s", "device %s is attached",
     [](snapctl_run &r, snapctl_error &e) { return result(snapctl_attach(r.device, &e)); }},
    {'d', "detaching device %s", "device %s is detached",
     [](snapctl_run &r, snapctl_error &e) { return result(snapctl_detach(r.device, &e)); }},
    {'i', "showing info for device %s", nullptr, show_device_info},
    {'l', "showing info for all attached devices", nullptr, list_devices},
    {'S', "showing snapshot name for device %s", nullptr, show_snapshot},
    {'s', "starting snapshot for device %s", nullptr, start_snapshot},
    {'e', "completing snapshot for device %s", "snapshot for device %s is completed",
     [](snapctl_run &r, snapctl_error &e) { return result(snapctl_snapshot_complete(r.device, &e)); }},
    {'x', "cancelling snapshot for device %s", "snapshot for device %s is cancelled",
     [](snapctl_run &r, snapctl_error &e) { return result(snapctl_snapshot_cancel(r.device, &e)); }},
    {'C', "showing changelog for device %s", nullptr, show_changelog},
    {'k', "dumping kernel info to dmesg for device %s", "info for device %s is dumped to dmesg",
     [](snapctl_run &r, snapctl_error &e) { return result(snapctl_dump_kernel(r.device, &e)); }},
    {'D', "dropping disk caches", "disk caches are dropped",
     [](snapctl_run &, snapctl_error &e) { return result(drop_caches(&e)); }},
    {'%', nullptr, nullptr, create_data_store},
    {'&', "checking data store for device %s", nullptr, check_data_store},
    {'^', "mapping data store for device %s", "data store for device %s is mapped",
     [](snapctl_run &r, snapctl_error &e) {
         // The method comes from --map-method and the byte count from --buffer-size; the changelog
         // and metadata mappings below use the same two settings.
         return result(snapctl_data_map_custom(r.device, r.method, r.buffer_bytes, &e));
     }},
    {'>', "unmapping data store for device %s", "data store for device %s is unmapped",
     [](snapctl_run &r, snapctl_error &e) { return result(snapctl_data_unmap(r.device, &e)); }},
    {'#', "getting map of data store for device %s", nullptr,
     [](snapctl_run &r, snapctl_error &e) { return print_store_map(snapctl_data_get_map, r, e); }},
    {'1', "creating changelog store for device %s", "changelog store for device %s is created",
     [](snapctl_run &r, snapctl_error &e) { return result(snapctl_chlog_create(r.device, &e)); }},
    {'3', "checking changelog store for device %s", "changelog store check is passed for device %s",
     [](snapctl_run &r, snapctl_error &e) { return result(snapctl_chlog_check(r.device, &e)); }},
    {'2', "mapping changelog store for device %s", "changelog store for device %s is mapped",
     [](snapctl_run &r, snapctl_error &e) {
         return result(snapctl_chlog_map_custom(r.device, r.method, r.buffer_bytes, &e));
     }},
    {'4', "resetting changelog store for device %s", "changelog store for device %s is resetted",
     [](snapctl_run &r, snapctl_error &e) { return result(snapctl_chlog_reset(r.device, &e)); }},
    {'5', "getting map of chlog store for device %s", nullptr,
     [](snapctl_run &r, snapctl_error &e) { return print_store_map(snapctl_chlog_get_map, r, e); }},
    {'<', "mapping metadata for device %s", "metadata for device %s is mapped",
     [](snapctl_run &r, snapctl_error &e) {
         return result(snapctl_metadata_map_custom(r.device, r.method, r.buffer_bytes, 0, &e));
     }},
    {'_', "updating metadata for device %s", "metadata for device %s is updated",
     [](snapctl_run &r, snapctl_error &e) {
         // Updating is the same call as mapping the metadata store, with SNAPCTL_MAP_SB_HASH in
         // place of 0 as its flags.
         return result(snapctl_metadata_map_custom(r.device, r.method, r.buffer_bytes, SNAPCTL_MAP_SB_HASH, &e));
     }},
    {'$', "getting map of metadata store for device %s", nullptr,
     [](snapctl_run &r, snapctl_error &e) { return print_store_map(snapctl_metadata_get_map, r, e); }},
    {'=', nullptr, nullptr, get_file_map},
    {'~', nullptr, nullptr, restore_volume},
    {'!', "reset device %s restoration", "device %s restoration is stopped",
     [](snapctl_run &r, snapctl_error &e) { return result(snapctl_volume_reset(r.device, &e)); }},
};

// Runs the row whose value matches run->action and returns its status. Failure is judged by
// o.failed and not by the status, so a message can be logged while 0 is returned, as
// show_changelog allows. A success message is logged after the call has succeeded.
uint32_t dispatch(snapctl_run *run) {
    for (const action &a : actions) {
        if (a.value != run->action)
            continue;
        // Zeroed so that code starts at 0: list_devices and print_store_map read a remaining 0 as
        // "no error".
        snapctl_error err{};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
        // The format comes from the table and is no literal, hence the two warnings turned off.
        // Intents without a %s, such as those of 'l' and 'D', leave the device argument unused,
        // which printf formatting permits.
        if (a.intent)
            snapctl_log_write(6, stdout, a.intent, run->device);
        const outcome o = a.call(*run, err);
        if (o.failed) {
            snapctl_log_write(3, stderr, "%s", err.message);
            return o.status;
        }
        if (a.done)
            snapctl_log_write(5, stdout, a.done, run->device);
#pragma GCC diagnostic pop
        return o.status;
    }
    // Reached when no row matches, for example if an action was added to long_options but not to
    // the table.
    return EINVAL;
}

// Stores at most 4095 characters plus the NUL and cuts longer text. A null source gives an empty
// string, which is what the actions without an argument, -l and -D, rely on for run.device.
void copy_text(char (&dst)[4096], const char *src) {
    std::snprintf(dst, sizeof dst, "%s", src ? src : "");
}

} // namespace

// Reads a size as a percentage if the text ends in '%', else as a byte count, and writes just the
// matching output: "20%" sets percent to 20, "1000000" sets bytes. The other output keeps its
// earlier value. Missing or empty text returns EINVAL and changes neither; a value out of range
// returns ERANGE and sets the matching output to 0.
int snapctl_parse_size(const char *text, double *percent, uint64_t *bytes) {
    if (!text || !*text)
        return EINVAL;
    size_t len = std::strlen(text);
    if (text[len - 1] == '%') {
        float p = std::strtof(text, nullptr);
        // Written as a negated range so that NaN, for which comparisons are false, is refused as
        // well. "100%" is accepted; "0%" and "101%" are not.
        if (!(p > 0 && p <= 100)) {
            *percent = 0;
            return ERANGE;
        }
        *percent = p;
        return 0;
    }
    // Reading through floating point allows forms such as "1e6" for 1000000, and the conversion
    // below drops a fraction, so "1.9" becomes 1. long double is used for its precision: where it
    // has a 64-bit mantissa, as on x86 Linux, whole numbers up to the limit are exact.
    long double v = std::strtold(text, nullptr);
    // Anything below one byte (negative, NaN) or beyond 64 bits is refused
    // rather than converted.
    if (!(v >= 1) || v >= 18446744073709551616.0L) {
        *bytes = 0;
        return ERANGE;
    }
    *bytes = static_cast<uint64_t>(v);
    return 0;
}

// Accepts a name or its beginning, and the first match in table order wins: "em" gives 3, "fi"
// gives 1 because fiemap stands before fibmap, and "fib" gives 2. Empty text matches "auto". Null
// or unknown text leaves *method as it was, so the caller's earlier setting stays in force.
void snapctl_parse_map_method(const char *text, int *method) {
    static const struct {
        const char *name;
        int method;
    } methods[] = {{"auto", 0}, {"emulation", 3}, {"fiemap", 1}, {"fibmap", 2}};
    if (!text)
        return;
    size_t len = std::strlen(text);
    for (const auto &m : methods) {
        if (std::strncmp(m.name, text, len) == 0 && len <= std::strlen(m.name)) {
            *method = m.method;
            return;
        }
    }
}

void snapctl_print_brief_help(FILE *out, const char *program) {
    std::fprintf(out, "Brief help: %s [[option]...] command [{device}]\n", program);
    std::fputs("    -H|--help            full help\n"
               "    -[vlD], -[adisexSCk] {device}\n"
               "    --[create|map|reset|check]-chlog-store {device}\n"
               "    --[create|map|unmap|check]-data-store {device}\n"
               "    --[map|update]-metadata-store {device}\n",
               out);
    std::fflush(out);
}

// Written to stdout when asked for with -H and to stderr after a bad command line. The text is not
// generated from long_options, so a changed option has to be changed here by hand too.
void snapctl_print_usage(FILE *out, const char *program) {
    std::fprintf(out, "Usage: %s [ACTION [DEVICE]] [OPTIONS...]\n\n", program);
    std::fputs("General Options:\n", out);
    usage_line(out, "  -h", {"show brief help"});
    usage_line(out, "  -H, --help", {"show this help message"});
    usage_line(out, "  -v, --version", {"show version information"});
    std::fputs("\nSetup Options:\n", out);
    usage_line(out, "  --store-size [SIZE]",
               {"parameter can be given in bytes/percents", "100 > percent > 0", "size > 0"});
    // Each example is a command with its meaning beside it, like an option.
    usage_line(out, "      --store-size 20%", {"in percent of total device size"});
    usage_line(out, "      --store-size 1000000", {"in byte"});
    usage_line(out, "  --source-device [DEV]", {"should be a full path to block device"});
    usage_line(out, "  --file-path [PATH]", {"path to a file to be mapped"});
    usage_line(out, "  -I, --incremental", {"tells snapshot should be incremental"});
    usage_line(out, "  -E, --extents", {"tells changelog should gets in extents"});
    std::fputs("\nDevice Management:\n", out);
    usage_line(out, "  -a, --attach-to-device [DEV]", {"attach to a block device"});
    usage_line(out, "  -d, --detach-from-device [DEV]", {"detach from a block device"});
    usage_line(out, "  -l, --list-devices", {"list currently attached devices"});
    usage_line(out, "  -i, --show-device-info [DEV]", {"show info of given device"});
    std::fputs("\nSnapshot Control:\n", out);
    usage_line(out, "  -s, --start-snapshot [DEV]", {"initiate a snapshot for a block device"});
    usage_line(out, "  -e, --complete-snapshot [DEV]", {"signal successful completion of a", "snapshot"});
    usage_line(out, "  -x, --cancel-snapshot [DEV]",
               {"terminate an existing snapshot and", "include block addresses in the next", "requested snapshot"});
    std::fputs("\nSnapshot Information:\n", out);
    usage_line(out, "  -S, --show-snapshot [DEV]", {"display the name of the snapshot device"});
    usage_line(out, "  -C, --changelog [DEV]",
               {"display the list of block addresses whose", "contents were modified since the last", "snapshot"});
    std::fputs("\nVolume Restore:\n", out);
    usage_line(out, "  --restore-volume [DEV]",
               {"initiate a volume restore from one block", "device to another"});
    usage_line(out, "  --reset-volume [DEV]", {"cancel an existing restore operation"});
    std::fputs("\nOn-Disk Storage:\n", out);
    usage_line(out, "  --create-chlog-store [DEV]", {"create on-disk storage for block changelog"});
    usage_line(out, "  --check-chlog-store [DEV]", {"check changelog store for integrity"});
    usage_line(out, "  --map-chlog-store [DEV]", {"map block changelog store into kernel"});
    usage_line(out, "  --reset-chlog-store [DEV]", {"zero an exiting block changelog"});
    usage_line(out, "  --create-data-store [DEV]", {"create on-disk storage for COW data"});
    usage_line(out, "  --check-data-store [DEV]", {"check data store for presence and", "integrity. "});
    usage_line(out, "  --map-data-store [DEV]", {"map COW snapshot data store into kernel"});
    usage_line(out, "  --unmap-data-store [DEV]", {"unmap COW snapshot data store from kernel"});
    usage_line(out, "  --map-metadata-store [DEV]", {"map metadata store into kernel"});
    usage_line(out, "  --update-metadata-store [DEV]",
               {"map metadata store and write value of", "superblock hash had been calculated during",
                "attach. Purposed for reabilitation volume", "after roll back."});
    std::fputs("\nFile Utilities:\n", out);
    usage_line(out, "  --get-file-map [DEV]",
               {"get file extents by system means or with", "module help (if former are failed).",
                "Output format: START_BLOCK BLOCKS_COUNT", "usage: [DEV_PATH] --file-path [FILE_PATH]"});
    std::fputs("\nDebugging Utilities:\n", out);
    usage_line(out, "  -k, --dump-kernel [DEV]",
               {"request kernel driver to log information", "pertaining to an attached device"});
    usage_line(out, "  -D, --drop-caches", {"clear pagecache, dentries, and inodes"});
    std::fprintf(out, "\nFor more information see %s(8).\n", program);
    std::fflush(out);
}

// Parses the whole line before acting, so setup options may stand before or after the action. Help
// and version requests return from inside the loop, at the point where they are met. The result is
// the exit status: 0, EINVAL for a bad command, or the low byte of what dispatch returns.
int snapctl_main(int argc, char **argv) {
    snapctl_run run;
    const char *program = argv[0];
    // The starting level is set before parsing, and the level options change it as they are met.
    // Messages logged while parsing thus follow the options to their left: --debug has to precede
    // --store-size to affect the "set store size" line.
    snapctl_log_set_level(5);
    if (argc < 2) {
        snapctl_print_brief_help(stdout, program);
        return 0;
    }
    optind = 1;
    int c, index = -1;
    while ((c = getopt_long(argc, argv, short_options, long_options, &index)) != -1) {
        // getopt_long writes index for long options alone. Resetting it to -1 on each round keeps
        // a short option from inheriting the index of an earlier long one.
        int found_index = index;
        index = -1;
        switch (c) {
        case OPT_DEBUG: snapctl_log_set_level(7); continue;
        case OPT_VERBOSE: snapctl_log_set_level(6); continue;
        case OPT_QUIET: snapctl_log_set_level(0); continue;
        case OPT_JSON: run.json = true; continue;
        case OPT_STORE_SIZE:
            if (snapctl_parse_size(optarg, &run.store_percent, &run.store_bytes) == 0)
                snapctl_log_write(7, stdout, "set store size to %.1f%% and %llu bytes", run.store_percent,
                                  (unsigned long long)run.store_bytes);
            else
                snapctl_log_write(3, stderr, "invalid --store-size parameter");
            continue;
        case OPT_BUFFER_SIZE:
            if (snapctl_parse_size(optarg, &run.buffer_percent, &run.buffer_bytes) == 0)
                snapctl_log_write(7, stdout, "set buffer size to %.1f%% and %llu bytes", run.buffer_percent,
                                  (unsigned long long)run.buffer_bytes);
            else
                snapctl_log_write(3, stderr, "invalid --buffer-size parameter");
            continue;
        // Both options write the same field, so the later one on the line wins. They serve
        // different actions: restore_volume reads it as the source device and get_file_map as the
        // file.
        case OPT_SOURCE_DEVICE:
        case OPT_FILE_PATH:
            if (optarg)
                copy_text(run.path, optarg);
            continue;
        case OPT_MAP_METHOD: snapctl_parse_map_method(optarg, &run.method); continue;
        case 'I': run.mode_flags += SNAPCTL_RUN_INCREMENTAL; continue;
        case 'E': run.mode_flags += SNAPCTL_RUN_EXTENTS; continue;
        case 'H': snapctl_print_usage(stdout, program); return 0;
        case 'h': snapctl_print_brief_help(stdout, program); return 0;
        case 'v': {
            // POSIX lets basename modify its argument, so it works on a copy and leaves argv[0]
            // untouched.
            std::string base = program;
            base = basename(base.data());
            snapctl_log_write(5, stdout, "%s version %s (ioctl API %u, snapctl API %u)", base.c_str(),
                              KX_VERSION_STRING, SNAPCTL_IOCTL_VERSION, snapctl_api_version(nullptr));
            return 0;
        }
        case 'V':
            snapctl_log_write(5, stdout, "showing API version of snapctl: %u", snapctl_api_version(nullptr));
            return 0;
        default: break;
        }
        // An action, or an unknown option that counts as one.
        if (run.action != 0) {
            snapctl_log_write(3, stderr, "%s allows one only action command per run", program);
            snapctl_print_usage(stderr, program);
            return EINVAL;
        }
        if (is_action(c)) {
            run.action = c;
            // A short letter leaves found_index at -1, and the table is searched instead: -a ends
            // up with the same index as --attach-to-device.
            run.option_index = found_index >= 0 ? found_index : option_index_of(c);
            copy_text(run.device, optarg);
        } else {
            run.action = invalid_action;
            // getopt_long has already moved past the option it rejected, so the word before optind
            // is the one to name.
            const char *arg = argv[optind - 1];
            // optopt tells the cases apart. For "-a" without a device it is 'a', reported as
            // "attach-to-device"; for an unknown letter it is that letter; for an unknown long
            // option it is 0, and the word itself is used without its leading dashes.
            int known = option_index_of(optopt);
            if (optopt && known >= 0)   // an action without its device
                std::snprintf(run.invalid_name, sizeof run.invalid_name, "%s", long_options[known].name);
            else if (optopt)
                std::snprintf(run.invalid_name, sizeof run.invalid_name, "%c", optopt);
            else if (arg)
                std::snprintf(run.invalid_name, sizeof run.invalid_name, "%s", arg + std::strspn(arg, "-"));
        }
    }
    // The error is reported after the loop, once the remaining options have been read. A line with
    // setup options alone, such as just --json, ends here as well, since no action was chosen.
    if (run.action == 0 || run.action == invalid_action) {
        snapctl_log_write(3, stderr, "invalid action command \"--%s\"", run.invalid_name);
        snapctl_print_usage(stderr, program);
        return EINVAL;
    }
    // A process exit status keeps eight bits, so the low byte is passed on: a code of 0x10016
    // would give 0x16, which is 22.
    return int(dispatch(&run) & 0xff);
}
