// Kernel sync: the partitions of the new table are announced through BLKPG,
// so their devices exist at once without a re-read of the table.
#include "kxpart_internal.h"

#include "kx/export.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/ioctl.h>

namespace kxpart {

void copy_field(char *field, size_t cap, const char *text) {
    std::memset(field, 0, cap);
    if (text)
        std::memcpy(field, text, strnlen(text, cap));
}

namespace {

struct blkpg_partition *new_record(uint64_t start, uint64_t length, int position, const char *name) {
    auto *rec = static_cast<struct blkpg_partition *>(std::calloc(1, sizeof(struct blkpg_partition)));
    if (!rec)
        return nullptr;
    rec->start = static_cast<long long>(start);
    rec->length = static_cast<long long>(length);
    rec->pno = position + 1;
    if (name && *name)
        copy_field(rec->volname, sizeof rec->volname, name);
    return rec;
}

} // namespace

int sync_append(kxpart_context *ctx, uint64_t start, uint64_t length, int position, const char *name) {
    struct blkpg_partition *rec = new_record(start, length, position, name);
    if (!rec)
        return KXPART_ENOMEM;
    // Appending at the remembered tail keeps long chains of logicals linear.
    list_node *node = list_insert_after(nullptr, rec);
    if (!node) {
        std::free(rec);
        return KXPART_ENOMEM;
    }
    // A caller of the exported writers may hand over a list it filled itself.
    list_node *tail = ctx->sync_tail ? ctx->sync_tail : ctx->sync;
    while (tail && tail->next)
        tail = tail->next;
    if (tail)
        tail->next = node;
    else
        ctx->sync = node;
    ctx->sync_tail = node;
    return KXPART_OK;
}

namespace {

int blkpg(int fd, int op, struct blkpg_partition *rec) {
    struct blkpg_ioctl_arg arg{};
    arg.op = op;
    arg.flags = 0;
    arg.datalen = sizeof(*rec);
    arg.data = rec;
    return ioctl(fd, BLKPG, &arg);
}

} // namespace
} // namespace kxpart

KX_EXPORT list_node *init_sync_storage(void) {
    return list_init();
}

KX_EXPORT list_node *add_partition_to_list(list_node *list, uint64_t start, uint64_t length, int position,
                                           const char *name) {
    struct blkpg_partition *rec = kxpart::new_record(start, length, position, name);
    if (!rec)
        return list;
    size_t before = list_size(list);
    list_node *head = list_insert_after(list, rec);
    if (list_size(head) == before)
        std::free(rec);
    return head;
}

KX_EXPORT int clear_sync_storage(list_node *list) {
    list_destroy(list, std::free);
    return KXPART_OK;
}

KX_EXPORT int blk_rm_partitions(int fd, const kxpart_device *) {
    // Every number the kernel gives out, not only a GPT's 128: an MBR table
    // of this library may have held up to 254 partitions, and one left
    // behind would overlap the new table's partitions when they are added.
    for (int pno = kxpart::kKernelMaxPartitions; pno >= 1; --pno) {
        struct blkpg_partition rec{};
        rec.pno = pno;
        if (kxpart::blkpg(fd, BLKPG_DEL_PARTITION, &rec) != 0 && errno != ENXIO)
            return KXPART_EKERNEL_DEL;
    }
    return KXPART_OK;
}

KX_EXPORT int blk_add_partitions(list_node *list, int fd, const char *path) {
    for (; list; list = list->next) {
        auto *rec = static_cast<struct blkpg_partition *>(list->data);
        kxpart::copy_field(rec->devname, sizeof rec->devname, path);
        if (kxpart::blkpg(fd, BLKPG_ADD_PARTITION, rec) != 0)
            return KXPART_EKERNEL_ADD;
    }
    return KXPART_OK;
}
