#pragma once
// The model behind the stand-in's handles: settings, knobs and the call log,
// the objects the handles point to, and the helpers every family of
// operations shares. One recursive lock (LOCK) guards all of it.
#include "dpsvlink.h"

#include <kx/io.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace dpsvlink {

// ---- settings, knobs and the call log ---------------------------------------

extern std::recursive_mutex gLock; // guards the whole model
extern std::string gRoot;
extern bool gInitialized;

struct FailRule {
    std::string op;
    int32_t status;
    unsigned skip;
    unsigned times;
};

struct Knobs {
    std::map<std::string, std::string> values;
    std::vector<FailRule> fails;
    long Int(const std::string &key, long def) const
    {
        auto it = values.find(key);
        return it == values.end() ? def : std::strtol(it->second.c_str(), nullptr, 0);
    }
    std::string Text(const std::string &key, const std::string &def) const
    {
        auto it = values.find(key);
        return it == values.end() ? def : it->second;
    }
};

Knobs ReadKnobs();
void LogCall(const std::string &op, const std::string &detail = "");
// Counts the call, logs it and answers the status a "fail" knob asks for (0 when none).
int32_t Enter(const char *op, const std::string &detail = "");
int32_t FromErrno(int e);

#define LOCK std::lock_guard<std::recursive_mutex> lock_(gLock)
#define ENTER(op, ...)                                                                             \
    do {                                                                                           \
        if (int32_t st_ = Enter(op, ##__VA_ARGS__))                                                \
            return st_;                                                                            \
    } while (0)

// ---- objects behind the handles --------------------------------------------

enum Kind { KSession = 1, KGroup, KDevice, KFile, KImage, KList, KWalk, KChangeSet, KRepl };

struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    Kind kind;
};

extern std::set<Object *> gObjects;

template <typename T> T *Track(T *o)
{
    gObjects.insert(o);
    return o;
}

template <typename T> T *Find(void *h, Kind k)
{
    auto *o = static_cast<Object *>(h);
    if (!o || !gObjects.count(o) || o->kind != k)
        return nullptr;
    return static_cast<T *>(o);
}

void Drop(Object *o);

struct SessionObj : Object {
    SessionObj() : Object(KSession) {}
    std::string user, host;
};

struct GroupObj : Object {
    GroupObj() : Object(KGroup) {}
    std::string name;
    bool cleanerRunning = false;
    unsigned cleanerRuns = 0;
};

struct DeviceObj : Object {
    DeviceObj() : Object(KDevice) {}
    std::string group, name;
    std::string lastError = "no error";
    std::string Dir() const { return gRoot + "/groups/" + group + "/devices/" + name; }
    std::string Tree() const { return Dir() + "/tree"; }
};

struct FileObj : Object {
    explicit FileObj(Kind k = KFile) : Object(k) {}
    int fd = -1;
    DeviceObj *device = nullptr;
    unsigned pendingCloses = 0;
    uint64_t bytesRead = 0, bytesWritten = 0;
    uint64_t imageId = 0;
    ~FileObj() override
    {
        if (fd >= 0)
            close(fd);
    }
};

struct ListObj : Object {
    ListObj() : Object(KList) {}
    std::vector<std::string> names;
    size_t next = 0;
};

struct WalkObj : Object {
    WalkObj() : Object(KWalk) {}
    std::vector<DirEntry> entries;
    size_t next = 0;
};

struct ChangeSetObj : Object {
    ChangeSetObj() : Object(KChangeSet) {}
    std::vector<ChangeEntry> changes;
    size_t next = 0;
    size_t batchSize = 2;
    std::vector<uint8_t> batch;
};

struct ReplObj : Object {
    ReplObj() : Object(KRepl) {}
    std::atomic<uint64_t> copied{0};
    std::atomic<bool> stop{false};
};

// Background work (replications, asynchronous statuses); joined before unloading.
void Spawn(std::function<void()> work);
// Ends the background work and frees every object and text: at terminate and unload.
void ReleaseAll();

// ---- model helpers ----------------------------------------------------------

bool SafeName(const char *name);
// A device path below the tree: leading slashes dropped, ".." refused.
bool TreePath(const DeviceObj *d, const char *path, std::string &out);
std::string RelPath(const char *path);
bool Mkdirs(const std::string &path);
std::vector<std::string> ListDir(const std::string &dir, bool dirsOnly);
int RemoveTree(const std::string &path);
std::string Hex(const uint8_t *v, size_t n);

// Snapshot images of a device: id, volume, path in the tree, linkage.
struct ImageRec {
    uint64_t id = 0;
    std::string volume; // hex
    std::string path;   // relative to the tree
    uint64_t link[3] = {0, 0, 0};
};

std::vector<ImageRec> LoadImages(const DeviceObj *d);
void SaveImages(const DeviceObj *d, const std::vector<ImageRec> &v);
uint64_t NextImageId(const DeviceObj *d);
ImageRec *FindImage(std::vector<ImageRec> &v, uint64_t id, const std::string *volume);
bool CheckLogin(const char *user, const char *password);
std::vector<std::pair<std::string, std::string>> LoadUsers();
void SaveUsers(const std::vector<std::pair<std::string, std::string>> &v);
std::string GroupDir(const std::string &name);
uint64_t TreeBytes(const std::string &dir, uint64_t &files);
// Texts handed out by pointer stay valid until the library is unloaded.
const char *KeepText(const std::string &s);

// ---- file handles and name lists, shared by the families --------------------

// Runs FN(object) under the lock for the handle H of kind K: kBadFileHandle
// when H is no such object.
template <typename T, typename Fn> int32_t With(void *h, Kind k, Fn fn)
{
    LOCK;
    T *o = Find<T>(h, k);
    if (!o)
        return kBadFileHandle;
    return fn(o);
}

// Frees the object of kind K behind the handle H that was opened on the device DEV.
template <typename T> int32_t DropOnDevice(void *dev, void *h, Kind k)
{
    LOCK;
    T *o = Find<T>(h, k);
    if (!o || !Find<DeviceObj>(dev, KDevice))
        return kBadFileHandle;
    Drop(o);
    return kOk;
}

enum PathRule { kAnyPath, kBelowRoot };

// Runs FN(device, PATH's place in its tree) under the lock: kBadFileHandle when
// DEV is no device, kArgument for a path that leaves the tree (or, with
// kBelowRoot, names the tree itself).
template <typename Fn> int32_t AtPath(void *dev, const char *path, PathRule rule, Fn fn)
{
    LOCK;
    auto *d = Find<DeviceObj>(dev, KDevice);
    std::string p;
    if (!d)
        return kBadFileHandle;
    if (!TreePath(d, path, p) || (rule == kBelowRoot && p == d->Tree()))
        return kArgument;
    return fn(d, p);
}

template <Kind K> FileObj *FileOf(void *dev, void *fh)
{
    auto *f = Find<FileObj>(fh, K);
    if (!f || f->device != Find<DeviceObj>(dev, KDevice))
        return nullptr;
    return f;
}

// As With, for the file handle FH of kind K opened on the device DEV.
template <Kind K, typename Fn> int32_t WithFile(void *dev, void *fh, Fn fn)
{
    LOCK;
    FileObj *f = FileOf<K>(dev, fh);
    if (!f)
        return kBadFileHandle;
    return fn(f);
}

template <Kind K> int32_t DoSize(const char *op, void *dev, void *fh, uint64_t *size)
{
    ENTER(op);
    return WithFile<K>(dev, fh, [&](FileObj *f) -> int32_t {
        struct stat st;
        if (fstat(f->fd, &st) != 0)
            return FromErrno(errno);
        *size = st.st_size;
        return kOk;
    });
}

// Moves the bytes outside the lock (MOVE(fd) returns the count or -1 with
// errno), then adds them to the handle's COUNTER if it is still open.
template <Kind K, class Move>
int32_t Transfer(const char *op, void *dev, void *fh, uint64_t off, uint64_t len, uint64_t *count,
                 uint64_t FileObj::*counter, Move move)
{
    ENTER(op, std::to_string(off) + " " + std::to_string(len));
    int fd;
    {
        LOCK;
        FileObj *f = FileOf<K>(dev, fh);
        if (!f)
            return kBadFileHandle;
        fd = f->fd;
    }
    ssize_t done = move(fd);
    if (done < 0)
        return FromErrno(errno);
    *count = static_cast<uint64_t>(done);
    LOCK;
    if (FileObj *f = FileOf<K>(dev, fh))
        f->*counter += static_cast<uint64_t>(done);
    return kOk;
}

template <Kind K> int32_t DoRead(const char *op, void *dev, void *fh, uint64_t off, uint64_t len, void *buf,
                                 uint64_t *count)
{
    return Transfer<K>(op, dev, fh, off, len, count, &FileObj::bytesRead,
                       [&](int fd) { return kx::pread_full(fd, buf, len, static_cast<off_t>(off)); });
}

template <Kind K> int32_t DoWrite(const char *op, void *dev, void *fh, uint64_t off, uint64_t len, const void *buf,
                                  uint64_t *count)
{
    return Transfer<K>(op, dev, fh, off, len, count, &FileObj::bytesWritten,
                       [&](int fd) { return kx::pwrite_full(fd, buf, len, static_cast<off_t>(off)); });
}


// A "close_pending" knob makes that many closes report "in progress" before one lands.
int32_t CloseFile(FileObj *f);
int32_t OpenNames(void **list, std::vector<std::string> names);
int32_t NextName(void *list, char *buf, size_t size);
int32_t CloseNames(void *list);

// ---- the table --------------------------------------------------------------

enum : size_t { kTableSize = 0x318 };
extern void *gTable[kTableSize / 8];

template <typename F> void Put(size_t offset, F fn) { gTable[offset / 8] = reinterpret_cast<void *>(fn); }

// Each family of operations enters its own into the table.
void PutFileOperations();
void PutReplicationOperations();
void PutSessionOperations();
void PutGroupOperations();
void PutImageOperations();

} // namespace dpsvlink
