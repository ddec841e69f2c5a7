#pragma once
// Local packets exchanged over the kxvdisk AF_UNIX sockets: between a client
// (kxvdctl or the agent) and the dispatcher, and between the dispatcher and its
// translator workers. One request and one reply per connection.
//
// Integers are in host byte order, except the core server's IPv4 address and
// TCP port, which travel in network byte order as inet_addr/htons give them.
//
// The codec allocates nothing and owns nothing. String values read out of a
// packet point into the packet buffer and are not NUL-terminated.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    PACKET_HEADER_SIZE = 10,
    PACKET_MAX_SIZE = 4096,
    TEVO_HEADER_RESPONSE_SIZE = 3852,
    TEVO_HEADER_RESPONSE_SIZE_OFFSET = 66,
    MOUNT_REQUEST_STRINGS_OFFSET = 34,
    VOLUME_INFO_STRINGS_OFFSET = 43,
    MODIFIED_BLOCK_RECORD_SIZE = 16,
    VOLUME_IDENTIFIER_SIZE = 16,
};

enum packet_type {
    PACKET_MOUNT_REQUEST = 0,
    PACKET_UMOUNT_REQUEST = 1,
    PACKET_LIST_REQUEST = 2,
    PACKET_MOUNT_RESPONSE = 3,
    PACKET_UMOUNT_RESPONSE = 4,
    PACKET_LIST_RESPONSE = 5,
    PACKET_ERROR_RESPONSE = 6,
    PACKET_VOLUME_INFO_REQUEST = 7,
    PACKET_VOLUME_INFO_RESPONSE = 8,
    PACKET_TEVO_HEADER_REQUEST = 9,
    PACKET_TEVO_HEADER_RESPONSE = 10,
    PACKET_SHUTDOWN_REQUEST = 11,
    PACKET_SHUTDOWN_RESPONSE = 12,
    PACKET_WAIT_NBD_SHUTDOWN_REQUEST = 13,
    PACKET_WAIT_NBD_SHUTDOWN_RESPONSE = 14,
    PACKET_MODIFIED_BLOCKS_REQUEST = 15,
    PACKET_TYPE_LAST = 15,
};

// Codes of the error response.
enum packet_error_code {
    ERR_INVALID_PACKET_LENGTH = 0xF002,
    ERR_UNKNOWN_REQUEST = 0xF003,
    ERR_ALREADY_MOUNTED = 0xF004,
    ERR_ALL_WORKERS_BUSY = 0xF005,
    ERR_MOUNT_POINT_NOT_FOUND = 0xF006,
    ERR_SEND_TO_TRANSLATOR = 0xF00A,
    ERR_CORE_NEGOTIATION = 0xF00B,
    ERR_CORE_DISCONNECT = 0xF00C,
    ERR_DRIVER_INIT = 0xF00D,
    ERR_DRIVER_CONNECT = 0xF00E,
    ERR_NBD_SOCKET_CREATE = 0xF00F,
    ERR_NBD_SOCKET_CONNECT = 0xF010,
    ERR_EMPTY_MOUNT_POINT = 0xF011,
};

// Mount request flag bits.
enum {
    MOUNT_FLAG_WRITABLE = 0x1,
    MOUNT_FLAG_DELTA_MASK = 0xC,   // delta rollback / roll forward: modified blocks allowed
};

// Wire header at the start of every packet.
struct packet_header_wire {
    uint64_t length;   // whole packet, header included
    uint16_t type;
} __attribute__((packed));

// In-memory string: length and bytes (no NUL). Length 0 always has a null pointer.
struct string_value {
    uint32_t length;
    const char *data;
};

struct mount_pair {
    struct string_value mount_point;
    struct string_value device;
};

// Header fields of every source record; the builders fill them in.
struct packet_header {
    uint64_t length;
    uint16_t type;
};

// ---- source records (the in-memory shape of each packet) --------------------
struct mount_request {
    struct packet_header header;
    uint32_t core_address;   // network byte order
    uint16_t core_port;      // network byte order
    uint64_t epoch;
    uint64_t start_epoch;
    uint16_t flags;
    struct string_value image_file;
    struct string_value mount_point;
    struct string_value provider;
    struct string_value domain;
    struct string_value login;
    struct string_value password;
};

struct mount_response {
    struct packet_header header;
    struct mount_pair pair;   // mount point, device path
};

struct umount_request {
    struct packet_header header;
    struct mount_pair pair;   // mount point, device path (may be empty)
};

struct umount_response {
    struct packet_header header;
    struct string_value message;   // "OK"
};

// Header-only packets: list, shutdown, wait nbd shutdown (requests and responses).
struct empty_packet {
    struct packet_header header;
};
typedef struct empty_packet list_request;
typedef struct empty_packet shutdown_request;
typedef struct empty_packet shutdown_response;
typedef struct empty_packet wait_nbd_shutdown_request;
typedef struct empty_packet wait_nbd_shutdown_response;

struct list_response {
    struct packet_header header;
    uint16_t count;
    const struct mount_pair *entries;   // count entries
};

struct error_response {
    struct packet_header header;
    uint32_t code;
    struct string_value message;
};

// Volume info request and tevo header request carry one string: the mount point.
struct mount_point_request {
    struct packet_header header;
    struct string_value mount_point;
};
typedef struct mount_point_request volume_info_request;
typedef struct mount_point_request tevo_header_request;

struct volume_info_response {
    struct packet_header header;
    uint32_t epoch;          // low 32 bits
    uint32_t start_epoch;    // low 32 bits
    uint32_t core_address;   // network byte order
    uint16_t core_port;      // network byte order
    uint16_t flags;          // low 16 bits
    uint8_t constant;        // the builder always writes 1
    uint8_t identifier[VOLUME_IDENTIFIER_SIZE];
    struct string_value mount_point;
    struct string_value image_file;
};

struct tevo_header_response {
    struct packet_header header;
    uint64_t size;   // device size in bytes
};

struct modified_blocks_request {
    struct packet_header header;
    uint32_t block_count;
    uint8_t restart;   // 0 or 1
    struct string_value mount_point;
};

// ---- strings and pairs -------------------------------------------------------
size_t set_string_value(struct string_value *value, const char *text);
// Unbounded: WIRE must hold a whole wire string. Readers of received packets
// use the bounded forms below instead.
size_t set_string_data(struct string_value *value, const void *wire);
size_t get_string_size(const struct string_value *value);
size_t copy_string(const struct string_value *value, void *out, size_t capacity);
size_t get_mount_pair_size(const struct mount_pair *pair);
size_t set_mount_pair_data(struct mount_pair *pair, const void *wire);
size_t copy_mount_pair(const struct mount_pair *pair, void *out, size_t capacity);

// Bounded reads: AVAIL bytes are readable at WIRE. A string whose declared
// length runs past them gives the empty value and 0.
size_t set_string_data_bounded(struct string_value *value, const void *wire, size_t avail);
size_t set_mount_pair_data_bounded(struct mount_pair *pair, const void *wire, size_t avail);

// ---- lengths (0 for a null record) ------------------------------------------
size_t get_mount_request_len(const struct mount_request *r);
size_t get_mount_response_len(const struct mount_response *r);
size_t get_umount_request_len(const struct umount_request *r);
size_t get_umount_response_len(const struct umount_response *r);
size_t get_list_request_len(const list_request *r);
size_t get_list_response_len(const struct list_response *r);
size_t get_error_response_len(const struct error_response *r);
size_t get_volume_info_request_len(const volume_info_request *r);
size_t get_volume_info_response_len(const struct volume_info_response *r);
size_t get_tevo_header_request_len(const tevo_header_request *r);
size_t get_tevo_header_response_len(const struct tevo_header_response *r);
size_t get_shutdown_request_len(const shutdown_request *r);
size_t get_shutdown_response_len(const shutdown_response *r);
size_t get_wait_nbd_shutdown_request_len(const wait_nbd_shutdown_request *r);
size_t get_wait_nbd_shutdown_response_len(const wait_nbd_shutdown_response *r);
size_t get_modified_blocks_request_len(const struct modified_blocks_request *r);

// ---- builders: bytes written to OUT, or 0 (nothing usable written) -----------
// Each sets the record's header (type and length) before writing.
size_t create_mount_request(struct mount_request *r, void *out, size_t capacity);
size_t create_mount_response(struct mount_response *r, void *out, size_t capacity);
size_t create_umount_request(struct umount_request *r, void *out, size_t capacity);
size_t create_umount_response(struct umount_response *r, void *out, size_t capacity);
size_t create_list_request(list_request *r, void *out, size_t capacity);
size_t create_list_response(struct list_response *r, void *out, size_t capacity);
size_t create_error_response(struct error_response *r, void *out, size_t capacity);
size_t create_volume_info_request(volume_info_request *r, void *out, size_t capacity);
size_t create_volume_info_response(struct volume_info_response *r, void *out, size_t capacity);
size_t create_tevo_header_request(tevo_header_request *r, void *out, size_t capacity);
size_t create_tevo_header_response(struct tevo_header_response *r, void *out, size_t capacity);
size_t create_shutdown_request(shutdown_request *r, void *out, size_t capacity);
size_t create_shutdown_response(shutdown_response *r, void *out, size_t capacity);
size_t create_wait_nbd_shutdown_request(wait_nbd_shutdown_request *r, void *out, size_t capacity);
size_t create_wait_nbd_shutdown_response(wait_nbd_shutdown_response *r, void *out, size_t capacity);
size_t create_modified_blocks_request(struct modified_blocks_request *r, void *out, size_t capacity);

// ---- header access over a received packet -----------------------------------
// Declared total length and type (0 for a null packet).
uint64_t get_packet_length(const void *packet);
uint16_t get_packet_type(const void *packet);
// Error code at offset 10 of an error response (0 for a null or short packet).
uint32_t get_error_code(const void *packet);
// Device size of a tevo header response (0 for a null or short packet).
uint64_t get_tevo_header_size(const void *packet);

// ---- field readers over a received packet ------------------------------------
// PACKET holds a whole packet as the stream reader leaves it: the declared
// length (at most PACKET_MAX_SIZE) bounds every string. A missing packet, a
// short packet or a string running past the declared length gives the empty value.
struct string_value get_image_file(const void *packet);
struct string_value get_mount_point(const void *packet);
struct string_value get_provider(const void *packet);
struct string_value get_domain(const void *packet);
struct string_value get_login(const void *packet);
struct string_value get_password(const void *packet);
uint32_t get_max_nbd_block_size(const void *packet);
struct mount_pair get_mount_pair(const void *packet);
struct mount_pair get_umount_pair(const void *packet);
struct string_value get_umount_message(const void *packet);
struct string_value get_error_message(const void *packet);
struct mount_pair get_mount_pair_by_index(const void *packet, uint32_t index);
uint16_t get_list_count(const void *packet);
struct string_value get_mount_point_thr(const void *packet);
struct string_value get_mount_point_vir(const void *packet);
struct string_value get_mount_point_viresp(const void *packet);
struct string_value get_image_file_viresp(const void *packet);
struct string_value get_mount_point_mbr(const void *packet);

// Fixed fields of a volume info response and a modified blocks request
// (zeroed record when the packet is missing or short).
struct volume_info_response get_volume_info_fields(const void *packet);
struct modified_blocks_request get_modified_blocks_fields(const void *packet);
// Fixed fields of a mount request (strings and header included).
struct mount_request get_mount_request_fields(const void *packet);

// ---- reading a packet from a stream -----------------------------------------
enum packet_read_status {
    PACKET_READ_OK = 0,
    PACKET_READ_HEADER_ERROR = 1,    // read of the header failed (errno set)
    PACKET_READ_HEADER_SHORT = 2,    // end of stream before 10 header bytes
    PACKET_READ_BAD_LENGTH = 3,      // declared length above 4096: body not read
    PACKET_READ_BODY_ERROR = 4,      // read of the body failed or ended early
};

// Reads one packet into BUF (CAPACITY at least PACKET_MAX_SIZE is what the
// programs use; a declared length above CAPACITY is BAD_LENGTH too). A header
// declaring 0 to 10 bytes is the whole packet. On return
// *GOT (if given) holds the bytes now in BUF. EINTR is retried.
int read_packet(int fd, void *buf, size_t capacity, size_t *got);

// Writes the whole buffer (EINTR and short writes continued); 0 or -1 (errno).
int write_packet(int fd, const void *buf, size_t len);

// Copies a string value into a NUL-terminated C string; fails (returns -1,
// OUT set to "") when it does not fit CAPACITY with its NUL, else 0.
int string_value_to_cstr(const struct string_value *value, char *out, size_t capacity);

#ifdef __cplusplus
}
#endif
