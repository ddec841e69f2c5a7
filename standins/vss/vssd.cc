// Stand-in daemon for the snapshot module: holds the module's state for every
// attached device and answers the control-device requests the interposer forwards.
//
//   vssd --socket PATH --state-dir DIR [--pidfile FILE] [--foreground]
//
// Settings from the environment (all optional):
//   VSS_LIST_EAGAIN=N      the next N sized list calls answer EAGAIN
//   VSS_REQUIRE_STORES=1   snapshots need mapped change-log and data stores (706/707)
//   VSS_BLANK_SNAPSHOT=1   snapshot devices come up empty (no file-system signature)
//   VSS_CHLOG_REPEAT=1     the change log ignores the start position (a faulty module)
#include "vssd.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <getopt.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vssd {

std::string g_state_dir;
int g_list_eagain = 0;
bool g_require_stores = false;
bool g_blank_snapshot = false;
bool g_chlog_repeat = false;

void logf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "vssd: ");
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

} // namespace vssd

using namespace vssd;

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

struct Options {
    std::string sock, pidfile;
    bool foreground = false;
};

bool parse_options(int argc, char **argv, Options &o) {
    static const option opts[] = {{"socket", required_argument, nullptr, 's'},
                                  {"state-dir", required_argument, nullptr, 'd'},
                                  {"pidfile", required_argument, nullptr, 'p'},
                                  {"foreground", no_argument, nullptr, 'f'},
                                  {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "s:d:p:f", opts, nullptr)) != -1;) {
        switch (c) {
        case 's': o.sock = optarg; break;
        case 'd': g_state_dir = optarg; break;
        case 'p': o.pidfile = optarg; break;
        case 'f': o.foreground = true; break;
        default: return false;
        }
    }
    return true;
}

void read_environment() {
    if (const char *e = getenv("VSS_LIST_EAGAIN"))
        g_list_eagain = atoi(e);
    if (const char *e = getenv("VSS_REQUIRE_STORES"))
        g_require_stores = atoi(e) != 0;
    if (const char *e = getenv("VSS_BLANK_SNAPSHOT"))
        g_blank_snapshot = atoi(e) != 0;
    if (const char *e = getenv("VSS_CHLOG_REPEAT"))
        g_chlog_repeat = atoi(e) != 0;
}

// Listens under the temporary name TMP; renamed to its own name once the daemon
// is ready, the socket appears only when it is served. Returns it, or -1.
int listen_hidden(const std::string &sock, const std::string &tmp) {
    int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (lfd < 0 || sock.size() >= sizeof addr.sun_path || tmp.size() >= sizeof addr.sun_path) {
        fprintf(stderr, "vssd: bad socket path %s\n", sock.c_str());
        return -1;
    }
    unlink(tmp.c_str());
    strcpy(addr.sun_path, tmp.c_str());
    if (bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(lfd, 64) != 0) {
        fprintf(stderr, "vssd: cannot listen on %s: %s\n", tmp.c_str(), strerror(errno));
        return -1;
    }
    return lfd;
}

// Goes to the background; run by a test, stays and goes when the test goes,
// even when it is killed. False when the process is to end now.
bool detach(bool foreground) {
    if (!foreground)
        return daemon(1, 1) == 0;
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    return getppid() == parent;
}

void write_pidfile(const std::string &pidfile) {
    if (pidfile.empty())
        return;
    if (FILE *f = fopen(pidfile.c_str(), "we")) {
        fprintf(f, "%d\n", int(getpid()));
        fclose(f);
    }
}

void catch_signals() {
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// Serves the connections of LFD, one message at a time, until a stop signal.
void serve_connections(int lfd) {
    std::vector<pollfd> fds{{lfd, POLLIN, 0}};
    while (!g_stop) {
        int n = poll(fds.data(), fds.size(), 500);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (size_t i = fds.size(); i-- > 1;) {
            if (!fds[i].revents)
                continue;
            if ((fds[i].revents & (POLLIN)) && serve(fds[i].fd))
                continue;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
                close(fds[i].fd);
                fds.erase(fds.begin() + long(i));
            }
        }
        if (fds[0].revents & POLLIN) {
            int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0)
                fds.push_back({c, POLLIN, 0});
        }
    }
    for (size_t i = 1; i < fds.size(); i++)
        close(fds[i].fd);
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse_options(argc, argv, o))
        return 2;
    if (o.sock.empty() || g_state_dir.empty()) {
        fprintf(stderr, "usage: vssd --socket PATH --state-dir DIR [--pidfile FILE] [--foreground]\n");
        return 2;
    }
    read_environment();
    mkdir(g_state_dir.c_str(), 0700);

    const std::string tmp = o.sock + ".new";
    int lfd = listen_hidden(o.sock, tmp);
    if (lfd < 0)
        return 1;
    if (!detach(o.foreground))
        return o.foreground ? 0 : 1;
    write_pidfile(o.pidfile);
    catch_signals();
    if (rename(tmp.c_str(), o.sock.c_str()) != 0) {
        fprintf(stderr, "vssd: cannot publish %s: %s\n", o.sock.c_str(), strerror(errno));
        return 1;
    }

    serve_connections(lfd);
    unlink(o.sock.c_str());
    close(lfd);
    g_devices.clear(); // releases snapshot loop devices and copies
    if (!o.pidfile.empty())
        unlink(o.pidfile.c_str());
    return 0;
}
