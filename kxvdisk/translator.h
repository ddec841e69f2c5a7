#pragma once
// Internal interface of the translator worker, shared by its files:
//   translator.cc          process set-up, event loop, tear-down, NBD connection list
//   translator_core.cc     core connection bookkeeping: negotiate, reconnect, disconnect
//   translator_control.cc  the dispatcher's requests: mount, umount, modified blocks,
//                          wait for shutdown, shutdown
//   translator_device.cc   the device service processes (nbd fork 1 and 2)
//   translator_nbd.cc      the NBD request loop: the driver's connection and its requests
// Every function takes the worker's context explicitly; only the three entry
// points of service.h reach the process's single instance.
#include "service.h"

#include <kxvdisk/core.h>
#include <kxvdisk/packet.h>

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

enum {
    TRANSLATOR_DATA_BUFFER = 65536,
    TRANSLATOR_MAX_CONNECTIONS = 16,
    // Connections on the internal socket whose request is still arriving,
    // and how long each may take for its whole packet (seconds).
    TRANSLATOR_MAX_PENDING = 8,
    TRANSLATOR_REQUEST_DEADLINE = 10,
};

// A connection on the internal socket whose request packet is being read.
struct translator_pending {
    int fd;
    size_t got;
    int64_t deadline_ms;
    uint8_t packet[PACKET_MAX_SIZE];
};

// The pipe through which read data goes from the core socket to the NBD
// connection without being copied (translator_nbd.cc). Opened by the first
// read that needs it, closed with the NBD connections.
struct translator_relay {
    int rd, wr;       // valid while capacity > 0
    size_t capacity;  // bytes the pipe holds
};

// The worker's private state. The core connection (with the NTLM password,
// kept for reconnection) lives here, never in the shared record.
struct translator {
    struct worker_record *rec;
    struct core_connection conn;
    char password[CORE_NAME_SIZE];
    int connections[TRANSLATOR_MAX_CONNECTIONS]; // accepted driver connections, -1 once closed
    int connection_count;
    bool running;
    char **env_copy;
    pid_t nbd_child; // nbd fork 1 until reaped
    int device_fd;   // the worker's own descriptor of its device, -1 when none
    struct translator_pending pending[TRANSLATOR_MAX_PENDING];
    int pending_count;
    struct translator_relay relay;
    uint8_t data[TRANSLATOR_DATA_BUFFER];
};

// One request on the internal socket: the packet read and room for the reply.
struct translator_request {
    int client;           // the dispatcher's connection
    uint8_t *packet;      // LEN bytes; holds secrets for a mount request
    size_t len;
    uint8_t *reply;
    size_t capacity;
};

// ---- translator.cc: NBD connection list ----------------------------------------
void tr_connections_close_all(struct translator *t);
// Shuts down and closes every entry with descriptor FD and marks it -1.
void tr_connection_close(struct translator *t, int fd);

// ---- translator_core.cc ----------------------------------------------------------
// Follows nbd fork 1, which clears the record's core socket when the device
// stops on its own.
void tr_core_sync(struct translator *t);
// The connection failed: drop it so that the next NBD request reconnects.
void tr_core_lost(struct translator *t);
// Runs server_negotiate for MOUNT_REQUEST and records its results. CORE_OK or not.
int tr_negotiate(struct translator *t, const void *mount_request);
// Negotiates again from the record and the private password.
bool tr_reconnect(struct translator *t);
// Sends the umount message (if still connected) and forgets the connection.
int tr_disconnect_core(struct translator *t);

// ---- translator_control.cc -------------------------------------------------------
// Takes a connection on the internal socket; its request is read as it
// arrives. 0, or -1 when it cannot be accepted.
int intern_handler(struct translator *t, int listen_fd);
// Reads on the pending connection I (readable, or at its deadline: NOW) and
// serves its request once it is whole. The entry is removed when done.
void intern_pending_run(struct translator *t, int i, int64_t now);
// Monotonic milliseconds.
int64_t tr_now_ms(void);

// ---- translator_device.cc --------------------------------------------------------
// Forks nbd fork 1 for the configured device NBD_FD. SECRET (LEN bytes, the
// mount request) is wiped in the child. The child's pid, or -1.
pid_t tr_start_device_service(struct translator *t, int nbd_fd, void *secret, size_t secret_len);
// Reaps nbd fork 1 if it has ended; true when none is left. Never blocks.
bool tr_reap_nbd_child(struct translator *t);
// Waits at most SECONDS for nbd fork 1 to end; true when none is left.
bool tr_wait_nbd_child(struct translator *t, int seconds);
// Closes the worker's own device descriptor once the device was torn down
// (the record's descriptor is -1): the kernel keeps a device started until
// its last descriptor closes.
void tr_device_sync(struct translator *t);

// ---- translator_nbd.cc -----------------------------------------------------------
// The driver's connection arrives on the driver socket.
int driver_handler(struct translator *t, int listen_fd);
// One NBD request on CONN; always 0.
int nbd_handler(struct translator *t, int conn);
// Closes the relay pipe (called with the NBD connections).
void tr_relay_close(struct translator *t);
