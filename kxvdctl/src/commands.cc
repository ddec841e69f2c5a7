// The commands of kxvdctl: parameters from the configuration, one request,
// the reply logged.
#include "kxvdctl.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

namespace kxvdctl {

namespace {

// A reply string printed as exactly its bytes.
#define SV(v) static_cast<int>((v).length), ((v).length ? (v).data : "")

// The string handed back through OUT belongs to the libconfig tree, so it stays usable until
// commands_destroy and must not be freed. An empty string counts as found, which is how provider =
// "" passes.
bool get_string(const config_setting_t *g, const char *key, const char **out) {
    if (config_setting_lookup_string(g, key, out) == CONFIG_TRUE)
        return true;
    log(LOG_ERR, "<error> unable to find parameter %s", key);
    return false;
}

// "integer" keys: 32-bit values (a wider or boolean value is not one).
bool get_int(const config_setting_t *g, const char *key, long long *out) {
    // libconfig's 32-bit lookup turns a wider value into 0 and calls it found.
    long long v;
    // The 64-bit lookup also accepts a plain 32-bit setting, and the range test then narrows it:
    // 65541 passes, while 5000000000 is above INT32_MAX and is reported like a missing key. A
    // boolean fails the lookup itself.
    if (config_setting_lookup_int64(g, key, &v) == CONFIG_TRUE && v >= INT32_MIN && v <= INT32_MAX) {
        *out = v;
        return true;
    }
    log(LOG_ERR, "<error> unable to find parameter %s", key);
    return false;
}

bool get_int64(const config_setting_t *g, const char *key, long long *out) {
    if (config_setting_lookup_int64(g, key, out) == CONFIG_TRUE)
        return true;
    log(LOG_ERR, "<error> unable to find parameter %s", key);
    return false;
}

// A yes/no key written either as an integer (non-zero = yes) or as a boolean.
bool get_flag(const config_setting_t *g, const char *key, long long *out) {
    int v;
    // The boolean form is tried first because the integer lookup rejects a boolean. restart = 5
    // misses here, goes on to get_int64 and stays 5, so callers must test for non-zero rather than
    // for 1. A miss is silent here since get_int64 logs the one message for an absent key.
    if (config_setting_lookup_bool(g, key, &v) == CONFIG_TRUE) {
        *out = v;
        return true;
    }
    return get_int64(g, key, out);
}

// kExternSocket has no leading slash, so the separator is added here; the default directory gives
// /tmp/kxvdisk/=kxvdisk=dispatcher=extern.
std::string socket_path(const commands_module &m) { return m.sockets_path + "/" + kExternSocket; }

// REPLY must have room for PACKET_MAX_SIZE bytes, the largest reply exchange accepts. exchange
// logs the precise cause, so a failure leaves two error lines: that cause and the general one
// below.
bool interchange(const commands_module &m, const uint8_t *req, size_t len, uint8_t *reply) {
    if (exchange(socket_path(m), req, len, reply))
        return true;
    log(LOG_ERR, "<error> unable to interchange with kxvdisk");
    return false;
}

// One request and its reply. LEN is what the create call returned (0: the
// request could not be built). A reply of type EXPECTED goes to ON_REPLY, the
// message of an error reply to ON_ERROR, any other reply to ON_OTHER. The
// request is wiped once sent: a mount request carries a password.
template <typename Reply, typename Error, typename Other>
void request(commands_module &m, const char *name, uint8_t *req, size_t len, packet_type expected, Reply on_reply,
             Error on_error, Other on_other) {
    // The create call has already run as an argument of this call, so its failure is checked here
    // once for the commands that come through request. No connection is opened in that case.
    if (len == 0) {
        log(LOG_ERR, "<error> unable to create %s request packet", name);
        return;
    }
    uint8_t reply[PACKET_MAX_SIZE];
    bool ok = interchange(m, req, len, reply);
    // Wiped before OK is looked at, so a failed exchange clears the password too. An ordinary
    // memset of a buffer that is not read again may be removed by the compiler; explicit_bzero may
    // not.
    explicit_bzero(req, len);
    if (!ok)
        return;
    // A successful exchange has read at least the 10 header bytes, which is all the type needs.
    // REPLY lives on this stack frame, so the callbacks must not keep pointers into it.
    uint16_t type = get_packet_type(reply);
    if (type == expected)
        on_reply(reply);
    else if (type == PACKET_ERROR_RESPONSE)
        on_error(get_error_message(reply));
    else
        on_other();
}

// The queries (list, tevoheader, volumeinfo): their errors and unknown replies
// name the request as WHAT.
template <typename Reply>
void expect_reply(commands_module &m, const char *name, const char *what, uint8_t *req, size_t len,
                  packet_type expected, Reply on_reply) {
    // WHAT may differ from NAME: a failed create call says tevoheader, the reply errors say tevo
    // header. Capturing by reference holds because request calls the lambdas before it returns.
    request(
        m, name, req, len, expected, on_reply,
        [&](string_value e) { log(LOG_ERR, "<error> unable to execute %s request: %.*s", what, SV(e)); },
        [&] { log(LOG_ERR, "<error> unknown response for %s request", what); });
}

// The eleven parameters are all required and are read before anything is sent. The outcome shows
// in the log alone: nothing is returned, and the exit status stays 0 after a refused mount.
void cmd_mount(commands_module &m) {
    log(LOG_INFO, "<info> executing command mount...");
    const config_setting_t *g = m.command;
    const char *host, *image, *mp, *provider, *domain, *login, *password;
    long long port, epoch, start_epoch, flags;
    // The chain stops at the first key that fails, so one run reports one missing parameter, in
    // the order written here. The variables after it are then unset, which is why nothing below
    // may run.
    if (!get_string(g, "core_host", &host) || !get_int(g, "core_port", &port) || !get_int64(g, "epoch", &epoch) ||
        !get_int64(g, "start_epoch", &start_epoch) || !get_int(g, "flags", &flags) ||
        !get_string(g, "image_file", &image) || !get_string(g, "mount_point", &mp) ||
        !get_string(g, "provider", &provider) || !get_string(g, "domain", &domain) ||
        !get_string(g, "login", &login) || !get_string(g, "password", &password))
        return;
    log(LOG_INFO, "<info> >>> commands.mount.core h/p...: %s/%d", host, static_cast<int>(port));
    log(LOG_INFO, "<info> >>> commands.mount.epoch......: %lu", static_cast<unsigned long>(epoch));
    log(LOG_INFO, "<info> >>> commands.mount.start_epoch: %lu", static_cast<unsigned long>(start_epoch));
    log(LOG_INFO, "<info> >>> commands.mount.flags......: %d", static_cast<int>(flags));
    log(LOG_INFO, "<info> >>> commands.mount.image_file.: %s", image);
    log(LOG_INFO, "<info> >>> commands.mount.mount_point: %s", mp);
    // The n/a is for the reader of the log; the request still carries the empty string.
    log(LOG_INFO, "<info> >>> commands.mount.provider...: %s", provider[0] ? provider : "n/a");
    log(LOG_INFO, "<info> >>> commands.mount.domain.....: %s", domain);
    // This is the last parameter logged. The password is read and sent but must stay out of the
    // log, which the tests check.
    log(LOG_INFO, "<info> >>> commands.mount.login......: %s", login);

    mount_request r{};
    r.core_address = inet_addr(host);
    r.core_port = htons(static_cast<uint16_t>(port));
    r.epoch = static_cast<uint64_t>(epoch);
    r.start_epoch = static_cast<uint64_t>(start_epoch);
    // Keeps the low 16 bits: 65541 is 65536 + 5 and is sent as 5, although the log line above
    // shows 65541.
    r.flags = static_cast<uint16_t>(flags);
    set_string_value(&r.image_file, image);
    set_string_value(&r.mount_point, mp);
    set_string_value(&r.provider, provider);
    set_string_value(&r.domain, domain);
    set_string_value(&r.login, login);
    set_string_value(&r.password, password);
    uint8_t req[PACKET_MAX_SIZE];
    request(
        m, "mount", req, create_mount_request(&r, req, sizeof req), PACKET_MOUNT_RESPONSE,
        [&](const uint8_t *reply) {
            mount_pair p = get_mount_pair(reply);
            log(LOG_INFO, "<info> >>> mount point=%.*s", SV(p.mount_point));
            log(LOG_INFO, "<info> >>> device name=%.*s", SV(p.device));
        },
        [&](string_value e) {
            // Logged at LOG_INFO despite its <debug> tag, so the log mask set in main lets it
            // through; the tests expect the line.
            log(LOG_INFO, "<debug> error_str.len = %d", static_cast<int>(e.length));
            log(LOG_ERR, "<error> unable to mount target %s: %.*s", mp, SV(e));
        },
        [&] { log(LOG_ERR, "<error> unknown response for mount point: %s", mp); });
}

void cmd_umount(commands_module &m) {
    log(LOG_INFO, "<info> executing command umount...");
    const char *mp;
    if (!get_string(m.command, "mount_point", &mp))
        return;
    log(LOG_INFO, "<info> commands.umount.mount_point....: %s", mp);
    umount_request r{};
    set_string_value(&r.pair.mount_point, mp);
    // The target is named by its mount point. The empty device still takes its four-byte length in
    // the packet.
    set_string_value(&r.pair.device, "");
    uint8_t req[PACKET_MAX_SIZE];
    request(
        m, "umount", req, create_umount_request(&r, req, sizeof req), PACKET_UMOUNT_RESPONSE,
        [&](const uint8_t *reply) {
            string_value v = get_umount_message(reply);
            log(LOG_INFO, "<info> >>> umount result=%.*s", SV(v));
        },
        [&](string_value e) { log(LOG_ERR, "<error> unable to umount target %s: %.*s", mp, SV(e)); },
        [&] { log(LOG_ERR, "<error> unknown response for umount point: %s", mp); });
}

void cmd_list(commands_module &m) {
    log(LOG_INFO, "<info> executing command mounts list...");
    list_request r{};
    uint8_t req[PACKET_MAX_SIZE];
    expect_reply(m, "list", "list", req, create_list_request(&r, req, sizeof req), PACKET_LIST_RESPONSE,
                 [](const uint8_t *reply) {
                     unsigned count = get_list_count(reply);
                     log(LOG_INFO, "<info> >>> mounted items count=%u", count);
                     // Items are numbered from 0 in the order of the reply; a count of 0 logs the
                     // count line and nothing else.
                     for (unsigned i = 0; i < count; i++) {
                         mount_pair p = get_mount_pair_by_index(reply, i);
                         log(LOG_INFO, "<info> >>> mount point%u=%.*s", i, SV(p.mount_point));
                         log(LOG_INFO, "<info> >>> device name%u=%.*s", i, SV(p.device));
                     }
                 });
}

void cmd_tevoheader(commands_module &m) {
    log(LOG_INFO, "<info> executing command tevoheader...");
    const char *mp;
    if (!get_string(m.command, "mount_point", &mp))
        return;
    log(LOG_INFO, "<info> commands.tevo_header.mount_point....: %s", mp);
    tevo_header_request r{};
    set_string_value(&r.mount_point, mp);
    uint8_t req[PACKET_MAX_SIZE];
    expect_reply(m, "tevoheader", "tevo header", req, create_tevo_header_request(&r, req, sizeof req),
                 PACKET_TEVO_HEADER_RESPONSE, [](const uint8_t *reply) {
                     log(LOG_INFO, "<info> >>> tevo header result=%lu",
                         static_cast<unsigned long>(get_tevo_header_size(reply)));
                 });
}

void cmd_volumeinfo(commands_module &m) {
    log(LOG_INFO, "<info> executing command volumeinfo...");
    const char *mp;
    if (!get_string(m.command, "mount_point", &mp))
        return;
    log(LOG_INFO, "<info> commands.volumeinfo.mount_point....: %s", mp);
    volume_info_request r{};
    set_string_value(&r.mount_point, mp);
    uint8_t req[PACKET_MAX_SIZE];
    expect_reply(m, "volumeinfo", "volume info", req, create_volume_info_request(&r, req, sizeof req),
                 PACKET_VOLUME_INFO_RESPONSE, [](const uint8_t *reply) {
                     volume_info_response v = get_volume_info_fields(reply);
                     log(LOG_INFO, "<info> Received volume info");
                     log(LOG_INFO, "<info> >>> volume info: mount point...: %.*s", SV(v.mount_point));
                     log(LOG_INFO, "<info> >>> volume info: image file....: %.*s", SV(v.image_file));
                     log(LOG_INFO, "<info> >>> volume info: core ip.......: %u", v.core_address);
                     log(LOG_INFO, "<info> >>> volume info: core port.....: %u", v.core_port);
                     log(LOG_INFO, "<info> >>> volume info: epoch.........: %u", v.epoch);
                     log(LOG_INFO, "<info> >>> volume info: start epoch...: %u", v.start_epoch);
                     log(LOG_INFO, "<info> >>> volume info: flags.........: %u", v.flags);
                 });
}

// Does not go through request, because the answer is no packet: it is a four-byte count followed
// by that many fixed-size records, without header, type or error reply. The records are counted
// and dropped. The socket from send_request is owned here and has to be closed on both ways out.
void cmd_modifiedblocks(commands_module &m) {
    log(LOG_INFO, "<info> executing command modifiedblocks...");
    const char *mp;
    long long count, restart;
    if (!get_string(m.command, "mount_point", &mp) || !get_int(m.command, "count", &count) ||
        !get_flag(m.command, "restart", &restart))
        return;
    log(LOG_INFO, "<info> commands.modifiedblocks.mount_point....: %s", mp);
    log(LOG_INFO, "<info> commands.modifiedblocks.count..........: %d", static_cast<int>(count));
    log(LOG_INFO, "<info> commands.modifiedblocks.restart........: %s", restart ? "true" : "false");
    modified_blocks_request r{};
    r.block_count = static_cast<uint32_t>(count);
    r.restart = restart ? 1 : 0;
    set_string_value(&r.mount_point, mp);
    uint8_t req[PACKET_MAX_SIZE];
    size_t len = create_modified_blocks_request(&r, req, sizeof req);
    if (len == 0) {
        log(LOG_ERR, "<error> unable to create modified blocks request packet");
        return;
    }
    int sock = send_request(socket_path(m), req, len);
    if (sock < 0) {
        log(LOG_ERR, "<error> unable to interchange with kxvdisk");
        return;
    }
    uint32_t n = 0;
    size_t got = 0;
    ssize_t res = 0;
    // A stream socket may deliver the count in pieces, so reading goes on at offset GOT until four
    // bytes are in. An EINTR without a stop signal is retried; with one, RES stays negative and
    // the loop ends. End of stream leaves RES at 0.
    while (got < sizeof n) {
        res = read(sock, reinterpret_cast<char *>(&n) + got, sizeof n - got);
        if (res < 0 && errno == EINTR && !interrupted())
            continue;
        if (res <= 0)
            break;
        got += static_cast<size_t>(res);
    }
    if (got < sizeof n) {
        // The result shown is 0 after a read error, otherwise the number of bytes that came before
        // the stream ended.
        log(LOG_ERR, "<error> unable to read blocks count from kxvdisk, result %lu",
            static_cast<unsigned long>(res < 0 ? 0 : got));
        close(sock);
        return;
    }
    log(LOG_INFO, "<info> received %u blocks to read from kxvdisk", n);
    // The product is formed in 64 bits because N can come near 2^32. With 16-byte records, 300
    // blocks give 4800 bytes.
    uint64_t want = static_cast<uint64_t>(n) * MODIFIED_BLOCK_RECORD_SIZE, total = 0;
    uint8_t buf[4096];
    while (total < want) {
        // Asks for no more than is still due: for 4800 bytes that is 4096 first and, if those all
        // arrive, 704 next.
        size_t piece = static_cast<size_t>(std::min<uint64_t>(sizeof buf, want - total));
        ssize_t r2 = read(sock, buf, piece);
        if (r2 < 0 && errno == EINTR && !interrupted())
            continue;
        if (r2 <= 0) {
            log(LOG_ERR, "<error> unable to read blocks from kxvdisk");
            break;
        }
        total += static_cast<uint64_t>(r2);
        log(LOG_INFO, "<info> received %lu bytes from kxvdisk, total received %lu bytes",
            static_cast<unsigned long>(r2), static_cast<unsigned long>(total));
    }
    close(sock);
}

} // namespace

bool commands_init(commands_module &m, const char *file, const char *section, const char *command) {
    config_init(&m.config);
    // Set before the read, because config_init has already run and a file that fails to parse
    // still needs config_destroy.
    m.config_ready = true;
    if (config_read_file(&m.config, file) != CONFIG_TRUE) {
        // libconfig may have no file name for an error, as when the file cannot be opened; the
        // name passed in is printed then.
        const char *ef = config_error_file(&m.config);
        log(LOG_ERR, "<error> %s(%d): %s", ef ? ef : file, config_error_line(&m.config),
            config_error_text(&m.config));
        return false;
    }
    const char *path;
    // The directory comes from the built-in default, the top-level key or the section's own key,
    // the later one winning. The warning concerns the top-level key, so it appears even if the
    // section then supplies a path.
    if (config_lookup_string(&m.config, "sockets_path", &path) == CONFIG_TRUE) {
        m.sockets_path = path;
    } else {
        log(LOG_WARNING, "<warning> global sockets_path not set. assuming %s", kDefaultSocketsPath);
        m.sockets_path = kDefaultSocketsPath;
    }
    // Dots separate levels in a libconfig path, so section blue becomes blue.settings. The group
    // must exist even when it is empty.
    std::string settings = std::string(section) + ".settings";
    config_setting_t *g = config_lookup(&m.config, settings.c_str());
    if (g == nullptr || !config_setting_is_group(g)) {
        log(LOG_ERR, "<error> unable to parse config settings section %s", settings.c_str());
        return false;
    }
    if (config_setting_lookup_string(g, "sockets_path", &path) == CONFIG_TRUE)
        m.sockets_path = path;
    // The command name is not checked against the table yet. An unknown name whose group exists
    // passes here and is refused by commands_execute; a known name without a group fails here.
    std::string commands = std::string(section) + ".commands." + command;
    m.command = config_lookup(&m.config, commands.c_str());
    if (m.command == nullptr || !config_setting_is_group(m.command)) {
        log(LOG_ERR, "<error> unable to find commands section %s", commands.c_str());
        m.command = nullptr;
        return false;
    }
    return true;
}

// Can be called on a module that was never initialised or is already destroyed, since config_ready
// guards the release. The command pointer leads into the configuration tree and has to go with it.
void commands_destroy(commands_module &m) {
    if (m.config_ready)
        config_destroy(&m.config);
    m.config_ready = false;
    m.command = nullptr;
}

// True means that the name was found and its function was run, not that the service agreed.
// commands_init must have succeeded first, because the functions read m.command.
bool commands_execute(commands_module &m, const std::string &name) {
    static const struct {
        const char *name;
        void (*run)(commands_module &);
    } table[] = {{"mount", cmd_mount},           {"umount", cmd_umount},         {"list", cmd_list},
                 {"tevoheader", cmd_tevoheader}, {"volumeinfo", cmd_volumeinfo}, {"modifiedblocks", cmd_modifiedblocks}};
    for (const auto &c : table) {
        if (name == c.name) {
            c.run(m);
            // Called for its side effect: a stop signal that arrived while the command was not
            // checking for one is logged here.
            interrupted();
            return true;
        }
    }
    return false;
}

} // namespace kxvdctl
