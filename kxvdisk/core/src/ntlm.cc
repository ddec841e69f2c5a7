// NTLM version 1 exchange with the core server.
#include <kxvdisk/log.h>
#include <kxvdisk/ntlm.h>
#include <kxvdisk/packet.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <syslog.h>
#include <tomcrypt.h>
#include <unistd.h>

// Logs in to the core server over a connected socket by a three-message exchange. authenticate()
// drives it: prepareMessage1 opens, readMessage fetches the challenge, prepareMessage3 answers it
// with the help of getNtResponse, and a last readMessage yields the state byte. The password
// itself is not sent, only a response computed from it. The structures go out as raw memory, so
// these assertions pin their layout to the wire format.
static_assert(sizeof(ntlm_frame_header) == NTLM_FRAME_HEADER_SIZE);
static_assert(offsetof(ntlm_frame_header, length_be) == 8);
static_assert(offsetof(ntlm_frame_header, code_be) == 12);
static_assert(sizeof(ntlm_security_buffer) == 8);
static_assert(sizeof(ntlm_negotiate_message) == NTLM_NEGOTIATE_SIZE);
static_assert(offsetof(ntlm_negotiate_message, flags) == 12);
static_assert(offsetof(ntlm_negotiate_message, domain) == 16);
static_assert(offsetof(ntlm_negotiate_message, workstation) == 24);
static_assert(sizeof(ntlm_authenticate_head) == NTLM_AUTHENTICATE_HEAD_SIZE);
static_assert(offsetof(ntlm_authenticate_head, lm_response) == 12);
static_assert(offsetof(ntlm_authenticate_head, nt_response) == 20);
static_assert(offsetof(ntlm_authenticate_head, domain) == 28);
static_assert(offsetof(ntlm_authenticate_head, user) == 36);
static_assert(offsetof(ntlm_authenticate_head, workstation) == 44);
static_assert(offsetof(ntlm_authenticate_head, total_length) == 52);
static_assert(offsetof(ntlm_authenticate_head, flags) == 54);
static_assert(offsetof(ntlm_authenticate_head, reserved) == 58);

namespace {

const char kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', '\0'};
// Longest password in characters; a longer one makes getNtResponse fail rather than be cut.
constexpr size_t kPasswordUnits = 512;

// A write error shows up as a failed read of the next reply; never SIGPIPE.
ssize_t send_all(int sock, const void *buf, size_t len) {
    return write_packet(sock, buf, len) == 0 ? static_cast<ssize_t>(len) : -1;
}

// Registering an algorithm again just finds the existing entry, so both authenticate and
// getNtResponse can call this and the latter also works on its own.
void register_algorithms() {
    register_hash(&md4_desc);
    register_cipher(&des_desc);
}

// Overwrites secrets before their stack memory is given back.
void wipe(void *p, size_t n) {
    // Writing through a volatile pointer keeps the compiler from dropping the stores as useless
    // when the buffer is about to go out of scope.
    volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
    while (n--)
        *v++ = 0;
}

} // namespace

extern "C" {

// Null counts as an empty text. "Ab" becomes 41 00 62 00 and returns 4; no terminating zero is
// written. The capacity is counted in characters, so OUT needs twice as many bytes.
int stringTo2BytesCharArray(const char *text, uint8_t *out, size_t capacity_units, bool secret) {
    if (text == nullptr)
        text = "";
    size_t len = std::strlen(text);
    if (len > capacity_units) {
        kxvd_log(LOG_DEBUG, "<debug> ntlm: stringTo2BytesCharArray: len=%lu, buf_len=%lu\n",
                 static_cast<unsigned long>(len), static_cast<unsigned long>(capacity_units));
        return -1;
    }
    if (!secret)
        kxvd_log(LOG_DEBUG, "<debug> ntlm: stringTo2BytesCharArray: str=%s, len=%lu\n", text,
                 static_cast<unsigned long>(len));
    for (size_t i = 0; i < len; i++) {
        out[2 * i] = static_cast<uint8_t>(text[i]);
        out[2 * i + 1] = 0;
    }
    return static_cast<int>(2 * len);
}

// Spreads the 56 key bits over eight bytes, seven to a byte in the upper positions. The key FF 00
// 00 00 00 00 00 becomes FE 80 01 01 01 01 01 01 once the parity is set.
void NormalizeKey(const uint8_t k[7], uint8_t key8[8]) {
    key8[0] = k[0];
    key8[1] = static_cast<uint8_t>((k[0] << 7) | (k[1] >> 1));
    key8[2] = static_cast<uint8_t>((k[1] << 6) | (k[2] >> 2));
    key8[3] = static_cast<uint8_t>((k[2] << 5) | (k[3] >> 3));
    key8[4] = static_cast<uint8_t>((k[3] << 4) | (k[4] >> 4));
    key8[5] = static_cast<uint8_t>((k[4] << 3) | (k[5] >> 5));
    key8[6] = static_cast<uint8_t>((k[5] << 2) | (k[6] >> 6));
    key8[7] = static_cast<uint8_t>(k[6] << 1);
    // Has to come last: until then the low bits still hold leftover key bits from the shifts.
    SetByteParity(key8);
}

// The old low bit is dropped before counting, so it does not influence the result: 0x00 becomes
// 0x01, and 0x03 becomes 0x02.
void SetByteParity(uint8_t key8[8]) {
    for (int i = 0; i < 8; i++) {
        uint8_t b = key8[i] & 0xFE;
        int ones = __builtin_popcount(b);
        key8[i] = static_cast<uint8_t>(b | ((ones & 1) ? 0 : 1));
    }
}

// The MD4 hash of the widened password is padded to 21 bytes and split into three 7-byte DES keys.
// Each key encrypts the same challenge and supplies 8 of the 24 response bytes. After a false
// return RESPONSE may be partly written.
bool getNtResponse(const uint8_t challenge[NTLM_CHALLENGE_SIZE], const char *password,
                   uint8_t response[NTLM_RESPONSE_SIZE]) {
    register_algorithms();
    int hash = find_hash("md4");
    int cipher = find_cipher("des");
    if (hash < 0 || cipher < 0) {
        kxvd_log(LOG_DEBUG, "<debug> ntlm: getNtResponse: err=%d\n", CRYPT_INVALID_ARG);
        return false;
    }
    uint8_t wide[2 * kPasswordUnits];
    int wlen = stringTo2BytesCharArray(password, wide, kPasswordUnits, true);
    if (wlen < 0)
        return false;

    // The hash fills bytes 0 to 15 and the last five stay zero, so the third key contains only two
    // bytes of the hash.
    uint8_t keys[21] = {};
    unsigned long hlen = 16;
    static const uint8_t none = 0;
    // An empty password hashes zero bytes; the pointer then goes to a fixed byte instead of the
    // unset buffer.
    int err = hash_memory(hash, wlen ? wide : &none, static_cast<unsigned long>(wlen), keys, &hlen);
    // Done before the result is looked at, so the widened password is cleared on failure as well.
    wipe(wide, sizeof wide);
    bool ok = err == CRYPT_OK;
    // A failure ends the loop instead of returning, so that the wipe of the keys below is always
    // reached.
    for (int i = 0; ok && i < 3; i++) {
        uint8_t key8[8];
        NormalizeKey(keys + 7 * i, key8);
        symmetric_ECB ecb;
        err = ecb_start(cipher, key8, 8, 0, &ecb);
        if (err == CRYPT_OK) {
            err = ecb_encrypt(challenge, response + 8 * i, 8, &ecb);
            ecb_done(&ecb);
        }
        wipe(key8, sizeof key8);
        ok = err == CRYPT_OK;
    }
    wipe(keys, sizeof keys);
    if (!ok) {
        kxvd_log(LOG_DEBUG, "<debug> ntlm: getNtResponse: err=%d\n", err);
        return false;
    }
    return true;
}

// Only the fixed part is filled in; the caller sends the domain text right behind it. For "CORP"
// the length is 4, the offset 32 and the result 36. The domain is one byte per character here, not
// widened as in the third message.
int prepareMessage1(const char *domain, ntlm_negotiate_message *msg) {
    size_t dlen = domain ? std::strlen(domain) : 0;
    std::memset(msg, 0, sizeof *msg);
    std::memcpy(msg->signature, kSignature, sizeof kSignature);
    msg->type = 1;
    msg->flags = NTLM_NEGOTIATE_FLAGS;
    msg->domain.length = static_cast<uint16_t>(dlen);
    msg->domain.max_length = static_cast<uint16_t>(dlen);
    msg->domain.offset = NTLM_NEGOTIATE_SIZE;
    return static_cast<int>(NTLM_NEGOTIATE_SIZE + dlen);
}

// Lays out the head, user, domain and NT response in that order. User "bob" (6 bytes) and domain
// "CORP" (8 bytes) give offsets 82, 88 and 96 and a total of 120. The LM response and workstation
// fields stay zero.
int prepareMessage3(const char *domain, const char *user, const char *password,
                    const uint8_t challenge[NTLM_CHALLENGE_SIZE], uint32_t flags, ntlm_authenticate_head *head,
                    uint8_t *out, size_t capacity) {
    // Each name may have 256 characters. Two names of that length would need 82 + 512 + 512 + 24 =
    // 1130 bytes, so the total must still be checked against CAPACITY below.
    const size_t units = NTLM_NAME_BUFFER_SIZE / 2;
    uint8_t wuser[NTLM_NAME_BUFFER_SIZE], wdomain[NTLM_NAME_BUFFER_SIZE];
    int ulen = stringTo2BytesCharArray(user, wuser, units, false);
    if (ulen < 0)
        return 0;
    int dlen = stringTo2BytesCharArray(domain, wdomain, units, false);
    if (dlen < 0)
        return 0;
    uint8_t nt[NTLM_RESPONSE_SIZE];
    if (!getNtResponse(challenge, password, nt))
        return 0;

    std::memset(head, 0, sizeof *head);
    std::memcpy(head->signature, kSignature, sizeof kSignature);
    head->type = 3;
    head->nt_response = {NTLM_RESPONSE_SIZE, NTLM_RESPONSE_SIZE,
                         static_cast<uint32_t>(NTLM_AUTHENTICATE_HEAD_SIZE + ulen + dlen)};
    head->domain = {static_cast<uint16_t>(dlen), static_cast<uint16_t>(dlen),
                    static_cast<uint32_t>(NTLM_AUTHENTICATE_HEAD_SIZE + ulen)};
    head->user = {static_cast<uint16_t>(ulen), static_cast<uint16_t>(ulen), NTLM_AUTHENTICATE_HEAD_SIZE};
    int total = NTLM_AUTHENTICATE_HEAD_SIZE + ulen + dlen + NTLM_RESPONSE_SIZE;
    head->total_length = static_cast<uint16_t>(total);
    head->flags = flags;
    kxvd_log(LOG_DEBUG,
             "<debug> ntlm: prepareMessage3: msg3 length=%d, msg3->userName.length=%d, "
             "msg3->domainFields.length=%d, msg3->NTChallengeResponse.length.length=%d\n",
             total, ulen, dlen, NTLM_RESPONSE_SIZE);
    if (out == nullptr || static_cast<size_t>(total) > capacity) {
        kxvd_log(LOG_DEBUG, "<debug> ntlm: prepareMessage3: msg3 length=%d, buf_len=%lu\n", total,
                 static_cast<unsigned long>(capacity));
        wipe(nt, sizeof nt);
        return 0;
    }
    // Clears all of OUT, not just the part used, so nothing the buffer held before remains behind
    // the message.
    std::memset(out, 0, capacity);
    std::memcpy(out, head, NTLM_AUTHENTICATE_HEAD_SIZE);
    std::memcpy(out + NTLM_AUTHENTICATE_HEAD_SIZE, wuser, static_cast<size_t>(ulen));
    std::memcpy(out + NTLM_AUTHENTICATE_HEAD_SIZE + ulen, wdomain, static_cast<size_t>(dlen));
    std::memcpy(out + NTLM_AUTHENTICATE_HEAD_SIZE + ulen + dlen, nt, NTLM_RESPONSE_SIZE);
    wipe(nt, sizeof nt);
    return total;
}

// PAYLOAD_LENGTH must cover everything sent up to the next header, even when it goes out in
// several writes.
long sendHeader(int sock, uint32_t payload_length) {
    ntlm_frame_header h{};
    h.length_be = htonl(payload_length);
    h.code_be = htons(NTLM_FRAME_CODE);
    ssize_t n = send_all(sock, &h, sizeof h);
    kxvd_log(LOG_DEBUG, "<debug> ntlm: sendHeader: writed=%lu\n", static_cast<unsigned long>(n < 0 ? 0 : n));
    return n;
}

bool receiveBytesExactly(int sock, void *buf, size_t count) {
    kxvd_log(LOG_DEBUG, "<debug> ntlm: receiveBytesExactly: bytesToRead=%d\n", static_cast<int>(count));
    char *p = static_cast<char *>(buf);
    size_t done = 0;
    // A read on a stream may return less than asked for, so the parts are added up. End of stream
    // before COUNT bytes is a failure; a COUNT of 0 succeeds at once.
    while (done < count) {
        ssize_t n = ::read(sock, p + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            kxvd_log(LOG_DEBUG, "<debug> ntlm: receiveBytesExactly: read error i=%d j=%d\n", static_cast<int>(done), 0);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    kxvd_log(LOG_DEBUG, "<debug> ntlm: receiveBytesExactly: readed %d bytes\n", static_cast<int>(done));
    return true;
}

// An empty payload returns 0 and a failure -1; *LENGTH is 0 in both. A payload byte is at most 255
// and cannot be mistaken for -1.
int readMessage(int sock, uint8_t *buf, size_t capacity, uint16_t *length) {
    *length = 0;
    if (capacity)
        std::memset(buf, 0, capacity);
    ntlm_frame_header h;
    if (!receiveBytesExactly(sock, &h, sizeof h))
        return -1;
    uint32_t len = ntohl(h.length_be);
    // The payload must fit the reply buffer; a longer one is left unread.
    if (len > capacity || len > 0xFFFF) {
        kxvd_log(LOG_DEBUG, "<debug> ntlm: readMessage: payload length=%u, buf_len=%lu\n", len,
                 static_cast<unsigned long>(capacity));
        return -1;
    }
    // When this fails, the bytes that did arrive stay in BUF, so the caller must go by the return
    // value or *LENGTH.
    if (len && !receiveBytesExactly(sock, buf, len))
        return -1;
    *length = static_cast<uint16_t>(len);
    return len ? buf[0] : 0;
}

int authenticate(int sock, const char *domain, const char *login, const char *password) {
    register_algorithms();
    if (domain == nullptr)
        domain = "";

    ntlm_negotiate_message m1;
    // Includes the domain: the frame goes out as header, 32-byte message and domain text in three
    // writes.
    int len1 = prepareMessage1(domain, &m1);
    kxvd_log(LOG_DEBUG, "<debug> ntlm: authenticate: sendHeader size=%d\n", len1);
    sendHeader(sock, static_cast<uint32_t>(len1));
    kxvd_log(LOG_DEBUG, "<debug> ntlm: authenticate: sendMessage size=%lu\n", static_cast<unsigned long>(sizeof m1));
    ssize_t n = send_all(sock, &m1, sizeof m1);
    kxvd_log(LOG_DEBUG, "<debug> ntlm: authenticate: writed=%lu\n", static_cast<unsigned long>(n < 0 ? 0 : n));
    size_t dlen = std::strlen(domain);
    kxvd_log(LOG_DEBUG, "<debug> ntlm: authenticate: sendDomain size=%d\n", static_cast<int>(dlen));
    n = send_all(sock, domain, dlen);
    kxvd_log(LOG_DEBUG, "<debug> ntlm: authenticate: writed=%lu\n", static_cast<unsigned long>(n < 0 ? 0 : n));

    uint8_t buf[NTLM_BUFFER_SIZE];
    uint16_t plen = 0;
    readMessage(sock, buf, sizeof buf, &plen);
    if (plen == 0) {
        kxvd_log(LOG_DEBUG, "<debug> ntlm: authenticate: AuthenticationStateFailed\n");
        return NTLM_STATE_FAILED;
    }
    uint32_t flags;
    // The state byte comes first, so offsets 21 and 25 are 20 and 24 in the NTLM message itself.
    // readMessage has cleared the buffer, so a reply that ends earlier gives zeros here, not stale
    // stack contents.
    std::memcpy(&flags, buf + NTLM_CHALLENGE_FLAGS_OFFSET, sizeof flags);
    uint8_t challenge[NTLM_CHALLENGE_SIZE];
    // Flags and challenge must be copied out before prepareMessage3, which builds its message in
    // the same buffer.
    std::memcpy(challenge, buf + NTLM_CHALLENGE_OFFSET, sizeof challenge);

    ntlm_authenticate_head head;
    int len3 = prepareMessage3(domain, login, password, challenge, flags, &head, buf, sizeof buf);
    if (len3 == 0) {
        kxvd_log(LOG_DEBUG, "<debug> ntlm: authenticate: failed to prepare ntlm message3\n");
        return NTLM_STATE_FAILED;
    }
    kxvd_log(LOG_DEBUG, "<debug> ntlm: authenticate: sendHeader size=%d\n", len3);
    sendHeader(sock, static_cast<uint32_t>(len3));
    kxvd_log(LOG_DEBUG, "<debug> ntlm: authenticate: sendMessage size=%d\n", len3);
    n = send_all(sock, buf, static_cast<size_t>(len3));
    kxvd_log(LOG_DEBUG, "<debug> ntlm: authenticate: writed=%lu\n", static_cast<unsigned long>(n < 0 ? 0 : n));

    // The first payload byte, or that of the cleared buffer (0) when the final
    // frame brought no payload; a frame cut short or refused counts as none,
    // whatever part of it arrived.
    int code = readMessage(sock, buf, sizeof buf, &plen);
    // A failed read is reported as state 0, like an empty reply, and so can never pass for the
    // authenticated state.
    if (code < 0)
        code = 0;
    kxvd_log(LOG_DEBUG, "<debug> ntlm: authenticate: authCode=%d\n", code);
    return static_cast<int8_t>(code);
}

} // extern "C"
