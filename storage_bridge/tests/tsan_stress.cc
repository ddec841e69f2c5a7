// Races the bridge's callback paths against the caller: replicators deleted while
// their completion arrives, asynchronous statuses that end before or after the wait.
// Built and run under ThreadSanitizer by tsan_test.sh.
#include "D4K.h"
#include "Device.h"
#include "File.h"
#include "FileReplicator.h"
#include "Session.h"
#include "SnapshotFile.h"
#include "StorageGroup.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

using namespace D4KNative;

namespace {
std::atomic<int> gCallbacks{0};
std::string gRoot;

// The temporary stream is destroyed at the end of the statement, so the control file is truncated,
// written and closed before the next bridge call is made.
void Control(const std::string &text) { std::ofstream(gRoot + "/control") << text; }
// Can run while main is busy, hence the atomic counter. The total is only printed at the end,
// because a replicator deleted early leaves the count open.
void OnDone(uint64_t, int32_t) { ++gCallbacks; }
// The context is a counter on the caller's stack, so a report must not arrive after that loop
// iteration ends.
void OnFlush(dpsv_storage_flush_status_v1_t, void *ctx) { ++*static_cast<std::atomic<int> *>(ctx); }
void OnRollback(dpsv_storage_rollback_status_v1_t, void *ctx) { ++*static_cast<std::atomic<int> *>(ctx); }
} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: tsan_stress MODEL-LIBRARY-DIRECTORY\n");
        return 2;
    }
    char tmpl[] = "/tmp/d4k-tsan-XXXXXX";
    if (!mkdtemp(tmpl))
        return 2;
    gRoot = tmpl;
    // Set before the first bridge call, and to the same directory that Control writes in.
    setenv("DPSVLINK_ROOT", tmpl, 1);
    int rc = 0;
    try {
        std::unique_ptr<D4KApi> api(D4KApi::Init(3, argv[1]));
        std::unique_ptr<Session> session(api->InitSession("appliance", 1, 0, 0, "admin", "pw"));
        std::unique_ptr<StorageGroup> group(session->CreateStorageGroup("g", {}));
        std::unique_ptr<Device> dev(group->AddDevice("d"));
        std::unique_ptr<File> src(dev->Open("/src", 3)), dst(dev->Open("/dst", 3));
        std::string data(8192, 'x');
        src->Write(0, data.size(), data.data());

        Control("repl_delay_ms 0\n");
        // Varying the number of polls moves the delete across the life of the copy: i = 7 polls
        // twice and deletes after at least 40 microseconds, i = 5 deletes at once.
        for (int i = 0; i < 300; ++i) {
            FileReplicator *r = FileReplicator::StartReplication(src.get(), dst.get(), 0, 0, 512, &OnDone, api.get());
            for (int spin = 0; spin < i % 5; ++spin) {
                (void)r->GetState();
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
            if (i % 4 == 0)
                (void)r->GetCopiedBytesCount();
            if (i % 8 == 1) {
                // Whoever sees the final state sees its byte count too.
                auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (r->GetState() == ReplicationRunning && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::yield();
                if (r->GetState() == ReplicationRunning || r->GetCopiedBytesCount() != 512) {
                    std::fprintf(stderr, "replication %d: final state without its byte count\n", i);
                    rc = 1;
                }
            }
            // Outside the i % 8 == 1 rounds nothing has waited for the end, so this may meet a
            // copy still running or a callback on its way.
            delete r;
        }

        std::unique_ptr<SnapshotFile> img(dev->OpenSnapshotFile("/img", {}, 1, 0x01, 0, 0));
        img->Write(0, data.size(), data.data());
        for (int i = 0; i < 200; ++i) {
            Control(i % 2 ? "async_sync 1\nflush_progress 1\n" : "flush_progress 2\n");
            std::atomic<int> reports{0};
            img->Flush(&OnFlush, &reports);
            // Checked right after Flush returns, so late reports count as missing. The expected
            // number is the flush_progress value plus one: 1 + 1 for odd rounds, 2 + 1 for even
            // ones.
            if (reports.load() != (i % 2 ? 2 : 3)) {
                std::fprintf(stderr, "flush %d saw %d reports\n", i, reports.load());
                rc = 1;
            }
            if (i % 10 == 0) {
                std::atomic<int> rb{0};
                std::unique_ptr<SnapshotFile> r(dev->CreateSnapshotAfterRollback(
                    {}, img->ImageId(), "/roll" + std::to_string(i), &OnRollback, &rb));
                if (rb.load() != 2)
                    rc = 1;
            }
        }
        Control("");
        // Releases objects before the ones that made them, and all of them before Terminate.
        img.reset();
        src.reset();
        dst.reset();
        dev.reset();
        group.reset();
        session.reset();
        api->Terminate();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "stress failed: %s\n", e.what());
        rc = 1;
    }
    // Reached after an exception too, so the scratch directory is removed either way.
    std::string cmd = "rm -rf '" + gRoot + "'";
    if (std::system(cmd.c_str()) != 0)
        rc = 1;
    std::printf("replication callbacks delivered: %d\n", gCallbacks.load());
    return rc;
}
