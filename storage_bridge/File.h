/*
 * Declares the file wrapper, whose virtual read, write, flush and reporting close let a subclass
 * change how IO is done while sharing the handle kept here.
 */
#pragma once
// An open plain file on a device.
#include "D4KOperations.h"
#include "D4KTypes.h"

#include <vector>

namespace D4KNative {

class File {
public:
    File(Device *device, dpsv_fh_ handle, D4KApi *api);
    virtual ~File();
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    virtual uint64_t Read(uint64_t offset, uint64_t length, void *buffer);
    virtual uint64_t Read(uint64_t offset, uint64_t length, void *buffer, int32_t priority, int32_t readAhead);
    virtual uint64_t Write(uint64_t offset, uint64_t length, const void *buffer);
    virtual void Flush();
    // The library's 56-byte record; all zero when the file is already closed.
    virtual std::vector<uint8_t> CloseAndReportDedupeStats();

    void Truncate(uint64_t size);
    uint64_t GetFileSize();
    void CheckValid() const;

    Device *GetDevice() const { return impl_->device; }
    dpsv_fh_ GetFileHandle() const { return impl_->handle; }
    // Forgets the handle without closing it, so the destructor then does nothing with it; whoever
    // calls this must have dealt with the handle.
    void ResetFileHandle() { impl_->handle = nullptr; }

protected:
    D4KApi *api_;

private:
    struct Impl {
        Device *device = nullptr;
        dpsv_fh_ handle = nullptr;
    };
    // Owned; freed by the destructor.
    Impl *impl_;
};

} // namespace D4KNative
