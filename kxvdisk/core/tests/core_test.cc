// The core connection against the core server stand-in on loopback.
#include "log_capture.h"

#include <core_standin.h>
#include <kx/io.h>
#include <kxtest/kxtest.h>
#include <kxvdisk/core.h>
#include <kxvdisk/packet.h>

#include <arpa/inet.h>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Copies the bytes out instead of casting the pointer, so p may have any alignment. The result is
// in host byte order, which is why the tests put ntohl around the fields that are sent big-endian.
template <typename T> T at(const uint8_t *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The command number goes out twice, big-endian at byte 8 and little-endian at byte 12. 1201 is
// 0x04B1, hence 00 00 04 B1 followed by B1 04 00 00 in the expected head.
TEST(CoreMessage, RequestBytes) {
    core_message m;
    core_build_data_request(&m, CORE_CMD_DATA_READ, 0x1122334455667788ull, 0xA0B0C0D0u);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&m);
    const uint8_t head[] = {5, 0, 1, 0, 0x5B, 0x1E, 0xF1, 0xCD, 0, 0, 0x04, 0xB1, 0xB1, 0x04, 0, 0};
    EXPECT_EQ(std::memcmp(p, head, 16), 0);
    EXPECT_EQ(at<uint64_t>(p + 16), 0x1122334455667788ull);
    EXPECT_EQ(at<uint32_t>(p + 24), 0xA0B0C0D0u);
    // The read request uses 16 bytes of head, 8 of offset and 4 of length, so everything from byte
    // 28 up to the fixed size of 56 must be zero.
    for (int i = 28; i < 56; i++)
        EXPECT_EQ(p[i], 0) << i;

    // The same message is reused on purpose. The read request left non-zero bytes at 21 to 27 (the
    // top of the offset and the length), so the zero check below fails if a builder does not clear
    // the old parameters.
    core_build_modified_blocks_request(&m, 77, 1);
    EXPECT_EQ(ntohl(at<uint32_t>(p + 8)), 1206u);
    EXPECT_EQ(at<uint32_t>(p + 12), 1206u);
    EXPECT_EQ(at<uint32_t>(p + 16), 77u);
    EXPECT_EQ(p[20], 1);
    for (int i = 21; i < 56; i++)
        EXPECT_EQ(p[i], 0) << i;

    // This request has no parameters, so the 77 and the 1 of the previous one must be gone as
    // well.
    core_build_request(&m, CORE_CMD_UMOUNT);
    EXPECT_EQ(ntohl(at<uint32_t>(p + 8)), 1202u);
    for (int i = 16; i < 56; i++)
        EXPECT_EQ(p[i], 0) << i;
}

// The fields of one mount request differ in byte order, so swapping them all or none would break
// the format. The high halves of both 64-bit epochs are filled with a pattern that must not turn
// up in the output.
TEST(CoreMessage, MountRequestMixedByteOrders) {
    uint8_t out[200];
    const char *name = "image.tevo";   // n = 10
    size_t n = core_build_mount_request(out, sizeof out, 0xAAAABBBB11223344ull, 0xCCCCDDDD55667788ull, 0x0105,
                                        name, 10);
    // The name takes two bytes per character after the 56-byte message: 56 + 2 * 10 = 76.
    ASSERT_EQ(n, 56u + 20);
    EXPECT_EQ(ntohl(at<uint32_t>(out + 8)), 1200u);
    EXPECT_EQ(at<uint32_t>(out + 12), 1200u);
    const uint8_t epoch[] = {0x44, 0x33, 0x22, 0x11};        // low 32 bits, little-endian
    EXPECT_EQ(std::memcmp(out + 16, epoch, 4), 0);
    const uint8_t len[] = {0, 0, 0, 20};                      // 2n, big-endian
    EXPECT_EQ(std::memcmp(out + 20, len, 4), 0);
    const uint8_t flags[] = {0x05, 0x01, 0, 0};
    EXPECT_EQ(std::memcmp(out + 24, flags, 4), 0);
    const uint8_t start[] = {0x55, 0x66, 0x77, 0x88};        // low 32 bits, big-endian
    EXPECT_EQ(std::memcmp(out + 28, start, 4), 0);
    for (int i = 32; i < 56; i++)
        EXPECT_EQ(out[i], 0) << i;
    // Each character is widened to a 16-bit little-endian unit, the character first and then a
    // zero byte, with no terminator counted.
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(out[56 + 2 * i], static_cast<uint8_t>(name[i]));
        EXPECT_EQ(out[57 + 2 * i], 0);
    }
    // One byte less than the 76 needed gives 0 and no partial request. An empty name needs no room
    // after the message, so a buffer of exactly 56 is enough.
    EXPECT_EQ(core_build_mount_request(out, 75, 1, 2, 0, name, 10), 0u);
    EXPECT_EQ(core_build_mount_request(out, 56, 1, 2, 0, "", 0), 56u);
}

TEST(MountKey, Md5OfTheExactBytes) {
    // 32 hex digits and the terminating NUL.
    char key[33];
    ASSERT_EQ(kxvd_mount_key("", 0, key), 0);
    EXPECT_STREQ(key, "d41d8cd98f00b204e9800998ecf8427e");
    ASSERT_EQ(kxvd_mount_key("/mnt/a", 6, key), 0);
    // Copied because the next call writes its result into the same buffer.
    std::string a = key;
    // A trailing slash gives another key: the path is hashed as given and not normalized first.
    ASSERT_EQ(kxvd_mount_key("/mnt/a/", 7, key), 0);
    EXPECT_NE(a, key);
    // Checked by an independent tool.
    EXPECT_EQ(a + "  -\n", kxtest::sh("printf %s /mnt/a | md5sum"));
}

// ---- against the stand-in ---------------------------------------------------
int open_fds() {
    // The count includes "." and ".." and the descriptor opendir itself holds, so a single result
    // means little. Compare two calls: the surplus is the same in both and cancels out.
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d))
        n++;
    closedir(d);
    return n;
}

// The packet is held by value, so a test can negotiate with it again after a connection is lost.
struct Mount {
    uint8_t packet[PACKET_MAX_SIZE];
    size_t len = 0;
};

// Fills a mount request for a server on loopback and packs it into the form server_negotiate
// takes. The defaults match the login and domain the fixture gives its server, so a test passes
// only what it wants to be different.
Mount make_mount(uint16_t port, const char *password, uint16_t flags = 0, const char *image = "vol.tevo",
                 const char *login = "User", const char *domain = "Domain") {
    mount_request r{};
    // inet_addr already returns network byte order, so only the port needs converting.
    r.core_address = inet_addr("127.0.0.1");
    r.core_port = htons(port);
    // Both epochs are wider than 32 bits. That lets the tests tell the connection, which keeps the
    // full value, from the wire, which carries only the low half: 0x100000007 is sent as 7.
    r.epoch = 0x100000007ull;
    r.start_epoch = 0x200000003ull;
    r.flags = flags;
    set_string_value(&r.image_file, image);
    set_string_value(&r.mount_point, "/mnt/rp");
    set_string_value(&r.provider, "ntlm");
    set_string_value(&r.domain, domain);
    set_string_value(&r.login, login);
    set_string_value(&r.password, password);
    Mount m;
    m.len = create_mount_request(&r, m.packet, sizeof m.packet);
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed build is
    // recorded here and the mount is still returned.
    EXPECT_GT(m.len, 0u);
    return m;
}

// Gives each test a fresh 1 MiB image in a temporary directory and an initialized, unconnected
// conn_. A test usually calls start, builds a packet for the port it got, negotiates on conn_ and
// then compares what it reads with image_.
class CoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        image_ = kxtest::random_bytes(1 << 20, 42);
        kxtest::write_file(dir_ / "image", image_);
        opt_.image = dir_ / "image";
        opt_.password = "Password";
        opt_.login = "User";
        opt_.domain = "Domain";
        // The second argument is the connect timeout in seconds. The timeout tests call this again
        // to replace it.
        core_connection_init(&conn_, 2);
    }
    // Runs after an early ASSERT exit too, and after tests that have already disconnected, so the
    // connection may be open or closed here.
    void TearDown() override { core_drop(&conn_); }

    // Works on a copy of opt_, so a test that changes an option such as block_size has to do it
    // before this call. The extra arguments apply to this one server only.
    corestandin::Server start(std::vector<std::string> extra = {}) {
        corestandin::Options o = opt_;
        o.extra = std::move(extra);
        return corestandin::Server(o, dir_.path());
    }

    // Sends one read request and collects the reply straight from the socket. The size of the
    // result is the number of bytes that really came, so callers check it before they compare
    // contents.
    std::vector<uint8_t> read_data(uint64_t off, uint32_t len) {
        std::vector<uint8_t> buf(len);
        EXPECT_EQ(core_send_data_request(conn_.core_socket, CORE_CMD_DATA_READ, off, len), 0);
        size_t got = 0;
        // One read may return only part of a reply, so it loops until len bytes are in. End of
        // stream and an error both stop it early, and the buffer is then cut to what arrived.
        while (got < len) {
            ssize_t n = read(conn_.core_socket, buf.data() + got, len - got);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        buf.resize(got);
        return buf;
    }

    kxtest::TempDir dir_;
    // What the image file held at the start, kept in memory: the reference for data read back and
    // for checking that a write did or did not change the file.
    std::string image_;
    corestandin::Options opt_;
    core_connection conn_;
};

TEST_F(CoreTest, FullNegotiationReadsHeaderAndServesData) {
    opt_.block_size = 4096;
    // A 9000-byte header is taken in more than one piece. The data reads below line up only if
    // negotiation has consumed all of it from the socket.
    auto core = start({"--identifier", "00112233445566778899aabbccddeeff", "--header-length", "9000"});
    kxvdtest::LogCapture log;
    Mount m = make_mount(core.port(), "Password", 0x4);
    ASSERT_EQ(server_negotiate(&conn_, m.packet), CORE_OK) << log.text();
    EXPECT_GE(conn_.core_socket, 0);
    EXPECT_EQ(conn_.size, image_.size());
    EXPECT_EQ(conn_.block_size, 4096);
    // The identifier is a plain byte string, in the same order as its hex text and without any
    // swapping.
    const uint8_t id[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                            0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(std::memcmp(conn_.identifier, id, 16), 0);
    EXPECT_EQ(conn_.epoch, 0x100000007ull);
    EXPECT_EQ(conn_.start_epoch, 0x200000003ull);
    EXPECT_EQ(conn_.flags, 0x4u);
    // The port stays in network byte order inside the connection.
    EXPECT_EQ(conn_.core_port, htons(core.port()));
    EXPECT_STREQ(conn_.login, "User");
    EXPECT_STREQ(conn_.password, "Password");
    EXPECT_EQ(conn_.device_timeout, 0);

    EXPECT_TRUE(log.has("<info> translator: core server connection established"));
    EXPECT_TRUE(log.has("<info> translator: successfully authenticated on core domain 'Domain', login 'User'"));
    EXPECT_TRUE(log.has("<info> translator: size64........: 1048576"));
    EXPECT_TRUE(log.has("<info> translator: blocksize.....: 4096"));
    EXPECT_TRUE(log.has("<info> translator: epoch.........: 4294967303"));
    EXPECT_TRUE(log.has("<info> translator: flags.........: 4"));
    EXPECT_TRUE(log.has("<info> translator: timeout.......: 0"));
    // The password is stored in the connection but must not show up anywhere in the log.
    EXPECT_FALSE(log.contains("Password"));

    // Reads at any offset and length, past the end of the volume as zeros.
    auto d = read_data(12345, 70000);
    ASSERT_EQ(d.size(), 70000u);
    EXPECT_EQ(std::memcmp(d.data(), image_.data() + 12345, 70000), 0);
    // Starts 10 bytes before the end: bytes 0 to 9 come from the image and bytes 10 to 19 are
    // zeros. d[15] is taken from that second half.
    d = read_data(image_.size() - 10, 20);
    ASSERT_EQ(d.size(), 20u);
    EXPECT_EQ(std::memcmp(d.data(), image_.data() + image_.size() - 10, 10), 0);
    EXPECT_EQ(d[15], 0);
    // A zero-length read is sent; nothing comes back, the next read still lines up.
    EXPECT_EQ(core_send_data_request(conn_.core_socket, CORE_CMD_DATA_READ, 0, 0), 0);
    d = read_data(0, 512);
    EXPECT_EQ(std::memcmp(d.data(), image_.data(), 512), 0);

    // The stand-in decoded the mount request: low 32 bits of both epochs.
    std::string ev = core.events();
    EXPECT_NE(ev.find("mount epoch=7 start_epoch=3 flags=4 image=vol.tevo status=0"), std::string::npos) << ev;

    // The first call closes the socket and sets it to -1. The second finds no connection, says so
    // in its return value and logs the warning checked below.
    EXPECT_EQ(server_disconnect(&conn_), CORE_OK);
    EXPECT_EQ(conn_.core_socket, -1);
    EXPECT_EQ(server_disconnect(&conn_), CORE_NOT_CONNECTED);
    EXPECT_TRUE(log.has("<warning> translator: unable to disconnect from core server. Connection lost."));
    // server_disconnect does not wait for the server to handle the umount, so the event may come a
    // little later and is polled for.
    kxtest::wait_for([&] { return core.events().find("umount") != std::string::npos; }, std::chrono::seconds(5));
    EXPECT_NE(core.events().find("umount"), std::string::npos);
}

TEST_F(CoreTest, WritesReachAWritableMountOnly) {
    auto core = start();
    std::string block(4096, 'W');
    // Bit 0 of the mount flags decides: without it the server takes the write and drops it, with
    // it the data reaches the image.
    for (uint16_t flags : {uint16_t(0), uint16_t(1)}) {
        Mount m = make_mount(core.port(), "Password", flags);
        ASSERT_EQ(server_negotiate(&conn_, m.packet), CORE_OK);
        // Each pass has its own block, so the write that succeeds cannot hide what became of the
        // one that should not.
        uint64_t off = flags ? 8192 : 4096;
        ASSERT_EQ(core_send_data_request(conn_.core_socket, CORE_CMD_DATA_WRITE, off, 4096), 0);
        // A write gets no reply. The payload has to be consumed on the read-only mount as well, or
        // the server would take its bytes for the next request and the read below would fail.
        ASSERT_EQ(write(conn_.core_socket, block.data(), block.size()), 4096);
        auto d = read_data(off, 4096);   // ordered after the write on the same connection
        ASSERT_EQ(d.size(), 4096u);
        EXPECT_EQ(std::string(d.begin(), d.end()) == block, flags == 1);
        EXPECT_EQ(server_disconnect(&conn_), CORE_OK);
    }
    // Checked in the file too, since the reads above only show what the server answers.
    std::string img = kxtest::read_file(dir_ / "image");
    EXPECT_EQ(img.substr(8192, 4096), block);
    EXPECT_EQ(img.substr(4096, 4096), image_.substr(4096, 4096));
}

TEST_F(CoreTest, ModifiedBlocksList) {
    auto core = start({"--modified-count", "5"});
    Mount m = make_mount(core.port(), "Password", 0x8);
    ASSERT_EQ(server_negotiate(&conn_, m.packet), CORE_OK);
    // Asks for at most 3 of the 5 records. The reply is a 4-byte count followed by 16 bytes per
    // record, 52 bytes here. The second record starts with 2, the fourth, read below, with 6.
    ASSERT_EQ(core_send_modified_blocks_request(conn_.core_socket, 3, 1), 0);
    uint8_t buf[4 + 5 * 16];
    ASSERT_EQ(kx::read_full(conn_.core_socket, buf, 4 + 3 * 16), 4 + 3 * 16);
    EXPECT_EQ(at<uint32_t>(buf), 3u);
    EXPECT_EQ(at<uint64_t>(buf + 4 + 16), 2u);
    // Zero as the count sets no limit, and the final 0 continues where the last reply stopped, so
    // the remaining 5 - 3 = 2 records come back.
    ASSERT_EQ(core_send_modified_blocks_request(conn_.core_socket, 0, 0), 0);
    ASSERT_EQ(kx::read_full(conn_.core_socket, buf, 4 + 2 * 16), 4 + 2 * 16);
    EXPECT_EQ(at<uint32_t>(buf), 2u);
    EXPECT_EQ(at<uint64_t>(buf + 4), 6u);
}

TEST_F(CoreTest, BlockSizeZeroBecomes512) {
    // Has to be set before start, which copies the options.
    opt_.block_size = 0;
    auto core = start();
    Mount m = make_mount(core.port(), "Password");
    ASSERT_EQ(server_negotiate(&conn_, m.packet), CORE_OK);
    EXPECT_EQ(conn_.block_size, 512);
}

// Each failing step logs its message, closes the socket and leaves -1.
struct FailureCase {
    const char *name;
    // Extra server arguments that provoke the failure. Empty means the password alone is at fault.
    std::vector<std::string> flags;
    const char *password;
    const char *message;
};

TEST_F(CoreTest, FailingStepsCleanUp) {
    const FailureCase cases[] = {
        {"wrong password", {}, "wrong", "<warning> translator: unable to authenticate on core server"},
        {"rejected", {"--reject-auth"}, "Password", "<warning> translator: unable to authenticate on core server"},
        {"empty challenge", {"--empty-challenge"}, "Password",
         "<warning> translator: unable to authenticate on core server"},
        {"state 3", {"--final-state", "3"}, "Password", "<warning> translator: unable to authenticate on core server"},
        {"mount status", {"--mount-status", "5"}, "Password", "<error> translator: error 5 received from core server"},
        {"zero header", {"--zero-header-length"}, "Password",
         "<error> translator: unable to read tevo file header from core server(length=0)"},
        {"short header", {"--header-length", "100"}, "Password",
         "<error> translator: unable to read tevo file header from core server"},
    };
    // conn_ is not initialized again between the cases, so each failure also has to leave it fit
    // for the next negotiation.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto core = start(c.flags);
        kxvdtest::LogCapture log;
        // Taken once the server and the log capture exist, so the descriptors they hold are in
        // both counts and only a leak in the negotiation makes a difference.
        int before = open_fds();
        Mount m = make_mount(core.port(), c.password);
        EXPECT_EQ(server_negotiate(&conn_, m.packet), CORE_FAILED);
        EXPECT_EQ(conn_.core_socket, -1);
        EXPECT_EQ(open_fds(), before);
        EXPECT_TRUE(log.has(c.message)) << log.text();
        // Applies only to the wrong password, the one case without flags. Others, such as the
        // mount status, fail after a login that did succeed and may log it.
        EXPECT_FALSE(log.contains("successfully authenticated") && c.flags.empty());
    }
}

TEST_F(CoreTest, ConnectionClosedByTheServer) {
    // The first negotiation uses up the only connection the server will serve.
    auto core = start({"--max-connections", "1"});
    Mount m = make_mount(core.port(), "Password");
    ASSERT_EQ(server_negotiate(&conn_, m.packet), CORE_OK);
    core_drop(&conn_);
    kxvdtest::LogCapture log;
    // The TCP connect still works and the stream ends during the login, so the message is about
    // authentication and not about connecting.
    EXPECT_EQ(server_negotiate(&conn_, m.packet), CORE_FAILED);
    EXPECT_EQ(conn_.core_socket, -1);
    EXPECT_TRUE(log.has("<warning> translator: unable to authenticate on core server")) << log.text();
}

TEST_F(CoreTest, DropInTheMiddleOfARead) {
    // The second data read is the one cut: 4096 of its 8192 bytes arrive before the connection
    // ends.
    auto core = start({"--drop-mid-read", "2"});
    Mount m = make_mount(core.port(), "Password");
    ASSERT_EQ(server_negotiate(&conn_, m.packet), CORE_OK);
    EXPECT_EQ(read_data(0, 8192).size(), 8192u);
    EXPECT_EQ(read_data(0, 8192).size(), 4096u);   // half, then end of stream
    core_drop(&conn_);
    ASSERT_EQ(server_negotiate(&conn_, m.packet), CORE_OK);   // once only
    EXPECT_EQ(read_data(100, 8192).size(), 8192u);
}

TEST_F(CoreTest, DataRepliesByCopyAndBySplice) {
    // The third read is cut short, so the copied and the spliced one before it run to completion.
    auto core = start({"--drop-mid-read", "3"});
    Mount m = make_mount(core.port(), "Password");
    ASSERT_EQ(server_negotiate(&conn_, m.packet), CORE_OK);
    // Copied: one wait for the whole reply.
    std::vector<uint8_t> buf(300000);
    ASSERT_EQ(core_request_data(&conn_, CORE_CMD_DATA_READ, 777, 300000), 0);
    ASSERT_EQ(core_read_all(&conn_, buf.data(), buf.size()), 300000);
    EXPECT_EQ(std::memcmp(buf.data(), image_.data() + 777, buf.size()), 0);
    // Spliced into a pipe, in the pieces that arrive.
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    // Asks for a capacity above the 200000 bytes requested. This thread both fills and drains the
    // pipe, so nobody else would make room in it.
    fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
    ASSERT_EQ(core_request_data(&conn_, CORE_CMD_DATA_READ, 5, 200000), 0);
    std::string got;
    while (got.size() < 200000) {
        // Asks only for what is still missing, because one call may move less than that. Each
        // piece is drained from the pipe before the next is spliced in.
        long n = core_splice_some(&conn_, p[1], 200000 - got.size());
        ASSERT_GT(n, 0);
        std::string piece(static_cast<size_t>(n), '\0');
        ASSERT_EQ(read(p[0], piece.data(), piece.size()), n);
        got += piece;
    }
    EXPECT_TRUE(got == image_.substr(5, 200000));
    // A reply that stops half-way comes back short at once, then the end.
    ASSERT_EQ(core_request_data(&conn_, CORE_CMD_DATA_READ, 0, 8192), 0);
    // Three outcomes must stay distinct: a short count when the stream ends inside a reply, 0 when
    // it has already ended, and -1 once the connection has been dropped.
    EXPECT_EQ(core_read_all(&conn_, buf.data(), 8192), 4096);
    EXPECT_EQ(core_read_all(&conn_, buf.data(), 8192), 0);
    EXPECT_EQ(core_splice_some(&conn_, p[1], 8192), 0);
    close(p[0]);
    close(p[1]);
    core_drop(&conn_);
    EXPECT_EQ(core_read_all(&conn_, buf.data(), 1), -1);
    EXPECT_EQ(core_splice_some(&conn_, p[1], 1), -1);
}

TEST_F(CoreTest, DropAfterARequestThenRefuseOneReconnect) {
    auto core = start({"--drop-after", "2", "--refuse-after-drop", "1"});
    Mount m = make_mount(core.port(), "Password");
    ASSERT_EQ(server_negotiate(&conn_, m.packet), CORE_OK);
    EXPECT_EQ(read_data(0, 4096).size(), 4096u);
    EXPECT_EQ(read_data(4096, 4096).size(), 4096u);   // answered, then the connection closes
    // Sending the request still succeeds although the server has closed. The loss only shows when
    // the read returns no bytes.
    EXPECT_EQ(read_data(8192, 4096).size(), 0u);
    core_drop(&conn_);
    EXPECT_EQ(server_negotiate(&conn_, m.packet), CORE_FAILED);   // the refused reconnect
    // Only one reconnect is refused, so the same packet works on the next attempt, and the read
    // that was lost can be repeated.
    ASSERT_EQ(server_negotiate(&conn_, m.packet), CORE_OK);
    auto d = read_data(8192, 4096);
    ASSERT_EQ(d.size(), 4096u);
    EXPECT_EQ(std::memcmp(d.data(), image_.data() + 8192, 4096), 0);
}

TEST_F(CoreTest, NamesAndPasswordFileAreChecked) {
    // The line end in the file is not part of the password: a client sending just "FromFile" is
    // let in below.
    kxtest::write_file(dir_ / "pw", "FromFile\n", 0600);
    // The file takes precedence over the password in opt_, so the first mount, which uses
    // "Password", must fail.
    auto core = start({"--password-file", dir_ / "pw"});
    // The temporary Mount lives until the end of the full expression, so its packet stays valid
    // for the whole call.
    EXPECT_EQ(server_negotiate(&conn_, make_mount(core.port(), "Password").packet), CORE_FAILED);
    EXPECT_EQ(server_negotiate(&conn_, make_mount(core.port(), "FromFile", 0, "i", "Other").packet), CORE_FAILED);
    EXPECT_EQ(server_negotiate(&conn_, make_mount(core.port(), "FromFile", 0, "i", "User", "Else").packet),
              CORE_FAILED);
    EXPECT_EQ(server_negotiate(&conn_, make_mount(core.port(), "FromFile").packet), CORE_OK);
    std::string ev = core.events();
    EXPECT_NE(ev.find("auth fail user=Other domain=Domain"), std::string::npos) << ev;
    EXPECT_NE(ev.find("auth ok user=User domain=Domain state=2"), std::string::npos) << ev;
    // The password must appear neither in the event log nor in the arguments of the process, which
    // can be read under /proc.
    EXPECT_EQ(ev.find("FromFile"), std::string::npos);
    std::string cmdline = kxtest::read_file("/proc/" + std::to_string(core.pid()) + "/cmdline");
    EXPECT_NE(cmdline.find("--password-file"), std::string::npos);
    EXPECT_EQ(cmdline.find("FromFile"), std::string::npos);
}

TEST_F(CoreTest, ReadOnlyImageAndModifiedFile) {
    std::string records(3 * 16, '\0');
    // Only the first byte of each record is set, to 0x40, 0x41 and 0x42. That is enough to notice
    // records that are missing or out of order.
    for (int i = 0; i < 3; i++)
        records[static_cast<size_t>(i) * 16] = static_cast<char>(0x40 + i);
    kxtest::write_file(dir_ / "mod", records);
    // The declared size is 2 MiB, twice the length of the image file, which leaves a range that
    // the file does not back.
    auto core = start({"--read-only", "--modified-file", dir_ / "mod", "--size", "2097152"});
    // 0x9 includes bit 0, so the mount itself asks for write access and it is the server option
    // that keeps the image unchanged.
    Mount m = make_mount(core.port(), "Password", 0x9);
    ASSERT_EQ(server_negotiate(&conn_, m.packet), CORE_OK);
    EXPECT_EQ(conn_.size, 2097152u);
    std::string block(512, 'Z');
    ASSERT_EQ(core_send_data_request(conn_.core_socket, CORE_CMD_DATA_WRITE, 0, 512), 0);
    ASSERT_EQ(write(conn_.core_socket, block.data(), block.size()), 512);
    // Also shows that the 512 payload bytes were taken off the stream, since this reply would not
    // line up otherwise.
    ASSERT_EQ(core_send_modified_blocks_request(conn_.core_socket, 0, 1), 0);
    uint8_t buf[4 + 3 * 16];
    ASSERT_EQ(kx::read_full(conn_.core_socket, buf, sizeof buf), static_cast<ssize_t>(sizeof buf));
    EXPECT_EQ(at<uint32_t>(buf), 3u);
    EXPECT_EQ(std::memcmp(buf + 4, records.data(), records.size()), 0);
    // Past the image file but inside the declared size: zeros.
    auto d = read_data(image_.size(), 1024);
    ASSERT_EQ(d.size(), 1024u);
    EXPECT_EQ(d, std::vector<uint8_t>(1024, 0));
    EXPECT_EQ(kxtest::read_file(dir_ / "image"), image_);
}

TEST_F(CoreTest, ClosedPortFailsToConnect) {
    // Binding with port 0 lets the kernel pick a free port and getsockname tells which one.
    // Closing the socket then leaves a port number that was free a moment ago.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t l = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &l);
    close(s);   // nothing listens on that port now
    // The configured wait, and one too large to count in milliseconds.
    for (int timeout : {conn_.sockets_connect_timeout, INT_MAX}) {
        SCOPED_TRACE(timeout);
        core_connection_init(&conn_, timeout);
        kxvdtest::LogCapture log;
        int before = open_fds();
        Mount m = make_mount(ntohs(a.sin_port), "Password");
        EXPECT_EQ(server_negotiate(&conn_, m.packet), CORE_FAILED);
        EXPECT_EQ(conn_.core_socket, -1);
        EXPECT_EQ(open_fds(), before);
        // 111 is ECONNREFUSED on Linux. The refusal may be reported under either message, so both
        // are accepted.
        EXPECT_TRUE(log.contains("<error> translator: unable to connect to core server. Error=111(") ||
                    log.has("<error> translator: incorrect sockval for core socket"))
            << log.text();
    }
}

TEST_F(CoreTest, UnreachableCoreTimesOut) {
    // A listener with a full backlog: further SYNs are dropped, the connect never completes.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // Backlog 0 keeps the accept queue as short as possible, and accept is not called, so the few
    // connections that complete stay in it.
    ASSERT_EQ(listen(s, 0), 0);
    socklen_t l = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &l);
    std::vector<int> fill;
    for (int i = 0; i < 8; i++) {
        // Non-blocking, because most of these connects cannot complete and would otherwise hold up
        // the test. The sockets stay open until the measurement is over, which keeps the queue
        // full.
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
        fill.push_back(c);
    }
    // Gives the handshakes that can complete time to do so before the measured connect starts.
    usleep(100000);
    core_connection_init(&conn_, 1);
    kxvdtest::LogCapture log;
    Mount m = make_mount(ntohs(a.sin_port), "Password");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(server_negotiate(&conn_, m.packet), CORE_FAILED);
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(conn_.core_socket, -1);
    for (int c : fill)
        close(c);
    close(s);
    EXPECT_TRUE(log.has("<error> translator: select for writing core socket timed out")) << log.text();
    // The timeout is 1 second. The lower bound shows that it really waited, with some slack for
    // timer rounding, and the upper bound leaves room for a loaded machine.
    EXPECT_GE(secs, 0.9);
    EXPECT_LT(secs, 5.0);
}

TEST_F(CoreTest, SilentCoreAfterConnectTimesOut) {
    // Accepts the connection, then never answers the NTLM negotiation.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // The kernel completes the handshake for a listening socket even if accept is not called. The
    // client therefore gets past connecting and has to time out while waiting for the first reply.
    ASSERT_EQ(listen(s, 4), 0);
    socklen_t l = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &l);
    core_connection_init(&conn_, 1);
    kxvdtest::LogCapture log;
    Mount m = make_mount(ntohs(a.sin_port), "Password");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(server_negotiate(&conn_, m.packet), CORE_FAILED);
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(conn_.core_socket, -1);
    close(s);
    EXPECT_GE(secs, 0.9);
    EXPECT_LT(secs, 10.0) << log.text();
}

TEST_F(CoreTest, NamesTooLongForTheRecordFail) {
    auto core = start();
    // make_mount still expects the packet to be built with this login, so a long name is to be
    // turned down by the negotiation and not by the packing.
    std::string login(256, 'l');
    kxvdtest::LogCapture log;
    Mount m = make_mount(core.port(), "Password", 0, "vol.tevo", login.c_str());
    EXPECT_EQ(server_negotiate(&conn_, m.packet), CORE_FAILED);
    EXPECT_EQ(conn_.core_socket, -1);
}

} // namespace

// ---- against a scripted peer: exact bytes sent, and replies cut short --------
namespace {

// Puts the 16-byte authentication header before a payload: the payload length big-endian at byte 8
// and the code 201 big-endian at byte 12, the rest zero. A 1-byte payload gives the length bytes
// 00 00 00 01.
std::string frame(const std::string &payload) {
    std::string f(16, '\0');
    uint32_t len = htonl(static_cast<uint32_t>(payload.size()));
    uint16_t code = htons(201);
    std::memcpy(&f[8], &len, 4);
    std::memcpy(&f[12], &code, 2);
    return f + payload;
}

// The server's whole side of a successful login, fixed in advance and independent of what the
// client sends. The first frame holds a zero byte and an NTLM message of type 2, the challenge.
// The second holds the single byte 2, the state that means success.
std::string authenticated() {
    std::string c(49, '\0');
    // Copies 8 bytes, so the NUL that ends the NTLM signature is included. The message type
    // follows at byte 9.
    std::memcpy(&c[1], "NTLMSSP", 8);
    c[9] = 2;
    return frame(c) + frame(std::string(1, '\2'));
}

// Starts from a request with the same command, which puts the number in both byte orders, then
// fills in the status and the header length. The length is signed so that a test can send a
// negative one.
std::string reply(uint32_t command, uint32_t status, int32_t header_length = 0) {
    core_message m;
    core_build_request(&m, command);
    m.status = status;
    std::memcpy(m.params + 4, &header_length, 4);
    return std::string(reinterpret_cast<const char *>(&m), sizeof m);
}

// A header with only the block size (byte 64) and a volume size of 1 MiB (byte 72) filled in.
// Below 104 bytes it stays all zero. The block size has 64 bits here so that values too large for
// the client can be tried.
std::string tevo_header(size_t len, uint64_t block_size) {
    std::string h(len, '\0');
    uint64_t size = 1 << 20;
    if (len >= 104) {
        std::memcpy(&h[64], &block_size, 8);
        std::memcpy(&h[72], &size, 8);
    }
    return h;
}

// Plays SCRIPT to the first client on a loopback port and keeps what it sent.
class ScriptedCore {
public:
    // The socket is listening before the thread starts, so a client may connect as soon as the
    // constructor returns, and the kernel queues it until accept runs.
    explicit ScriptedCore(std::string script) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = inet_addr("127.0.0.1");
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(listen(fd_, 1), 0);
        socklen_t l = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &l);
        port_ = ntohs(a.sin_port);
        // The script is captured by value because the parameter is gone once the constructor
        // returns. The thread also uses this object's members, so the object must stay in place
        // until the join.
        thread_ = std::thread([this, script] {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            // Everything is sent at once without waiting for requests; the client finds each reply
            // already there when it gets to it. MSG_NOSIGNAL keeps a client that closed early from
            // killing the test process with SIGPIPE.
            send(c, script.data(), script.size(), MSG_NOSIGNAL);
            // Closes only the sending half. The client sees end of stream right after the last
            // byte of the script, which is how replies are cut short, while its own bytes can
            // still be received.
            shutdown(c, SHUT_WR);
            char b[4096];
            ssize_t n;
            // Runs until the client closes its end, so the thread finishes only after that.
            while ((n = read(c, b, sizeof b)) > 0)
                received_.append(b, static_cast<size_t>(n));
            close(c);
        });
    }
    ~ScriptedCore() {
        // received() may have joined the thread already, and a second join would throw.
        if (thread_.joinable())
            thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }
    // Waits for the thread, so the client must have closed its connection first. The join also
    // ensures that received_ is complete before it is read here. Call it once per object.
    const std::string &received() {
        thread_.join();
        return received_;
    }

private:
    int fd_;
    uint16_t port_;
    std::thread thread_;
    std::string received_;
};

} // namespace

TEST(ScriptedCoreTest, ExactBytesOfTheMountAndMetadataRequests) {
    ScriptedCore peer(authenticated() + reply(1200, 0) + reply(1207, 0, 5000) + tevo_header(5000, 0));
    core_connection conn;
    core_connection_init(&conn, 2);
    Mount m = make_mount(peer.port(), "pw", 0x0203, "abc.img", "User", "Domain");
    ASSERT_EQ(server_negotiate(&conn, m.packet), CORE_OK);
    EXPECT_EQ(conn.block_size, 512);   // 0 in the header
    EXPECT_EQ(conn.size, 1u << 20);
    // Sends the last of the expected requests and closes the socket, without which received()
    // below would not return.
    EXPECT_EQ(server_disconnect(&conn), CORE_OK);
    const std::string &r = peer.received();
    // 54 and 142 bytes of login messages. With the mount request (56 + 2 * 7), the metadata
    // request and the umount that makes 54 + 142 + 70 + 56 + 56 = 378.
    size_t neg = 16 + 32 + 6, auth = 16 + 106 + 8 + 12;
    ASSERT_EQ(r.size(), neg + auth + (56 + 14) + 56 + 56);
    // Skips the login, of which only the total size is checked, to the mount request at byte 196.
    const uint8_t *p = reinterpret_cast<const uint8_t *>(r.data()) + neg + auth;
    const uint8_t mount[32] = {5,    0,    1,    0,    0x5B, 0x1E, 0xF1, 0xCD, 0,    0,    0x04,
                               0xB0, 0xB0, 0x04, 0,    0,    // 1200 big- then little-endian
                               0x07, 0,    0,    0,    // epoch 0x100000007: low 32 bits, LE
                               0,    0,    0,    14,   // 2n, BE
                               0x03, 0x02, 0,    0,    // flags LE
                               0,    0,    0,    0x03};   // start epoch 0x200000003: low 32 bits, BE
    EXPECT_EQ(std::memcmp(p, mount, 32), 0);
    for (int i = 32; i < 56; i++)
        EXPECT_EQ(p[i], 0) << i;
    // The length is passed because the text contains NUL bytes; without it the expected string
    // would end after "a".
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(p) + 56, 14), std::string("a\0b\0c\0.\0i\0m\0g\0", 14));
    p += 56 + 14;
    EXPECT_EQ(ntohl(at<uint32_t>(p + 8)), 1207u);
    EXPECT_EQ(at<uint32_t>(p + 12), 1207u);
    p += 56;
    EXPECT_EQ(ntohl(at<uint32_t>(p + 8)), 1202u);
}

TEST(ScriptedCoreTest, RepliesCutShort) {
    const std::string ok = authenticated();
    const std::string mount_ok = reply(1200, 0);
    // Each script follows a good exchange up to one step and then breaks it. The 56-byte replies
    // are cut at different points to hit the read of the head and the read of the rest. A block
    // size of 1 << 32 has 32 zero low bits: cut to 32 bits it would be 0 and pass as 512, so it
    // has to be rejected at full width.
    struct Case {
        const char *name;
        std::string script;
        const char *message;
        // Stays false for the huge block size although that header arrives whole: it is rejected
        // before the fields are logged.
        bool fields_logged = false;   // the first piece of the header arrived whole
    } cases[] = {
        {"no challenge", "", "<warning> translator: unable to authenticate on core server"},
        {"mount reply head", ok + mount_ok.substr(0, 10), "<error> translator: unable to read response from core server"},
        {"mount reply rest", ok + mount_ok.substr(0, 30), "<error> unable to read padding from core server"},
        {"metadata head", ok + mount_ok + reply(1207, 0, 200).substr(0, 15),
         "<error> translator: unable to read header from core server"},
        {"metadata rest", ok + mount_ok + reply(1207, 0, 200).substr(0, 20),
         "<error> translator: unable to read padding from core server"},
        {"negative length", ok + mount_ok + reply(1207, 0, -5),
         "<error> translator: unable to read tevo file header from core server(length=0)"},
        {"header cut", ok + mount_ok + reply(1207, 0, 9000) + tevo_header(9000, 4096).substr(0, 5000),
         "<error> translator: unable to read tevo file header from core server", true},
        {"huge block size", ok + mount_ok + reply(1207, 0, 200) + tevo_header(200, 1ull << 32),
         "<error> translator: unable to read tevo file header from core server"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedCore peer(c.script);
        core_connection conn;
        core_connection_init(&conn, 2);
        kxvdtest::LogCapture log;
        Mount m = make_mount(peer.port(), "pw");
        EXPECT_EQ(server_negotiate(&conn, m.packet), CORE_FAILED);
        EXPECT_EQ(conn.core_socket, -1);
        EXPECT_TRUE(log.has(c.message)) << log.text();
        // The fields of the first piece are logged as soon as it is taken.
        EXPECT_EQ(log.has("<info> translator: size64........: 1048576"), c.fields_logged) << log.text();
        // Returns only when the client's socket is closed, so a descriptor leaked on a failure
        // path would hang the test here.
        peer.received();   // the peer saw the connection closed
    }
}
