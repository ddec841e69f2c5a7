#pragma once
// Messages between the ioctl interposer (and the test helper) and the NBD
// stand-in daemon. One message per connection on the daemon's control socket;
// NBD_DO_IT keeps its connection until the device is disconnected.
#include <cstdint>

namespace kxnbd {

enum : uint32_t {
    OP_OPEN = 1,   // open(/dev/nbdN): the device exists?
    OP_IOCTL = 2,  // one driver ioctl; arg is its integer argument
    OP_STATUS = 3, // state of a device (reply carries a status record)
    OP_RAW = 4,    // forward one NBD request on the device socket (tests)
    OP_READ_SEQ = 5, // read the device sequentially (benchmarks): offset = bytes,
                     // length = request size, nbd_type = requests in flight
};

// OP_RAW of a write: send the request but none of its data (a driver that
// stalls), so a test can see the server's wait for the data end.
enum : uint32_t { RAW_WITHHOLD_DATA = 1 };

struct Request {
    uint32_t op;
    uint32_t flags; // OP_RAW: RAW_WITHHOLD_DATA
    uint64_t cmd;   // ioctl request number (OP_IOCTL)
    uint64_t arg;   // ioctl integer argument
    int32_t pid;    // caller
    char dev[32];   // nbdN
    // OP_RAW: NBD command, offset and length; a write's data follows the record.
    uint32_t nbd_type;
    uint64_t offset;
    uint32_t length;
} __attribute__((packed));

struct Reply {
    int32_t ret;
    int32_t err;
} __attribute__((packed));

struct Status {
    uint64_t size;
    uint64_t blksize;
    uint64_t flags;
    int32_t read_only;
    int32_t has_socket;
    int32_t serving;
    int32_t server_pid;  // caller of NBD_DO_IT, 0 when not started
    uint64_t requests;   // NBD requests sent so far
    int32_t started;     // started and not yet released (pid file present)
    int32_t opens;       // open descriptors of the device node
    uint64_t scans;      // opens of the started, sized device (partition table reads)
} __attribute__((packed));

// OP_RAW reply: Reply (ret = 0 when a reply arrived), then the NBD error, then
// for a successful read the data.
struct RawReply {
    uint32_t nbd_error;
} __attribute__((packed));

// OP_READ_SEQ reply, after Reply.
struct ReadSeqResult {
    uint64_t bytes;
    uint64_t nanoseconds;
} __attribute__((packed));

} // namespace kxnbd
