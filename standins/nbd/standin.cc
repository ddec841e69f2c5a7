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
    // The caller owns the returned descriptor and must close it; when the exchange fails, it is
    // closed here before the throw.
    int s = kxtest::connect_unix(control);
    if (s < 0)
        throw std::runtime_error("nbd stand-in is not running");
    std::string msg(reinterpret_cast<char *>(&rq), sizeof rq);
    msg += payload;
    // Record and payload leave in one send, and a short send counts as failure. MSG_NOSIGNAL turns
    // a daemon that hung up into an error instead of a fatal SIGPIPE.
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
    // rq starts zeroed and the last byte is left alone, so dev stays terminated; a longer name is
    // cut at 31 characters.
    std::strncpy(rq.dev, name.c_str(), sizeof rq.dev - 1);
    return rq;
}

} // namespace

Standin::Standin(int devices, int size_delay_ms) : sys_("/sys/block"), dir_("kxnbd") {
    control_ = dir_ / "control";
    mount_ = dir_ / "devices";
    mkdir(mount_.c_str(), 0755);
    std::vector<std::string> argv{standin_dir() + "/kxnbd-standin", "--devices", std::to_string(devices),
                                  "--control", control_, "--mount", mount_};
    // A negative delay leaves the option off the command line, so the daemon's own default
    // applies.
    if (size_delay_ms >= 0)
        argv.insert(argv.end(), {"--size-delay-ms", std::to_string(size_delay_ms)});
    daemon_ = std::make_unique<kxtest::Child>(argv, kxtest::RunOptions{}, dir_ / "daemon.log");
    // A daemon that has exited also ends the wait, so a failed start is reported at once and not
    // after ten seconds. The check below tells the two outcomes apart.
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
    // A lazy unmount detaches the tree even while a descriptor inside it is still open.
    umount2(mount_.c_str(), MNT_DETACH);
}

std::map<std::string, std::string> Standin::env() const {
    // The preloaded library comes ahead of the ASan runtime, whose link order check would stop the
    // program. The option goes last so that it overrides the caller's: "detect_leaks=0" becomes
    // "detect_leaks=0:verify_asan_link_order=0".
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
    // The Status record is read only after ret 0; failing to read it ends in the same exception as
    // a refusal.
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
    d.started = st.started != 0;
    d.opens = st.opens;
    d.scans = st.scans;
    return d;
}

int Standin::hold(const std::string &name) const {
    Request rq = request(OP_OPEN, name);
    Reply rep{};
    int s = exchange(control_, rq, rep);
    if (rep.ret != 0) {
        close(s);
        throw std::runtime_error("cannot open nbd device " + name);
    }
    // The open connection is the hold itself: the device counts as open until the caller closes
    // this descriptor.
    return s;
}

namespace {

// One ioctl of device NAME; SOCK is passed along for NBD_SET_SOCK.
Reply ioctl_on(const std::string &control, const std::string &name, unsigned long cmd, uint64_t arg, int sock = -1) {
    Request rq = request(OP_IOCTL, name);
    rq.cmd = cmd;
    rq.arg = arg;
    int s = kxtest::connect_unix(control);
    if (s < 0)
        throw std::runtime_error("nbd stand-in is not running");
    iovec iov{&rq, sizeof rq};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))];
    // SCM_RIGHTS gives the receiver its own duplicate, so the caller still owns sock and may close
    // it afterwards.
    if (sock >= 0) {
        m.msg_control = cbuf;
        m.msg_controllen = sizeof cbuf;
        cmsghdr *c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &sock, sizeof(int));
    }
    Reply rep{-1, EIO};
    // A failed transfer is reported as -1 with EIO, not thrown; rep is set again because a broken
    // read may have filled part of it.
    if (sendmsg(s, &m, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof rq) || !recv_all(s, &rep, sizeof rep))
        rep = {-1, EIO};
    close(s);
    return rep;
}

} // namespace

Standin::Taken::Taken(const Standin &s, const std::string &name, uint64_t size) : s_(s), name_(name) {
    open_ = s.hold(name);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        throw std::runtime_error("socketpair");
    server_ = sv[0];
    bool ok = ioctl_on(s.control(), name, NBD_SET_BLKSIZE, 4096).ret == 0 &&
              ioctl_on(s.control(), name, NBD_SET_SIZE, size).ret == 0 &&
              ioctl_on(s.control(), name, NBD_SET_SOCK, 0, sv[1]).ret == 0;
    // The daemon now has its own duplicate. Keeping this one open would stop server_ from seeing
    // end of file when the daemon drops its end.
    close(sv[1]);
    if (!ok)
        throw std::runtime_error("cannot configure nbd device " + name);
    std::string control = s.control();
    // NBD_DO_IT is answered when the service ends, so it needs a thread of its own.
    thread_ = std::thread([control, name] { ioctl_on(control, name, NBD_DO_IT, 0); });
    kxtest::wait_for([&] { return s.status(name).started; }, std::chrono::seconds(5));
}

Standin::Taken::~Taken() {
    // This ends the NBD_DO_IT call the thread is waiting in; joining first would block forever.
    ioctl_on(s_.control(), name_, NBD_CLEAR_SOCK, 0);
    if (thread_.joinable())
        thread_.join();
    close(server_);
    close(open_);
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
    // The data is cut to length. When withheld, length still announces data that does not follow.
    int s = exchange(control_, rq, rep, type == NBD_CMD_WRITE && !withhold ? write_data.substr(0, length) : "");
    RawResult r;
    RawReply rr{};
    if (rep.ret == 0 && recv_all(s, &rr, sizeof rr)) {
        r.replied = true;
        r.error = rr.nbd_error;
        if (r.error == 0 && type == NBD_CMD_READ) {
            r.data.resize(length);
            // A read whose data breaks off counts as not replied, even though error is 0.
            if (!recv_all(s, r.data.data(), length))
                r.replied = false;
        }
    }
    close(s);
    return r;
}

void Standin::disconnect(const std::string &name) const {
    // The replies are ignored, so a device that refuses either call causes no exception; a failed
    // exchange still throws.
    for (unsigned long cmd : {NBD_DISCONNECT, NBD_CLEAR_SOCK}) {
        Request rq = request(OP_IOCTL, name);
        rq.cmd = cmd;
        Reply rep{};
        close(exchange(control_, rq, rep));
    }
}

} // namespace kxnbd
