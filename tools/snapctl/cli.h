#pragma once
// snapctl's command line: the run record, option parsing, help texts and the
// actions. Kept apart from main() so the tests can reach every piece.
#include <cstdint>
#include <cstdio>

// mode_flags: --incremental adds 1, --extents adds 2; the sum is the snapshot's incremental value.
enum : int { SNAPCTL_RUN_INCREMENTAL = 1, SNAPCTL_RUN_EXTENTS = 2 };

struct snapctl_run {
    int action = 0;            // value of the action option; 0 none
    int option_index = -1;     // index of the action in the long option table
    char invalid_name[64] = "";   // unknown option as written (without dashes)
    char device[4096] = "";
    char path[4096] = "";
    double store_percent = 15.0;
    uint64_t store_bytes = 0;
    int mode_flags = 0;        // SNAPCTL_RUN_INCREMENTAL, SNAPCTL_RUN_EXTENTS (added up)
    int method = 0;            // 0 auto, 1 fiemap, 2 fibmap, 3 emulation
    double buffer_percent = 0;
    uint64_t buffer_bytes = 0;
    bool json = false;         // --json: -l and -i print JSON instead of the table
};

struct snapctl_device_info;

// The device records of -l and -i as one JSON document on OUT:
// {"devices": [{"filesystem": ..., "device": ..., "snapshot": ..., "spare": ...,
// "flags": N, "dirty": B, "chlog": B, "data": B, "metadata": B, "incr": B}, ...]}
void snapctl_print_device_json(FILE *out, const snapctl_device_info *devices, size_t count);

// Size argument: "N%" (0 < N <= 100) or a byte count > 0. Sets one of the two
// fields and returns 0; 34 for a refused value (its field is zeroed), 22 for
// an empty text.
int snapctl_parse_size(const char *text, double *percent, uint64_t *bytes);

// --map-method: the first of auto, emulation, fiemap, fibmap that TEXT is a
// prefix of; METHOD is left alone when none is.
void snapctl_parse_map_method(const char *text, int *method);

void snapctl_print_brief_help(FILE *out, const char *program);
void snapctl_print_usage(FILE *out, const char *program);

// Parses and runs one command line; returns the process exit status.
int snapctl_main(int argc, char **argv);
