// NTLMv1 messages and the exchange, against a scripted peer on a socket pair.
#include "log_capture.h"

#include <kxvdisk/ntlm.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// High nibble first, two lower-case digits per byte, so 0x67 gives "67" and the result reads in
// memory order like the expected vector.
std::string hex(const uint8_t *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// The copy allows unaligned offsets, such as the 32-bit flags at byte 54. No bytes are swapped, so
// the value is little-endian only because the host is.
template <typename T> T le(const uint8_t *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Shared by the scripted challenge and by direct getNtResponse() calls, so a test can compute the
// response it expects to find in the client's message.
const uint8_t kChallenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

TEST(NtResponse, PublishedNtlmV1Vector) {
    // The NTLMv1 example of the published protocol documentation: password
    // "Password", server challenge 0123456789abcdef.
    uint8_t r[24];
    ASSERT_TRUE(getNtResponse(kChallenge, "Password", r));
    EXPECT_EQ(hex(r, 24), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
}

TEST(NtResponse, PasswordIsNeverLoggedAndTooLongFails) {
    kxvdtest::LogCapture log;
    uint8_t r[24];
    ASSERT_TRUE(getNtResponse(kChallenge, "S3cretPassw0rd", r));
    EXPECT_FALSE(log.contains("S3cretPassw0rd"));
    // One past the limit: 513 characters are refused, while 512 and an empty password still give a
    // response.
    std::string big(513, 'p');
    EXPECT_FALSE(getNtResponse(kChallenge, big.c_str(), r));
    EXPECT_TRUE(getNtResponse(kChallenge, std::string(512, 'p').c_str(), r));
    EXPECT_TRUE(getNtResponse(kChallenge, "", r));
}

TEST(DesKey, SpreadsBitsAndSetsOddParity) {
    // The alternating bytes make the 56 bits change value at byte borders, so a group of seven
    // taken from the wrong position shows up in the checks below.
    const uint8_t k7[7] = {0xff, 0x00, 0xff, 0x00, 0xff, 0x00, 0xff};
    uint8_t k8[8];
    NormalizeKey(k7, k8);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(__builtin_popcount(k8[i]) % 2, 1) << i;
    // Key bits 1-7 in byte 0, bits 8-14 in byte 1 ...
    EXPECT_EQ(k8[0] & 0xFE, 0xFE);
    // Byte 1 holds the last bit of the leading 0xff and six bits of the following 0x00: 1000000
    // above the parity bit is 0x80. The mask 0xFE leaves parity out.
    EXPECT_EQ(k8[1] & 0xFE, 0x80);
    EXPECT_EQ(k8[7] & 0xFE, 0xFE);
}

TEST(NegotiateMessage, EmptyAndNamedDomain) {
    ntlm_negotiate_message m;
    // The fixed part is 32 bytes and the domain follows with one byte per character, so "DOMAIN"
    // gives 32 + 6 = 38 below.
    EXPECT_EQ(prepareMessage1("", &m), 32);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&m);
    EXPECT_EQ(std::memcmp(p, "NTLMSSP\0", 8), 0);
    EXPECT_EQ(le<uint32_t>(p + 8), 1u);
    EXPECT_EQ(le<uint32_t>(p + 12), 0x00003203u);
    EXPECT_EQ(le<uint16_t>(p + 16), 0);
    EXPECT_EQ(le<uint16_t>(p + 18), 0);
    // The domain offset is filled in even when the domain is empty.
    EXPECT_EQ(le<uint32_t>(p + 20), 32u);
    for (int i = 24; i < 32; i++)
        EXPECT_EQ(p[i], 0);
    // Written into the same struct, so P now reads the second message.
    EXPECT_EQ(prepareMessage1("DOMAIN", &m), 38);
    EXPECT_EQ(le<uint16_t>(p + 16), 6);
    EXPECT_EQ(le<uint16_t>(p + 18), 6);
}

TEST(AuthenticateMessage, LayoutOfFiveCharacterLoginSixCharacterDomain) {
    uint8_t out[1024];
    ntlm_authenticate_head head;
    // The head takes 82 bytes, then come the login (10 bytes at 82), the domain (12 at 92) and the
    // response (24 at 104), which makes 128. Names take two bytes per character here, unlike in
    // the negotiate message.
    int n = prepareMessage3("Domain", "Users", "Password", kChallenge, 0x12345678, &head, out, sizeof out);
    ASSERT_EQ(n, 128);
    EXPECT_EQ(std::memcmp(out, "NTLMSSP\0", 8), 0);
    EXPECT_EQ(le<uint32_t>(out + 8), 3u);
    for (int i = 12; i < 20; i++)
        EXPECT_EQ(out[i], 0) << "LM field byte " << i;
    EXPECT_EQ(le<uint16_t>(out + 20), 24);
    EXPECT_EQ(le<uint16_t>(out + 22), 24);
    EXPECT_EQ(le<uint32_t>(out + 24), 104u);
    EXPECT_EQ(le<uint16_t>(out + 28), 12);
    EXPECT_EQ(le<uint16_t>(out + 30), 12);
    EXPECT_EQ(le<uint32_t>(out + 32), 92u);
    EXPECT_EQ(le<uint16_t>(out + 36), 10);
    EXPECT_EQ(le<uint16_t>(out + 38), 10);
    EXPECT_EQ(le<uint32_t>(out + 40), 82u);
    for (int i = 44; i < 52; i++)
        EXPECT_EQ(out[i], 0);
    // The total message length, stored as a 16-bit value just before the flags.
    EXPECT_EQ(le<uint16_t>(out + 52), 128);
    EXPECT_EQ(le<uint32_t>(out + 54), 0x12345678u);
    for (int i = 58; i < 82; i++)
        EXPECT_EQ(out[i], 0);
    const char user16[] = "U\0s\0e\0r\0s\0";
    EXPECT_EQ(std::memcmp(out + 82, user16, 10), 0);
    const char dom16[] = "D\0o\0m\0a\0i\0n\0";
    EXPECT_EQ(std::memcmp(out + 92, dom16, 12), 0);
    uint8_t nt[24];
    ASSERT_TRUE(getNtResponse(kChallenge, "Password", nt));
    EXPECT_EQ(std::memcmp(out + 104, nt, 24), 0);
    // The array starts uninitialised, so zeros past byte 128 mean that the whole given capacity is
    // cleared, not only the part the message uses.
    for (size_t i = 128; i < sizeof out; i++)
        ASSERT_EQ(out[i], 0) << i;
}

TEST(AuthenticateMessage, CapacityAndNameLimits) {
    uint8_t out[1024];
    ntlm_authenticate_head head;
    // This message needs 82 + 10 + 12 + 24 = 128 bytes, so 127 is one too few and the result is 0.
    EXPECT_EQ(prepareMessage3("Domain", "Users", "pw", kChallenge, 0, &head, out, 127), 0);
    EXPECT_EQ(prepareMessage3("Domain", "Users", "pw", kChallenge, 0, &head, out, 128), 128);
    std::string n256(256, 'a'), n257(257, 'a');
    // 106 + 514 = 620 bytes would fit the buffer, so it is the 256-character limit on a name that
    // refuses this one.
    EXPECT_EQ(prepareMessage3("", n257.c_str(), "pw", kChallenge, 0, &head, out, sizeof out), 0);
    EXPECT_EQ(prepareMessage3(n257.c_str(), "", "pw", kChallenge, 0, &head, out, sizeof out), 0);
    EXPECT_EQ(prepareMessage3("", n256.c_str(), "pw", kChallenge, 0, &head, out, sizeof out), 106 + 512);
}

// ---- the exchange against a scripted peer -----------------------------------
struct Frame {
    // Payload bytes only, without the 16-byte header; read_frame() has already converted length
    // and code to host order.
    uint32_t length = 0;
    uint16_t code = 0;
    std::vector<uint8_t> payload;
};

// A stream socket may return fewer bytes than asked for, hence the loop. End of stream and a read
// error both give false, even after part of the data has arrived.
bool read_exact(int fd, void *buf, size_t n) {
    char *p = static_cast<char *>(buf);
    while (n) {
        ssize_t r = read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The header is eight zero bytes, a big-endian length at 8, a big-endian code at 12 and two bytes
// that are not checked. False means a closed connection, a cut-short frame or a non-zero byte
// among the first eight.
bool read_frame(int fd, Frame &f) {
    uint8_t h[16];
    if (!read_exact(fd, h, 16))
        return false;
    for (int i = 0; i < 8; i++)
        if (h[i])
            return false;
    uint32_t len;
    uint16_t code;
    std::memcpy(&len, h + 8, 4);
    std::memcpy(&code, h + 12, 2);
    f.length = ntohl(len);
    f.code = ntohs(code);
    f.payload.resize(f.length);
    return f.length == 0 || read_exact(fd, f.payload.data(), f.length);
}

// DECLARED goes into the header independently of the payload's real size, so a test can announce
// 10 bytes and send one.
void send_frame(int fd, const std::vector<uint8_t> &payload, uint32_t declared) {
    uint8_t h[16] = {};
    uint32_t len = htonl(declared);
    uint16_t code = htons(201);
    std::memcpy(h + 8, &len, 4);
    std::memcpy(h + 12, &code, 2);
    ASSERT_EQ(send(fd, h, 16, MSG_NOSIGNAL), 16);
    // The client may refuse an oversized frame and close before its payload
    // is written; that is a failed write here, not a SIGPIPE.
    if (!payload.empty()) {
        ssize_t n = send(fd, payload.data(), payload.size(), MSG_NOSIGNAL);
        if (n < 0)
            ASSERT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
        else
            ASSERT_EQ(n, static_cast<ssize_t>(payload.size()));
    }
}

// The message starts at byte 1, after a leading zero byte. Its offsets are therefore shifted by
// one: type 2 at 9, flags at 21 and the challenge at 25. The eight signature bytes include the
// terminating zero.
std::vector<uint8_t> challenge_payload(uint32_t flags) {
    std::vector<uint8_t> c(49, 0);
    std::memcpy(&c[1], "NTLMSSP", 8);
    c[9] = 2;
    std::memcpy(&c[21], &flags, 4);
    std::memcpy(&c[25], kChallenge, 8);
    return c;
}

// Runs authenticate() against PEER, which sees every frame the client sends.
struct Exchange {
    // Filled by the peer's thread and read by the tests only after run_exchange() has joined it. A
    // peer that reads a frame itself must add it here if the test counts frames.
    std::vector<Frame> frames;   // frames received from the client until it closed
    int result = 0;
};

Exchange run_exchange(const char *domain, const char *login, const char *password,
                      const std::function<void(int, Exchange &)> &peer) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Exchange ex;
    std::thread t([&] {
        peer(sv[1], ex);
        Frame f;
        // Collects whatever the peer's script did not read, so a frame count of 1 in a test also
        // shows that the client sent nothing more.
        while (read_frame(sv[1], f))
            ex.frames.push_back(f);
        close(sv[1]);
    });
    ex.result = authenticate(sv[0], domain, login, password);
    // Must come before the join: the thread's drain loop ends when it sees this end closed, and
    // joining first would wait forever.
    close(sv[0]);
    t.join();
    return ex;
}

TEST(Authenticate, FullExchangeSendsBothMessages) {
    kxvdtest::LogCapture log;
    Exchange ex = run_exchange("Domain", "User", "Password", [](int fd, Exchange &ex) {
        Frame neg;
        ASSERT_TRUE(read_frame(fd, neg));
        ex.frames.push_back(neg);
        // The flags are an arbitrary pattern that must come back in the client's second message.
        send_frame(fd, challenge_payload(0x00008201), 49);
        Frame auth;
        ASSERT_TRUE(read_frame(fd, auth));
        ex.frames.push_back(auth);
        send_frame(fd, {2}, 1);
    });
    EXPECT_EQ(ex.result, 2);
    ASSERT_EQ(ex.frames.size(), 2u);
    EXPECT_EQ(ex.frames[0].code, 201);
    EXPECT_EQ(ex.frames[0].length, 38u);
    EXPECT_EQ(std::string(ex.frames[0].payload.begin() + 32, ex.frames[0].payload.end()), "Domain");
    const auto &a = ex.frames[1].payload;
    // 106 fixed bytes, 8 for "User" and 12 for "Domain": 126 in all, with the response in the last
    // 24.
    ASSERT_EQ(ex.frames[1].length, 106u + 8 + 12);
    EXPECT_EQ(le<uint32_t>(&a[54]), 0x00008201u);   // flags copied from the challenge
    uint8_t nt[24];
    ASSERT_TRUE(getNtResponse(kChallenge, "Password", nt));
    EXPECT_EQ(std::memcmp(&a[a.size() - 24], nt, 24), 0);
    EXPECT_FALSE(log.contains("Password"));
}

TEST(Authenticate, FinalStateDecides) {
    // The result is the first byte of the final reply, whatever its value; the two trailing 7s
    // must not affect it.
    for (uint8_t state : {uint8_t(1), uint8_t(0), uint8_t(3), uint8_t(2)}) {
        Exchange ex = run_exchange("", "User", "pw", [state](int fd, Exchange &) {
            Frame f;
            ASSERT_TRUE(read_frame(fd, f));
            send_frame(fd, challenge_payload(0), 49);
            ASSERT_TRUE(read_frame(fd, f));
            send_frame(fd, {state, 7, 7}, 3);
        });
        EXPECT_EQ(ex.result, state) << int(state);
    }
}

TEST(Authenticate, EmptyChallengeEndsWithOne) {
    kxvdtest::LogCapture log;
    Exchange ex = run_exchange("D", "U", "P", [](int fd, Exchange &ex) {
        Frame f;
        ASSERT_TRUE(read_frame(fd, f));
        ex.frames.push_back(f);
        send_frame(fd, {}, 0);
    });
    EXPECT_EQ(ex.result, 1);
    EXPECT_EQ(ex.frames.size(), 1u);
    // has() compares whole entries and the sink stores the text unchanged, so the newline is part
    // of the match.
    EXPECT_TRUE(log.has("<debug> ntlm: authenticate: AuthenticationStateFailed\n"));
}

TEST(Authenticate, NamesTooLongForTheBufferSendNoSecondFrame) {
    // Each name is within the 256-character limit, but together they need 106 + 510 + 510 = 1126
    // bytes, so it is the total size that fails.
    std::string d(255, 'd'), u(255, 'u');
    kxvdtest::LogCapture log;
    Exchange ex = run_exchange(d.c_str(), u.c_str(), "pw", [](int fd, Exchange &ex) {
        Frame f;
        ASSERT_TRUE(read_frame(fd, f));
        ex.frames.push_back(f);
        send_frame(fd, challenge_payload(0), 49);
    });
    EXPECT_EQ(ex.result, 1);
    EXPECT_EQ(ex.frames.size(), 1u);
    EXPECT_TRUE(log.has("<debug> ntlm: authenticate: failed to prepare ntlm message3\n"));
}

TEST(Authenticate, OversizedReplyFramesAreRefused) {
    // Challenge declared larger than the 1024-byte buffer.
    Exchange ex = run_exchange("D", "U", "P", [](int fd, Exchange &ex) {
        Frame f;
        ASSERT_TRUE(read_frame(fd, f));
        ex.frames.push_back(f);
        std::vector<uint8_t> big(2000, 0x41);
        send_frame(fd, big, 2000);
    });
    EXPECT_EQ(ex.result, 1);
    EXPECT_EQ(ex.frames.size(), 1u);
    // Final reply oversized: not authenticated, whatever its first byte.
    ex = run_exchange("D", "U", "P", [](int fd, Exchange &) {
        Frame f;
        ASSERT_TRUE(read_frame(fd, f));
        send_frame(fd, challenge_payload(0), 49);
        ASSERT_TRUE(read_frame(fd, f));
        // One byte over the limit and filled with 2, the value that would count as success if the
        // payload were used.
        std::vector<uint8_t> big(1025, 2);
        send_frame(fd, big, 1025);
    });
    EXPECT_EQ(ex.result, 0);   // refused unread: the cleared buffer's first byte
    // Exactly 1024 bytes still fit.
    ex = run_exchange("D", "U", "P", [](int fd, Exchange &) {
        Frame f;
        ASSERT_TRUE(read_frame(fd, f));
        auto c = challenge_payload(0);
        // Padded with zeros after the 49 meaningful bytes; the exchange must still succeed.
        c.resize(1024);
        send_frame(fd, c, 1024);
        ASSERT_TRUE(read_frame(fd, f));
        send_frame(fd, {2}, 1);
    });
    EXPECT_EQ(ex.result, 2);
}

TEST(Authenticate, PeerClosingEarlyFails) {
    Exchange ex = run_exchange("D", "U", "P", [](int fd, Exchange &) {
        Frame f;
        ASSERT_TRUE(read_frame(fd, f));
        // Ends only the sending direction, so the client reads end of stream while run_exchange()
        // can still drain and close this descriptor.
        shutdown(fd, SHUT_WR);
    });
    EXPECT_EQ(ex.result, 1);
}

TEST(Authenticate, FinalReplyWithoutAWholePayloadIsStateZero) {
    // Nothing of the final frame's payload counts unless all of it arrived:
    // a cut-short frame whose first byte is 2 must not authenticate.
    struct Case {
        const char *name;
        // Separates sending no frame at all from sending a header that declares an empty payload.
        bool send_header;
        std::vector<uint8_t> payload;
        uint32_t declared;
    } cases[] = {
        {"no final frame", false, {}, 0},
        {"empty payload", true, {}, 0},
        {"declared, none sent", true, {}, 10},
        {"cut short after a 2", true, {2}, 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each case, so the authCode line found below cannot be left over from an
        // earlier one.
        kxvdtest::LogCapture log;
        Exchange ex = run_exchange("D", "U", "P", [&c](int fd, Exchange &) {
            Frame f;
            ASSERT_TRUE(read_frame(fd, f));
            send_frame(fd, challenge_payload(0), 49);
            ASSERT_TRUE(read_frame(fd, f));
            if (c.send_header)
                send_frame(fd, c.payload, c.declared);
            // Without this, in the cut-short case the client could wait for nine missing bytes
            // while the drain loop waits for the client to close.
            shutdown(fd, SHUT_WR);
        });
        EXPECT_EQ(ex.result, 0);
        // Shows that the exchange got as far as evaluating the final state, and prints the
        // captured log if it did not.
        EXPECT_TRUE(log.has("<debug> ntlm: authenticate: authCode=0\n")) << log.text();
    }
}

} // namespace
