#pragma once
// Internal interface of the kxvdisk service: listening sockets, NBD device
// glue, the translator worker and the dispatcher.
#include "record.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// ---- sockets ---------------------------------------------------------------
// Builds PATH from the directory and name ("%s/%s") or with the device name
// ("%s/%s=%s"); false when it does not fit an AF_UNIX address.
bool socket_path(char *out, size_t capacity, const char *dir, const char *name, const char *device);
// Removes a file at PATH, then creates, chmods 0770, binds and listens. 0 or -1.
int connector_create(struct connector *c, const char *path);
// Shuts down, closes and removes the socket file.
void connector_release(struct connector *c);
// Creates DIR and its missing parents with mode 0770, and refuses a directory
// that another user owns or that others may write. 0 or -1.
int sockets_dir_prepare(const char *dir);

// Whole-buffer writes that never raise SIGPIPE; 0 or -1.
int send_all(int fd, const void *buf, size_t len);
// Whole-buffer reads; 0, or -1 on error or end of stream.
int recv_all(int fd, void *buf, size_t len);

// ---- NBD device glue ---------------------------------------------------------
int nbd_open(const char *device, uint64_t size, int block_size, unsigned flags, int timeout);
bool nbd_connect(int nbd_fd, int sock);
bool nbd_close(int nbd_fd);
bool check_nbd_pid_file(const char *device);
bool wait_nbd_start(const char *device, int count);
bool wait_nbd_shutdown(pid_t pid, const char *device, int count);
// Size of the device as the kernel shows it (/sys/block/NAME/size): 0 until
// the device has started, and again once it has stopped.
uint64_t nbd_device_size(const char *device);
// A device that has started (pid file) or has a size is in use, by us or by
// another NBD user, until its last descriptor closes.
bool nbd_device_in_use(const char *device);
// Waits at most SECONDS until the device serves: started, and (if SIZED, for
// a device whose size is not 0) its size set: the kernel sets the size after
// the pid file. False also as soon as SERVER (the process in the service
// call, if > 0) has ended.
bool nbd_wait_serving(const char *device, int seconds, pid_t server, bool sized);
// Block size given to the driver (at most 4096) and the block count for SIZE.
int nbd_effective_block_size(int block_size);
uint64_t nbd_block_count(uint64_t size, int block_size);

// ---- translator worker -----------------------------------------------------------
// The process's original argument area, for renaming a worker.
void translator_set_args(int argc, char **argv);
int translator_init(const char *segment_name);
int translator_execute(void);
void translator_destroy(void);

// ---- dispatcher ------------------------------------------------------------------
// Runs the whole service as main() does; returns the exit status.
int kxvdisk_main(int argc, char **argv);
