#include "kxnbd/standin.h"
#include "wire.h"

#include <kxstandin/sockio.h>

#include <linux/nbd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

using kxstandin::recv_all;

namespace kxnbd {

namespace {

std::string standin_dir() { return kxtest::build_dir() + "/standins"; }

// One control exchange; returns the connection positioned after the reply.
int exchange(const std::string &control, Request &rq, Reply &rep, const std::string &payload = "") {
    int s = kxtest::connect_unix(control);
    if (s < 0)
        throw std::runtime_error("nbd stand-in is not running");
    std::string msg(reinterpret_cast<char *>(&rq), sizeof rq);
    msg += payload;
    if (send(s, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size()) ||
        !recv_all(s, &rep, sizeof rep)) {
        close(s);
        throw std::runtime_error("nbd stand-in exchange failed");
    }
    return s;
}

Request request(uint32_t op, const std::string &name) {
    Request rq{};
    rq.op = op;
    rq.pid = getpid();
    std::strncpy(rq.dev, name.c_str(), sizeof rq.dev - 1);
    return rq;
}

} // namespace

Standin::Standin(int devices) : sys_("/sys/block"), dir_("kxnbd") {
    control_ = dir_ / "control";
    mount_ = dir_ / "devices";
    mkdir(mount_.c_str(), 0755);
    daemon_ = std::make_unique<kxtest::Child>(
        std::vector<std::string>{standin_dir() + "/kxnbd-standin", "--devices", std::to_string(devices),
                                 "--control", control_, "--mount", mount_},
        kxtest::RunOptions{}, dir_ / "daemon.log");
    bool up = kxtest::wait_for(
        [&] {
            int s = kxtest::connect_unix(control_);
            if (s >= 0)
                close(s);
            return s >= 0 || !daemon_->running();
        },
        std::chrono::seconds(10));
    if (!up || !daemon_->running())
        throw std::runtime_error("nbd stand-in did not start: " + kxtest::read_file(dir_ / "daemon.log"));
}

Standin::~Standin() {
    if (daemon_)
        daemon_->stop();
    umount2(mount_.c_str(), MNT_DETACH);
}

std::map<std::string, std::string> Standin::env() const {
    std::string asan = "verify_asan_link_order=0";
    if (const char *o = getenv("ASAN_OPTIONS"))
        asan = std::string(o) + ":" + asan;
    return {{"LD_PRELOAD", standin_dir() + "/libkxnbd_preload.so"},
            {"KX_NBD_STANDIN", control_},
            {"ASAN_OPTIONS", asan}};
}

DeviceStatus Standin::status(const std::string &name) const {
    Request rq = request(OP_STATUS, name);
    Reply rep{};
    int s = exchange(control_, rq, rep);
    Status st{};
    bool ok = rep.ret == 0 && recv_all(s, &st, sizeof st);
    close(s);
    if (!ok)
        throw std::runtime_error("no such nbd device " + name);
    DeviceStatus d;
    d.size = st.size;
    d.blksize = st.blksize;
    d.flags = st.flags;
    d.read_only = st.read_only != 0;
    d.has_socket = st.has_socket != 0;
    d.serving = st.serving != 0;
    d.server_pid = st.server_pid;
    d.requests = st.requests;
    return d;
}

RawResult Standin::raw(const std::string &name, uint32_t type, uint64_t offset, uint32_t length,
                       const std::string &write_data) const {
    return raw_request(name, type, offset, length, write_data, false);
}

RawResult Standin::raw_write_without_data(const std::string &name, uint64_t offset, uint32_t length) const {
    return raw_request(name, NBD_CMD_WRITE, offset, length, "", true);
}

RawResult Standin::raw_request(const std::string &name, uint32_t type, uint64_t offset, uint32_t length,
                               const std::string &write_data, bool withhold) const {
    Request rq = request(OP_RAW, name);
    rq.nbd_type = type;
    rq.offset = offset;
    rq.length = length;
    rq.flags = withhold ? static_cast<uint32_t>(RAW_WITHHOLD_DATA) : 0u;
    Reply rep{};
    int s = exchange(control_, rq, rep, type == NBD_CMD_WRITE && !withhold ? write_data.substr(0, length) : "");
    RawResult r;
    RawReply rr{};
    if (rep.ret == 0 && recv_all(s, &rr, sizeof rr)) {
        r.replied = true;
        r.error = rr.nbd_error;
        if (r.error == 0 && type == NBD_CMD_READ) {
            r.data.resize(length);
            if (!recv_all(s, r.data.data(), length))
                r.replied = false;
        }
    }
    close(s);
    return r;
}

void Standin::disconnect(const std::string &name) const {
    for (unsigned long cmd : {NBD_DISCONNECT, NBD_CLEAR_SOCK}) {
        Request rq = request(OP_IOCTL, name);
        rq.cmd = cmd;
        Reply rep{};
        close(exchange(control_, rq, rep));
    }
}

} // namespace kxnbd
