// kxvdctl against a fake dispatcher on the external socket of a private
// sockets directory: request bytes, logged lines, exit statuses.
#include <kxtest/kxtest.h>
#include <kxvdisk/packet.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Exit statuses as the shell sees them (the kernel keeps the low 8 bits).
constexpr int kCannotCreate = 8449 & 0xFF, kBadOption = 8450 & 0xFF, kUnknownCommand = 8453 & 0xFF;

// Copies the bytes because OFF need not be aligned for T. The value is in the machine's byte
// order, and the caller must have checked that S reaches OFF plus the size of T.
template <typename T> T at(const std::string &s, size_t off) {
    T v;
    std::memcpy(&v, s.data() + off, sizeof v);
    return v;
}

string_value sv(const char *s) {
    string_value v;
    set_string_value(&v, s);
    return v;
}

// Accepts one connection, keeps the request and answers with REPLY (raw
// bytes; empty = close without writing).
class FakeDispatcher {
public:
    // The socket is listening once the constructor returns, so a client started afterwards can
    // connect even before the serving thread is ready to accept.
    explicit FakeDispatcher(const std::string &dir) {
        path_ = dir + "/=kxvdisk=dispatcher=extern";
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // A copy of at most size - 1 characters into a zeroed structure leaves the path
        // terminated.
        std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
        bound_ = bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd_, 10) == 0;
        EXPECT_TRUE(bound_) << path_;
    }
    // The thread uses fd_ and the members, so it has to end before anything is closed or
    // destroyed. Removing the socket file lets a later fake bind the same path, as the loops over
    // cases do. A fake that failed to bind must not remove a file it did not create.
    ~FakeDispatcher() {
        if (thread_.joinable())
            thread_.join();
        close(fd_);
        if (bound_)
            unlink(path_.c_str());
    }
    // Serves one connection in the background.
    void serve(std::string reply, bool hold = false) {
        // Without a bound socket no client could arrive; the failure is already recorded by the
        // constructor.
        if (!bound_)
            return;
        // REPLY is captured by value because the thread outlives this call.
        thread_ = std::thread([this, reply, hold] {
            pollfd p{fd_, POLLIN, 0};
            // The 20 second limit lets the thread end when the client does not connect; otherwise
            // the join in the destructor would hang the test run.
            if (poll(&p, 1, 20000) != 1)
                return;
            int c = accept(fd_, nullptr, nullptr);
            connections_++;
            uint8_t buf[PACKET_MAX_SIZE];
            size_t got = 0;
            // Reads the whole request before answering. A request that is cut short still leaves
            // the bytes that arrived in request_, through GOT.
            read_packet(c, buf, sizeof buf, &got);
            request_.assign(reinterpret_cast<char *>(buf), got);
            // Set after request_ is complete. received() can be polled from the test thread while
            // this one still runs, which is why the flag is atomic.
            received_ = true;
            if (hold) {
                // Wait for the client to give up.
                char x;
                // Blocks until the client closes its end, so the client is kept waiting for a
                // reply until a signal stops it.
                while (read(c, &x, 1) > 0) {
                }
            }
            // MSG_NOSIGNAL keeps a client that has already gone from killing the test process with
            // SIGPIPE; the send simply fails.
            if (!reply.empty())
                send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            close(c);
        });
    }
    void join() {
        if (thread_.joinable())
            thread_.join();
    }
    // Joins first, since request_ is written by the serving thread without a lock. The reference
    // is valid as long as this fake lives.
    const std::string &request() {
        join();
        return request_;
    }
    bool received() const { return received_; }   // without waiting for the reply
    // Joins for the same reason as request(), so the count is final. One call of serve accepts at
    // most one connection.
    int connections() {
        join();
        return connections_;
    }

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
    std::thread thread_;
    std::string request_;
    std::atomic<int> connections_{0};
    std::atomic<bool> received_{false};
};

// Tests pass the create call as LEN and its buffer as P in the same argument list. That works in
// either evaluation order, because P is just an address and the bytes are read in this body. A
// create call that fails returns 0 and gives an empty string, which serve treats as closing
// without a reply.
std::string packet(size_t len, const uint8_t *p) { return std::string(reinterpret_cast<const char *>(p), len); }

// A test usually builds reply bytes, hands them to a FakeDispatcher, writes a configuration and
// runs the real kxvdctl binary to its end. It then checks the captured log lines and the request
// the fake kept. Replies must be handed to serve before the client is started, because run returns
// after the client has finished.
class KxvdctlTest : public ::testing::Test {
protected:
    void SetUp() override { sockets_ = dir_.path(); }

    // Writes a configuration with the given command groups (libconfig text).
    std::string config(const std::string &commands, const std::string &settings = "",
                       bool top_level_path = true) {
        std::string c;
        if (top_level_path)
            c += "sockets_path = \"" + sockets_ + "\";\n";
        // Builds the default section, which kxvdctl uses when -s is not given. The settings group
        // is written even when empty, because commands_init refuses a section without one.
        c += "default = {\n  settings = { " + settings + " };\n  commands = {\n" + commands + "\n  };\n};\n";
        // The file name is fixed, so a second call in the same test replaces the first
        // configuration.
        std::string path = dir_ / "kxvdctl.conf";
        kxtest::write_file(path, c);
        return path;
    }

    kxtest::RunResult run(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {kxtest::bin("kxvdctl")};
        argv.insert(argv.end(), args.begin(), args.end());
        kxtest::RunOptions o;
        // Longer than the 20 seconds the fake waits for a connection, and it ends a client that
        // hangs.
        o.timeout = std::chrono::seconds(30);
        return kxtest::run(argv, o);
    }

    kxtest::RunResult run_command(const std::string &cmd, const std::string &conf) {
        return run({"-f", conf, "-c", cmd});
    }

    // Matches a complete message: the leading "]: " anchors the start after the process id and the
    // newline anchors the end. A count of 2 is thus not mistaken for 20, and a message with extra
    // text behind it does not match.
    static bool logged(const kxtest::RunResult &r, const std::string &text) {
        // Lines on standard error read "kxvdctl[PID]: TEXT".
        std::string needle = "]: " + text + "\n";
        return r.err.find(needle) != std::string::npos;
    }

    kxtest::TempDir dir_;
    std::string sockets_;
};

// Holds the eleven parameters cmd_mount asks for. The epoch does not fit in 32 bits and flags does
// not fit in 16, so both width rules are exercised; provider is empty but present, which is
// allowed.
const char *kMountGroup = R"(
    mount = { core_host = "10.20.30.40"; core_port = 9012; epoch = 5000000001L; start_epoch = 7L;
              flags = 65541; image_file = "recovery.img"; mount_point = "/mnt/rp"; provider = "";
              domain = "CORP"; login = "backup"; password = "Sup3r-Secret"; };
)";

// Follows one mount in both directions: the request is compared with fixed offsets, the reply
// through the lines it causes.
TEST_F(KxvdctlTest, MountRequestBytesAndReply) {
    FakeDispatcher d(sockets_);
    mount_response mr{};
    mr.pair = {sv("/mnt/rp"), sv("/dev/nbd3")};
    uint8_t out[PACKET_MAX_SIZE];
    size_t n = create_mount_response(&mr, out, sizeof out);
    // PACKET makes its own copy of OUT, so the buffer could be reused while the thread is serving.
    d.serve(packet(n, out));
    auto r = run_command("mount", config(kMountGroup));
    EXPECT_EQ(r.status, 0) << r.err;

    const std::string &q = d.request();
    // The fixed part is 34 bytes and each string adds a four-byte length: 34 + 16 + 11 + 4 + 8 +
    // 10 + 16 = 99. The empty provider contributes its length field and nothing else. This has to
    // be an ASSERT, as the reads below rely on the size.
    ASSERT_EQ(q.size(), 34u + (4 + 12) + (4 + 7) + 4 + (4 + 4) + (4 + 6) + (4 + 12));   // no block size field
    EXPECT_EQ(at<uint64_t>(q, 0), q.size());
    EXPECT_EQ(at<uint16_t>(q, 8), PACKET_MOUNT_REQUEST);
    // The port 9012 is 0x2334, and both address and port are expected in network byte order,
    // whatever the machine.
    const uint8_t addr[] = {10, 20, 30, 40}, port[] = {0x23, 0x34};
    EXPECT_EQ(std::memcmp(q.data() + 10, addr, 4), 0);
    EXPECT_EQ(std::memcmp(q.data() + 14, port, 2), 0);
    // 5000000001 is larger than 2^32, so a field cut to 32 bits would fail here.
    EXPECT_EQ(at<uint64_t>(q, 16), 5000000001ull);
    EXPECT_EQ(at<uint64_t>(q, 24), 7ull);
    EXPECT_EQ(at<uint16_t>(q, 32), 5);   // low 16 bits of 65541
    EXPECT_EQ(std::string(get_image_file(q.data()).data, 12), "recovery.img");
    EXPECT_EQ(std::string(get_mount_point(q.data()).data, 7), "/mnt/rp");
    EXPECT_EQ(get_provider(q.data()).length, 0u);
    EXPECT_EQ(std::string(get_domain(q.data()).data, 4), "CORP");
    EXPECT_EQ(std::string(get_login(q.data()).data, 6), "backup");
    EXPECT_EQ(std::string(get_password(q.data()).data, 12), "Sup3r-Secret");

    EXPECT_TRUE(logged(r, "<info> executing command mount...")) << r.err;
    EXPECT_TRUE(logged(r, "<info> >>> commands.mount.core h/p...: 10.20.30.40/9012"));
    EXPECT_TRUE(logged(r, "<info> >>> commands.mount.epoch......: 5000000001"));
    EXPECT_TRUE(logged(r, "<info> >>> commands.mount.start_epoch: 7"));
    // The log shows the value as configured, while the packet checked above holds 5.
    EXPECT_TRUE(logged(r, "<info> >>> commands.mount.flags......: 65541"));
    EXPECT_TRUE(logged(r, "<info> >>> commands.mount.image_file.: recovery.img"));
    EXPECT_TRUE(logged(r, "<info> >>> commands.mount.mount_point: /mnt/rp"));
    EXPECT_TRUE(logged(r, "<info> >>> commands.mount.provider...: n/a"));
    EXPECT_TRUE(logged(r, "<info> >>> commands.mount.domain.....: CORP"));
    EXPECT_TRUE(logged(r, "<info> >>> commands.mount.login......: backup"));
    EXPECT_TRUE(logged(r, "<info> >>> mount point=/mnt/rp"));
    EXPECT_TRUE(logged(r, "<info> >>> device name=/dev/nbd3"));
    EXPECT_TRUE(logged(r, "<info> application terminated"));
    // The password may travel in the request but must not appear in any output of the program.
    EXPECT_EQ(r.err.find("Sup3r-Secret"), std::string::npos);
}

// A parameter that is absent, of another type or too wide must be reported by name, and the
// command must give up without sending. The program still exits with 0, since it did run the
// command.
TEST_F(KxvdctlTest, MissingParameterEndsTheCommandBeforeConnecting) {
    struct Case {
        const char *group;
        const char *message;
    } cases[] = {
        {R"(mount = { core_port = 1; };)", "<error> unable to find parameter core_host"},
        {R"(mount = { core_host = "1.2.3.4"; core_port = 1; epoch = 1; start_epoch = 1; flags = 0;
                      image_file = "i"; mount_point = "/m"; domain = "d"; login = "l"; password = "p"; };)",
         "<error> unable to find parameter provider"},
        {R"(mount = { core_host = "1.2.3.4"; core_port = 1; epoch = 1; start_epoch = 1; flags = 0;
                      image_file = "i"; mount_point = "/m"; provider = ""; domain = "d"; login = "l"; };)",
         "<error> unable to find parameter password"},
        {R"(modifiedblocks = { mount_point = "/m"; restart = 1; };)", "<error> unable to find parameter count"},
        {R"(modifiedblocks = { mount_point = "/m"; count = 1; };)", "<error> unable to find parameter restart"},
        {R"(umount = { };)", "<error> unable to find parameter mount_point"},
        // A value of the wrong type is no value.
        {R"(mount = { core_host = "1.2.3.4"; core_port = true; };)", "<error> unable to find parameter core_port"},
        {R"(mount = { core_host = "1.2.3.4"; core_port = 1; epoch = "1"; };)",
         "<error> unable to find parameter epoch"},
        {R"(modifiedblocks = { mount_point = "/m"; count = 5000000000L; restart = 1; };)",
         "<error> unable to find parameter count"},
        {R"(modifiedblocks = { mount_point = "/m"; count = 1; restart = "yes"; };)",
         "<error> unable to find parameter restart"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        // The socket is there, but serve is not called. A client that connected in spite of the
        // missing parameter would get no answer.
        FakeDispatcher d(sockets_);
        std::string g = c.group;
        // Takes the command name from the text before the first space, so "umount = { };" runs
        // umount. A new case must keep that space.
        std::string cmd = g.substr(0, g.find(' '));
        auto r = run_command(cmd, config(g));
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(logged(r, c.message)) << r.err;
        // This message follows a failed exchange, so its absence shows that the command ended
        // before one was tried.
        EXPECT_EQ(r.err.find("unable to interchange"), std::string::npos);
    }
}

TEST_F(KxvdctlTest, UmountRequestAndReply) {
    const std::string group = R"(umount = { mount_point = "/mnt/rp"; };)";
    uint8_t out[PACKET_MAX_SIZE];
    {
        FakeDispatcher d(sockets_);
        umount_response u{};
        u.message = sv("OK");
        d.serve(packet(create_umount_response(&u, out, sizeof out), out));
        auto r = run_command("umount", config(group));
        EXPECT_EQ(r.status, 0);
        const std::string &q = d.request();
        // 10 header bytes, 4 + 7 for /mnt/rp and 4 for the length of the empty device: 25 in all.
        ASSERT_EQ(q.size(), 10u + 4 + 7 + 4);
        EXPECT_EQ(at<uint16_t>(q, 8), PACKET_UMOUNT_REQUEST);
        mount_pair p = get_umount_pair(q.data());
        EXPECT_EQ(std::string(p.mount_point.data, p.mount_point.length), "/mnt/rp");
        EXPECT_EQ(p.device.length, 0u);
        EXPECT_TRUE(logged(r, "<info> executing command umount..."));
        EXPECT_TRUE(logged(r, "<info> commands.umount.mount_point....: /mnt/rp"));
        EXPECT_TRUE(logged(r, "<info> >>> umount result=OK")) << r.err;
    }
}

TEST_F(KxvdctlTest, ListRequestAndReplies) {
    const std::string group = "list = { };";
    uint8_t out[PACKET_MAX_SIZE];
    {
        FakeDispatcher d(sockets_);
        // A zeroed response has a count of 0, the reply of a service with nothing mounted.
        list_response l{};
        d.serve(packet(create_list_response(&l, out, sizeof out), out));
        auto r = run_command("list", config(group));
        EXPECT_EQ(r.status, 0);
        // The list request has no fields, so the header is the whole packet and its length field
        // says 10.
        EXPECT_EQ(d.request().size(), 10u);
        EXPECT_EQ(at<uint64_t>(d.request(), 0), 10u);
        EXPECT_EQ(at<uint16_t>(d.request(), 8), PACKET_LIST_REQUEST);
        EXPECT_TRUE(logged(r, "<info> executing command mounts list..."));
        EXPECT_TRUE(logged(r, "<info> >>> mounted items count=0")) << r.err;
        // With no entries, no item line may follow the count.
        EXPECT_EQ(r.err.find(">>> mount point"), std::string::npos);
    }
    {
        FakeDispatcher d(sockets_);
        // The device numbers run against the list order, so the checks below fail if the client
        // sorts the entries or numbers them by device instead of by position.
        mount_pair e[2] = {{sv("/mnt/a"), sv("/dev/nbd1")}, {sv("/mnt/b"), sv("/dev/nbd0")}};
        list_response l{};
        l.count = 2;
        l.entries = e;
        d.serve(packet(create_list_response(&l, out, sizeof out), out));
        auto r = run_command("list", config(group));
        EXPECT_TRUE(logged(r, "<info> >>> mounted items count=2")) << r.err;
        EXPECT_TRUE(logged(r, "<info> >>> mount point0=/mnt/a"));
        EXPECT_TRUE(logged(r, "<info> >>> device name0=/dev/nbd1"));
        EXPECT_TRUE(logged(r, "<info> >>> mount point1=/mnt/b"));
        EXPECT_TRUE(logged(r, "<info> >>> device name1=/dev/nbd0"));
    }
}

TEST_F(KxvdctlTest, TevoHeaderRequestAndReply) {
    const std::string group = R"(tevoheader = { mount_point = "/mnt/t"; };)";
    uint8_t out[PACKET_MAX_SIZE];
    {
        FakeDispatcher d(sockets_);
        tevo_header_response t{};
        // 10 GiB, which is more than 32 bits can hold; a size truncated on its way to the log
        // would show.
        t.size = 10737418240ull;
        d.serve(packet(create_tevo_header_response(&t, out, sizeof out), out));
        auto r = run_command("tevoheader", config(group));
        EXPECT_EQ(r.status, 0);
        const std::string &q = d.request();
        // The mount point is the single field: 10 + 4 + 6 = 20 bytes.
        ASSERT_EQ(q.size(), 10u + 4 + 6);
        EXPECT_EQ(at<uint16_t>(q, 8), PACKET_TEVO_HEADER_REQUEST);
        EXPECT_EQ(std::string(get_mount_point_thr(q.data()).data, 6), "/mnt/t");
        EXPECT_TRUE(logged(r, "<info> executing command tevoheader..."));
        EXPECT_TRUE(logged(r, "<info> commands.tevo_header.mount_point....: /mnt/t"));
        EXPECT_TRUE(logged(r, "<info> >>> tevo header result=10737418240")) << r.err;
    }
}

TEST_F(KxvdctlTest, VolumeInfoRequestAndReply) {
    const std::string group = R"(volumeinfo = { mount_point = "/mnt/v"; };)";
    uint8_t out[PACKET_MAX_SIZE];
    {
        FakeDispatcher d(sockets_);
        volume_info_response v{};
        // The numbers 11, 12 and 13 differ so that two swapped fields would be noticed.
        v.epoch = 11;
        v.start_epoch = 12;
        // The raw numbers noted here hold on a little-endian machine: the bytes 127, 0, 0, 1 read
        // as 127 + 1 * 2^24 = 16777343, and 23 34 in hex reads as 0x3423 = 13347. The client
        // prints them without conversion.
        v.core_address = inet_addr("127.0.0.1");   // 16777343 as a raw number
        v.core_port = htons(9012);                  // 13347 as a raw number
        v.flags = 13;
        v.constant = 1;
        v.mount_point = sv("/mnt/v");
        v.image_file = sv("vol.img");
        d.serve(packet(create_volume_info_response(&v, out, sizeof out), out));
        auto r = run_command("volumeinfo", config(group));
        EXPECT_EQ(r.status, 0);
        const std::string &q = d.request();
        EXPECT_EQ(at<uint16_t>(q, 8), PACKET_VOLUME_INFO_REQUEST);
        EXPECT_EQ(q.size(), 10u + 4 + 6);
        EXPECT_TRUE(logged(r, "<info> executing command volumeinfo..."));
        EXPECT_TRUE(logged(r, "<info> commands.volumeinfo.mount_point....: /mnt/v"));
        EXPECT_TRUE(logged(r, "<info> Received volume info")) << r.err;
        EXPECT_TRUE(logged(r, "<info> >>> volume info: mount point...: /mnt/v"));
        EXPECT_TRUE(logged(r, "<info> >>> volume info: image file....: vol.img"));
        EXPECT_TRUE(logged(r, "<info> >>> volume info: core ip.......: 16777343"));
        EXPECT_TRUE(logged(r, "<info> >>> volume info: core port.....: 13347"));
        EXPECT_TRUE(logged(r, "<info> >>> volume info: epoch.........: 11"));
        EXPECT_TRUE(logged(r, "<info> >>> volume info: start epoch...: 12"));
        EXPECT_TRUE(logged(r, "<info> >>> volume info: flags.........: 13"));
    }
}

// Every command with one reply: an error reply is logged with its message, a
// reply of another type as unknown, and nothing more is printed of it.
TEST_F(KxvdctlTest, ErrorAndUnknownReplies) {
    // Counts occurrences in the whole output, moving on by one character after each hit.
    auto count = [](const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    auto error_reply = [](uint32_t code, const char *message) {
        error_response e{};
        e.code = code;
        e.message = sv(message);
        uint8_t out[PACKET_MAX_SIZE];
        // OUT is local to the lambda, which is fine because the returned string holds a copy of
        // the bytes.
        return packet(create_error_response(&e, out, sizeof out), out);
    };
    uint8_t out[PACKET_MAX_SIZE];
    umount_response u{};
    u.message = sv("OK");
    // These are well-formed packets of types that other commands expect. They show that the client
    // goes by the type and does not read a foreign reply as its own.
    const std::string umount_reply = packet(create_umount_response(&u, out, sizeof out), out);
    list_response l{};
    const std::string list_reply = packet(create_list_response(&l, out, sizeof out), out);
    shutdown_response sd{};
    const std::string shutdown_reply = packet(create_shutdown_response(&sd, out, sizeof out), out);
    // The commands that read a packet as their reply are listed here. modifiedblocks is absent
    // because its answer is a raw stream without a type.
    const struct Case {
        const char *command;
        std::string group;
        std::string error;      // an error reply
        const char *error_line; // and what it logs
        std::string other;      // a reply of another type
        const char *other_line; // and what it logs
    } cases[] = {
        {"mount", kMountGroup, error_reply(ERR_ALL_WORKERS_BUSY, "dispatcher: all translator workers are busy"),
         "<error> unable to mount target /mnt/rp: dispatcher: all translator workers are busy", umount_reply,
         "<error> unknown response for mount point: /mnt/rp"},
        {"umount", R"(umount = { mount_point = "/mnt/rp"; };)",
         error_reply(ERR_MOUNT_POINT_NOT_FOUND, "dispatcher: mount point doesn't exists"),
         "<error> unable to umount target /mnt/rp: dispatcher: mount point doesn't exists", list_reply,
         "<error> unknown response for umount point: /mnt/rp"},
        {"list", "list = { };", error_reply(ERR_UNKNOWN_REQUEST, "dispatcher: unknown request received"),
         "<error> unable to execute list request: dispatcher: unknown request received", shutdown_reply,
         "<error> unknown response for list request"},
        {"tevoheader", R"(tevoheader = { mount_point = "/mnt/t"; };)",
         error_reply(ERR_MOUNT_POINT_NOT_FOUND, "dispatcher: mount point doesn't exist"),
         "<error> unable to execute tevo header request: dispatcher: mount point doesn't exist", umount_reply,
         "<error> unknown response for tevo header request"},
        {"volumeinfo", R"(volumeinfo = { mount_point = "/mnt/v"; };)",
         error_reply(ERR_MOUNT_POINT_NOT_FOUND, "dispatcher: mount point doesn't exists"),
         "<error> unable to execute volume info request: dispatcher: mount point doesn't exists", list_reply,
         "<error> unknown response for volume info request"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        // Two runs per command, first the error reply and then the foreign one, each with a fake
        // of its own.
        for (bool error : {true, false}) {
            FakeDispatcher d(sockets_);
            d.serve(error ? c.error : c.other);
            auto r = run_command(c.command, config(c.group));
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(logged(r, error ? c.error_line : c.other_line)) << r.err;
            // Lines with reply fields start with ">>> " but lack "commands.", so the two counts
            // agree when no field was printed. mount logs nine parameter lines, giving 9 and 9; a
            // printed mount reply would add two and give 11 and 9. The other commands give 0 and
            // 0.
            EXPECT_EQ(count(r.err, ">>> "), count(r.err, ">>> commands.")) << r.err; // no reply fields
            EXPECT_EQ(r.err.find("Sup3r-Secret"), std::string::npos);
        }
    }
    // The error text's length is logged by mount alone, as it always was.
    FakeDispatcher d(sockets_);
    // The message in this reply, "dispatcher: all translator workers are busy", is 43 characters
    // long.
    d.serve(cases[0].error);
    EXPECT_TRUE(logged(run_command("mount", config(kMountGroup)), "<debug> error_str.len = 43"));
}

TEST_F(KxvdctlTest, ModifiedBlocksStream) {
    const std::string group = R"(modifiedblocks = { mount_point = "/mnt/m"; count = 300; restart = 5; };)";
    {
        FakeDispatcher d(sockets_);
        // The reply has no packet header: a four-byte count is followed by 300 records of 16
        // bytes. The filler value is arbitrary, as the client counts the data without looking at
        // it.
        std::string reply(4 + 300 * 16, '\x5a');
        uint32_t n = 300;
        std::memcpy(reply.data(), &n, 4);
        d.serve(reply);
        auto r = run_command("modifiedblocks", config(group));
        EXPECT_EQ(r.status, 0);
        const std::string &q = d.request();
        // The fixed part is 15 bytes: header 10, count 4, restart 1. The mount point adds 4 + 6,
        // so the request has 25 bytes.
        ASSERT_EQ(q.size(), 15u + 4 + 6);
        EXPECT_EQ(at<uint16_t>(q, 8), PACKET_MODIFIED_BLOCKS_REQUEST);
        EXPECT_EQ(at<uint32_t>(q, 10), 300u);
        EXPECT_EQ(q[14], 1);   // non-zero restart is sent as 1
        EXPECT_EQ(std::string(get_mount_point_mbr(q.data()).data, 6), "/mnt/m");
        EXPECT_TRUE(logged(r, "<info> executing command modifiedblocks..."));
        EXPECT_TRUE(logged(r, "<info> commands.modifiedblocks.mount_point....: /mnt/m"));
        EXPECT_TRUE(logged(r, "<info> commands.modifiedblocks.count..........: 300"));
        EXPECT_TRUE(logged(r, "<info> commands.modifiedblocks.restart........: true"));
        EXPECT_TRUE(logged(r, "<info> received 300 blocks to read from kxvdisk")) << r.err;
        // 300 * 16 = 4800 bytes do not fit the client's 4096-byte buffer, so at least two reads
        // are needed. How the stream is divided may vary, hence the test looks for the final total
        // and not for the size of each piece.
        EXPECT_NE(r.err.find("total received 4800 bytes\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("<error>"), std::string::npos) << r.err;
    }
    {
        // An unknown mount point: the service closes without writing.
        FakeDispatcher d(sockets_);
        d.serve("");
        auto r = run_command("modifiedblocks",
                             config(R"(modifiedblocks = { mount_point = "/mnt/m"; count = 1; restart = 0; };)"));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(d.request()[14], 0);
        EXPECT_TRUE(logged(r, "<info> commands.modifiedblocks.restart........: false"));
        // The stream ended before any byte of the count, so the result is 0.
        EXPECT_TRUE(logged(r, "<error> unable to read blocks count from kxvdisk, result 0")) << r.err;
    }
    {
        // The restart flag may also be written as a boolean.
        FakeDispatcher d(sockets_);
        // Four zero bytes are a count of 0, so no records are due and the client finishes without
        // an error.
        d.serve(std::string(4, '\0'));
        auto r = run_command("modifiedblocks",
                             config(R"(modifiedblocks = { mount_point = "/mnt/m"; count = 1; restart = true; };)"));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(d.request()[14], 1);
        EXPECT_TRUE(logged(r, "<info> commands.modifiedblocks.restart........: true")) << r.err;
        EXPECT_TRUE(logged(r, "<info> received 0 blocks to read from kxvdisk")) << r.err;
    }
    {
        // A stream that ends early.
        FakeDispatcher d(sockets_);
        // The count announces 2 records, 32 bytes, but only 16 + 3 follow. The client goes by the
        // count in the stream, not by the 300 it asked for, and must report the missing rest.
        std::string reply(4 + 16 + 3, '\0');
        uint32_t n = 2;
        std::memcpy(reply.data(), &n, 4);
        d.serve(reply);
        auto r = run_command("modifiedblocks", config(group));
        EXPECT_TRUE(logged(r, "<info> received 2 blocks to read from kxvdisk"));
        EXPECT_TRUE(logged(r, "<error> unable to read blocks from kxvdisk")) << r.err;
    }
}

// Replies the client has to refuse: nothing at all, 3 of 10 header bytes, a length above the
// limit, and a body that stops early. All of them must end in an error without printing a list.
TEST_F(KxvdctlTest, CorruptedReplies) {
    const std::string group = "list = { };";
    struct Case {
        std::string reply;
        const char *message;
    };
    std::string overlong(10, '\0'), short_body(20, '\0');
    // One more than the largest packet, the smallest length that has to be refused. The client
    // must reject it from the header, without reading on.
    uint64_t len = PACKET_MAX_SIZE + 1;
    std::memcpy(overlong.data(), &len, 8);
    // Declares 100 bytes but sends 20, so after the header 10 of the 90 remaining bytes arrive.
    len = 100;
    std::memcpy(short_body.data(), &len, 8);
    const Case cases[] = {
        {"", "<error> received corrupted packet header from "},
        {"abc", "<error> received corrupted packet header from "},
        {overlong, "<error> received corrupted packet header from "},
        {short_body, "<error> unable to read from kxvdisk socket "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        FakeDispatcher d(sockets_);
        d.serve(c.reply);
        auto r = run_command("list", config(group));
        EXPECT_EQ(r.status, 0);
        std::string sock = sockets_ + "/=kxvdisk=dispatcher=extern";
        // The message ends with the socket path, so the expected line is put together here.
        EXPECT_TRUE(logged(r, c.message + sock)) << r.err;
        EXPECT_TRUE(logged(r, "<error> unable to interchange with kxvdisk"));
        EXPECT_EQ(r.err.find(">>> mounted items"), std::string::npos);
    }
}

TEST_F(KxvdctlTest, HeaderOnlyRepliesAreWholeReplies) {
    // A header declaring 0 to 10 bytes ends the reply; its type tells the rest.
    const std::string group = "list = { };";
    // Runs through 0 to 10, so it covers lengths smaller than the header itself, which are treated
    // like exactly 10. Each length is tried with the expected type and with a foreign one.
    for (uint64_t declared = 0; declared <= PACKET_HEADER_SIZE; ++declared) {
        SCOPED_TRACE(declared);
        for (uint16_t type : {uint16_t(PACKET_LIST_RESPONSE), uint16_t(PACKET_MOUNT_RESPONSE)}) {
            std::string reply(PACKET_HEADER_SIZE, '\0');
            // The length takes the first 8 bytes and the type the next 2, which fills the 10-byte
            // header.
            std::memcpy(reply.data(), &declared, 8);
            std::memcpy(reply.data() + 8, &type, 2);
            FakeDispatcher d(sockets_);
            d.serve(reply);
            auto r = run_command("list", config(group));
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err.find("corrupted packet header"), std::string::npos) << r.err;
            EXPECT_FALSE(logged(r, "<error> unable to interchange with kxvdisk")) << r.err;
            if (type == PACKET_LIST_RESPONSE)
                EXPECT_TRUE(logged(r, "<info> >>> mounted items count=0")) << r.err;
            else
                EXPECT_TRUE(logged(r, "<error> unknown response for list request")) << r.err;
        }
    }
}

TEST_F(KxvdctlTest, ServiceNotRunning) {
    // No fake is created, so the socket file does not exist and connect fails with ENOENT. The
    // program still exits with 0.
    auto r = run_command("list", config("list = { };"));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(logged(r, "<error> unable to acquire kxvdisk socket: No such file or directory")) << r.err;
    EXPECT_TRUE(logged(r, "<error> unable to interchange with kxvdisk"));
}

TEST_F(KxvdctlTest, SectionSettingsOverrideTheSocketsPath) {
    kxtest::TempDir other;
    // Listens in a second directory, while the top-level path in the file below leads nowhere. The
    // client can reach this fake just by using the path from its section.
    FakeDispatcher d(other.path());
    list_response l{};
    uint8_t out[64];
    d.serve(packet(create_list_response(&l, out, sizeof out), out));
    std::string conf = dir_ / "sections.conf";
    kxtest::write_file(conf, "sockets_path = \"/nonexistent\";\n"
                             "blue = { settings = { sockets_path = \"" + other.path() + "\"; };\n"
                             "         commands = { list = { }; }; };\n");
    auto r = run({"-f", conf, "-s", "blue", "-c", "list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(logged(r, "<info> >>> mounted items count=0")) << r.err;
    // The warning belongs to a missing -s, which is given here.
    EXPECT_FALSE(logged(r, "<warning> parameters section is set to default"));
    // The connection arriving here is the direct proof that the section's path was used.
    EXPECT_EQ(d.connections(), 1);
}

// Goes through the ways the program can end, from option errors to configuration errors. 8449,
// 8450 and 8453 reach the shell as 1, 2 and 5, because the low 8 bits are kept.
TEST_F(KxvdctlTest, ExitStatuses) {
    const std::string usage =
        "usage:\n\tkxvdctl [-h|--help] <-f|--config=config.file> [-s|--section=section] <-c|--command cmd>\n"
        "where:\n"
        "\t-h|--help    - this help screen\n"
        "\t-f|--config  - alternate config file (/usr/local/etc/kxvdctl.conf)\n"
        "\t-s|--section - config file active section (default = 'default')\n"
        "\t-c|--command - config file active command (default = 'none')\n";
    // The extra mounts group lets that unknown name get past the configuration check, so the
    // refusal comes from the command table instead.
    std::string conf = config("list = { };\n    mounts = { };");

    auto r = run({"-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find(usage), std::string::npos) << r.err;
    r = run({"--help"});
    EXPECT_EQ(r.status, 0);

    r = run({"-x"});
    EXPECT_EQ(r.status, kBadOption);
    EXPECT_NE(r.err.find(usage), std::string::npos);
    // An option without its required argument is treated like an unknown option.
    r = run({"--config"});
    EXPECT_EQ(r.status, kBadOption);

    // The file is valid, but the missing command is noticed before it is opened.
    r = run({"-f", conf});
    EXPECT_EQ(r.status, kCannotCreate);
    EXPECT_TRUE(logged(r, "<error> missing parameters command"));
    EXPECT_TRUE(logged(r, "<error> unable to create application"));
    EXPECT_TRUE(logged(r, "<warning> parameters section is set to default"));

    r = run({"-c", "list"});
    EXPECT_EQ(r.status, kCannotCreate);
    EXPECT_TRUE(logged(r, "<error> unable to init commands module"));

    r = run({"-f", conf, "-c", "mounts"});   // names are matched exactly
    EXPECT_EQ(r.status, kUnknownCommand);
    EXPECT_TRUE(logged(r, "<error> unrecognized command requested: mounts")) << r.err;
    EXPECT_TRUE(logged(r, "<error> error executing application"));

    r = run({"-f", conf, "-c", "umount"});   // no group for it
    EXPECT_EQ(r.status, kCannotCreate);
    EXPECT_TRUE(logged(r, "<error> unable to find commands section default.commands.umount")) << r.err;

    r = run({"-f", conf, "-s", "nosuch", "-c", "list"});
    EXPECT_EQ(r.status, kCannotCreate);
    EXPECT_TRUE(logged(r, "<error> unable to parse config settings section nosuch.settings")) << r.err;

    std::string bad = dir_ / "bad.conf";
    // The braces are left open, so this is a syntax error and not a missing setting.
    kxtest::write_file(bad, "sockets_path = \"/x\";\ndefault = { settings = { } \n");
    r = run({"-f", bad, "-c", "list"});
    EXPECT_EQ(r.status, kCannotCreate);
    // Stops at the opening bracket because the line number and the text after it come from
    // libconfig.
    EXPECT_NE(r.err.find("]: <error> " + bad + "("), std::string::npos) << r.err;

    r = run({"-f", dir_ / "missing.conf", "-c", "list"});
    EXPECT_EQ(r.status, kCannotCreate);

    // No top-level path: warned, and the section's value is used.
    FakeDispatcher d(sockets_);
    list_response l{};
    uint8_t out[64];
    d.serve(packet(create_list_response(&l, out, sizeof out), out));
    // The last argument leaves out the top-level path, so the directory comes from the settings
    // group. The warning still names the default, because it is logged before the section is read.
    r = run({"-f", config("list = { };", "sockets_path = \"" + sockets_ + "\";", false), "-c", "list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(logged(r, "<warning> global sockets_path not set. assuming /tmp/kxvdisk")) << r.err;
    EXPECT_TRUE(logged(r, "<info> >>> mounted items count=0"));
    // Checks the start of the first log line and leaves the version open.
    EXPECT_NE(r.err.find("<info> kxvdctl-"), std::string::npos);
}

// A client blocked on the reply must wake up on SIGTERM, report the failed exchange and still shut
// down in the usual way with status 0.
TEST_F(KxvdctlTest, StopSignalWhileWaitingForTheReply) {
    FakeDispatcher d(sockets_);
    // With HOLD set the fake reads the request and then stays silent, which keeps the client
    // inside its read.
    d.serve("", true);
    std::string log = dir_ / "out.log";
    kxtest::Child c({kxtest::bin("kxvdctl"), "-f", config("list = { };"), "-c", "list"}, {}, log);
    // Waits until the request has arrived; a client that ended too early also stops the wait, and
    // the checks below then fail quickly.
    ASSERT_TRUE(kxtest::wait_for([&] { return d.received() || !c.running(); }, std::chrono::seconds(10)));
    // The request can arrive before the client has entered its read, so it gets a moment to do so.
    // The signal is then meant to interrupt the blocked read.
    usleep(100000);
    kill(c.pid(), SIGTERM);
    EXPECT_EQ(c.wait(std::chrono::seconds(10)), 0);
    std::string out = kxtest::read_file(log);
    // SIGTERM is number 15. The line is logged by the read loop that saw the interruption, not by
    // the signal handler.
    EXPECT_NE(out.find("<warning> signal SIGTERM 15 received"), std::string::npos) << out;
    EXPECT_NE(out.find("<error> unable to interchange with kxvdisk"), std::string::npos) << out;
    EXPECT_NE(out.find("<info> application terminated"), std::string::npos) << out;
}

} // namespace
