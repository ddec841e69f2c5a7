#pragma once
// The dispatcher's client connections, shared by its two files for them:
//   dispatcher_clients.cc   the connection machinery: reading a request,
//                           exchanging one packet with a worker, relaying a
//                           stream, writing the reply; nothing blocks and every
//                           wait has a deadline
//   dispatcher_requests.cc  what each request does
// Each connection is a small state machine that the request loop moves on
// whenever its descriptor is ready or its timer is due.
#include "dispatcher.h"

#include <kxvdisk/packet.h>

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// Polling of a device that starts or stops (milliseconds).
constexpr int64_t kDevicePollMs = 100;

enum class phase { read, exchange, wait_device, write, relay, done };
enum class step { none, mount, umount, wait_nbd, modified_blocks };

// One packet to a worker and its reply.
struct worker_exchange {
    allocator_entry *e = nullptr;
    int fd = -1;
    bool queued = false;  // waiting for the worker to finish with another client
    int timeout = 0;      // seconds from its turn
    bool connected = false;
    bool stream = false; // modified blocks: no reply packet, the records follow
    uint8_t out[PACKET_MAX_SIZE];
    size_t out_len = 0, out_sent = 0;
    uint8_t in[PACKET_MAX_SIZE];
    size_t in_got = 0;
    int64_t retry_ms = -1;
};

// One client connection.
struct client {
    client *next = nullptr;
    client *next_waiting = nullptr; // in its worker's queue
    int fd = -1;
    phase ph = phase::read;
    step st = step::none;
    int64_t accepted_ms = 0;
    int64_t deadline_ms = 0;  // of the current phase
    int64_t wake_ms = -1;     // a timer of the current phase
    uint8_t in[PACKET_MAX_SIZE];
    size_t got = 0;
    size_t len = 0;           // the whole request, header included
    uint8_t out[PACKET_MAX_SIZE];
    size_t out_len = 0, out_sent = 0;
    bool failed = false;      // counts as a failed connection for the loop's log
    worker_exchange x;
    char key[MOUNT_KEY_SIZE] = {};
    pid_t nbd_pid = 0;
    int64_t device_until_ms = 0;
    // Modified-blocks relay.
    uint8_t count_bytes[4];
    size_t count_got = 0, count_sent = 0;
    uint32_t count = 0;
    uint64_t due = 0, total = 0;
    uint8_t piece[8];
    size_t piece_len = 0, piece_sent = 0;
    // Time the client has kept the relay waiting to take what it was sent:
    // in all, and since when it has been waiting now (-1: it is not); and
    // the bytes it has taken.
    int64_t stalled_ms = 0;
    int64_t stall_since_ms = -1;
    uint64_t relayed = 0;
};

// Result of moving an exchange on: still going, done, failed, or timed out
// (the worker does not answer).
enum class xresult { pending, done, failed, timed_out };

// ---- dispatcher_clients.cc ---------------------------------------------------------
int64_t seconds_ms(int s);
// How long a live worker may take to answer a mount or umount request, a
// wait nbd shutdown request, and how long a modified-blocks relay may stand
// still (seconds).
int mount_timeout(const dispatcher *d);
int wait_nbd_timeout(const dispatcher *d);
int relay_bound(const dispatcher *d);
// The whole size of a received packet: its declared length, at least a header.
size_t packet_size(const uint8_t *p);
// Answers with the N bytes of the output buffer (nothing when N is below a
// header) and ends the connection.
void reply_with(client *c, size_t n, int64_t now);
size_t error_reply(client *c, uint32_t code, const char *message);
// Copies the worker's reply into the output buffer; its size.
size_t relay_reply(client *c);
bool reply_ok(const client *c);
// Starts sending PACKET to worker E; its reply (or, for STREAM, the stream
// that follows) is awaited in phase exchange for at most TIMEOUT seconds. A
// worker that serves another client is given it when that client is done
// with it (reply_with or the end of the connection), and the time-out runs
// from then.
void exchange_start(client *c, allocator_entry *e, const void *packet, size_t len, bool stream, int timeout,
                    int64_t now);
// A worker that let its exchange time out is stuck: it is replaced.
void exchange_timed_out(client *c);

// ---- dispatcher_requests.cc --------------------------------------------------------
// Serves the whole request that has arrived.
void dispatch(dispatcher *d, client *c, int64_t now);
// Goes on with a request whose exchange with its worker has ended.
void exchange_done(dispatcher *d, client *c, xresult xr, int64_t now);
// One poll of the device of a mount or unmount.
void device_poll(dispatcher *d, client *c, int64_t now);
