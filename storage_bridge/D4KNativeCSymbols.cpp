// The C interface: every export copies its inputs, calls one operation, copies the
// results into caller memory and maps any failure to its return number.
#include "D4KNativeCSymbols.h"

#include "ChangeSet.h"
#include "D4K.h"
#include "Device.h"
#include "File.h"
#include "FileReplicator.h"
#include "Logger.h"
#include "MarshalUtils.h"
#include "Session.h"
#include "SnapshotFile.h"
#include "StorageGroup.h"

#include <kx/export.h>

#include <cstring>
#include <list>
#include <memory>

// The public header's declarations, with the library's own types under the
// header's names: a definition below that differs from its declaration there
// does not compile.
using D4KNative::D4KApi;
typedef D4KNative::Session D4KSession;
typedef D4KNative::UserManagement D4KUserManagement;
typedef D4KNative::StorageGroup D4KStorageGroup;
typedef D4KNative::Device D4KDevice;
typedef D4KNative::File D4KFile;
typedef D4KNative::File D4KSnapshotFile;
typedef D4KNative::DirWalker D4KDirWalker;
typedef D4KNative::FileReplicator D4KFileReplicator;
typedef D4KNative::ChangeSet D4KChangeSet;
using MarshalDataContracts::ChangePair;
using MarshalDataContracts::CleanerRunStatsInternal;
using MarshalDataContracts::CleanerStatsInternal;
using MarshalDataContracts::DirEntryInternal;
using MarshalDataContracts::ServiceStatusInternal;
using MarshalDataContracts::SessionStatusInternal;
using MarshalDataContracts::StorageGroupConfiguration;
using MarshalDataContracts::VersionInfoInternal;
typedef D4KNative::dpsv_storage_flush_status_v1_t StorageFlushStatus;
typedef D4KNative::dpsv_storage_rollback_status_v1_t StorageRollbackStatus;
typedef Utils::LogCallback D4KLogCallback;
typedef D4KNative::FlushStatusCallback D4KFlushStatusCallback;
typedef D4KNative::RollbackStatusCallback D4KRollbackStatusCallback;
typedef D4KNative::ExpireStatusCallback D4KExpireStatusCallback;
typedef D4KNative::ReplicationDoneCallback D4KReplicationDoneCallback;
#define D4K_NATIVE_OWN_TYPES
#include "include/d4k_native.h"

using namespace D4KNative;
using namespace MarshalDataContracts;

namespace {

template <typename F> int32_t Guard(F &&body) noexcept
{
    try {
        body();
        return kReturnOk;
    } catch (...) {
        return ReturnNumberOfCurrentException();
    }
}

template <typename F> void GuardVoid(F &&body) noexcept
{
    try {
        body();
    } catch (...) {
    }
}

template <typename T> T *Need(T *p, const char *param)
{
    if (!p)
        throw ArgumentException("Value cannot be null", param);
    return p;
}

// The data buffer of a read or write: null is refused unless nothing is to be moved.
template <typename T> T *NeedBuffer(T *buffer, uint64_t length)
{
    if (!buffer && length)
        throw ArgumentException("Value cannot be null", "buffer");
    return buffer;
}

SnapshotFile *NeedSnapshot(File *file)
{
    auto *snap = dynamic_cast<SnapshotFile *>(Need(file, "snapshotFile"));
    if (!snap)
        throw ArgumentException("The handle is not a snapshot file", "snapshotFile");
    return snap;
}

VolumeIdBytes Volume(const uint8_t *volumeId)
{
    VolumeIdBytes v{};
    std::memcpy(v.data(), Need(volumeId, "volumeId"), v.size());
    return v;
}

VersionInfoInternal ToInternal(const VersionInfo &v)
{
    VersionInfoInternal r;
    std::memset(&r, 0, sizeof r);
    CopyTextField(r.name, sizeof r.name, v.name);
    CopyTextField(r.description, sizeof r.description, v.description);
    r.v1a = v.v1a; r.v1b = v.v1b; r.v1c = v.v1c; r.v1d = v.v1d;
    r.v2a = v.v2a; r.v2b = v.v2b; r.v2c = v.v2c; r.v2d = v.v2d;
    return r;
}

ServiceStatusInternal ToInternal(const ServiceStatus &s)
{
    ServiceStatusInternal r;
    std::memset(&r, 0, sizeof r);
    CopyTextField(r.text, sizeof r.text, s.text);
    r.status = (s.status == 1 || s.status == 2) ? s.status : 0;
    return r;
}

CleanerRunStatsInternal ToInternal(const CleanerRunStats &s)
{
    CleanerRunStatsInternal r;
    std::memset(&r, 0, sizeof r);
    CopyTextField(r.startTime, sizeof r.startTime, s.startTime);
    CopyTextField(r.endTime, sizeof r.endTime, s.endTime);
    r.FP = s.FP; r.BP = s.BP; r.BR = s.BR; r.CT = s.CT;
    return r;
}

DirEntryInternal ToInternal(const DirEntry &e)
{
    DirEntryInternal r;
    std::memset(&r, 0, sizeof r);
    CopyTextField(r.name, sizeof r.name, e.name);
    r.value1 = e.value1;
    r.kind = static_cast<uint32_t>(e.kindWord);
    r.value2 = static_cast<uint32_t>(e.kindWord >> 32);
    std::memcpy(r.values, e.values, sizeof r.values);
    return r;
}

D4KNative::StorageGroupConfiguration FromCaller(const MarshalDataContracts::StorageGroupConfiguration *c)
{
    Need(c, "configuration");
    size_t n = strnlen(c->passphrase, sizeof c->passphrase);
    if (n == sizeof c->passphrase)
        throw ArgumentException("Passphrase is too long", "passphrase");
    D4KNative::StorageGroupConfiguration r;
    r.passphrase.assign(c->passphrase, n);
    r.ET = c->ET; r.CT = c->CT; r.CRT = c->CRT; r.RP = c->RP;
    return r;
}

void WriteList(const std::vector<std::string> &names, char ***list, int32_t *count)
{
    Need(list, "list");
    Need(count, "count");
    if (names.size() > INT32_MAX)
        throw InvalidOperationException("Too many entries");
    *list = MakeCharsList(names);
    *count = static_cast<int32_t>(names.size());
}

void *MakeBytes(const std::vector<uint8_t> &rec) { return MakeStruct(rec.data(), rec.size()); }

} // namespace

// The exports, declared in include/d4k_native.h.
extern "C" {

// ---- library and API --------------------------------------------------------

KX_EXPORT int32_t D4KInitLibrary(int32_t version, const char *directory, D4KApi **api)
{
    // Checked first: the right side of an assignment runs before its left.
    return Guard([&] {
        Need(api, "api");
        *api = D4KApi::Init(version, FromChars(directory));
    });
}

KX_EXPORT int32_t D4KInit(const char *directory, D4KApi **api, const char *host, int32_t port, const char *user,
                          const char *password)
{
    return Guard([&] {
        Need(api, "api");
        *api = D4KApi::Init(FromChars(directory), FromChars(host), port, FromChars(user), FromChars(password));
    });
}

KX_EXPORT int32_t D4KTerminateLibrary(D4KApi *api)
{
    return Guard([&] { Need(api, "api")->Terminate(); });
}

KX_EXPORT int32_t D4KTerminate(D4KApi *api)
{
    delete api;
    return kReturnOk;
}

KX_EXPORT int32_t D4KGetVersion(int32_t *version, D4KApi *api)
{
    return Guard([&] { *Need(version, "version") = Need(api, "api")->GetVersion(); });
}

KX_EXPORT int32_t D4KConfigure(uint32_t setting32, uint64_t setting64, int32_t dedupMode, D4KApi *api)
{
    return Guard([&] { Need(api, "api")->Configure(setting32, setting64, dedupMode); });
}

KX_EXPORT int32_t D4KGetVersionInfo(const char *host, int32_t port, const char *user, const char *password,
                                    VersionInfoInternal **info, D4KApi *api)
{
    return Guard([&] {
        Need(info, "info");
        VersionInfo v = Need(api, "api")->GetVersionInfo(FromChars(host), port, FromChars(user), FromChars(password));
        *info = MakeStruct(ToInternal(v));
    });
}

KX_EXPORT int32_t D4KGetPluginVersionInfo(VersionInfoInternal **info, D4KApi *api)
{
    return Guard([&] {
        Need(info, "info");
        *info = MakeStruct(ToInternal(Need(api, "api")->GetPluginVersionInfo()));
    });
}

KX_EXPORT int32_t D4KGetServerStatus(const char *host, int32_t port, const char *user, const char *password,
                                     ServiceStatusInternal **status, D4KApi *api)
{
    return Guard([&] {
        Need(status, "status");
        ServiceStatus s = Need(api, "api")->GetServerStatus(FromChars(host), port, FromChars(user), FromChars(password));
        *status = MakeStruct(ToInternal(s));
    });
}

KX_EXPORT int32_t D4KInitSession(const char *host, int32_t port, int32_t option1, int32_t option2, const char *user,
                                 const char *password, Session **session, D4KApi *api)
{
    return Guard([&] {
        Need(session, "session");
        *session = Need(api, "api")->InitSession(FromChars(host), port, option1, option2, FromChars(user),
                                                 FromChars(password));
    });
}

KX_EXPORT void RegisterLoggerCallback(Utils::LogCallback callback) { Utils::Logger::SetCallback(callback); }

// ---- session and users ------------------------------------------------------

KX_EXPORT int32_t SessionCreateStorageGroup(const char *name, const MarshalDataContracts::StorageGroupConfiguration *config,
                                            StorageGroup **group, Session *session)
{
    return Guard([&] {
        Need(group, "storageGroup");
        auto cfg = FromCaller(config);
        *group = Need(session, "session")->CreateStorageGroup(FromChars(name), cfg);
    });
}

KX_EXPORT int32_t SessionOpenStorageGroup(const char *name, StorageGroup **group, Session *session)
{
    return Guard([&] {
        Need(group, "storageGroup");
        *group = Need(session, "session")->OpenStorageGroup(FromChars(name));
    });
}

KX_EXPORT int32_t SessionGetStorageGroups(char ***list, int32_t *count, Session *session)
{
    return Guard([&] {
        Need(list, "list");
        WriteList(Need(session, "session")->GetStorageGroups(), list, count);
    });
}

KX_EXPORT int32_t SessionGetServerStats(void **stats, Session *session)
{
    return Guard([&] {
        Need(stats, "stats");
        *stats = MakeBytes(Need(session, "session")->GetServerStats());
    });
}

KX_EXPORT int32_t SessionGetSessionStatus(SessionStatusInternal **status, Session *session)
{
    return Guard([&] {
        Need(status, "status");
        SessionStatus s = Need(session, "session")->GetSessionStatus();
        SessionStatusInternal r;
        std::memset(&r, 0, sizeof r);
        r.state = (s.state >= 1 && s.state <= 3) ? s.state : 0;
        r.status = ToInternal(s.status);
        *status = MakeStruct(r);
    });
}

KX_EXPORT int32_t SessionOpenCurrentUser(UserManagement **user, Session *session)
{
    return Guard([&] { *Need(user, "user") = Need(session, "session")->GetCurrentUser(); });
}

KX_EXPORT void SessionClose(Session *session)
{
    GuardVoid([&] { delete session; });
}

KX_EXPORT int32_t UserManagementGetName(char **name, UserManagement *user)
{
    return Guard([&] {
        Need(name, "name");
        *name = MakeChars(Need(user, "user")->GetName());
    });
}

KX_EXPORT int32_t UserManagementAdd(const char *name, const char *password, UserManagement *user)
{
    return Guard([&] { Need(user, "user")->AddUser(FromChars(name), FromChars(password)); });
}

KX_EXPORT int32_t UserManagementSetPassword(const char *password, UserManagement *user)
{
    return Guard([&] { Need(user, "user")->SetUserPassword(FromChars(password)); });
}

KX_EXPORT int32_t UserManagementRemove(const char *name, UserManagement *user)
{
    return Guard([&] { Need(user, "user")->DeleteUser(FromChars(name)); });
}

KX_EXPORT int32_t UserManagementGetUsers(char ***list, int32_t *count, UserManagement *user)
{
    return Guard([&] {
        Need(list, "list");
        WriteList(Need(user, "user")->GetUsers(), list, count);
    });
}

// ---- storage groups ---------------------------------------------------------

KX_EXPORT int32_t StorageGroupGetName(char **name, StorageGroup *group)
{
    return Guard([&] {
        Need(name, "name");
        *name = MakeChars(Need(group, "storageGroup")->GetName());
    });
}

KX_EXPORT int32_t StorageGroupGetConfig(MarshalDataContracts::StorageGroupConfiguration **config, StorageGroup *group)
{
    return Guard([&] {
        Need(config, "configuration");
        auto c = Need(group, "storageGroup")->GetConfiguration();
        MarshalDataContracts::StorageGroupConfiguration r;
        std::memset(&r, 0, sizeof r);
        CopyTextField(r.passphrase, sizeof r.passphrase, c.passphrase);
        r.ET = c.ET; r.CT = c.CT; r.CRT = c.CRT; r.RP = c.RP;
        *config = MakeStruct(r);
    });
}

KX_EXPORT int32_t StorageGroupSetConfig(const MarshalDataContracts::StorageGroupConfiguration *config,
                                        StorageGroup *group)
{
    return Guard([&] {
        auto c = FromCaller(config);
        Need(group, "storageGroup")->SetConfiguration(c);
    });
}

KX_EXPORT int32_t StorageGroupGetStats(void **stats, StorageGroup *group)
{
    return Guard([&] {
        Need(stats, "stats");
        *stats = MakeBytes(Need(group, "storageGroup")->GetStats());
    });
}

KX_EXPORT int32_t StorageGroupOpenDevice(const char *name, Device **device, StorageGroup *group)
{
    return Guard([&] {
        Need(device, "device");
        *device = Need(group, "storageGroup")->OpenDevice(FromChars(name));
    });
}

KX_EXPORT int32_t StorageGroupAddDevice(const char *name, Device **device, StorageGroup *group)
{
    return Guard([&] {
        Need(device, "device");
        *device = Need(group, "storageGroup")->AddDevice(FromChars(name));
    });
}

KX_EXPORT int32_t StorageGroupRemoveDevice(const char *name, StorageGroup *group)
{
    return Guard([&] { Need(group, "storageGroup")->RemoveDevice(FromChars(name)); });
}

KX_EXPORT int32_t StorageGroupGetDevices(char ***list, int32_t *count, StorageGroup *group)
{
    return Guard([&] {
        Need(list, "list");
        WriteList(Need(group, "storageGroup")->GetDevices(), list, count);
    });
}

KX_EXPORT int32_t StorageGroupDelete(StorageGroup *group)
{
    return Guard([&] { Need(group, "storageGroup")->DeleteStorageGroup(); });
}

KX_EXPORT int32_t StorageGroupStartCleanerCommand(int32_t command, StorageGroup *group)
{
    if (command < 1 || command > 4)
        return kReturnOther;
    return Guard([&] {
        StorageGroup *g = Need(group, "storageGroup");
        switch (command) {
        case 1: g->StartCleaner(); break;
        case 2: g->StartAutoCleaner(); break;
        case 3: g->StopCleaner(); break;
        default: g->DisableCleaner(); break;
        }
    });
}

KX_EXPORT int32_t StorageGroupGetCleanerStats(CleanerStatsInternal **stats, StorageGroup *group)
{
    return Guard([&] {
        Need(stats, "stats");
        CleanerStats s = Need(group, "storageGroup")->GetCleanerStats();
        CleanerStatsInternal r;
        std::memset(&r, 0, sizeof r);
        r.first = ToInternal(s.fromFirst);
        r.second = ToInternal(s.fromSecond);
        r.value64 = s.value64;
        std::memcpy(r.values32, s.values32, sizeof r.values32);
        *stats = MakeStruct(r);
    });
}

KX_EXPORT void StorageGroupClose(StorageGroup *group)
{
    GuardVoid([&] { delete group; });
}

// ---- devices and directories ------------------------------------------------

KX_EXPORT int32_t DeviceGetName(char **name, Device *device)
{
    return Guard([&] {
        Need(name, "name");
        *name = MakeChars(Need(device, "device")->GetName());
    });
}

KX_EXPORT int32_t DeviceMakeDirectory(const char *path, Device *device)
{
    return Guard([&] { Need(device, "device")->MakeDir(FromChars(path)); });
}

KX_EXPORT int32_t DeviceRemoveDirectory(const char *path, Device *device)
{
    return Guard([&] { Need(device, "device")->RemoveDir(FromChars(path)); });
}

KX_EXPORT int32_t DeviceRemoveNonEmptyDirectory(const char *path, int32_t *count, Device *device)
{
    return Guard([&] {
        Need(count, "count");
        *count = Need(device, "device")->RemoveNonEmptyDir(FromChars(path));
    });
}

KX_EXPORT int32_t DeviceForEachFileInDirectory(const char *path, ForEachFileCallback callback, Device *device)
{
    return Guard([&] {
        DirScanDelegate fn;
        if (callback)
            fn = [callback](const std::string &name, void *) { callback(name.c_str()); };
        Need(device, "device")->ForEachFileInDirectory(FromChars(path), fn, nullptr);
    });
}

KX_EXPORT int32_t DeviceForEachFileInDirectoryV2(const char *path, ForEachFileCallbackV2 callback, Device *device)
{
    return Guard([&] {
        DirScanDelegateV2 fn;
        if (callback)
            fn = [callback](const DirEntry &entry, void *) {
                DirEntryInternal r = ToInternal(entry);
                callback(&r);
            };
        Need(device, "device")->ForEachFileInDirectoryV2(FromChars(path), fn, nullptr);
    });
}

KX_EXPORT int32_t DeviceGetDirectoryEntries(const char *path, char ***list, int32_t *count, Device *device)
{
    return Guard([&] {
        Need(list, "list");
        Need(count, "count");
        std::vector<std::string> names;
        {
            std::unique_ptr<DirWalker> walker(Need(device, "device")->DirEntries(FromChars(path)));
            for (const auto &e : walker->GetAllEntries())
                names.push_back(e->name);
        }
        WriteList(names, list, count);
    });
}

KX_EXPORT int32_t DeviceOpenDirWalker(const char *path, DirWalker **walker, Device *device)
{
    return Guard([&] {
        Need(walker, "walker");
        *walker = Need(device, "device")->DirEntries(FromChars(path));
    });
}

KX_EXPORT int32_t DeviceDirWalkerMoveNext(int32_t *hasCurrent, DirWalker *walker)
{
    return Guard([&] {
        Need(hasCurrent, "hasCurrent");
        *hasCurrent = Need(walker, "walker")->MoveNext() ? 1 : 0;
    });
}

KX_EXPORT int32_t DeviceDirWalkerGetCurrent(DirEntryInternal **entry, DirWalker *walker)
{
    return Guard([&] {
        Need(entry, "entry");
        auto current = Need(walker, "walker")->GetCurrent();
        if (!current)
            throw InvalidOperationException("The directory walk has no current entry");
        *entry = MakeStruct(ToInternal(*current));
    });
}

KX_EXPORT void DeviceDirWalkerClose(DirWalker *walker)
{
    GuardVoid([&] { delete walker; });
}

KX_EXPORT int32_t DeviceGetPathEntry(const char *path, DirEntryInternal **entry, Device *device)
{
    return Guard([&] {
        Need(entry, "entry");
        *entry = MakeStruct(ToInternal(Need(device, "device")->GetPathEntry(FromChars(path))));
    });
}

KX_EXPORT int32_t DeviceOpenFile(const char *path, int32_t mode, File **file, Device *device)
{
    return Guard([&] {
        Need(file, "file");
        *file = Need(device, "device")->Open(FromChars(path), mode);
    });
}

KX_EXPORT int32_t DeviceUnlink(const char *path, Device *device)
{
    return Guard([&] { Need(device, "device")->Unlink(FromChars(path)); });
}

KX_EXPORT int32_t DeviceGetFileSize(const char *path, uint64_t *size, Device *device)
{
    return Guard([&] {
        Need(size, "size");
        *size = Need(device, "device")->GetFileSize(FromChars(path));
    });
}

KX_EXPORT int32_t DeviceRenameFile(const char *from, const char *to, Device *device)
{
    return Guard([&] { Need(device, "device")->Rename(FromChars(from), FromChars(to)); });
}

KX_EXPORT int32_t DeviceIsAccessible(const char *path, int32_t modes, int32_t *accessible, Device *device)
{
    return Guard([&] {
        Need(accessible, "accessible");
        *accessible = Need(device, "device")->IsAccessible(FromChars(path), modes) ? 1 : 0;
    });
}

KX_EXPORT int32_t DeviceGetLastError(char **text, Device *device)
{
    return Guard([&] {
        Need(text, "text");
        *text = MakeChars(Need(device, "device")->GetLastError());
    });
}

KX_EXPORT int32_t DeviceGetAttributes(void **attributes, Device *device)
{
    return Guard([&] {
        Need(attributes, "attributes");
        *attributes = MakeBytes(Need(device, "device")->GetAttributes());
    });
}

KX_EXPORT int32_t DeviceGetStats(void **stats, Device *device)
{
    return Guard([&] {
        Need(stats, "stats");
        *stats = MakeBytes(Need(device, "device")->GetStatsDevice());
    });
}

KX_EXPORT int32_t DevicePathToScid(const char *path, uint64_t *imageId, Device *device)
{
    return Guard([&] {
        Need(imageId, "imageId");
        uint64_t id = 0;
        Need(device, "device")->PathToScid(FromChars(path), id);
        *imageId = id;
    });
}

KX_EXPORT void DeviceClose(Device *device)
{
    GuardVoid([&] { delete device; });
}

// ---- files and images -------------------------------------------------------

KX_EXPORT int32_t FileRead(uint64_t offset, uint64_t length, void *buffer, uint64_t *count, File *file)
{
    return Guard([&] {
        Need(count, "count");
        *count = Need(file, "file")->Read(offset, length, NeedBuffer(buffer, length));
    });
}

KX_EXPORT int32_t FileReadWithPriority(uint64_t offset, uint64_t length, void *buffer, uint64_t *count,
                                       int32_t priority, int32_t readAhead, File *file)
{
    return Guard([&] {
        Need(count, "count");
        *count = Need(file, "file")->Read(offset, length, NeedBuffer(buffer, length), priority, readAhead);
    });
}

KX_EXPORT int32_t FileWrite(uint64_t offset, uint64_t length, const void *buffer, uint64_t *count, File *file)
{
    return Guard([&] {
        Need(count, "count");
        *count = Need(file, "file")->Write(offset, length, NeedBuffer(buffer, length));
    });
}

KX_EXPORT int32_t FileFlush(File *file)
{
    return Guard([&] { Need(file, "file")->Flush(); });
}

KX_EXPORT int32_t FileTruncate(uint64_t size, File *file)
{
    return Guard([&] { Need(file, "file")->Truncate(size); });
}

KX_EXPORT int32_t FileSize(uint64_t *size, File *file)
{
    return Guard([&] {
        Need(size, "size");
        *size = Need(file, "file")->GetFileSize();
    });
}

KX_EXPORT int32_t FileCloseAndReportDedupeStats(void **stats, File *file)
{
    std::unique_ptr<File> owner(file); // released whatever the outcome
    return Guard([&] {
        Need(stats, "stats");
        *stats = MakeBytes(Need(file, "file")->CloseAndReportDedupeStats());
    });
}

KX_EXPORT void FileClose(File *file)
{
    GuardVoid([&] { delete file; });
}

KX_EXPORT int32_t SnapshotFileRead(uint64_t offset, uint64_t length, void *buffer, uint64_t *count, File *file)
{
    return Guard([&] {
        Need(count, "count");
        *count = NeedSnapshot(file)->Read(offset, length, NeedBuffer(buffer, length));
    });
}

KX_EXPORT int32_t SnapshotFileReadWithPriority(uint64_t offset, uint64_t length, void *buffer, uint64_t *count,
                                               int32_t priority, int32_t readAhead, File *file)
{
    return Guard([&] {
        Need(count, "count");
        *count = NeedSnapshot(file)->Read(offset, length, NeedBuffer(buffer, length), priority, readAhead);
    });
}

KX_EXPORT int32_t SnapshotFileWrite(uint64_t offset, uint64_t length, const void *buffer, uint64_t *count, File *file)
{
    return Guard([&] {
        Need(count, "count");
        *count = NeedSnapshot(file)->Write(offset, length, NeedBuffer(buffer, length));
    });
}

KX_EXPORT int32_t SnapshotFileFlush(File *file, FlushStatusCallback callback, void *context)
{
    return Guard([&] { NeedSnapshot(file)->Flush(callback, context); });
}

KX_EXPORT int32_t SnapshotFileSize(uint64_t *size, File *file)
{
    return Guard([&] {
        Need(size, "size");
        *size = NeedSnapshot(file)->GetFileSize();
    });
}

KX_EXPORT int32_t SnapshotFileGetScid(uint64_t *imageId, File *file)
{
    return Guard([&] {
        Need(imageId, "imageId");
        *imageId = NeedSnapshot(file)->ImageId();
    });
}

KX_EXPORT int32_t SnapshotFileSetLinkage(uint64_t a, uint64_t b, uint64_t c, File *file)
{
    return Guard([&] { NeedSnapshot(file)->SetLinkage(a, b, c); });
}

KX_EXPORT int32_t SnapshotFileGetLinkage(uint64_t *a, uint64_t *b, uint64_t *c, uint64_t *d, File *file)
{
    return Guard([&] {
        uint64_t va = 0, vb = 0, vc = 0, vd = 0;
        Need(a, "a"); Need(b, "b"); Need(c, "c"); Need(d, "d");
        NeedSnapshot(file)->GetLinkage(va, vb, vc, vd);
        *a = va; *b = vb; *c = vc; *d = vd;
    });
}

KX_EXPORT void SnapshotFileClose(File *file)
{
    GuardVoid([&] { delete file; });
}

KX_EXPORT int32_t DeviceOpenSnapshotFileByPath(const char *path, const uint8_t *volumeId, int32_t type, int32_t mode,
                                               uint64_t openValue1, uint64_t openValue2, Device *device,
                                               File **snapshot)
{
    return Guard([&] {
        Need(snapshot, "snapshotFile");
        *snapshot = Need(device, "device")->OpenSnapshotFile(FromChars(path), Volume(volumeId), type, mode,
                                                             openValue1, openValue2);
    });
}

KX_EXPORT int32_t DeviceOpenSnapshotFileByScid(uint64_t imageId, const uint8_t *volumeId, int32_t type, int32_t mode,
                                               uint64_t openValue1, uint64_t openValue2, Device *device,
                                               File **snapshot)
{
    return Guard([&] {
        Need(snapshot, "snapshotFile");
        *snapshot = Need(device, "device")->OpenSnapshotFile(imageId, Volume(volumeId), type, mode, openValue1,
                                                             openValue2);
    });
}

KX_EXPORT int32_t DeviceCreateSnapshotFileAfterRollback(const uint8_t *volumeId, uint64_t imageId, const char *path,
                                                        RollbackStatusCallback callback, void *context,
                                                        Device *device, File **snapshot)
{
    return Guard([&] {
        Need(snapshot, "snapshotFile");
        *snapshot = Need(device, "device")->CreateSnapshotAfterRollback(Volume(volumeId), imageId, FromChars(path),
                                                                        callback, context);
    });
}

KX_EXPORT int32_t DeviceDeleteSnapshotFiles(const uint8_t *volumeId, uint64_t selector1, uint64_t selector2,
                                            ExpireStatusCallback callback, void *context, Device *device)
{
    return Guard([&] {
        Need(device, "device")->DeleteSnapshotFiles(Volume(volumeId), selector1, selector2, callback, context);
    });
}

KX_EXPORT int32_t DeviceSetSnapshotLinkage(uint64_t imageId, const uint8_t *volumeId, uint64_t a, uint64_t b,
                                           uint64_t c, Device *device)
{
    return Guard([&] { Need(device, "device")->SetLinkage(imageId, Volume(volumeId), a, b, c); });
}

KX_EXPORT int32_t DeviceGetSnapshotLinkage(uint64_t imageId, const uint8_t *volumeId, uint64_t *a, uint64_t *b,
                                           uint64_t *c, uint64_t *d, Device *device)
{
    return Guard([&] {
        uint64_t va = 0, vb = 0, vc = 0, vd = 0;
        Need(a, "a"); Need(b, "b"); Need(c, "c"); Need(d, "d");
        Need(device, "device")->GetLinkage(imageId, Volume(volumeId), va, vb, vc, vd);
        *a = va; *b = vb; *c = vc; *d = vd;
    });
}

// ---- change sets ------------------------------------------------------------

KX_EXPORT int32_t DeviceOpenChangeSet(const uint8_t *volumeId, uint64_t startImage, uint64_t endImage, int32_t flags,
                                      Device *device, ChangeSet **changeSet)
{
    return Guard([&] {
        Need(changeSet, "changeSet");
        *changeSet = Need(device, "device")->OpenChangeSet(Volume(volumeId), startImage, endImage, flags);
    });
}

KX_EXPORT int32_t ChangeSetGetChanges(ChangePair **changes, int32_t *count, ChangeSet *changeSet)
{
    return Guard([&] {
        Need(changes, "changes");
        Need(count, "count");
        std::list<Change> all;
        Need(changeSet, "changeSet")->GetChanges(all);
        if (all.size() > INT32_MAX)
            throw InvalidOperationException("Too many changes");
        if (all.empty()) {
            *count = 0;
            return;
        }
        ChangePair *out = new ChangePair[all.size()];
        size_t i = 0;
        for (const auto &c : all)
            out[i++] = ChangePair{c.first, c.second};
        *changes = out;
        *count = static_cast<int32_t>(all.size());
    });
}

KX_EXPORT void ChangeSetFreeChangesMemory(ChangePair *changes) { delete[] changes; }

KX_EXPORT void ChangeSetClose(ChangeSet *changeSet)
{
    GuardVoid([&] { delete changeSet; });
}

// ---- replication ------------------------------------------------------------

KX_EXPORT int32_t FileReplicatorStart(File *source, File *target, uint64_t v1, uint64_t v2, uint64_t v3,
                                      ReplicationDoneCallback callback, void * /*ignored*/,
                                      FileReplicator **replicator, D4KApi *api)
{
    return Guard([&] {
        Need(replicator, "replicator");
        *replicator = FileReplicator::StartReplication(Need(source, "source"), Need(target, "target"), v1, v2, v3,
                                                       callback, Need(api, "api"));
    });
}

KX_EXPORT int32_t FileReplicatorIncludeFile(File *source, File *target, uint64_t v1, uint64_t v2, uint64_t v3,
                                            ReplicationDoneCallback callback, void * /*ignored*/,
                                            FileReplicator **replicator, D4KApi *api)
{
    return Guard([&] {
        Need(replicator, "replicator");
        *replicator = FileReplicator::StartInclude(Need(source, "source"), Need(target, "target"), v1, v2, v3,
                                                   callback, Need(api, "api"));
    });
}

KX_EXPORT int32_t FileReplicatorGetState(int32_t *state, FileReplicator *replicator)
{
    return Guard([&] {
        Need(state, "state");
        *state = Need(replicator, "replicator")->GetState();
    });
}

KX_EXPORT int32_t FileReplicatorCopiedBytesCount(uint64_t *bytes, FileReplicator *replicator)
{
    return Guard([&] {
        Need(bytes, "bytes");
        *bytes = Need(replicator, "replicator")->GetCopiedBytesCount();
    });
}

KX_EXPORT int32_t FileReplicatorRequestStop(FileReplicator *replicator)
{
    return Guard([&] { Need(replicator, "replicator")->RequestStop(); });
}

KX_EXPORT void FileReplicatorClose(FileReplicator *replicator)
{
    GuardVoid([&] { delete replicator; });
}

} // extern "C"
