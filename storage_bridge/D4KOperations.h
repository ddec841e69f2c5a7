/*
 * Describes the binary interface between the bridge and a storage client library: records with
 * fixed layouts, function signatures in fn, and a chain of abstract classes whose getters return
 * typed function pointers. A dpsv_api_ record goes into CreateOperationsV3, the resulting object
 * yields a pointer from the library's table, and the caller then invokes that pointer with the
 * handles and records defined here. D4K_OPERATION_TABLE states name, offset and signature once and
 * drives both the declarations and the definitions of the getters. Layouts rely on 8-byte
 * pointers, and the static asserts stop the build when a checked size or offset changes.
 */
#pragma once
// The client library's operations table and the records it reads or fills.
// Every handle is an opaque pointer-sized value owned by the library.
#include <cstddef>
#include <cstdint>

namespace D4KNative {

using ApiVersion = int32_t;
using dpsv_handle = void *;
using dpsv_fh_ = void *;
using dpsv_storage_changeset_handle_ = void *;

// Needs no packing: the two 4-byte integers end at 8, where an 8-byte pointer is aligned anyway,
// giving 16 bytes. A 32-bit build would get 12 and fail the assert below.
struct dpsv_api_ {
    uint32_t reserved;
    int32_t maxVersion;
    // An array of untyped entry points. D4KOperationsImplementationV3 keeps this pointer and not a
    // copy, so the array must stay valid for as long as that object is used.
    void *const *operations;
};
static_assert(sizeof(dpsv_api_) == 16 && offsetof(dpsv_api_, maxVersion) == 4 &&
              offsetof(dpsv_api_, operations) == 8);

#pragma pack(push, 1)
// Packing stops the compiler from adding padding, so the gaps are written out. Without pad,
// setting64 would slide from 8 to 4; without pad2, the record would end at 20 instead of 24.
struct dpsv_config_ {
    uint32_t setting32;
    uint32_t pad;
    uint64_t setting64;
    int32_t dedupMode;
    uint32_t pad2;
};
static_assert(sizeof(dpsv_config_) == 24 && offsetof(dpsv_config_, setting64) == 8 &&
              offsetof(dpsv_config_, dedupMode) == 16);

// After the 8-byte pointer come two groups of the same shape, two single bytes and two 16-bit
// values, 6 bytes each: 8 to 13 and 14 to 19. That is why description starts at 20.
struct dpsv_info_v2_ {
    const char *name;
    uint8_t v1a, v1b;
    uint16_t v1c, v1d;
    uint8_t v2a, v2b;
    uint16_t v2c, v2d;
    char description[1024];
    // The description ends at 20 + 1024 = 1044, so 4 bytes remain up to 1048. dpsv_server_info_
    // has the same total size and takes its apiVersion from this same offset.
    uint8_t tail[1048 - 1044];
};
static_assert(sizeof(dpsv_info_v2_) == 1048 && offsetof(dpsv_info_v2_, v1c) == 10 &&
              offsetof(dpsv_info_v2_, v2a) == 14 && offsetof(dpsv_info_v2_, v2d) == 18 &&
              offsetof(dpsv_info_v2_, description) == 20);

// Output of "dpsv_server_info": only the server's API version at 1044 is read.
struct dpsv_server_info_ {
    uint8_t unused[1044];
    int32_t apiVersion;
};
static_assert(sizeof(dpsv_server_info_) == 1048 && offsetof(dpsv_server_info_, apiVersion) == 1044);

// Begins like dpsv_info_v2_, with the pointer at 0 and one 6-byte group at 8. The two pad bytes
// carry the end from 14 to 16.
struct dpsv_plugin_info_ {
    const char *name;
    uint8_t v1a, v1b;
    uint16_t v1c, v1d;
    uint8_t pad[2];
};
static_assert(sizeof(dpsv_plugin_info_) == 16 && offsetof(dpsv_plugin_info_, v1d) == 12);

// Depends on the packing: 260 is not a multiple of 8, so natural alignment of the pointer would
// round the size up to 264 and break the assert.
struct dpsv_server_status_ {
    int32_t status;
    uint32_t pad;
    const char *text;
    // The fields before it take 4 + 4 + 8 = 16 bytes, leaving 244. They must stay even though
    // nothing names their content, because the caller's buffer has to cover the whole record.
    uint8_t rest[260 - 16];
};
static_assert(sizeof(dpsv_server_status_) == 260 && offsetof(dpsv_server_status_, text) == 8);

// GetSessionStatus takes its session inside this record, not as a bare handle like CloseSession.
// The handle belongs at 8, behind the first eight bytes.
struct dpsv_session_ref_ {
    uint64_t unused;
    dpsv_handle session;
};
static_assert(sizeof(dpsv_session_ref_) == 16);

// state at 4 and status at 8 are separate values, so do not read one for the other. pad moves text
// from 12 to 16, and rest fills the 248 bytes from 24 to 272.
struct dpsv_session_status_ {
    uint32_t unused;
    int32_t state;
    int32_t status;
    uint32_t pad;
    const char *text;
    uint8_t rest[272 - 24];
};
static_assert(sizeof(dpsv_session_status_) == 272 && offsetof(dpsv_session_status_, state) == 4 &&
              offsetof(dpsv_session_status_, status) == 8 && offsetof(dpsv_session_status_, text) == 16);

// One layout serves three functions: AddStorageGroup and UpdateStorageGroup read it,
// GetStorageGroupConfig fills it. A change made for one of them affects the others.
struct dpsv_storage_group_config_ {
    uint32_t ET;
    uint32_t CT;
    uint32_t CRT;
    // Stored inline from 12 to 267, with RP directly behind it at 268. As a terminated string it
    // holds at most 255 characters; a longer copy would run into RP.
    char passphrase[256];
    uint32_t RP;
};
static_assert(sizeof(dpsv_storage_group_config_) == 272 &&
              offsetof(dpsv_storage_group_config_, passphrase) == 12 &&
              offsetof(dpsv_storage_group_config_, RP) == 268);

// Three 8-byte values end at 24, the two 64-byte texts at 88 and 152, and the last value at 160.
// The times are character arrays, so they have to be parsed before they can be compared as times.
struct dpsv_cleaner_run_stats_v2_ {
    uint64_t FP;
    uint64_t BP;
    uint64_t BR;
    char startTime[64];
    char endTime[64];
    uint64_t CT;
};
static_assert(sizeof(dpsv_cleaner_run_stats_v2_) == 160 &&
              offsetof(dpsv_cleaner_run_stats_v2_, startTime) == 24 &&
              offsetof(dpsv_cleaner_run_stats_v2_, endTime) == 88 &&
              offsetof(dpsv_cleaner_run_stats_v2_, CT) == 152);

struct dpsv_cleaner_stats_v2_ {
    // The two records lie back to back, with runs[1] starting at byte 160. GetCleanerStats takes a
    // pointer to the pair, so a buffer for a single run is too small.
    dpsv_cleaner_run_stats_v2_ runs[2];
};
static_assert(sizeof(dpsv_cleaner_stats_v2_) == 320);

// The name fills 1024 bytes and value1 ends at 1032, where kind and value2 share 8 bytes, so
// values starts at 1040 and ends at 1040 + 64 = 1104. GetPathAttributes fills a record supplied by
// the caller, whereas GetDirwalkNextPlus returns a pointer to one.
struct dpsv_direntry_v1_t {
    char name[1024];
    uint64_t value1;
    uint32_t kind;
    uint32_t value2;
    uint64_t values[8];
};
static_assert(sizeof(dpsv_direntry_v1_t) == 1104 && offsetof(dpsv_direntry_v1_t, kind) == 1032 &&
              offsetof(dpsv_direntry_v1_t, values) == 1040);

// The number in each field name is its byte offset, for example v24 at 24. Keep that match when
// naming further parts of rest.
struct dpsv_snapattr_ {
    uint64_t v0;
    uint64_t v8;
    uint64_t v16;
    uint64_t v24;
    uint64_t v32;
    // Five 8-byte fields take 40 bytes, so 1032 are left of the 1072.
    uint8_t rest[1072 - 40];
};
static_assert(sizeof(dpsv_snapattr_) == 1072);

// Passed by value to FlushStatusCallback, which makes its size part of the calling convention. The
// 36 bytes after code must stay for that reason, even though they have no named fields.
struct dpsv_storage_flush_status_v1_t {
    int32_t code;
    uint8_t rest[36];
};
static_assert(sizeof(dpsv_storage_flush_status_v1_t) == 40);

// Reaches the caller in two ways: RollbackToImage takes a pointer to one, and
// RollbackStatusCallback receives one by value. The 20 bytes after code bring imageId to 24, and
// image follows at 32.
struct dpsv_storage_rollback_status_v1_t {
    int32_t code;
    uint8_t unused[20];
    uint64_t imageId;
    dpsv_handle image;
    uint8_t rest[16];
};
static_assert(sizeof(dpsv_storage_rollback_status_v1_t) == 56 &&
              offsetof(dpsv_storage_rollback_status_v1_t, imageId) == 24 &&
              offsetof(dpsv_storage_rollback_status_v1_t, image) == 32);

// The volume id is embedded as 16 raw bytes. Functions such as OpenImage and PathToSID take it as
// a pointer without a length, so those callers must also supply all 16 bytes.
struct dpsv_expire_request_ {
    uint8_t volumeId[16];
    uint64_t selector1;
    uint64_t selector2;
};
static_assert(sizeof(dpsv_expire_request_) == 32);

struct dpsv_changeset_request_ {
    uint8_t volumeId[16];
    uint32_t flags;
    // Holds bytes 20 to 23. Under packing, startImage would otherwise move from 24 to 20.
    uint32_t zero;
    uint64_t startImage;
    uint64_t endImage;
};
static_assert(sizeof(dpsv_changeset_request_) == 40 && offsetof(dpsv_changeset_request_, startImage) == 24);

// Its 24 bytes are the step between neighbouring entries of a batch, so a changed size would
// misread every entry after the first.
struct dpsv_changeset_entry_ {
    uint64_t unused;
    uint64_t offset;
    uint64_t length;
};
// Variable in length: entry i lies at 8 + 24 * i, so entry 2 is at 56. sizeof counts a single
// entry, and a copy by value would lose the others. Let count bound the loop, and do not touch
// entries[0] when count is 0.
struct dpsv_changeset_batch_ {
    uint64_t count;
    dpsv_changeset_entry_ entries[1]; // count entries follow
};
static_assert(offsetof(dpsv_changeset_batch_, entries) == 8 && sizeof(dpsv_changeset_entry_) == 24);

// The range record of a replication.
struct ReplivationRangeArg {
    // StartReplication and IncludeFile both take this record by const pointer, so its four 8-byte
    // values must suit both.
    uint64_t value1;
    uint64_t value2;
    uint64_t value3;
    uint64_t zero;
};
static_assert(sizeof(ReplivationRangeArg) == 32);
#pragma pack(pop)

// Byte sizes of records that the signatures pass as plain void pointers. No length goes along with
// the call and the compiler cannot check the buffer, so the caller must reserve the full size,
// such as 56 bytes for the result of CloseImage.
enum { kDedupeStatsSize = 56, kDeviceAttributesSize = 56, kDeviceStatsSize = 160,
       kServerStatsSize = 16, kStorageGroupStatsSize = 104, kImageCloseResultSize = 56 };

using DirScanCallback = void (*)(const char *name, void *context);
using DirScanPlusCallback = void (*)(const dpsv_direntry_v1_t *entry, void *context);
using ReplicationCallback = void (*)(void *context, uint64_t bytes, int32_t result);
using FlushStatusCallback = void (*)(dpsv_storage_flush_status_v1_t status, void *context);
using RollbackStatusCallback = void (*)(dpsv_storage_rollback_status_v1_t status, void *context);
// The expire status record belongs to the library and the caller; the bridge passes the callback on.
using ExpireStatusCallback = void (*)();

// Signatures of the table entries, one per getter.
namespace fn {
using Config = int32_t (*)(const dpsv_config_ *);
using GetDeviceAttributes = int32_t (*)(dpsv_handle dev, void *rec56);
using PathOp = int32_t (*)(dpsv_handle dev, const char *path);
using Access = int32_t (*)(dpsv_handle dev, const char *path, int32_t modes);
using DirScan = int32_t (*)(dpsv_handle dev, const char *path, DirScanCallback cb, void *ctx);
using StartDirwalkPlus = int32_t (*)(dpsv_handle dev, dpsv_handle *walk, const char *path);
using GetDirwalkNextPlus = int32_t (*)(dpsv_handle dev, dpsv_handle walk, dpsv_direntry_v1_t **entry);
using EndDirwalkPlus = int32_t (*)(dpsv_handle dev, dpsv_handle walk);
using DirscanAllPlus = int32_t (*)(dpsv_handle dev, const char *path, DirScanPlusCallback cb, void *ctx);
using DirwalkFreeEntryPlus = int32_t (*)(dpsv_direntry_v1_t *entry);
using GetLastError = const char *(*)(dpsv_handle dev);
using Open = int32_t (*)(dpsv_handle dev, const char *path, int32_t mode, dpsv_fh_ *fh);
using Read = int32_t (*)(dpsv_handle dev, dpsv_fh_ fh, uint64_t offset, uint64_t length, void *buf, uint64_t *count);
using Write = int32_t (*)(dpsv_handle dev, dpsv_fh_ fh, uint64_t offset, uint64_t length, const void *buf, uint64_t *count);
using FileOp = int32_t (*)(dpsv_handle dev, dpsv_fh_ fh);
using Truncate = int32_t (*)(dpsv_handle dev, dpsv_fh_ fh, uint64_t size);
using GetFileSizeByPath = int32_t (*)(dpsv_handle dev, const char *path, uint64_t *size);
using GetFileSize = int32_t (*)(dpsv_handle dev, dpsv_fh_ fh, uint64_t *size);
using Rename = int32_t (*)(dpsv_handle dev, const char *from, const char *to);
using StartReplication = int32_t (*)(dpsv_handle sdev, dpsv_fh_ sfh, dpsv_handle tdev, dpsv_fh_ tfh,
                                     const ReplivationRangeArg *range, ReplicationCallback cb, void *ctx,
                                     dpsv_handle *repl);
using ReplicationOp = int32_t (*)(dpsv_handle sdev, dpsv_fh_ sfh, dpsv_handle tdev, dpsv_fh_ tfh, dpsv_handle repl);
using ReplicationStatus = int32_t (*)(dpsv_handle sdev, dpsv_fh_ sfh, dpsv_handle tdev, dpsv_fh_ tfh,
                                      dpsv_handle repl, uint64_t *bytes);
using GetPluginInfo = int32_t (*)(dpsv_plugin_info_ *);
using GetInfo = int32_t (*)(const char *host, int32_t port, const char *user, const char *password, dpsv_info_v2_ *);
using CloseReportStats = int32_t (*)(dpsv_handle dev, dpsv_fh_ fh, void *stats56);
using GetServerStatus = int32_t (*)(const char *host, int32_t port, const char *user, const char *password,
                                    dpsv_server_status_ *);
using SetupSession = int32_t (*)(const char *host, int32_t port, int32_t option1, int32_t option2,
                                 const char *user, const char *password, const char *application,
                                 int32_t value8, void *reserved, dpsv_handle *session);
using HandleOp = int32_t (*)(dpsv_handle);
using GetStatsServer = int32_t (*)(dpsv_handle session, void *rec16);
using AddUser = int32_t (*)(dpsv_handle session, const char *user, const char *password);
using NameOp = int32_t (*)(dpsv_handle owner, const char *name);
using OpenList = int32_t (*)(dpsv_handle owner, dpsv_handle *list);
using GetNextUserList = int32_t (*)(dpsv_handle list, char *buf, uint32_t size);
using GetNextName = int32_t (*)(dpsv_handle list, char *buf256);
using AddStorageGroup = int32_t (*)(dpsv_handle session, const char *name256, const dpsv_storage_group_config_ *,
                                    dpsv_handle *group);
using OpenByName = int32_t (*)(dpsv_handle owner, const char *name256, dpsv_handle *out);
using UpdateStorageGroup = int32_t (*)(dpsv_handle group, const dpsv_storage_group_config_ *);
using GetStorageGroupConfig = int32_t (*)(dpsv_handle group, dpsv_storage_group_config_ *);
using RecordOp = int32_t (*)(dpsv_handle owner, void *record);
using GetCleanerStats = int32_t (*)(dpsv_handle group, dpsv_cleaner_stats_v2_ *);
using GetPathAttributes = int32_t (*)(dpsv_handle dev, const char *path, dpsv_direntry_v1_t *);
using IncludeFile = int32_t (*)(dpsv_handle sdev, dpsv_fh_ sfh, dpsv_fh_ tfh, const ReplivationRangeArg *range,
                                ReplicationCallback cb, void *ctx, dpsv_handle *repl);
using ReadWithPriority = int32_t (*)(dpsv_handle dev, int32_t priority, int32_t readAhead, dpsv_fh_ fh,
                                     uint64_t offset, uint64_t length, void *buf, uint64_t *count);
using OpenImage = int32_t (*)(dpsv_handle dev, const uint8_t *volumeId, uint64_t imageId, const char *path,
                              int32_t mode, int32_t type, uint64_t openValue1, int32_t openValue2,
                              uint64_t *outImageId, dpsv_handle *image);
using CloseImage = int32_t (*)(dpsv_handle dev, dpsv_handle image, void *result);
using FlushImage = int32_t (*)(dpsv_handle dev, dpsv_handle image, FlushStatusCallback cb, void *ctx);
using ExpireImage = int32_t (*)(dpsv_handle dev, const dpsv_expire_request_ *req, ExpireStatusCallback cb, void *ctx);
using RollbackToImage = int32_t (*)(dpsv_handle dev, const uint8_t *volumeId, uint64_t imageId, const char *path,
                                    dpsv_storage_rollback_status_v1_t *status, RollbackStatusCallback cb, void *ctx);
using OpenChangeSet = int32_t (*)(dpsv_handle dev, const dpsv_changeset_request_ *req,
                                  dpsv_storage_changeset_handle_ *cs);
using CloseChangeSet = int32_t (*)(dpsv_handle dev, dpsv_storage_changeset_handle_ cs);
using GetChangeSet = int32_t (*)(dpsv_handle dev, dpsv_storage_changeset_handle_ cs,
                                 const dpsv_changeset_batch_ **batch);
using PathToSID = int32_t (*)(dpsv_handle dev, const uint8_t *volumeId, const char *path, uint64_t *imageId);
using SetLinkage = int32_t (*)(dpsv_handle dev, const uint8_t *volumeId, uint64_t imageId, uint64_t a,
                               uint64_t b, uint64_t c);
using GetSnapshotAttributes = int32_t (*)(dpsv_handle dev, const uint8_t *volumeId, uint64_t imageId,
                                          dpsv_snapattr_ *);
using GetSessionStatus = int32_t (*)(const dpsv_session_ref_ *ref, dpsv_session_status_ *, int32_t one);
using Opaque = void (*)();
} // namespace fn

// Getters of the library functions, one per operation.
class D4KOperations {
public:
    // Opaque stands for void (*)(), which says nothing about parameters or result. A caller has to
    // cast the pointer to the function's real signature before calling it.
    virtual fn::Opaque Terminate() const = 0;
    // Many getters share a name with the signature they return. Inside the class the bare name
    // means the method, so the fn:: prefix is needed to reach the type.
    virtual fn::Config Config() const = 0;
    // Version 3 has no slot for this, and its getter throws. OpenDevice in D4KOperationsV2
    // delivers a device handle through its out parameter.
    virtual fn::Opaque InitDevice() const = 0;
    virtual fn::HandleOp CloseDevice() const = 0;
    virtual fn::GetDeviceAttributes GetDeviceAttributes() const = 0;
    virtual fn::PathOp MakeDir() const = 0;
    virtual fn::PathOp RemoveDir() const = 0;
    virtual fn::Access Access() const = 0;
    virtual fn::Opaque DirwalkStart() const = 0;
    virtual fn::Opaque DirwalkGetNext() const = 0;
    virtual fn::Opaque DirwalkEnd() const = 0;
    virtual fn::DirScan DirScan() const = 0;
    virtual fn::GetLastError GetLastError() const = 0;
    virtual fn::Open Open() const = 0;
    // Reports two things apart: the int32_t return value is the status, and the 64-bit number of
    // bytes comes back through the last pointer.
    virtual fn::Read Read() const = 0;
    virtual fn::Write Write() const = 0;
    virtual fn::FileOp Flush() const = 0;
    virtual fn::Truncate Truncate() const = 0;
    virtual fn::FileOp Close() const = 0;
    virtual fn::GetFileSizeByPath GetFileSizeByPath() const = 0;
    virtual fn::GetFileSize GetFileSize() const = 0;
    virtual fn::Rename Rename() const = 0;
    virtual fn::PathOp Unlink() const = 0;
    // The handle written through repl is needed again by StopReplication and GetReplicationStatus,
    // together with both device and file handles. ReplicationCallback gets its context as the
    // first argument, while the scan, flush and rollback callbacks get it last. The context must
    // outlive the last callback.
    virtual fn::StartReplication StartReplication() const = 0;
    virtual fn::ReplicationOp StopReplication() const = 0;
    virtual fn::ReplicationStatus GetReplicationStatus() const = 0;
    virtual fn::Opaque IncludeImage() const = 0;
    virtual fn::Opaque DirwalkFreeEntry() const = 0;
    virtual fn::Opaque DirscanAll() const = 0;
    // Takes host, port, user and password itself, so it needs no session handle. GetServerStatus
    // works the same way.
    virtual fn::GetInfo GetInfo() const = 0;
    virtual fn::GetPluginInfo GetPluginInfo() const = 0;
    // Lets the object from CreateOperationsV3 be deleted through a pointer to any of the three
    // interfaces.
    virtual ~D4KOperations() = default;
};

class D4KOperationsV2 : public D4KOperations {
public:
    // A walk goes in order: this call yields the walk handle, GetDirwalkNextPlus returns an entry
    // at a time, DirwalkFreeEntryPlus takes each entry back, and EndDirwalkPlus ends the walk.
    // DirscanAllPlus delivers the same record type through a callback instead.
    virtual fn::StartDirwalkPlus StartDirwalkPlus() const = 0;
    virtual fn::GetDirwalkNextPlus GetDirwalkNextPlus() const = 0;
    virtual fn::EndDirwalkPlus EndDirwalkPlus() const = 0;
    virtual fn::DirwalkFreeEntryPlus DirwalkFreeEntryPlus() const = 0;
    virtual fn::DirscanAllPlus DirscanAllPlus() const = 0;
    // The handle written to the last parameter is what AddUser and AddStorageGroup expect as their
    // session. Keep it until CloseSession.
    virtual fn::SetupSession SetupSession() const = 0;
    virtual fn::HandleOp CloseSession() const = 0;
    // Lists of storage groups, devices and users share one pattern: open with the owner's handle,
    // fetch names with the list handle, then close that list handle.
    virtual fn::OpenList OpenStorageGroupList() const = 0;
    virtual fn::HandleOp CloseStorageGroupList() const = 0;
    // The signature carries no buffer size, only a parameter named for 256 bytes, so provide that
    // much. GetNextUserList differs and takes the size as an argument.
    virtual fn::GetNextName GetNextStorageGroupList() const = 0;
    // The name parameter is marked as 256 bytes, as it is for OpenStorageGroup, AddDevice and
    // OpenDevice, and no length is passed with it.
    virtual fn::AddStorageGroup AddStorageGroup() const = 0;
    virtual fn::OpenByName OpenStorageGroup() const = 0;
    virtual fn::HandleOp CloseStorageGroup() const = 0;
    virtual fn::UpdateStorageGroup UpdateStorageGroup() const = 0;
    virtual fn::GetStorageGroupConfig GetStorageGroupConfig() const = 0;
    virtual fn::NameOp RemoveStorageGroup() const = 0;
    // Shares its signature with GetStatsServer and GetStatsDevice although their records differ:
    // 104, 16 and 160 bytes. The compiler accepts a buffer meant for one of the others, so match
    // the size constant to the getter.
    virtual fn::RecordOp GetStatsStorageGroup() const = 0;
    virtual fn::RecordOp GetStatsServer() const = 0;
    virtual fn::OpenList OpenDeviceList() const = 0;
    virtual fn::HandleOp CloseDeviceList() const = 0;
    virtual fn::GetNextName GetNextDeviceList() const = 0;
    virtual fn::OpenByName AddDevice() const = 0;
    virtual fn::OpenByName OpenDevice() const = 0;
    virtual fn::NameOp RemoveDevice() const = 0;
    virtual fn::RecordOp GetStatsDevice() const = 0;
    virtual fn::HandleOp StartCleaner() const = 0;
    virtual fn::HandleOp StopCleaner() const = 0;
    virtual fn::HandleOp StartAutoCleaner() const = 0;
    virtual fn::GetCleanerStats GetCleanerStats() const = 0;
    virtual fn::AddUser AddUser() const = 0;
    virtual fn::NameOp DeleteUser() const = 0;
    virtual fn::NameOp SetUserPassword() const = 0;
    virtual fn::OpenList OpenUserList() const = 0;
    virtual fn::HandleOp CloseUserList() const = 0;
    virtual fn::GetNextUserList GetNextUserList() const = 0;
    virtual fn::CloseReportStats CloseReportStats() const = 0;
    virtual fn::GetPathAttributes GetPathAttributes() const = 0;
    // Works within one device, so it takes a single device handle and two file handles.
    // IncludeFileCancel and IncludeFileStatus use the replication signatures and still ask for a
    // source and a target device.
    virtual fn::IncludeFile IncludeFile() const = 0;
    virtual fn::ReplicationOp IncludeFileCancel() const = 0;
    virtual fn::ReplicationStatus IncludeFileStatus() const = 0;
    virtual fn::GetServerStatus GetServerStatus() const = 0;
    // Priority and read-ahead come before the file handle; from there on the arguments follow the
    // order of Read.
    virtual fn::ReadWithPriority ReadWithPriority() const = 0;
};

class D4KOperationsV3 : public D4KOperationsV2 {
public:
    // Gives back two different things: the numeric image id through outImageId and the open handle
    // through image. Calls on the open image take the handle, while RollbackToImage and SetLinkage
    // take the id.
    virtual fn::OpenImage OpenImage() const = 0;
    virtual fn::CloseImage CloseImage() const = 0;
    // Reuses the file signature, so the image handle goes where fh stands. Both are void pointers,
    // and the compiler will not notice a file handle passed by mistake.
    virtual fn::Read ReadImage() const = 0;
    virtual fn::ReadWithPriority ReadImageWithPriority() const = 0;
    virtual fn::Write WriteImage() const = 0;
    virtual fn::FlushImage FlushImage() const = 0;
    virtual fn::ExpireImage ExpireImage() const = 0;
    virtual fn::RollbackToImage RollbackToImage() const = 0;
    // The handle it yields goes to GetChangeSet, which returns a pointer to a const batch, and
    // finally to CloseChangeSet.
    virtual fn::OpenChangeSet OpenChangeSet() const = 0;
    virtual fn::CloseChangeSet CloseChangeSet() const = 0;
    virtual fn::GetChangeSet GetChangeSet() const = 0;
    // Finds the image id for a path on a volume, the value that functions such as SetLinkage and
    // GetSnapshotAttributes take as input.
    virtual fn::PathToSID PathToSID() const = 0;
    virtual fn::SetLinkage SetLinkage() const = 0;
    virtual fn::GetSnapshotAttributes GetSnapshotAttributes() const = 0;
    virtual fn::Opaque MergeScids() const = 0;
    virtual fn::GetSessionStatus GetSessionStatus() const = 0;
};

// Table offsets of the version 3 layout, in bytes.
#define D4K_OPERATION_TABLE(X)                                                                     \
    X(Terminate, 0x000, Opaque) X(Config, 0x008, Config)                                           \
    X(GetDeviceAttributes, 0x010, GetDeviceAttributes) X(MakeDir, 0x018, PathOp)                   \
    X(RemoveDir, 0x020, PathOp) X(Access, 0x028, Access) X(DirwalkStart, 0x030, Opaque)            \
    X(DirwalkGetNext, 0x038, Opaque) X(DirwalkEnd, 0x040, Opaque) X(DirScan, 0x048, DirScan)       \
    X(DirscanAll, 0x050, Opaque) X(StartDirwalkPlus, 0x058, StartDirwalkPlus)                      \
    X(GetDirwalkNextPlus, 0x060, GetDirwalkNextPlus) X(EndDirwalkPlus, 0x068, EndDirwalkPlus)      \
    X(DirscanAllPlus, 0x070, DirscanAllPlus) X(DirwalkFreeEntry, 0x078, Opaque)                    \
    X(DirwalkFreeEntryPlus, 0x080, DirwalkFreeEntryPlus) X(GetLastError, 0x088, GetLastError)      \
    X(Open, 0x090, Open) X(Read, 0x098, Read) X(Write, 0x0a0, Write) X(Flush, 0x0a8, FileOp)       \
    X(Truncate, 0x0b0, Truncate) X(Close, 0x0b8, FileOp)                                           \
    X(GetFileSizeByPath, 0x0c0, GetFileSizeByPath) X(GetFileSize, 0x0c8, GetFileSize)              \
    X(Rename, 0x0d0, Rename) X(Unlink, 0x0d8, PathOp)                                              \
    X(StartReplication, 0x0e0, StartReplication) X(StopReplication, 0x0e8, ReplicationOp)          \
    X(GetReplicationStatus, 0x0f0, ReplicationStatus) X(GetPluginInfo, 0x0f8, GetPluginInfo)       \
    X(GetInfo, 0x100, GetInfo) X(CloseReportStats, 0x108, CloseReportStats)                        \
    X(GetServerStatus, 0x110, GetServerStatus) X(SetupSession, 0x120, SetupSession)                \
    X(CloseSession, 0x128, HandleOp) X(GetStatsServer, 0x130, RecordOp) X(AddUser, 0x138, AddUser) \
    X(DeleteUser, 0x140, NameOp) X(SetUserPassword, 0x148, NameOp) X(OpenUserList, 0x150, OpenList) \
    X(CloseUserList, 0x158, HandleOp) X(GetNextUserList, 0x160, GetNextUserList)                   \
    X(OpenStorageGroupList, 0x168, OpenList) X(CloseStorageGroupList, 0x170, HandleOp)             \
    X(GetNextStorageGroupList, 0x178, GetNextName) X(AddStorageGroup, 0x180, AddStorageGroup)      \
    X(OpenStorageGroup, 0x188, OpenByName) X(CloseStorageGroup, 0x190, HandleOp)                   \
    X(UpdateStorageGroup, 0x198, UpdateStorageGroup)                                               \
    X(GetStorageGroupConfig, 0x1a0, GetStorageGroupConfig) X(RemoveStorageGroup, 0x1a8, NameOp)    \
    X(GetStatsStorageGroup, 0x1b0, RecordOp) X(OpenDeviceList, 0x1b8, OpenList)                    \
    X(CloseDeviceList, 0x1c0, HandleOp) X(GetNextDeviceList, 0x1c8, GetNextName)                   \
    X(AddDevice, 0x1d0, OpenByName) X(OpenDevice, 0x1d8, OpenByName) X(CloseDevice, 0x1e0, HandleOp) \
    X(RemoveDevice, 0x1e8, NameOp) X(GetStatsDevice, 0x1f0, RecordOp)                              \
    X(StartCleaner, 0x1f8, HandleOp) X(StopCleaner, 0x200, HandleOp)                               \
    X(StartAutoCleaner, 0x208, HandleOp) X(GetCleanerStats, 0x210, GetCleanerStats)                \
    X(GetPathAttributes, 0x218, GetPathAttributes) X(IncludeFile, 0x220, IncludeFile)              \
    X(IncludeFileCancel, 0x228, ReplicationOp) X(IncludeFileStatus, 0x230, ReplicationStatus)      \
    X(ReadWithPriority, 0x238, ReadWithPriority) X(OpenImage, 0x280, OpenImage)                    \
    X(CloseImage, 0x288, CloseImage) X(ReadImage, 0x290, Read)                                     \
    X(ReadImageWithPriority, 0x298, ReadWithPriority) X(WriteImage, 0x2a0, Write)                  \
    X(FlushImage, 0x2a8, FlushImage) X(ExpireImage, 0x2b0, ExpireImage)                            \
    X(RollbackToImage, 0x2b8, RollbackToImage) X(OpenChangeSet, 0x2c0, OpenChangeSet)              \
    X(CloseChangeSet, 0x2c8, CloseChangeSet) X(GetChangeSet, 0x2d0, GetChangeSet)                  \
    X(PathToSID, 0x2d8, PathToSID) X(SetLinkage, 0x2e0, SetLinkage) X(MergeScids, 0x2e8, Opaque)   \
    X(GetSnapshotAttributes, 0x300, GetSnapshotAttributes) X(GetSessionStatus, 0x310, GetSessionStatus)

// One slot past the last offset: 0x310 + 8 = 0x318, or 99 slots. Some offsets in between, such as
// 0x118 and 0x308, have no getter. An operation added at 0x318 or beyond needs a larger value
// here, or the getter's static assert fails.
enum : size_t { kOperationsTableSize = 0x318 };

// Holds nothing but the table pointer. Each getter looks up one slot by its fixed offset and casts
// it to the signature listed beside it, so a wrong pairing in the list would compile and fail only
// when called.
class D4KOperationsImplementationV3 : public D4KOperationsV3 {
public:
    // Stores the pointer without reading the table, so empty slots do not show at construction.
    explicit D4KOperationsImplementationV3(void *const *table) : table_(table) {}
#define D4K_GETTER(name, offset, type) fn::type name() const override;
    // Each listed name must match a virtual method, or override is rejected. An interface method
    // left out of the list stays abstract, and then CreateOperationsV3 cannot instantiate the
    // class.
    D4K_OPERATION_TABLE(D4K_GETTER)
#undef D4K_GETTER
    fn::Opaque InitDevice() const override;
    // Declared by hand, like InitDevice, since it is absent from the list but still has to be
    // overridden.
    fn::Opaque IncludeImage() const override;

private:
    // Converts bytes to an index: with 8-byte pointers, 0x010 becomes slot 2 and 0x310 slot 98. It
    // does no range check of its own and relies on the static assert in each getter.
    void *Entry(size_t offset) const { return table_[offset / sizeof(void *)]; }
    // Borrowed from the api record and not freed here.
    void *const *table_;
};

// A new implementation over the record's table for version 3, null for any other version.
D4KOperationsV3 *CreateOperationsV3(ApiVersion version, const dpsv_api_ &api);

} // namespace D4KNative
