// NBD driver stand-in. Keeps the state the kernel driver keeps per device
// (block size, size, flags, read-only attribute, socket, service call),
// creates /dev/nbdN nodes and /sys/block/nbdN/pid while a device is served,
// and exposes every served device as a file <mount>/nbdN through FUSE: reads
// and writes of that file become NBD requests on the device's socket.
//
//   kxnbd-standin --devices N --control SOCKET --mount DIR [--major M] [--size-delay-ms MS]
#define FUSE_USE_VERSION 35
#include "wire.h"

#include <kxstandin/sockio.h>

#include <fuse.h>

#include <endian.h>
#include <fcntl.h>
#include <getopt.h>
#include <linux/fs.h>
#include <linux/nbd.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using kxstandin::send_all;

namespace {

using kxnbd::Reply;

constexpr int kIoTimeoutMs = 60000;
constexpr unsigned kMaxRequest = 128 << 10; // largest NBD request, as a driver's max_sectors
constexpr unsigned kReadAhead = 2 << 20;    // keeps several requests in flight

// One request waiting for its reply.
struct Pending {
    uint64_t handle;
    uint32_t type;
    uint32_t len;
    char *rdata;
    bool done = false;
    int result = -EIO;
    std::condition_variable cv;
};

struct Device {
    std::string name;
    std::mutex wr; // writes on the socket: a request and its data stay together
    // Guarded by g_mu. Requests are pipelined as the driver does: several may
    // be in flight; the service call's thread reads the replies and hands
    // each to its owner by handle.
    std::vector<Pending *> pending;
    uint64_t blksize = 1024;
    uint64_t blocks = 0;
    uint64_t flags = 0;
    int read_only = 0;
    int sock = -1;
    // As the driver keeps them: a device is started by NBD_DO_IT and stays
    // started (pid file, size, EBUSY for another NBD_DO_IT) until its service
    // call has ended and its last descriptor is closed, whatever ended the call.
    bool started = false;
    bool serving = false; // the service call is running
    bool sized = false;   // started and its size shown (a moment after the pid file)
    int opens = 0;        // open descriptors of the device node
    uint64_t scans = 0;   // opens while started with a size: the kernel reads the partition table then
    int server_pid = 0;
    uint64_t requests = 0;
    uint64_t handle = 0;
};

std::mutex g_mu;
std::condition_variable g_cv;
std::vector<std::unique_ptr<Device>> g_devs;
std::string g_control;

Device *find(const char *name) {
    for (auto &d : g_devs)
        if (d->name == name)
            return d.get();
    return nullptr;
}

std::string pid_path(const Device &d) { return "/sys/block/" + d.name + "/pid"; }
std::string size_path(const Device &d) { return "/sys/block/" + d.name + "/size"; }

// How long after the pid file the size appears: the driver creates the pid
// file first and sets the capacity after it, so a reader that waits only for
// the pid file may open a device of size 0.
int g_size_delay_ms = 20;

// The capacity in 512-byte sectors, as /sys/block/NAME/size shows it: 0 until
// the device is started. Caller holds g_mu.
void write_size(const Device &d) {
    FILE *f = std::fopen(size_path(d).c_str(), "w");
    if (f) {
        std::fprintf(f, "%llu\n", static_cast<unsigned long long>(d.sized ? d.blocks * d.blksize / 512 : 0));
        std::fclose(f);
    }
}

void set_running(Device &d, int pid) {
    std::string p = pid_path(d);
    if (pid) {
        FILE *f = std::fopen(p.c_str(), "w");
        if (f) {
            std::fprintf(f, "%d\n", pid);
            std::fclose(f);
        }
    } else {
        unlink(p.c_str());
    }
}

// A whole piece from S. Waiting for it to start is bounded by the I/O time-out,
// a piece that stalls midway by the socket's SO_RCVTIMEO.
bool read_all(int s, void *buf, size_t len) { return kxstandin::recv_all_within(s, buf, len, kIoTimeoutMs); }

struct NbdRequest {
    uint32_t magic, type;
    uint64_t handle, from;
    uint32_t len;
} __attribute__((packed));
struct NbdReply {
    uint32_t magic, error;
    uint64_t handle;
} __attribute__((packed));
static_assert(sizeof(NbdRequest) == 28 && sizeof(NbdReply) == 16);

// Fails every waiter and shuts the socket down, as the driver drops a
// connection it cannot follow. Caller holds g_mu.
void break_stream(Device &d, int s) {
    if (d.sock == s)
        shutdown(s, SHUT_RDWR);
    for (Pending *p : d.pending) {
        p->done = true;
        p->result = -EIO;
        p->cv.notify_one();
    }
}

// One NBD exchange on D's socket. Returns -errno on a broken stream, else the
// NBD error of the reply (0 = success).
int nbd_exchange(Device &d, uint32_t type, uint64_t off, uint32_t len, const char *wdata, char *rdata,
                 bool withhold_data = false) {
    Pending me{};
    int s;
    NbdRequest rq{};
    {
        std::lock_guard<std::mutex> g(g_mu);
        if (!d.serving || d.sock < 0)
            return -EIO;
        s = d.sock;
        ++d.requests;
        me.handle = ++d.handle;
        me.type = type;
        me.len = len;
        me.rdata = rdata;
        d.pending.push_back(&me);
    }
    rq.handle = me.handle;
    rq.magic = htobe32(NBD_REQUEST_MAGIC);
    rq.type = htobe32(type);
    rq.from = htobe64(off);
    rq.len = htobe32(len);
    bool ok;
    {
        std::lock_guard<std::mutex> g(d.wr);
        ok = send_all(s, &rq, sizeof rq) && (type != NBD_CMD_WRITE || withhold_data || send_all(s, wdata, len));
    }
    std::unique_lock<std::mutex> g(g_mu);
    if (!ok)
        break_stream(d, s);
    me.cv.wait(g, [&] { return me.done; });
    d.pending.erase(std::find(d.pending.begin(), d.pending.end(), &me));
    g_cv.notify_all(); // clear_sock waits for the last one
    return me.result;
}

// Reads the replies on socket S for as long as the device is served. Returns
// false when the stream broke (peer gone or a reply that matches nothing).
bool receive_replies(Device &d, int s) {
    for (;;) {
        pollfd p{s, POLLIN, 0};
        int r = poll(&p, 1, 100);
        {
            std::lock_guard<std::mutex> g(g_mu);
            if (!d.serving || d.sock != s)
                return true;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 || (p.revents & (POLLERR | POLLNVAL)))
            return false;
        if (r == 0)
            continue;
        NbdReply rp{};
        if (!read_all(s, &rp, sizeof rp) || be32toh(rp.magic) != NBD_REPLY_MAGIC)
            return false;
        std::unique_lock<std::mutex> g(g_mu);
        Pending *owner = nullptr;
        for (Pending *q : d.pending)
            if (!q->done && q->handle == rp.handle)
                owner = q;
        if (!owner)
            return false;
        owner->result = static_cast<int>(be32toh(rp.error));
        if (owner->result == 0 && owner->type == NBD_CMD_READ && owner->len) {
            g.unlock();
            bool got = read_all(s, owner->rdata, owner->len);
            g.lock();
            if (!got)
                return false;
        }
        owner->done = true;
        owner->cv.notify_one();
    }
}

// ---- FUSE view ------------------------------------------------------------
Device *dev_of(const char *path) { return path[0] == '/' ? find(path + 1) : nullptr; }

// Reads go through the page cache with readahead, as reads of a block device
// do; several readahead requests may be in flight. Every open starts with a
// fresh cache (no keep_cache), so a device served anew shows its new bytes.
void *fs_init(fuse_conn_info *conn, fuse_config *cfg) {
    conn->max_readahead = kReadAhead;
    conn->max_read = kMaxRequest;
    conn->want |= FUSE_CAP_ASYNC_READ;
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    return nullptr;
}

int fs_getattr(const char *path, struct stat *st, fuse_file_info *) {
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    Device *d = dev_of(path);
    if (!d)
        return -ENOENT;
    std::lock_guard<std::mutex> g(g_mu);
    st->st_mode = S_IFREG | (d->read_only ? 0444 : 0644);
    st->st_nlink = 1;
    st->st_size = d->serving ? static_cast<off_t>(d->blocks * d->blksize) : 0;
    st->st_blksize = static_cast<blksize_t>(d->blksize);
    return 0;
}

int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *, fuse_readdir_flags) {
    if (std::strcmp(path, "/") != 0)
        return -ENOENT;
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (auto &d : g_devs)
        fill(buf, d->name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int fs_open(const char *path, fuse_file_info *fi) {
    Device *d = dev_of(path);
    if (!d)
        return -ENOENT;
    std::lock_guard<std::mutex> g(g_mu);
    if (!d->serving)
        return -ENXIO;
    // As the block layer does: a read-only device opens for writing too, and
    // refuses the writes themselves.
    fi->keep_cache = 0;
    return 0;
}

int fs_rw(const char *path, char *rbuf, const char *wbuf, size_t len, off_t off) {
    Device *d = dev_of(path);
    if (!d)
        return -ENOENT;
    uint64_t size;
    {
        std::lock_guard<std::mutex> g(g_mu);
        if (!d->serving)
            return -EIO;
        if (wbuf && d->read_only)
            return -EPERM;
        size = d->blocks * d->blksize;
    }
    if (off < 0 || static_cast<uint64_t>(off) >= size)
        return wbuf && len ? -ENOSPC : 0;
    len = static_cast<size_t>(std::min<uint64_t>(len, size - static_cast<uint64_t>(off)));
    int r = nbd_exchange(*d, wbuf ? NBD_CMD_WRITE : NBD_CMD_READ, static_cast<uint64_t>(off),
                         static_cast<uint32_t>(len), wbuf, rbuf);
    if (r != 0)
        return -EIO;
    return static_cast<int>(len);
}

int fs_read(const char *path, char *buf, size_t len, off_t off, fuse_file_info *) {
    return fs_rw(path, buf, nullptr, len, off);
}

int fs_write(const char *path, const char *buf, size_t len, off_t off, fuse_file_info *) {
    return fs_rw(path, nullptr, buf, len, off);
}

int fs_truncate(const char *, off_t, fuse_file_info *) { return 0; }

// ---- control socket ---------------------------------------------------------
void end_service(Device &d) {
    // Caller holds g_mu. The device stays started: see release().
    if (d.sock >= 0)
        shutdown(d.sock, SHUT_RDWR);
    d.serving = false;
    g_cv.notify_all();
}

// The device stops once its service call has ended and nobody holds it open.
// Caller holds g_mu.
void release_if_unused(Device &d) {
    if (!d.started || d.serving || d.opens > 0)
        return;
    d.started = false;
    d.sized = false;
    d.server_pid = 0;
    set_running(d, 0);
    write_size(d);
}

// The blocking service call: returns when the device is disconnected or its
// socket is gone, with 0 whatever ended it, as the driver does. A device of
// size 0 starts as well.
Reply do_it(Device &d, int pid) {
    std::unique_lock<std::mutex> g(g_mu);
    if (d.started)
        return {-1, EBUSY};
    if (d.sock < 0)
        return {-1, EINVAL};
    d.started = true;
    d.serving = true;
    d.server_pid = pid;
    set_running(d, pid);
    int s = d.sock;
    g.unlock();
    if (g_size_delay_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(g_size_delay_ms));
    g.lock();
    d.sized = d.started;
    write_size(d);
    g.unlock();
    receive_replies(d, s);
    g.lock();
    // Whatever ended the service, nothing answers the requests still waiting.
    break_stream(d, s);
    end_service(d);
    release_if_unused(d);
    return {0, 0};
}

void clear_sock(Device &d) {
    int s;
    {
        std::lock_guard<std::mutex> g(g_mu);
        s = d.sock;
        if (s < 0)
            return;
        end_service(d);
    }
    // Requests in flight fail now that the socket is shut down; close it once
    // they are gone.
    std::unique_lock<std::mutex> g(g_mu);
    g_cv.wait(g, [&] { return d.pending.empty(); });
    if (d.sock == s) {
        close(s);
        d.sock = -1;
    }
}

Reply do_ioctl(Device &d, const kxnbd::Request &rq, int passed_fd) {
    switch (rq.cmd) {
    case NBD_SET_SOCK: {
        std::lock_guard<std::mutex> g(g_mu);
        if (passed_fd < 0)
            return {-1, EBADF};
        if (d.sock >= 0) {
            close(passed_fd);
            return {-1, EBUSY};
        }
        timeval tv{kIoTimeoutMs / 1000, 0};
        setsockopt(passed_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        d.sock = passed_fd;
        return {0, 0};
    }
    case NBD_SET_BLKSIZE: {
        std::lock_guard<std::mutex> g(g_mu);
        uint64_t b = rq.arg;
        if (b < 512 || b > 4096 || (b & (b - 1)))
            return {-1, EINVAL};
        // The driver resizes a started device as well.
        uint64_t bytes = d.blocks * d.blksize;
        d.blksize = b;
        d.blocks = bytes / b;
        if (d.started)
            write_size(d);
        return {0, 0};
    }
    case NBD_SET_SIZE: {
        std::lock_guard<std::mutex> g(g_mu);
        d.blocks = rq.arg / d.blksize;
        if (d.started)
            write_size(d);
        return {0, 0};
    }
    case NBD_SET_SIZE_BLOCKS: {
        std::lock_guard<std::mutex> g(g_mu);
        d.blocks = rq.arg;
        if (d.started)
            write_size(d);
        return {0, 0};
    }
    case NBD_SET_FLAGS: {
        std::lock_guard<std::mutex> g(g_mu);
        d.flags = rq.arg;
        return {0, 0};
    }
    case NBD_SET_TIMEOUT: case NBD_PRINT_DEBUG:
        return {0, 0};
    case BLKROSET: {
        std::lock_guard<std::mutex> g(g_mu);
        d.read_only = rq.arg ? 1 : 0;
        return {0, 0};
    }
    case NBD_DO_IT:
        return do_it(d, rq.pid);
    case NBD_CLEAR_QUE:
        return {0, 0};
    case NBD_DISCONNECT: {
        std::lock_guard<std::mutex> w(d.wr);
        std::lock_guard<std::mutex> g(g_mu);
        // The driver takes it on a device that does not serve as well.
        if (!d.serving || d.sock < 0)
            return {0, 0};
        // Tell the server, as the driver does; no reply is expected.
        NbdRequest rq2{};
        rq2.magic = htobe32(NBD_REQUEST_MAGIC);
        rq2.type = htobe32(NBD_CMD_DISC);
        (void)!send(d.sock, &rq2, sizeof rq2, MSG_NOSIGNAL | MSG_DONTWAIT);
        return {0, 0};
    }
    case NBD_CLEAR_SOCK:
        clear_sock(d);
        return {0, 0};
    default:
        return {-1, ENOTTY};
    }
}

void serve(int c) {
    kxnbd::Request rq{};
    int passed = -1;
    iovec iov{&rq, sizeof rq};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))];
    m.msg_control = cbuf;
    m.msg_controllen = sizeof cbuf;
    ssize_t n = recvmsg(c, &m, MSG_WAITALL | MSG_CMSG_CLOEXEC);
    for (cmsghdr *h = CMSG_FIRSTHDR(&m); h; h = CMSG_NXTHDR(&m, h))
        if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS)
            std::memcpy(&passed, CMSG_DATA(h), sizeof(int));
    rq.dev[sizeof rq.dev - 1] = 0;
    Device *d = n == static_cast<ssize_t>(sizeof rq) ? find(rq.dev) : nullptr;
    Reply rep{-1, ENXIO};
    std::string extra;
    if (d) {
        switch (rq.op) {
        case kxnbd::OP_OPEN:
            rep = {0, 0};
            break;
        case kxnbd::OP_IOCTL:
            rep = do_ioctl(*d, rq, passed);
            passed = -1;
            break;
        case kxnbd::OP_STATUS: {
            kxnbd::Status st{};
            std::lock_guard<std::mutex> g(g_mu);
            st.size = d->blocks * d->blksize;
            st.blksize = d->blksize;
            st.flags = d->flags;
            st.read_only = d->read_only;
            st.has_socket = d->sock >= 0;
            st.serving = d->serving;
            st.started = d->started;
            st.opens = d->opens;
            st.scans = d->scans;
            st.server_pid = d->server_pid;
            st.requests = d->requests;
            extra.assign(reinterpret_cast<char *>(&st), sizeof st);
            rep = {0, 0};
            break;
        }
        case kxnbd::OP_READ_SEQ: {
            // As the driver reads ahead: several requests in flight, the data
            // dropped once it has arrived.
            uint64_t total = rq.offset;
            uint32_t req = rq.length ? rq.length : 131072;
            unsigned depth = rq.nbd_type < 1 ? 1 : rq.nbd_type > 32 ? 32 : rq.nbd_type;
            if (req > (32u << 20)) {
                rep = {-1, EINVAL};
                break;
            }
            std::atomic<uint64_t> next{0};
            std::atomic<bool> failed{false};
            auto t0 = std::chrono::steady_clock::now();
            std::vector<std::thread> readers;
            for (unsigned i = 0; i < depth; ++i)
                readers.emplace_back([&] {
                    std::string buf(req, '\0');
                    for (;;) {
                        uint64_t off = next.fetch_add(req);
                        if (off >= total || failed)
                            return;
                        uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(req, total - off));
                        if (nbd_exchange(*d, NBD_CMD_READ, off, len, nullptr, buf.data()) != 0) {
                            failed = true;
                            return;
                        }
                    }
                });
            for (auto &t : readers)
                t.join();
            kxnbd::ReadSeqResult res{total, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::steady_clock::now() - t0).count())};
            extra.assign(reinterpret_cast<char *>(&res), sizeof res);
            rep = failed ? Reply{-1, EIO} : Reply{0, 0};
            break;
        }
        case kxnbd::OP_RAW: {
            if (rq.length > (32u << 20)) {
                rep = {-1, EINVAL};
                break;
            }
            std::string wdata, rdata(rq.length, '\0');
            bool withhold = rq.nbd_type == NBD_CMD_WRITE && (rq.flags & kxnbd::RAW_WITHHOLD_DATA);
            if (rq.nbd_type == NBD_CMD_WRITE && !withhold) {
                wdata.resize(rq.length);
                if (!read_all(c, wdata.data(), wdata.size())) {
                    rep = {-1, EIO};
                    break;
                }
            }
            int r = nbd_exchange(*d, rq.nbd_type, rq.offset, rq.length, wdata.data(), rdata.data(), withhold);
            if (r < 0) {
                rep = {-1, -r};
                break;
            }
            kxnbd::RawReply rr{static_cast<uint32_t>(r)};
            extra.assign(reinterpret_cast<char *>(&rr), sizeof rr);
            if (r == 0 && rq.nbd_type == NBD_CMD_READ)
                extra += rdata;
            rep = {0, 0};
            break;
        }
        }
    }
    if (passed >= 0)
        close(passed);
    bool sent = send_all(c, &rep, sizeof rep);
    if (sent && !extra.empty())
        send_all(c, extra.data(), extra.size());
    if (sent && d && rq.op == kxnbd::OP_OPEN && rep.ret == 0) {
        // The connection is the descriptor: it ends when the last process
        // holding it (forks and execs included) has closed it.
        {
            std::lock_guard<std::mutex> g(g_mu);
            d->opens++;
            if (d->sized && d->blocks)
                d->scans++;
        }
        char x;
        while (recv(c, &x, 1, 0) > 0 || errno == EINTR) {
        }
        std::lock_guard<std::mutex> g(g_mu);
        d->opens--;
        release_if_unused(*d);
    }
    close(c);
}

void control_loop(int ls) {
    for (;;) {
        int c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        std::thread(serve, c).detach();
    }
}

// The readahead window of our own mount: several requests in flight, as a
// block device's queue has. The mount's device number comes from mountinfo:
// a stat of the mount would wait for this very process to answer it.
void set_readahead(const std::string &dir) {
    FILE *mi = std::fopen("/proc/self/mountinfo", "r");
    if (!mi)
        return;
    char line[4096];
    std::string dev;
    while (std::fgets(line, sizeof line, mi)) {
        char devno[64], point[4096];
        if (std::sscanf(line, "%*d %*d %63s %*s %4095s", devno, point) == 2 && dir == point)
            dev = devno;
    }
    std::fclose(mi);
    if (dev.empty())
        return;
    if (FILE *rf = std::fopen(("/sys/class/bdi/" + dev + "/read_ahead_kb").c_str(), "w")) {
        std::fprintf(rf, "%u\n", kReadAhead >> 10);
        std::fclose(rf);
    }
}

void usage() {
    std::fprintf(stderr, "usage: kxnbd-standin --devices N --control SOCKET --mount DIR [--major M] [--size-delay-ms MS]\n");
}

} // namespace

int main(int argc, char **argv) {
    int count = 4;
    unsigned major_no = 240; // reserved for local use: no driver answers it
    std::string mount_dir;
    static const option opts[] = {{"devices", required_argument, nullptr, 'n'},
                                  {"control", required_argument, nullptr, 'c'},
                                  {"mount", required_argument, nullptr, 'm'},
                                  {"major", required_argument, nullptr, 'M'},
                                  {"size-delay-ms", required_argument, nullptr, 'S'},
                                  {nullptr, 0, nullptr, 0}};
    for (int o; (o = getopt_long(argc, argv, "", opts, nullptr)) != -1;) {
        switch (o) {
        case 'n': count = std::atoi(optarg); break;
        case 'c': g_control = optarg; break;
        case 'm': {
            char *real = realpath(optarg, nullptr);
            mount_dir = real ? real : optarg;
            std::free(real);
            break;
        }
        case 'M': major_no = static_cast<unsigned>(std::atoi(optarg)); break;
        case 'S': g_size_delay_ms = std::atoi(optarg); break;
        default: usage(); return 2;
        }
    }
    if (count < 0 || count > 64 || g_control.empty() || mount_dir.empty() ||
        g_control.size() >= sizeof(sockaddr_un::sun_path)) {
        usage();
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    for (int i = 0; i < count; ++i) {
        auto d = std::make_unique<Device>();
        d->name = "nbd" + std::to_string(i);
        std::string node = "/dev/" + d->name;
        unlink(node.c_str());
        if (mknod(node.c_str(), S_IFBLK | 0660, makedev(major_no, static_cast<unsigned>(i))) != 0) {
            std::perror(node.c_str());
            return 1;
        }
        mkdir(("/sys/block/" + d->name).c_str(), 0755);
        unlink(pid_path(*d).c_str());
        write_size(*d);
        g_devs.push_back(std::move(d));
    }

    static fuse_operations ops{};
    ops.init = fs_init;
    ops.getattr = fs_getattr;
    ops.readdir = fs_readdir;
    ops.open = fs_open;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.truncate = fs_truncate;
    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    fuse_opt_add_arg(&args, "kxnbd-standin");
    fuse_opt_add_arg(&args, "-o");
    fuse_opt_add_arg(&args, ("max_read=" + std::to_string(kMaxRequest)).c_str());
    fuse *f = fuse_new(&args, &ops, sizeof ops, nullptr);
    if (!f || fuse_mount(f, mount_dir.c_str()) != 0) {
        std::fprintf(stderr, "kxnbd-standin: cannot mount %s\n", mount_dir.c_str());
        return 1;
    }
    fuse_set_signal_handlers(fuse_get_session(f));
    set_readahead(mount_dir);

    // The control socket appears last: once it accepts, the stand-in is ready.
    int ls = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, g_control.c_str());
    unlink(a.sun_path);
    if (ls < 0 || bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(ls, 64) != 0) {
        std::perror("kxnbd-standin: control socket");
        fuse_unmount(f);
        return 1;
    }
    std::thread(control_loop, ls).detach();

    fuse_loop_config lc{};
    lc.clone_fd = 0;
    lc.max_idle_threads = 16;
    int rc = fuse_loop_mt(f, &lc);
    fuse_remove_signal_handlers(fuse_get_session(f));
    fuse_unmount(f);
    unlink(g_control.c_str());
    {
        std::lock_guard<std::mutex> g(g_mu);
        for (auto &d : g_devs)
            if (d->started)
                set_running(*d, 0);
    }
    std::fflush(nullptr);
    _exit(rc < 0 ? 1 : 0);
}
