// Btrfs logical-to-device address translation through the chunk tree (single device).
#include "internal.h"

#include <kx/open.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <search.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Turns the logical addresses in an extent list into device addresses by loading the Btrfs chunk
// tree into a search tree of address ranges. The superblock comes first, and its system chunk
// array seeds the map, because the chunk tree's own blocks are also named by logical address. The
// walk then reads each node through the map built so far and adds the chunks found in its leaves.
// Once the walk has succeeded, the extents are rewritten in place. Addresses that no chunk covers
// pass through unchanged.
constexpr uint32_t kChunkItemKey = 228;
constexpr size_t kHeaderSize = 101;
constexpr size_t kKeySize = 17;
// Covers the 48 fixed bytes and the first 32-byte stripe, so a chunk with one stripe needs no
// extra space. The stripe offset at 56 therefore lies inside these 80 bytes.
constexpr size_t kChunkItemBase = 80;
constexpr size_t kStripeSize = 32;
constexpr uint32_t kMaxNode = 65536; // largest node size Btrfs allows
constexpr int kMaxLevel = 7;
constexpr unsigned kMaxNodes = 65536; // far beyond any real chunk tree

// Superblock fields (offsets within the superblock) and chunk item fields (within the item).
constexpr size_t kSbBytenr = 48;
constexpr size_t kSbMagic = 64;
constexpr size_t kSbChunkRoot = 88;
constexpr size_t kSbNodeSize = 148;
constexpr size_t kSbLeafSize = 152;
constexpr size_t kSbSysArraySize = 160;
constexpr size_t kSbChunkRootLevel = 199;
constexpr size_t kSbSysArray = 811;
constexpr size_t kSysArrayMax = 2048;
constexpr size_t kChunkLength = 0;
constexpr size_t kChunkNumStripes = 44;
constexpr size_t kChunkStripeOffset = 56;  // device offset of the first stripe
// Node header fields and item sizes.
constexpr size_t kNodeItems = 96;
constexpr size_t kNodeLevel = 100;
constexpr size_t kLeafItemSize = 25;       // key, data offset, data size
constexpr size_t kKeyPtrSize = 33;         // key, block address, generation
constexpr size_t kKeyType = 8;
constexpr size_t kKeyOffset = 9;

// One mapped range: logical addresses from logical up to, but not including, logical + length lie
// at the same distance from physical.
struct chunk {
    uint64_t logical, physical, length;
};

// The chunk map's root, which tsearch moves; the tree is released on every path.
struct chunk_map {
    void *root = nullptr;
    chunk_map() = default;
    chunk_map(const chunk_map &) = delete;
    chunk_map &operator=(const chunk_map &) = delete;
    ~chunk_map() { snapctl_btrfs_map_free(root); }
};

// The fields are assembled byte by byte, so neither the host's byte order nor the alignment of p
// matters.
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

// Loops because pread may return fewer bytes than asked. At end of device it stops and still
// reports success, leaving the rest of buf untouched, so callers must hand in a zeroed buffer.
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

// Adds the chunks below one node to the map, recursing depth first. The map is passed by address
// because an insert can change its root, and each child is looked up in the map as it stands at
// that moment. Chunks inserted before a failure stay in the map, which the caller still has to
// free.
uint32_t walk(int fd, const snapctl_btrfs_node *node, void **map, uint32_t nodesize, uint32_t leafsize, int depth,
              unsigned *budget, snapctl_error *err) {
    const uint8_t *d = node->data;
    const size_t len = node->length;
    if (len < kHeaderSize)
        return snapctl_error_set(err, SNAPCTL_CODE_CORRUPT, "ERROR: Unexpected data in superblock");
    const unsigned level = d[kNodeLevel];
    const uint32_t items = le32(d + kNodeItems);
    if (level == 0) {
        for (uint32_t i = 0; i < items; i++) {
            const size_t h = kHeaderSize + kLeafItemSize * size_t(i);
            // An item count larger than the node can hold just ends the scan. Item headers start
            // at 101, 126, 151 and so on.
            if (h + kLeafItemSize > len)
                break;
            if (d[h + kKeyType] != kChunkItemKey)
                continue;
            const uint64_t offset = le64(d + h + kKeyOffset);
            // Data offsets count from the end of the node header. A stored offset of 16000 means
            // byte 16101, and its 80 bytes end at 16181, which fits a 16384-byte node.
            const size_t data = kHeaderSize + le32(d + h + kKeySize);
            if (data + kChunkItemBase > len)
                return snapctl_error_set(err, SNAPCTL_CODE_CORRUPT, "ERROR: Unexpected data in superblock");
            uint32_t rc = snapctl_btrfs_map_insert(map, offset, le64(d + data + kChunkStripeOffset),
                                                   le64(d + data + kChunkLength), err);
            if (rc)
                return rc;
        }
        return 0;
    }
    // Leaves have already returned above, so this limits internal nodes only: they may sit at
    // depths 0 to 6, and a leaf may still sit at depth 7.
    if (depth >= kMaxLevel)
        return snapctl_error_set(err, SNAPCTL_CODE_CORRUPT, "ERROR: Unexpected data in superblock");
    for (uint32_t i = 0; i < items; i++) {
        const size_t k = kHeaderSize + kKeyPtrSize * size_t(i);
        if (k + kKeyPtrSize > len)
            break;
        const uint64_t addr = le64(d + k + kKeySize);
        // The counter is shared by the whole recursion. The depth limit alone is not enough, since
        // a 16384-byte node holds up to 493 pointers and damaged ones could lead to the same
        // blocks again and again.
        if (++*budget > kMaxNodes)
            return snapctl_error_set(err, SNAPCTL_CODE_CORRUPT, "ERROR: Unexpected data in superblock");
        snapctl_btrfs_node *raw = nullptr;
        // Children of a level 1 node are leaves, so level - 1 being zero selects the leaf size;
        // higher levels use the node size.
        uint32_t rc = snapctl_btrfs_read_node(fd, &raw, addr, level - 1 ? nodesize : leafsize, *map, err);
        // Takes ownership before rc is checked. That works on failure too, because the read sets
        // raw to null first. The child is freed once its subtree has been walked.
        snapctl_owned<snapctl_btrfs_node> child(raw);
        if (rc)
            return rc;
        rc = walk(fd, child.get(), map, nodesize, leafsize, depth + 1, budget, err);
        if (rc)
            return rc;
    }
    return 0;
}

} // namespace

// Adds one range to the tree, creating the tree if *map is null. When the new range overlaps a
// stored one, the first one stays and the call still succeeds.
KX_EXPORT uint32_t snapctl_btrfs_map_insert(void **map, uint64_t logical, uint64_t physical, uint64_t length,
                                            snapctl_error *err) {
    // Each node is its own allocation, as tdestroy releases them one by one.
    auto c = snapctl_calloc<chunk>(sizeof(chunk));
    if (!c)
        return snapctl_error_set(err, ENOMEM, "malloc failed: %s", strerror(errno));
    c->logical = logical;
    c->physical = physical;
    // A zero-length range would not compare equal even to itself, so it is stored as one byte
    // long.
    c->length = length ? length : 1;
    void *r = tsearch(c.get(), map, chunk_cmp);
    if (!r) {
        int e = errno ? errno : ENOMEM;
        return snapctl_error_set(err, SNAPCTL_CODE(e), "tsearch failed: %s", strerror(e));
    }
    // tsearch returns a pointer to a tree node whose first member is the stored chunk pointer. If
    // that is not c, an equal entry already existed, and c is freed on return.
    if (*static_cast<chunk **>(r) == c.get())
        (void)c.release(); // the tree owns it now; an overlapping chunk is dropped
    return 0;
}

// Searches with a one-byte range, which compares equal to the chunk that contains it. With a chunk
// at logical 100, physical 900, length 50, address 125 gives 925. A miss returns the address
// itself, so callers cannot tell it from a chunk mapped to the same place.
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

// Frees the tree nodes and the chunks they point to, so the map must not be used afterwards. A
// null map is an empty one.
KX_EXPORT void snapctl_btrfs_map_free(void *map) {
    if (map)
        tdestroy(map, free);
}

static void print_node(const void *node, VISIT which, int) {
    // twalk visits an inner node three times and a leaf once. Taking only the postorder visit,
    // which falls between the two subtrees, prints each chunk once and in ascending logical order.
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
    // Every translation starts here: from now on the superblock and the tree nodes are read as
    // the device holds them, not as cached by an earlier read (the mounted file system writes
    // them below the page cache).
    snapctl_drop_cached(fd);
    memset(super, 0, SNAPCTL_BTRFS_SUPER_READ);
    uint32_t rc = read_at(fd, super, SNAPCTL_BTRFS_SUPER_READ, SNAPCTL_BTRFS_SUPER_OFFSET, err);
    if (rc)
        return rc;
    // The superblock records its own device address, so a block with the right magic but copied
    // from elsewhere is refused. A device too short to hold one leaves zeros here and fails the
    // magic test.
    if (memcmp(super + kSbMagic, "_BHRfS_M", 8) != 0 || le64(super + kSbBytenr) != SNAPCTL_BTRFS_SUPER_OFFSET)
        return snapctl_error_set(err, SNAPCTL_CODE_CORRUPT, "Btrfs superblock appears to be corrupted");
    return 0;
}

// Reads one tree block at a logical address, which the map must already cover unless it equals the
// device address. On success the caller owns *node; on failure it is null.
KX_EXPORT uint32_t snapctl_btrfs_read_node(int fd, snapctl_btrfs_node **node, uint64_t logical, uint32_t size,
                                           void *map, snapctl_error *err) {
    *node = nullptr;
    // The size comes from the superblock. The lower bound keeps the header fields inside the
    // buffer, and the upper one limits the allocation.
    if (size < kHeaderSize || size > kMaxNode)
        return snapctl_error_set(err, SNAPCTL_CODE_CORRUPT, "ERROR: Unexpected data in superblock");
    const uint64_t phys = snapctl_btrfs_map_lookup(map, logical);
    auto n = snapctl_calloc<snapctl_btrfs_node>(sizeof(uint32_t) + size);
    if (!n)
        return snapctl_error_set(err, ENOMEM, "Node buffer allocation failed: %s", strerror(errno));
    n->length = size;
    if (uint32_t rc = read_at(fd, n->data, size, phys, err))
        return rc;
    *node = n.release();
    return 0;
}

// On entry fe_physical holds Btrfs logical addresses; on success it holds device addresses. The
// extents are changed only after the whole map is built, so a failure leaves them as they were. A
// second call on the same list would translate the results again.
KX_EXPORT uint32_t snapctl_btrfs_translate(const char *device, struct fiemap *extents, snapctl_error *err) {
    if (!device || !extents)
        return snapctl_error_set(err, EINVAL, "Failed to open %s: %s", device ? device : "(null)", strerror(EINVAL));
    kx::unique_fd fd = kx::open_file(device, O_RDONLY);
    if (!fd) {
        int e = errno;
        return snapctl_error_set(err, SNAPCTL_CODE(e), "Failed to open %s: %s", device, strerror(e));
    }
    uint8_t sb[SNAPCTL_BTRFS_SUPER_READ];
    if (uint32_t rc = snapctl_btrfs_read_super(fd.get(), sb, err))
        return rc;
    chunk_map map;
    // System chunk array: key, chunk item, key, chunk item, ...
    const uint32_t arr = std::min<uint32_t>(le32(sb + kSbSysArraySize), kSysArrayMax);
    const uint8_t *a = sb + kSbSysArray;
    for (size_t pos = 0; pos < arr;) {
        // The bounds test must come first, as the key type is read only once the entry is known to
        // fit.
        if (pos + kKeySize + kChunkItemBase > arr || a[pos + kKeyType] != kChunkItemKey)
            return snapctl_error_set(err, SNAPCTL_CODE_CORRUPT, "ERROR: Unexpected data in superblock");
        const uint64_t offset = le64(a + pos + kKeyOffset);
        const uint8_t *ci = a + pos + kKeySize;
        const uint16_t stripes = le16(ci + kChunkNumStripes);
        if (stripes == 0)
            return snapctl_error_set(err, SNAPCTL_CODE_CORRUPT, "ERROR: Unexpected data in superblock");
        if (uint32_t rc = snapctl_btrfs_map_insert(&map.root, offset, le64(ci + kChunkStripeOffset),
                                                   le64(ci + kChunkLength), err))
            return rc;
        // The base size already includes one stripe. One stripe advances by 97 bytes and two by
        // 129; zero was refused above because stripes - 1u would wrap.
        pos += kKeySize + kChunkItemBase + kStripeSize * (stripes - 1u);
    }
    const uint64_t root = le64(sb + kSbChunkRoot);
    const uint32_t nodesize = le32(sb + kSbNodeSize);
    const uint32_t leafsize = le32(sb + kSbLeafSize);
    const unsigned level = sb[kSbChunkRootLevel];
    snapctl_btrfs_node *raw = nullptr;
    // A root at level 0 is itself a leaf, so it is read with the leaf size.
    uint32_t rc = snapctl_btrfs_read_node(fd.get(), &raw, root, level ? nodesize : leafsize, map.root, err);
    snapctl_owned<snapctl_btrfs_node> node(raw);
    if (rc)
        return rc;
    unsigned budget = 0;
    if ((rc = walk(fd.get(), node.get(), &map.root, nodesize, leafsize, 0, &budget, err)))
        return rc;
    for (uint32_t i = 0; i < extents->fm_mapped_extents; i++)
        extents->fm_extents[i].fe_physical = snapctl_btrfs_map_lookup(map.root, extents->fm_extents[i].fe_physical);
    return 0;
}
