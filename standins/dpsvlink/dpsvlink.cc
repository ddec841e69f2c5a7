// Stand-in for the appliance client library: the four entry points and the
// operations table over a small appliance model kept in a directory.
//
// Settings (environment of the process that loads it):
//   DPSVLINK_ROOT  directory holding the model (required)
// Control file ROOT/control, read on every call, one knob a line:
//   fail OP STATUS [skip=N] [times=M]  make operation OP answer STATUS
//   server_api N, max_api N            versions reported (default 3)
//   close_pending N                    closes answer InProgress N times first
//   flush_progress N, flush_final C    progress reports and final code of a flush
//   rollback_final C                   final code of a rollback
//   async_sync 1                       deliver asynchronous statuses before returning
//   repl_delay_ms N                    pause before a replication copies
//   repl_hold 1                        replications wait while this knob is set
//   repl_result C                      result reported by a replication
//   batch N, block N                   change set entries per batch, compared block size
//   server_status N, server_status_text T, session_state N
//   null_group_handle 1, null_last_error 1
//   changeset_null_batch 1             change set batches answer success without a batch
//   changeset_count N                  count written into each batch header
//   dirwalk_dots 1                     walks list "." and ".." first, as directories
// Every call is appended to ROOT/calls as "OP[ detail]".
#include "dpsvlink.h"

#include <kx/io.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#define DPSV_EXPORT extern "C" __attribute__((visibility("default")))

using namespace dpsvlink;

namespace {

// ---- settings, knobs and the call log ---------------------------------------

std::recursive_mutex gLock; // guards the whole model
// Set by dpsv_init from DPSVLINK_ROOT. While it is empty, ReadKnobs answers no knobs and LogCall
// writes nothing, so Enter works without a model directory.
std::string gRoot;
bool gInitialized = false;
// Calls per operation name since the control file last changed. Enter increments an entry and
// ReadKnobs clears the map, both under gLock.
std::map<std::string, unsigned> gCallCounts;

// Matches calls number skip+1 to skip+times of the operation; times = 0 leaves the upper end open.
// With skip=2 times=1 the third call fails and the fourth works again.
struct FailRule {
    std::string op;
    int32_t status;
    unsigned skip;
    unsigned times;
};

struct Knobs {
    std::map<std::string, std::string> values;
    std::vector<FailRule> fails;
    // Base 0 lets a knob be written in hex or octal: "0x10" is 16 and "010" is 8. A value that is
    // not a number counts as 0, not as DEF, which is used just for a missing key.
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

// Text of the control file as last read, kept to notice a change by comparing content. Writing the
// same text again does not restart the counts.
std::string gLastControl;

// Parses the control file afresh, so a test can change knobs while the library runs. A missing
// file reads as empty text and gives the defaults. Fail rules pile up in file order, while a
// repeated value knob keeps its last line. The result is a copy, which callers may carry into
// background work.
Knobs ReadKnobs()
{
    Knobs k;
    if (gRoot.empty())
        return k;
    std::string all;
    {
        std::ifstream in(gRoot + "/control");
        std::ostringstream ss;
        ss << in.rdbuf();
        all = ss.str();
    }
    {
        // "skip" and "times" count from the moment the control file last changed.
        std::lock_guard<std::recursive_mutex> lock(gLock);
        if (all != gLastControl) {
            gLastControl = all;
            gCallCounts.clear();
        }
    }
    std::istringstream in(all);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string key;
        if (!(ls >> key) || key[0] == '#')
            continue;
        if (key == "fail") {
            FailRule r{"", 0, 0, 0};
            ls >> r.op >> r.status;
            std::string opt;
            while (ls >> opt) {
                if (opt.rfind("skip=", 0) == 0)
                    r.skip = std::strtoul(opt.c_str() + 5, nullptr, 10);
                else if (opt.rfind("times=", 0) == 0)
                    r.times = std::strtoul(opt.c_str() + 6, nullptr, 10);
            }
            k.fails.push_back(r);
        } else {
            std::string rest;
            std::getline(ls, rest);
            // The value is the rest of the line without its leading spaces, so texts may contain
            // spaces: "server_status_text Service down" gives "Service down". A key alone gives an
            // empty text, which Int reads as 0.
            size_t b = rest.find_first_not_of(' ');
            k.values[key] = b == std::string::npos ? "" : rest.substr(b);
        }
    }
    return k;
}

// Opens and closes the log on each call, so another process can read the line as soon as the call
// returns. Used directly, it bypasses the call counts and fail rules that Enter applies.
void LogCall(const std::string &op, const std::string &detail = "")
{
    if (gRoot.empty())
        return;
    std::ofstream out(gRoot + "/calls", std::ios::app);
    out << op << (detail.empty() ? "" : " ") << detail << "\n";
}

// Counts the call, logs it and answers the status a "fail" knob asks for (0 when none).
int32_t Enter(const char *op, const std::string &detail = "")
{
    // Held until Enter returns and no longer, so an operation that needs the model locks again
    // with LOCK. The call is logged even when a fail rule then makes it fail.
    std::lock_guard<std::recursive_mutex> lock(gLock);
    LogCall(op, detail);
    // Must come before the increment: ReadKnobs clears the counts when the control file has
    // changed, so the present call becomes number 1 under the new rules.
    Knobs k = ReadKnobs();
    unsigned n = ++gCallCounts[op];
    // The first matching rule in file order decides, even one with status 0, which lets the
    // operation go on and hides later rules for the same name.
    for (const FailRule &r : k.fails)
        if (r.op == op && n > r.skip && (r.times == 0 || n <= r.skip + r.times))
            return r.status;
    return kOk;
}

int32_t FromErrno(int e)
{
    // Errors without a case of their own become kErrorIO. EBADF stands beside EROFS because
    // writing through a descriptor that was opened read-only fails with EBADF.
    switch (e) {
    case ENOENT: return kNoSuchFile;
    case EEXIST: return kExists;
    case ENOTDIR: return kNotDirectory;
    case EISDIR: return kIsDirectory;
    case ENOTEMPTY: return kDirectoryNotEmpty;
    case EACCES: case EPERM: return kAccess;
    case EROFS: case EBADF: return kReadOnly;
    case ENOMEM: return kNoMemory;
    case EINVAL: return kArgument;
    default: return kErrorIO;
    }
}

// ---- objects behind the handles --------------------------------------------

enum Kind { KSession = 1, KGroup, KDevice, KFile, KImage, KList, KWalk, KChangeSet, KRepl };

// Base of what a handle points to. Drop and ReleaseAll delete through this type, hence the virtual
// destructor. Derived types must keep Object as their first base, since Find casts the raw handle
// straight to Object.
struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    Kind kind;
};

// Registry and owner of the live handles: an object is in the set from Track until Drop or
// ReleaseAll deletes it.
std::set<Object *> gObjects;

template <typename T> T *Track(T *o)
{
    gObjects.insert(o);
    return o;
}

// Turns a caller's handle into an object, or into null when the handle is null, unknown or of
// another kind. The set is asked before kind is read, so a pointer that is not registered is not
// dereferenced. The result is good while the lock is kept; after that another thread may drop the
// object.
template <typename T> T *Find(void *h, Kind k)
{
    auto *o = static_cast<Object *>(h);
    if (!o || !gObjects.count(o) || o->kind != k)
        return nullptr;
    return static_cast<T *>(o);
}

// Erasing first makes a null or already dropped pointer a no-op instead of a double delete.
void Drop(Object *o)
{
    if (gObjects.erase(o))
        delete o;
}

struct SessionObj : Object {
    SessionObj() : Object(KSession) {}
    std::string user, host;
};

// The cleaner state belongs to the handle: two handles of one group count their runs apart, and
// closing a handle forgets them. The group itself lives in its directory under ROOT/groups.
struct GroupObj : Object {
    GroupObj() : Object(KGroup) {}
    std::string name;
    bool cleanerRunning = false;
    unsigned cleanerRuns = 0;
};

// Names the device instead of caching its content. The tree, the image list and the id counter
// below Dir() are read from disk when an operation needs them, so several handles of one device
// see the same model.
struct DeviceObj : Object {
    DeviceObj() : Object(KDevice) {}
    std::string group, name;
    std::string lastError = "no error";
    std::string Dir() const { return gRoot + "/groups/" + group + "/devices/" + name; }
    std::string Tree() const { return Dir() + "/tree"; }
};

// Serves files and images alike, told apart by kind. The device pointer is compared in FileOf and
// not dereferenced; it ties the file to the device handle it was opened through. The descriptor
// belongs to this object and is closed with it.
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

// OpOpenChangeSet fills the changes once and next walks over them. The batch buffer holds the
// bytes last handed out, so a pointer into it ends with the following get or with the close.
struct ChangeSetObj : Object {
    ChangeSetObj() : Object(KChangeSet) {}
    std::vector<ChangeEntry> changes;
    size_t next = 0;
    size_t batchSize = 2;
    std::vector<uint8_t> batch;
};

// Shared between the copying thread, which writes copied and polls stop, and the callers of
// DoStatus and DoStop. The atomics let the thread go on without gLock. No operation drops this
// object, so it lives until ReleaseAll.
struct ReplObj : Object {
    ReplObj() : Object(KRepl) {}
    std::atomic<uint64_t> copied{0};
    std::atomic<bool> stop{false};
};

// Background work (replications, asynchronous statuses); joined before unloading.
struct Worker {
    std::thread thread;
    // Shared by the thread and the list entry, because the entry moves when gWorkers grows or is
    // erased from, while the thread keeps using the flag.
    std::shared_ptr<std::atomic<bool>> done;
};
std::vector<Worker> gWorkers;

// Runs WORK on a new thread and lists it for JoinAll. The caller often holds gLock too, so the new
// thread may start and then wait at its first use of the lock until the operation returns.
void Spawn(std::function<void()> work)
{
    std::lock_guard<std::recursive_mutex> lock(gLock);
    // Reap finished workers so that long runs do not pile up threads.
    for (auto it = gWorkers.begin(); it != gWorkers.end();) {
        // The flag is the last thing a worker sets, so this join cannot wait for work that needs
        // gLock, which is held here.
        if (it->done->load()) {
            it->thread.join();
            it = gWorkers.erase(it);
        } else {
            ++it;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    gWorkers.push_back(Worker{std::thread([work = std::move(work), done] {
                                  work();
                                  done->store(true);
                              }),
                              done});
}

void JoinAll()
{
    // Callers must not hold gLock: workers take it in ReadKnobs and in callbacks that call
    // operations, and a join under it could wait for good. The list is therefore swapped out under
    // the lock and joined outside. The loop repeats because a worker may have spawned another one
    // through its callback before it ended.
    for (;;) {
        std::vector<Worker> workers;
        {
            std::lock_guard<std::recursive_mutex> lock(gLock);
            workers.swap(gWorkers);
        }
        if (workers.empty())
            return;
        for (auto &w : workers)
            w.thread.join();
    }
}

// ---- model helpers ----------------------------------------------------------

bool SafeName(const char *name)
{
    if (!name || !*name || std::strchr(name, '/') || !std::strcmp(name, ".") || !std::strcmp(name, ".."))
        return false;
    // A name of up to 255 bytes fits with its terminator into the 256-byte buffers used for the
    // group and device lists.
    return std::strlen(name) < 256;
}

// A device path below the tree: leading slashes dropped, ".." refused.
bool TreePath(const DeviceObj *d, const char *path, std::string &out)
{
    // Works on the text alone: "/a//./b" becomes Tree() + "/a/b", and "" or "/" gives the tree
    // itself. Callers that must not touch the root of the tree compare OUT with Tree(). On failure
    // OUT is left as it was.
    if (!path)
        return false;
    std::string p(path);
    std::stringstream ss(p);
    std::string part, norm;
    while (std::getline(ss, part, '/')) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
            return false;
        norm += "/" + part;
    }
    out = d->Tree() + norm;
    return true;
}

// Strips leading slashes but does not normalise the rest. Null becomes an empty text, so that
// ENTER can log a path before the operation has checked it.
std::string RelPath(const char *path)
{
    std::string p(path ? path : "");
    while (!p.empty() && p[0] == '/')
        p.erase(0, 1);
    return p;
}

// PATH must be absolute, since the parts are joined from "/" down: "/a/b" makes /a, then /a/b. A
// part that exists already is accepted, so the call may be repeated.
bool Mkdirs(const std::string &path)
{
    std::string cur;
    std::stringstream ss(path);
    std::string part;
    while (std::getline(ss, part, '/')) {
        if (part.empty())
            continue;
        cur += "/" + part;
        if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// Sorted, so lists and scans come in a fixed order whatever readdir yields. Names starting with a
// dot are left out, hidden files as well as "." and "..". A directory that cannot be opened gives
// an empty list, not an error.
std::vector<std::string> ListDir(const std::string &dir, bool dirsOnly)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            if (dirsOnly) {
                struct stat st;
                if (stat((dir + "/" + e->d_name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                    continue;
            }
            names.push_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// lstat keeps a symbolic link from being followed, so the link itself is unlinked. Children go
// first because rmdir wants an empty directory. Errors below are not passed up one by one; what is
// left behind makes the rmdir at the end fail.
int RemoveTree(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return -1;
    if (S_ISDIR(st.st_mode)) {
        for (const auto &n : ListDir(path, false))
            RemoveTree(path + "/" + n);
        if (DIR *d = opendir(path.c_str())) { // hidden files too
            while (dirent *e = readdir(d))
                if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                    RemoveTree(path + "/" + e->d_name);
            closedir(d);
        }
        return rmdir(path.c_str());
    }
    return unlink(path.c_str());
}

std::string Hex(const uint8_t *v, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[v[i] >> 4];
        s += digits[v[i] & 15];
    }
    return s;
}

// Snapshot images of a device: id, volume, path in the tree, linkage.
struct ImageRec {
    uint64_t id = 0;
    std::string volume; // hex
    std::string path;   // relative to the tree
    uint64_t link[3] = {0, 0, 0};
};

// One image a line: id, volume, three links, then the path up to the end of the line, so a path
// may contain spaces. Reading stops at the first line that does not parse, and a missing file
// gives no images.
std::vector<ImageRec> LoadImages(const DeviceObj *d)
{
    std::vector<ImageRec> v;
    std::ifstream in(d->Dir() + "/images");
    ImageRec r;
    while (in >> r.id >> r.volume >> r.link[0] >> r.link[1] >> r.link[2] && std::getline(in >> std::ws, r.path))
        v.push_back(r);
    return v;
}

void SaveImages(const DeviceObj *d, const std::vector<ImageRec> &v)
{
    // The list is written beside the real file and renamed over it, so a reader in another process
    // finds the old list or the new one, not half of one. The block closes the stream, and so
    // flushes it, before the rename.
    std::string tmp = d->Dir() + "/images.tmp";
    {
        std::ofstream out(tmp);
        for (const auto &r : v)
            out << r.id << " " << r.volume << " " << r.link[0] << " " << r.link[1] << " " << r.link[2] << " "
                << r.path << "\n";
    }
    rename(tmp.c_str(), (d->Dir() + "/images").c_str());
}

// Stores the following id before the image is recorded, so an id is not reused after its image has
// been expired. A missing file leaves id at its initial 1; text that is no number yields 0 and is
// turned into 1 as well.
uint64_t NextImageId(const DeviceObj *d)
{
    std::string p = d->Dir() + "/next_image_id";
    uint64_t id = 1;
    {
        std::ifstream in(p);
        in >> id;
        if (id == 0)
            id = 1;
    }
    std::ofstream(p) << id + 1;
    return id;
}

// A null VOLUME matches images of any volume. The result points into V and must not be used once V
// has grown.
ImageRec *FindImage(std::vector<ImageRec> &v, uint64_t id, const std::string *volume)
{
    for (auto &r : v)
        if (r.id == id && (!volume || r.volume == *volume))
            return &r;
    return nullptr;
}

bool CheckLogin(const char *user, const char *password)
{
    // Null credentials are refused before the file is looked at, so they cannot provision the
    // administrator. Each line is split at its first tab, so a password may contain tabs and a
    // user name may not.
    if (!user || !password)
        return false;
    std::string usersFile = gRoot + "/users";
    std::ifstream in(usersFile);
    if (!in) {
        // First login provisions the appliance's administrator.
        std::ofstream(usersFile) << user << "\t" << password << "\n";
        return true;
    }
    std::string line;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        if (tab != std::string::npos && line.substr(0, tab) == user && line.substr(tab + 1) == password)
            return true;
    }
    return false;
}

std::vector<std::pair<std::string, std::string>> LoadUsers()
{
    std::vector<std::pair<std::string, std::string>> v;
    std::ifstream in(gRoot + "/users");
    std::string line;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        if (tab != std::string::npos)
            v.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    return v;
}

// Rewrites the whole file. An empty list leaves an empty file, which still exists, so CheckLogin
// then refuses logins instead of provisioning again.
void SaveUsers(const std::vector<std::pair<std::string, std::string>> &v)
{
    std::ofstream out(gRoot + "/users");
    for (const auto &u : v)
        out << u.first << "\t" << u.second << "\n";
}

std::string GroupDir(const std::string &name) { return gRoot + "/groups/" + name; }

// Adds to FILES without resetting it, so the caller starts it at 0. Hidden entries are missing
// from both figures because ListDir skips them.
uint64_t TreeBytes(const std::string &dir, uint64_t &files)
{
    uint64_t total = 0;
    for (const auto &n : ListDir(dir, false)) {
        struct stat st;
        std::string p = dir + "/" + n;
        if (stat(p.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            total += TreeBytes(p, files);
        } else {
            total += st.st_size;
            ++files;
        }
    }
    return total;
}

// Texts handed out by pointer stay valid until the library is unloaded.
std::vector<std::unique_ptr<std::string>> gTexts;
// Each text has its own heap string, so growth of gTexts does not move characters already handed
// out. ReleaseAll clears the list, and that happens in dpsv_terminate too, so callers must not
// keep these pointers beyond it.
const char *KeepText(const std::string &s)
{
    gTexts.emplace_back(new std::string(s));
    return gTexts.back()->c_str();
}

// The mutex is recursive, so an operation that holds it may call helpers that lock again, such as
// ReadKnobs and Spawn.
#define LOCK std::lock_guard<std::recursive_mutex> lock_(gLock)
// Leaves the enclosing function with the forced status. It stands ahead of the handle and argument
// checks, so a fail rule wins over a bad handle. Enter's own lock is released again before LOCK is
// taken.
#define ENTER(op, ...)                                                                             \
    do {                                                                                           \
        if (int32_t st_ = Enter(op, ##__VA_ARGS__))                                                \
            return st_;                                                                            \
    } while (0)

// ---- operations -------------------------------------------------------------

int32_t OpConfig(const ConfigRecord *c)
{
    // The values just go to the call log, in this order; nothing in the model changes.
    ENTER("config", c ? std::to_string(c->setting32) + " " + std::to_string(c->setting64) + " " +
                            std::to_string(c->dedupMode)
                      : "null");
    return c ? kOk : kArgument;
}

int32_t OpGetDeviceAttributes(void *dev, void *rec)
{
    ENTER("getattr_device");
    LOCK;
    auto *d = Find<DeviceObj>(dev, KDevice);
    if (!d)
        return kBadFileHandle;
    uint64_t files = 0;
    uint64_t bytes = TreeBytes(d->Tree(), files);
    // REC must have room for 7 x 8 = 56 bytes. The file count is filled in by the TreeBytes call,
    // which therefore has to come first.
    uint64_t v[7] = {bytes, files, (uint64_t)LoadImages(d).size(), 4096, 0, 0, 0};
    std::memcpy(rec, v, 56);
    return kOk;
}

int32_t OpMakeDir(void *dev, const char *path)
{
    ENTER("makedir", RelPath(path));
    LOCK;
    auto *d = Find<DeviceObj>(dev, KDevice);
    std::string p;
    if (!d)
        return kBadFileHandle;
    if (!TreePath(d, path, p))
        return kArgument;
    return mkdir(p.c_str(), 0755) == 0 ? kOk : FromErrno(errno);
}

int32_t OpRemoveDir(void *dev, const char *path)
{
    ENTER("rmdir", RelPath(path));
    LOCK;
    auto *d = Find<DeviceObj>(dev, KDevice);
    std::string p;
    if (!d)
        return kBadFileHandle;
    // The root is refused as an argument: rmdir would otherwise take away the tree of an empty
    // device.
    if (!TreePath(d, path, p) || p == d->Tree())
        return kArgument;
    return rmdir(p.c_str()) == 0 ? kOk : FromErrno(errno);
}

int32_t OpAccess(void *dev, const char *path, int32_t modes)
{
    ENTER("access", RelPath(path));
    LOCK;
    auto *d = Find<DeviceObj>(dev, KDevice);
    std::string p;
    if (!d)
        return kBadFileHandle;
    if (!TreePath(d, path, p))
        return kArgument;
    // Keeps the R_OK, W_OK and X_OK bits (4, 2 and 1). With none of them set the call tests for
    // existence.
    return access(p.c_str(), modes & 7) == 0 ? kOk : FromErrno(errno);
}

// DIR must lie at or below the device's tree, because the path to look up among the images is cut
// out by length: Tree() + "/a" and "x" give "a/x". False means that the entry could not be
// examined, for instance because it has vanished.
bool MakeEntry(const std::string &dir, const std::string &name, const DeviceObj *d, DirEntry &e)
{
    struct stat st;
    if (stat((dir + "/" + name).c_str(), &st) != 0)
        return false;
    std::memset(&e, 0, sizeof e);
    std::snprintf(e.name, sizeof e.name, "%s", name.c_str());
    e.size = st.st_size;
    // Kinds are 0 for a directory, 1 for a file and 2 for an entry with an image record, whose id
    // goes to values[2].
    e.kind = S_ISDIR(st.st_mode) ? 0 : 1;
    e.mode = st.st_mode;
    e.values[0] = st.st_mtime;
    e.values[1] = st.st_ino;
    std::string rel = (dir + "/" + name).substr(d->Tree().size() + 1);
    for (const auto &r : LoadImages(d))
        if (r.path == rel) {
            e.kind = 2;
            e.values[2] = r.id;
        }
    return true;
}

int32_t Entries(void *dev, const char *path, std::vector<DirEntry> &out)
{
    auto *d = Find<DeviceObj>(dev, KDevice);
    std::string p;
    if (!d)
        return kBadFileHandle;
    if (!TreePath(d, path, p))
        return kArgument;
    struct stat st;
    if (stat(p.c_str(), &st) != 0)
        return FromErrno(errno);
    if (!S_ISDIR(st.st_mode))
        return kNotDirectory;
    // An entry that disappears between the listing and its stat is left out without an error.
    for (const auto &n : ListDir(p, false)) {
        DirEntry e;
        if (MakeEntry(p, n, d, e))
            out.push_back(e);
    }
    return kOk;
}

// Scans fail after the entries a "fail ... skip=N" lets through: the knob counts entries.
// The caller's callback runs outside the lock.
template <typename Each> int32_t ScanEntries(void *dev, const char *path, Each each)
{
    // Filled under the lock; the loop then works on these copies, so a callback may add or remove
    // files without disturbing the scan. With "fail dirscan_entry 5 skip=2" and fresh counts, the
    // callback sees two entries and the scan then answers 5.
    std::vector<DirEntry> entries;
    {
        LOCK;
        if (int32_t st = Entries(dev, path, entries))
            return st;
    }
    for (const auto &e : entries) {
        if (int32_t st = Enter("dirscan_entry"))
            return st;
        each(e);
    }
    return kOk;
}

// The name points into the scan's own copy and ends with the scan, so a callback that needs it
// later must copy it.
int32_t OpDirScan(void *dev, const char *path, void (*cb)(const char *, void *), void *ctx)
{
    ENTER("dirscan", RelPath(path));
    return ScanEntries(dev, path, [&](const DirEntry &e) { cb(e.name, ctx); });
}

int32_t OpStartDirwalkPlus(void *dev, void **walk, const char *path)
{
    ENTER("dirwalk_start_plus", RelPath(path));
    LOCK;
    // Held by unique_ptr until Track takes over, so the early return for a bad path frees it.
    auto w = std::make_unique<WalkObj>();
    if (int32_t st = Entries(dev, path, w->entries))
        return st;
    if (ReadKnobs().Int("dirwalk_dots", 0)) {
        // Inserted at the front one after the other, so the reversed order here puts "." before
        // "..". The zeroed record has kind 0, a directory.
        for (const char *dot : {"..", "."}) {
            DirEntry e;
            std::memset(&e, 0, sizeof e);
            std::snprintf(e.name, sizeof e.name, "%s", dot);
            w->entries.insert(w->entries.begin(), e);
        }
    }
    *walk = Track(w.release());
    return kOk;
}

int32_t OpGetDirwalkNextPlus(void *dev, void *walk, DirEntry **entry)
{
    ENTER("dirwalk_get_next_plus");
    LOCK;
    auto *w = Find<WalkObj>(walk, KWalk);
    if (!w || !Find<DeviceObj>(dev, KDevice))
        return kBadFileHandle;
    // The end of a walk is kNoSuchFile, where the name lists answer kNoData. The entry handed out
    // otherwise is a new copy that belongs to the caller: it outlives the walk and is freed
    // through OpDirwalkFreeEntryPlus.
    if (w->next >= w->entries.size())
        return kNoSuchFile;
    *entry = new DirEntry(w->entries[w->next++]);
    return kOk;
}

int32_t OpEndDirwalkPlus(void *dev, void *walk)
{
    ENTER("dirwalk_end_plus");
    LOCK;
    auto *w = Find<WalkObj>(walk, KWalk);
    if (!w || !Find<DeviceObj>(dev, KDevice))
        return kBadFileHandle;
    Drop(w);
    return kOk;
}

int32_t OpDirscanAllPlus(void *dev, const char *path, void (*cb)(const DirEntry *, void *), void *ctx)
{
    ENTER("dirscan_all_plus", RelPath(path));
    return ScanEntries(dev, path, [&](const DirEntry &e) { cb(&e, ctx); });
}

int32_t OpDirwalkFreeEntryPlus(DirEntry *e)
{
    // The status is ignored, so the entry is freed and kOk answered even under a fail rule.
    Enter("dirwalk_free_entry_plus");
    delete e;
    return kOk;
}

const char *OpGetLastError(void *dev)
{
    Enter("get_last_error");
    LOCK;
    auto *d = Find<DeviceObj>(dev, KDevice);
    if (!d || ReadKnobs().Int("null_last_error", 0))
        return nullptr;
    // The text changes when OpOpen fails, and a later success does not reset it. The caller gets a
    // copy, which a further failure leaves alone.
    return KeepText(d->lastError);
}

int32_t OpOpen(void *dev, const char *path, int32_t mode, void **fh)
{
    ENTER("open", RelPath(path) + " " + std::to_string(mode));
    LOCK;
    auto *d = Find<DeviceObj>(dev, KDevice);
    std::string p;
    if (!d)
        return kBadFileHandle;
    if (!TreePath(d, path, p) || p == d->Tree())
        return kArgument;
    // kOpenCreate keeps the content of an existing file, kOpenCreateTruncate empties it. A mode
    // outside the four is refused before open can create anything.
    int flags = O_RDONLY;
    if (mode == kOpenReadWrite)
        flags = O_RDWR;
    else if (mode == kOpenCreate)
        flags = O_RDWR | O_CREAT;
    else if (mode == kOpenCreateTruncate)
        flags = O_RDWR | O_CREAT | O_TRUNC;
    else if (mode != kOpenRead)
        return kArgument;
    int fd = open(p.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) {
        d->lastError = "open " + RelPath(path) + ": " + std::strerror(errno);
        return FromErrno(errno);
    }
    auto *f = Track(new FileObj);
    f->fd = fd;
    f->device = d;
    // Read once per open: changing the knob afterwards does not affect handles already given out.
    f->pendingCloses = ReadKnobs().Int("close_pending", 0);
    *fh = f;
    return kOk;
}

template <Kind K> FileObj *FileOf(void *dev, void *fh)
{
    // K keeps files and images apart, though both are FileObj. A file is accepted through the
    // device handle it was opened with and not through another handle of the same device. A dead
    // DEV gives null, which matches no file.
    auto *f = Find<FileObj>(fh, K);
    if (!f || f->device != Find<DeviceObj>(dev, KDevice))
        return nullptr;
    return f;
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
    // Looked up afresh, because another thread may have closed the handle and deleted its object
    // while the lock was free. The byte count has been stored by then, so the caller gets it
    // either way.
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

int32_t OpRead(void *dev, void *fh, uint64_t off, uint64_t len, void *buf, uint64_t *count)
{
    return DoRead<KFile>("read", dev, fh, off, len, buf, count);
}

int32_t OpWrite(void *dev, void *fh, uint64_t off, uint64_t len, const void *buf, uint64_t *count)
{
    return DoWrite<KFile>("write", dev, fh, off, len, buf, count);
}

int32_t OpFlush(void *dev, void *fh)
{
    ENTER("flush");
    LOCK;
    FileObj *f = FileOf<KFile>(dev, fh);
    if (!f)
        return kBadFileHandle;
    return fsync(f->fd) == 0 ? kOk : FromErrno(errno);
}

int32_t OpTruncate(void *dev, void *fh, uint64_t size)
{
    ENTER("truncate", std::to_string(size));
    LOCK;
    FileObj *f = FileOf<KFile>(dev, fh);
    if (!f)
        f = FileOf<KImage>(dev, fh); // images are files to this operation as well
    if (!f)
        return kBadFileHandle;
    return ftruncate(f->fd, size) == 0 ? kOk : FromErrno(errno);
}

// A "close_pending" knob makes that many closes report "in progress" before one lands.
int32_t CloseFile(FileObj *f)
{
    // With close_pending 2 the first two closes answer kInProgress and leave the handle usable.
    // The third drops it, and the destructor closes the descriptor.
    if (f->pendingCloses > 0) {
        --f->pendingCloses;
        return kInProgress;
    }
    Drop(f);
    return kOk;
}

int32_t OpClose(void *dev, void *fh)
{
    ENTER("close");
    LOCK;
    FileObj *f = FileOf<KFile>(dev, fh);
    if (!f)
        return kBadFileHandle;
    return CloseFile(f);
}

int32_t OpGetFileSizeByPath(void *dev, const char *path, uint64_t *size)
{
    ENTER("filesize_by_path", RelPath(path));
    LOCK;
    auto *d = Find<DeviceObj>(dev, KDevice);
    std::string p;
    if (!d)
        return kBadFileHandle;
    if (!TreePath(d, path, p))
        return kArgument;
    struct stat st;
    if (stat(p.c_str(), &st) != 0)
        return FromErrno(errno);
    *size = st.st_size;
    return kOk;
}

template <Kind K> int32_t DoSize(const char *op, void *dev, void *fh, uint64_t *size)
{
    ENTER(op);
    LOCK;
    FileObj *f = FileOf<K>(dev, fh);
    if (!f)
        return kBadFileHandle;
    struct stat st;
    if (fstat(f->fd, &st) != 0)
        return FromErrno(errno);
    *size = st.st_size;
    return kOk;
}

int32_t OpGetFileSize(void *dev, void *fh, uint64_t *size)
{
    // Images are files to this operation as well.
    if (Find<FileObj>(fh, KImage))
        return DoSize<KImage>("filesize", dev, fh, size);
    return DoSize<KFile>("filesize", dev, fh, size);
}

int32_t OpRename(void *dev, const char *from, const char *to)
{
    ENTER("rename", RelPath(from) + " " + RelPath(to));
    LOCK;
    auto *d = Find<DeviceObj>(dev, KDevice);
    std::string a, b;
    if (!d)
        return kBadFileHandle;
    if (!TreePath(d, from, a) || !TreePath(d, to, b))
        return kArgument;
    return rename(a.c_str(), b.c_str()) == 0 ? kOk : FromErrno(errno);
}

int32_t OpUnlink(void *dev, const char *path)
{
    ENTER("Unlink", RelPath(path));
    LOCK;
    auto *d = Find<DeviceObj>(dev, KDevice);
    std::string p;
    if (!d)
        return kBadFileHandle;
    if (!TreePath(d, path, p))
        return kArgument;
    if (unlink(p.c_str()) != 0)
        return FromErrno(errno);
    // An image whose file is unlinked loses its record as well, so its id can no longer be opened.
    auto images = LoadImages(d);
    std::string rel = RelPath(path);
    images.erase(std::remove_if(images.begin(), images.end(), [&](const ImageRec &r) { return r.path == rel; }),
                 images.end());
    SaveImages(d, images);
    return kOk;
}

// Copies RANGE from one descriptor to another on a thread of the library, then calls back.
int32_t StartCopy(const char *op, FileObj *s, FileObj *t, const RangeRecord *range,
                  void (*cb)(void *, uint64_t, int32_t), void *ctx, void **repl)
{
    if (!range)
        return kArgument;
    // The copy works on duplicated descriptors, so the caller may close both files while it runs.
    // Duplicates share the file offset with the originals, so the thread must keep to pread and
    // pwrite, which take offsets of their own.
    int sfd = dup(s->fd), tfd = dup(t->fd);
    if (sfd < 0 || tfd < 0) {
        if (sfd >= 0) close(sfd);
        if (tfd >= 0) close(tfd);
        return kErrorIO;
    }
    // Delay and forced result are fixed here, when the copy starts, while repl_hold is polled by
    // the thread itself.
    Knobs k = ReadKnobs();
    long delay = k.Int("repl_delay_ms", 50);
    int32_t forced = static_cast<int32_t>(k.Int("repl_result", 0));
    // The handle reaches the caller's variable before the thread is started, so it is in place
    // when the callback runs.
    auto *r = Track(new ReplObj);
    *repl = r;
    RangeRecord rg = *range;
    // A plain log line without counting: a fail rule has to name the operation that the caller
    // passed to ENTER, not this one.
    LogCall(op, std::to_string(rg.sourceOffset) + " " + std::to_string(rg.targetOffset) + " " +
                    std::to_string(rg.length) + (cb ? " callback" : " nocallback"));
    // The thread does not hold gLock, so the callback may call operations. The pointer r stays
    // valid because no operation drops a ReplObj and ReleaseAll joins the workers before it
    // deletes.
    Spawn([r, sfd, tfd, rg, delay, forced, cb, ctx] {
        // The delay comes first, then the hold, which gives up after 60000 rounds of 2 ms, at
        // least two minutes. Neither looks at the stop flag; a stop set meanwhile takes effect
        // before the first chunk.
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        // Held replications wait until the knob goes away, so tests order events without timing.
        for (int i = 0; i < 60000 && ReadKnobs().Int("repl_hold", 0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        int32_t result = kOk;
        std::vector<char> buf(64 * 1024);
        uint64_t done = 0;
        while (done < rg.length) {
            if (r->stop) {
                result = kOperationCanceled;
                break;
            }
            // Chunks are at most 64 KiB, so a length of 150000 goes as 65536, 65536 and 18928. The
            // stop flag is checked between chunks.
            size_t n = std::min<uint64_t>(buf.size(), rg.length - done);
            ssize_t got = pread(sfd, buf.data(), n, rg.sourceOffset + done);
            // Reaching the end of the source early is no error: the result stays kOk and the
            // callback's byte count is smaller than the length asked for.
            if (got <= 0) {
                if (got < 0)
                    result = kErrorIO;
                break;
            }
            if (pwrite(tfd, buf.data(), got, rg.targetOffset + done) != got) {
                result = kErrorIO;
                break;
            }
            done += got;
            r->copied = done;
        }
        close(sfd);
        close(tfd);
        // A forced result replaces whatever happened, a cancel included, while the byte count
        // still tells what was really copied.
        if (forced)
            result = forced;
        if (cb)
            cb(ctx, done, result);
    });
    return kOk;
}

int32_t OpStartReplication(void *sdev, void *sfh, void *tdev, void *tfh, const RangeRecord *range,
                           void (*cb)(void *, uint64_t, int32_t), void *ctx, void **repl)
{
    ENTER("repl_start");
    LOCK;
    // Both handles must be plain files; FileOf<KFile> refuses an image. Source and target may
    // belong to different devices.
    FileObj *s = FileOf<KFile>(sdev, sfh), *t = FileOf<KFile>(tdev, tfh);
    if (!s || !t || !repl)
        return kBadFileHandle;
    return StartCopy("repl_copy", s, t, range, cb, ctx, repl);
}

// Sets a flag and returns without waiting; a copy with bytes left ends before its next chunk and
// its callback gets kOperationCanceled. The file handles are checked for null alone, so a stop
// still works after the files were closed. Stopping a finished copy succeeds and changes nothing.
int32_t DoStop(const char *op, void *sdev, void *sfh, void *tdev, void *tfh, void *repl)
{
    ENTER(op);
    LOCK;
    auto *r = Find<ReplObj>(repl, KRepl);
    if (!r || !Find<DeviceObj>(sdev, KDevice) || !Find<DeviceObj>(tdev, KDevice) || !sfh || !tfh)
        return kBadFileHandle;
    r->stop = true;
    return kOk;
}

// The count moves up a chunk at a time. It stays readable after the copy has ended, since the
// replication handle is not dropped.
int32_t DoStatus(const char *op, void *sdev, void *sfh, void *tdev, void *tfh, void *repl, uint64_t *bytes)
{
    ENTER(op);
    LOCK;
    auto *r = Find<ReplObj>(repl, KRepl);
    if (!r || !Find<DeviceObj>(sdev, KDevice) || !Find<DeviceObj>(tdev, KDevice) || !sfh || !tfh)
        return kBadFileHandle;
    *bytes = r->copied;
    return kOk;
}

int32_t OpStopReplication(void *a, void *b, void *c, void *d, void *r) { return DoStop("repl_stop", a, b, c, d, r); }
int32_t OpGetReplicationStatus(void *a, void *b, void *c, void *d, void *r, uint64_t *n)
{
    return DoStatus("repl_status", a, b, c, d, r, n);
}

int32_t OpGetPluginInfo(PluginRecord *rec)
{
    ENTER("GetPluginInfo");
    rec->name = "dpsvlink model client";
    rec->v1a = 3;
    rec->v1b = 2;
    rec->v1c = 1;
    rec->v1d = 77;
    return kOk;
}

int32_t OpGetInfo(const char *host, int32_t port, const char *user, const char *password, InfoRecord *rec)
{
    ENTER("GetInfo", std::string(host ? host : "") + ":" + std::to_string(port));
    LOCK;
    // No session is needed: the credentials are checked here, and on a fresh model this call
    // provisions the administrator.
    if (!CheckLogin(user, password))
        return kLoginFailed;
    rec->name = KeepText(ReadKnobs().Text("info_name", "dpsvlink model appliance"));
    rec->v1a = 9; rec->v1b = 8; rec->v1c = 700; rec->v1d = 6000;
    rec->v2a = 5; rec->v2b = 4; rec->v2c = 300; rec->v2d = 2000;
    std::snprintf(rec->description, sizeof rec->description, "%s", ReadKnobs().Text("description",
                  "model appliance serving " + gRoot).c_str());
    return kOk;
}

// Reports the traffic of this handle and closes it at once, without regard to close_pending. After
// writing 8192 bytes and reading none, the record starts with 8192, 0, 4096, 1. The seven words
// need 56 bytes at STATS.
int32_t OpCloseReportStats(void *dev, void *fh, void *stats)
{
    ENTER("close_report_stats");
    LOCK;
    FileObj *f = FileOf<KFile>(dev, fh);
    if (!f)
        return kBadFileHandle;
    uint64_t v[7] = {f->bytesWritten, f->bytesRead, f->bytesWritten / 2, 1, 0, 0, 0};
    std::memcpy(stats, v, 56);
    Drop(f);
    return kOk;
}

int32_t OpGetServerStatus(const char *host, int32_t port, const char *user, const char *password,
                          ServerStatusRecord *rec)
{
    ENTER("GetServerStatus", std::string(host ? host : "") + ":" + std::to_string(port));
    LOCK;
    if (!CheckLogin(user, password))
        return kLoginFailed;
    Knobs k = ReadKnobs();
    rec->status = static_cast<int32_t>(k.Int("server_status", 1));
    rec->text = KeepText(k.Text("server_status_text", "Service is running"));
    return kOk;
}

int32_t OpSetupSession(const char *host, int32_t port, int32_t o1, int32_t o2, const char *user,
                       const char *password, const char *app, int32_t v8, void *reserved, void **session)
{
    // The password is the one input left out of the log line.
    ENTER("setup_session", std::string(host ? host : "") + ":" + std::to_string(port) + " " + std::to_string(o1) +
                               " " + std::to_string(o2) + " " + (user ? user : "") + " " + (app ? app : "") +
                               " " + std::to_string(v8) + (reserved ? " reserved" : " null"));
    LOCK;
    if (!CheckLogin(user, password))
        return kLoginFailed;
    auto *s = Track(new SessionObj);
    // CheckLogin has refused a null user, so this needs no test, unlike the host. The name is kept
    // for OpSetUserPassword and for the status text.
    s->user = user;
    s->host = host ? host : "";
    *session = s;
    return kOk;
}

int32_t OpCloseSession(void *session)
{
    ENTER("close_session");
    LOCK;
    auto *s = Find<SessionObj>(session, KSession);
    if (!s)
        return kBadFileHandle;
    // Ends the session handle alone. Groups and devices opened under it keep working, as they hold
    // names and no reference to the session.
    Drop(s);
    return kOk;
}

int32_t OpGetStatsServer(void *session, void *rec)
{
    ENTER("get_stats_server");
    LOCK;
    if (!Find<SessionObj>(session, KSession))
        return kBadFileHandle;
    // REC takes two words, 16 bytes: the number of groups, then the number of users.
    uint64_t v[2] = {(uint64_t)ListDir(gRoot + "/groups", true).size(), (uint64_t)LoadUsers().size()};
    std::memcpy(rec, v, 16);
    return kOk;
}

int32_t OpAddUser(void *session, const char *user, const char *password)
{
    ENTER("add_user", user ? user : "");
    LOCK;
    if (!Find<SessionObj>(session, KSession))
        return kBadFileHandle;
    // Tab and newline are the separators of the users file: a tab in the name or a newline in
    // either field would break up the record. A tab in the password is allowed, since lines are
    // split at the first one.
    if (!user || !*user || std::strchr(user, '\t') || std::strchr(user, '\n') || !password ||
        std::strchr(password, '\n'))
        return kArgument;
    auto users = LoadUsers();
    for (const auto &u : users)
        if (u.first == user)
            return kExists;
    users.emplace_back(user, password);
    SaveUsers(users);
    return kOk;
}

int32_t OpDeleteUser(void *session, const char *user)
{
    ENTER("delete_user", user ? user : "");
    LOCK;
    if (!Find<SessionObj>(session, KSession))
        return kBadFileHandle;
    auto users = LoadUsers();
    // A null user matches nobody and ends as kNoSuchFile.
    auto it = std::find_if(users.begin(), users.end(), [&](const auto &u) { return user && u.first == user; });
    if (it == users.end())
        return kNoSuchFile;
    users.erase(it);
    SaveUsers(users);
    return kOk;
}

// Changes the password of the user the session logged in as. If that user has been deleted
// meanwhile, the answer is kNoSuchFile although the session handle is still valid.
int32_t OpSetUserPassword(void *session, const char *password)
{
    ENTER("set_user_password");
    LOCK;
    auto *s = Find<SessionObj>(session, KSession);
    if (!s)
        return kBadFileHandle;
    if (!password || std::strchr(password, '\n'))
        return kArgument;
    auto users = LoadUsers();
    for (auto &u : users)
        if (u.first == s->user) {
            u.second = password;
            SaveUsers(users);
            return kOk;
        }
    return kNoSuchFile;
}

// The names are a snapshot taken at open, so later additions and removals do not show in an open
// list. User, group and device lists share this object and the helpers below.
int32_t OpenNames(void **list, std::vector<std::string> names)
{
    auto *l = Track(new ListObj);
    l->names = std::move(names);
    *list = l;
    return kOk;
}

int32_t NextName(void *list, char *buf, size_t size)
{
    LOCK;
    auto *l = Find<ListObj>(list, KList);
    if (!l)
        return kBadFileHandle;
    if (l->next >= l->names.size())
        return kNoData;
    // A name is cut to SIZE - 1 characters and the list moves on regardless: with SIZE 4, "admin"
    // comes out as "adm" and is not offered again.
    std::snprintf(buf, size, "%s", l->names[l->next++].c_str());
    return kOk;
}

int32_t CloseNames(void *list)
{
    LOCK;
    auto *l = Find<ListObj>(list, KList);
    if (!l)
        return kBadFileHandle;
    Drop(l);
    return kOk;
}

int32_t OpOpenUserList(void *session, void **list)
{
    ENTER("open_user_list");
    LOCK;
    if (!Find<SessionObj>(session, KSession))
        return kBadFileHandle;
    std::vector<std::string> names;
    for (const auto &u : LoadUsers())
        names.push_back(u.first);
    return OpenNames(list, names);
}

int32_t OpCloseUserList(void *list)
{
    ENTER("close_user_list");
    return CloseNames(list);
}

int32_t OpGetNextUserList(void *list, char *buf, uint32_t size)
{
    ENTER("get_next_user_list", std::to_string(size));
    return NextName(list, buf, size);
}

int32_t OpOpenStorageGroupList(void *session, void **list)
{
    ENTER("open_storage_group_list");
    LOCK;
    if (!Find<SessionObj>(session, KSession))
        return kBadFileHandle;
    return OpenNames(list, ListDir(gRoot + "/groups", true));
}

int32_t OpCloseStorageGroupList(void *list)
{
    ENTER("close_storage_group_list");
    return CloseNames(list);
}

int32_t OpGetNextStorageGroupList(void *list, char *buf)
{
    ENTER("get_next_storage_group_list");
    // The caller passes no size here, so BUF must hold 256 bytes.
    return NextName(list, buf, 256);
}

// The struct is stored as its raw bytes, so it must stay trivially copyable. A file shorter than
// GroupConfig, or none at all, answers false. Changing the struct's layout means that configs
// written before no longer match.
bool ReadConfig(const std::string &group, GroupConfig &c)
{
    std::ifstream in(GroupDir(group) + "/config", std::ios::binary);
    return in.read(reinterpret_cast<char *>(&c), sizeof c).good();
}

void WriteConfig(const std::string &group, const GroupConfig &c)
{
    std::ofstream(GroupDir(group) + "/config", std::ios::binary).write(reinterpret_cast<const char *>(&c), sizeof c);
}

// A "null_group_handle" knob reports success and leaves *GROUP as it was.
int32_t GroupHandle(const char *name, void **group)
{
    if (ReadKnobs().Int("null_group_handle", 0))
        return kOk;
    auto *g = Track(new GroupObj);
    g->name = name;
    *group = g;
    return kOk;
}

int32_t OpAddStorageGroup(void *session, const char *name, const GroupConfig *cfg, void **group)
{
    ENTER("add_storage_group", name ? name : "");
    LOCK;
    if (!Find<SessionObj>(session, KSession))
        return kBadFileHandle;
    if (!SafeName(name) || !cfg)
        return kArgument;
    std::string dir = GroupDir(name);
    // mkdir doubles as the test for an existing group: EEXIST becomes kExists. The parent
    // directory comes from dpsv_init. With null_group_handle set the group is still created on
    // disk.
    if (mkdir(dir.c_str(), 0755) != 0)
        return FromErrno(errno);
    mkdir((dir + "/devices").c_str(), 0755);
    WriteConfig(name, *cfg);
    return GroupHandle(name, group);
}

int32_t OpOpenStorageGroup(void *session, const char *name, void **group)
{
    ENTER("open_storage_group", name ? name : "");
    LOCK;
    if (!Find<SessionObj>(session, KSession))
        return kBadFileHandle;
    if (!SafeName(name))
        return kArgument;
    struct stat st;
    if (stat(GroupDir(name).c_str(), &st) != 0)
        return kNoSuchFile;
    return GroupHandle(name, group);
}

int32_t OpCloseStorageGroup(void *group)
{
    ENTER("close_storage_group");
    LOCK;
    auto *g = Find<GroupObj>(group, KGroup);
    if (!g)
        return kBadFileHandle;
    Drop(g);
    return kOk;
}

int32_t OpUpdateStorageGroup(void *group, const GroupConfig *cfg)
{
    ENTER("update_storage_group");
    LOCK;
    auto *g = Find<GroupObj>(group, KGroup);
    if (!g)
        return kBadFileHandle;
    WriteConfig(g->name, *cfg);
    return kOk;
}

int32_t OpGetStorageGroupConfig(void *group, GroupConfig *cfg)
{
    ENTER("get_storage_group_config");
    LOCK;
    auto *g = Find<GroupObj>(group, KGroup);
    if (!g)
        return kBadFileHandle;
    return ReadConfig(g->name, *cfg) ? kOk : kErrorIO;
}

int32_t OpRemoveStorageGroup(void *session, const char *name)
{
    ENTER("remove_storage_group", name ? name : "");
    LOCK;
    if (!Find<SessionObj>(session, KSession))
        return kBadFileHandle;
    if (!SafeName(name))
        return kArgument;
    // A missing group gets past this test, because ListDir answers an empty list, and then fails
    // in RemoveTree as kNoSuchFile.
    if (!ListDir(GroupDir(name) + "/devices", true).empty())
        return kDirectoryNotEmpty;
    return RemoveTree(GroupDir(name)) == 0 ? kOk : kNoSuchFile;
}

int32_t OpGetStatsStorageGroup(void *group, void *rec)
{
    ENTER("get_stats_storage_group");
    LOCK;
    auto *g = Find<GroupObj>(group, KGroup);
    if (!g)
        return kBadFileHandle;
    uint64_t files = 0;
    // 13 x 8 = 104 bytes, which REC must have room for; words not set below stay 0.
    uint64_t v[13] = {};
    v[0] = ListDir(GroupDir(g->name) + "/devices", true).size();
    // Covers everything listed under devices, so image lists and id counters count along with the
    // trees, whereas OpGetStatsDevice looks at the tree alone. The file count is complete after
    // this call and not before.
    v[1] = TreeBytes(GroupDir(g->name) + "/devices", files);
    v[2] = files;
    v[12] = 0x5354415453475250ull; // trailing marker: the record is passed through whole
    std::memcpy(rec, v, 104);
    return kOk;
}

int32_t OpOpenDeviceList(void *group, void **list)
{
    ENTER("open_device_list");
    LOCK;
    auto *g = Find<GroupObj>(group, KGroup);
    if (!g)
        return kBadFileHandle;
    auto names = ListDir(GroupDir(g->name) + "/devices", true);
    // A group without devices answers kNoData at open and leaves no list to close. The user and
    // group lists open even when empty and answer kNoData on the first next.
    if (names.empty())
        return kNoData;
    return OpenNames(list, names);
}

int32_t OpCloseDeviceList(void *list)
{
    ENTER("close_device_list");
    return CloseNames(list);
}

int32_t OpGetNextDeviceList(void *list, char *buf)
{
    ENTER("get_next_device_list");
    return NextName(list, buf, 256);
}

// Shared by add and open. CREATE makes the directory and its tree and answers kExists if the
// device is there; a plain open answers kNoSuchDevice if it is not. Each success makes a new
// object, so opening a device twice gives two handles, and files stay bound to the one they were
// opened through.
int32_t OpenDev(void *group, const char *name, void **dev, bool create)
{
    LOCK;
    auto *g = Find<GroupObj>(group, KGroup);
    if (!g)
        return kBadFileHandle;
    if (!SafeName(name))
        return kArgument;
    std::string dir = GroupDir(g->name) + "/devices/" + name;
    if (create) {
        if (mkdir(dir.c_str(), 0755) != 0)
            return FromErrno(errno);
        mkdir((dir + "/tree").c_str(), 0755);
    } else {
        struct stat st;
        if (stat(dir.c_str(), &st) != 0)
            return kNoSuchDevice;
    }
    auto *d = Track(new DeviceObj);
    d->group = g->name;
    d->name = name;
    *dev = d;
    return kOk;
}

int32_t OpAddDevice(void *group, const char *name, void **dev)
{
    ENTER("add_device", name ? name : "");
    return OpenDev(group, name, dev, true);
}

int32_t OpOpenDevice(void *group, const char *name, void **dev)
{
    ENTER("open_device", name ? name : "");
    return OpenDev(group, name, dev, false);
}

int32_t OpCloseDevice(void *dev)
{
    ENTER("close_device");
    LOCK;
    auto *d = Find<DeviceObj>(dev, KDevice);
    if (!d)
        return kBadFileHandle;
    // Files still open through this device stay registered until ReleaseAll, but their operations
    // need the device handle as well, so they have to be closed first.
    Drop(d);
    return kOk;
}

int32_t OpRemoveDevice(void *group, const char *name)
{
    ENTER("remove_device", name ? name : "");
    LOCK;
    auto *g = Find<GroupObj>(group, KGroup);
    if (!g)
        return kBadFileHandle;
    if (!SafeName(name))
        return kArgument;
    // Handles open on the device are not looked for: they stay registered and find the directory
    // gone. A failure of RemoveTree is reported as kNoSuchDevice whatever its cause.
    return RemoveTree(GroupDir(g->name) + "/devices/" + name) == 0 ? kOk : kNoSuchDevice;
}

int32_t OpGetStatsDevice(void *dev, void *rec)
{
    ENTER("get_stats_device");
    LOCK;
    auto *d = Find<DeviceObj>(dev, KDevice);
    if (!d)
        return kBadFileHandle;
    uint64_t files = 0;
    // 20 x 8 = 160 bytes, which REC must have room for; words not set below stay 0.
    uint64_t v[20] = {};
    v[0] = TreeBytes(d->Tree(), files);
    v[1] = files;
    v[2] = LoadImages(d).size();
    v[19] = 0x5354415453444556ull;
    std::memcpy(rec, v, 160);
    return kOk;
}

// Action 0 stops; 1 and 2 both start and count a run, and differ just in the logged name. The
// state is a flag and a counter in the handle, and nothing in the model is cleaned.
int32_t Cleaner(const char *op, void *group, int action)
{
    ENTER(op);
    LOCK;
    auto *g = Find<GroupObj>(group, KGroup);
    if (!g)
        return kBadFileHandle;
    if (action == 0) {
        g->cleanerRunning = false;
    } else {
        g->cleanerRunning = true;
        ++g->cleanerRuns;
    }
    return kOk;
}

int32_t OpStartCleaner(void *g) { return Cleaner("start_cleaner", g, 1); }
int32_t OpStopCleaner(void *g) { return Cleaner("stop_cleaner", g, 0); }
int32_t OpStartAutoCleaner(void *g) { return Cleaner("start_auto_cleaner", g, 2); }

int32_t OpGetCleanerStats(void *group, CleanerRun *runs)
{
    ENTER("get_stats_cleaner");
    LOCK;
    auto *g = Find<GroupObj>(group, KGroup);
    if (!g)
        return kBadFileHandle;
    // RUNS must point to two records. Both are made up from this handle's state: after three
    // starts the value built from cleanerRuns is 30 in the first and 31 in the second.
    for (int i = 0; i < 2; ++i) {
        CleanerRun &r = runs[i];
        std::memset(&r, 0, sizeof r);
        r.FP = 100 + i;
        r.BP = 200 + i;
        r.BR = 300 + i;
        r.CT = g->cleanerRuns * 10 + i;
        std::snprintf(r.startTime, sizeof r.startTime, "run %d start", i);
        std::snprintf(r.endTime, sizeof r.endTime, "%s", g->cleanerRunning ? "running" : "run end");
    }
    return kOk;
}

int32_t OpGetPathAttributes(void *dev, const char *path, DirEntry *e)
{
    ENTER("get_attrib", RelPath(path));
    LOCK;
    auto *d = Find<DeviceObj>(dev, KDevice);
    std::string p;
    if (!d)
        return kBadFileHandle;
    if (!TreePath(d, path, p))
        return kArgument;
    // The root is answered here with a zeroed record. MakeEntry cuts the relative path at
    // Tree().size() + 1, which lies beyond the end of the root's own path, so substr would throw.
    if (p == d->Tree()) {
        std::memset(e, 0, sizeof *e);
        return kOk;
    }
    size_t slash = p.rfind('/');
    if (!MakeEntry(p.substr(0, slash), p.substr(slash + 1), d, *e))
        return kNoSuchFile;
    return kOk;
}

int32_t OpIncludeFile(void *sdev, void *sfh, void *tfh, const RangeRecord *range,
                      void (*cb)(void *, uint64_t, int32_t), void *ctx, void **repl)
{
    ENTER("include_file", cb ? (ctx ? "callback" : "callback nullctx") : (ctx ? "nocallback ctx" : "nocallback"));
    LOCK;
    FileObj *s = FileOf<KFile>(sdev, sfh);
    // The call names no device for the target, so a live file handle is accepted whichever device
    // it was opened through.
    FileObj *t = Find<FileObj>(tfh, KFile);
    if (!s || !t || !repl)
        return kBadFileHandle;
    return StartCopy("include_copy", s, t, range, cb, ctx, repl);
}

int32_t OpIncludeFileCancel(void *a, void *b, void *c, void *d, void *r)
{
    return DoStop("include_file_cancel", a, b, c, d, r);
}

int32_t OpIncludeFileStatus(void *a, void *b, void *c, void *d, void *r, uint64_t *n)
{
    return DoStatus("include_file_status", a, b, c, d, r, n);
}

int32_t OpReadWithPriority(void *dev, int32_t prio, int32_t ra, void *fh, uint64_t off, uint64_t len, void *buf,
                           uint64_t *count)
{
    // Both values just go to the log, as a line of their own ahead of the read's. That line is
    // written even when a fail rule then stops the read.
    LogCall("priority", std::to_string(prio) + " " + std::to_string(ra));
    return DoRead<KFile>("read_with_priority", dev, fh, off, len, buf, count);
}

// ---- images -----------------------------------------------------------------

FileObj *OpenImageFile(DeviceObj *d, const ImageRec &r, bool writable, int32_t &st)
{
    // There is no O_CREAT, so an image whose file has gone missing gives null and an error in ST.
    int fd = open((d->Tree() + "/" + r.path).c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) {
        st = FromErrno(errno);
        return nullptr;
    }
    auto *f = Track(new FileObj(KImage));
    f->fd = fd;
    f->device = d;
    f->imageId = r.id;
    f->pendingCloses = ReadKnobs().Int("close_pending", 0);
    st = kOk;
    return f;
}

// Records a new image of VOLUME at REL (below the tree) and opens it writable.
FileObj *AddImageFile(DeviceObj *d, std::vector<ImageRec> &images, const std::string &volume, const std::string &rel,
                      int32_t &st)
{
    // The file must exist already, since OpenImageFile does not create it. The push_back may move
    // the records, so pointers from FindImage into IMAGES must not be used after this call. The
    // links of the new record start at 0.
    ImageRec r;
    r.id = NextImageId(d);
    r.volume = volume;
    r.path = rel;
    images.push_back(r);
    SaveImages(d, images);
    return OpenImageFile(d, r, true, st);
}

int32_t OpOpenImage(void *dev, const uint8_t *vol, uint64_t id, const char *path, int32_t mode, int32_t type,
                    uint64_t ov1, int32_t ov2, uint64_t *outId, void **image)
{
    ENTER("image_open", "id=" + std::to_string(id) + " path=" + (path ? RelPath(path) : "null") + " mode=" +
                            std::to_string(mode) + " type=" + std::to_string(type) + " ov1=" + std::to_string(ov1) +
                            " ov2=" + std::to_string(ov2));
    LOCK;
    auto *d = Find<DeviceObj>(dev, KDevice);
    if (!d)
        return kBadFileHandle;
    if (!vol || !outId || !image)
        return kArgument;
    std::string volume = Hex(vol, 16);
    auto images = LoadImages(d);
    // Matters when opening by id; a created image is writable in any case.
    bool writable = (mode & (kImageCreate | kImageWritableA | kImageWritableB)) != 0;
    if (mode & kImageCreate) {
        std::string p;
        if (!path || !TreePath(d, path, p) || p == d->Tree())
            return kArgument;
        std::string rel = p.substr(d->Tree().size() + 1);
        size_t slash = p.rfind('/');
        Mkdirs(p.substr(0, slash));
        // Makes or empties the file at the path. The descriptor is closed at once because
        // AddImageFile opens the file again for the handle.
        int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return FromErrno(errno);
        close(fd);
        // Older records of the same path go, since their content has just been truncated. Without
        // this, two ids would lead to one file.
        images.erase(std::remove_if(images.begin(), images.end(), [&](const ImageRec &r) { return r.path == rel; }),
                     images.end());
        int32_t st;
        FileObj *f = AddImageFile(d, images, volume, rel, st);
        if (!f)
            return st;
        *outId = f->imageId;
        *image = f;
        return kOk;
    }
    // Opening by id does not look at PATH; id and volume must both match.
    ImageRec *r = FindImage(images, id, &volume);
    if (!r)
        return kNoSuchFile;
    int32_t st;
    FileObj *f = OpenImageFile(d, *r, writable, st);
    if (!f)
        return st;
    // Opened by id: the id stays the caller's.
    *outId = 0;
    *image = f;
    return kOk;
}

int32_t OpCloseImage(void *dev, void *image, void *result)
{
    ENTER("image_close");
    LOCK;
    FileObj *f = FileOf<KImage>(dev, image);
    if (!f)
        return kBadFileHandle;
    // Fills the 56 bytes with a fixed pattern instead of figures, even when the close then answers
    // kInProgress.
    if (result)
        std::memset(result, 0xAB, 56);
    return CloseFile(f);
}

int32_t OpReadImage(void *dev, void *img, uint64_t off, uint64_t len, void *buf, uint64_t *count)
{
    return DoRead<KImage>("storage_read", dev, img, off, len, buf, count);
}

int32_t OpReadImageWithPriority(void *dev, int32_t prio, int32_t ra, void *img, uint64_t off, uint64_t len,
                                void *buf, uint64_t *count)
{
    LogCall("priority", std::to_string(prio) + " " + std::to_string(ra));
    return DoRead<KImage>("storage_read_priority", dev, img, off, len, buf, count);
}

int32_t OpWriteImage(void *dev, void *img, uint64_t off, uint64_t len, const void *buf, uint64_t *count)
{
    return DoWrite<KImage>("storage_write", dev, img, off, len, buf, count);
}

// Runs WORK now or on a library thread, as the "async_sync" knob says.
void Deliver(std::function<void()> work)
{
    // With the knob set, WORK runs on the caller's thread before the operation returns, under the
    // gLock it holds. The mutex is recursive, so the callback may still call operations, but it
    // must not wait for another thread that needs the lock.
    if (ReadKnobs().Int("async_sync", 0))
        work();
    else
        Spawn(std::move(work));
}

int32_t OpFlushImage(void *dev, void *img, void (*cb)(FlushStatus, void *), void *ctx)
{
    ENTER("storage_flush", cb ? "callback" : "nocallback");
    LOCK;
    FileObj *f = FileOf<KImage>(dev, img);
    if (!f)
        return kBadFileHandle;
    // A failed fsync is returned directly and no callback follows.
    if (fsync(f->fd) != 0)
        return FromErrno(errno);
    if (!cb)
        return kOk;
    Knobs k = ReadKnobs();
    long reports = k.Int("flush_progress", 2);
    int32_t final = static_cast<int32_t>(k.Int("flush_final", 0));
    // Copied out because the image may be closed, and its object deleted, before the callbacks
    // run.
    uint64_t id = f->imageId;
    Deliver([=] {
        // With flush_progress 2 the callback runs three times: in progress with 0 of 2, in
        // progress with 1 of 2, then the final code with 2 of 2. With 0 it gets the final code
        // alone.
        for (long i = 0; i <= reports; ++i) {
            FlushStatus s;
            std::memset(&s, 0, sizeof s);
            s.code = i < reports ? kInProgress : final;
            s.imageId = id;
            s.done = i;
            s.total = reports;
            if (i < reports && !k.Int("async_sync", 0))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            cb(s, ctx);
        }
    });
    return kOk;
}

int32_t OpExpireImage(void *dev, const ExpireRequest *req, void (*cb)(ExpireStatus, void *), void *ctx)
{
    ENTER("storage_expire", req ? std::to_string(req->selector1) + " " + std::to_string(req->selector2) : "null");
    LOCK;
    auto *d = Find<DeviceObj>(dev, KDevice);
    if (!d)
        return kBadFileHandle;
    if (!req)
        return kArgument;
    // Selectors: the first and last image id to expire; a last id of 0 means no upper bound.
    std::string volume = Hex(req->volumeId, 16);
    auto images = LoadImages(d);
    uint64_t removed = 0;
    std::vector<ImageRec> kept;
    for (const auto &r : images) {
        // With images 1 to 5 of this volume, selectors 2 and 3 remove images 2 and 3, while
        // selectors 2 and 0 remove 2 to 5. Images of other volumes are kept.
        if (r.volume == volume && r.id >= req->selector1 && (req->selector2 == 0 || r.id <= req->selector2)) {
            // The result is ignored, so a record whose file is already gone is still removed and
            // counted. Handles open on the file can go on reading, as unlink does not end open
            // descriptors.
            unlink((d->Tree() + "/" + r.path).c_str());
            ++removed;
        } else {
            kept.push_back(r);
        }
    }
    SaveImages(d, kept);
    if (cb) {
        ExpireStatus s{kOk, 0, removed, req->selector1, req->selector2};
        Deliver([=] { cb(s, ctx); });
    }
    return kOk;
}

int32_t OpRollbackToImage(void *dev, const uint8_t *vol, uint64_t id, const char *path, RollbackStatus *status,
                          void (*cb)(RollbackStatus, void *), void *ctx)
{
    ENTER("storage_rollback", "id=" + std::to_string(id) + " path=" + (path ? RelPath(path) : "null") +
                                  (cb ? " callback" : " nocallback"));
    LOCK;
    auto *d = Find<DeviceObj>(dev, KDevice);
    if (!d)
        return kBadFileHandle;
    if (!vol || !status)
        return kArgument;
    std::string volume = Hex(vol, 16);
    auto images = LoadImages(d);
    ImageRec *src = FindImage(images, id, &volume);
    std::string p;
    if (!path || !TreePath(d, path, p) || p == d->Tree())
        return kArgument;
    // From here on a missing source or a forced code is reported in this record, not in the return
    // value: the call itself answers kOk and makes no image.
    RollbackStatus result;
    std::memset(&result, 0, sizeof result);
    result.sourceImageId = id;
    int32_t final = static_cast<int32_t>(ReadKnobs().Int("rollback_final", 0));
    if (!src) {
        result.code = kNoSuchFile;
    } else if (final) {
        result.code = final;
    } else {
        // The new image starts as a copy of the old one.
        std::ifstream in(d->Tree() + "/" + src->path, std::ios::binary);
        Mkdirs(p.substr(0, p.rfind('/')));
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
        out.close();
        int32_t st;
        // The source record must not be used after this call, which may move the records it points
        // into.
        FileObj *f = AddImageFile(d, images, volume, p.substr(d->Tree().size() + 1), st);
        if (!f)
            return st;
        result.imageId = f->imageId;
        result.image = f;
    }
    // Without a callback the outcome goes to STATUS. With one, STATUS is left untouched, though it
    // must not be null.
    if (!cb) {
        *status = result;
        return kOk;
    }
    Deliver([=] {
        // A copy of the outcome, so the progress report already carries the new image's id and
        // handle. A failed rollback also sends this report before the one with its error code.
        RollbackStatus progress = result;
        progress.code = kInProgress;
        progress.progress = 50;
        cb(progress, ctx);
        RollbackStatus done = result;
        done.progress = 100;
        cb(done, ctx);
    });
    return kOk;
}

int32_t OpOpenChangeSet(void *dev, const ChangeSetRequest *req, void **cs)
{
    ENTER("changeset_open", req ? std::to_string(req->startImage) + " " + std::to_string(req->endImage) + " " +
                                      std::to_string(req->flags)
                                : "null");
    LOCK;
    auto *d = Find<DeviceObj>(dev, KDevice);
    if (!d)
        return kBadFileHandle;
    if (!req || !cs)
        return kArgument;
    std::string volume = Hex(req->volumeId, 16);
    auto images = LoadImages(d);
    ImageRec *end = FindImage(images, req->endImage, &volume);
    // A start image of 0 means that there is none: the content of the end image then counts as
    // changed from its first byte to its last.
    ImageRec *start = req->startImage ? FindImage(images, req->startImage, &volume) : nullptr;
    if (!end || (req->startImage && !start))
        return kNoSuchFile;
    Knobs k = ReadKnobs();
    uint64_t block = std::max<long>(1, k.Int("block", 4096));
    std::ifstream a, b(d->Tree() + "/" + end->path, std::ios::binary);
    if (start)
        a.open(d->Tree() + "/" + start->path, std::ios::binary);
    auto cso = std::make_unique<ChangeSetObj>();
    // The floor of 1 keeps OpGetChangeSet moving: a batch of no entries would leave next where it
    // is, and the caller would not reach kNoData.
    cso->batchSize = std::max<long>(1, k.Int("batch", 2));
    std::vector<char> ba(block), bb(block);
    uint64_t off = 0, index = 0;
    // The whole comparison is done here under the lock, so later writes to the images do not alter
    // an open change set.
    for (;;) {
        std::fill(ba.begin(), ba.end(), 0);
        std::fill(bb.begin(), bb.end(), 0);
        size_t na = 0;
        if (start) {
            a.read(ba.data(), block);
            na = a.gcount();
        }
        b.read(bb.data(), block);
        size_t nb = b.gcount();
        if (na == 0 && nb == 0)
            break;
        size_t n = std::max(na, nb);
        // Blocks of different length differ, which covers the part by which one image is longer
        // than the other.
        if (na != nb || std::memcmp(ba.data(), bb.data(), n) != 0) {
            // A changed block that follows directly on the last entry extends it. With 4096-byte
            // blocks 0, 1 and 3 changed, the list is offset 0 length 8192 and offset 12288 length
            // 4096. The index counts entries, not blocks.
            if (!cso->changes.empty() && cso->changes.back().offset + cso->changes.back().length == off)
                cso->changes.back().length += n;
            else
                cso->changes.push_back(ChangeEntry{index++, off, n});
        }
        off += n;
        // A short block means that both images have ended, since n is the longer of the two reads.
        if (n < block)
            break;
    }
    *cs = Track(cso.release());
    return kOk;
}

int32_t OpCloseChangeSet(void *dev, void *cs)
{
    ENTER("changeset_close");
    LOCK;
    auto *c = Find<ChangeSetObj>(cs, KChangeSet);
    if (!c || !Find<DeviceObj>(dev, KDevice))
        return kBadFileHandle;
    Drop(c);
    return kOk;
}

int32_t OpGetChangeSet(void *dev, void *cs, const void **batch)
{
    ENTER("changeset_get");
    LOCK;
    auto *c = Find<ChangeSetObj>(cs, KChangeSet);
    if (!c || !Find<DeviceObj>(dev, KDevice) || !batch)
        return kBadFileHandle;
    Knobs k = ReadKnobs();
    // This answers ahead of the end test and does not advance, so a caller that loops on success
    // gets null batches for as long as the knob is set.
    if (k.Int("changeset_null_batch", 0)) {
        *batch = nullptr;
        return kOk;
    }
    if (c->next >= c->changes.size())
        return kNoData;
    // Five changes with a batch size of 2 come as 2, 2 and 1 entries, then kNoData.
    size_t n = std::min(c->batchSize, c->changes.size() - c->next);
    // The layout is an 8-byte count followed by the entries. The buffer is reused, so the pointer
    // from the previous get must not be used any more.
    c->batch.assign(8 + n * sizeof(ChangeEntry), 0);
    // The knob changes the count in the header alone; the n entries that follow stay the same.
    uint64_t count = static_cast<uint64_t>(k.Int("changeset_count", static_cast<long>(n)));
    std::memcpy(c->batch.data(), &count, 8);
    std::memcpy(c->batch.data() + 8, &c->changes[c->next], n * sizeof(ChangeEntry));
    c->next += n;
    *batch = c->batch.data();
    return kOk;
}

int32_t OpPathToSID(void *dev, const uint8_t *vol, const char *path, uint64_t *id)
{
    ENTER("path_to_sid", std::string(vol ? "vol " : "novol ") + RelPath(path));
    LOCK;
    auto *d = Find<DeviceObj>(dev, KDevice);
    if (!d)
        return kBadFileHandle;
    std::string p;
    if (!TreePath(d, path, p) || p == d->Tree())
        return kArgument;
    std::string rel = p.substr(d->Tree().size() + 1);
    // Without a volume the first record with this path is taken, whichever volume it belongs to.
    std::string volume = vol ? Hex(vol, 16) : "";
    for (const auto &r : LoadImages(d))
        if (r.path == rel && (!vol || r.volume == volume)) {
            *id = r.id;
            return kOk;
        }
    return kNoSuchFile;
}

int32_t OpSetLinkage(void *dev, const uint8_t *vol, uint64_t id, uint64_t a, uint64_t b, uint64_t c)
{
    ENTER("dpsv_storage_link_v3_t", std::to_string(id));
    LOCK;
    auto *d = Find<DeviceObj>(dev, KDevice);
    if (!d)
        return kBadFileHandle;
    if (!vol)
        return kArgument;
    std::string volume = Hex(vol, 16);
    auto images = LoadImages(d);
    ImageRec *r = FindImage(images, id, &volume);
    if (!r)
        return kNoSuchFile;
    // r points into the loaded list, so these writes are part of what SaveImages stores. The
    // values are kept as given, without a check that they name images.
    r->link[0] = a;
    r->link[1] = b;
    r->link[2] = c;
    SaveImages(d, images);
    return kOk;
}

int32_t OpGetSnapshotAttributes(void *dev, const uint8_t *vol, uint64_t id, SnapAttr *rec)
{
    ENTER("dpsv_storage_get_snapattr_v3_t", std::to_string(id));
    LOCK;
    auto *d = Find<DeviceObj>(dev, KDevice);
    if (!d)
        return kBadFileHandle;
    if (!vol)
        return kArgument;
    std::string volume = Hex(vol, 16);
    auto images = LoadImages(d);
    ImageRec *r = FindImage(images, id, &volume);
    if (!r)
        return kNoSuchFile;
    // The linkage as given, then the image id itself.
    rec->v16 = r->link[0];
    // A linkage set as 7, 8, 9 reads back as v16 = 7, v24 = 8 and v0 = 9.
    rec->v24 = r->link[1];
    rec->v0 = r->link[2];
    rec->v32 = r->id;
    struct stat st;
    // An image whose file is missing reports size 0 instead of an error.
    rec->v8 = stat((d->Tree() + "/" + r->path).c_str(), &st) == 0 ? st.st_size : 0;
    return kOk;
}

int32_t OpGetSessionStatus(const SessionRef *ref, SessionStatusRecord *rec, int32_t one)
{
    ENTER("session_status", std::to_string(one));
    LOCK;
    // The session handle sits inside the record, so a null REF is treated like a dead session.
    auto *s = ref ? Find<SessionObj>(ref->session, KSession) : nullptr;
    if (!s)
        return kBadFileHandle;
    Knobs k = ReadKnobs();
    rec->state = static_cast<int32_t>(k.Int("session_state", 1));
    rec->status = static_cast<int32_t>(k.Int("server_status", 1));
    rec->text = KeepText(k.Text("server_status_text", "Connected to " + s->host + " as " + s->user));
    return kOk;
}

// ---- the table --------------------------------------------------------------

void *gTable[0x318 / 8];

// OFFSET counts bytes and must be a multiple of 8 below 0x318: 0x310 fills slot 98, the last of
// 99. The cast drops the signature, so the compiler does not check a function against the type its
// caller uses for the slot.
template <typename F> void Put(size_t offset, F fn) { gTable[offset / 8] = reinterpret_cast<void *>(fn); }

void FillTable()
{
    // Slots without a Put below stay null, such as those at 0x000, 0x030 and 0x118.
    std::memset(gTable, 0, sizeof gTable);
    Put(0x008, OpConfig);
    Put(0x010, OpGetDeviceAttributes);
    Put(0x018, OpMakeDir);
    Put(0x020, OpRemoveDir);
    Put(0x028, OpAccess);
    Put(0x048, OpDirScan);
    Put(0x058, OpStartDirwalkPlus);
    Put(0x060, OpGetDirwalkNextPlus);
    Put(0x068, OpEndDirwalkPlus);
    Put(0x070, OpDirscanAllPlus);
    Put(0x080, OpDirwalkFreeEntryPlus);
    Put(0x088, OpGetLastError);
    Put(0x090, OpOpen);
    Put(0x098, OpRead);
    Put(0x0a0, OpWrite);
    Put(0x0a8, OpFlush);
    Put(0x0b0, OpTruncate);
    Put(0x0b8, OpClose);
    Put(0x0c0, OpGetFileSizeByPath);
    Put(0x0c8, OpGetFileSize);
    Put(0x0d0, OpRename);
    Put(0x0d8, OpUnlink);
    Put(0x0e0, OpStartReplication);
    Put(0x0e8, OpStopReplication);
    Put(0x0f0, OpGetReplicationStatus);
    Put(0x0f8, OpGetPluginInfo);
    Put(0x100, OpGetInfo);
    Put(0x108, OpCloseReportStats);
    Put(0x110, OpGetServerStatus);
    Put(0x120, OpSetupSession);
    Put(0x128, OpCloseSession);
    Put(0x130, OpGetStatsServer);
    Put(0x138, OpAddUser);
    Put(0x140, OpDeleteUser);
    Put(0x148, OpSetUserPassword);
    Put(0x150, OpOpenUserList);
    Put(0x158, OpCloseUserList);
    Put(0x160, OpGetNextUserList);
    Put(0x168, OpOpenStorageGroupList);
    Put(0x170, OpCloseStorageGroupList);
    Put(0x178, OpGetNextStorageGroupList);
    Put(0x180, OpAddStorageGroup);
    Put(0x188, OpOpenStorageGroup);
    Put(0x190, OpCloseStorageGroup);
    Put(0x198, OpUpdateStorageGroup);
    Put(0x1a0, OpGetStorageGroupConfig);
    Put(0x1a8, OpRemoveStorageGroup);
    Put(0x1b0, OpGetStatsStorageGroup);
    Put(0x1b8, OpOpenDeviceList);
    Put(0x1c0, OpCloseDeviceList);
    Put(0x1c8, OpGetNextDeviceList);
    Put(0x1d0, OpAddDevice);
    Put(0x1d8, OpOpenDevice);
    Put(0x1e0, OpCloseDevice);
    Put(0x1e8, OpRemoveDevice);
    Put(0x1f0, OpGetStatsDevice);
    Put(0x1f8, OpStartCleaner);
    Put(0x200, OpStopCleaner);
    Put(0x208, OpStartAutoCleaner);
    Put(0x210, OpGetCleanerStats);
    Put(0x218, OpGetPathAttributes);
    Put(0x220, OpIncludeFile);
    Put(0x228, OpIncludeFileCancel);
    Put(0x230, OpIncludeFileStatus);
    Put(0x238, OpReadWithPriority);
    Put(0x280, OpOpenImage);
    Put(0x288, OpCloseImage);
    Put(0x290, OpReadImage);
    Put(0x298, OpReadImageWithPriority);
    Put(0x2a0, OpWriteImage);
    Put(0x2a8, OpFlushImage);
    Put(0x2b0, OpExpireImage);
    Put(0x2b8, OpRollbackToImage);
    Put(0x2c0, OpOpenChangeSet);
    Put(0x2c8, OpCloseChangeSet);
    Put(0x2d0, OpGetChangeSet);
    Put(0x2d8, OpPathToSID);
    Put(0x2e0, OpSetLinkage);
    Put(0x300, OpGetSnapshotAttributes);
    Put(0x310, OpGetSessionStatus);
}

void ReleaseAll()
{
    // Comes before LOCK, since workers may need gLock to finish, and before the deletes, since
    // running copies still write to their ReplObj.
    JoinAll();
    LOCK;
    // Deletes whatever callers left open; for files and images this closes the descriptors. The
    // set is cleared after the loop, because destructors do not remove themselves from it.
    for (Object *o : gObjects)
        delete o;
    gObjects.clear();
    gTexts.clear();
}

// Defined after the model's globals, so it is destroyed before them and joins the workers while
// gLock, gObjects and gWorkers still exist. A std::thread destroyed without a join would terminate
// the process.
struct UnloadGuard {
    ~UnloadGuard() { ReleaseAll(); }
} gUnloadGuard;

} // namespace

// ---- entry points -----------------------------------------------------------

DPSV_EXPORT int32_t dpsv_init(int32_t flags)
{
    const char *root = std::getenv("DPSVLINK_ROOT");
    {
        LOCK;
        // Must be set before Enter, which logs to ROOT/calls and reads ROOT/control.
        gRoot = root ? root : "";
    }
    if (int32_t st = Enter("dpsv_init", std::to_string(flags)))
        return st;
    // Without a root the call has still passed through Enter, which then neither logs nor reads
    // knobs, and it fails here before a directory is made.
    if (!root || !*root)
        return kGeneric;
    LOCK;
    Mkdirs(gRoot + "/groups");
    FillTable();
    gInitialized = true;
    return kOk;
}

DPSV_EXPORT int32_t dpsv_terminate()
{
    int32_t st = Enter("dpsv_terminate");
    // Runs even when a fail rule makes the answer an error. It must be called without gLock, hence
    // LOCK comes afterwards.
    ReleaseAll();
    LOCK;
    gInitialized = false;
    return st;
}

// VERSION is logged and not judged. The table is a static array, so the pointer stays valid after
// dpsv_terminate; its slots are null until dpsv_init has filled them.
DPSV_EXPORT int32_t dpsv_api_init_for_version(int32_t version, ApiRecord *api)
{
    if (int32_t st = Enter("dpsv_api_init_for_version", std::to_string(version)))
        return st;
    if (!api)
        return kArgument;
    api->maxVersion = static_cast<int32_t>(ReadKnobs().Int("max_api", 3));
    api->operations = gTable;
    return kOk;
}

DPSV_EXPORT int32_t dpsv_server_info(const char *host, int32_t port, const char *user, const char *password,
                                     InfoRecord *info)
{
    if (int32_t st = Enter("dpsv_server_info", std::string(host ? host : "") + ":" + std::to_string(port)))
        return st;
    LOCK;
    if (!CheckLogin(user, password))
        return kLoginFailed;
    // The one field set here; the rest of the record stays as the caller left it.
    info->apiVersion = static_cast<int32_t>(ReadKnobs().Int("server_api", 3));
    return kOk;
}
