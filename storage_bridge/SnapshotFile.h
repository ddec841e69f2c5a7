#pragma once
// An open snapshot image on a device, and the wait for an asynchronous library status.
#include "Device.h"
#include "File.h"

#include <condition_variable>
#include <mutex>

namespace D4KNative {

// One per asynchronous call, on the waiting thread's stack.
template <typename Status> class AsyncCallbackArgument {
public:
    using Callback = void (*)(Status, void *);

    AsyncCallbackArgument(Callback callback, void *context) : callback_(callback), context_(context) {}

    // Starts the operation through START(internal callback, argument) and waits for its final status.
    template <typename Start> Status Run(const char *operation, Start &&start)
    {
        done_ = false;
        D4KApi::VerifyCallResult(start(&AsyncCallbackArgument::Internal, this), operation);
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return done_; });
        Status final = last_;
        lock.unlock();
        D4KApi::VerifyCallResult(final.code, operation);
        return final;
    }

private:
    static void Internal(Status status, void *argument)
    {
        auto *self = static_cast<AsyncCallbackArgument *>(argument);
        if (self->callback_)
            self->callback_(status, self->context_);
        if (status.code == InProgress)
            return;
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->last_ = status;
        self->done_ = true;
        // Notify under the lock: the waiter may destroy this record as soon as it sees done_.
        self->cv_.notify_all();
    }

    Callback callback_;
    void *context_;
    Status last_{};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
};

class SnapshotFile : public File {
public:
    SnapshotFile(Device *device, dpsv_handle image, int32_t mode, uint64_t imageId, const VolumeIdBytes &volume,
                 D4KApi *api);
    ~SnapshotFile() override;
    // Wraps a fresh image handle, closing it when the wrapper cannot be built.
    static SnapshotFile *Adopt(Device *device, dpsv_handle image, int32_t mode, uint64_t imageId,
                               const VolumeIdBytes &volume, D4KApi *api);

    uint64_t Read(uint64_t offset, uint64_t length, void *buffer) override;
    uint64_t Read(uint64_t offset, uint64_t length, void *buffer, int32_t priority, int32_t readAhead) override;
    uint64_t Write(uint64_t offset, uint64_t length, const void *buffer) override;
    void Flush() override;
    std::vector<uint8_t> CloseAndReportDedupeStats() override;
    virtual void Flush(FlushStatusCallback callback, void *context);

    void SetLinkage(uint64_t a, uint64_t b, uint64_t c);
    void GetLinkage(uint64_t &a, uint64_t &b, uint64_t &c, uint64_t &d);
    uint64_t ImageId() const { return image_->imageId; }
    const VolumeIdBytes &VolumeId() const { return image_->volume; }
    int32_t OpenMode() const { return image_->mode; }

private:
    void CloseImage();
    struct ImageRecord {
        int32_t mode = 0;
        uint64_t imageId = 0;
        VolumeIdBytes volume{};
    };
    ImageRecord *image_;
};

} // namespace D4KNative
