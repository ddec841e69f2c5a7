// Btrfs: a block is used when an extent or metadata item of the extent tree
// covers it; the first mebibyte, the superblock mirrors, the blocks of a
// pending tree-log and every copy of a chunk that lives on this device count
// as used as well.
#include "internal.h"
#include "btrfs_format.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <new>
#include <search.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "kx/export.h"
#include "kx/fd.h"

using kxfs::fail;

using namespace kxfs::btrfs;

// The check reports as unit "kxfs_btrfs_format", the documented name of the
// format unit (now btrfs_format.h).
size_t kxfs::btrfs::btrfs_chunk_item_size(uint16_t num_stripes) {
    if (num_stripes == 0)
        kxfs::check_failed("num_stripes", "kxfs_btrfs_format", __LINE__, "btrfs_chunk_item_size");
    return sizeof(chunk) + sizeof(stripe) * (static_cast<size_t>(num_stripes) - 1);
}

namespace {

int cmp(const void *a, const void *b) {
    const auto *k = static_cast<const kx_btrfs_chunk_map *>(a);
    const auto *m = static_cast<const kx_btrfs_chunk_map *>(b);
    if (k->logical < m->logical)
        return -1;
    if (k->logical - m->logical < m->length)
        return 0;
    return 1;
}

void free_node(void *p) { std::free(p); }

void print_action(const void *nodep, VISIT which, int) {
    if (which != postorder && which != leaf)
        return;
    const auto *m = *static_cast<const kx_btrfs_chunk_map *const *>(nodep);
    std::printf("logical = %lu, physical = %lu, length = %lu\n", static_cast<unsigned long>(m->logical),
                static_cast<unsigned long>(m->physical), static_cast<unsigned long>(m->length));
}

} // namespace

int read_safe(int fd, void *buf, uint32_t len, uint64_t offset, kxerror *err) {
    // Short only at the end of the device, which leaves the rest as it was.
    if (kxfs::pread_current(fd, buf, len, offset) < 0) {
        int e = errno;
        return fail(err, KXFS_EREAD, "ERROR: failed to read %u bytes from address %lu [%d, %s]", len,
                    static_cast<unsigned long>(offset), e, std::strerror(e));
    }
    return 0;
}

KX_EXPORT int read_superblock(int fd, uint8_t *buf, kxerror *err) {
    int rc = read_safe(fd, buf, KX_BTRFS_SB_READ_SIZE, SUPER_OFFSET, err);
    if (rc)
        return rc;
    const auto *sb = reinterpret_cast<const super_block *>(buf);
    if (std::memcmp(sb->magic, SUPER_MAGIC, sizeof SUPER_MAGIC) != 0 || le(sb->bytenr) != SUPER_OFFSET)
        return fail(err, KXFS_ECORRUPT, "ERROR: btrfs superblock appears to be corrupted");
    return 0;
}

KX_EXPORT uint64_t logical_to_physical(void *tree, uint64_t logical) {
    kx_btrfs_chunk_map key{logical, 0, 0};
    void *found = tfind(&key, &tree, cmp);
    if (!found)
        return logical;
    const auto *m = *static_cast<kx_btrfs_chunk_map **>(found);
    return logical - m->logical + m->physical;
}

KX_EXPORT int read_node(int fd, uint8_t **node, uint64_t logical, uint32_t node_size, void *tree, kxerror *err) {
    if (!node)
        return fail(err, KXFS_EINVAL, "ERROR: some arguments are not inited [%p, %p]",
                                            static_cast<void *>(node), static_cast<void *>(tree));
    uint64_t physical = logical_to_physical(tree, logical);
    size_t total = static_cast<size_t>(node_size) + 4;
    auto *buf = static_cast<uint8_t *>(std::calloc(total, 1));
    if (!buf) {
        int e = errno;
        *node = nullptr;
        return fail(err, KXFS_ENOMEM, "ERROR: failed to allocate btrfs node buffer (%zu bytes) [%d, %s]",
                                            total, e, std::strerror(e));
    }
    std::memcpy(buf, &node_size, 4);
    int rc = read_safe(fd, buf + 4, node_size, physical, err);
    if (rc) {
        std::free(buf);
        *node = nullptr;
        return rc;
    }
    *node = buf;
    return 0;
}

KX_EXPORT int insert_chunk(void **tree, uint64_t logical, uint64_t physical, uint64_t length, kxerror *err) {
    auto *m = static_cast<kx_btrfs_chunk_map *>(std::malloc(sizeof(kx_btrfs_chunk_map)));
    if (!m) {
        int e = errno;
        return fail(err, KXFS_ENOMEM, "ERROR: failed to allocate %zu bytes [%d, %s]",
                                            sizeof(kx_btrfs_chunk_map), e, std::strerror(e));
    }
    *m = kx_btrfs_chunk_map{logical, physical, length};
    void *slot = tsearch(m, tree, cmp);
    if (!slot) {
        int e = errno;
        fail(err, KXFS_ENOMEM, "ERROR: tsearch failed (%p, %p) [%d, %s]", static_cast<void *>(m),
                    static_cast<void *>(tree), e, std::strerror(e));
        std::free(m);
        return KXFS_ENOMEM;
    }
    if (*static_cast<kx_btrfs_chunk_map **>(slot) != m)
        std::free(m); // the range is mapped already: the first mapping stays
    return 0;
}

KX_EXPORT void free_address_tree(void **tree) {
    if (!tree || !*tree)
        return;
    tdestroy(*tree, free_node);
    *tree = nullptr;
}

KX_EXPORT void debug_print_tree(void *tree) {
    if (tree)
        twalk(tree, print_action);
}

KX_EXPORT void reserve_start_mb(uint8_t *bitmap, uint32_t block_size) {
    if (!bitmap || !block_size)
        return;
    std::memset(bitmap, 0xFF, 131072 / block_size);
}

// What the walks share. Besides the first-stripe address tree it keeps,
// per chunk, the other copies that lie on this device, so that a copy of the
// used blocks keeps the file system's own redundancy.
struct kx_btrfs_walk {
    int fd = -1;
    const char *device = nullptr;
    kxerror *err = nullptr;
    void *tree = nullptr;
    uint32_t nodesize = 0, leafsize = 0, block_size = 0;
    uint64_t devid = 0;
    uint64_t dev_bytes = 0;  // this device's size as the file system records it
    uint64_t max_loads = 0;  // tree blocks one walk may read: what the device can hold
    uint64_t nblocks = 0;
    uint8_t *bitmap = nullptr;
    size_t len = 0;

    struct chunk_copies {
        uint64_t length = 0;
        uint64_t stripe_bytes = 0;       // bytes per stripe on disk (striped profiles)
        bool striped = false;            // RAID0/10/5/6: an extent is not simply copied
        std::vector<uint64_t> offsets;   // device offsets of the copies on this device
    };
    std::map<uint64_t, chunk_copies> copies; // by logical start
    std::unordered_set<uint64_t> seen;       // device offsets of the tree blocks read in the current walk

    void new_walk() { seen.clear(); }
};

namespace {

int corrupt(kx_btrfs_walk *w, const char *what, uint64_t value) {
    return fail(w->err, KXFS_ECORRUPT, "ERROR: btrfs %s is damaged on device %s (%" PRIu64 ")",
                                        what, w->device, value);
}

// Records every stripe of a chunk that lies on this device, beyond stripe 0.
void note_chunk_copies(kx_btrfs_walk *w, uint64_t logical, const uint8_t *item, uint16_t nstripes) {
    const auto *c = reinterpret_cast<const chunk *>(item);
    const uint64_t type = le(c->type);
    const uint64_t length = le(c->length);
    kx_btrfs_walk::chunk_copies cc;
    cc.length = length;
    cc.striped = type & (BLOCK_GROUP_RAID0 | BLOCK_GROUP_RAID10 | BLOCK_GROUP_RAID5 | BLOCK_GROUP_RAID6);
    if (cc.striped) {
        uint64_t data = nstripes;
        uint16_t sub = le(c->sub_stripes);
        if (type & BLOCK_GROUP_RAID10)
            data = sub ? nstripes / sub : nstripes;
        else if (type & BLOCK_GROUP_RAID5)
            data = nstripes > 1 ? nstripes - 1u : 1u;
        else if (type & BLOCK_GROUP_RAID6)
            data = nstripes > 2 ? nstripes - 2u : 1u;
        cc.stripe_bytes = data ? (length + data - 1) / data : length;
    }
    for (uint16_t i = cc.striped ? 0 : 1; i < nstripes; i++) {
        const auto *s = reinterpret_cast<const stripe *>(item + CHUNK_STRIPES_OFFSET + sizeof(stripe) * i);
        if (le(s->devid) == w->devid)
            cc.offsets.push_back(le(s->offset));
    }
    if (!cc.offsets.empty())
        w->copies.emplace(logical, std::move(cc));
}

// One chunk item: bounded by the caller to SIZE bytes at ITEM.
int add_chunk(kx_btrfs_walk *w, uint64_t logical, const uint8_t *item, size_t size) {
    if (size < sizeof(chunk))
        return corrupt(w, "chunk item size", size);
    const auto *c = reinterpret_cast<const chunk *>(item);
    uint16_t n = le(c->num_stripes);
    if (n == 0)
        return corrupt(w, "chunk item without stripes at logical", logical);
    if (btrfs_chunk_item_size(n) > size)
        return corrupt(w, "chunk item stripe count", n);
    int rc = insert_chunk(&w->tree, logical, le(c->stripe0.offset), le(c->length), w->err);
    if (rc)
        return rc;
    note_chunk_copies(w, logical, item, n);
    return 0;
}

// A node buffer: u32 size, then the block.
struct node_ref {
    uint8_t *buf = nullptr;
    ~node_ref() { std::free(buf); }
    uint32_t size() const {
        uint32_t s;
        std::memcpy(&s, buf, 4);
        return s;
    }
    const uint8_t *block() const { return buf + 4; }
    const header *hdr() const { return reinterpret_cast<const header *>(block()); }
};

uint32_t size_for_root(const kx_btrfs_walk *w, unsigned level) { return level == 0 ? w->leafsize : w->nodesize; }
uint32_t size_for_child(const kx_btrfs_walk *w, unsigned parent_level) {
    return parent_level == 1 ? w->leafsize : w->nodesize;
}

// Reads a tree block and checks what the walks rely on: its level, and that
// its items or pointers lie inside it. A block met twice in one walk means a
// damaged tree (a sound one references each block once); it is known by its
// device offset, since chunks that map onto the same place would otherwise
// let one block be read under endless logical names. No walk reads more
// blocks than the device holds.
int load(kx_btrfs_walk *w, node_ref &n, uint64_t logical, uint32_t size, unsigned level) {
    if (w->seen.size() >= w->max_loads)
        return corrupt(w, "tree holds more blocks than the device, at logical", logical);
    if (!w->seen.insert(logical_to_physical(w->tree, logical)).second)
        return corrupt(w, "tree block referenced twice at logical", logical);
    int rc = read_node(w->fd, &n.buf, logical, size, w->tree, w->err);
    if (rc)
        return rc;
    const header *h = n.hdr();
    if (le(h->level) != level)
        return corrupt(w, "tree block level at logical", logical);
    uint64_t count = le(h->nritems);
    uint64_t per = level == 0 ? sizeof(item) : sizeof(key_ptr);
    if (count > (size - sizeof(header)) / per)
        return corrupt(w, "tree block item count at logical", logical);
    return 0;
}

// The root block of a tree, at the level its superblock field or root item gives.
int load_root(kx_btrfs_walk *w, node_ref &root, uint64_t logical, unsigned level, const char *what) {
    if (level >= MAX_LEVEL)
        return corrupt(w, what, level);
    return load(w, root, logical, size_for_root(w, level), level);
}

// Item i of a leaf whose data must lie inside the block; null when it does not.
const uint8_t *item_data(const node_ref &n, uint32_t i, const item **it_out) {
    const auto *it = reinterpret_cast<const item *>(n.block() + sizeof(header) + sizeof(item) * i);
    *it_out = it;
    uint64_t off = le(it->offset), sz = le(it->size);
    uint64_t room = n.size() - sizeof(header);
    if (off > room || sz > room - off)
        return nullptr;
    return n.block() + sizeof(header) + off;
}

const key_ptr *ptr_at(const node_ref &n, uint32_t i) {
    return reinterpret_cast<const key_ptr *>(n.block() + sizeof(header) + sizeof(key_ptr) * i);
}

// Runs WALK on each child of internal node N, stopping at the first failure.
int walk_children(kx_btrfs_walk *w, const node_ref &n, int (*walk)(kx_btrfs_walk *, const node_ref &)) {
    const uint32_t count = le(n.hdr()->nritems);
    const unsigned level = le(n.hdr()->level);
    for (uint32_t i = 0; i < count; i++) {
        node_ref child;
        int rc = load(w, child, le(ptr_at(n, i)->blockptr), size_for_child(w, level), level - 1);
        if (!rc)
            rc = walk(w, child);
        if (rc)
            return rc;
    }
    return 0;
}

int walk_chunk_tree(kx_btrfs_walk *w, const node_ref &n) {
    const header *h = n.hdr();
    const uint32_t count = le(h->nritems);
    const unsigned level = le(h->level);
    if (level == 0) {
        for (uint32_t i = 0; i < count; i++) {
            const item *it;
            const uint8_t *data = item_data(n, i, &it);
            if (!data)
                return corrupt(w, "chunk tree item outside its leaf, item", i);
            if (le(it->key.type) != CHUNK_ITEM_KEY)
                continue;
            int rc = add_chunk(w, le(it->key.offset), data, le(it->size));
            if (rc)
                return rc;
        }
        return 0;
    }
    return walk_children(w, n, walk_chunk_tree);
}

int get_extent_root_item(kx_btrfs_walk *w, const node_ref &n, uint8_t *root_item) {
    const uint32_t count = le(n.hdr()->nritems);
    for (uint32_t i = 0; i < count; i++) {
        const item *it;
        const uint8_t *data = item_data(n, i, &it);
        if (le(it->key.objectid) != EXTENT_TREE_OBJECTID || le(it->key.type) != ROOT_ITEM_KEY)
            continue;
        uint32_t sz = le(it->size);
        if (!data || sz < ROOT_ITEM_MIN_SIZE)
            return corrupt(w, "extent tree root item size", sz);
        std::memset(root_item, 0, ROOT_ITEM_SIZE);
        std::memcpy(root_item, data, sz < ROOT_ITEM_SIZE ? sz : ROOT_ITEM_SIZE);
        return 0;
    }
    return fail(w->err, KXFS_ECORRUPT, "ERROR: failed to find root item of btrfs extent tree");
}

int walk_root_tree(kx_btrfs_walk *w, const node_ref &n, uint8_t *root_item) {
    const unsigned level = le(n.hdr()->level);
    if (level == 0)
        return get_extent_root_item(w, n, root_item);
    int rc = KXFS_ECORRUPT;
    if (le(n.hdr()->nritems) > 0) {
        node_ref child;
        rc = load(w, child, le(ptr_at(n, 0)->blockptr), size_for_child(w, level), level - 1);
        if (rc == KXFS_EREAD || rc == KXFS_ENOMEM)
            return rc;
        if (!rc)
            rc = walk_root_tree(w, child, root_item);
    }
    if (rc)
        return fail(
            w->err, KXFS_ECORRUPT,
            "ERROR: failed to find root item of extent tree item in btrfs root tree. Probably FS is corrupted.");
    return 0;
}

// Marks LENGTH bytes at device offset START, plus the one trailing block
// that the bitmap has always carried; only that extra block may be clipped.
int mark_extent(kx_btrfs_walk *w, uint64_t start, uint64_t length) {
    const uint64_t first = start / w->block_size;
    const uint64_t nb = length / w->block_size;
    if (first >= w->nblocks || nb > w->nblocks - first ||
        (nb == w->nblocks - first && length % w->block_size != 0))
        return corrupt(w, "extent outside the device at offset", start);
    uint64_t last = first + nb;
    if (last >= w->nblocks)
        last = w->nblocks - 1;
    kxfs::set_block_range(w->bitmap, w->len, first, last);
    return 0;
}

// Calls FN with the device offset of every further copy of LOGICAL that a
// mirrored (not striped) chunk keeps on this device.
template <typename F> int each_copy(kx_btrfs_walk *w, uint64_t logical, F &&fn) {
    if (w->copies.empty())
        return 0;
    auto c = w->copies.upper_bound(logical);
    if (c == w->copies.begin())
        return 0;
    --c;
    const uint64_t rel = logical - c->first;
    if (rel >= c->second.length || c->second.striped)
        return 0;
    for (uint64_t off : c->second.offsets)
        if (int rc = fn(off + rel))
            return rc;
    return 0;
}

int handle_extent(kx_btrfs_walk *w, const item *it) {
    const uint64_t logical = le(it->key.objectid);
    const uint64_t length = le(it->key.type) == EXTENT_ITEM_KEY ? le(it->key.offset) : w->leafsize;
    int rc = mark_extent(w, logical_to_physical(w->tree, logical), length);
    if (rc)
        return rc;
    return each_copy(w, logical, [&](uint64_t off) { return mark_extent(w, off, length); });
}

// Marks exactly the blocks of SIZE bytes at LOGICAL, in every copy on this device.
int mark_logical(kx_btrfs_walk *w, uint64_t logical, uint64_t size) {
    auto mark = [&](uint64_t start) {
        const uint64_t first = start / w->block_size;
        const uint64_t last = (start + size - 1) / w->block_size;
        if (size == 0 || start + size < start || last >= w->nblocks)
            return corrupt(w, "tree-log extent outside the device at offset", start);
        kxfs::set_block_range(w->bitmap, w->len, first, last);
        return 0;
    };
    int rc = mark(logical_to_physical(w->tree, logical));
    return rc ? rc : each_copy(w, logical, mark);
}

// The tree-log: changes synced since the last commit live there, outside the
// extent tree, until a mount replays them: its blocks and the data extents
// its file extent items name. A copy without them cannot be mounted, or
// loses the synced data. The tree of log roots holds a root item per
// subvolume log.
int walk_log_tree(kx_btrfs_walk *w, const node_ref &n, uint64_t logical, bool log_roots) {
    int rc = mark_logical(w, logical, n.size());
    if (rc)
        return rc;
    const header *h = n.hdr();
    const uint32_t count = le(h->nritems);
    const unsigned level = le(h->level);
    if (level > 0) {
        for (uint32_t i = 0; i < count; i++) {
            node_ref child;
            const uint64_t at = le(ptr_at(n, i)->blockptr);
            if (!(rc = load(w, child, at, size_for_child(w, level), level - 1)))
                rc = walk_log_tree(w, child, at, log_roots);
            if (rc)
                return rc;
        }
        return 0;
    }
    if (!log_roots) {
        for (uint32_t i = 0; i < count; i++) {
            const item *it;
            const uint8_t *data = item_data(n, i, &it);
            if (le(it->key.type) != EXTENT_DATA_KEY)
                continue;
            const uint32_t size = le(it->size);
            if (!data || size <= FILE_EXTENT_TYPE)
                return corrupt(w, "tree-log file extent item size", size);
            const uint8_t type = data[FILE_EXTENT_TYPE];
            if (type != FILE_EXTENT_REG && type != FILE_EXTENT_PREALLOC)
                continue; // inline: the data is in the item
            if (size < FILE_EXTENT_SIZE)
                return corrupt(w, "tree-log file extent item size", size);
            uint64_t at, len;
            std::memcpy(&at, data + FILE_EXTENT_DISK_BYTENR, 8);
            std::memcpy(&len, data + FILE_EXTENT_DISK_BYTES, 8);
            if (le64toh(at) != 0 && (rc = mark_logical(w, le64toh(at), le64toh(len))))
                return rc;
        }
        return 0;
    }
    for (uint32_t i = 0; i < count; i++) {
        const item *it;
        const uint8_t *data = item_data(n, i, &it);
        if (le(it->key.type) != ROOT_ITEM_KEY)
            continue;
        if (!data || le(it->size) < ROOT_ITEM_MIN_SIZE)
            return corrupt(w, "log root item size", le(it->size));
        uint64_t at;
        std::memcpy(&at, data + ROOT_ITEM_BYTENR, 8);
        at = le64toh(at);
        node_ref sub;
        if (!(rc = load_root(w, sub, at, data[ROOT_ITEM_LEVEL], "log tree level")))
            rc = walk_log_tree(w, sub, at, false);
        if (rc)
            return rc;
    }
    return 0;
}

int walk_extent_tree(kx_btrfs_walk *w, const node_ref &n) {
    const header *h = n.hdr();
    const uint32_t count = le(h->nritems);
    const unsigned level = le(h->level);
    if (level == 0) {
        for (uint32_t i = 0; i < count; i++) {
            const auto *it = reinterpret_cast<const item *>(n.block() + sizeof(header) + sizeof(item) * i);
            uint8_t type = le(it->key.type);
            if (type != EXTENT_ITEM_KEY && type != METADATA_ITEM_KEY)
                continue;
            int rc = handle_extent(w, it);
            if (rc)
                return rc;
        }
        return 0;
    }
    return walk_children(w, n, walk_extent_tree);
}

// Whole on-disk ranges of striped chunks, and the superblock mirrors that fit.
int mark_device_copies(kx_btrfs_walk *w) {
    for (const auto &[logical, cc] : w->copies) {
        if (!cc.striped || cc.stripe_bytes == 0)
            continue;
        for (uint64_t off : cc.offsets) {
            uint64_t first = off / w->block_size;
            if (first >= w->nblocks)
                return corrupt(w, "chunk stripe outside the device at offset", off);
            uint64_t last = (off + cc.stripe_bytes - 1) / w->block_size;
            if (last >= w->nblocks || off + cc.stripe_bytes < off)
                return corrupt(w, "chunk stripe outside the device at offset", off);
            kxfs::set_block_range(w->bitmap, w->len, first, last);
        }
    }
    // Mirrors are written where they fit on this device.
    uint64_t dev_bytes = w->nblocks * w->block_size;
    if (w->dev_bytes && w->dev_bytes < dev_bytes)
        dev_bytes = w->dev_bytes;
    for (uint64_t m : SUPER_MIRRORS)
        if (m + SUPER_INFO_SIZE <= dev_bytes)
            kxfs::set_block_range(w->bitmap, w->len, m / w->block_size, (m + SUPER_INFO_SIZE - 1) / w->block_size);
    return 0;
}

bool sane_size(uint32_t v, uint32_t lo, uint32_t hi) { return v >= lo && v <= hi && !(v & (v - 1)); }

// The superblock's system chunk array: key and chunk item pairs that map the
// chunk tree itself.
int parse_sys_chunk_array(kx_btrfs_walk *w, const super_block *sb) {
    const uint32_t array_size = le(sb->sys_chunk_array_size);
    if (array_size > SYS_CHUNK_ARRAY_SIZE)
        return corrupt(w, "system chunk array size", array_size);
    for (size_t pos = 0; pos < array_size;) {
        if (array_size - pos < sizeof(disk_key))
            return corrupt(w, "system chunk array entry at", pos);
        const auto *key = reinterpret_cast<const disk_key *>(sb->sys_chunk_array + pos);
        if (le(key->type) != CHUNK_ITEM_KEY)
            return fail(w->err, KXFS_ECORRUPT, "ERROR: unexpected data in btrfs superblock");
        pos += sizeof(disk_key);
        const uint8_t *data = sb->sys_chunk_array + pos;
        const size_t room = array_size - pos;
        if (room < sizeof(chunk))
            return corrupt(w, "system chunk array entry at", pos);
        uint16_t n = le(reinterpret_cast<const chunk *>(data)->num_stripes);
        if (n == 0)
            return corrupt(w, "chunk item without stripes at logical", le(key->offset));
        size_t isz = btrfs_chunk_item_size(n);
        if (isz > room)
            return corrupt(w, "system chunk array entry at", pos);
        if (int rc = add_chunk(w, le(key->offset), data, isz))
            return rc;
        pos += isz;
    }
    return 0;
}

int fill(kx_btrfs_walk *w, kxfs_info *fs) {
    alignas(8) uint8_t sbuf[KX_BTRFS_SB_READ_SIZE] = {};
    int rc = read_superblock(w->fd, sbuf, w->err);
    if (rc)
        return rc;
    const auto *sb = reinterpret_cast<const super_block *>(sbuf);
    const uint32_t sectorsize = le(sb->sectorsize);
    w->nodesize = le(sb->nodesize);
    w->leafsize = le(sb->leafsize);
    w->devid = le(sb->dev.devid);
    const uint64_t total = le(sb->total_bytes);
    if (!sane_size(sectorsize, 512, 65536))
        return corrupt(w, "superblock sector size", sectorsize);
    if (!sane_size(w->nodesize, 4096, 65536) || !sane_size(w->leafsize, 4096, 65536))
        return corrupt(w, "superblock node size", w->nodesize);
    if (total < (1u << 20))
        return corrupt(w, "superblock total bytes", total);
    // This device's own size, as the file system records it, must fit the
    // device; so must the whole file system when this is its only device,
    // or the bitmap and a copy would reach past the device's end.
    const uint64_t dev = kxfs::device_size(w->fd);
    w->dev_bytes = le(sb->dev.total_bytes);
    if (dev && w->dev_bytes > dev)
        return corrupt(w, "device item size, larger than the device", w->dev_bytes);
    if (dev && le(sb->num_devices) <= 1 && total > dev)
        return corrupt(w, "superblock total bytes, larger than the device", total);
    w->max_loads = (dev ? dev : total) / (w->nodesize < w->leafsize ? w->nodesize : w->leafsize) + 1;

    if ((rc = parse_sys_chunk_array(w, sb)))
        return rc;

    // Chunk tree.
    {
        w->new_walk();
        node_ref root;
        if ((rc = load_root(w, root, le(sb->chunk_root), le(sb->chunk_root_level), "chunk root level")))
            return rc;
        if ((rc = walk_chunk_tree(w, root)))
            return rc;
    }

    // Root tree, for the extent tree's root item.
    alignas(8) uint8_t root_item[ROOT_ITEM_SIZE] = {};
    {
        w->new_walk();
        node_ref root;
        if ((rc = load_root(w, root, le(sb->root), le(sb->root_level), "root tree level")))
            return rc;
        if ((rc = walk_root_tree(w, root, root_item)))
            return rc;
    }

    fs->block_size = sectorsize;
    fs->block_count = total / sectorsize;
    w->block_size = sectorsize;
    w->nblocks = fs->block_count;
    w->len = kxfs::bitmap_bytes(w->nblocks);
    fs->bitmap = static_cast<uint8_t *>(std::calloc(w->len, 1));
    if (!fs->bitmap) {
        int e = errno;
        return fail(w->err, KXFS_ENOMEM,
                                            "ERROR: failed to allocate %zu bytes for bitmap for device %s [%d, %s]",
                                            w->len, w->device, e, std::strerror(e));
    }
    w->bitmap = fs->bitmap;

    {
        w->new_walk();
        uint64_t bytenr;
        std::memcpy(&bytenr, root_item + ROOT_ITEM_BYTENR, 8);
        node_ref root;
        if (!(rc = load_root(w, root, le64toh(bytenr), root_item[ROOT_ITEM_LEVEL], "extent tree level")))
            rc = walk_extent_tree(w, root);
    }
    const uint64_t log_root = le(sb->log_root);
    if (!rc && log_root) {
        w->new_walk();
        node_ref root;
        if (!(rc = load_root(w, root, log_root, le(sb->log_root_level), "log tree level")))
            rc = walk_log_tree(w, root, log_root, true);
    }
    if (!rc)
        rc = mark_device_copies(w);
    if (rc) {
        btrfs_free_bitmap(fs);
        return rc;
    }
    reserve_start_mb(fs->bitmap, sectorsize);
    return 0;
}

} // namespace

KX_EXPORT int btrfs_fill_bitmap(kxfs_info *fs, const char *device, kxerror *err, uint8_t inode_bitmap) {
    (void)inode_bitmap;
    if (!fs || !device)
        return fail(err, KXFS_EINVAL, "ERROR: some arguments are not inited [%p, %p]",
                                            static_cast<void *>(fs), static_cast<const void *>(device));
    kx::unique_fd fd(kxfs::open_current(device));
    if (!fd) {
        int e = errno;
        return fail(err, KXFS_EOPEN, "ERROR: failed to open device %s for reading [%d, %s]",
                                            device, e, std::strerror(e));
    }
    kx_btrfs_walk w;
    w.fd = fd.get();
    w.device = device;
    w.err = err;
    int rc;
    try {
        rc = fill(&w, fs);
    } catch (const std::bad_alloc &) {
        btrfs_free_bitmap(fs);
        rc = fail(err, KXFS_ENOMEM, "ERROR: failed to allocate memory for the btrfs walk of device %s",
                                          device);
    }
    free_address_tree(&w.tree);
    return rc;
}

KX_EXPORT void btrfs_free_bitmap(kxfs_info *fs) { kxfs_free_bitmap_common(fs); }

extern "C" KX_EXPORT const kxfs_vtable btrfs_vtable = {"btrfs", btrfs_fill_bitmap, btrfs_free_bitmap};
