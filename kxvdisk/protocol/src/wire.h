/*
 * Lays packed structs over the fixed front of packets that carry more than a bare header, so a
 * field's position in the struct is its position in the byte buffer. The static_asserts stop the
 * build when a field is added, resized or moved, since that would shift what the other end reads.
 * The load and store helpers handle single values at an address of any alignment.
 */
#pragma once
// Fixed parts of the packets as they lie on the wire.
#include <kxvdisk/packet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kxvd {

// The fixed fields take 10 + 4 + 2 + 8 + 8 + 2 = 34 bytes, and the first string starts right
// there. Without packing, core_address would move from 10 to 12.
struct mount_request_wire {
    packet_header_wire header;
    uint32_t core_address;
    uint16_t core_port;
    uint64_t epoch;
    uint64_t start_epoch;
    uint16_t flags;
} __attribute__((packed));
static_assert(sizeof(packet_header_wire) == PACKET_HEADER_SIZE);
static_assert(offsetof(packet_header_wire, type) == 8);
static_assert(sizeof(mount_request_wire) == MOUNT_REQUEST_STRINGS_OFFSET);
static_assert(offsetof(mount_request_wire, core_address) == 10);
static_assert(offsetof(mount_request_wire, core_port) == 14);
static_assert(offsetof(mount_request_wire, epoch) == 16);
static_assert(offsetof(mount_request_wire, start_epoch) == 24);
static_assert(offsetof(mount_request_wire, flags) == 32);

struct list_response_wire {
    packet_header_wire header;
    uint16_t count;
} __attribute__((packed));
static_assert(sizeof(list_response_wire) == 12);

struct error_response_wire {
    packet_header_wire header;
    uint32_t code;
} __attribute__((packed));
static_assert(sizeof(error_response_wire) == 14);

struct volume_info_response_wire {
    packet_header_wire header;
    uint32_t epoch;
    uint32_t start_epoch;
    uint32_t core_address;
    uint16_t core_port;
    uint16_t flags;
    uint8_t constant;
    uint8_t identifier[VOLUME_IDENTIFIER_SIZE];
} __attribute__((packed));
static_assert(sizeof(volume_info_response_wire) == VOLUME_INFO_STRINGS_OFFSET);
static_assert(offsetof(volume_info_response_wire, epoch) == 10);
static_assert(offsetof(volume_info_response_wire, start_epoch) == 14);
static_assert(offsetof(volume_info_response_wire, core_address) == 18);
static_assert(offsetof(volume_info_response_wire, core_port) == 22);
static_assert(offsetof(volume_info_response_wire, flags) == 24);
static_assert(offsetof(volume_info_response_wire, constant) == 26);
static_assert(offsetof(volume_info_response_wire, identifier) == 27);

struct tevo_header_response_wire {
    packet_header_wire header;
    // Puts size at 10 + 56 = 66; it ends at 74, the number subtracted for the second filler.
    uint8_t reserved0[56];
    uint64_t size;
    uint8_t reserved1[TEVO_HEADER_RESPONSE_SIZE - 74];
} __attribute__((packed));
static_assert(sizeof(tevo_header_response_wire) == TEVO_HEADER_RESPONSE_SIZE);
static_assert(offsetof(tevo_header_response_wire, size) == TEVO_HEADER_RESPONSE_SIZE_OFFSET);

struct modified_blocks_request_wire {
    packet_header_wire header;
    uint32_t block_count;
    uint8_t restart;
} __attribute__((packed));
static_assert(sizeof(modified_blocks_request_wire) == 15);

// Unaligned loads and stores in host order.
template <typename T> inline T load(const void *p) {
    // Copying bytes avoids dereferencing a misaligned T pointer, which is undefined; the caller
    // must guarantee sizeof(T) readable bytes.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename T> inline void store(void *p, T v) { std::memcpy(p, &v, sizeof v); }

} // namespace kxvd
