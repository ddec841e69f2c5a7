/*
 * Captures syslog datagrams, builds request packets and runs a kxvdisk process for the tests. A
 * Service prepares the devices, then the log socket, then the configuration file; start() launches
 * the program and waits until it answers a list request. The packet builders return byte vectors
 * that request() and request_stream() send over a new connection for each call. Log lines arrive
 * on a background thread while tests search them, so a mutex guards the list. The remaining
 * helpers look into /proc for child processes and open descriptors, and start a core server whose
 * credentials match a mount request.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kxvdtest {

// ---- syslog ------------------------------------------------------------------------
SyslogCapture::SyslogCapture() {
    // bind needs the name to be free, so an existing /dev/log is removed first.
    unlink("/dev/log");
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, "/dev/log");
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        throw std::runtime_error("cannot bind /dev/log");
    // Sending to a socket file needs write permission on it, and the umask may have removed that
    // at bind time.
    chmod("/dev/log", 0666);
    if (pipe2(stop_, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    // Started last, because run() uses fd_ and stop_ without a lock and needs both set.
    thread_ = std::thread([this] { run(); });
}

// The byte in the pipe wakes the thread from a poll that has no timeout. The descriptors are
// closed after the join; otherwise the thread could poll numbers that are closed or already
// reused.
SyslogCapture::~SyslogCapture() {
    (void)!write(stop_[1], "x", 1);
    thread_.join();
    close(fd_);
    close(stop_[0]);
    close(stop_[1]);
    unlink("/dev/log");
}

void SyslogCapture::run() {
    char buf[8192];
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0)
            continue;
        // The log socket goes before the stop pipe, and the continue below polls again. With three
        // datagrams queued and the stop byte written, three passes store the lines and the fourth
        // returns, so messages sent before the stop are kept.
        if (p[0].revents & POLLIN) {
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                std::lock_guard<std::mutex> g(mu_);
                lines_.emplace_back(buf, static_cast<size_t>(n));
            }
            continue;
        }
        if (p[1].revents)
            return;
    }
}

// Returns a copy, so callers can walk the lines without the lock while run() adds more.
std::vector<std::string> SyslogCapture::lines() const {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
}

bool SyslogCapture::contains(const std::string &text) const { return count(text) > 0; }

// Counts matching lines, not occurrences: a line holding the text twice adds one.
size_t SyslogCapture::count(const std::string &text) const {
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    for (auto &l : lines_)
        if (l.find(text) != std::string::npos)
            ++n;
    return n;
}

// Takes no lock itself: contains() locks mu_ for each check, and holding it here would deadlock
// and keep run() from adding the awaited line.
bool SyslogCapture::wait_for(const std::string &text, std::chrono::milliseconds timeout) const {
    return kxtest::wait_for([&] { return contains(text); }, timeout);
}

std::string SyslogCapture::dump() const {
    std::string s;
    for (auto &l : lines())
        s += l + "\n";
    return s;
}

// ---- packets ------------------------------------------------------------------------
std::string str(const string_value &v) { return v.length ? std::string(v.data, v.length) : std::string(); }

// The bytes are parsed only when ok is set, as a failed read can leave an incomplete packet.
std::string Reply::error_message() const { return ok ? str(get_error_message(bytes.data())) : ""; }
std::string Reply::mount_device() const { return ok ? str(get_mount_pair(bytes.data()).device) : ""; }

// Address and port go in network byte order, while MountArgs holds the port in host order. The
// buffer starts at the largest packet size and is cut to the length the builder reports; 0 from it
// raises an exception.
std::vector<uint8_t> mount_packet(const MountArgs &a) {
    mount_request r{};
    r.core_address = inet_addr("127.0.0.1");
    r.core_port = htons(a.port);
    r.epoch = a.epoch;
    r.start_epoch = a.start_epoch;
    r.flags = a.flags;
    set_string_value(&r.image_file, a.image.c_str());
    set_string_value(&r.mount_point, a.mount_point.c_str());
    set_string_value(&r.provider, "ntlm");
    set_string_value(&r.domain, a.domain.c_str());
    set_string_value(&r.login, a.login.c_str());
    set_string_value(&r.password, a.password.c_str());
    std::vector<uint8_t> out(PACKET_MAX_SIZE);
    size_t n = create_mount_request(&r, out.data(), out.size());
    if (!n)
        throw std::runtime_error("mount request does not fit");
    out.resize(n);
    // The optional field is appended as four bytes in host byte order, and the total length in the
    // first eight bytes is rewritten to include it: a packet of 200 bytes becomes 204 and says so.
    if (a.max_block_size) {
        uint32_t v = a.max_block_size;
        out.insert(out.end(), reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&v) + 4);
        uint64_t len = out.size();
        std::memcpy(out.data(), &len, 8);
    }
    return out;
}

// Any type other than PACKET_VOLUME_INFO_REQUEST builds a tevo header request; both share one
// request structure.
std::vector<uint8_t> mount_point_packet(uint16_t type, const std::string &mp) {
    mount_point_request r{};
    set_string_value(&r.mount_point, mp.c_str());
    std::vector<uint8_t> out(PACKET_MAX_SIZE);
    size_t n = type == PACKET_VOLUME_INFO_REQUEST ? create_volume_info_request(&r, out.data(), out.size())
                                                  : create_tevo_header_request(&r, out.data(), out.size());
    out.resize(n);
    return out;
}

std::vector<uint8_t> umount_packet(const std::string &mp) {
    umount_request r{};
    set_string_value(&r.pair.mount_point, mp.c_str());
    std::vector<uint8_t> out(PACKET_MAX_SIZE);
    out.resize(create_umount_request(&r, out.data(), out.size()));
    return out;
}

std::vector<uint8_t> list_packet() {
    list_request r{};
    // This request has no fields to fill in, so a buffer of header size is enough.
    std::vector<uint8_t> out(PACKET_HEADER_SIZE);
    out.resize(create_list_request(&r, out.data(), out.size()));
    return out;
}

std::vector<uint8_t> modified_blocks_packet(const std::string &mp, uint32_t count, bool restart) {
    modified_blocks_request r{};
    r.block_count = count;
    r.restart = restart ? 1 : 0;
    set_string_value(&r.mount_point, mp.c_str());
    std::vector<uint8_t> out(PACKET_MAX_SIZE);
    out.resize(create_modified_blocks_request(&r, out.data(), out.size()));
    return out;
}

// ---- service ------------------------------------------------------------------------
Service::Service(const ServiceOptions &o) : opt_(o), dir_("kxvd") {
    if (o.real_nbd.empty()) {
        nbd_ = std::make_unique<kxnbd::Standin>(o.devices, o.nbd_size_delay_ms);
    } else {
        dev_ = std::make_unique<kxtest::PrivateDev>();
        for (const std::string &n : o.real_nbd)
            dev_->copy_node("/dev/" + n);
    }
    // Comes after the private /dev, so that /dev/log is created there.
    log_ = std::make_unique<SyslogCapture>();
    sockets_ = dir_ / "sockets";
    config_ = dir_ / "kxvdisk.conf";
    std::ostringstream c;
    c << "daemon_mode = 0;\nverbose_mode = 0;\n"
      << "sockets_path = \"" << sockets_ << "\";\n"
      << "sockets_connect_timeout = " << o.connect_timeout << ";\n"
      << "nbd_wait_timeout = 3;\n"
      << "ignore_writes_to_readonly_mount = " << (o.ignore_writes ? "true" : "false") << ";\n"
      << "allow_copy_environment = true;\n"
      << o.extra_config << "\n"
      << o.settings_group << "\n";
    kxtest::write_file(config_, c.str());
}

// Runs before the members are destroyed, so the process ends while its directory, devices and log
// socket still exist.
Service::~Service() {
    if (child_ && child_->running())
        child_->stop(SIGTERM, std::chrono::seconds(20));
    child_.reset();
}

void Service::start(const std::vector<std::string> &extra_args) {
    std::vector<std::string> argv = {kxtest::bin("kxvdisk"), "-f", config_};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    kxtest::RunOptions ro;
    ro.env = env();
    child_ = std::make_unique<kxtest::Child>(argv, ro, dir_ / "kxvdisk.out");
    // The wait also ends when the process exits, so a failed start is reported at once instead of
    // after 15 seconds. That is why up alone does not prove success and running() is asked again
    // below.
    bool up = kxtest::wait_for(
        [&] {
            // The socket file appears at bind, before anything answers on it; a good list reply
            // shows that requests are served.
            if (kxtest::exists(extern_socket()) && list().ok)
                return true;
            return !child_->running();
        },
        std::chrono::seconds(15));
    if (!up || !child_->running())
        throw std::runtime_error("kxvdisk did not start:\n" + log_->dump());
}

// Does not add "-f" with the configuration as start() does; a caller that wants it passes it in
// args.
kxtest::RunResult Service::run_once(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {kxtest::bin("kxvdisk")};
    argv.insert(argv.end(), args.begin(), args.end());
    kxtest::RunOptions ro;
    ro.env = env();
    ro.timeout = std::chrono::seconds(30);
    return kxtest::run(argv, ro);
}

std::map<std::string, std::string> Service::env() const {
    return nbd_ ? nbd_->env() : std::map<std::string, std::string>{};
}

// Also -1 when nothing was started. child_ is kept, so pid() and running() can still be asked
// afterwards.
int Service::stop() {
    if (!child_)
        return -1;
    return child_->stop(SIGTERM, std::chrono::seconds(30));
}

// ok stays false when the connection, the send or the reply fails. The 60 seconds limit each wait
// for data, not the whole exchange.
Reply Service::request(const std::vector<uint8_t> &packet) {
    Reply r;
    int s = connect_unix(extern_socket());
    if (s < 0)
        return r;
    timeval tv{60, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (send(s, packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size())) {
        r.bytes.resize(PACKET_MAX_SIZE);
        size_t got = 0;
        r.ok = read_packet(s, r.bytes.data(), r.bytes.size(), &got) == PACKET_READ_OK;
        r.bytes.resize(got);
    }
    close(s);
    return r;
}

std::string Service::request_stream(const std::vector<uint8_t> &packet) {
    std::string out;
    int s = connect_unix(extern_socket());
    if (s < 0)
        return out;
    timeval tv{60, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (send(s, packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size())) {
        char buf[4096];
        // Ends at the peer's close, but equally on a timeout or error; the result is then whatever
        // had arrived.
        for (ssize_t n; (n = read(s, buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<size_t>(n));
    }
    close(s);
    return out;
}

std::vector<pid_t> Service::children(pid_t pid) {
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        // atoi gives 0 for names such as "self" or "..", which leaves just the process
        // directories.
        pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
        if (p <= 0)
            continue;
        std::ifstream f("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        std::getline(f, line);
        // The command name stands in parentheses and may itself contain spaces or ')', so the last
        // one is searched. From "42 (a) b) S 7" the rest is "S 7": state S, parent 7. A process
        // that has exited meanwhile gives an empty line and is skipped.
        auto close_paren = line.rfind(')');
        if (close_paren == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close_paren + 2));
        char state;
        pid_t ppid;
        if (rest >> state >> ppid && ppid == pid)
            out.push_back(p);
    }
    closedir(d);
    return out;
}

// Returns -1 when the directory cannot be opened, for example because the process is gone. For the
// calling process the count includes the descriptor opendir itself uses.
int Service::open_fds(pid_t pid) {
    int n = 0;
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d)
        return -1;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n;
}

// The port in the mount arguments is not used here; callers read it from the started server and
// put it into their request.
std::unique_ptr<corestandin::Server> start_core(const std::string &image, const std::string &workdir,
                                                const std::vector<std::string> &extra, const MountArgs &a) {
    corestandin::Options o;
    o.image = image;
    o.password = a.password;
    o.login = a.login;
    o.domain = a.domain;
    o.extra = extra;
    return std::make_unique<corestandin::Server>(o, workdir);
}

} // namespace kxvdtest
