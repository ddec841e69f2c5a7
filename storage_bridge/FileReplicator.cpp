/*
 * Runs copies between two open files inside the library and reports their progress and end. A
 * start function builds a replicator, which registers itself in gCrashAvoider under an id; the
 * library gets that id, not a pointer, as its callback context. When the callback comes, the id is
 * looked up under a lock shared with the destructor, so a replicator already destroyed is simply
 * not found. The source and target files are borrowed and must stay open while the replicator uses
 * them.
 */
#include "FileReplicator.h"

#include "D4K.h"
#include "Device.h"
#include "File.h"

#include <memory>

namespace D4KNative {

D4KReplicatorCrashAvoider gCrashAvoider;

int64_t D4KReplicatorCrashAvoider::RegisterFileReplicator(FileReplicator *replicator)
{
    int64_t id = ++counter_;
    std::lock_guard<std::mutex> lock(mapMutex_);
    map_[id] = replicator;
    return id;
}

void D4KReplicatorCrashAvoider::UnregisterFileReplicator(int64_t id)
{
    std::lock_guard<std::mutex> lock(mapMutex_);
    map_.erase(id);
}

// Null means the id was never registered or is already gone. The map lock covers only the lookup,
// so keeping the result alive is up to the caller, by holding DestructorLock.
FileReplicator *D4KReplicatorCrashAvoider::GetFileReplicator(int64_t id)
{
    std::lock_guard<std::mutex> lock(mapMutex_);
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : it->second;
}

namespace {
// The status and stop functions that differ between the two kinds of copy are held as member
// pointers with their names for error text, so GetCopiedBytesCount and RequestStop are written
// once.
const ReplicationCalls kReplicationCalls{&D4KOperationsV3::GetReplicationStatus, "repl_status",
                                         &D4KOperationsV3::StopReplication, "repl_stop"};
const ReplicationCalls kIncludeCalls{&D4KOperationsV3::IncludeFileStatus, "include_file_status",
                                     &D4KOperationsV3::IncludeFileCancel, "include_file_cancel"};
} // namespace

FileReplicator::FileReplicator(File *source, File *target, ReplicationDoneCallback callback, D4KApi *api,
                               const ReplicationCalls &calls)
    : api_(api), impl_(new Implementation), id_(0), calls_(calls)
{
    std::unique_ptr<Implementation> guard(impl_);
    impl_->source = source;
    impl_->target = target;
    impl_->callback = callback;
    impl_->state = ReplicationRunning;
    // Both files are checked before registration, so a constructor that throws leaves no id in the
    // map; the guard then frees the implementation.
    source->CheckValid();
    target->CheckValid();
    id_ = gCrashAvoider.RegisterFileReplicator(this);
    guard.release();
}

FileReplicator::~FileReplicator()
{
    // Waits for a callback in progress on another thread, which holds the same lock while it uses
    // impl_. After the unregistering, later callbacks find nothing.
    std::lock_guard<std::recursive_mutex> lock(gCrashAvoider.DestructorLock());
    gCrashAvoider.UnregisterFileReplicator(id_);
    delete impl_;
    impl_ = nullptr;
}

namespace {
template <typename R>
FileReplicator *Start(R *replicator, uint64_t v1, uint64_t v2, uint64_t v3)
{
    // If the start fails, the guard destroys the replicator, which also takes its id out of the
    // map.
    std::unique_ptr<R> guard(replicator);
    ReplivationRangeArg range{v1, v2, v3, 0};
    guard->StartInternal(&range);
    return guard.release();
}
} // namespace

FileReplicator *FileReplicator::StartReplication(File *source, File *target, uint64_t v1, uint64_t v2, uint64_t v3,
                                                 ReplicationDoneCallback callback, D4KApi *api)
{
    return Start(new FileReplicator(source, target, callback, api, kReplicationCalls), v1, v2, v3);
}

FileReplicator *FileReplicator::StartInclude(File *source, File *target, uint64_t v1, uint64_t v2, uint64_t v3,
                                             ReplicationDoneCallback callback, D4KApi *api)
{
    return Start(new IncludeFileReplicator(source, target, callback, api), v1, v2, v3);
}

void FileReplicator::CallbackTrigger(void *context, uint64_t bytes, int32_t result)
{
    // The lock is held across the user callback, so another thread can't destroy the replicator
    // meanwhile. It is recursive, so the callback itself may delete the replicator; this works
    // because nothing is read from impl after cb returns.
    std::lock_guard<std::recursive_mutex> lock(gCrashAvoider.DestructorLock());
    FileReplicator *r = gCrashAvoider.GetFileReplicator(reinterpret_cast<intptr_t>(context));
    if (!r)
        return;
    Implementation *impl = r->impl_;
    // The count first: a reader that sees the final state must also see its count.
    impl->bytes = bytes;
    impl->state = result != 0 ? ReplicationFailed : ReplicationCompleted;
    if (ReplicationDoneCallback cb = impl->callback)
        cb(bytes, result);
}

void FileReplicator::StartInternal(const ReplivationRangeArg *range)
{
    auto ops = api_->GetApi();
    File *s = impl_->source;
    File *t = impl_->target;
    D4KApi::VerifyCallResult(ops->StartReplication()(s->GetDevice()->GetDeviceHandle(), s->GetFileHandle(),
                                                     t->GetDevice()->GetDeviceHandle(), t->GetFileHandle(), range,
                                                     &FileReplicator::CallbackTrigger,
                                                     reinterpret_cast<void *>(static_cast<intptr_t>(id_)),
                                                     &impl_->replication),
                             "repl_start");
}

uint64_t FileReplicator::GetCopiedBytesCount()
{
    if (!impl_->replication)
        throw InvalidOperationException("Not supported, file handle should not be NULL");
    // Once the callback has set a final state its saved count is used; until then the library is
    // asked.
    if (impl_->state.load() != ReplicationRunning)
        return impl_->bytes.load();
    auto ops = api_->GetApi();
    File *s = impl_->source;
    File *t = impl_->target;
    uint64_t bytes = 0;
    fn::ReplicationStatus status = (ops.get()->*calls_.status)();
    D4KApi::VerifyCallResult(status(s->GetDevice()->GetDeviceHandle(), s->GetFileHandle(),
                                    t->GetDevice()->GetDeviceHandle(), t->GetFileHandle(), impl_->replication, &bytes),
                             calls_.statusName);
    return bytes;
}

void FileReplicator::RequestStop()
{
    if (!impl_->replication)
        throw InvalidOperationException("Not supported, file handle should not be a NULL");
    auto ops = api_->GetApi();
    File *s = impl_->source;
    File *t = impl_->target;
    fn::ReplicationOp stop = (ops.get()->*calls_.stop)();
    D4KApi::VerifyCallResult(stop(s->GetDevice()->GetDeviceHandle(), s->GetFileHandle(),
                                  t->GetDevice()->GetDeviceHandle(), t->GetFileHandle(), impl_->replication),
                             calls_.stopName);
}

IncludeFileReplicator::IncludeFileReplicator(File *source, File *target, ReplicationDoneCallback callback,
                                             D4KApi *api)
    : FileReplicator(source, target, callback, api, kIncludeCalls)
{
}

void IncludeFileReplicator::StartInternal(const ReplivationRangeArg *range)
{
    auto ops = api_->GetApi();
    File *s = impl_->source;
    File *t = impl_->target;
    // With no callback the library gets none either, so CallbackTrigger doesn't run and the state
    // stays at ReplicationRunning; GetCopiedBytesCount then keeps asking the library.
    const bool withCallback = impl_->callback != nullptr;
    D4KApi::VerifyCallResult(
        ops->IncludeFile()(s->GetDevice()->GetDeviceHandle(), s->GetFileHandle(), t->GetFileHandle(), range,
                           withCallback ? &FileReplicator::CallbackTrigger : nullptr,
                           withCallback ? reinterpret_cast<void *>(static_cast<intptr_t>(id_)) : nullptr,
                           &impl_->replication),
        "include_file");
}

} // namespace D4KNative
