#pragma once
// Partition tables for a whole block device: wipe, write an MBR (with logical
// partitions) or a GPT, and register the partitions with the kernel (BLKPG).
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Receives one log line, without a newline; the result is not used.
typedef int (*kxpart_log_fn)(const char *line);

#pragma pack(push, 1)
struct kxpart_partition {
    uint64_t size;  // bytes
    uint8_t type;   // MBR system id; 0 lets the library choose
};

struct kxpart_device {
    char path[256];
    uint32_t table_type;   // KXPART_TABLE_*
    uint16_t boot_index;
    uint16_t swap_index;
    uint16_t count;
    uint64_t first_offset; // MBR: byte offset of the first partition
    struct kxpart_partition *partitions;
    kxpart_log_fn log_callback;
};
#pragma pack(pop)

enum {
    KXPART_TABLE_MBR = 0,
    KXPART_TABLE_GPT = 1,
    KXPART_TABLE_NONE = 2,
};

enum {
    KXPART_OK = 0,
    KXPART_EOPEN = 1,        // the device could not be opened
    KXPART_EOPEN_HELPER = 2, // open_device's own code for that
    KXPART_EREAD = 3,
    KXPART_EWRITE = 4,
    KXPART_ECLOSE = 5,
    KXPART_ENOPARTS = 6,     // no partition array or a count of 0
    KXPART_ENORECORD = 7,
    KXPART_ETABLETYPE = 8,
    KXPART_EGPTENTRY = 9,
    KXPART_EKERNEL_DEL = 11,
    KXPART_EKERNEL_ADD = 12,
    KXPART_ENOLOG = 13,
    KXPART_ETOOMANY = 14,    // more than 128 GPT partitions
    KXPART_EZEROSIZE = 17,
    KXPART_EBELOWBLOCK = 18, // a partition smaller than one logical block
    KXPART_ERANGE32 = 19,    // a start or sector count an MBR entry cannot hold (32 bits),
                             // or no room left on the device for the extended partition
    KXPART_ENOMEM = 20,      // memory for the layout could not be allocated
    KXPART_ENOFIT = 21,      // a partition does not fit the device: it ends past the device's
                             // last block (MBR), or outside the GPT's usable LBAs (34 to
                             // N - 34, so never in the backup entries), or the device has no
                             // usable LBA for a GPT at all; found before anything is written
    KXPART_EPARTNO = 22,     // more partitions than the kernel numbers: an MBR's logical
                             // partitions would reach number 256 (more than 254 partitions)
    KXPART_EMBRTYPE = 23,    // an MBR partition whose type the kernel and the tools read as a
                             // container, not as data: an extended type (0x05, 0x0F, 0x85), or
                             // 0xEE (GPT protective) in one of the MBR's own entries; such a
                             // partition and those after it would be lost at the next read of
                             // the table; found before anything is written
};

// ---- list -------------------------------------------------------------------
typedef struct list_node {
    void *data;
    struct list_node *next;
} list_node;

list_node *list_init(void);
size_t list_size(const list_node *list);
void list_foreach(list_node *list, void (*fn)(void *data));
void *list_find(list_node *list, int (*pred)(void *data, void *user), void *user);
void list_destroy(list_node *list, void (*fn)(void *data));
list_node *list_remove(list_node *list, void *data);
// The new node, now the head; NULL when memory runs out (LIST stays valid).
list_node *list_insert_begin(list_node *list, void *data);
// Appends at the end and returns the head; unchanged when memory runs out.
list_node *list_insert_after(list_node *list, void *data);

// ---- device context, helpers and kernel sync --------------------------------
struct kxpart_context {
    int fd;
    const struct kxpart_device *device;
    uint64_t device_blocks;  // size in logical blocks
    uint32_t block_size;     // logical block size in bytes
    kxpart_log_fn log;
    list_node *sync;         // struct blkpg_partition records, in table order
    list_node *sync_tail;    // last node of sync, for appending
};

int map_device(struct kxpart_device *device);
int validate_input(const struct kxpart_device *device);
void log_event(kxpart_log_fn log, const char *format, ...) __attribute__((format(printf, 2, 3)));
uint32_t get_block_size(int fd);
uint64_t get_blocks_device_size(int fd);
int open_device(struct kxpart_context *ctx, const char *path);
int close_device(struct kxpart_context *ctx);
int read_from_device(int fd, void *buffer, size_t length, uint64_t offset);
int write_to_device(int fd, const void *buffer, size_t length, uint64_t offset);
int clean_partition_table(int fd, uint32_t block_size, uint64_t device_blocks);

list_node *init_sync_storage(void);
list_node *add_partition_to_list(list_node *list, uint64_t start, uint64_t length, int position,
                                 const char *name);
int clear_sync_storage(list_node *list);
int blk_rm_partitions(int fd, const struct kxpart_device *device);
int blk_add_partitions(list_node *list, int fd, const char *path);

uint32_t to_little_endian(uint32_t value);

// ---- MBR --------------------------------------------------------------------
#pragma pack(push, 1)
struct kxpart_mbr_entry {
    uint8_t status;
    uint8_t chs_start[3];
    uint8_t type;
    uint8_t chs_end[3];
    uint32_t start;   // little-endian
    uint32_t sectors; // little-endian
};
#pragma pack(pop)

// An extended boot record and the sector it goes to.
struct kxpart_ebr {
    uint8_t sector[512];
    uint64_t lba;
};

int map_mbr_device(struct kxpart_context *ctx, uint64_t first_offset);
int create_mbr(uint8_t *mbr);
uint64_t mk_partition(struct kxpart_mbr_entry *entry, int bootable, uint64_t start, uint8_t type,
                      uint64_t sectors);
uint64_t mk_logical_partition(struct kxpart_ebr *ebr, struct kxpart_ebr *previous, uint64_t ebr_sector,
                              uint8_t type, uint64_t sectors, uint64_t extended_start, uint32_t gap);
int write_mbr(int fd, const uint8_t *mbr, uint64_t offset, kxpart_log_fn log);
int write_logicals(int fd, const struct kxpart_ebr *ebrs, uint8_t count, uint32_t block_size,
                   kxpart_log_fn log);
int clean_mbr_record(int fd, uint32_t block_size);
int read_mbr(int fd, uint8_t *mbr, uint64_t offset);
void chs_to_enc(const uint8_t chs[3], uint8_t *head, uint8_t *sector, uint16_t *cylinder);
void enc_to_chs(uint8_t head, uint8_t sector, uint16_t cylinder, uint8_t chs[3]);
uint32_t chs_to_lba(uint16_t cylinder, uint8_t head, uint8_t sector);
void lba_to_chs(uint64_t lba, uint8_t chs[3]);
void print_partition_info(const struct kxpart_mbr_entry *entry);
void print_chs(const char *label, const uint8_t chs[3]);

// ---- GPT --------------------------------------------------------------------
#pragma pack(push, 1)
struct kxpart_gpt_header {
    char signature[8];
    uint32_t revision;
    uint32_t header_size;
    uint32_t header_crc;
    uint32_t reserved;
    uint64_t current_lba;
    uint64_t backup_lba;
    uint64_t first_usable_lba;
    uint64_t last_usable_lba;
    uint8_t disk_guid[16];
    uint64_t entries_lba;
    uint32_t entry_count;
    uint32_t entry_size;
    uint32_t entries_crc;
};

struct kxpart_gpt_entry {
    uint8_t type_guid[16];
    uint8_t unique_guid[16];
    uint64_t first_lba;
    uint64_t last_lba;
    uint64_t attributes;
    uint16_t name[36];  // UTF-16LE
};

struct kxpart_gpt_record {
    uint8_t protective_mbr[512];
    struct kxpart_gpt_header primary;
    struct kxpart_gpt_header backup;
    struct kxpart_gpt_entry entries[128];
};
#pragma pack(pop)

int map_gpt_device(struct kxpart_context *ctx);
int mbr_part_type_to_gpt(uint8_t mbr_type);
const char *get_part_name(int index);
int64_t mk_gpt_partition(struct kxpart_gpt_entry *entry, uint64_t size, uint32_t block_size,
                         uint64_t first_lba, int type_index, const uint16_t *name);
uint8_t pchar_to_puint16(const char *text, uint16_t *buffer, size_t units);
void create_main_gpt(struct kxpart_gpt_header *header, uint64_t device_blocks,
                     const struct kxpart_gpt_entry *entries, uint32_t entry_count, kxpart_log_fn log);
void create_backup_gpt(struct kxpart_gpt_record *record, uint64_t device_blocks);
void init_gpt_headers(struct kxpart_gpt_record *record, uint64_t device_blocks, kxpart_log_fn log);
int write_gpt_header(int fd, const struct kxpart_gpt_header *header, uint64_t lba, uint32_t block_size);
int write_part_list(int fd, const struct kxpart_gpt_entry *entries, uint32_t count, uint64_t lba,
                    uint32_t block_size);
int write_gpt_record(int fd, const struct kxpart_gpt_record *record, uint64_t device_blocks,
                     uint32_t block_size, kxpart_log_fn log);
uint32_t calc_crc32(const void *data, size_t length);
int clean_gpt_record(int fd, uint64_t device_blocks, uint32_t block_size);

#ifdef __cplusplus
}
#endif
