#pragma once
// Messages between the control-device interposer and the stand-in daemon.
// One connection per open of the control device; one reply per message.
#include <cstdint>

namespace vss {

constexpr uint32_t kMagic = 0x31535356; // "VSS1"
constexpr uint32_t kMaxRecord = 64u << 20;

enum Op : uint32_t {
    OP_IOCTL = 0,     // command word + request record; the reply carries the record back
    OP_MARK_SCAN = 1, // a marked write has reached the disk: look for marks now
};

struct MsgHeader {
    uint32_t magic;
    uint32_t op;
    uint32_t command;
    uint32_t length; // bytes of record that follow
};

struct ReplyHeader {
    uint32_t magic;
    int32_t result; // 0 or an error number (errno values, 700..711)
    uint32_t length;
    uint32_t reserved;
};

} // namespace vss
