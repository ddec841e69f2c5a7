// Copies of a range from one file to another: replications and includes, on a
// thread of the library.
#include "model.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace dpsvlink {
namespace {

// Copies RANGE from one descriptor to another on a thread of the library, then calls back.
int32_t StartCopy(const char *op, FileObj *s, FileObj *t, const RangeRecord *range,
                  void (*cb)(void *, uint64_t, int32_t), void *ctx, void **repl)
{
    if (!range)
        return kArgument;
    // The worker gets descriptors of its own, so the two file objects can be closed while the copy
    // is still waiting or running. The duplicates share a file position with the originals, which
    // does no harm because pread and pwrite name their offsets.
    int sfd = dup(s->fd), tfd = dup(t->fd);
    if (sfd < 0 || tfd < 0) {
        if (sfd >= 0) close(sfd);
        if (tfd >= 0) close(tfd);
        return kErrorIO;
    }
    // The delay and the forced result are fixed at the start of the copy. A later change to the
    // control file reaches this copy through repl_hold alone, which the thread reads again on each
    // pass.
    Knobs k = ReadKnobs();
    long delay = k.Int("repl_delay_ms", 50);
    int32_t forced = static_cast<int32_t>(k.Int("repl_result", 0));
    // The handle is stored before the thread starts, so even an early callback finds it in place.
    auto *r = Track(new ReplObj);
    *repl = r;
    RangeRecord rg = *range;
    LogCall(op, std::to_string(rg.sourceOffset) + " " + std::to_string(rg.targetOffset) + " " +
                    std::to_string(rg.length) + (cb ? " callback" : " nocallback"));
    Spawn([r, sfd, tfd, rg, delay, forced, cb, ctx] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        // Held replications wait until the knob goes away, so tests order events without timing.
        for (int i = 0; i < 60000 && ReadKnobs().Int("repl_hold", 0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        int32_t result = kOk;
        std::vector<char> buf(64 * 1024);
        uint64_t done = 0;
        // With a length of 150000 the full reads are 65536, 65536 and 18928 bytes. A length of 0
        // skips the loop and still reaches the callback, with 0 bytes and kOk.
        while (done < rg.length) {
            // A stop is noticed between chunks, so a chunk under way is still written and counted.
            // If that was the last chunk, the copy ends as kOk, not as canceled.
            if (r->stop) {
                result = kOperationCanceled;
                break;
            }
            size_t n = std::min<uint64_t>(buf.size(), rg.length - done);
            ssize_t got = pread(sfd, buf.data(), n, rg.sourceOffset + done);
            // Zero bytes means the source ended before the range did. That is no error: the
            // callback gets kOk with a count below the length.
            if (got <= 0) {
                if (got < 0)
                    result = kErrorIO;
                break;
            }
            // A short write fails the copy, and this chunk is left out of the count.
            if (pwrite(tfd, buf.data(), got, rg.targetOffset + done) != got) {
                result = kErrorIO;
                break;
            }
            done += got;
            r->copied = done;
        }
        close(sfd);
        close(tfd);
        // The forced result replaces even a cancel or an I/O error, but the byte count stays the
        // real one.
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
    FileObj *s = FileOf<KFile>(sdev, sfh), *t = FileOf<KFile>(tdev, tfh);
    if (!s || !t || !repl)
        return kBadFileHandle;
    return StartCopy("repl_copy", s, t, range, cb, ctx, repl);
}

// Raises the flag that the copy loop polls and returns at once, so kOk means the stop was
// requested, not that the copy has ended. The file handles are tested for null and not looked up.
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

int32_t OpIncludeFile(void *sdev, void *sfh, void *tfh, const RangeRecord *range,
                      void (*cb)(void *, uint64_t, int32_t), void *ctx, void **repl)
{
    ENTER("include_file", cb ? (ctx ? "callback" : "callback nullctx") : (ctx ? "nocallback ctx" : "nocallback"));
    LOCK;
    FileObj *s = FileOf<KFile>(sdev, sfh);
    // An include passes no target device, so the target is looked up by its handle alone.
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

} // namespace

void PutReplicationOperations()
{
    // The numbers are byte offsets into a table of 8-byte slots, so 0x0e0 is index 28.
    Put(0x0e0, OpStartReplication);
    Put(0x0e8, OpStopReplication);
    Put(0x0f0, OpGetReplicationStatus);
    Put(0x220, OpIncludeFile);
    Put(0x228, OpIncludeFileCancel);
    Put(0x230, OpIncludeFileStatus);
}

} // namespace dpsvlink
