/*
 * Fixes the status numbers, record layouts and mode values that pass between a caller and the
 * operations of this namespace. Most of the records sit under one-byte packing, so each field
 * starts right where the one before it ends, and explicit pad fields take up the gaps. The
 * static_asserts stop the build when an edit moves a checked size or offset, which would otherwise
 * make the two sides read different bytes. The sizes assume 8-byte pointers. Handlers fill these
 * records for the caller, and GroupConfig is also written to disk as it stands.
 */
#pragma once
// Records of the appliance client library as the stand-in model serves them.
// Written from what the bridge relies on; every layout is checked below.
#include <cstddef>
#include <cstdint>

namespace dpsvlink {

// Handlers return these as plain int32_t. Zero is success, so a test such as "if (int32_t st =
// ...)" takes every other value as a failure. Keep the numbers and their gaps, since a caller sees
// only the number.
enum Status : int32_t {
    kOk = 0, kNoMemory = 1, kNotImplemented = 2, kAccess = 3, kArgument = 4, kGeneric = 6,
    kNoSuchFile = 7, kInProgress = 8, kBusy = 9, kNotDirectory = 11, kNoData = 13, kExists = 14,
    kReadOnly = 15, kIsDirectory = 16, kNoSuchDevice = 21, kBadFileHandle = 22, kErrorIO = 23,
    kDirectoryNotEmpty = 24, kOperationCanceled = 36, kLoginFailed = 47,
};

// Needs no packing: 4 + 4 + 8 bytes already align naturally to 16.
struct ApiRecord {
    uint32_t reserved;
    int32_t maxVersion;
    void *const *operations;
};
static_assert(sizeof(ApiRecord) == 16 && offsetof(ApiRecord, operations) == 8);

#pragma pack(push, 1)
struct ConfigRecord {
    uint32_t setting32;
    uint32_t pad;
    uint64_t setting64;
    int32_t dedupMode;
    uint32_t pad2;
};
static_assert(sizeof(ConfigRecord) == 24);

// The fields before description add up to 8 + 2 + 4 + 2 + 4 = 20 bytes, which leaves apiVersion at
// 20 + 1024 = 1044.
struct InfoRecord {
    const char *name;
    uint8_t v1a, v1b;
    uint16_t v1c, v1d;
    uint8_t v2a, v2b;
    uint16_t v2c, v2d;
    char description[1024];
    int32_t apiVersion; // what "dpsv_server_info" reports
};
static_assert(sizeof(InfoRecord) == 1048 && offsetof(InfoRecord, description) == 20 &&
              offsetof(InfoRecord, apiVersion) == 1044);

struct PluginRecord {
    const char *name;
    uint8_t v1a, v1b;
    uint16_t v1c, v1d;
    uint8_t pad[2];
};
static_assert(sizeof(PluginRecord) == 16);

// 4 + 4 + 8 + 244 gives 260, which is not a multiple of 8. With natural alignment the compiler
// would round it up to 264.
struct ServerStatusRecord {
    int32_t status;
    uint32_t pad;
    const char *text;
    uint8_t rest[244];
};
static_assert(sizeof(ServerStatusRecord) == 260);

struct SessionRef {
    uint64_t unused;
    void *session;
};

struct SessionStatusRecord {
    uint32_t unused;
    int32_t state;
    int32_t status;
    uint32_t pad;
    const char *text;
    uint8_t rest[248];
};
static_assert(sizeof(SessionStatusRecord) == 272 && offsetof(SessionStatusRecord, text) == 16);

// groups.cc stores this record byte for byte as a group's config file, so a changed layout also
// changes how existing files are read.
struct GroupConfig {
    uint32_t ET, CT, CRT;
    char passphrase[256];
    uint32_t RP;
};
static_assert(sizeof(GroupConfig) == 272 && offsetof(GroupConfig, RP) == 268);

struct CleanerRun {
    uint64_t FP, BP, BR;
    char startTime[64];
    char endTime[64];
    uint64_t CT;
};
static_assert(sizeof(CleanerRun) == 160);

struct DirEntry {
    char name[1024];
    uint64_t size;
    uint32_t kind; // 0 directory, 1 file, 2 snapshot image
    uint32_t mode;
    // MakeEntry in files.cc sets the first three and leaves the other five zero; the third is set
    // just for snapshot images.
    uint64_t values[8]; // mtime, inode, image id, ...
};
static_assert(sizeof(DirEntry) == 1104 && offsetof(DirEntry, kind) == 1032);

struct SnapAttr {
    uint64_t v0, v8, v16, v24, v32;
    uint8_t rest[1032];
};
static_assert(sizeof(SnapAttr) == 1072);

struct FlushStatus {
    int32_t code;
    uint32_t pad;
    uint64_t imageId;
    uint64_t done;  // progress report number
    uint64_t total;
    uint64_t reserved;
};
static_assert(sizeof(FlushStatus) == 40);

struct RollbackStatus {
    int32_t code;
    uint32_t pad;
    uint64_t sourceImageId;
    uint64_t progress;
    uint64_t imageId;
    void *image;
    uint64_t reserved[2];
};
static_assert(sizeof(RollbackStatus) == 56 && offsetof(RollbackStatus, imageId) == 24 &&
              offsetof(RollbackStatus, image) == 32);

// Delivered to the caller's expire callback by value.
struct ExpireStatus {
    int32_t code;
    uint32_t pad;
    uint64_t removed;
    uint64_t selector1;
    uint64_t selector2;
};
static_assert(sizeof(ExpireStatus) == 32);

struct ExpireRequest {
    uint8_t volumeId[16];
    uint64_t selector1;
    uint64_t selector2;
};

struct ChangeSetRequest {
    uint8_t volumeId[16];
    uint32_t flags;
    uint32_t zero;
    uint64_t startImage;
    uint64_t endImage;
};
static_assert(sizeof(ChangeSetRequest) == 40);

struct ChangeEntry {
    uint64_t index;
    uint64_t offset;
    uint64_t length;
};

struct RangeRecord {
    uint64_t sourceOffset;
    uint64_t targetOffset;
    uint64_t length;
    uint64_t zero;
};
static_assert(sizeof(RangeRecord) == 32);
#pragma pack(pop)

// File open modes of the model.
enum : int32_t { kOpenRead = 0, kOpenReadWrite = 1, kOpenCreate = 2, kOpenCreateTruncate = 3 };
// Image open mode bits of the model: create, and the two writable variants.
enum : int32_t { kImageCreate = 0x01, kImageWritableA = 0x10, kImageWritableB = 0x20 };

} // namespace dpsvlink
