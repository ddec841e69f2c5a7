// The model's state, knobs, call log, objects and shared helpers.
#include "model.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <sys/stat.h>

namespace dpsvlink {

// ---- settings, knobs and the call log ---------------------------------------

std::recursive_mutex gLock;
// While this is empty there is no control file or call log: ReadKnobs gives no knobs and LogCall
// writes nothing.
std::string gRoot;
bool gInitialized = false;

namespace {
std::map<std::string, unsigned> gCallCounts;
std::string gLastControl; // "skip" and "times" count from its last change
} // namespace

// The control file is read again on each call, so edits take effect without a restart. A missing
// file reads as empty text and leaves all knobs at their defaults.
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
        // The text is compared, not the file time, so rewriting the same content does not restart
        // the counts.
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
            // A rule reads "fail OP STATUS", optionally with skip=N and times=N. The defaults of 0
            // skip nothing and set no limit.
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
            // The value is the rest of the line without its leading spaces, so it may contain
            // spaces. If a key is repeated, the last line wins.
            std::getline(ls, rest);
            size_t b = rest.find_first_not_of(' ');
            k.values[key] = b == std::string::npos ? "" : rest.substr(b);
        }
    }
    return k;
}

void LogCall(const std::string &op, const std::string &detail)
{
    if (gRoot.empty())
        return;
    std::ofstream out(gRoot + "/calls", std::ios::app);
    out << op << (detail.empty() ? "" : " ") << detail << "\n";
}

int32_t Enter(const char *op, const std::string &detail)
{
    std::lock_guard<std::recursive_mutex> lock(gLock);
    LogCall(op, detail);
    Knobs k = ReadKnobs();
    // Counted after ReadKnobs, which may have just cleared the counts, so the first call after a
    // change of the control file is number 1.
    unsigned n = ++gCallCounts[op];
    for (const FailRule &r : k.fails)
        if (r.op == op && n > r.skip && (r.times == 0 || n <= r.skip + r.times))
            return r.status;
    return kOk;
}

int32_t FromErrno(int e)
{
    switch (e) {
    case ENOENT: return kNoSuchFile;
    case EEXIST: return kExists;
    case ENOTDIR: return kNotDirectory;
    case EISDIR: return kIsDirectory;
    case ENOTEMPTY: return kDirectoryNotEmpty;
    case EACCES: case EPERM: return kAccess;
    // EBADF is grouped here because writing to a descriptor that was opened read-only reports it.
    case EROFS: case EBADF: return kReadOnly;
    case ENOMEM: return kNoMemory;
    case EINVAL: return kArgument;
    default: return kErrorIO;
    }
}

// ---- objects behind the handles --------------------------------------------

std::set<Object *> gObjects;

void Drop(Object *o)
{
    // Only a tracked pointer is deleted, so dropping the same object twice does nothing the second
    // time. The virtual destructor lets a FileObj close its descriptor.
    if (gObjects.erase(o))
        delete o;
}

namespace {

struct Worker {
    std::thread thread;
    // Shared with the thread, because the Worker itself may be moved within the vector while the
    // thread still has to set the flag.
    std::shared_ptr<std::atomic<bool>> done;
};
std::vector<Worker> gWorkers;

} // namespace

void Spawn(std::function<void()> work)
{
    std::lock_guard<std::recursive_mutex> lock(gLock);
    // Reap finished workers so that long runs do not pile up threads.
    for (auto it = gWorkers.begin(); it != gWorkers.end();) {
        // The flag is the last thing a worker sets, so this join hardly waits even though the lock
        // is held.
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

namespace {

void JoinAll()
{
    for (;;) {
        // The list is taken under the lock but joined without it, since a worker's callback may
        // need the lock to finish. The loop repeats because a worker may spawn another one
        // meanwhile.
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

} // namespace

// ---- model helpers ----------------------------------------------------------

bool SafeName(const char *name)
{
    if (!name || !*name || std::strchr(name, '/') || !std::strcmp(name, ".") || !std::strcmp(name, ".."))
        return false;
    // Together with the checks above this limits a name to one path component of 1 to 255 bytes.
    return std::strlen(name) < 256;
}

bool TreePath(const DeviceObj *d, const char *path, std::string &out)
{
    if (!path)
        return false;
    std::string p(path);
    std::stringstream ss(p);
    std::string part, norm;
    // Builds the path part by part: "a//./b/" becomes "/a/b", and "" or "/" leaves the tree
    // itself, which callers that need something below it must rule out. On ".." OUT is left
    // untouched.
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

std::string RelPath(const char *path)
{
    std::string p(path ? path : "");
    while (!p.empty() && p[0] == '/')
        p.erase(0, 1);
    return p;
}

bool Mkdirs(const std::string &path)
{
    std::string cur;
    std::stringstream ss(path);
    std::string part;
    while (std::getline(ss, part, '/')) {
        if (part.empty())
            continue;
        // Each part is added after a slash, so PATH must be absolute; a relative one would be
        // created from the root directory.
        cur += "/" + part;
        if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

std::vector<std::string> ListDir(const std::string &dir, bool dirsOnly)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            if (dirsOnly) {
                struct stat st;
                // stat follows symbolic links, so a link to a directory is listed as a directory.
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

int RemoveTree(const std::string &path)
{
    struct stat st;
    // lstat does not follow links, so a symbolic link is unlinked itself and its target is left
    // alone.
    if (lstat(path.c_str(), &st) != 0)
        return -1;
    if (S_ISDIR(st.st_mode)) {
        // ListDir leaves out names that start with a dot, hence the second pass below. Failures of
        // children are not returned directly, but rmdir then fails because the directory is not
        // empty.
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
    // High digit first and two digits per byte, so a 16-byte volume id gives 32 characters.
    // Records are matched by comparing this text, so its form must not change.
    for (size_t i = 0; i < n; ++i) {
        s += digits[v[i] >> 4];
        s += digits[v[i] & 15];
    }
    return s;
}

std::vector<ImageRec> LoadImages(const DeviceObj *d)
{
    std::vector<ImageRec> v;
    std::ifstream in(d->Dir() + "/images");
    ImageRec r;
    // The path comes last and takes the rest of the line, so it may contain spaces. Reading stops
    // at the first line that does not parse.
    while (in >> r.id >> r.volume >> r.link[0] >> r.link[1] >> r.link[2] && std::getline(in >> std::ws, r.path))
        v.push_back(r);
    return v;
}

void SaveImages(const DeviceObj *d, const std::vector<ImageRec> &v)
{
    // Written to a second file and renamed over the list, so a reader finds either the old list or
    // the new one. The inner block closes the stream first, which flushes it.
    std::string tmp = d->Dir() + "/images.tmp";
    {
        std::ofstream out(tmp);
        for (const auto &r : v)
            out << r.id << " " << r.volume << " " << r.link[0] << " " << r.link[1] << " " << r.link[2] << " "
                << r.path << "\n";
    }
    rename(tmp.c_str(), (d->Dir() + "/images").c_str());
}

uint64_t NextImageId(const DeviceObj *d)
{
    std::string p = d->Dir() + "/next_image_id";
    uint64_t id = 1;
    {
        std::ifstream in(p);
        in >> id;
        // A missing file leaves the 1 set above, while text that is not a number makes the read
        // store 0. Ids therefore start at 1, and 0 stays free to mean "no image".
        if (id == 0)
            id = 1;
    }
    std::ofstream(p) << id + 1;
    return id;
}

ImageRec *FindImage(std::vector<ImageRec> &v, uint64_t id, const std::string *volume)
{
    // The result points into V and is good until V is changed or destroyed. A null VOLUME accepts
    // an image of any volume.
    for (auto &r : v)
        if (r.id == id && (!volume || r.volume == *volume))
            return &r;
    return nullptr;
}

bool CheckLogin(const char *user, const char *password)
{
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
        // Splits at the first tab, so a password may contain tabs. A users file that exists but is
        // empty lets nobody in, since only a missing one is provisioned.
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

void SaveUsers(const std::vector<std::pair<std::string, std::string>> &v)
{
    // Replaces the whole file, so V must hold all users and not just the changed ones.
    std::ofstream out(gRoot + "/users");
    for (const auto &u : v)
        out << u.first << "\t" << u.second << "\n";
}

std::string GroupDir(const std::string &name) { return gRoot + "/groups/" + name; }

uint64_t TreeBytes(const std::string &dir, uint64_t &files)
{
    uint64_t total = 0;
    for (const auto &n : ListDir(dir, false)) {
        struct stat st;
        std::string p = dir + "/" + n;
        if (stat(p.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            // FILES is added to and never reset, so the caller must set it to 0 first. Names
            // starting with a dot are not counted, because ListDir leaves them out.
            total += TreeBytes(p, files);
        } else {
            total += st.st_size;
            ++files;
        }
    }
    return total;
}

namespace {
std::vector<std::unique_ptr<std::string>> gTexts;
} // namespace

const char *KeepText(const std::string &s)
{
    // Each string has its own allocation, because a string held directly in the vector could move
    // when the vector grows and leave the returned pointer dangling.
    gTexts.emplace_back(new std::string(s));
    return gTexts.back()->c_str();
}

// ---- file handles and name lists ---------------------------------------------

int32_t CloseFile(FileObj *f)
{
    // With 2 pending, two closes answer kInProgress and the third frees the object. The caller
    // must hold the lock and must not touch F after kOk.
    if (f->pendingCloses > 0) {
        --f->pendingCloses;
        return kInProgress;
    }
    Drop(f);
    return kOk;
}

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
    // A name too long for BUF is cut to fit, and the position moves on all the same.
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

// ---- release --------------------------------------------------------------

void ReleaseAll()
{
    // Must come before LOCK: a worker waiting for the lock could never finish if this thread held
    // it while joining.
    JoinAll();
    LOCK;
    for (Object *o : gObjects)
        delete o;
    gObjects.clear();
    gTexts.clear();
}

namespace {
// Defined after the lock and the containers that ReleaseAll uses. Statics are destroyed in reverse
// order, so these still exist when this destructor runs.
struct UnloadGuard {
    ~UnloadGuard() { ReleaseAll(); }
} gUnloadGuard;
} // namespace

} // namespace dpsvlink
