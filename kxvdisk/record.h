#pragma once
// Shared state of the service: the worker record that the dispatcher and one
// translator worker map from POSIX shared memory, the listening sockets and
// the settings read at start-up.
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/un.h>

enum {
    RECORD_SEGMENT_SIZE = 8192,
    RECORD_NAME_SIZE = 256,
    RECORD_MOUNT_POINT_SIZE = 4096,
    MOUNT_KEY_SIZE = 33,
    SOCKET_BACKLOG = 10,
    SETTINGS_PATH_SIZE = 4096,
};

// One listening AF_UNIX socket.
struct connector {
    int32_t fd;              // -1 when closed
    struct sockaddr_un addr; // bound path is the socket file
};

// The worker record, in field order. The password field stays all zero: the
// worker keeps the password in its private memory only.
struct worker_record {
    int32_t state;                          // 0 idle, 1 mounted
    char device_name[RECORD_NAME_SIZE];
    char device_path[RECORD_NAME_SIZE];
    char mount_point[RECORD_MOUNT_POINT_SIZE];
    char image_file[RECORD_NAME_SIZE];
    char domain[RECORD_NAME_SIZE];
    char login[RECORD_NAME_SIZE];
    char password[RECORD_NAME_SIZE];
    uint64_t size;
    int32_t block_size;
    uint8_t identifier[16];
    uint32_t core_address;                  // network byte order
    uint16_t core_port;                     // network byte order
    uint64_t epoch;
    uint64_t start_epoch;
    uint32_t flags;
    int32_t device_timeout;
    int32_t nbd_fd;
    int32_t nbd_socket;
    int32_t nbd_pid;
    int32_t core_socket;
    struct sockaddr_in core_sockaddr;
    struct connector internal;
    struct connector driver;
    int32_t sockets_connect_timeout;
    int32_t nbd_wait_timeout;
    int32_t ignore_writes;
    int32_t copy_environment;
};

static_assert(sizeof(struct connector) == 116, "connector layout");
static_assert(offsetof(struct worker_record, device_name) == 4, "record layout");
static_assert(offsetof(struct worker_record, mount_point) == 516, "record layout");
static_assert(offsetof(struct worker_record, image_file) == 4612, "record layout");
static_assert(offsetof(struct worker_record, password) == 5380, "record layout");
static_assert(offsetof(struct worker_record, size) == 5640, "record layout");
static_assert(offsetof(struct worker_record, identifier) == 5652, "record layout");
static_assert(offsetof(struct worker_record, core_port) == 5672, "record layout");
static_assert(offsetof(struct worker_record, epoch) == 5680, "record layout");
static_assert(offsetof(struct worker_record, nbd_fd) == 5704, "record layout");
static_assert(offsetof(struct worker_record, core_socket) == 5716, "record layout");
static_assert(offsetof(struct worker_record, internal) == 5736, "record layout");
static_assert(offsetof(struct worker_record, driver) == 5852, "record layout");
static_assert(offsetof(struct worker_record, copy_environment) == 5980, "record layout");
static_assert(sizeof(struct worker_record) == 5984, "record layout");
static_assert(sizeof(struct worker_record) <= RECORD_SEGMENT_SIZE, "record fits its segment");

struct settings {
    int daemon_mode;
    int verbose_mode;
    char sockets_path[SETTINGS_PATH_SIZE];
    int sockets_connect_timeout;
    int nbd_wait_timeout;
    int ignore_writes_to_readonly_mount;
    int allow_copy_environment;
};

// Socket file names in the sockets directory.
#define DISPATCHER_EXTERN_NAME "=kxvdisk=dispatcher=extern"
#define DISPATCHER_INTERN_NAME "=kxvdisk=dispatcher=intern"
#define TRANSLATOR_INTERN_NAME "=kxvdisk=translator=intern"
#define TRANSLATOR_DRIVER_NAME "=kxvdisk=translator=driver"
#define SHM_NAME_FORMAT "/kxvdisk-shm-%s"
