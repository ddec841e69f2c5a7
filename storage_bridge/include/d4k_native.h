/* libd4k.native: C interface to the storage appliance's client library.
 *
 * Every function returns a signed 32-bit number unless it is declared void:
 * 0 for success, a positive D4K_ERROR_* status of the client library, or one
 * of the negative D4K_RETURN_* numbers. Out-parameters are meaningful only on
 * success. Inputs come first, then out-parameters, then the handle the call
 * acts on (a few opening calls name the device before the out-parameter).
 *
 * Handles are opaque. A child keeps a pointer to its parent (a file, snapshot
 * file, walker or change set to its device, a storage group or user to its
 * session, a replicator to its two files), so close handles in the reverse
 * order of opening. Every close function accepts NULL.
 *
 * Returned texts, text lists and records are allocated with the C allocator
 * and released by the caller with free(): a text list is an array of count + 1
 * pointers, the last NULL; free every text, then the array. A change list is
 * released with ChangeSetFreeChangesMemory() only.
 *
 * Records are little-endian with the layouts checked below; texts inside them
 * are NUL-terminated within their arrays.
 */
#ifndef D4K_NATIVE_H
#define D4K_NATIVE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- return numbers ------------------------------------------------------ */

#define D4K_RETURN_OK 0
#define D4K_RETURN_OTHER (-1)
#define D4K_RETURN_LIBRARY_NOT_LOADABLE (-3)
#define D4K_RETURN_BAD_ARGUMENT (-5)
#define D4K_RETURN_INVALID_OPERATION (-7)
#define D4K_RETURN_NOT_SUPPORTED (-9)

/* Positive returns: the client library's ErrorCode. */
enum {
    D4K_ERROR_Ok = 0, D4K_ERROR_NoMemory, D4K_ERROR_NotImplemented, D4K_ERROR_Access,
    D4K_ERROR_Argument, D4K_ERROR_Permission, D4K_ERROR_Generic, D4K_ERROR_NoSuchFile,
    D4K_ERROR_InProgress, D4K_ERROR_Busy, D4K_ERROR_NowUnavailable, D4K_ERROR_NotDirectory,
    D4K_ERROR_NoSpace, D4K_ERROR_NoData, D4K_ERROR_Exists, D4K_ERROR_ReadOnly,
    D4K_ERROR_IsDirectory, D4K_ERROR_FileNumber, D4K_ERROR_TooManyOpen, D4K_ERROR_PluginVersion,
    D4K_ERROR_ServerVersion, D4K_ERROR_NoSuchDevice, D4K_ERROR_BadFileHandle, D4K_ERROR_ErrorIO,
    D4K_ERROR_DirectoryNotEmpty, D4K_ERROR_DeviceIsDown, D4K_ERROR_BrokenPipe,
    D4K_ERROR_ConnectionRefused, D4K_ERROR_HostIsDown, D4K_ERROR_OperationTimedOut,
    D4K_ERROR_ConnectionResetByPeer, D4K_ERROR_ConnectionAborted, D4K_ERROR_HostUnreachable,
    D4K_ERROR_NetworkDown, D4K_ERROR_NetworkUnreachable, D4K_ERROR_ConnectionReset,
    D4K_ERROR_OperationCanceled, D4K_ERROR_OperationAborted, D4K_ERROR_NoBufferSpaceAvailable,
    D4K_ERROR_ServiceDown, D4K_ERROR_InvalidIp, D4K_ERROR_MaxConnectionLimitReached,
    D4K_ERROR_ScidNotSpecified, D4K_ERROR_FileIsInUse, D4K_ERROR_ExistDeletePending,
    D4K_ERROR_TooManyContainers, D4K_ERROR_ExistNonXQZContainer, D4K_ERROR_LoginFailed,
    D4K_ERROR_MAX
};

/* StorageGroupStartCleanerCommand commands. */
enum {
    D4K_CLEANER_START = 1,
    D4K_CLEANER_START_AUTO = 2,
    D4K_CLEANER_STOP = 3,
    D4K_CLEANER_DISABLE = 4
};

/* Types of the messages given to the log callback. */
enum {
    D4K_MESSAGE_INFO = 0,
    D4K_MESSAGE_WARNING = 2,
    D4K_MESSAGE_ERROR = 3,
    D4K_MESSAGE_SESSION = 5
};

/* The library compiles its definitions against the declarations below, with
 * its own types of these layouts in place of the handles, records and
 * callbacks. */
#ifndef D4K_NATIVE_OWN_TYPES

/* ---- handles ------------------------------------------------------------- */

typedef struct D4KApi D4KApi;
typedef struct D4KSession D4KSession;
typedef struct D4KUserManagement D4KUserManagement; /* owned by its session */
typedef struct D4KStorageGroup D4KStorageGroup;
typedef struct D4KDevice D4KDevice;
typedef struct D4KFile D4KFile;
typedef D4KFile D4KSnapshotFile; /* a snapshot file is usable wherever a file is */
typedef struct D4KDirWalker D4KDirWalker;
typedef struct D4KFileReplicator D4KFileReplicator;
typedef struct D4KChangeSet D4KChangeSet;

/* ---- records ------------------------------------------------------------- */

typedef struct VersionInfoInternal {
    char name[1024];
    char description[1024];
    uint8_t v1a, v1b; /* first version group */
    uint16_t v1c, v1d;
    uint8_t v2a, v2b; /* second version group */
    uint16_t v2c, v2d;
} VersionInfoInternal;

typedef struct ServiceStatusInternal {
    char text[256];
    int32_t status; /* 1, 2, or 0 for any other value of the library */
} ServiceStatusInternal;

typedef struct SessionStatusInternal {
    int32_t state; /* 1, 2, 3, or 0 for any other value of the library */
    ServiceStatusInternal status;
} SessionStatusInternal;

typedef struct CleanerRunStatsInternal {
    char startTime[64];
    char endTime[64];
    uint64_t FP, BP, BR, CT;
} CleanerRunStatsInternal;

typedef struct CleanerStatsInternal {
    CleanerRunStatsInternal first;
    CleanerRunStatsInternal second;
    uint64_t value64;
    int32_t values32[6];
} CleanerStatsInternal;

typedef struct DirEntryInternal {
    char name[1024];
    uint64_t value1;
    uint32_t kind; /* 0: a directory */
    uint32_t value2;
    uint64_t values[8];
} DirEntryInternal;

typedef struct StorageGroupConfiguration {
    char passphrase[256];
    uint32_t ET, CT, CRT, RP;
} StorageGroupConfiguration;

/* One change of a change set. */
typedef struct ChangePair {
    uint64_t offset;
    uint64_t length;
} ChangePair;

/* Records of the client library returned byte for byte (as void *): their sizes. */
#define D4K_SERVER_STATS_SIZE 16
#define D4K_STORAGE_GROUP_STATS_SIZE 104
#define D4K_DEVICE_ATTRIBUTES_SIZE 56
#define D4K_DEVICE_STATS_SIZE 160
#define D4K_DEDUPE_STATS_SIZE 56

/* Asynchronous status records, passed by value to the status callbacks. */
typedef struct StorageFlushStatus {
    int32_t code; /* D4K_ERROR_InProgress for a progress report */
    uint8_t rest[36];
} StorageFlushStatus;

typedef struct StorageRollbackStatus {
    int32_t code;
    uint8_t unused[20];
    uint64_t imageId;
    void *image;
    uint8_t rest[16];
} StorageRollbackStatus;

#endif /* D4K_NATIVE_OWN_TYPES */

#ifdef __cplusplus
#define D4K_LAYOUT_CHECK(cond, what) static_assert(cond, what)
#else
#define D4K_LAYOUT_CHECK(cond, what) _Static_assert(cond, what)
#endif
D4K_LAYOUT_CHECK(sizeof(VersionInfoInternal) == 2060 && offsetof(VersionInfoInternal, v1c) == 2050 &&
                 offsetof(VersionInfoInternal, v2a) == 2054 && offsetof(VersionInfoInternal, v2d) == 2058,
                 "VersionInfoInternal layout");
D4K_LAYOUT_CHECK(sizeof(ServiceStatusInternal) == 260, "ServiceStatusInternal layout");
D4K_LAYOUT_CHECK(sizeof(SessionStatusInternal) == 264 && offsetof(SessionStatusInternal, status) == 4,
                 "SessionStatusInternal layout");
D4K_LAYOUT_CHECK(sizeof(CleanerRunStatsInternal) == 160 && offsetof(CleanerRunStatsInternal, FP) == 128,
                 "CleanerRunStatsInternal layout");
D4K_LAYOUT_CHECK(sizeof(CleanerStatsInternal) == 352 && offsetof(CleanerStatsInternal, value64) == 320 &&
                 offsetof(CleanerStatsInternal, values32) == 328,
                 "CleanerStatsInternal layout");
D4K_LAYOUT_CHECK(sizeof(DirEntryInternal) == 1104 && offsetof(DirEntryInternal, kind) == 1032 &&
                 offsetof(DirEntryInternal, values) == 1040,
                 "DirEntryInternal layout");
D4K_LAYOUT_CHECK(sizeof(StorageGroupConfiguration) == 272 && offsetof(StorageGroupConfiguration, RP) == 268,
                 "StorageGroupConfiguration layout");
D4K_LAYOUT_CHECK(sizeof(ChangePair) == 16, "ChangePair layout");
D4K_LAYOUT_CHECK(sizeof(StorageFlushStatus) == 40, "StorageFlushStatus layout");
D4K_LAYOUT_CHECK(sizeof(StorageRollbackStatus) == 56 && offsetof(StorageRollbackStatus, imageId) == 24 &&
                 offsetof(StorageRollbackStatus, image) == 32,
                 "StorageRollbackStatus layout");
#undef D4K_LAYOUT_CHECK

/* ---- callbacks ----------------------------------------------------------- */
#ifndef D4K_NATIVE_OWN_TYPES

/* The text lives only during the call, which may come from any thread. */
typedef void (*D4KLogCallback)(const char *message, int32_t type);
/* One directory entry; the argument lives only during the call. */
typedef void (*ForEachFileCallback)(const char *name);
typedef void (*ForEachFileCallbackV2)(const DirEntryInternal *entry);
/* Called on the client library's threads; progress reports carry D4K_ERROR_InProgress. */
typedef void (*D4KFlushStatusCallback)(StorageFlushStatus status, void *context);
typedef void (*D4KRollbackStatusCallback)(StorageRollbackStatus status, void *context);
/* Handed to the client library unchanged: it calls it with its own expire status
 * record and the context, possibly after the call has returned. */
typedef void (*D4KExpireStatusCallback)(void);
/* A replication's end: bytes copied and the library's status. */
typedef void (*D4KReplicationDoneCallback)(uint64_t bytes, int32_t result);
#endif

/* ---- library and API ----------------------------------------------------- */

int32_t D4KInitLibrary(int32_t apiVersion, const char *libraryDirectory, D4KApi **api);
int32_t D4KInit(const char *libraryDirectory, D4KApi **api, const char *host, int32_t port, const char *user,
                const char *password);
int32_t D4KTerminateLibrary(D4KApi *api);
int32_t D4KTerminate(D4KApi *api);
int32_t D4KGetVersion(int32_t *version, D4KApi *api);
int32_t D4KConfigure(uint32_t setting32, uint64_t setting64, int32_t deduplicationMode, D4KApi *api);
int32_t D4KGetVersionInfo(const char *host, int32_t port, const char *user, const char *password,
                          VersionInfoInternal **info, D4KApi *api);
int32_t D4KGetPluginVersionInfo(VersionInfoInternal **info, D4KApi *api);
int32_t D4KGetServerStatus(const char *host, int32_t port, const char *user, const char *password,
                           ServiceStatusInternal **status, D4KApi *api);
int32_t D4KInitSession(const char *host, int32_t port, int32_t option1, int32_t option2, const char *user,
                       const char *password, D4KSession **session, D4KApi *api);
void RegisterLoggerCallback(D4KLogCallback callback);

/* ---- session and users --------------------------------------------------- */

int32_t SessionCreateStorageGroup(const char *name, const StorageGroupConfiguration *configuration,
                                  D4KStorageGroup **group, D4KSession *session);
int32_t SessionOpenStorageGroup(const char *name, D4KStorageGroup **group, D4KSession *session);
int32_t SessionGetStorageGroups(char ***list, int32_t *count, D4KSession *session);
int32_t SessionGetServerStats(void **stats, D4KSession *session);
int32_t SessionGetSessionStatus(SessionStatusInternal **status, D4KSession *session);
int32_t SessionOpenCurrentUser(D4KUserManagement **user, D4KSession *session);
void SessionClose(D4KSession *session);
int32_t UserManagementGetName(char **name, D4KUserManagement *user);
int32_t UserManagementAdd(const char *name, const char *password, D4KUserManagement *user);
int32_t UserManagementSetPassword(const char *password, D4KUserManagement *user);
int32_t UserManagementRemove(const char *name, D4KUserManagement *user);
int32_t UserManagementGetUsers(char ***list, int32_t *count, D4KUserManagement *user);

/* ---- storage groups ------------------------------------------------------ */

int32_t StorageGroupGetName(char **name, D4KStorageGroup *group);
int32_t StorageGroupGetConfig(StorageGroupConfiguration **configuration, D4KStorageGroup *group);
int32_t StorageGroupSetConfig(const StorageGroupConfiguration *configuration, D4KStorageGroup *group);
int32_t StorageGroupGetStats(void **stats, D4KStorageGroup *group);
int32_t StorageGroupOpenDevice(const char *name, D4KDevice **device, D4KStorageGroup *group);
int32_t StorageGroupAddDevice(const char *name, D4KDevice **device, D4KStorageGroup *group);
int32_t StorageGroupRemoveDevice(const char *name, D4KStorageGroup *group);
int32_t StorageGroupGetDevices(char ***list, int32_t *count, D4KStorageGroup *group);
int32_t StorageGroupDelete(D4KStorageGroup *group);
int32_t StorageGroupStartCleanerCommand(int32_t command, D4KStorageGroup *group);
int32_t StorageGroupGetCleanerStats(CleanerStatsInternal **stats, D4KStorageGroup *group);
void StorageGroupClose(D4KStorageGroup *group);

/* ---- devices and directories --------------------------------------------- */

int32_t DeviceGetName(char **name, D4KDevice *device);
int32_t DeviceMakeDirectory(const char *path, D4KDevice *device);
int32_t DeviceRemoveDirectory(const char *path, D4KDevice *device);
int32_t DeviceRemoveNonEmptyDirectory(const char *path, int32_t *count, D4KDevice *device);
int32_t DeviceForEachFileInDirectory(const char *path, ForEachFileCallback callback, D4KDevice *device);
int32_t DeviceForEachFileInDirectoryV2(const char *path, ForEachFileCallbackV2 callback, D4KDevice *device);
int32_t DeviceGetDirectoryEntries(const char *path, char ***list, int32_t *count, D4KDevice *device);
int32_t DeviceOpenDirWalker(const char *path, D4KDirWalker **walker, D4KDevice *device);
int32_t DeviceDirWalkerMoveNext(int32_t *hasCurrent, D4KDirWalker *walker);
int32_t DeviceDirWalkerGetCurrent(DirEntryInternal **entry, D4KDirWalker *walker);
void DeviceDirWalkerClose(D4KDirWalker *walker);
int32_t DeviceGetPathEntry(const char *path, DirEntryInternal **entry, D4KDevice *device);
int32_t DeviceOpenFile(const char *path, int32_t openMode, D4KFile **file, D4KDevice *device);
int32_t DeviceUnlink(const char *path, D4KDevice *device);
int32_t DeviceGetFileSize(const char *path, uint64_t *size, D4KDevice *device);
int32_t DeviceRenameFile(const char *oldPath, const char *newPath, D4KDevice *device);
int32_t DeviceIsAccessible(const char *path, int32_t accessModes, int32_t *accessible, D4KDevice *device);
int32_t DeviceGetLastError(char **text, D4KDevice *device);
int32_t DeviceGetAttributes(void **attributes, D4KDevice *device);
int32_t DeviceGetStats(void **stats, D4KDevice *device);
int32_t DevicePathToScid(const char *path, uint64_t *imageId, D4KDevice *device);
void DeviceClose(D4KDevice *device);

/* ---- files and images ---------------------------------------------------- */

int32_t FileRead(uint64_t offset, uint64_t length, void *buffer, uint64_t *count, D4KFile *file);
int32_t FileReadWithPriority(uint64_t offset, uint64_t length, void *buffer, uint64_t *count, int32_t readPriority,
                             int32_t readAheadConf, D4KFile *file);
int32_t FileWrite(uint64_t offset, uint64_t length, const void *buffer, uint64_t *count, D4KFile *file);
int32_t FileFlush(D4KFile *file);
int32_t FileTruncate(uint64_t size, D4KFile *file);
int32_t FileSize(uint64_t *size, D4KFile *file);
/* Releases the handle whatever the outcome. */
int32_t FileCloseAndReportDedupeStats(void **stats, D4KFile *file);
void FileClose(D4KFile *file);

int32_t SnapshotFileRead(uint64_t offset, uint64_t length, void *buffer, uint64_t *count,
                         D4KSnapshotFile *snapshotFile);
int32_t SnapshotFileReadWithPriority(uint64_t offset, uint64_t length, void *buffer, uint64_t *count,
                                     int32_t readPriority, int32_t readAheadConf, D4KSnapshotFile *snapshotFile);
int32_t SnapshotFileWrite(uint64_t offset, uint64_t length, const void *buffer, uint64_t *count,
                          D4KSnapshotFile *snapshotFile);
int32_t SnapshotFileFlush(D4KSnapshotFile *snapshotFile, D4KFlushStatusCallback callback, void *context);
int32_t SnapshotFileSize(uint64_t *size, D4KSnapshotFile *snapshotFile);
int32_t SnapshotFileGetScid(uint64_t *imageId, D4KSnapshotFile *snapshotFile);
int32_t SnapshotFileSetLinkage(uint64_t linkage1, uint64_t linkage2, uint64_t linkage3,
                               D4KSnapshotFile *snapshotFile);
int32_t SnapshotFileGetLinkage(uint64_t *linkage1, uint64_t *linkage2, uint64_t *linkage3, uint64_t *linkage4,
                               D4KSnapshotFile *snapshotFile);
void SnapshotFileClose(D4KSnapshotFile *snapshotFile);

/* volumeId: 16 bytes. */
int32_t DeviceOpenSnapshotFileByPath(const char *path, const uint8_t *volumeId, int32_t storageImageType,
                                     int32_t storageOpenMode, uint64_t openValue1, uint64_t openValue2,
                                     D4KDevice *device, D4KSnapshotFile **snapshotFile);
int32_t DeviceOpenSnapshotFileByScid(uint64_t imageId, const uint8_t *volumeId, int32_t storageImageType,
                                     int32_t storageOpenMode, uint64_t openValue1, uint64_t openValue2,
                                     D4KDevice *device, D4KSnapshotFile **snapshotFile);
int32_t DeviceCreateSnapshotFileAfterRollback(const uint8_t *volumeId, uint64_t imageId, const char *path,
                                              D4KRollbackStatusCallback callback, void *context,
                                              D4KDevice *device, D4KSnapshotFile **snapshotFile);
int32_t DeviceDeleteSnapshotFiles(const uint8_t *volumeId, uint64_t selector1, uint64_t selector2,
                                  D4KExpireStatusCallback callback, void *context, D4KDevice *device);
int32_t DeviceSetSnapshotLinkage(uint64_t imageId, const uint8_t *volumeId, uint64_t linkage1, uint64_t linkage2,
                                 uint64_t linkage3, D4KDevice *device);
int32_t DeviceGetSnapshotLinkage(uint64_t imageId, const uint8_t *volumeId, uint64_t *linkage1, uint64_t *linkage2,
                                 uint64_t *linkage3, uint64_t *linkage4, D4KDevice *device);

/* ---- change sets --------------------------------------------------------- */

int32_t DeviceOpenChangeSet(const uint8_t *volumeId, uint64_t startImage, uint64_t endImage,
                            int32_t storageChangeSetFlags, D4KDevice *device, D4KChangeSet **changeSet);
/* With no changes the count is 0 and *changes is left untouched. */
int32_t ChangeSetGetChanges(ChangePair **changes, int32_t *count, D4KChangeSet *changeSet);
void ChangeSetFreeChangesMemory(ChangePair *changes);
void ChangeSetClose(D4KChangeSet *changeSet);

/* ---- replication --------------------------------------------------------- */

/* The replicator keeps pointers to both files, which must outlive it. */
int32_t FileReplicatorStart(D4KFile *source, D4KFile *target, uint64_t range1, uint64_t range2, uint64_t range3,
                            D4KReplicationDoneCallback callback, void *ignored, D4KFileReplicator **replicator,
                            D4KApi *api);
int32_t FileReplicatorIncludeFile(D4KFile *source, D4KFile *target, uint64_t range1, uint64_t range2,
                                  uint64_t range3, D4KReplicationDoneCallback callback, void *ignored,
                                  D4KFileReplicator **replicator, D4KApi *api);
int32_t FileReplicatorGetState(int32_t *state, D4KFileReplicator *replicator);
int32_t FileReplicatorCopiedBytesCount(uint64_t *bytes, D4KFileReplicator *replicator);
int32_t FileReplicatorRequestStop(D4KFileReplicator *replicator);
void FileReplicatorClose(D4KFileReplicator *replicator);

#ifdef __cplusplus
}
#endif

#endif
