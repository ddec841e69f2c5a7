// Builders, length functions and field readers of the local packets.
#include "wire.h"

#include <kxvdisk/packet.h>

#include <cstring>
#include <initializer_list>

using kxvd::load;
using kxvd::store;

namespace {

// Bytes of a string value that go on the wire (0 for an empty or pointerless value).
uint32_t wire_length(const string_value *v) { return (v && v->data && v->length) ? v->length : 0; }

// Sets the pointer together with the length, because an empty value is a zero length with a null
// pointer throughout this codec.
void set_empty(string_value *v) {
    v->length = 0;
    v->data = nullptr;
}

// Writes the header (and stores it in the record) after the common checks.
// Returns the packet length, or 0 when it cannot be built into OUT.
size_t begin_packet(packet_header *h, uint16_t type, size_t len, void *out, size_t capacity) {
    // The zero test comes first so that a null record stops here: its length function returned 0,
    // and the header pointer, which is null in that case, is not touched. Since the whole length
    // must fit, later writes inside it need no capacity check of their own.
    if (len == 0 || out == nullptr || capacity < len)
        return 0;
    // The record is filled in before the wire copy because builders with a larger fixed part read
    // these two values back from it and write the header a second time.
    h->type = type;
    h->length = len;
    packet_header_wire w{len, type};
    std::memcpy(out, &w, sizeof w);
    return len;
}

// The declared length of a received packet, as a read bound; 0 when the
// packet is missing or its header is implausible.
size_t packet_bound(const void *packet) {
    if (packet == nullptr)
        return 0;
    // Reads eight bytes before anything about the size is known, so the buffer must hold at least
    // the length field whatever it declares.
    uint64_t len = load<uint64_t>(packet);
    // A length below 10 gives 0 here, so the bounded readers find no fields in such a packet,
    // although its type can still be read with get_packet_type.
    if (len < PACKET_HEADER_SIZE || len > PACKET_MAX_SIZE)
        return 0;
    return static_cast<size_t>(len);
}

// The string at OFFSET of PACKET, bounded by its declared length. *NEXT (if
// given) is set to the offset behind it, or 0 when the string is not valid.
string_value string_at(const void *packet, size_t offset, size_t *next = nullptr) {
    // Starts out empty so that each failure below returns the empty value without a separate path.
    string_value v{0, nullptr};
    size_t bound = packet_bound(packet);
    size_t used = 0;
    // An offset equal to the bound is allowed and leaves zero readable bytes, which the bounded
    // read refuses. The comparison also keeps bound - offset from wrapping below zero.
    if (bound != 0 && offset <= bound)
        used = set_string_data_bounded(&v, static_cast<const char *>(packet) + offset, bound - offset);
    // Zero can stand for failure because a valid string takes at least its four length bytes. A
    // two-byte string at offset 34 sets the next offset to 40, and an empty one there sets it to
    // 38.
    if (next)
        *next = used ? offset + used : 0;
    return v;
}

// Offset of the N-th (0-based) string of a mount request, or 0 when an earlier
// string is not valid.
size_t mount_string_offset(const void *packet, int n) {
    // Strings have no fixed place after the first one, so the walk must measure each earlier
    // string. With lengths 5 and 3 in front, string 2 starts at 34 + 9 + 7 = 50.
    size_t off = MOUNT_REQUEST_STRINGS_OFFSET;
    for (int i = 0; i < n; i++) {
        size_t next;
        string_at(packet, off, &next);
        if (next == 0)
            return 0;
        off = next;
    }
    // Only the strings before this offset have been checked. The string at the offset itself may
    // still be broken, or the packet may end here, so the caller must bound its own read. For n =
    // 0 nothing is checked at all, not even that the packet exists.
    return off;
}

// One broken string makes all later ones empty too, since their positions can no longer be found.
string_value mount_string(const void *packet, int n) {
    size_t off = mount_string_offset(packet, n);
    if (off == 0)
        return string_value{0, nullptr};
    return string_at(packet, off);
}

} // namespace

extern "C" {

// ---- strings and pairs -------------------------------------------------------
size_t set_string_value(string_value *value, const char *text) {
    if (value == nullptr)
        return 0;
    // A null text returns 0, while an empty text is a real value that takes four bytes on the wire
    // and returns 4. "/mnt" gives length 4 and returns 8.
    if (text == nullptr) {
        set_empty(value);
        return 0;
    }
    size_t len = std::strlen(text);
    value->length = static_cast<uint32_t>(len);
    // The text is borrowed, not copied, so it must stay alive and unchanged until the packet has
    // been built.
    value->data = len ? text : nullptr;
    return len + 4;
}

// Returns the bytes the string takes on the wire, so the caller can step to whatever follows. The
// value points into the wire buffer and is good only as long as that buffer is.
size_t set_string_data(string_value *value, const void *wire) {
    if (value == nullptr)
        return 0;
    if (wire == nullptr) {
        set_empty(value);
        return 0;
    }
    uint32_t len = load<uint32_t>(wire);
    value->length = len;
    value->data = len ? static_cast<const char *>(wire) + 4 : nullptr;
    return static_cast<size_t>(len) + 4;
}

// Checks the declared length and then leaves the decoding to set_string_data. The value is emptied
// first, so a refused string cannot leave an earlier result behind.
size_t set_string_data_bounded(string_value *value, const void *wire, size_t avail) {
    if (value == nullptr)
        return 0;
    set_empty(value);
    if (wire == nullptr || avail < 4)
        return 0;
    uint32_t len = load<uint32_t>(wire);
    // Subtracts on the side known to be at least 4 instead of adding 4 to the length, because a
    // 32-bit length of 0xFFFFFFFF plus 4 would wrap to 3 and pass. With 8 bytes available, length
    // 4 is accepted and length 5 is refused.
    if (len > avail - 4)
        return 0;
    return set_string_data(value, wire);
}

// The result is at least 4 for a value that exists, so 0 means only a null argument. A length
// without a data pointer counts as empty, which keeps this size in step with what copy_string
// writes.
size_t get_string_size(const string_value *value) {
    if (value == nullptr)
        return 0;
    return static_cast<size_t>(wire_length(value)) + 4;
}

// Writes nothing unless the whole string fits. An empty value still writes a zero length and
// returns 4, so callers can treat 0 as failure.
size_t copy_string(const string_value *value, void *out, size_t capacity) {
    size_t size = get_string_size(value);
    if (size == 0 || out == nullptr || capacity < size)
        return 0;
    uint32_t len = wire_length(value);
    store<uint32_t>(out, len);
    // An empty value may have a null pointer, which must not be passed to memcpy even for zero
    // bytes.
    if (len)
        std::memcpy(static_cast<char *>(out) + 4, value->data, len);
    return size;
}

// Two empty strings still take 8 bytes.
size_t get_mount_pair_size(const mount_pair *pair) {
    if (pair == nullptr)
        return 0;
    return get_string_size(&pair->mount_point) + get_string_size(&pair->device);
}

// The device string has no offset of its own; it is found through the size of the mount point in
// front of it. Both lengths are taken as they stand, so the buffer must hold the whole pair.
size_t set_mount_pair_data(mount_pair *pair, const void *wire) {
    if (pair == nullptr)
        return 0;
    if (wire == nullptr) {
        set_empty(&pair->mount_point);
        set_empty(&pair->device);
        return 0;
    }
    size_t a = set_string_data(&pair->mount_point, wire);
    size_t b = set_string_data(&pair->device, static_cast<const char *>(wire) + a);
    return a + b;
}

// The pair is read as a unit: if either string does not fit, both come back empty and the result
// is 0.
size_t set_mount_pair_data_bounded(mount_pair *pair, const void *wire, size_t avail) {
    if (pair == nullptr)
        return 0;
    set_empty(&pair->mount_point);
    set_empty(&pair->device);
    if (wire == nullptr)
        return 0;
    // The strings are decoded into locals so that a good mount point followed by a broken device
    // does not leave a half-filled pair.
    string_value mp, dev;
    size_t a = set_string_data_bounded(&mp, wire, avail);
    if (a == 0)
        return 0;
    // The first read succeeded, so its size is at most the available bytes and the subtraction
    // cannot wrap.
    size_t b = set_string_data_bounded(&dev, static_cast<const char *>(wire) + a, avail - a);
    if (b == 0)
        return 0;
    pair->mount_point = mp;
    pair->device = dev;
    return a + b;
}

// The size of both strings is checked before the first one is written, so a pair that does not fit
// leaves the output untouched.
size_t copy_mount_pair(const mount_pair *pair, void *out, size_t capacity) {
    size_t size = get_mount_pair_size(pair);
    if (size == 0 || out == nullptr || capacity < size)
        return 0;
    size_t a = copy_string(&pair->mount_point, out, capacity);
    if (a == 0)
        return 0;
    size_t b = copy_string(&pair->device, static_cast<char *>(out) + a, capacity - a);
    if (b == 0)
        return 0;
    return a + b;
}

// ---- lengths -----------------------------------------------------------------
size_t get_mount_request_len(const mount_request *r) {
    if (r == nullptr)
        return 0;
    // Must count the same six strings that create_mount_request writes, or finish will reject the
    // packet. With all six empty the length is 34 + 6 * 4 = 58.
    return MOUNT_REQUEST_STRINGS_OFFSET + get_string_size(&r->image_file) + get_string_size(&r->mount_point) +
           get_string_size(&r->provider) + get_string_size(&r->domain) + get_string_size(&r->login) +
           get_string_size(&r->password);
}

size_t get_mount_response_len(const mount_response *r) {
    return r ? PACKET_HEADER_SIZE + get_mount_pair_size(&r->pair) : 0;
}

size_t get_umount_request_len(const umount_request *r) {
    return r ? PACKET_HEADER_SIZE + get_mount_pair_size(&r->pair) : 0;
}

size_t get_umount_response_len(const umount_response *r) {
    return r ? PACKET_HEADER_SIZE + get_string_size(&r->message) : 0;
}

size_t get_list_request_len(const list_request *r) { return r ? PACKET_HEADER_SIZE : 0; }
size_t get_shutdown_request_len(const shutdown_request *r) { return r ? PACKET_HEADER_SIZE : 0; }
size_t get_shutdown_response_len(const shutdown_response *r) { return r ? PACKET_HEADER_SIZE : 0; }
size_t get_wait_nbd_shutdown_request_len(const wait_nbd_shutdown_request *r) { return r ? PACKET_HEADER_SIZE : 0; }
size_t get_wait_nbd_shutdown_response_len(const wait_nbd_shutdown_response *r) { return r ? PACKET_HEADER_SIZE : 0; }

size_t get_list_response_len(const list_response *r) {
    // A count without entries gives length 0, which makes the builder fail before it reads through
    // the null pointer. A count of 0 with null entries is a valid empty list.
    if (r == nullptr || (r->count && r->entries == nullptr))
        return 0;
    size_t len = sizeof(kxvd::list_response_wire);
    for (uint16_t i = 0; i < r->count; i++)
        len += get_mount_pair_size(&r->entries[i]);
    return len;
}

size_t get_error_response_len(const error_response *r) {
    return r ? sizeof(kxvd::error_response_wire) + get_string_size(&r->message) : 0;
}

size_t get_volume_info_request_len(const volume_info_request *r) {
    return r ? PACKET_HEADER_SIZE + get_string_size(&r->mount_point) : 0;
}

size_t get_tevo_header_request_len(const tevo_header_request *r) {
    return r ? PACKET_HEADER_SIZE + get_string_size(&r->mount_point) : 0;
}

size_t get_volume_info_response_len(const volume_info_response *r) {
    return r ? VOLUME_INFO_STRINGS_OFFSET + get_string_size(&r->mount_point) + get_string_size(&r->image_file) : 0;
}

// The length is fixed and does not depend on the size carried in the record, so the builder needs
// 3852 bytes of output for each reply.
size_t get_tevo_header_response_len(const tevo_header_response *r) { return r ? TEVO_HEADER_RESPONSE_SIZE : 0; }

size_t get_modified_blocks_request_len(const modified_blocks_request *r) {
    return r ? sizeof(kxvd::modified_blocks_request_wire) + get_string_size(&r->mount_point) : 0;
}

// ---- builders ----------------------------------------------------------------
namespace {

// Appends strings behind OFFSET; returns the end offset or 0 when one fails.
size_t put_strings(char *out, size_t offset, size_t capacity, std::initializer_list<const string_value *> strings) {
    for (const string_value *s : strings) {
        // begin_packet has already compared the capacity with the full length, so the offset stays
        // within the capacity and the subtraction does not wrap.
        size_t n = copy_string(s, out + offset, capacity - offset);
        // An empty string still returns 4, so 0 here means a real failure and not an absent text.
        if (n == 0)
            return 0;
        offset += n;
    }
    return offset;
}

// The header was written before the body, so the bytes produced must match the length it
// announces. A failed put_strings passes 0, which cannot equal a nonzero length, so the failure
// carries through without its own test.
size_t finish(size_t written, size_t len) { return written == len ? len : 0; }

// The length is a constant here and does not come from a length function, so a null record has to
// be caught before begin_packet, which would otherwise see a valid length.
size_t header_only(empty_packet *r, uint16_t type, void *out, size_t capacity) {
    if (r == nullptr)
        return 0;
    return begin_packet(&r->header, type, PACKET_HEADER_SIZE, out, capacity);
}

// The length must be the one computed from this same pair; it goes into the header first and is
// compared with the bytes written at the end.
size_t pair_packet(packet_header *h, const mount_pair *pair, uint16_t type, size_t len, void *out, size_t capacity) {
    if (begin_packet(h, type, len, out, capacity) == 0)
        return 0;
    size_t n = copy_mount_pair(pair, static_cast<char *>(out) + PACKET_HEADER_SIZE, capacity - PACKET_HEADER_SIZE);
    return n ? finish(PACKET_HEADER_SIZE + n, len) : 0;
}

// Handles packets whose single string follows the header directly. Packets with a fixed field in
// between use put_strings with a larger offset.
size_t string_packet(packet_header *h, const string_value *s, uint16_t type, size_t len, void *out, size_t capacity) {
    if (begin_packet(h, type, len, out, capacity) == 0)
        return 0;
    return finish(put_strings(static_cast<char *>(out), PACKET_HEADER_SIZE, capacity, {s}), len);
}

} // namespace

// The address and port are copied unchanged, so the caller must already have them in network byte
// order.
size_t create_mount_request(mount_request *r, void *out, size_t capacity) {
    size_t len = get_mount_request_len(r);
    if (begin_packet(r ? &r->header : nullptr, PACKET_MOUNT_REQUEST, len, out, capacity) == 0)
        return 0;
    kxvd::mount_request_wire w{};
    // The copy below covers the whole fixed part, including the header begin_packet wrote, so the
    // header must be filled in again or it would be overwritten with zeros.
    w.header = {r->header.length, r->header.type};
    w.core_address = r->core_address;
    w.core_port = r->core_port;
    w.epoch = r->epoch;
    w.start_epoch = r->start_epoch;
    w.flags = r->flags;
    std::memcpy(out, &w, sizeof w);
    // This order is the wire order, and the readers find each string by its position in it. A
    // change here needs the same change in the numbers passed to mount_string.
    size_t end = put_strings(static_cast<char *>(out), sizeof w, capacity,
                             {&r->image_file, &r->mount_point, &r->provider, &r->domain, &r->login, &r->password});
    return finish(end, len);
}

size_t create_mount_response(mount_response *r, void *out, size_t capacity) {
    size_t len = get_mount_response_len(r);
    return len ? pair_packet(&r->header, &r->pair, PACKET_MOUNT_RESPONSE, len, out, capacity) : 0;
}

size_t create_umount_request(umount_request *r, void *out, size_t capacity) {
    size_t len = get_umount_request_len(r);
    return len ? pair_packet(&r->header, &r->pair, PACKET_UMOUNT_REQUEST, len, out, capacity) : 0;
}

size_t create_umount_response(umount_response *r, void *out, size_t capacity) {
    size_t len = get_umount_response_len(r);
    return len ? string_packet(&r->header, &r->message, PACKET_UMOUNT_RESPONSE, len, out, capacity) : 0;
}

size_t create_list_request(list_request *r, void *out, size_t capacity) {
    return header_only(r, PACKET_LIST_REQUEST, out, capacity);
}

size_t create_shutdown_request(shutdown_request *r, void *out, size_t capacity) {
    return header_only(r, PACKET_SHUTDOWN_REQUEST, out, capacity);
}

size_t create_shutdown_response(shutdown_response *r, void *out, size_t capacity) {
    return header_only(r, PACKET_SHUTDOWN_RESPONSE, out, capacity);
}

size_t create_wait_nbd_shutdown_request(wait_nbd_shutdown_request *r, void *out, size_t capacity) {
    return header_only(r, PACKET_WAIT_NBD_SHUTDOWN_REQUEST, out, capacity);
}

size_t create_wait_nbd_shutdown_response(wait_nbd_shutdown_response *r, void *out, size_t capacity) {
    return header_only(r, PACKET_WAIT_NBD_SHUTDOWN_RESPONSE, out, capacity);
}

// A null record and a count without entries both arrive as length 0, so begin_packet refuses them
// and the record is not read afterwards.
size_t create_list_response(list_response *r, void *out, size_t capacity) {
    size_t len = get_list_response_len(r);
    if (begin_packet(r ? &r->header : nullptr, PACKET_LIST_RESPONSE, len, out, capacity) == 0)
        return 0;
    char *p = static_cast<char *>(out);
    store<uint16_t>(p + PACKET_HEADER_SIZE, r->count);
    size_t off = sizeof(kxvd::list_response_wire);
    for (uint16_t i = 0; i < r->count; i++) {
        // On a failure part way through, the output already holds a header and some pairs; the
        // caller must go by the returned 0 and not send the buffer.
        size_t n = copy_mount_pair(&r->entries[i], p + off, capacity - off);
        if (n == 0)
            return 0;
        off += n;
    }
    return finish(off, len);
}

size_t create_error_response(error_response *r, void *out, size_t capacity) {
    size_t len = get_error_response_len(r);
    if (begin_packet(r ? &r->header : nullptr, PACKET_ERROR_RESPONSE, len, out, capacity) == 0)
        return 0;
    char *p = static_cast<char *>(out);
    // The code goes directly behind the 10-byte header, where get_error_code reads it, and the
    // message follows it.
    store<uint32_t>(p + PACKET_HEADER_SIZE, r->code);
    return finish(put_strings(p, sizeof(kxvd::error_response_wire), capacity, {&r->message}), len);
}

size_t create_volume_info_request(volume_info_request *r, void *out, size_t capacity) {
    size_t len = get_volume_info_request_len(r);
    return len ? string_packet(&r->header, &r->mount_point, PACKET_VOLUME_INFO_REQUEST, len, out, capacity) : 0;
}

size_t create_tevo_header_request(tevo_header_request *r, void *out, size_t capacity) {
    size_t len = get_tevo_header_request_len(r);
    return len ? string_packet(&r->header, &r->mount_point, PACKET_TEVO_HEADER_REQUEST, len, out, capacity) : 0;
}

size_t create_volume_info_response(volume_info_response *r, void *out, size_t capacity) {
    size_t len = get_volume_info_response_len(r);
    if (begin_packet(r ? &r->header : nullptr, PACKET_VOLUME_INFO_RESPONSE, len, out, capacity) == 0)
        return 0;
    kxvd::volume_info_response_wire w{};
    w.header = {r->header.length, r->header.type};
    w.epoch = r->epoch;
    w.start_epoch = r->start_epoch;
    w.core_address = r->core_address;
    w.core_port = r->core_port;
    w.flags = r->flags;
    // The value in the record is ignored and left as it was.
    w.constant = 1;
    std::memcpy(w.identifier, r->identifier, sizeof w.identifier);
    std::memcpy(out, &w, sizeof w);
    // The mount point comes before the image file here, the reverse of the mount request, and the
    // readers for this packet depend on that order.
    return finish(put_strings(static_cast<char *>(out), sizeof w, capacity, {&r->mount_point, &r->image_file}), len);
}

size_t create_tevo_header_response(tevo_header_response *r, void *out, size_t capacity) {
    size_t len = get_tevo_header_response_len(r);
    if (begin_packet(r ? &r->header : nullptr, PACKET_TEVO_HEADER_RESPONSE, len, out, capacity) == 0)
        return 0;
    char *p = static_cast<char *>(out);
    // Clears bytes 10 to 3851 so that old contents of the output buffer do not go out with the
    // reply. It has to run before the size is stored, since the size lies inside this range.
    std::memset(p + PACKET_HEADER_SIZE, 0, len - PACKET_HEADER_SIZE);
    store<uint64_t>(p + TEVO_HEADER_RESPONSE_SIZE_OFFSET, r->size);
    return len;
}

size_t create_modified_blocks_request(modified_blocks_request *r, void *out, size_t capacity) {
    size_t len = get_modified_blocks_request_len(r);
    if (begin_packet(r ? &r->header : nullptr, PACKET_MODIFIED_BLOCKS_REQUEST, len, out, capacity) == 0)
        return 0;
    char *p = static_cast<char *>(out);
    store<uint32_t>(p + PACKET_HEADER_SIZE, r->block_count);
    // The flag is one byte directly behind the four-byte count at offset 10. It is written as
    // given, so the caller keeps it to 0 or 1.
    p[14] = static_cast<char>(r->restart);
    return finish(put_strings(p, sizeof(kxvd::modified_blocks_request_wire), capacity, {&r->mount_point}), len);
}

// ---- header access ----------------------------------------------------------
uint64_t get_packet_length(const void *packet) { return packet ? load<uint64_t>(packet) : 0; }

// The type follows the eight-byte length. The declared length is not consulted, so this works on a
// header that declares fewer than 10 bytes, but ten bytes must be readable.
uint16_t get_packet_type(const void *packet) {
    return packet ? load<uint16_t>(static_cast<const char *>(packet) + 8) : 0;
}

// Does not look at the packet type, and neither do the other field readers. The caller must check
// get_packet_type first, or bytes of some other packet will be read as the code.
uint32_t get_error_code(const void *packet) {
    if (packet_bound(packet) < sizeof(kxvd::error_response_wire))
        return 0;
    return load<uint32_t>(static_cast<const char *>(packet) + PACKET_HEADER_SIZE);
}

uint64_t get_tevo_header_size(const void *packet) {
    // Only the bytes up to the end of the size field are required, 66 + 8 = 74, not the full 3852.
    if (packet_bound(packet) < TEVO_HEADER_RESPONSE_SIZE_OFFSET + 8)
        return 0;
    return load<uint64_t>(static_cast<const char *>(packet) + TEVO_HEADER_RESPONSE_SIZE_OFFSET);
}

// ---- field readers -------------------------------------------------------------
string_value get_image_file(const void *packet) { return mount_string(packet, 0); }
// The number is the position of the string in the order create_mount_request writes them.
string_value get_mount_point(const void *packet) { return mount_string(packet, 1); }
string_value get_provider(const void *packet) { return mount_string(packet, 2); }
string_value get_domain(const void *packet) { return mount_string(packet, 3); }
string_value get_login(const void *packet) { return mount_string(packet, 4); }
// The result points into the packet, so the password bytes are there only as long as the buffer
// keeps them.
string_value get_password(const void *packet) { return mount_string(packet, 5); }

// Reads four bytes behind the sixth string. Index 6 asks the walk for the end of the last string,
// so all six must be valid. A packet that ends there, as those of create_mount_request do, gives
// 0.
uint32_t get_max_nbd_block_size(const void *packet) {
    size_t off = mount_string_offset(packet, 6);
    if (off == 0 || packet_bound(packet) < off + 4)
        return 0;
    return load<uint32_t>(static_cast<const char *>(packet) + off);
}

struct mount_request get_mount_request_fields(const void *packet) {
    mount_request r{};
    size_t bound = packet_bound(packet);
    if (bound < MOUNT_REQUEST_STRINGS_OFFSET)
        return r;
    kxvd::mount_request_wire w;
    // The packet is copied into a local instead of being read through a cast pointer, because the
    // receive buffer need not have a suitable alignment.
    std::memcpy(&w, packet, sizeof w);
    r.header = {w.header.length, w.header.type};
    r.core_address = w.core_address;
    r.core_port = w.core_port;
    r.epoch = w.epoch;
    r.start_epoch = w.start_epoch;
    r.flags = w.flags;
    // Each reader walks from offset 34 again and checks for itself. If a string is broken, it and
    // those after it are empty while the fixed fields above keep their values, so callers must
    // test the strings they need.
    r.image_file = get_image_file(packet);
    r.mount_point = get_mount_point(packet);
    r.provider = get_provider(packet);
    r.domain = get_domain(packet);
    r.login = get_login(packet);
    r.password = get_password(packet);
    return r;
}

namespace {
// The pair starts out empty and stays so if the packet is missing, the offset lies behind its end
// or either string does not fit.
mount_pair pair_at(const void *packet, size_t offset) {
    mount_pair p{};
    size_t bound = packet_bound(packet);
    if (bound != 0 && offset <= bound)
        set_mount_pair_data_bounded(&p, static_cast<const char *>(packet) + offset, bound - offset);
    return p;
}
} // namespace

mount_pair get_mount_pair(const void *packet) { return pair_at(packet, PACKET_HEADER_SIZE); }
mount_pair get_umount_pair(const void *packet) { return pair_at(packet, PACKET_HEADER_SIZE); }
string_value get_umount_message(const void *packet) { return string_at(packet, PACKET_HEADER_SIZE); }
string_value get_error_message(const void *packet) { return string_at(packet, sizeof(kxvd::error_response_wire)); }

// This is the count the sender declared. It does not prove that so many pairs are present, so each
// lookup checks again.
uint16_t get_list_count(const void *packet) {
    if (packet_bound(packet) < sizeof(kxvd::list_response_wire))
        return 0;
    return load<uint16_t>(static_cast<const char *>(packet) + PACKET_HEADER_SIZE);
}

mount_pair get_mount_pair_by_index(const void *packet, uint32_t index) {
    mount_pair p{};
    size_t bound = packet_bound(packet);
    // A missing or implausible packet has count 0 and returns here, so the bound and the packet
    // pointer can be used below without further tests.
    if (index >= get_list_count(packet))
        return p;
    const char *base = static_cast<const char *>(packet);
    size_t off = sizeof(kxvd::list_response_wire);
    // Pairs vary in size, so entry N is reached by decoding all those before it. If entry 0 holds
    // "/a" and "/b", it takes 6 + 6 bytes and entry 1 starts 12 bytes after it.
    for (uint32_t i = 0;; i++) {
        // Each call empties the pair before reading, so a walk that fails returns an empty pair
        // and not the entry before the broken one.
        size_t n = set_mount_pair_data_bounded(&p, base + off, bound - off);
        if (n == 0 || i == index)
            return p;   // empty when the walk fell off the packet
        off += n;
    }
}

string_value get_mount_point_thr(const void *packet) { return string_at(packet, PACKET_HEADER_SIZE); }
string_value get_mount_point_vir(const void *packet) { return string_at(packet, PACKET_HEADER_SIZE); }

string_value get_mount_point_viresp(const void *packet) { return string_at(packet, VOLUME_INFO_STRINGS_OFFSET); }

// The image file lies behind the mount point, whose size must be known first. If the mount point
// is not valid, the image file is empty as well.
string_value get_image_file_viresp(const void *packet) {
    size_t next;
    string_at(packet, VOLUME_INFO_STRINGS_OFFSET, &next);
    return next ? string_at(packet, next) : string_value{0, nullptr};
}

// The string starts behind the block count and the restart byte, at the same offset the builder
// uses.
string_value get_mount_point_mbr(const void *packet) {
    return string_at(packet, sizeof(kxvd::modified_blocks_request_wire));
}

struct volume_info_response get_volume_info_fields(const void *packet) {
    volume_info_response r{};
    // The whole fixed part must lie within the declared length before it is copied; otherwise the
    // record stays zeroed, with a header length of 0 that callers can test.
    if (packet_bound(packet) < VOLUME_INFO_STRINGS_OFFSET)
        return r;
    kxvd::volume_info_response_wire w;
    std::memcpy(&w, packet, sizeof w);
    r.header = {w.header.length, w.header.type};
    r.epoch = w.epoch;
    r.start_epoch = w.start_epoch;
    r.core_address = w.core_address;
    r.core_port = w.core_port;
    r.flags = w.flags;
    // Taken from the packet as received; only the builder forces it to 1.
    r.constant = w.constant;
    std::memcpy(r.identifier, w.identifier, sizeof r.identifier);
    r.mount_point = get_mount_point_viresp(packet);
    r.image_file = get_image_file_viresp(packet);
    return r;
}

// The mount point in the result refers to the packet buffer, so the record must not be used after
// the buffer is reused or freed. The numeric fields are copies.
struct modified_blocks_request get_modified_blocks_fields(const void *packet) {
    modified_blocks_request r{};
    if (packet_bound(packet) < sizeof(kxvd::modified_blocks_request_wire))
        return r;
    kxvd::modified_blocks_request_wire w;
    std::memcpy(&w, packet, sizeof w);
    r.header = {w.header.length, w.header.type};
    r.block_count = w.block_count;
    r.restart = w.restart;
    r.mount_point = get_mount_point_mbr(packet);
    return r;
}

int string_value_to_cstr(const string_value *value, char *out, size_t capacity) {
    // Without room for even a NUL nothing can be written, so this is the one failure that does not
    // leave an empty string in the output.
    if (out == nullptr || capacity == 0)
        return -1;
    uint32_t len = wire_length(value);
    // Equality fails too because the NUL needs a byte: a capacity of 5 takes a 4-byte value but
    // not a 5-byte one. A value that is too long is refused, not cut short, so a path cannot
    // silently become a different one.
    if (len >= capacity) {
        out[0] = '\0';
        return -1;
    }
    if (len)
        std::memcpy(out, value->data, len);
    // A null or empty value has length 0, so this writes an empty string and the call succeeds.
    out[len] = '\0';
    return 0;
}

} // extern "C"
