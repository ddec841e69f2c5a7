// Bit arrays: shifting, printing and range helpers over the used-block bitmap.
#include "internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kx/export.h"

namespace {

// Moves bits toward higher positions in bitmap order (LSB first, byte 0 lowest).
void shift_up_lsb(uint8_t *buf, size_t nbytes, size_t nbits) {
    size_t bytes = nbits / 8;
    unsigned rest = static_cast<unsigned>(nbits % 8);
    if (bytes) {
        // The regions overlap, so this needs memmove, and the vacated low bytes are cleared only
        // after the move has read them.
        std::memmove(buf + bytes, buf, nbytes - bytes);
        std::memset(buf, 0, bytes);
    }
    if (rest) {
        uint8_t carry = 0;
        // Bits leave byte i for byte i + 1, so the walk ascends with the carry. Shifting {0xE1,
        // 0x00} by 3 gives 0x08 with carry 0x07, hence {0x08, 0x07}.
        for (size_t i = 0; i < nbytes; i++) {
            // Taken before the byte is overwritten, since these top bits are lost by the shift
            // below.
            uint8_t next = static_cast<uint8_t>(buf[i] >> (8 - rest));
            buf[i] = static_cast<uint8_t>((buf[i] << rest) | carry);
            carry = next;
        }
    }
}

// Moves bits toward bit 0 of byte 0, dropping those that pass it: {0x00, 0x01} by 1 becomes {0x80,
// 0x00}, so bit 8 lands on bit 7.
void shift_down_lsb(uint8_t *buf, size_t nbytes, size_t nbits) {
    size_t bytes = nbits / 8;
    unsigned rest = static_cast<unsigned>(nbits % 8);
    if (bytes) {
        std::memmove(buf, buf + bytes, nbytes - bytes);
        std::memset(buf + nbytes - bytes, 0, bytes);
    }
    if (rest) {
        uint8_t carry = 0;
        // Descends because the carry goes to the next lower byte. Testing before the decrement
        // lets the unsigned index stop after byte 0 without wrapping.
        for (size_t i = nbytes; i-- > 0;) {
            uint8_t next = static_cast<uint8_t>(buf[i] << (8 - rest));
            buf[i] = static_cast<uint8_t>((buf[i] >> rest) | carry);
            carry = next;
        }
    }
}

// Big-endian number: byte 0 most significant. Toward higher significance = toward byte 0.
void shift_left_be(uint8_t *buf, size_t nbytes, size_t nbits) {
    size_t bytes = nbits / 8;
    unsigned rest = static_cast<unsigned>(nbits % 8);
    if (bytes) {
        std::memmove(buf, buf + bytes, nbytes - bytes);
        std::memset(buf + nbytes - bytes, 0, bytes);
    }
    if (rest) {
        uint8_t carry = 0;
        // Starts at the least significant byte, whose top bits carry into the byte before it:
        // {0x01, 0x80} by 1 becomes {0x03, 0x00}.
        for (size_t i = nbytes; i-- > 0;) {
            uint8_t next = static_cast<uint8_t>(buf[i] >> (8 - rest));
            buf[i] = static_cast<uint8_t>((buf[i] << rest) | carry);
            carry = next;
        }
    }
}

// Moves toward lower significance, so the carry travels to higher indexes: {0x01, 0x00} by 1
// becomes {0x00, 0x80}.
void shift_right_be(uint8_t *buf, size_t nbytes, size_t nbits) {
    size_t bytes = nbits / 8;
    unsigned rest = static_cast<unsigned>(nbits % 8);
    if (bytes) {
        std::memmove(buf + bytes, buf, nbytes - bytes);
        std::memset(buf, 0, bytes);
    }
    if (rest) {
        uint8_t carry = 0;
        for (size_t i = 0; i < nbytes; i++) {
            uint8_t next = static_cast<uint8_t>(buf[i] << (8 - rest));
            buf[i] = static_cast<uint8_t>((buf[i] >> rest) | carry);
            carry = next;
        }
    }
}

} // namespace

// Shifts in place and returns the same pointer on every path; an unknown direction leaves the
// buffer unchanged.
KX_EXPORT uint8_t *bit_array_shift(uint8_t *buf, size_t nbytes, size_t nbits, unsigned int direction) {
    if (!buf || nbytes == 0)
        return buf;
    // Keeps the whole-byte part below nbytes, so the helpers' nbytes - bytes cannot underflow. A
    // shift by the full width therefore changes nothing, and 20 bits on a 2-byte buffer shifts by
    // 4.
    nbits %= nbytes * 8;
    if (nbits == 0)
        return buf;
    switch (direction) {
    case 0: shift_up_lsb(buf, nbytes, nbits); break;
    case 1: shift_down_lsb(buf, nbytes, nbits); break;
    case 2: shift_left_be(buf, nbytes, nbits); break;
    case 3: shift_right_be(buf, nbytes, nbits); break;
    default: break;
    }
    return buf;
}

// Writes the low nbytes of value, most significant bit first, so 5 with nbytes 1 gives "00000101".
// The buffer must hold nbytes * 8 + 1 characters, at most 65 after the clamp.
KX_EXPORT char *byte_bits_str(uint64_t value, size_t nbytes, char *buf) {
    if (!buf)
        return buf;
    if (nbytes > 8)
        nbytes = 8;
    size_t n = nbytes * 8;
    for (size_t i = 0; i < n; i++)
        buf[i] = ((value >> (n - 1 - i)) & 1u) ? '1' : '0';
    buf[n] = '\0';
    return buf;
}

namespace kxfs {

// Does not return: abort ends the process once the message is out.
void check_failed(const char *text, const char *unit, unsigned line, const char *func) {
    std::fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", unit, line, func, text);
    std::abort();
}

// A failed check names a unit: set_bits and set_nbits report as
// "kxfs_btrfs", unset_bits as "kxfs_xfs_bmap" and unset_nbits as "bit", the
// units these helpers first served. The names are part of the documented
// messages that callers and support match on; they stay although the helpers
// now live here.
void set_nbits(uint8_t *byte, unsigned n, unsigned start_bit) {
    // The run must stay within one byte, as the cast drops anything past bit 7. For n = 3 from bit
    // 2, 0xFF >> 5 is 0x07, shifted to 0x1C.
    KXFS_CHECK(n + start_bit <= 8, "kxfs_btrfs", "set_nbits");
    if (n == 0)
        return;
    *byte = static_cast<uint8_t>(*byte | ((0xFFu >> (8 - n)) << start_bit));
}

// Clears n bits from bit f upward by inverting the mask set_nbits would build, so the neighbouring
// bits survive.
void unset_nbits(uint8_t *byte, unsigned n, unsigned f) {
    KXFS_CHECK(n + f <= 8, "bit", "unset_nbits");
    if (n == 0)
        return;
    *byte = static_cast<uint8_t>(*byte & ~((0xFFu >> (8 - n)) << f));
}

// Both ends are inclusive, so equal positions set one bit.
void set_bits(uint8_t *bm, const bit_pos *begin, const bit_pos *end, size_t len) {
    KXFS_CHECK(bm && begin && end, "kxfs_btrfs", "set_bits");
    KXFS_CHECK(begin->byte < end->byte || (begin->byte == end->byte && begin->bit <= end->bit), "kxfs_btrfs",
               "set_bits");
    // Strict for end as well, because its byte is itself written.
    KXFS_CHECK(begin->byte < len && end->byte < len, "kxfs_btrfs", "set_bits");
    // The edge masks below run to bit 7 and from bit 0, so within one byte they would spill over
    // the range. Bits 2 to 4 become a run of 4 - 2 + 1 = 3.
    if (begin->byte == end->byte) {
        set_nbits(bm + begin->byte, end->bit - begin->bit + 1, begin->bit);
        return;
    }
    bm[begin->byte] = static_cast<uint8_t>(bm[begin->byte] | (0xFFu << begin->bit));
    if (end->byte > begin->byte + 1)
        std::memset(bm + begin->byte + 1, 0xFF, end->byte - begin->byte - 1);
    // Fills bit 0 up to the end bit: for bit 2, 0xFF >> 5 is 0x07.
    bm[end->byte] = static_cast<uint8_t>(bm[end->byte] | (0xFFu >> (7 - end->bit)));
}

void unset_bits(uint8_t *bm, const bit_pos *begin, const bit_pos *end, size_t len) {
    KXFS_CHECK(bm && begin && end, "kxfs_xfs_bmap", "unset_bits");
    KXFS_CHECK(begin->byte < end->byte || (begin->byte == end->byte && begin->bit <= end->bit),
               "kxfs_xfs_bmap", "unset_bits");
    KXFS_CHECK(begin->byte < len && end->byte < len, "kxfs_xfs_bmap", "unset_bits");
    if (begin->byte == end->byte) {
        unset_nbits(bm + begin->byte, end->bit - begin->bit + 1, begin->bit);
        return;
    }
    // Keeps the bits below begin: for bit 5 the mask clears 0xE0 and leaves the low five.
    bm[begin->byte] = static_cast<uint8_t>(bm[begin->byte] & ~(0xFFu << begin->bit));
    if (end->byte > begin->byte + 1)
        std::memset(bm + begin->byte + 1, 0x00, end->byte - begin->byte - 1);
    bm[end->byte] = static_cast<uint8_t>(bm[end->byte] & ~(0xFFu >> (7 - end->bit)));
}

// Block numbers are inclusive at both ends. A range past len fails the check in set_bits instead
// of being clipped, so callers such as mark_extent bound last beforehand.
void set_block_range(uint8_t *bm, size_t len, uint64_t first, uint64_t last) {
    bit_pos b = pos_of(first), e = pos_of(last);
    set_bits(bm, &b, &e, len);
}

// Takes the same inclusive range as set_block_range, with failures reported under the unit of
// unset_bits.
void unset_block_range(uint8_t *bm, size_t len, uint64_t first, uint64_t last) {
    bit_pos b = pos_of(first), e = pos_of(last);
    unset_bits(bm, &b, &e, len);
}

} // namespace kxfs
