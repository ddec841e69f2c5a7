// Command line for the NBD stand-in, for benchmarks and demos:
//   kxnbd-ctl SOCKET status NAME
//   kxnbd-ctl SOCKET disconnect NAME            (NBD_DISCONNECT + NBD_CLEAR_SOCK)
//   kxnbd-ctl SOCKET read NAME BYTES [REQUEST] [IN_FLIGHT]
//       reads the device sequentially as the driver does; prints bytes, seconds, MiB/s
#include "wire.h"

#include <kxstandin/sockio.h>

#include <sys/ioctl.h>
#include <linux/nbd.h>

#include <initializer_list>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using kxstandin::recv_all;

namespace {

// One exchange; returns the connection after the reply, or -1.
int exchange(const char *control, kxnbd::Request &rq, kxnbd::Reply &rep) {
    // Every request uses a new connection. On success the socket stays open, because a result may
    // follow the reply on it, and the caller must close it.
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address starts zeroed and one byte is held back, so the path stays terminated even when
    // a long one is cut.
    std::strncpy(a.sun_path, control, sizeof a.sun_path - 1);
    // The steps run in order and stop at the first failure. MSG_NOSIGNAL turns a closed peer into
    // an error return, where SIGPIPE would end the program.
    if (s < 0 || connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        send(s, &rq, sizeof rq, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof rq) || !recv_all(s, &rep, sizeof rep)) {
        std::perror("kxnbd-ctl");
        if (s >= 0)
            close(s);
        return -1;
    }
    return s;
}

int usage() {
    std::fprintf(stderr, "usage: kxnbd-ctl SOCKET status|disconnect NAME | SOCKET read NAME BYTES [REQUEST] [IN_FLIGHT]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 4)
        return usage();
    const char *control = argv[1];
    std::string cmd = argv[2];
    kxnbd::Request rq{};
    rq.pid = getpid();
    std::strncpy(rq.dev, argv[3], sizeof rq.dev - 1);
    kxnbd::Reply rep{};
    if (cmd == "status") {
        rq.op = kxnbd::OP_STATUS;
        int s = exchange(control, rq, rep);
        kxnbd::Status st{};
        // The reply code is tested before the status is read, so a refused request does not wait
        // for a body.
        if (s < 0 || rep.ret != 0 || !recv_all(s, &st, sizeof st))
            return 1;
        close(s);
        std::printf("size=%llu blksize=%llu flags=%llu read_only=%d socket=%d serving=%d pid=%d requests=%llu\n",
                    static_cast<unsigned long long>(st.size), static_cast<unsigned long long>(st.blksize),
                    static_cast<unsigned long long>(st.flags), st.read_only, st.has_socket, st.serving, st.server_pid,
                    static_cast<unsigned long long>(st.requests));
        return 0;
    }
    if (cmd == "disconnect") {
        // The disconnect goes first and the socket is cleared after it, each over its own
        // connection. If the first exchange fails, the second is not tried.
        for (unsigned long c : {NBD_DISCONNECT, NBD_CLEAR_SOCK}) {
            rq.op = kxnbd::OP_IOCTL;
            rq.cmd = c;
            int s = exchange(control, rq, rep);
            if (s < 0)
                return 1;
            close(s);
        }
        return 0;
    }
    if (cmd == "read" && argc >= 5) {
        rq.op = kxnbd::OP_READ_SEQ;
        // For this operation the offset field carries the total number of bytes, length the size
        // of one request and nbd_type the number in flight. By default 1048576 bytes are read as 8
        // requests of 131072, up to 4 at a time.
        rq.offset = std::strtoull(argv[4], nullptr, 10);
        rq.length = argc > 5 ? static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10)) : 131072;
        rq.nbd_type = argc > 6 ? static_cast<uint32_t>(std::strtoul(argv[6], nullptr, 10)) : 4;
        int s = exchange(control, rq, rep);
        kxnbd::ReadSeqResult res{};
        if (s < 0 || rep.ret != 0 || !recv_all(s, &res, sizeof res)) {
            std::fprintf(stderr, "kxnbd-ctl: read failed\n");
            return 1;
        }
        close(s);
        double sec = static_cast<double>(res.nanoseconds) / 1e9;
        // For 268435456 bytes in 2000000000 nanoseconds this prints "268435456 2.000 128.0".
        std::printf("%llu %.3f %.1f\n", static_cast<unsigned long long>(res.bytes), sec,
                    static_cast<double>(res.bytes) / (1 << 20) / sec);
        return 0;
    }
    // Unknown commands end here, and so does a read without BYTES. The exit code is 2, while
    // failed requests give 1.
    return usage();
}
