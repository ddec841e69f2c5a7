#pragma once
// NTLM version 1 authentication on a freshly connected core socket.
// Every message travels in a 16-byte frame (code 201); replies are read into
// a 1024-byte buffer and a longer declared payload is refused unread.
#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    NTLM_FRAME_HEADER_SIZE = 16,
    NTLM_FRAME_CODE = 201,
    NTLM_BUFFER_SIZE = 1024,
    NTLM_NAME_BUFFER_SIZE = 512,        // bytes of one widened name
    NTLM_NEGOTIATE_SIZE = 32,
    NTLM_AUTHENTICATE_HEAD_SIZE = 82,
    NTLM_RESPONSE_SIZE = 24,
    NTLM_CHALLENGE_SIZE = 8,
    NTLM_NEGOTIATE_FLAGS = 0x00003203,
    NTLM_CHALLENGE_FLAGS_OFFSET = 21,   // in the reply payload (state byte first)
    NTLM_CHALLENGE_OFFSET = 25,
};

// Authentication states (first byte of a reply payload).
enum {
    NTLM_STATE_FAILED = 1,
    NTLM_STATE_AUTHENTICATED = 2,
};

struct ntlm_frame_header {
    uint8_t zero[8];
    uint32_t length_be;   // payload length, big-endian
    uint16_t code_be;     // 201, big-endian
    uint16_t zero2;
} __attribute__((packed));

struct ntlm_security_buffer {
    uint16_t length;
    uint16_t max_length;
    uint32_t offset;
} __attribute__((packed));

struct ntlm_negotiate_message {
    char signature[8];   // "NTLMSSP\0"
    uint32_t type;       // 1
    uint32_t flags;
    struct ntlm_security_buffer domain;
    struct ntlm_security_buffer workstation;
} __attribute__((packed));

struct ntlm_authenticate_head {
    char signature[8];   // "NTLMSSP\0"
    uint32_t type;       // 3
    struct ntlm_security_buffer lm_response;
    struct ntlm_security_buffer nt_response;
    struct ntlm_security_buffer domain;
    struct ntlm_security_buffer user;
    struct ntlm_security_buffer workstation;
    uint16_t total_length;
    uint32_t flags;
    uint8_t reserved[24];
} __attribute__((packed));

// Runs the whole exchange; returns the state byte of the server's last reply
// (2 = authenticated; 0 when that reply is empty, cut short or refused), or 1
// when the challenge is empty or refused, or the AUTHENTICATE message cannot
// be built.
int authenticate(int sock, const char *domain, const char *login, const char *password);

// Fills MSG and returns its length with the domain (32 + strlen(domain)).
int prepareMessage1(const char *domain, struct ntlm_negotiate_message *msg);

// Builds the AUTHENTICATE message into OUT; returns its length or 0.
int prepareMessage3(const char *domain, const char *user, const char *password,
                    const uint8_t challenge[NTLM_CHALLENGE_SIZE], uint32_t flags,
                    struct ntlm_authenticate_head *head, uint8_t *out, size_t capacity);

// 24-byte NTLMv1 NT response of PASSWORD to CHALLENGE.
bool getNtResponse(const uint8_t challenge[NTLM_CHALLENGE_SIZE], const char *password,
                   uint8_t response[NTLM_RESPONSE_SIZE]);

// Frame I/O. sendHeader returns the bytes written (or -1). readMessage reads
// one frame into BUF (CAPACITY bytes, cleared first), sets *LENGTH to the
// payload length and returns the payload's first byte; it returns -1 with
// *LENGTH 0 when the header cannot be read, or when the payload is longer than
// CAPACITY (then the payload is left unread) or cannot be read completely.
long sendHeader(int sock, uint32_t payload_length);
int readMessage(int sock, uint8_t *buf, size_t capacity, uint16_t *length);
bool receiveBytesExactly(int sock, void *buf, size_t count);

// Widens TEXT into 16-bit little-endian code units; returns the number of
// bytes written, or -1 when TEXT has more characters than CAPACITY_UNITS.
// SECRET suppresses the debug line that shows the text.
int stringTo2BytesCharArray(const char *text, uint8_t *out, size_t capacity_units, bool secret);

// DES key expansion: 7 key bytes to 8, odd parity in the low bit of each.
void NormalizeKey(const uint8_t key7[7], uint8_t key8[8]);
void SetByteParity(uint8_t key8[8]);

#ifdef __cplusplus
}
#endif
