// Dispatcher: the command line and the configuration file.
#include "dispatcher.h"

#include <kxvdisk/log.h>
#include <kx/open.h>
#include <kx/version.h>

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <libconfig.h>
#include <syslog.h>

namespace {

// Builds the dispatcher's settings from the command line and a libconfig file.
// dispatcher_parse_args chooses the file and the section, and dispatcher_read_config needs both,
// so the arguments come first. Settings are laid down in three layers: built-in values, then the
// top-level keys of the file, then the keys of the chosen section. The layers work because a
// lookup that finds nothing leaves its target as it was.
void usage() {
    std::fputs("usage:\n\tkxvdisk [-h|--help] [-v|--version] <-f|--config config.file>\n", stderr);
    std::fputs("where:\n", stderr);
    std::fputs("\t-h|--help    - this help screen\n", stderr);
    std::fputs("\t-v|--version - current application version\n", stderr);
    std::fputs("\t-f|--config  - alternate config file (default /usr/local/etc/kxvdisk.conf)\n", stderr);
    std::fputs("\t-s|--section - active config section (default: default)\n", stderr);
}

// Searches GROUP when one is given, else the top level of CFG. The value may be a boolean or an
// integer, and comes out as 0 or 1, so a setting of 5 yields 1. On false, *OUT is untouched.
bool lookup_flag(const config_setting_t *group, const config_t *cfg, const char *key, int *out) {
    int v;
    if (group ? config_setting_lookup_bool(group, key, &v) == CONFIG_TRUE
              : config_lookup_bool(cfg, key, &v) == CONFIG_TRUE) {
        *out = v ? 1 : 0;
        return true;
    }
    // libconfig keeps booleans and integers apart and the lookup above refuses an integer, so a
    // flag written as 1 or 0 is found only here.
    if (group ? config_setting_lookup_int(group, key, &v) == CONFIG_TRUE
              : config_lookup_int(cfg, key, &v) == CONFIG_TRUE) {
        *out = v ? 1 : 0;
        return true;
    }
    return false;
}

bool lookup_int(const config_setting_t *group, const config_t *cfg, const char *key, int *out) {
    return group ? config_setting_lookup_int(group, key, out) == CONFIG_TRUE
                 : config_lookup_int(cfg, key, out) == CONFIG_TRUE;
}

// The string found belongs to the config object, so it is copied into OUT. A path of CAP
// characters or more is cut to fit, and the result is still true.
bool lookup_path(const config_setting_t *group, const config_t *cfg, const char *key, char *out, size_t cap) {
    const char *s = nullptr;
    bool found = group ? config_setting_lookup_string(group, key, &s) == CONFIG_TRUE
                       : config_lookup_string(cfg, key, &s) == CONFIG_TRUE;
    if (!found || !s)
        return false;
    std::snprintf(out, cap, "%s", s);
    return true;
}

} // namespace

// Returns 0, or -1 when the file cannot be opened or parsed or has no group for the section. After
// -1 the settings may hold only the first layer or the first two.
int dispatcher_read_config(dispatcher *d) {
    settings &s = d->cfg_values;
    // These must be in place before any lookup: a missing key leaves them standing, and the
    // warnings below print them as the value in force.
    s.daemon_mode = 0;
    s.verbose_mode = 0;
    std::snprintf(s.sockets_path, sizeof s.sockets_path, "%s", "/tmp/kxvdisk");
    s.sockets_connect_timeout = 10;
    s.nbd_wait_timeout = 10;
    s.ignore_writes_to_readonly_mount = 0;
    s.allow_copy_environment = 1;

    kxvd_log(LOG_INFO, "<info> dispatcher: parsing config file %s...", d->config_file);
    config_init(&d->cfg);
    // Set before the first failure return: it tells that d->cfg has been initialised, not that the
    // file was read.
    d->cfg_loaded = true;
    // Only a regular file is read: a FIFO (or a device) named here would hold
    // the start for ever. Such a file fails as one that cannot be read.
    kx::unique_fd fd = kx::open_file(d->config_file, O_RDONLY);
    // A failed open and a failed fdopen both end in the null case below. Until the release further
    // down, fd still owns the descriptor.
    FILE *f = fd ? fdopen(fd.get(), "r") : nullptr;
    if (!f) {
        kxvd_log(LOG_ERR, "%s(%d): %s", d->config_file, 0, "file I/O error");
        return -1;
    }
    // The stream now owns the descriptor and fclose will close it; without the release it would be
    // closed twice.
    fd.release();
    int read = config_read(&d->cfg, f);
    std::fclose(f);
    if (read != CONFIG_TRUE) {
        // libconfig may have no file name for text read from a stream, so the configured name
        // stands in.
        const char *file = config_error_file(&d->cfg);
        kxvd_log(LOG_ERR, "%s(%d): %s", file ? file : d->config_file, config_error_line(&d->cfg),
                 config_error_text(&d->cfg));
        return -1;
    }
    config_t *c = &d->cfg;
    // A key missing at the top level only earns a warning.
    if (!lookup_int(nullptr, c, "daemon_mode", &s.daemon_mode))
        kxvd_log(LOG_WARNING, "<warning> dispatcher: global daemon mode not set. assuming: no");
    if (!lookup_int(nullptr, c, "verbose_mode", &s.verbose_mode))
        kxvd_log(LOG_WARNING, "<warning> dispatcher: global verbose mode not set. assuming: no");
    if (!lookup_path(nullptr, c, "sockets_path", s.sockets_path, sizeof s.sockets_path))
        kxvd_log(LOG_WARNING, "<warning> dispatcher: global sockets path not set. assuming %s", s.sockets_path);
    if (!lookup_int(nullptr, c, "sockets_connect_timeout", &s.sockets_connect_timeout))
        kxvd_log(LOG_WARNING, "<warning> dispatcher: global sockets connect timeout mode not set. assuming %d",
                 s.sockets_connect_timeout);
    if (!lookup_int(nullptr, c, "nbd_wait_timeout", &s.nbd_wait_timeout))
        kxvd_log(LOG_WARNING, "<warning> dispatcher: global nbd wait timeout mode not set. assuming %d", s.nbd_wait_timeout);
    if (!lookup_flag(nullptr, c, "ignore_writes_to_readonly_mount", &s.ignore_writes_to_readonly_mount))
        kxvd_log(LOG_WARNING, "<warning> dispatcher: global ignore writes to readonly mount not set. assuming %d",
                 s.ignore_writes_to_readonly_mount);
    if (!lookup_flag(nullptr, c, "allow_copy_environment", &s.allow_copy_environment))
        kxvd_log(LOG_WARNING, "<warning> dispatcher: global allow copy environmentignore not set. assuming %d",
                 s.allow_copy_environment);

    char group_name[1024];
    // The dot is libconfig's path separator: section "default" looks up the group "settings"
    // inside "default".
    std::snprintf(group_name, sizeof group_name, "%s.settings", d->section);
    config_setting_t *g = config_lookup(c, group_name);
    // The group is required even when the top level sets every key, though it may be empty.
    if (!g || !config_setting_is_group(g)) {
        kxvd_log(LOG_ERR, "<error> dispatcher: unable to parse config settings section");
        return -1;
    }
    // Results are ignored on purpose, as a key absent here keeps its value. With nbd_wait_timeout
    // 30 at the top level, a group without the key leaves 30, and a group setting 5 gives 5.
    lookup_int(g, c, "daemon_mode", &s.daemon_mode);
    lookup_int(g, c, "verbose_mode", &s.verbose_mode);
    lookup_path(g, c, "sockets_path", s.sockets_path, sizeof s.sockets_path);
    lookup_int(g, c, "sockets_connect_timeout", &s.sockets_connect_timeout);
    lookup_int(g, c, "nbd_wait_timeout", &s.nbd_wait_timeout);
    lookup_flag(g, c, "ignore_writes_to_readonly_mount", &s.ignore_writes_to_readonly_mount);
    lookup_flag(g, c, "allow_copy_environment", &s.allow_copy_environment);
    return 0;
}

// Returns -1 when the start should go on, 0 after the help or version text, and
// DISPATCHER_EXIT_BAD_OPTION for a bad option. Options act in order, so -h ends the parse before
// later ones are seen.
int dispatcher_parse_args(dispatcher *d, int argc, char **argv) {
    // Command line.
    static const option opts[] = {{"help", no_argument, nullptr, 'h'},
                                  {"version", no_argument, nullptr, 'v'},
                                  {"config", required_argument, nullptr, 'f'},
                                  {"section", required_argument, nullptr, 's'},
                                  {nullptr, 0, nullptr, 0}};
    opterr = 0; // the usage text is the only complaint
    for (int o; (o = getopt_long(argc, argv, "hvf:s:", opts, nullptr)) != -1;) {
        switch (o) {
        case 'h': usage(); return 0;
        case 'v': std::fprintf(stderr, "Current application version is: '%s'\n", KX_VERSION_STRING); return 0;
        // A copy is kept so that the field always holds heap memory: a repeated option can free
        // the earlier value, and the last one wins.
        case 'f': std::free(d->config_file); d->config_file = strdup(optarg); break;
        case 's': std::free(d->section); d->section = strdup(optarg); break;
        // getopt_long also lands here when -f or -s comes without its argument.
        default: usage(); return DISPATCHER_EXIT_BAD_OPTION;
        }
    }
    if (!d->config_file)
        d->config_file = strdup("/usr/local/etc/kxvdisk.conf");
    if (!d->section)
        d->section = strdup("default");
    return -1;
}
