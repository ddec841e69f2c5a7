#pragma once
// Internal interface of the dispatcher, shared by its files:
//   dispatcher.cc           start-up, request loop, signals, orderly shutdown
//   dispatcher_config.cc    command line and configuration file
//   dispatcher_pool.cc      the worker pool: creating workers, exchanges with them, stopping them
//   dispatcher_clients.cc   client connections on the external socket, served side by side
//   dispatcher_requests.cc  what each client request does (dispatcher_client.h joins the two)
// Every function takes the dispatcher's context explicitly; only
// kxvdisk_main and the signal handlers reach the process's single instance.
#include "service.h"

#include <kxvdisk/packet.h>

#include <libconfig.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

enum {
    DISPATCHER_EXIT_BAD_OPTION = 4354,
    DISPATCHER_EXIT_STARTUP = 4355,
};

// Bounds of the dispatcher's waits, in seconds. A client has this long to
// send its whole request packet and to take its whole reply; shutdown and
// wait-nbd-shutdown requests are answered at once by a live worker.
enum {
    DISPATCHER_CLIENT_DEADLINE = 10,
    DISPATCHER_QUICK_REPLY_TIMEOUT = 30,
    // A worker that ends this soon after its start is restarted only after it.
    DISPATCHER_RESTART_DELAY = 2,
};

struct client; // one client connection being served (dispatcher_client.h)

// One worker, in the dispatcher's memory only.
struct allocator_entry {
    pid_t pid = 0;
    int shm_fd = -1;
    char shm_name[RECORD_NAME_SIZE + 16] = {};
    char key[MOUNT_KEY_SIZE] = {};
    worker_record *rec = nullptr;
    allocator_entry *next = nullptr;
    bool ended = false;           // reaped: it crashed or was killed
    bool mounting = false;        // a mount request is on its way to it
    bool unmounting = false;      // an unmount is on its way, until its wait nbd shutdown is answered
    int64_t started_ms = 0;       // monotonic time of its start
    int64_t restart_ms = 0;       // ended: when its replacement may start
    int64_t recover_until_ms = 0; // ended: how long to wait for its device to stop
    bool device_ours = false;     // ended while it held its device
    // The worker serves one request at a time: the client it serves now, and
    // the first of those waiting for their turn, in the order they came.
    client *holder = nullptr;
    client *waiting = nullptr;
};

struct dispatcher {
    settings cfg_values{};
    config_t cfg;
    bool cfg_loaded = false;
    char *config_file = nullptr;
    char *section = nullptr;
    connector intern{-1, {}};
    connector extern_{-1, {}};
    allocator_entry *pool = nullptr; // newest first
    client *clients = nullptr;       // connections being served
    int client_count = 0;
};

// Monotonic milliseconds.
int64_t dispatcher_now_ms();

// ---- dispatcher_config.cc ----------------------------------------------------------
// Parses the command line into D. -1 to go on, else the exit status (-h, -v, a bad option).
int dispatcher_parse_args(dispatcher *d, int argc, char **argv);
// Reads the configuration file and the section's settings group. 0 or -1.
int dispatcher_read_config(dispatcher *d);

// ---- dispatcher_pool.cc ------------------------------------------------------------
// Creates one worker per /dev entry whose name begins with "nbd". 0 or -1.
int pool_create(dispatcher *d);
// Stops every worker in pool order (unmounting what is mounted), then waits for it.
void pool_stop_workers(dispatcher *d, bool log);
void pool_destroy(dispatcher *d);
// True once the worker has ended (it is reaped then).
bool worker_ended(allocator_entry *e);
// A worker that can take a mount: alive, idle, and neither being given one
// nor being unmounted.
bool worker_free(const allocator_entry *e);
allocator_entry *pool_find_key(dispatcher *d, const char *key);
// Notices workers that have ended (logs it, frees the entry's mount) and
// starts their replacements once their devices have stopped. Returns the
// time of the next step it waits for, or -1.
int64_t pool_tend(dispatcher *d, int64_t now);
// Kills a worker that no longer answers; it is replaced like any dead one.
void pool_kill_worker(allocator_entry *e);
// One packet to the worker and its reply into REPLY (CAPACITY bytes), with
// blocking calls: for the orderly shutdown, when no client is served any more.
// TIMEOUT (seconds, 0 = none) bounds the wait for the reply. False when the
// exchange failed; an error response is a successful exchange.
bool translator_send_command(allocator_entry *e, const void *packet, size_t len, uint8_t *reply, size_t capacity,
                             int timeout);
// A header-only request (shutdown or wait nbd shutdown), answered without an error.
bool translator_send_empty(allocator_entry *e, uint16_t type);

// ---- dispatcher_clients.cc ---------------------------------------------------------
// Takes a connection waiting on the external socket. 0, or -1 when the
// accept failed.
int extern_handler(dispatcher *d, int listen_fd);
// Adds the descriptors the clients wait on to FDS (CAPACITY entries, filled
// from index *N on) and returns the time of the nearest deadline, or -1.
int64_t requests_poll_set(dispatcher *d, struct pollfd *fds, size_t capacity, size_t *n);
// Moves every client on as far as it goes without waiting. FDS and N are the
// poll results of requests_poll_set.
void requests_run(dispatcher *d, const struct pollfd *fds, size_t n, int64_t now);
// Closes every client connection without a reply: in a newly forked worker
// (IN_CHILD, nothing logged) or when the service stops.
void requests_close_all(dispatcher *d, bool in_child);
