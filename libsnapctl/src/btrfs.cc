// Btrfs logical-to-device address translation through the chunk tree (single device).
#include "internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <search.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr uint32_t kChunkItemKey = 228;
constexpr size_t kHeaderSize = 101;
constexpr size_t kKeySize = 17;
constexpr size_t kChunkItemBase = 80;
constexpr size_t kStripeSize = 32;
constexpr uint32_t kMaxNode = 65536; // largest node size Btrfs allows
constexpr int kMaxLevel = 7;
constexpr unsigned kMaxNodes = 65536; // far beyond any real chunk tree

struct chunk {
    uint64_t logical, physical, length;
};

uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }
uint64_t le64(const uint8_t *p) { return uint64_t(le32(p)) | (uint64_t(le32(p + 4)) << 32); }

// Equal when a's start lies within b's range.
int chunk_cmp(const void *x, const void *y) {
    const auto *a = static_cast<const chunk *>(x);
    const auto *b = static_cast<const chunk *>(y);
    if (a->logical >= b->logical && a->logical - b->logical < b->length)
        return 0;
    if (b->logical >= a->logical && b->logical - a->logical < a->length)
        return 0;
    return a->logical < b->logical ? -1 : 1;
}

uint32_t read_at(int fd, uint8_t *buf, size_t len, uint64_t off, snapctl_error *err) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = pread(fd, buf + done, len - done, off_t(off + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return snapctl_error_set(err, SNAPCTL_CODE(errno), "Failed to read Btrfs device from address %llu: %s",
                                     (unsigned long long)(off + done), strerror(errno));
        if (n == 0)
            break; // the rest stays zero
        done += size_t(n);
    }
    return 0;
}

uint32_t walk(int fd, const snapctl_btrfs_node *node, void **map, uint32_t nodesize, uint32_t leafsize, int depth,
              unsigned *budget, snapctl_error *err) {
    const uint8_t *d = node->data;
    const size_t len = node->length;
    if (len < kHeaderSize)
        return snapctl_error_set(err, 9, "ERROR: Unexpected data in superblock");
    const unsigned level = d[100];
    const uint32_t items = le32(d + 96);
    if (level == 0) {
        for (uint32_t i = 0; i < items; i++) {
            const size_t h = kHeaderSize + 25 * size_t(i);
            if (h + 25 > len)
                break;
            if (d[h + 8] != kChunkItemKey)
                continue;
            const uint64_t offset = le64(d + h + 9);
            const size_t data = kHeaderSize + le32(d + h + 17);
            if (data + kChunkItemBase > len)
                return snapctl_error_set(err, 9, "ERROR: Unexpected data in superblock");
            uint32_t rc = snapctl_btrfs_map_insert(map, offset, le64(d + data + 56), le64(d + data), err);
            if (rc)
                return rc;
        }
        return 0;
    }
    if (depth >= kMaxLevel)
        return snapctl_error_set(err, 9, "ERROR: Unexpected data in superblock");
    for (uint32_t i = 0; i < items; i++) {
        const size_t k = kHeaderSize + 33 * size_t(i);
        if (k + 33 > len)
            break;
        const uint64_t addr = le64(d + k + kKeySize);
        if (++*budget > kMaxNodes)
            return snapctl_error_set(err, 9, "ERROR: Unexpected data in superblock");
        snapctl_btrfs_node *child = nullptr;
        uint32_t rc = snapctl_btrfs_read_node(fd, &child, addr, level - 1 ? nodesize : leafsize, *map, err);
        if (rc)
            return rc;
        rc = walk(fd, child, map, nodesize, leafsize, depth + 1, budget, err);
        free(child);
        if (rc)
            return rc;
    }
    return 0;
}

} // namespace

KX_EXPORT uint32_t snapctl_btrfs_map_insert(void **map, uint64_t logical, uint64_t physical, uint64_t length,
                                            snapctl_error *err) {
    auto *c = static_cast<chunk *>(malloc(sizeof(chunk)));
    if (!c)
        return snapctl_error_set(err, 12, "malloc failed: %s", strerror(errno));
    c->logical = logical;
    c->physical = physical;
    c->length = length ? length : 1;
    void *r = tsearch(c, map, chunk_cmp);
    if (!r) {
        int e = errno;
        free(c);
        return snapctl_error_set(err, SNAPCTL_CODE(e ? e : ENOMEM), "tsearch failed: %s", strerror(e ? e : ENOMEM));
    }
    if (*static_cast<chunk **>(r) != c)
        free(c); // overlaps a chunk already known
    return 0;
}

KX_EXPORT uint64_t snapctl_btrfs_map_lookup(void *map, uint64_t address) {
    chunk key{address, 0, 1};
    void *r = tfind(&key, &map, chunk_cmp);
    if (!r)
        return address;
    const chunk *c = *static_cast<chunk **>(r);
    if (address < c->logical || address - c->logical >= c->length)
        return address;
    return c->physical + (address - c->logical);
}

KX_EXPORT void snapctl_btrfs_map_free(void *map) {
    if (map)
        tdestroy(map, free);
}

static void print_node(const void *node, VISIT which, int) {
    if (which != postorder && which != leaf)
        return;
    const chunk *c = *static_cast<const chunk *const *>(node);
    printf("logical = %llu, physical = %llu, length = %llu\n", (unsigned long long)c->logical,
           (unsigned long long)c->physical, (unsigned long long)c->length);
}

KX_EXPORT void snapctl_btrfs_map_print(void *map) {
    if (map)
        twalk(map, print_node);
}

KX_EXPORT uint32_t snapctl_btrfs_read_super(int fd, uint8_t *super, snapctl_error *err) {
    memset(super, 0, SNAPCTL_BTRFS_SUPER_READ);
    uint32_t rc = read_at(fd, super, SNAPCTL_BTRFS_SUPER_READ, SNAPCTL_BTRFS_SUPER_OFFSET, err);
    if (rc)
        return rc;
    if (memcmp(super + 64, "_BHRfS_M", 8) != 0 || le64(super + 48) != SNAPCTL_BTRFS_SUPER_OFFSET)
        return snapctl_error_set(err, 9, "Btrfs superblock appears to be corrupted");
    return 0;
}

KX_EXPORT uint32_t snapctl_btrfs_read_node(int fd, snapctl_btrfs_node **node, uint64_t logical, uint32_t size,
                                           void *map, snapctl_error *err) {
    *node = nullptr;
    if (size < kHeaderSize || size > kMaxNode)
        return snapctl_error_set(err, 9, "ERROR: Unexpected data in superblock");
    const uint64_t phys = snapctl_btrfs_map_lookup(map, logical);
    auto *n = static_cast<snapctl_btrfs_node *>(calloc(1, sizeof(uint32_t) + size));
    if (!n)
        return snapctl_error_set(err, 12, "Node buffer allocation failed: %s", strerror(errno));
    n->length = size;
    uint32_t rc = read_at(fd, n->data, size, phys, err);
    if (rc) {
        free(n);
        return rc;
    }
    *node = n;
    return 0;
}

KX_EXPORT uint32_t snapctl_btrfs_translate(const char *device, struct fiemap *extents, snapctl_error *err) {
    if (!device || !extents)
        return snapctl_error_set(err, 22, "Failed to open %s: %s", device ? device : "(null)", strerror(EINVAL));
    int fd = open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        return snapctl_error_set(err, SNAPCTL_CODE(e), "Failed to open %s: %s", device, strerror(e));
    }
    uint8_t sb[SNAPCTL_BTRFS_SUPER_READ];
    void *map = nullptr;
    uint32_t rc = snapctl_btrfs_read_super(fd, sb, err);
    if (rc == 0) {
        // System chunk array: key, chunk item, key, chunk item, ...
        uint32_t arr = le32(sb + 160);
        if (arr > 2048)
            arr = 2048;
        const uint8_t *a = sb + 811;
        size_t pos = 0;
        while (rc == 0 && pos < arr) {
            if (pos + kKeySize + kChunkItemBase > arr || a[pos + 8] != kChunkItemKey) {
                rc = snapctl_error_set(err, 9, "ERROR: Unexpected data in superblock");
                break;
            }
            const uint64_t offset = le64(a + pos + 9);
            const uint8_t *ci = a + pos + kKeySize;
            const uint16_t stripes = le16(ci + 44);
            if (stripes == 0) {
                rc = snapctl_error_set(err, 9, "ERROR: Unexpected data in superblock");
                break;
            }
            rc = snapctl_btrfs_map_insert(&map, offset, le64(ci + 56), le64(ci), err);
            pos += kKeySize + kChunkItemBase + kStripeSize * (stripes - 1u);
        }
    }
    if (rc == 0) {
        const uint64_t root = le64(sb + 88);
        const uint32_t nodesize = le32(sb + 148);
        const uint32_t leafsize = le32(sb + 152);
        const unsigned level = sb[199];
        snapctl_btrfs_node *node = nullptr;
        rc = snapctl_btrfs_read_node(fd, &node, root, level ? nodesize : leafsize, map, err);
        if (rc == 0) {
            unsigned budget = 0;
            rc = walk(fd, node, &map, nodesize, leafsize, 0, &budget, err);
            free(node);
        }
    }
    if (rc == 0)
        for (uint32_t i = 0; i < extents->fm_mapped_extents; i++)
            extents->fm_extents[i].fe_physical = snapctl_btrfs_map_lookup(map, extents->fm_extents[i].fe_physical);
    snapctl_btrfs_map_free(map);
    close(fd);
    return rc;
}
