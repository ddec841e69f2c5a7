// Snapshot images of a device, their linkage and the change sets between them.
#include "model.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

namespace dpsvlink {
namespace {

// Runs FN(device, its images, image ID of volume VOL) under the lock.
template <typename Fn> int32_t AtImage(void *dev, const uint8_t *vol, uint64_t id, Fn fn)
{
    // FN works on a fresh copy of the list read from disk, so a change it makes to the record
    // lasts only if it calls SaveImages on that same vector.
    return With<DeviceObj>(dev, KDevice, [&](DeviceObj *d) -> int32_t {
        if (!vol)
            return kArgument;
        std::string volume = Hex(vol, 16);
        auto images = LoadImages(d);
        ImageRec *r = FindImage(images, id, &volume);
        if (!r)
            return kNoSuchFile;
        return fn(d, images, *r);
    });
}

// Needs the lock, because Track adds to the shared object set. ST is set on both paths; on failure
// the result is null and ST holds the mapped errno, such as kNoSuchFile when the image's file is
// gone.
FileObj *OpenImageFile(DeviceObj *d, const ImageRec &r, bool writable, int32_t &st)
{
    int fd = open((d->Tree() + "/" + r.path).c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) {
        st = FromErrno(errno);
        return nullptr;
    }
    auto *f = Track(new FileObj(KImage));
    f->fd = fd;
    f->device = d;
    f->imageId = r.id;
    // The knob is read at open time, so changing it later does not affect handles that are already
    // open.
    f->pendingCloses = ReadKnobs().Int("close_pending", 0);
    st = kOk;
    return f;
}

// Records a new image of VOLUME at REL (below the tree) and opens it writable.
FileObj *AddImageFile(DeviceObj *d, std::vector<ImageRec> &images, const std::string &volume, const std::string &rel,
                      int32_t &st)
{
    ImageRec r;
    r.id = NextImageId(d);
    r.volume = volume;
    r.path = rel;
    // This can move the records in memory, so a caller must not use an ImageRec pointer from
    // FindImage after AddImageFile returns.
    images.push_back(r);
    SaveImages(d, images);
    return OpenImageFile(d, r, true, st);
}

int32_t OpOpenImage(void *dev, const uint8_t *vol, uint64_t id, const char *path, int32_t mode, int32_t type,
                    uint64_t ov1, int32_t ov2, uint64_t *outId, void **image)
{
    // Logging and "fail" rules come before the argument checks, so a null path must be handled
    // here as well.
    ENTER("image_open", "id=" + std::to_string(id) + " path=" + (path ? RelPath(path) : "null") + " mode=" +
                            std::to_string(mode) + " type=" + std::to_string(type) + " ov1=" + std::to_string(ov1) +
                            " ov2=" + std::to_string(ov2));
    return With<DeviceObj>(dev, KDevice, [&](DeviceObj *d) -> int32_t {
        if (!vol || !outId || !image)
            return kArgument;
        std::string volume = Hex(vol, 16);
        auto images = LoadImages(d);
        bool writable = (mode & (kImageCreate | kImageWritableA | kImageWritableB)) != 0;
        // Creating goes by PATH and ignores the caller's id; without the create bit the image is
        // looked up by id and volume, and PATH is only logged.
        if (mode & kImageCreate) {
            std::string p;
            if (!path || !TreePath(d, path, p) || p == d->Tree())
                return kArgument;
            // Strips the tree and the slash after it: with a tree of "/r/tree", "/r/tree/a/b" is
            // recorded as "a/b". The check for the bare tree above guarantees that there is
            // something left to take.
            std::string rel = p.substr(d->Tree().size() + 1);
            size_t slash = p.rfind('/');
            Mkdirs(p.substr(0, slash));
            // The file is made here and closed at once, because OpenImageFile opens without
            // O_CREAT and relies on it being there.
            int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0)
                return FromErrno(errno);
            close(fd);
            // Truncating the file destroyed whatever image was recorded at this path, so its
            // record goes too, whichever volume it belongs to. AddImageFile then saves the
            // shortened list together with the new record.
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
    });
}

int32_t OpCloseImage(void *dev, void *image, void *result)
{
    ENTER("image_close");
    // The handle must have been opened on DEV itself; one from another device gives
    // kBadFileHandle.
    return WithFile<KImage>(dev, image, [&](FileObj *f) -> int32_t {
        // RESULT may be null. Otherwise 56 bytes are overwritten, even when CloseFile answers
        // kInProgress, so the caller's buffer must be at least that large.
        if (result)
            std::memset(result, 0xAB, 56);
        return CloseFile(f);
    });
}

int32_t OpReadImage(void *dev, void *img, uint64_t off, uint64_t len, void *buf, uint64_t *count)
{
    return DoRead<KImage>("storage_read", dev, img, off, len, buf, count);
}

int32_t OpReadImageWithPriority(void *dev, int32_t prio, int32_t ra, void *img, uint64_t off, uint64_t len,
                                void *buf, uint64_t *count)
{
    // Priority and ra go to the call log and nowhere else. This line comes through LogCall rather
    // than Enter, so it is not counted and no "fail" rule applies to it.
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
    // In the synchronous case WORK runs on the caller's thread, before the operation returns and
    // with its lock still held; the lock is recursive, so a callback may call operations again. In
    // the other case WORK outlives the caller's frame and must capture its data by value.
    if (ReadKnobs().Int("async_sync", 0))
        work();
    else
        Spawn(std::move(work));
}

int32_t OpFlushImage(void *dev, void *img, void (*cb)(FlushStatus, void *), void *ctx)
{
    ENTER("storage_flush", cb ? "callback" : "nocallback");
    return WithFile<KImage>(dev, img, [&](FileObj *f) -> int32_t {
        if (fsync(f->fd) != 0)
            return FromErrno(errno);
        if (!cb)
            return kOk;
        Knobs k = ReadKnobs();
        long reports = k.Int("flush_progress", 2);
        int32_t final = static_cast<int32_t>(k.Int("flush_final", 0));
        // Copied out because the handle may be closed and freed before a library thread gets to
        // run the callback.
        uint64_t id = f->imageId;
        Deliver([=] {
            // One pass more than REPORTS, the last carrying the final code. With 2 reports the
            // callback sees in progress 0 of 2, in progress 1 of 2, then the final code with 2 of
            // 2. With 0 it sees just the final one.
            for (long i = 0; i <= reports; ++i) {
                FlushStatus s;
                std::memset(&s, 0, sizeof s);
                s.code = i < reports ? kInProgress : final;
                s.imageId = id;
                s.done = i;
                s.total = reports;
                // The pause spaces out reports on a library thread. In synchronous mode it would
                // hold up every other user of the lock.
                if (i < reports && !k.Int("async_sync", 0))
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                cb(s, ctx);
            }
        });
        return kOk;
    });
}

int32_t OpExpireImage(void *dev, const ExpireRequest *req, void (*cb)(ExpireStatus, void *), void *ctx)
{
    ENTER("storage_expire", req ? std::to_string(req->selector1) + " " + std::to_string(req->selector2) : "null");
    return With<DeviceObj>(dev, KDevice, [&](DeviceObj *d) -> int32_t {
        if (!req)
            return kArgument;
        // Selectors: the first and last image id to expire; a last id of 0 means no upper bound.
        std::string volume = Hex(req->volumeId, 16);
        auto images = LoadImages(d);
        uint64_t removed = 0;
        std::vector<ImageRec> kept;
        for (const auto &r : images) {
            // Both bounds are inclusive: selectors 3 and 5 expire ids 3, 4 and 5 of this volume,
            // while 3 and 0 expire 3 and everything after it. Images of other volumes are kept.
            if (r.volume == volume && r.id >= req->selector1 && (req->selector2 == 0 || r.id <= req->selector2)) {
                // The record is dropped whatever unlink returns. A handle already open on the file
                // can still use it, since the data stays until the last descriptor is closed.
                unlink((d->Tree() + "/" + r.path).c_str());
                ++removed;
            } else {
                kept.push_back(r);
            }
        }
        // Saved before the status is delivered, so a callback that looks up images already sees
        // the shortened list.
        SaveImages(d, kept);
        if (cb) {
            ExpireStatus s{kOk, 0, removed, req->selector1, req->selector2};
            Deliver([=] { cb(s, ctx); });
        }
        return kOk;
    });
}

int32_t OpRollbackToImage(void *dev, const uint8_t *vol, uint64_t id, const char *path, RollbackStatus *status,
                          void (*cb)(RollbackStatus, void *), void *ctx)
{
    ENTER("storage_rollback", "id=" + std::to_string(id) + " path=" + (path ? RelPath(path) : "null") +
                                  (cb ? " callback" : " nocallback"));
    return With<DeviceObj>(dev, KDevice, [&](DeviceObj *d) -> int32_t {
        if (!vol || !status)
            return kArgument;
        std::string volume = Hex(vol, 16);
        auto images = LoadImages(d);
        // A missing source is not answered at once: bad arguments are still reported first, and
        // the missing image then goes into the result's code while the call itself returns kOk.
        ImageRec *src = FindImage(images, id, &volume);
        std::string p;
        if (!path || !TreePath(d, path, p) || p == d->Tree())
            return kArgument;
        RollbackStatus result;
        std::memset(&result, 0, sizeof result);
        result.sourceImageId = id;
        // A nonzero knob becomes the result's code and skips the copy, so no file, record or
        // handle is made.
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
            // Closing flushes the copy to the file before the image is opened and handed out.
            out.close();
            int32_t st;
            // SRC points into IMAGES and must not be used after this call, which appends to that
            // vector.
            FileObj *f = AddImageFile(d, images, volume, p.substr(d->Tree().size() + 1), st);
            if (!f)
                return st;
            result.imageId = f->imageId;
            result.image = f;
        }
        if (!cb) {
            *status = result;
            return kOk;
        }
        // Two reports are sent: kInProgress at 50, then the real code at 100. Both carry the new
        // image's id and handle, and a failed rollback also sends the first one.
        Deliver([=] {
            RollbackStatus progress = result;
            progress.code = kInProgress;
            progress.progress = 50;
            cb(progress, ctx);
            RollbackStatus done = result;
            done.progress = 100;
            cb(done, ctx);
        });
        return kOk;
    });
}

int32_t OpOpenChangeSet(void *dev, const ChangeSetRequest *req, void **cs)
{
    ENTER("changeset_open", req ? std::to_string(req->startImage) + " " + std::to_string(req->endImage) + " " +
                                      std::to_string(req->flags)
                                : "null");
    return With<DeviceObj>(dev, KDevice, [&](DeviceObj *d) -> int32_t {
        if (!req || !cs)
            return kArgument;
        std::string volume = Hex(req->volumeId, 16);
        auto images = LoadImages(d);
        ImageRec *end = FindImage(images, req->endImage, &volume);
        // A start image of 0 means there is no base. START then stays null, NA is 0 in each round,
        // and every block of the end image counts as changed.
        ImageRec *start = req->startImage ? FindImage(images, req->startImage, &volume) : nullptr;
        if (!end || (req->startImage && !start))
            return kNoSuchFile;
        Knobs k = ReadKnobs();
        uint64_t block = std::max<long>(1, k.Int("block", 4096));
        std::ifstream a, b(d->Tree() + "/" + end->path, std::ios::binary);
        if (start)
            a.open(d->Tree() + "/" + start->path, std::ios::binary);
        auto cso = std::make_unique<ChangeSetObj>();
        // At least 1, because with a batch of 0 OpGetChangeSet would never move past the first
        // change.
        cso->batchSize = std::max<long>(1, k.Int("batch", 2));
        std::vector<char> ba(block), bb(block);
        uint64_t off = 0, index = 0;
        // The whole comparison is done at open time, so later writes to either image do not alter
        // this change set. Once one file has ended its reads give 0 bytes, and the rest of the
        // longer file is reported as changed.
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
            if (na != nb || std::memcmp(ba.data(), bb.data(), n) != 0) {
                // A change that starts where the previous one ends extends it. With 4096-byte
                // blocks, if blocks 1, 2 and 4 differ, the entries are offset 4096 length 8192 and
                // offset 16384 length 4096, with indexes 0 and 1.
                if (!cso->changes.empty() && cso->changes.back().offset + cso->changes.back().length == off)
                    cso->changes.back().length += n;
                else
                    cso->changes.push_back(ChangeEntry{index++, off, n});
            }
            off += n;
            // N is the larger of the two counts, so a short N means that both files have ended.
            if (n < block)
                break;
        }
        *cs = Track(cso.release());
        return kOk;
    });
}

int32_t OpCloseChangeSet(void *dev, void *cs)
{
    ENTER("changeset_close");
    return DropOnDevice<ChangeSetObj>(dev, cs, KChangeSet);
}

int32_t OpGetChangeSet(void *dev, void *cs, const void **batch)
{
    ENTER("changeset_get");
    LOCK;
    auto *c = Find<ChangeSetObj>(cs, KChangeSet);
    if (!c || !Find<DeviceObj>(dev, KDevice) || !batch)
        return kBadFileHandle;
    Knobs k = ReadKnobs();
    // Answers success with a null batch and leaves the position alone, so the changes are still
    // there once the knob is cleared.
    if (k.Int("changeset_null_batch", 0)) {
        *batch = nullptr;
        return kOk;
    }
    if (c->next >= c->changes.size())
        return kNoData;
    // Five changes with a batch size of 2 come out as 2, 2 and 1; the call after that gets
    // kNoData.
    size_t n = std::min(c->batchSize, c->changes.size() - c->next);
    // The batch is an 8-byte count followed directly by the entries. The change set owns this
    // buffer and reuses it, so the pointer given out holds until the next get or the close.
    c->batch.assign(8 + n * sizeof(ChangeEntry), 0);
    // The knob changes just the count the caller is told. The entries copied and the step forward
    // still follow N.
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
    return AtPath(dev, path, kBelowRoot, [&](DeviceObj *d, const std::string &p) -> int32_t {
        std::string rel = p.substr(d->Tree().size() + 1);
        std::string volume = vol ? Hex(vol, 16) : "";
        // Without a volume the first record with this path wins, in list order. The id is written
        // only when a record matches.
        for (const auto &r : LoadImages(d))
            if (r.path == rel && (!vol || r.volume == volume)) {
                *id = r.id;
                return kOk;
            }
        return kNoSuchFile;
    });
}

int32_t OpSetLinkage(void *dev, const uint8_t *vol, uint64_t id, uint64_t a, uint64_t b, uint64_t c)
{
    ENTER("dpsv_storage_link_v3_t", std::to_string(id));
    return AtImage(dev, vol, id, [&](DeviceObj *d, std::vector<ImageRec> &images, ImageRec &r) {
        r.link[0] = a;
        r.link[1] = b;
        r.link[2] = c;
        // R is an element of IMAGES, so saving the vector stores the new links.
        SaveImages(d, images);
        return kOk;
    });
}

int32_t OpGetSnapshotAttributes(void *dev, const uint8_t *vol, uint64_t id, SnapAttr *rec)
{
    ENTER("dpsv_storage_get_snapattr_v3_t", std::to_string(id));
    // The fields do not follow the order of the links: after linkage 7, 8, 9 the record has v16 =
    // 7, v24 = 8 and v0 = 9. v8 is the size of the image's file, or 0 if stat fails.
    return AtImage(dev, vol, id, [&](DeviceObj *d, std::vector<ImageRec> &, ImageRec &r) {
        // The linkage as given, then the image id itself.
        rec->v16 = r.link[0];
        rec->v24 = r.link[1];
        rec->v0 = r.link[2];
        rec->v32 = r.id;
        struct stat st;
        rec->v8 = stat((d->Tree() + "/" + r.path).c_str(), &st) == 0 ? st.st_size : 0;
        return kOk;
    });
}

} // namespace

void PutImageOperations()
{
    // Put divides the byte offset by 8 to find the slot, so 0x280 fills slot 80. It also casts the
    // function's type away, so a signature changed here must be changed for the callers of that
    // slot too.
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
    // The offsets jump here: 0x2e8, 0x2f0 and 0x2f8 are not filled by this function.
    Put(0x300, OpGetSnapshotAttributes);
}

} // namespace dpsvlink
