#pragma once
// Internal interface of the dispatcher, shared by its files:
//   dispatcher.cc           start-up, request loop, signals, orderly shutdown
//   dispatcher_config.cc    command line and configuration file
//   dispatcher_pool.cc      the worker pool: creating workers, exchanges with them, stopping them
//   dispatcher_requests.cc  client requests on the external socket
// Every function takes the dispatcher's context explicitly; only
// kxvdisk_main and the signal handlers reach the process's single instance.
#include "service.h"

#include <kxvdisk/packet.h>

#include <libconfig.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

enum {
    DISPATCHER_EXIT_BAD_OPTION = 4354,
    DISPATCHER_EXIT_STARTUP = 4355,
};

// Shutdown and wait-nbd-shutdown requests are answered at once by a live
// worker; a hung one must not hold the dispatcher for ever (seconds).
enum { DISPATCHER_QUICK_REPLY_TIMEOUT = 30 };

// One worker, in the dispatcher's memory only.
struct allocator_entry {
    pid_t pid = 0;
    int shm_fd = -1;
    char shm_name[RECORD_NAME_SIZE + 16] = {};
    char key[MOUNT_KEY_SIZE] = {};
    worker_record *rec = nullptr;
    allocator_entry *next = nullptr;
    bool ended = false; // reaped early: it crashed or was killed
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
};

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
allocator_entry *pool_find_key(dispatcher *d, const char *key);
// One packet to the worker and its reply into REPLY (CAPACITY bytes).
// TIMEOUT (seconds, 0 = none) bounds the wait for the reply. False when the
// exchange failed; an error response is a successful exchange.
bool translator_send_command(allocator_entry *e, const void *packet, size_t len, uint8_t *reply, size_t capacity,
                             int timeout);
// A header-only request (shutdown or wait nbd shutdown), answered without an error.
bool translator_send_empty(allocator_entry *e, uint16_t type);

// ---- dispatcher_requests.cc --------------------------------------------------------
// Serves one client connection on the external socket. 0, or -1 when it
// could not be accepted, read or answered.
int extern_handler(dispatcher *d, int listen_fd);
