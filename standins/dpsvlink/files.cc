// Paths, directories and plain files of a device.
#include "model.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>

namespace dpsvlink {
namespace {

// Fills seven 64-bit values, so rec must have room for 56 bytes. TreeBytes has to run before the
// array is built, because it also supplies the file count through its second argument.
int32_t OpGetDeviceAttributes(void *dev, void *rec)
{
    ENTER("getattr_device");
    return With<DeviceObj>(dev, KDevice, [&](DeviceObj *d) -> int32_t {
        uint64_t files = 0;
        uint64_t bytes = TreeBytes(d->Tree(), files);
        uint64_t v[7] = {bytes, files, (uint64_t)LoadImages(d).size(), 4096, 0, 0, 0};
        std::memcpy(rec, v, 56);
        return kOk;
    });
}

int32_t OpMakeDir(void *dev, const char *path)
{
    ENTER("makedir", RelPath(path));
    return AtPath(dev, path, kAnyPath, [&](DeviceObj *, const std::string &p) -> int32_t {
        return mkdir(p.c_str(), 0755) == 0 ? kOk : FromErrno(errno);
    });
}

int32_t OpRemoveDir(void *dev, const char *path)
{
    ENTER("rmdir", RelPath(path));
    return AtPath(dev, path, kBelowRoot, [&](DeviceObj *, const std::string &p) -> int32_t {
        return rmdir(p.c_str()) == 0 ? kOk : FromErrno(errno);
    });
}

int32_t OpAccess(void *dev, const char *path, int32_t modes)
{
    ENTER("access", RelPath(path));
    return AtPath(dev, path, kAnyPath, [&](DeviceObj *, const std::string &p) -> int32_t {
        // The mask keeps the read, write and execute bits (4, 2, 1) and drops the rest, so 0x16 is
        // tested as 6. A mode of 0 just asks whether the path exists.
        return access(p.c_str(), modes & 7) == 0 ? kOk : FromErrno(errno);
    });
}

// Builds the record for one name in dir. Returns false when stat fails, for example because the
// name has vanished since the directory was listed, and then leaves e untouched.
bool MakeEntry(const std::string &dir, const std::string &name, const DeviceObj *d, DirEntry &e)
{
    struct stat st;
    if (stat((dir + "/" + name).c_str(), &st) != 0)
        return false;
    // Clears the whole record first, so the slots of values that are not set below read as zero
    // rather than as stack contents.
    std::memset(&e, 0, sizeof e);
    // Cuts a longer name to 1023 characters and keeps the terminating zero.
    std::snprintf(e.name, sizeof e.name, "%s", name.c_str());
    e.size = st.st_size;
    e.kind = S_ISDIR(st.st_mode) ? 0 : 1;
    e.mode = st.st_mode;
    e.values[0] = st.st_mtime;
    e.values[1] = st.st_ino;
    // Strips the tree prefix and its slash to get the form in which image records hold their
    // paths. With the tree at "/t", dir "/t/a" and name "f", the cut starts at 3 and leaves "a/f".
    // It relies on dir being the tree or something below it.
    std::string rel = (dir + "/" + name).substr(d->Tree().size() + 1);
    for (const auto &r : LoadImages(d))
        if (r.path == rel) {
            // An image is a regular file on disk, so the kind set from stat is overridden once a
            // record names this path.
            e.kind = 2;
            e.values[2] = r.id;
        }
    return true;
}

// Appends one record per directory entry to out. The directory itself is checked with stat first,
// so a missing path and a path that is not a directory give different statuses. Names that can no
// longer be read are skipped and do not fail the listing.
int32_t Entries(void *dev, const char *path, std::vector<DirEntry> &out)
{
    return AtPath(dev, path, kAnyPath, [&](DeviceObj *d, const std::string &p) -> int32_t {
        struct stat st;
        if (stat(p.c_str(), &st) != 0)
            return FromErrno(errno);
        if (!S_ISDIR(st.st_mode))
            return kNotDirectory;
        for (const auto &n : ListDir(p, false)) {
            DirEntry e;
            if (MakeEntry(p, n, d, e))
                out.push_back(e);
        }
        return kOk;
    });
}

// Scans fail after the entries a "fail ... skip=N" lets through: the knob counts entries.
// The caller's callback runs outside the lock.
template <typename Each> int32_t ScanEntries(void *dev, const char *path, Each each)
{
    // The listing is a private copy, so changes made by a callback during the scan do not alter
    // which entries follow.
    std::vector<DirEntry> entries;
    {
        LOCK;
        // A failed listing returns before the first callback, so the caller sees no entries at
        // all.
        if (int32_t st = Entries(dev, path, entries))
            return st;
    }
    for (const auto &e : entries) {
        // Checked before each callback. A failure here ends the scan, but the entries already
        // delivered stay delivered: if the third check fails, the caller has seen two.
        if (int32_t st = Enter("dirscan_entry"))
            return st;
        each(e);
    }
    return kOk;
}

// The name handed to cb points into the scan's own list, so a callback must copy it to keep it.
// The callback returns nothing and so cannot end the scan early.
int32_t OpDirScan(void *dev, const char *path, void (*cb)(const char *, void *), void *ctx)
{
    ENTER("dirscan", RelPath(path));
    return ScanEntries(dev, path, [&](const DirEntry &e) { cb(e.name, ctx); });
}

int32_t OpStartDirwalkPlus(void *dev, void **walk, const char *path)
{
    ENTER("dirwalk_start_plus", RelPath(path));
    LOCK;
    // The unique_ptr frees the walk if the listing fails; ownership passes to Track only on
    // success.
    auto w = std::make_unique<WalkObj>();
    if (int32_t st = Entries(dev, path, w->entries))
        return st;
    if (ReadKnobs().Int("dirwalk_dots", 0)) {
        // Both go in at the front, so ".." is inserted first to end up second: the walk yields
        // ".", "..", then the real entries. Their zeroed records read as directories, because kind
        // 0 means directory.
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

// Hands out a heap copy of the next entry and moves the walk on. The caller owns the copy and
// returns it through OpDirwalkFreeEntryPlus; it does not depend on the walk staying open.
int32_t OpGetDirwalkNextPlus(void *dev, void *walk, DirEntry **entry)
{
    ENTER("dirwalk_get_next_plus");
    LOCK;
    auto *w = Find<WalkObj>(walk, KWalk);
    if (!w || !Find<DeviceObj>(dev, KDevice))
        return kBadFileHandle;
    // The end of the walk is reported as kNoSuchFile, and asking again gives the same answer
    // because the position no longer moves.
    if (w->next >= w->entries.size())
        return kNoSuchFile;
    *entry = new DirEntry(w->entries[w->next++]);
    return kOk;
}

int32_t OpEndDirwalkPlus(void *dev, void *walk)
{
    ENTER("dirwalk_end_plus");
    return DropOnDevice<WalkObj>(dev, walk, KWalk);
}

int32_t OpDirscanAllPlus(void *dev, const char *path, void (*cb)(const DirEntry *, void *), void *ctx)
{
    ENTER("dirscan_all_plus", RelPath(path));
    return ScanEntries(dev, path, [&](const DirEntry &e) { cb(&e, ctx); });
}

int32_t OpDirwalkFreeEntryPlus(DirEntry *e)
{
    // The result is ignored, so the entry is freed whatever Enter returns. A null entry is
    // harmless to delete.
    Enter("dirwalk_free_entry_plus");
    delete e;
    return kOk;
}

// Returns text rather than a status, so an unknown device can only be shown as null. OpOpen sets
// the text when an open fails, and a later successful open does not clear it.
const char *OpGetLastError(void *dev)
{
    Enter("get_last_error");
    LOCK;
    auto *d = Find<DeviceObj>(dev, KDevice);
    if (!d || ReadKnobs().Int("null_last_error", 0))
        return nullptr;
    return KeepText(d->lastError);
}

int32_t OpOpen(void *dev, const char *path, int32_t mode, void **fh)
{
    ENTER("open", RelPath(path) + " " + std::to_string(mode));
    return AtPath(dev, path, kBelowRoot, [&](DeviceObj *d, const std::string &p) -> int32_t {
        // kOpenCreate keeps the contents of an existing file, while kOpenCreateTruncate empties
        // it. An unknown mode is refused before the file is touched and leaves lastError as it
        // was.
        int flags = O_RDONLY;
        if (mode == kOpenReadWrite)
            flags = O_RDWR;
        else if (mode == kOpenCreate)
            flags = O_RDWR | O_CREAT;
        else if (mode == kOpenCreateTruncate)
            flags = O_RDWR | O_CREAT | O_TRUNC;
        else if (mode != kOpenRead)
            return kArgument;
        // The 0644 permissions matter only when a file is created, and the process umask still
        // applies. O_CLOEXEC keeps the descriptor out of programs started by exec.
        int fd = open(p.c_str(), flags | O_CLOEXEC, 0644);
        if (fd < 0) {
            d->lastError = "open " + RelPath(path) + ": " + std::strerror(errno);
            return FromErrno(errno);
        }
        auto *f = Track(new FileObj);
        f->fd = fd;
        f->device = d;
        // The knob is read at open and kept with the handle, so changing it later does not alter
        // this count for files already open.
        f->pendingCloses = ReadKnobs().Int("close_pending", 0);
        *fh = f;
        return kOk;
    });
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
    return WithFile<KFile>(dev, fh, [&](FileObj *f) -> int32_t {
        return fsync(f->fd) == 0 ? kOk : FromErrno(errno);
    });
}

// Sets the size in either direction: a shorter size cuts the data, and a longer one extends the
// file with zero bytes. The descriptor must be writable, so a handle opened with kOpenRead fails.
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

int32_t OpClose(void *dev, void *fh)
{
    ENTER("close");
    return WithFile<KFile>(dev, fh, [&](FileObj *f) -> int32_t {
        return CloseFile(f);
    });
}

int32_t OpGetFileSizeByPath(void *dev, const char *path, uint64_t *size)
{
    ENTER("filesize_by_path", RelPath(path));
    return AtPath(dev, path, kAnyPath, [&](DeviceObj *, const std::string &p) -> int32_t {
        struct stat st;
        if (stat(p.c_str(), &st) != 0)
            return FromErrno(errno);
        *size = st.st_size;
        return kOk;
    });
}

int32_t OpGetFileSize(void *dev, void *fh, uint64_t *size)
{
    // Images are files to this operation as well.
    if (Find<FileObj>(fh, KImage))
        return DoSize<KImage>("filesize", dev, fh, size);
    return DoSize<KFile>("filesize", dev, fh, size);
}

// Resolves two paths, which is why it looks up the device itself instead of going through AtPath.
// Both must resolve before anything moves. An existing file at the destination is replaced, as
// rename does.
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
    return AtPath(dev, path, kAnyPath, [&](DeviceObj *d, const std::string &p) -> int32_t {
        if (unlink(p.c_str()) != 0)
            return FromErrno(errno);
        // Image records are dropped only after the unlink succeeds, so a failed call keeps them. A
        // record left behind would make MakeEntry report a new file at the same path as a snapshot
        // image.
        auto images = LoadImages(d);
        std::string rel = RelPath(path);
        images.erase(std::remove_if(images.begin(), images.end(), [&](const ImageRec &r) { return r.path == rel; }),
                     images.end());
        SaveImages(d, images);
        return kOk;
    });
}

int32_t OpCloseReportStats(void *dev, void *fh, void *stats)
{
    ENTER("close_report_stats");
    return WithFile<KFile>(dev, fh, [&](FileObj *f) -> int32_t {
        // The counters must be copied out before Drop gives up the handle. The third value is half
        // the bytes written, so 1000 written gives 500. The caller's buffer needs 56 bytes.
        uint64_t v[7] = {f->bytesWritten, f->bytesRead, f->bytesWritten / 2, 1, 0, 0, 0};
        std::memcpy(stats, v, 56);
        Drop(f);
        return kOk;
    });
}

int32_t OpGetPathAttributes(void *dev, const char *path, DirEntry *e)
{
    ENTER("get_attrib", RelPath(path));
    return AtPath(dev, path, kAnyPath, [&](DeviceObj *d, const std::string &p) -> int32_t {
        // The root has no parent inside the tree, so the split below would hand MakeEntry a
        // directory outside it. The zeroed record stands for a directory with an empty name.
        if (p == d->Tree()) {
            std::memset(e, 0, sizeof *e);
            return kOk;
        }
        // Splits at the last slash: "/t/a/f" becomes directory "/t/a" and name "f".
        size_t slash = p.rfind('/');
        if (!MakeEntry(p.substr(0, slash), p.substr(slash + 1), d, *e))
            return kNoSuchFile;
        return kOk;
    });
}

// Priority and ra are only logged; the read itself takes the same path as OpRead. The log line is
// written before the read, so it appears even if the read fails.
int32_t OpReadWithPriority(void *dev, int32_t prio, int32_t ra, void *fh, uint64_t off, uint64_t len, void *buf,
                           uint64_t *count)
{
    LogCall("priority", std::to_string(prio) + " " + std::to_string(ra));
    return DoRead<KFile>("read_with_priority", dev, fh, off, len, buf, count);
}

} // namespace

// Callers reach an operation by its number, so a number must stay with its function and signature.
// The numbers are multiples of 8, the size of one pointer.
void PutFileOperations()
{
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
    Put(0x108, OpCloseReportStats);
    Put(0x218, OpGetPathAttributes);
    Put(0x238, OpReadWithPriority);
}

} // namespace dpsvlink
