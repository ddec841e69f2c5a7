#pragma once
// Test helper: runs the NBD driver stand-in for the lifetime of the object.
// It shadows /dev and /sys/block with tmpfs (inside the test's private mount
// namespace), creates /dev/nbd0.. and mounts a FUSE directory holding one
// file per device; programs started with env() reach the devices through
// the ioctl interposer.
#include "kxtest/kxtest.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace kxnbd {

struct DeviceStatus {
    uint64_t size = 0;
    uint64_t blksize = 0;
    uint64_t flags = 0;
    bool read_only = false;
    bool has_socket = false;
    bool serving = false;
    int server_pid = 0;
    uint64_t requests = 0;
    bool started = false;     // pid file present: until the service call ended and the last descriptor closed
    int opens = 0;            // open descriptors of the device node
    uint64_t scans = 0;       // opens while started with a size (the kernel reads the partition table then)
};

struct RawResult {
    bool replied = false;    // false: the stream broke or the device is not served
    uint32_t error = 0;      // NBD reply error
    std::string data;        // read data on success
};

class Standin {
public:
    // SIZE_DELAY_MS: how long after the pid file the device's size appears.
    explicit Standin(int devices = 2, int size_delay_ms = -1);
    ~Standin();
    Standin(const Standin &) = delete;
    Standin &operator=(const Standin &) = delete;

    // Environment for a program that must see the devices (LD_PRELOAD and friends).
    std::map<std::string, std::string> env() const;
    // The FUSE file that shows device NAME (for example "nbd0").
    std::string file(const std::string &name) const { return mount_ + "/" + name; }
    const std::string &control() const { return control_; }

    DeviceStatus status(const std::string &name) const;
    // Sends one NBD request on the device's socket, as the driver would.
    RawResult raw(const std::string &name, uint32_t type, uint64_t offset, uint32_t length,
                  const std::string &write_data = "") const;
    // A write request whose data never follows, as from a driver that stalls.
    RawResult raw_write_without_data(const std::string &name, uint64_t offset, uint32_t length) const;
    // What another process does with NBD_DISCONNECT and NBD_CLEAR_SOCK: the
    // device's service call returns.
    void disconnect(const std::string &name) const;

    // Another NBD user: configures device NAME through its ioctls and serves
    // it (answering nothing) until destroyed.
    class Taken {
    public:
        Taken(const Standin &s, const std::string &name, uint64_t size);
        ~Taken();
        Taken(const Taken &) = delete;
        Taken &operator=(const Taken &) = delete;

    private:
        const Standin &s_;
        std::string name_;
        int open_ = -1, server_ = -1;
        std::thread thread_;
    };
    // A descriptor of device NAME held open, as by a process that opened the node.
    int hold(const std::string &name) const;

private:
    RawResult raw_request(const std::string &name, uint32_t type, uint64_t offset, uint32_t length,
                          const std::string &write_data, bool withhold) const;
    kxtest::PrivateDev dev_;
    kxtest::TmpfsOver sys_;
    kxtest::TempDir dir_;
    std::string control_, mount_;
    std::unique_ptr<kxtest::Child> daemon_;
};

} // namespace kxnbd
