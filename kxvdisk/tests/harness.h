#pragma once
// Runs kxvdisk as its users do: from a configuration file, against the NBD
// driver stand-in and the core server stand-in, with its syslog captured.
#include "kxtest/kxtest.h"
#include "kxnbd/standin.h"
#include "core_standin.h"

#include <kxvdisk/packet.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kxvdtest {

// Receives what the programs send to syslog: a datagram socket at /dev/log
// (the test's private /dev).
class SyslogCapture {
public:
    SyslogCapture();
    ~SyslogCapture();
    std::vector<std::string> lines() const;
    bool contains(const std::string &text) const;
    size_t count(const std::string &text) const;
    bool wait_for(const std::string &text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::string dump() const;

private:
    void run();
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
    std::thread thread_;
};

struct Reply {
    bool ok = false;          // a whole packet arrived
    std::vector<uint8_t> bytes;
    uint16_t type() const { return ok ? get_packet_type(bytes.data()) : 0xFFFF; }
    uint32_t error() const { return type() == PACKET_ERROR_RESPONSE ? get_error_code(bytes.data()) : 0; }
    std::string error_message() const;
    std::string mount_device() const;   // device path of a mount response
};

std::string str(const string_value &v);

struct MountArgs {
    std::string mount_point = "/mnt/rp1";
    std::string image = "rp-image.tevo";
    uint16_t port = 0;        // host order
    uint16_t flags = 0;
    uint64_t epoch = 7;
    uint64_t start_epoch = 3;
    std::string domain = "CORP";
    std::string login = "backup";
    std::string password = "s3cret-Pw";
    uint32_t max_block_size = 0; // 0: field absent
};

std::vector<uint8_t> mount_packet(const MountArgs &a);
std::vector<uint8_t> mount_point_packet(uint16_t type, const std::string &mount_point);
std::vector<uint8_t> umount_packet(const std::string &mount_point);
std::vector<uint8_t> list_packet();
std::vector<uint8_t> modified_blocks_packet(const std::string &mount_point, uint32_t count, bool restart);

struct ServiceOptions {
    int devices = 2;
    std::string extra_config;       // appended to the top level
    std::string settings_group = "default: { settings: { nbd_wait_timeout = 3; }; };";
    bool ignore_writes = false;
    int connect_timeout = 5;
    int nbd_size_delay_ms = -1;     // the NBD stand-in's delay of the size after the pid file (-1: its default)
    // The kernel's NBD driver instead of the stand-in: these nodes ("nbd3"),
    // alone in the test's private /dev.
    std::vector<std::string> real_nbd;
};

class Service {
public:
    explicit Service(const ServiceOptions &o = {});
    ~Service();

    // Starts kxvdisk with the configuration; waits for its external socket.
    void start(const std::vector<std::string> &extra_args = {});
    // Runs kxvdisk to its end (for start-up failures and the informational options).
    kxtest::RunResult run_once(const std::vector<std::string> &args);
    // SIGTERM and the exit status (-1 on time-out).
    int stop();
    pid_t pid() const { return child_ ? child_->pid() : -1; }
    bool running() { return child_ && child_->running(); }

    std::string extern_socket() const { return sockets_ + "/=kxvdisk=dispatcher=extern"; }
    const std::string &sockets() const { return sockets_; }
    const std::string &config() const { return config_; }
    kxtest::TempDir &dir() { return dir_; }
    kxnbd::Standin &nbd() { return *nbd_; }
    // What programs that must see the devices need (empty with the real driver).
    std::map<std::string, std::string> env() const;
    SyslogCapture &log() { return *log_; }

    // One request, one reply.
    Reply request(const std::vector<uint8_t> &packet);
    // The raw bytes the service writes back until it closes the connection.
    std::string request_stream(const std::vector<uint8_t> &packet);
    Reply mount(const MountArgs &a) { return request(mount_packet(a)); }
    Reply umount(const std::string &mp) { return request(umount_packet(mp)); }
    Reply list() { return request(list_packet()); }

    // Processes whose parent is PID (direct children).
    static std::vector<pid_t> children(pid_t pid);
    static int open_fds(pid_t pid);

private:
    ServiceOptions opt_;
    kxtest::TempDir dir_;
    std::unique_ptr<kxtest::PrivateDev> dev_; // with the real driver
    std::unique_ptr<kxnbd::Standin> nbd_;
    std::unique_ptr<SyslogCapture> log_;
    std::string sockets_, config_;
    std::unique_ptr<kxtest::Child> child_;
};

// The core stand-in serving IMAGE with the password and names of MountArgs.
std::unique_ptr<corestandin::Server> start_core(const std::string &image, const std::string &workdir,
                                                const std::vector<std::string> &extra = {},
                                                const MountArgs &a = {});

// Connects to an AF_UNIX socket; -1 on failure.
using kxtest::connect_unix;

} // namespace kxvdtest
