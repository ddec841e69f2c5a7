/*
 * The static callback takes a Slot as its user argument, bumps the run counter at that Slot's
 * index, then records its thread and the new total under the mutex and wakes the waiters. A test
 * waits for a total first and reads the counters and threads afterwards.
 */
#pragma once
// Counts callbacks of asynchronous requests and lets a test wait for them.
#include "kxaio.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kxaio_test {

class Completions {
public:
    explicit Completions(size_t n) : runs_(n) {}

    struct Slot {
        Completions *owner;
        size_t index;
    };

    static void callback(void *user) {
        auto *slot = static_cast<Slot *>(user);
        Completions *c = slot->owner;
        // Counted before done_ rises under the lock, so a test whose wait succeeded also sees
        // these runs. The index must be below the constructor's n.
        c->runs_[slot->index].fetch_add(1);
        std::lock_guard<std::mutex> lk(c->m_);
        c->threads_.push_back(std::this_thread::get_id());
        ++c->done_;
        c->cv_.notify_all();
    }

    bool wait(size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, limit, [&] { return done_ >= n; });
    }

    int runs(size_t i) const { return runs_[i].load(); }
    size_t done() {
        std::lock_guard<std::mutex> lk(m_);
        return done_;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard<std::mutex> lk(m_);
        return threads_;
    }

private:
    std::vector<std::atomic<int>> runs_;
    std::mutex m_;
    std::condition_variable cv_;
    size_t done_ = 0;
    std::vector<std::thread::id> threads_;
};

} // namespace kxaio_test
