#pragma once
// Appliance-side copy of a range of one file into another.
#include "D4KOperations.h"
#include "D4KTypes.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace D4KNative {

using ReplicationDoneCallback = void (*)(uint64_t bytes, int32_t result);

enum ReplicationState : int32_t { ReplicationRunning = 1, ReplicationCompleted = 2, ReplicationFailed = 3 };

// The library calls that follow and stop one kind of copy, with their names for errors.
struct ReplicationCalls {
    fn::ReplicationStatus (D4KOperationsV3::*status)() const;
    const char *statusName;
    fn::ReplicationOp (D4KOperationsV3::*stop)() const;
    const char *stopName;
};

class FileReplicator {
public:
    struct Implementation {
        File *source = nullptr;
        File *target = nullptr;
        dpsv_handle replication = nullptr;
        std::atomic<int32_t> state{ReplicationRunning};
        std::atomic<uint64_t> bytes{0};
        ReplicationDoneCallback callback = nullptr;
    };

    static FileReplicator *StartReplication(File *source, File *target, uint64_t v1, uint64_t v2, uint64_t v3,
                                            ReplicationDoneCallback callback, D4KApi *api);
    static FileReplicator *StartInclude(File *source, File *target, uint64_t v1, uint64_t v2, uint64_t v3,
                                        ReplicationDoneCallback callback, D4KApi *api);
    // Given to the library; CONTEXT carries the registry id, never an address.
    static void CallbackTrigger(void *context, uint64_t bytes, int32_t result);

    virtual ~FileReplicator();
    FileReplicator(const FileReplicator &) = delete;
    FileReplicator &operator=(const FileReplicator &) = delete;
    void RequestStop();
    virtual void StartInternal(const ReplivationRangeArg *range);
    uint64_t GetCopiedBytesCount();
    int32_t GetState() const { return impl_->state.load(); }
    int64_t Id() const { return id_; }
    Implementation *GetImplementation() const { return impl_; }

protected:
    FileReplicator(File *source, File *target, ReplicationDoneCallback callback, D4KApi *api,
                   const ReplicationCalls &calls);
    D4KApi *api_;
    Implementation *impl_;
    int64_t id_;

private:
    const ReplicationCalls &calls_;
};

// A copy inside one device, started by the library's include call.
class IncludeFileReplicator : public FileReplicator {
public:
    IncludeFileReplicator(File *source, File *target, ReplicationDoneCallback callback, D4KApi *api);
    void StartInternal(const ReplivationRangeArg *range) override;
};

// Routes library callbacks by id, so that a late callback never reaches a deleted replicator.
class D4KReplicatorCrashAvoider {
public:
    int64_t RegisterFileReplicator(FileReplicator *replicator);
    void UnregisterFileReplicator(int64_t id);
    FileReplicator *GetFileReplicator(int64_t id);
    // Held while a callback is delivered and while a replicator is destroyed. Recursive,
    // so that a completion callback may close its own replicator.
    std::recursive_mutex &DestructorLock() { return destructorLock_; }

private:
    std::unordered_map<int64_t, FileReplicator *> map_;
    std::mutex mapMutex_;
    std::atomic<int64_t> counter_{0};
    std::recursive_mutex destructorLock_;
};

extern D4KReplicatorCrashAvoider gCrashAvoider;

} // namespace D4KNative
