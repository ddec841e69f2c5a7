// Core server stand-in: a loopback TCP peer that authenticates with NTLMv1,
// mounts a recovery point backed by an image file and serves its header,
// reads, writes and modified-blocks list. Fault knobs let tests break each step.
#include "nt_response.h"

#include <kxstandin/sockio.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <getopt.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using kxstandin::recv_all;
using kxstandin::send_all;

namespace {

// Filled by parse_options before any connection thread starts and only read after that, so the
// threads use it without a lock.
struct Options {
    std::string image;
    std::string password;
    std::string login, domain;   // checked only when given
    std::string listen = "127.0.0.1";
    int port = 0;
    std::string port_file;
    std::string log_file;
    std::string modified_file;
    // Used only without a modified_file; zero or less leaves the list empty.
    long modified_count = -1;
    uint64_t block_size = 4096;
    // A negative value means the size of the image file. A larger size than the file is allowed:
    // the extra range reads as zeros.
    long long size = -1;
    uint8_t identifier[16] = {0x6b, 0x78, 0x76, 0x64, 0x2d, 0x69, 0x64, 0x2d,
                              0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37};
    // The header fields end at byte 104, so a shorter header goes out as zeros only.
    int header_length = 4608;
    bool fixed_challenge = false;
    uint8_t challenge[8] = {};
    // Faults.
    bool reject_auth = false;
    // The state byte sent when the credentials are right. Only 2 lets the session go on: with 3
    // the client gets its answer and the connection closes.
    int final_state = 2;
    uint32_t mount_status = 0;
    bool empty_challenge = false;
    bool zero_header_length = false;
    long drop_after = 0;      // close after answering the Nth data request (once)
    long drop_mid_read = 0;   // the Nth data read gets half its bytes, then close (once)
    long refuse_after_drop = 0;   // connections refused right after a drop
    long max_connections = 0; // later connections are closed at once
    bool read_only = false;   // never write to the image
};

// The options, the image descriptor, its size, the record list and the log descriptor are set up
// before the first accept and stay unchanged while connections are served.
Options opt;
int image_fd = -1;
uint64_t image_size = 0;
std::vector<uint8_t> modified;   // 16-byte records
// Counts records, not bytes, and belongs to the whole server: a client that reconnects goes on
// where the last list ended unless it asks for a restart. Guarded by state_mutex.
size_t modified_cursor = 0;
std::mutex state_mutex;
// These counters run across all connections, so "the Nth request" names one request in the life of
// the process and its fault fires once.
std::atomic<long> data_requests{0};
std::atomic<long> data_reads{0};
std::atomic<long> connections{0};
std::atomic<long> refuse_left{0};
int log_fd = -1;

// The format attribute makes the compiler check the arguments against the format string, as it
// does for printf.
void event(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void event(const char *fmt, ...) {
    if (log_fd < 0)
        return;
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    // One byte is held back for the newline. The result is the length the text would have had, so
    // it can exceed the buffer: a 3000-character line is clamped to 1022, the newline goes to
    // index 1022 and 1023 bytes are written.
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (n > static_cast<int>(sizeof line) - 2)
        n = sizeof line - 2;
    line[n++] = '\n';
    // One write per line on an O_APPEND descriptor keeps lines whole across threads.
    ssize_t w = write(log_fd, line, static_cast<size_t>(n));
    (void)w;
}

// ---- NTLM frames -----------------------------------------------------------
constexpr uint32_t kMaxFrame = 65536;

// A frame is a 16-byte header and its payload. Only the big-endian length at offset 8 is looked
// at.
bool read_frame(int fd, std::vector<uint8_t> &payload) {
    uint8_t h[16];
    if (!recv_all(fd, h, sizeof h))
        return false;
    uint32_t len;
    std::memcpy(&len, h + 8, 4);
    len = ntohl(len);
    // The length comes from the peer, so it is checked before it sizes the buffer.
    if (len > kMaxFrame)
        return false;
    // Replaces whatever the vector held, which lets authenticate use one vector for both messages
    // it receives.
    payload.assign(len, 0);
    return len == 0 || recv_all(fd, payload.data(), len);
}

// PAYLOAD may be null when LEN is 0; the header then goes out alone.
bool send_frame(int fd, const void *payload, uint32_t len) {
    uint8_t h[16] = {};
    uint32_t be = htonl(len);
    uint16_t code = htons(201);
    std::memcpy(h + 8, &be, 4);
    std::memcpy(h + 12, &code, 2);
    return send_all(fd, h, sizeof h) && (len == 0 || send_all(fd, payload, len));
}

// Keeps the low byte of each 16-bit little-endian character, so the bytes 'A' 0 'B' 0 become "AB".
// Characters above 255 lose their high byte.
std::string narrow(const uint8_t *p, size_t bytes) {
    std::string s;
    for (size_t i = 0; i + 1 < bytes + 1 && i < bytes; i += 2)
        s.push_back(static_cast<char>(p[i]));
    return s;
}

// Field (length, offset) of an NTLM security buffer at OFF, checked against the message.
bool field(const std::vector<uint8_t> &m, size_t off, size_t &start, size_t &len) {
    // The descriptor takes 8 bytes: a 16-bit length, two bytes skipped here, and a 32-bit offset
    // from the start of the message.
    if (off + 8 > m.size())
        return false;
    uint16_t l;
    uint32_t o;
    std::memcpy(&l, &m[off], 2);
    std::memcpy(&o, &m[off + 4], 4);
    l = le16toh(l);
    o = le32toh(o);
    // The offset is tested first, so the subtraction cannot wrap. In a 100-byte message, offset 90
    // with length 20 fails because only 10 bytes are left.
    if (o > m.size() || l > m.size() - o)
        return false;
    start = o;
    len = l;
    return true;
}

// Runs the whole exchange: negotiate in, challenge out, response in, one state byte out. True only
// when the client passed and was sent state 2; on false the caller closes the connection.
bool authenticate(int fd) {
    std::vector<uint8_t> m;
    if (!read_frame(fd, m))
        return false;
    // The length test comes first because the lines after it read at offset 8 and subtract 32 from
    // the size. Comparing 8 bytes includes the zero that ends the signature.
    if (m.size() < 32 || std::memcmp(m.data(), "NTLMSSP", 8) != 0 || le32toh(*(uint32_t *)&m[8]) != 1) {
        event("auth bad-negotiate");
        return false;
    }
    // Everything after the first 32 bytes is taken as the domain, one byte per character. The
    // domain in the client's second message is compared with it below.
    std::string negotiate_domain(reinterpret_cast<const char *>(m.data()) + 32, m.size() - 32);
    if (opt.empty_challenge) {
        event("auth empty-challenge");
        send_frame(fd, nullptr, 0);
        return false;
    }
    uint8_t challenge[8];
    if (opt.fixed_challenge)
        std::memcpy(challenge, opt.challenge, 8);
    else if (getrandom(challenge, sizeof challenge, 0) != sizeof challenge)
        return false;
    // State byte, then a CHALLENGE message: flags at 20, challenge at 24.
    uint8_t c[1 + 48] = {};
    // The state byte shifts the message by one, hence the "c + 1 +" in each offset below.
    c[0] = 0;
    std::memcpy(c + 1, "NTLMSSP", 8);
    uint32_t v = htole32(2);
    std::memcpy(c + 1 + 8, &v, 4);
    v = htole32(12);   // target name: empty, at the end
    std::memcpy(c + 1 + 16, &v, 4);
    v = htole32(0x00008201);
    std::memcpy(c + 1 + 20, &v, 4);
    std::memcpy(c + 1 + 24, challenge, 8);
    if (!send_frame(fd, c, sizeof c))
        return false;

    if (!read_frame(fd, m))
        return false;
    size_t nt_off, nt_len, d_off, d_len, u_off, u_len;
    // Order matters: the size is checked before the signature and type are read, and the offsets
    // are used below only when all three field calls succeeded.
    bool ok = m.size() >= 82 && std::memcmp(m.data(), "NTLMSSP", 8) == 0 && le32toh(*(uint32_t *)&m[8]) == 3 &&
              field(m, 20, nt_off, nt_len) && field(m, 28, d_off, d_len) && field(m, 36, u_off, u_len);
    std::string user, domain;
    if (ok) {
        user = narrow(&m[u_off], u_len);
        domain = narrow(&m[d_off], d_len);
        uint8_t expect[24];
        // The response must be exactly 24 bytes before 24 are compared; field has already checked
        // that they lie inside the message.
        ok = nt_len == 24 && corestandin::nt_response_v1(opt.password, challenge, expect) &&
             std::memcmp(expect, &m[nt_off], 24) == 0;
        // The name checks only clear ok and do not return, so each kind of failure ends in the
        // same reply and a log line with the names.
        if (!opt.login.empty() && user != opt.login)
            ok = false;
        if (!opt.domain.empty() && domain != opt.domain)
            ok = false;
        // Applies even without --domain: the client must name the same domain in both of its
        // messages.
        if (domain != negotiate_domain)
            ok = false;
    }
    // Overrides the verdict only after the full exchange, so the client sees an ordinary refusal.
    if (opt.reject_auth)
        ok = false;
    uint8_t state = ok ? static_cast<uint8_t>(opt.final_state) : 1;
    event("auth %s user=%s domain=%s state=%u", ok ? "ok" : "fail", user.c_str(), domain.c_str(), state);
    send_frame(fd, &state, 1);
    return ok && state == 2;
}

// ---- core messages ---------------------------------------------------------
struct Msg {
    // The fixed 56-byte message as received. Some commands are followed by more bytes, which serve
    // or its helpers read separately.
    uint8_t b[56];
    // The command is big-endian, unlike the magic number before it.
    uint32_t command() const {
        uint32_t v;
        std::memcpy(&v, b + 8, 4);
        return be32toh(v);
    }
    // Copies the value out, so OFF needs no alignment. The bytes are returned as they came: the
    // caller converts them, as fields differ in byte order. OFF plus the size of T must stay
    // within 56.
    template <typename T> T at(size_t off) const {
        T v;
        std::memcpy(&v, b + off, sizeof v);
        return v;
    }
};

// Clears the whole reply first, so extra fields, such as the header length at offset 20, must be
// written after this call.
void make_reply(uint8_t r[56], uint32_t command, uint32_t status) {
    std::memset(r, 0, 56);
    uint16_t s = htole16(5), one = htole16(1);
    uint32_t magic = htole32(0xCDF11E5Bu), cmd = htobe32(command), st = htole32(status);
    std::memcpy(r, &s, 2);
    std::memcpy(r + 2, &one, 2);
    std::memcpy(r + 4, &magic, 4);
    std::memcpy(r + 8, &cmd, 4);
    std::memcpy(r + 12, &st, 4);
}

// Called before the connection is closed, so the refusals are already armed when the client
// notices the drop and reconnects.
void note_drop() {
    if (opt.refuse_after_drop > 0)
        refuse_left = opt.refuse_after_drop;
}

// Size of each connection's buffer and the largest piece moved at once, so memory use does not
// grow with the length a client asks for.
constexpr size_t kChunk = 1 << 20;

// Serves one data read; false when the connection is to be closed.
bool serve_read(int fd, uint64_t off, uint32_t len, std::vector<uint8_t> &buf) {
    long nread = ++data_reads;
    // The increment gives each read its own number, so two threads cannot both match. A cut read
    // of 4096 bytes stops after 2048.
    bool cut = opt.drop_mid_read > 0 && nread == opt.drop_mid_read;
    uint64_t limit = cut ? len / 2 : len;
    uint64_t done = 0;
    while (done < limit) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, limit - done));
        uint64_t pos = off + done;
        size_t have = 0;
        // Guards the subtraction below. With a size of 10000, a read of 4096 at 8192 takes 1808
        // bytes from the file and 2288 zeros.
        if (pos < image_size) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(n, image_size - pos));
            while (have < want) {
                ssize_t r = pread(image_fd, buf.data() + have, want - have, static_cast<off_t>(pos + have));
                if (r < 0 && errno == EINTR)
                    continue;
                // A file shorter than image_size, as with a large --size, ends the loop here and
                // the rest of the piece is zeros.
                if (r <= 0)
                    break;
                have += static_cast<size_t>(r);
            }
        }
        std::memset(buf.data() + have, 0, n - have);   // past the end of the volume: zeros
        if (!send_all(fd, buf.data(), n))
            return false;
        done += n;
    }
    if (cut) {
        event("fault drop-mid-read off=%llu len=%u sent=%llu", (unsigned long long)off, len,
              (unsigned long long)limit);
        note_drop();
        return false;
    }
    return true;
}

// Takes in the whole payload even when nothing is to be stored; otherwise the leftover bytes would
// be read as the next message. The client gets no reply, so a failed write shows only in the log.
bool serve_write(int fd, uint64_t off, uint32_t len, bool writable, std::vector<uint8_t> &buf) {
    uint64_t done = 0;
    while (done < len) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, len - done));
        if (!recv_all(fd, buf.data(), n))
            return false;
        uint64_t pos = off + done;
        // Bytes past the end of the volume are dropped: with a size of 10000, a write of 4096 at
        // 8192 stores 1808.
        if (writable && pos < image_size) {
            size_t w = static_cast<size_t>(std::min<uint64_t>(n, image_size - pos));
            if (pwrite(image_fd, buf.data(), w, static_cast<off_t>(pos)) != static_cast<ssize_t>(w))
                event("write-error off=%llu", (unsigned long long)pos);
        }
        done += n;
    }
    return true;
}

// Answers with a little-endian record count and that many 16-byte records. The list is copied
// under the lock but sent after it is released, so a slow client does not hold up the others.
bool serve_modified(int fd, uint32_t count, uint8_t restart) {
    std::vector<uint8_t> out;
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        if (restart)
            modified_cursor = 0;
        size_t total = modified.size() / 16;
        // A COUNT of 0 asks for all that is left. With 10 records and the cursor at 8, a COUNT of
        // 4 yields 2.
        size_t n = total - std::min(modified_cursor, total);
        if (count)
            n = std::min<size_t>(n, count);
        uint32_t le = htole32(static_cast<uint32_t>(n));
        out.resize(4 + n * 16);
        std::memcpy(out.data(), &le, 4);
        if (n)
            std::memcpy(out.data() + 4, modified.data() + modified_cursor * 16, n * 16);
        // Moves on before the send, so records lost with a broken connection come again only after
        // a restart.
        modified_cursor += n;
    }
    event("modified count=%u restart=%u sent=%zu", count, restart, (out.size() - 4) / 16);
    return send_all(fd, out.data(), out.size());
}

// Runs on its own thread and owns FD: every way out closes it.
void serve(int fd) {
    int one = 1;
    // Replies go out as a header and then a payload; this keeps the small pieces from waiting for
    // an acknowledgement.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Counted before the refusal test, so refused connections use up numbers too. With a maximum
    // of 2, the third and all later ones are closed.
    long n = ++connections;
    if ((opt.max_connections > 0 && n > opt.max_connections) || refuse_left > 0) {
        if (refuse_left > 0)
            --refuse_left;
        event("refuse connection=%ld", n);
        close(fd);
        return;
    }
    event("connect connection=%ld", n);
    if (!authenticate(fd)) {
        close(fd);
        event("close connection=%ld", n);
        return;
    }
    // One buffer per connection, reused for each read and write, so threads share none.
    std::vector<uint8_t> buf(kChunk);
    bool mounted = false, writable = false;
    for (;;) {
        Msg m;
        if (!recv_all(fd, m.b, sizeof m.b))
            break;
        // The constant is converted instead of the field. After a mismatch there is no telling
        // where the next message starts, so the connection ends.
        if (m.at<uint32_t>(4) != htole32(0xCDF11E5Bu)) {
            event("bad-magic");
            break;
        }
        uint32_t cmd = m.command();
        uint8_t reply[56];
        if (cmd == 1200) {
            // The image name follows the message and must be taken off the stream. It is only
            // logged: the file served is the one given by --image.
            uint32_t name_len = be32toh(m.at<uint32_t>(20));
            if (name_len > 65536)
                break;
            std::vector<uint8_t> name(name_len);
            if (name_len && !recv_all(fd, name.data(), name_len))
                break;
            uint32_t epoch = le32toh(m.at<uint32_t>(16));
            uint16_t flags = le16toh(m.at<uint16_t>(24));
            uint32_t start_epoch = be32toh(m.at<uint32_t>(28));
            event("mount epoch=%u start_epoch=%u flags=%u image=%s status=%u", epoch, start_epoch, flags,
                  narrow(name.data(), name.size()).c_str(), opt.mount_status);
            make_reply(reply, cmd, opt.mount_status);
            if (!send_all(fd, reply, sizeof reply))
                break;
            // A refused mount leaves the connection open, and the client may try again. Each mount
            // replaces both flags.
            mounted = opt.mount_status == 0;
            writable = (flags & 1) && !opt.read_only;
        } else if (!mounted) {
            // Reached by every command but mount, so even an unmount without a mount is logged
            // here.
            event("not-mounted command=%u", cmd);
            break;
        } else if (cmd == 1207) {
            int hlen = opt.zero_header_length ? 0 : opt.header_length;
            make_reply(reply, cmd, 0);
            int32_t le = static_cast<int32_t>(htole32(static_cast<uint32_t>(hlen)));
            std::memcpy(reply + 20, &le, 4);
            // A negative length is announced as it is, but no header bytes follow.
            std::vector<uint8_t> h(static_cast<size_t>(hlen > 0 ? hlen : 0), 0);
            if (h.size() >= 104) {
                std::memcpy(h.data(), "TEVO", 4);
                uint64_t bs = htole64(opt.block_size), sz = htole64(image_size);
                std::memcpy(&h[64], &bs, 8);
                std::memcpy(&h[72], &sz, 8);
                std::memcpy(&h[88], opt.identifier, 16);
            }
            event("metadata length=%d", hlen);
            if (!send_all(fd, reply, sizeof reply) || (!h.empty() && !send_all(fd, h.data(), h.size())))
                break;
        } else if (cmd == 1201 || cmd == 1205 || cmd == 1206) {
            // Counts reads, writes and list requests together for --drop-after; --drop-mid-read
            // has its own count of reads alone.
            long nreq = ++data_requests;
            uint64_t off = le64toh(m.at<uint64_t>(16));
            uint32_t len = le32toh(m.at<uint32_t>(24));
            bool ok;
            if (cmd == 1201) {
                event("read off=%llu len=%u", (unsigned long long)off, len);
                ok = serve_read(fd, off, len, buf);
            } else if (cmd == 1205) {
                event("write off=%llu len=%u applied=%d", (unsigned long long)off, len, writable ? 1 : 0);
                ok = serve_write(fd, off, len, writable, buf);
            } else {
                // This command has its own layout: a 32-bit count at offset 16, where reads and
                // writes keep their offset, and the restart byte at 20.
                ok = serve_modified(fd, le32toh(m.at<uint32_t>(16)), m.b[20]);
            }
            if (!ok)
                break;
            // Reached only after the request was served in full. The number kept in nreq is
            // compared because other threads may have moved the counter on.
            if (opt.drop_after > 0 && nreq == opt.drop_after) {
                event("fault drop-after request=%ld", nreq);
                note_drop();
                break;
            }
        } else if (cmd == 1202) {
            // The client gets no reply; the closed connection is its answer.
            event("umount");
            break;
        } else {
            event("unknown command=%u", cmd);
            break;
        }
    }
    close(fd);
    event("close connection=%ld", n);
}

// The text must be exactly two digits per byte: "0a1b" with N = 2 gives 0x0a and 0x1b. A failure
// can leave the first bytes of OUT changed.
bool parse_hex(const char *s, uint8_t *out, size_t n) {
    if (std::strlen(s) != 2 * n)
        return false;
    for (size_t i = 0; i < n; i++) {
        unsigned v;
        if (sscanf(s + 2 * i, "%2x", &v) != 1)
            return false;
        out[i] = static_cast<uint8_t>(v);
    }
    return true;
}

bool read_file(const std::string &path, std::string &out) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    char b[4096];
    size_t n;
    out.clear();
    while ((n = fread(b, 1, sizeof b, f)) > 0)
        out.append(b, n);
    fclose(f);
    return true;
}

void usage() {
    fprintf(stderr,
            "usage: kxcore-standin --image FILE [options]\n"
            "  --password-file FILE | --password-env NAME   NTLM password (default: empty)\n"
            "  --login NAME --domain NAME    also require these names\n"
            "  --listen ADDR (127.0.0.1)  --port N (0: any free port)  --port-file FILE\n"
            "  --log FILE                    one line per event\n"
            "  --block-size N (4096)  --size BYTES (image size)  --identifier HEX32\n"
            "  --header-length N (4608)  --challenge HEX16\n"
            "  --modified-file FILE | --modified-count N   modified-blocks records\n"
            "  --read-only                   never write to the image\n"
            "faults:\n"
            "  --reject-auth  --final-state N  --mount-status N  --empty-challenge\n"
            "  --zero-header-length  --drop-after N  --drop-mid-read N\n"
            "  --refuse-after-drop N  --max-connections N\n");
}

// _exit may be called from a signal handler, and it skips the destructors of globals that detached
// threads may still be using.
void on_term(int) { _exit(0); }

// Fills opt from the command line. Returns -1 to go on, else the exit status.
int parse_options(int argc, char **argv) {
    // Starting at 256 keeps these values clear of the characters getopt_long returns, such as 'h'
    // and '?'.
    enum {
        O_IMAGE = 256, O_PWFILE, O_PWENV, O_LOGIN, O_DOMAIN, O_LISTEN, O_PORT, O_PORTFILE, O_LOG, O_BS, O_SIZE,
        O_ID, O_HLEN, O_CHALLENGE, O_MODFILE, O_MODCOUNT, O_RO, O_REJECT, O_FINAL, O_MSTATUS, O_EMPTY, O_ZEROH,
        O_DROP, O_DROPMID, O_REFUSE, O_MAXCONN
    };
    static const option longopts[] = {
        {"image", 1, nullptr, O_IMAGE}, {"password-file", 1, nullptr, O_PWFILE},
        {"password-env", 1, nullptr, O_PWENV}, {"login", 1, nullptr, O_LOGIN},
        {"domain", 1, nullptr, O_DOMAIN}, {"listen", 1, nullptr, O_LISTEN},
        {"port", 1, nullptr, O_PORT}, {"port-file", 1, nullptr, O_PORTFILE},
        {"log", 1, nullptr, O_LOG}, {"block-size", 1, nullptr, O_BS},
        {"size", 1, nullptr, O_SIZE}, {"identifier", 1, nullptr, O_ID},
        {"header-length", 1, nullptr, O_HLEN}, {"challenge", 1, nullptr, O_CHALLENGE},
        {"modified-file", 1, nullptr, O_MODFILE}, {"modified-count", 1, nullptr, O_MODCOUNT},
        {"read-only", 0, nullptr, O_RO}, {"reject-auth", 0, nullptr, O_REJECT},
        {"final-state", 1, nullptr, O_FINAL}, {"mount-status", 1, nullptr, O_MSTATUS},
        {"empty-challenge", 0, nullptr, O_EMPTY}, {"zero-header-length", 0, nullptr, O_ZEROH},
        {"drop-after", 1, nullptr, O_DROP}, {"drop-mid-read", 1, nullptr, O_DROPMID},
        {"refuse-after-drop", 1, nullptr, O_REFUSE}, {"max-connections", 1, nullptr, O_MAXCONN},
        {"help", 0, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "h", longopts, nullptr)) != -1) {
        switch (c) {
        case O_IMAGE: opt.image = optarg; break;
        case O_PWFILE: {
            if (!read_file(optarg, opt.password)) {
                perror(optarg);
                return 2;
            }
            // Text files usually end in a newline that is not part of the password: "abc\r\n"
            // becomes "abc". Line ends further in are kept.
            while (!opt.password.empty() && (opt.password.back() == '\n' || opt.password.back() == '\r'))
                opt.password.pop_back();
            break;
        }
        case O_PWENV: {
            const char *p = getenv(optarg);
            // An unset variable counts as an empty password, not as an error.
            opt.password = p ? p : "";
            break;
        }
        case O_LOGIN: opt.login = optarg; break;
        case O_DOMAIN: opt.domain = optarg; break;
        case O_LISTEN: opt.listen = optarg; break;
        case O_PORT: opt.port = atoi(optarg); break;
        case O_PORTFILE: opt.port_file = optarg; break;
        case O_LOG: opt.log_file = optarg; break;
        // Base 0 also accepts hexadecimal, so 0x1000 is 4096. The options read with atoi and atol
        // are decimal only.
        case O_BS: opt.block_size = strtoull(optarg, nullptr, 0); break;
        case O_SIZE: opt.size = strtoll(optarg, nullptr, 0); break;
        case O_ID:
            if (!parse_hex(optarg, opt.identifier, 16)) {
                fprintf(stderr, "bad identifier\n");
                return 2;
            }
            break;
        case O_HLEN: opt.header_length = atoi(optarg); break;
        case O_CHALLENGE:
            if (!parse_hex(optarg, opt.challenge, 8)) {
                fprintf(stderr, "bad challenge\n");
                return 2;
            }
            // A separate flag, so any 8-byte value can be asked for.
            opt.fixed_challenge = true;
            break;
        case O_MODFILE: opt.modified_file = optarg; break;
        case O_MODCOUNT: opt.modified_count = atol(optarg); break;
        case O_RO: opt.read_only = true; break;
        case O_REJECT: opt.reject_auth = true; break;
        case O_FINAL: opt.final_state = atoi(optarg); break;
        case O_MSTATUS: opt.mount_status = static_cast<uint32_t>(strtoul(optarg, nullptr, 0)); break;
        case O_EMPTY: opt.empty_challenge = true; break;
        case O_ZEROH: opt.zero_header_length = true; break;
        case O_DROP: opt.drop_after = atol(optarg); break;
        case O_DROPMID: opt.drop_mid_read = atol(optarg); break;
        case O_REFUSE: opt.refuse_after_drop = atol(optarg); break;
        case O_MAXCONN: opt.max_connections = atol(optarg); break;
        case 'h': usage(); return 0;
        default: usage(); return 2;
        }
    }
    if (opt.image.empty()) {
        usage();
        return 2;
    }
    return -1;
}

bool open_image() {
    image_fd = open(opt.image.c_str(), (opt.read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (image_fd < 0) {
        perror(opt.image.c_str());
        return false;
    }
    struct stat st;
    fstat(image_fd, &st);
    // --size 0 is a valid, empty volume, which is why "not given" is a negative number.
    image_size = opt.size >= 0 ? static_cast<uint64_t>(opt.size) : static_cast<uint64_t>(st.st_size);
    return true;
}

// The modified-blocks list: from a file of 16-byte records, or COUNT made-up ones.
bool load_modified() {
    if (!opt.modified_file.empty()) {
        std::string s;
        if (!read_file(opt.modified_file, s)) {
            perror(opt.modified_file.c_str());
            return false;
        }
        // Drops an incomplete record at the end: a 40-byte file gives 32 bytes, two records.
        modified.assign(s.begin(), s.end() - static_cast<long>(s.size() % 16));
    } else if (opt.modified_count > 0) {
        // Record i: block number 2i, one block (two 64-bit little-endian fields).
        modified.resize(static_cast<size_t>(opt.modified_count) * 16);
        for (long i = 0; i < opt.modified_count; i++) {
            // Record 3 is block 6 with length 1. The odd blocks stay out, so no two records touch.
            uint64_t b = htole64(static_cast<uint64_t>(2 * i)), one = htole64(1);
            std::memcpy(&modified[static_cast<size_t>(i) * 16], &b, 8);
            std::memcpy(&modified[static_cast<size_t>(i) * 16 + 8], &one, 8);
        }
    }
    return true;
}

bool open_log() {
    // log_fd stays -1, and event then does nothing.
    if (opt.log_file.empty())
        return true;
    log_fd = open(opt.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0) {
        perror(opt.log_file.c_str());
        return false;
    }
    return true;
}

// The listening socket, or -1; *PORT is the port it got.
int listen_tcp(int *port) {
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a restarted server take a fixed port again while old connections still linger in the
    // kernel.
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(opt.port));
    if (inet_pton(AF_INET, opt.listen.c_str(), &a.sin_addr) != 1) {
        fprintf(stderr, "bad listen address\n");
        return -1;
    }
    if (bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 || listen(ls, 64) < 0) {
        perror("bind/listen");
        return -1;
    }
    socklen_t alen = sizeof a;
    // With port 0 the kernel chooses during bind, and this is how the choice is learned.
    getsockname(ls, reinterpret_cast<sockaddr *>(&a), &alen);
    *port = ntohs(a.sin_port);
    return ls;
}

// The port on standard output and, whole or not at all, in the port file.
bool publish_port(int port) {
    if (!opt.port_file.empty()) {
        // The temporary file sits beside the real one, so rename replaces it in one step and a
        // waiting test cannot read half a number.
        std::string tmp = opt.port_file + ".tmp";
        FILE *f = fopen(tmp.c_str(), "w");
        // fclose is checked because buffered output may fail only there; rename runs only when
        // everything before it worked.
        if (!f || fprintf(f, "%d\n", port) < 0 || fclose(f) != 0 || rename(tmp.c_str(), opt.port_file.c_str()) != 0) {
            perror(opt.port_file.c_str());
            return false;
        }
    }
    printf("%d\n", port);
    // Output to a pipe is buffered and the process keeps running, so without this the reader would
    // wait for the port.
    fflush(stdout);
    return true;
}

// One thread per connection, for as long as the process runs.
int accept_connections(int ls) {
    for (;;) {
        int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // These errors concern one connection or pass when other connections close, so the
            // server keeps accepting.
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE)
                continue;
            perror("accept");
            return 1;
        }
        // Nobody joins the thread; serve closes the descriptor it is given.
        std::thread(serve, fd).detach();
    }
}

} // namespace

int main(int argc, char **argv) {
    // -1 means go on; 0 after --help and 2 after a bad option become the exit status.
    if (int rc = parse_options(argc, argv); rc >= 0)
        return rc;
    if (!open_image() || !load_modified() || !open_log())
        return 2;
    int port = 0;
    int ls = listen_tcp(&port);
    if (ls < 0)
        return 2;
    // The signals are set up before the port is published, so whoever learns the port can already
    // stop the server with exit status 0.
    signal(SIGTERM, on_term);
    signal(SIGINT, on_term);
    // Sockets already send without SIGPIPE; this covers other writes, such as the port on standard
    // output when its reader has gone.
    signal(SIGPIPE, SIG_IGN);
    if (!publish_port(port))
        return 2;
    event("listening port=%d size=%llu", port, (unsigned long long)image_size);
    // Returns only when accept fails for good, with exit status 1.
    return accept_connections(ls);
}
