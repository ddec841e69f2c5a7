/* libsnapctl: control library of the block-device snapshot module.
 *
 * Every operation that takes a snapctl_error fills it: code 0 on success,
 * otherwise an 8-bit error number (errno values, or module errors 700..711
 * reduced to 188..199) and a message. Returned structures are released with
 * the matching _free function (plain free()).
 */
#ifndef SNAPCTL_H
#define SNAPCTL_H

#include <stddef.h>
#include <stdint.h>
#include <linux/fiemap.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SNAPCTL_API_VERSION 6u
#define SNAPCTL_IOCTL_VERSION 11u

#define SNAPCTL_CONTROL_NAME "blksnap"
#define SNAPCTL_PATH_MAX 128        /* device paths must be shorter than this */
#define SNAPCTL_SNAP_PATH_SIZE 4096 /* caller buffers for snapshot device paths */
#define SNAPCTL_REQUEST_SIZE 528    /* minimal request record */

/* Command words: _IOR('B', nr, 528 bytes). */
#define BLKSNAP_IOC_BASE 0x82104200u
#define BLKSNAP_IOC_ATTACH (BLKSNAP_IOC_BASE + 0u)
#define BLKSNAP_IOC_DETACH (BLKSNAP_IOC_BASE + 1u)
#define BLKSNAP_IOC_INFO (BLKSNAP_IOC_BASE + 2u)
#define BLKSNAP_IOC_LIST (BLKSNAP_IOC_BASE + 3u)
#define BLKSNAP_IOC_SNAPSHOT_START (BLKSNAP_IOC_BASE + 4u)
#define BLKSNAP_IOC_SNAPSHOT_END (BLKSNAP_IOC_BASE + 5u)
#define BLKSNAP_IOC_SNAPSHOT_GET (BLKSNAP_IOC_BASE + 6u)
#define BLKSNAP_IOC_CHLOG (BLKSNAP_IOC_BASE + 7u)
#define BLKSNAP_IOC_STORE_MAP (BLKSNAP_IOC_BASE + 8u)
#define BLKSNAP_IOC_STORE_UNMAP (BLKSNAP_IOC_BASE + 9u)
#define BLKSNAP_IOC_FILE_MARK (BLKSNAP_IOC_BASE + 10u)
#define BLKSNAP_IOC_STORE_GET_MAP (BLKSNAP_IOC_BASE + 11u)
#define BLKSNAP_IOC_DUMP (BLKSNAP_IOC_BASE + 12u)
#define BLKSNAP_IOC_RESTORE (BLKSNAP_IOC_BASE + 13u)
#define BLKSNAP_IOC_RESTORE_RESET (BLKSNAP_IOC_BASE + 14u)

/* Module error numbers, and the 8-bit codes callers see for them. */
#define SNAPCTL_EMODULE_BASE 700
#define SNAPCTL_E_VERSION 700       /* -> 188 */
#define SNAPCTL_E_IN_PROGRESS 701   /* -> 189 */
#define SNAPCTL_E_NO_SNAPSHOT 702   /* -> 190 */
#define SNAPCTL_E_DIRTY 703         /* -> 191 */
#define SNAPCTL_E_DATA_MAPPED 704   /* -> 192 */
#define SNAPCTL_E_NO_CHLOG 706      /* -> 194 */
#define SNAPCTL_E_NO_DATA 707       /* -> 195 */
#define SNAPCTL_E_CHLOG_FULL 708    /* -> 196 */
#define SNAPCTL_E_NO_METADATA 709   /* -> 197 */
#define SNAPCTL_E_DATA_SIZE 711     /* -> 199 */
#define SNAPCTL_CODE(e) ((uint32_t)(e) & 0xFFu)
#define SNAPCTL_CODE_NOT_ALLOCATED 193u /* store file not fully allocated */
#define SNAPCTL_CODE_NOT_MOUNTED 0xFFFFFFFEu /* -2: device has no mount point */

/* File-system codes. */
#define SNAPCTL_FS_UNKNOWN 0
#define SNAPCTL_FS_EXT2 1
#define SNAPCTL_FS_EXT3 2
#define SNAPCTL_FS_EXT4 3
#define SNAPCTL_FS_XFS 4
#define SNAPCTL_FS_BTRFS 5
#define SNAPCTL_FS_VFAT 6

/* Attach fs_flag values. */
#define SNAPCTL_FSFLAG_BTRFS_RW 1
#define SNAPCTL_FSFLAG_XFS_V5 2

/* snapctl_device_info.flags bits. */
#define SNAPCTL_FLAG_DIRTY 1u
#define SNAPCTL_FLAG_CHLOG 2u
#define SNAPCTL_FLAG_DATA 4u
#define SNAPCTL_FLAG_METADATA 8u
#define SNAPCTL_FLAG_INCR 16u

/* Store kinds, store-map flags, mapping methods, file-mark phases. */
#define SNAPCTL_STORE_CHLOG 0u
#define SNAPCTL_STORE_DATA 1u
#define SNAPCTL_STORE_METADATA 2u
#define SNAPCTL_DATA_STORE_PARAM 2048u
#define SNAPCTL_MAP_FIRST 1u
#define SNAPCTL_MAP_CONT 2u
#define SNAPCTL_MAP_LAST 4u
#define SNAPCTL_MAP_SB_HASH 8u
#define SNAPCTL_MAP_PER_REQUEST 246u
#define SNAPCTL_MAP_REQUEST_SIZE 4088u
#define SNAPCTL_METHOD_AUTO 0
#define SNAPCTL_METHOD_FIEMAP 1
#define SNAPCTL_METHOD_FIBMAP 2
#define SNAPCTL_METHOD_EMULATION 3
#define SNAPCTL_MARK_PHASE_BEGIN 0u
#define SNAPCTL_MARK_PHASE_WRITTEN 1u
#define SNAPCTL_MARK_PHASE_FETCH 2u
#define SNAPCTL_MARK_PHASE_ABANDON 3u
#define SNAPCTL_MARK_WORD0 0x1A93DC11u
#define SNAPCTL_MARK_WORD1 0xD6DC531Au
#define SNAPCTL_CHLOG_PER_CHUNK 247u
#define SNAPCTL_CHLOG_CHUNK_SIZE 4104u

/* Store file names below the ".blksnap" directory of the mount point. */
#define SNAPCTL_STORE_DIR ".blksnap"
#define SNAPCTL_STORE_CHLOG_NAME "changelog"
#define SNAPCTL_STORE_DATA_NAME "data"
#define SNAPCTL_STORE_METADATA_NAME "metadata"

typedef struct snapctl_error {
    uint32_t code;
    char message[256];
} snapctl_error;

#pragma pack(push, 1)

/* Sector extent: 512-byte sectors from the start of the whole disk. */
typedef struct snapctl_extent {
    uint64_t start;
    uint64_t length;
} snapctl_extent;

/* Change-log extent as the module returns it: first sector, 4096-byte blocks. */
typedef struct snapctl_chlog_extent {
    uint64_t start;
    uint64_t length;
} snapctl_chlog_extent;

/* ---- request records (little-endian, no padding) ---- */
typedef struct snapctl_request_header {
    uint32_t version;
    uint32_t size;
    char device[128];
} snapctl_request_header;

typedef struct snapctl_attach_request {
    snapctl_request_header hdr;
    uint32_t fs_type;       /* 136 */
    uint8_t fs_flag;        /* 140 */
    uint8_t pad0[3];
    uint32_t region_count;  /* 144 */
    uint32_t pad1;
    snapctl_extent regions[]; /* 152 */
} snapctl_attach_request;

typedef struct snapctl_info_request {
    uint32_t version;
    uint32_t size;
    char filesystem[128];   /* 8: the request's device field */
    char device[128];       /* 136 */
    char snapshot[128];     /* 264 */
    char spare[128];        /* 392 */
    uint32_t flags;         /* 520 */
    uint32_t pad;
} snapctl_info_request;

typedef struct snapctl_list_entry {
    char filesystem[128];
    char device[128];
    char snapshot[128];
    char spare[128];
    uint32_t flags;
} snapctl_list_entry;

typedef struct snapctl_list_request {
    uint32_t version;
    uint32_t size;
    uint32_t count;         /* 8 */
    snapctl_list_entry entries[]; /* 12 */
} snapctl_list_request;

typedef struct snapctl_snapshot_request {
    snapctl_request_header hdr;
    uint8_t flag;           /* 136: incremental (start) or cancel (end) */
    char name[391];         /* 137: start's out name */
} snapctl_snapshot_request;

typedef struct snapctl_snapshot_get_request {
    snapctl_request_header hdr;
    char name[392];         /* 136 */
} snapctl_snapshot_get_request;

typedef struct snapctl_chlog_request {
    snapctl_request_header hdr;
    uint64_t start;         /* 136 */
    uint32_t count;         /* 144 */
    uint32_t pad;
    snapctl_chlog_extent entries[]; /* 152 */
} snapctl_chlog_request;

typedef struct snapctl_store_map_request {
    snapctl_request_header hdr;
    uint32_t kind;          /* 136 */
    uint32_t store_param;   /* 140 */
    uint32_t count;         /* 144 */
    uint32_t map_flags;     /* 148 */
    snapctl_extent entries[]; /* 152 */
} snapctl_store_map_request;

typedef struct snapctl_store_unmap_request {
    snapctl_request_header hdr;
    uint32_t kind;          /* 136 */
} snapctl_store_unmap_request;

typedef struct snapctl_file_mark_request {
    snapctl_request_header hdr;
    uint32_t phase;         /* 136 */
    uint32_t count;         /* 140 */
    snapctl_extent entries[]; /* 144 */
} snapctl_file_mark_request;

typedef struct snapctl_get_map_request {
    snapctl_request_header hdr;
    uint32_t kind;          /* 136 */
    uint32_t pad0;
    uint32_t count;         /* 144 */
    uint32_t pad1;
    snapctl_extent entries[]; /* 152 */
} snapctl_get_map_request;

typedef struct snapctl_restore_request {
    snapctl_request_header hdr; /* device = source */
    char target[128];       /* 136 */
} snapctl_restore_request;

/* ---- records handed to callers ---- */
typedef struct snapctl_device_info {
    char filesystem[128];
    char device[128];
    char snapshot[128];
    char spare[128];
    uint32_t flags;
} snapctl_device_info;

typedef struct snapctl_device_list {
    uint8_t count;
    snapctl_device_info entries[];
} snapctl_device_list;

typedef struct snapctl_chlog_stats {
    uint32_t chunks;
    uint32_t extents;
    uint32_t blocks;
} snapctl_chlog_stats;

typedef struct snapctl_chlog_entry {
    uint64_t start;   /* sector */
    uint32_t length;  /* 4096-byte blocks */
} snapctl_chlog_entry;

typedef struct snapctl_chlog {
    uint64_t count;
    snapctl_chlog_entry entries[];
} snapctl_chlog;

typedef struct snapctl_map {
    uint64_t count;
    snapctl_extent entries[];
} snapctl_map;

typedef struct snapctl_kxfmap_extent {
    uint64_t start;   /* file-system blocks from the start of the partition */
    uint64_t length;
} snapctl_kxfmap_extent;

typedef struct kxfmap {
    uint64_t count;
    snapctl_kxfmap_extent entries[]; /* named apart from libkxfmap's kxfmap_extent */
} kxfmap;

/* Btrfs node buffer: length, then the node's bytes. */
typedef struct snapctl_btrfs_node {
    uint32_t length;
    uint8_t data[];
} snapctl_btrfs_node;

#pragma pack(pop)

/* Marks the library's exports; the same definition as the other public headers'. */
#ifndef KX_EXPORT
#define KX_EXPORT __attribute__((visibility("default")))
#endif

/* Change-log walk callback: 0 continues, anything else stops the walk. */
typedef int (*snapctl_chlog_callback)(const snapctl_chlog_extent *extent, uint32_t total, void *context,
                                      snapctl_error *err);

/* Unless said otherwise an operation returns 0 or an error code, clears ERR first and
 * leaves the code and its message there on failure; ERR may be NULL. Returned records
 * are allocated by the library and owned by the caller. A path named as a file or a
 * device must be a regular file or a block device: anything else (a FIFO, a directory)
 * fails its open at once, with 22 (21 for a directory). */

/* ---- channel and errors ---- */
/* Stores CODE and the formatted message in ERR (nothing when NULL); returns CODE. */
KX_EXPORT uint32_t snapctl_error_set(snapctl_error *err, uint32_t code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
/* Records the error table's message for ERRNUM (NAME fills its %s); returns the low 8 bits of ERRNUM. */
KX_EXPORT uint32_t snapctl_error_from_errno(snapctl_error *err, int errnum, const char *name);
/* Zeroes the first 528 bytes of RECORD and sets version 11 and size 528; the caller raises size. */
KX_EXPORT void snapctl_ioctl_init(void *record);
/* Opens /dev/blksnap, issues COMMAND with RECORD (the module fills its out fields) and closes
 * it again; NAME goes into the module error's message. Does not clear ERR. */
KX_EXPORT uint32_t snapctl_ioctl(uint32_t command, void *record, const char *name, snapctl_error *err);

/* ---- attachment ---- */
/* Attaches DEVICE with its file-system code, flag and regions; an unknown file system is 22. */
KX_EXPORT uint32_t snapctl_attach(const char *device, snapctl_error *err);
KX_EXPORT uint32_t snapctl_detach(const char *device, snapctl_error *err);
/* The module's state of DEVICE, or NULL; release it with snapctl_device_info_free. */
KX_EXPORT snapctl_device_info *snapctl_device_info_get(const char *device, snapctl_error *err);
KX_EXPORT void snapctl_device_info_free(snapctl_device_info *info);
/* Every attached device (at most 255), or NULL: with code 0 in ERR when none is attached,
 * else on failure. Release it with snapctl_device_list_free. */
KX_EXPORT snapctl_device_list *snapctl_device_list_get(snapctl_error *err);
KX_EXPORT void snapctl_device_list_free(snapctl_device_list *list);
/* First sector of DEVICE within its disk (HDIO_GETGEO, else sysfs), 0 when unknown; records nothing. */
KX_EXPORT uint64_t snapctl_get_part_start(const char *device);

/* ---- snapshots ---- */
/* Starts a snapshot (the file system frozen where it needs it), writes "/dev/NAME" into
 * SNAPSHOT (4096 bytes, may be NULL) and waits for that node: 110 when it does not appear. */
KX_EXPORT uint32_t snapctl_snapshot_start(const char *device, char *snapshot, int incremental,
                                               snapctl_error *err);
KX_EXPORT uint32_t snapctl_snapshot_complete(const char *device, snapctl_error *err);
KX_EXPORT uint32_t snapctl_snapshot_cancel(const char *device, snapctl_error *err);
/* Writes "/dev/NAME" of the current snapshot into SNAPSHOT (4096 bytes, required). */
KX_EXPORT uint32_t snapctl_snapshot_get(const char *device, char *snapshot, snapctl_error *err);
/* 1 when DEVICE shows a file-system signature within about 3 seconds, else 0. */
KX_EXPORT int snapctl_wait_fs_signature(const char *device);

/* ---- change log ---- */
/* Number of extents in the change log; 0 when it is empty or on failure (told apart by ERR). */
KX_EXPORT uint32_t snapctl_chlog_count(const char *device, snapctl_error *err);
/* One chunk of up to 247 extents from sector START (release with free), or NULL when the
 * module returned none (code 0) or on failure. */
KX_EXPORT snapctl_chlog_request *snapctl_chlog_fetch(uint64_t start, const char *device, snapctl_error *err);
/* Calls CALLBACK for every extent in order, chunk by chunk; returns the totals (release
 * with free), or NULL on failure or when the callback stopped the walk. */
KX_EXPORT snapctl_chlog_stats *snapctl_chlog_walk(const char *device, uint32_t total,
                                                       snapctl_chlog_callback callback, void *context,
                                                       snapctl_error *err);
/* The whole change log as one array (release with snapctl_chlog_free), or NULL: code 0
 * in ERR for an empty log. */
KX_EXPORT snapctl_chlog *snapctl_chlog_get(const char *device, snapctl_error *err);
KX_EXPORT void snapctl_chlog_free(snapctl_chlog *chlog);

/* ---- on-disk stores (in ".blksnap" at the mount point; an unmounted device gives -2) ---- */
/* Creates the change-log store zero-filled after a free-space check (28 when short). */
KX_EXPORT uint32_t snapctl_chlog_create(const char *device, snapctl_error *err);
/* Writes the change-log store again with zeros. */
KX_EXPORT uint32_t snapctl_chlog_reset(const char *device, snapctl_error *err);
/* Checks every part's size (199) and allocation (193). */
KX_EXPORT uint32_t snapctl_chlog_check(const char *device, snapctl_error *err);
/* Creates the data store of SIZE bytes, else PERCENTAGE of the device, else 15 %;
 * 192 when one is mapped already. */
KX_EXPORT uint32_t snapctl_data_create(const char *device, uint64_t size, snapctl_error *err,
                                            double percentage);
/* snapctl_data_check_size on a copy of SIZE. */
KX_EXPORT uint32_t snapctl_data_check(const char *device, uint64_t size, snapctl_error *err,
                                           double percentage);
/* Checks the data store's parts; the size it checked against is written back to *SIZE. */
KX_EXPORT uint32_t snapctl_data_check_size(const char *device, uint64_t *size, snapctl_error *err,
                                                double percentage);
/* Writes LENGTH zero bytes at FD's position; FD stays the caller's. Does not clear ERR:
 * only a failure is recorded. */
KX_EXPORT uint32_t snapctl_file_reset(int fd, uint64_t length, snapctl_error *err);
/* 1 when the file system of DEVICE is Btrfs, else 0. */
KX_EXPORT int snapctl_is_btrfs(const char *device);

/* ---- file extent maps ---- */
/* FILE's extents in file-system blocks from the partition start (FIEMAP, else FIBMAP, else
 * the module's marked writes), or NULL; release with snapctl_kxfmap_free. */
KX_EXPORT kxfmap *snapctl_kxfmap_get(const char *device, const char *file, snapctl_error *err);
KX_EXPORT void snapctl_kxfmap_free(kxfmap *map);
/* FILE's extents by FIBMAP in bytes (fe_logical, fe_physical, fe_length), or NULL; a hole
 * is 29. Release with free. */
KX_EXPORT struct fiemap *snapctl_fibmap_get(const char *file, snapctl_error *err);

/* ---- restore, dump, versions, device queries ---- */
/* Asks the module to copy SOURCE onto TARGET (the messages name TARGET). */
KX_EXPORT uint32_t snapctl_volume_restore(const char *source, const char *target, snapctl_error *err);
/* Asks the module to stop a restore onto TARGET. */
KX_EXPORT uint32_t snapctl_volume_reset(const char *target, snapctl_error *err);
/* Makes the module write its state for DEVICE to the kernel log. */
KX_EXPORT uint32_t snapctl_dump_kernel(const char *device, snapctl_error *err);
/* Writes "libsnapctl version: V (API version 11)" into BUFFER, cut to SIZE; returns 0. */
KX_EXPORT int snapctl_version(char *buffer, size_t size);
/* The library's interface version, 6; the argument is not used. */
KX_EXPORT uint32_t snapctl_api_version(void *unused);
/* Size of DEVICE in 512-byte sectors, 0 when unknown (the sysfs failure is recorded).
 * Does not clear ERR. */
KX_EXPORT uint64_t snapctl_get_device_size(const char *device, snapctl_error *err);
/* Free bytes (f_bsize * f_bfree) of the file system holding PATH into *FREESPACE.
 * Does not clear ERR. */
KX_EXPORT uint32_t snapctl_get_device_freespace(const char *path, uint64_t *freespace, snapctl_error *err);
/* st_rdev of PATH, 0 when stat fails; a path that is not a block device records 15 but
 * still returns its st_rdev. Does not clear ERR. */
KX_EXPORT uint64_t snapctl_get_rdev(const char *path, snapctl_error *err);

/* ---- Btrfs address translation (single device: first stripe of each chunk) ---- */
/* None of these clears ERR. */
/* Rewrites every fe_physical of EXTENTS from Btrfs logical to device byte offsets, by the
 * chunk tree read from DEVICE; on failure EXTENTS is left as it was. */
KX_EXPORT uint32_t snapctl_btrfs_translate(const char *device, struct fiemap *extents, snapctl_error *err);
/* Reads SNAPCTL_BTRFS_SUPER_READ bytes of the superblock from FD into SUPER; 9 when it is not one. */
KX_EXPORT uint32_t snapctl_btrfs_read_super(int fd, uint8_t *super, snapctl_error *err);
/* Reads the SIZE-byte node at LOGICAL (translated through MAP) into *NODE; release with free. */
KX_EXPORT uint32_t snapctl_btrfs_read_node(int fd, snapctl_btrfs_node **node, uint64_t logical, uint32_t size,
                                                void *map, snapctl_error *err);
/* Adds a chunk to the map rooted at *MAP (NULL starts one); an overlapping chunk is dropped. */
KX_EXPORT uint32_t snapctl_btrfs_map_insert(void **map, uint64_t logical, uint64_t physical, uint64_t length,
                                                 snapctl_error *err);
/* ADDRESS translated through the chunk that holds it, or ADDRESS itself when none does. */
KX_EXPORT uint64_t snapctl_btrfs_map_lookup(void *map, uint64_t address);
/* Releases the whole map; NULL is ignored. */
KX_EXPORT void snapctl_btrfs_map_free(void *map);
/* Prints every chunk of the map on standard output (debugging). */
KX_EXPORT void snapctl_btrfs_map_print(void *map);
#define SNAPCTL_BTRFS_SUPER_OFFSET 65536u
#define SNAPCTL_BTRFS_SUPER_READ 3531u

/* ---- store mapping ---- */
/* Each map operation hands the sectors of every part file to the module in series of up to
 * 246 extents; a store mapped already is 17. The _custom forms take the mapping method
 * (SNAPCTL_METHOD_*) and the marked-write chunk in bytes (0 for 350 MiB). */
/* Checks the change-log store, then maps it (auto method). */
KX_EXPORT uint32_t snapctl_chlog_map(const char *device, snapctl_error *err);
KX_EXPORT uint32_t snapctl_chlog_map_custom(const char *device, int method, uint64_t mark_chunk,
                                                 snapctl_error *err);
/* Maps the data store, without checking it. */
KX_EXPORT uint32_t snapctl_data_map(const char *device, snapctl_error *err);
KX_EXPORT uint32_t snapctl_data_map_custom(const char *device, int method, uint64_t mark_chunk,
                                                snapctl_error *err);
/* Releases the data store from the module. */
KX_EXPORT uint32_t snapctl_data_unmap(const char *device, snapctl_error *err);
/* Maps the metadata store, creating it (4096 zero bytes) when it is missing or wrong. */
KX_EXPORT uint32_t snapctl_metadata_map(const char *device, snapctl_error *err);
/* The same with flag 8: the module writes the superblock hash taken at attach into it. */
KX_EXPORT uint32_t snapctl_metadata_update(const char *device, snapctl_error *err);
KX_EXPORT uint32_t snapctl_metadata_map_custom(const char *device, int method, uint64_t mark_chunk, int flags,
                                                    snapctl_error *err);
/* The sectors the module holds for a store, or NULL; release with snapctl_map_free. */
KX_EXPORT snapctl_map *snapctl_chlog_get_map(const char *device, snapctl_error *err);
KX_EXPORT snapctl_map *snapctl_data_get_map(const char *device, snapctl_error *err);
KX_EXPORT snapctl_map *snapctl_metadata_get_map(const char *device, snapctl_error *err);
KX_EXPORT void snapctl_map_free(snapctl_map *map);

#ifdef __cplusplus
}
#endif

#endif /* SNAPCTL_H */
