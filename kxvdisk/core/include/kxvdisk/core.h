#pragma once
// The TCP connection of a translator worker to the backup core server:
// connect, NTLM, mount, read the tevo file header; the data, write and
// modified-blocks requests; the disconnect.
//
// The connection state lives in a core_connection owned by the worker. It
// holds the NTLM password for reconnection, so keep it in the worker's private
// memory, not in the shared worker record: copy the non-secret results (size,
// block size, identifier, address, port, epochs, flags) into the record after
// a successful server_negotiate.
#include <netinet/in.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    CORE_MESSAGE_SIZE = 56,
    CORE_MESSAGE_MAGIC = 0xCDF11E5Bu,
    CORE_TEVO_HEADER_MIN = 104,    // bytes holding the fields used
    CORE_TEVO_PIECE = 4096,
    CORE_NAME_SIZE = 256,          // domain, login, password with their NUL
};

enum core_command {
    CORE_CMD_MOUNT = 1200,
    CORE_CMD_DATA_READ = 1201,
    CORE_CMD_UMOUNT = 1202,
    CORE_CMD_DATA_WRITE = 1205,
    CORE_CMD_MODIFIED_BLOCKS = 1206,
    CORE_CMD_READ_METADATA = 1207,
};

// Results of server_negotiate and server_disconnect.
enum core_status {
    CORE_OK = 0,
    CORE_FAILED = 1,
    CORE_NOT_CONNECTED = 2,   // server_disconnect: no connection, nothing to do
};

// 56-byte message that starts every request (and the mount/metadata replies).
struct core_message {
    uint16_t version;        // 5, LE
    uint16_t one;            // 1, LE
    uint32_t magic;          // 0xCDF11E5B, LE
    uint32_t command_be;     // command code, BE
    uint32_t status;         // request: command code LE; reply: status LE
    uint8_t params[40];
} __attribute__((packed));

// Tevo file header offsets used.
enum {
    TEVO_BLOCK_SIZE_OFFSET = 64,
    TEVO_SIZE_OFFSET = 72,
    TEVO_IDENTIFIER_OFFSET = 88,
    CORE_REPLY_HEADER_LENGTH_OFFSET = 20,   // in the read-metadata reply
};

struct core_connection {
    int core_socket;                 // -1 when none
    struct sockaddr_in core_sockaddr;
    int sockets_connect_timeout;     // seconds (set by the caller)
    // From the mount request.
    uint32_t core_address;           // network byte order
    uint16_t core_port;              // network byte order
    uint64_t epoch;
    uint64_t start_epoch;
    uint32_t flags;
    char domain[CORE_NAME_SIZE];
    char login[CORE_NAME_SIZE];
    char password[CORE_NAME_SIZE];
    // From the tevo file header.
    uint64_t size;
    int32_t block_size;              // 0 in the header becomes 512
    uint8_t identifier[16];
    int32_t device_timeout;          // always 0
};

// Sets the socket to -1 and everything else to zero; TIMEOUT seconds for connects.
void core_connection_init(struct core_connection *conn, int sockets_connect_timeout);

// Connects, authenticates, mounts and reads the header, as MOUNT_REQUEST (a
// local mount request packet, see kxvdisk/packet.h) asks. 0 on success with
// the connection left open; otherwise logs, closes the socket, sets
// core_socket to -1 and returns CORE_FAILED.
int server_negotiate(struct core_connection *conn, const void *mount_request);

// Sends the umount request and closes. CORE_OK when the write succeeded,
// CORE_FAILED when it did not (socket closed anyway), CORE_NOT_CONNECTED when
// there was no connection (a warning is logged).
int server_disconnect(struct core_connection *conn);

// Drops the connection without a message (after a failed data exchange).
void core_drop(struct core_connection *conn);

// ---- request bytes ---------------------------------------------------------
// A request message with the command in both places and zero parameters.
void core_build_request(struct core_message *msg, uint32_t command);
// Data reading (1201) or writing (1205) request.
void core_build_data_request(struct core_message *msg, uint32_t command, uint64_t offset, uint32_t length);
void core_build_modified_blocks_request(struct core_message *msg, uint32_t block_count, uint8_t restart);
// Mount request (56 + 2 * name_len bytes) into OUT; returns its size or 0 when
// CAPACITY is too small.
size_t core_build_mount_request(uint8_t *out, size_t capacity, uint64_t epoch, uint64_t start_epoch,
                                uint16_t flags, const char *image_file, size_t name_len);

// Writes a data request / modified-blocks request whole; 0 or -1 (errno).
int core_send_data_request(int sock, uint32_t command, uint64_t offset, uint32_t length);
int core_send_modified_blocks_request(int sock, uint32_t block_count, uint8_t restart);

// ---- exchanges on an open connection ---------------------------------------
// The worker never touches the socket itself: these are its only way to the
// server. Reads and writes block, each bounded by the connection's time-out
// (set on the socket by server_negotiate when it is positive); a read that
// timed out fails with errno EAGAIN. Results: 0 or -1 unless
// stated otherwise; none of them drops the connection, the caller decides that
// with core_drop.
bool core_connected(const struct core_connection *conn);
// An idle connection has nothing to read: end of stream or an error means the
// server has closed it. False also when there is no connection.
bool core_idle_alive(const struct core_connection *conn);
// Sends a data reading (CORE_CMD_DATA_READ) or writing (CORE_CMD_DATA_WRITE)
// request, or a modified-blocks request.
int core_request_data(struct core_connection *conn, uint32_t command, uint64_t offset, uint32_t length);
int core_request_modified_blocks(struct core_connection *conn, uint32_t block_count, uint8_t restart);
// Reads at most LEN bytes of a reply, what has arrived: the count, 0 at end
// of stream, -1 on an error or time-out.
long core_read_some(struct core_connection *conn, void *buf, size_t len);
// Reads LEN bytes of a reply, waiting for all of them in one call: LEN, or
// fewer when the reply stopped part-way (end of stream, an error or the
// time-out after some bytes); 0 at end of stream and -1 on an error or
// time-out before the first byte.
long core_read_all(struct core_connection *conn, void *buf, size_t len);
// Moves at most LEN bytes of a reply, what has arrived, into the pipe PIPE_WR
// without copying them (splice). Results as core_read_some. The pipe must have
// room: a full pipe blocks without a time-out.
long core_splice_some(struct core_connection *conn, int pipe_wr, size_t len);
// Reads exactly LEN bytes of a reply.
int core_read_exact(struct core_connection *conn, void *buf, size_t len);
// Writes the LEN bytes of a data writing request's data.
int core_write_data(struct core_connection *conn, const void *buf, size_t len);

// ---- mount key -------------------------------------------------------------
// Lower-case hexadecimal MD5 of the LEN bytes at DATA, NUL-terminated (33 bytes).
// 0 on success, -1 when the hash is unavailable.
int kxvd_mount_key(const void *data, size_t len, char key[33]);

#ifdef __cplusplus
}
#endif
