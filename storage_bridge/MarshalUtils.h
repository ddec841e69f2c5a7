#pragma once
// Records handed to the caller and the copying of results into caller-owned memory.
#include "D4KException.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace MarshalDataContracts {

#pragma pack(push, 1)
struct VersionInfoInternal {
    char name[1024];
    char description[1024];
    uint8_t v1a, v1b;
    uint16_t v1c, v1d;
    uint8_t v2a, v2b;
    uint16_t v2c, v2d;
};
static_assert(sizeof(VersionInfoInternal) == 2060 && offsetof(VersionInfoInternal, v1a) == 2048 &&
              offsetof(VersionInfoInternal, v1c) == 2050 && offsetof(VersionInfoInternal, v1d) == 2052 &&
              offsetof(VersionInfoInternal, v2a) == 2054 && offsetof(VersionInfoInternal, v2c) == 2056 &&
              offsetof(VersionInfoInternal, v2d) == 2058);

struct ServiceStatusInternal {
    char text[256];
    int32_t status;
};
static_assert(sizeof(ServiceStatusInternal) == 260 && offsetof(ServiceStatusInternal, status) == 256);

struct SessionStatusInternal {
    int32_t state;
    ServiceStatusInternal status;
};
static_assert(sizeof(SessionStatusInternal) == 264 && offsetof(SessionStatusInternal, status) == 4);

struct CleanerRunStatsInternal {
    char startTime[64];
    char endTime[64];
    uint64_t FP, BP, BR, CT;
};
static_assert(sizeof(CleanerRunStatsInternal) == 160 && offsetof(CleanerRunStatsInternal, FP) == 128 &&
              offsetof(CleanerRunStatsInternal, CT) == 152);

struct CleanerStatsInternal {
    CleanerRunStatsInternal first;
    CleanerRunStatsInternal second;
    uint64_t value64;
    int32_t values32[6];
};
static_assert(sizeof(CleanerStatsInternal) == 352 && offsetof(CleanerStatsInternal, value64) == 320 &&
              offsetof(CleanerStatsInternal, values32) == 328);

struct DirEntryInternal {
    char name[1024];
    uint64_t value1;
    uint32_t kind;
    uint32_t value2;
    uint64_t values[8];
};
static_assert(sizeof(DirEntryInternal) == 1104 && offsetof(DirEntryInternal, kind) == 1032 &&
              offsetof(DirEntryInternal, values) == 1040);

struct StorageGroupConfiguration {
    char passphrase[256];
    uint32_t ET, CT, CRT, RP;
};
static_assert(sizeof(StorageGroupConfiguration) == 272 && offsetof(StorageGroupConfiguration, ET) == 256 &&
              offsetof(StorageGroupConfiguration, RP) == 268);

struct ChangePair {
    uint64_t offset;
    uint64_t length;
};
static_assert(sizeof(ChangePair) == 16);
#pragma pack(pop)

} // namespace MarshalDataContracts

namespace D4KNative {

// A name in the library's 256-byte zero-filled field. A longer name would be cut
// and could address another object, so it is refused.
class NameField {
public:
    NameField(const std::string &name, const char *param)
    {
        if (name.size() > field_.size() - 1)
            throw ArgumentException("Name is too long", param);
        field_.fill(0);
        std::memcpy(field_.data(), name.data(), name.size());
    }
    const char *data() const { return field_.data(); }

private:
    std::array<char, 256> field_;
};

// Copies TEXT into a fixed array of SIZE bytes, cut to SIZE - 1 and NUL-terminated.
void CopyTextField(char *dst, size_t size, const std::string &text);

// A caller-owned block of exactly SIZE bytes holding a copy of DATA.
void *MakeStruct(const void *data, size_t size);
template <typename T> T *MakeStruct(const T &record)
{
    return static_cast<T *>(MakeStruct(&record, sizeof(T)));
}
// A caller-owned NUL-terminated copy: exactly length + 1 bytes.
char *MakeChars(const std::string &text);
// A caller-owned array of count + 1 pointers, the last null, each a MakeChars copy.
char **MakeCharsList(const std::vector<std::string> &texts);
// A C string argument as a string; null becomes empty.
std::string FromChars(const char *text);

} // namespace D4KNative
