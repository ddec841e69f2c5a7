#pragma once
// Internal interfaces of kxvdctl: configuration, commands, the exchange with
// the service, and the log.
#include <kxvdisk/packet.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <libconfig.h>
#include <string>

namespace kxvdctl {

enum exit_status {
    EXIT_DONE = 0,
    EXIT_CANNOT_CREATE = 8449,
    EXIT_BAD_OPTION = 8450,
    EXIT_UNKNOWN_COMMAND = 8453,
};

constexpr const char *kDefaultSocketsPath = "/tmp/kxvdisk";
constexpr const char *kExternSocket = "=kxvdisk=dispatcher=extern";

void log(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Set by the signal handler; the command in progress checks it and stops
// before touching the configuration again.
extern volatile sig_atomic_t g_signal;
bool interrupted();

struct commands_module {
    config_t config;
    bool config_ready = false;
    std::string sockets_path = kDefaultSocketsPath;
    config_setting_t *command = nullptr;   // the "%s.commands.%s" group
};

// Reads the file and finds the groups; false after logging.
bool commands_init(commands_module &m, const char *file, const char *section, const char *command);
void commands_destroy(commands_module &m);

// Runs the named command; false when the name is unknown.
bool commands_execute(commands_module &m, const std::string &name);

// One request, one reply packet. False after logging (the caller logs the
// interchange failure).
bool exchange(const std::string &socket_path, const uint8_t *request, size_t len, uint8_t *reply);
// Connects and writes REQUEST; returns the connected socket or -1 after logging.
int send_request(const std::string &socket_path, const uint8_t *request, size_t len);

} // namespace kxvdctl
