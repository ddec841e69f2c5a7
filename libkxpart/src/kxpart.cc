// Entry point: validate, clear the kernel's view and the old tables, write
// the new table and register its partitions.
#include "kxpart_internal.h"

#include "kx/export.h"
#include "kx/fd.h"

#include <cstdlib>
#include <cstring>
#include <memory>

KX_EXPORT int validate_input(const kxpart_device *dev) {
    if (!dev)
        return KXPART_ENORECORD;
    if (!dev->partitions || dev->count == 0)
        return KXPART_ENOPARTS;
    for (unsigned i = 0; i < dev->count; ++i)
        if (dev->partitions[i].size == 0)
            return KXPART_EZEROSIZE;
    if (!dev->log_callback)
        return KXPART_ENOLOG;
    return KXPART_OK;
}

namespace kxpart {

int dry_run(const kxpart_context &real) {
    kxpart_context ctx = real;
    ctx.log = nullptr;
    ctx.sync = nullptr;
    ctx.sync_tail = nullptr;
    int rc = KXPART_OK;
    if (ctx.device->table_type == KXPART_TABLE_MBR) {
        MbrLayout layout;
        rc = build_mbr(&ctx, ctx.device->first_offset, &layout);
    } else if (ctx.device->table_type == KXPART_TABLE_GPT) {
        std::unique_ptr<kxpart_gpt_record, kx::free_deleter> r(
            static_cast<kxpart_gpt_record *>(std::calloc(1, sizeof(kxpart_gpt_record))));
        rc = r ? build_gpt(&ctx, r.get()) : KXPART_ENOMEM;
    }
    clear_sync_storage(ctx.sync);
    return rc;
}

namespace {

// Steps after the device is open; the caller frees the sync storage and closes.
int run(kxpart_context *ctx, const char *path) {
    const kxpart_device *dev = ctx->device;
    ctx->block_size = get_block_size(ctx->fd);
    ctx->device_blocks = get_blocks_device_size(ctx->fd);
    ctx->sync = init_sync_storage();
    ctx->sync_tail = nullptr;

    // Layout errors are known from the input alone: find them while the old
    // table and the kernel's partitions are still in place.
    int rc = dry_run(*ctx);
    if (rc != KXPART_OK)
        return rc;

    log_event(ctx->log, "Removing partitions from kernel for device=%s", path);
    rc = blk_rm_partitions(ctx->fd, dev);
    if (rc != KXPART_OK)
        return rc;
    log_event(ctx->log, "Cleaning partition table: device_size=%lu block_size=%u",
              (unsigned long)ctx->device_blocks, ctx->block_size);
    rc = clean_partition_table(ctx->fd, ctx->block_size, ctx->device_blocks);
    if (rc != KXPART_OK)
        return rc;
    log_event(ctx->log, "device=%s, device_size=%lu block_size=%u", path, (unsigned long)ctx->device_blocks,
              ctx->block_size);

    switch (dev->table_type) {
    case KXPART_TABLE_MBR:
        rc = map_mbr_device(ctx, dev->first_offset);
        break;
    case KXPART_TABLE_GPT:
        rc = map_gpt_device(ctx);
        break;
    case KXPART_TABLE_NONE:
        rc = KXPART_OK;
        break;
    default:
        rc = KXPART_ETABLETYPE;
        break;
    }
    if (rc != KXPART_OK)
        return rc;
    return blk_add_partitions(ctx->sync, ctx->fd, path);
}

} // namespace
} // namespace kxpart

KX_EXPORT int map_device(kxpart_device *dev) {
    if (dev)
        log_event(dev->log_callback, "Enter to library");
    int rc = validate_input(dev);
    if (rc != KXPART_OK)
        return rc;

    // The record's path need not be terminated within its 256 bytes.
    char path[sizeof dev->path + 1];
    std::memcpy(path, dev->path, sizeof dev->path);
    path[sizeof dev->path] = '\0';

    kxpart_context ctx{};
    ctx.fd = -1;
    ctx.device = dev;
    ctx.log = dev->log_callback;
    if (open_device(&ctx, path) != KXPART_OK)
        return KXPART_EOPEN;
    rc = kxpart::run(&ctx, path);
    clear_sync_storage(ctx.sync);
    ctx.sync = nullptr;
    if (close_device(&ctx) != KXPART_OK)
        return KXPART_ECLOSE;
    return rc;
}
