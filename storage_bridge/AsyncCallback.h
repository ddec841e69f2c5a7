#pragma once
// The wait for an asynchronous library status (flush, rollback).
#include "D4K.h"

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

} // namespace D4KNative
