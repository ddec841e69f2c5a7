/*
 * Reads, writes and closes a plain file through the library handle it was given. Data operations
 * check the device and the handle, then call the library with both and return the count or size it
 * reports. The handle is closed by CloseAndReportDedupeStats or by the destructor, and a null
 * handle marks the file as closed.
 */
#include "File.h"

#include "D4K.h"
#include "Device.h"
#include "Logger.h"

#include <boost/format.hpp>
#include <chrono>
#include <thread>

namespace D4KNative {

File::File(Device *device, dpsv_fh_ handle, D4KApi *api) : api_(api), impl_(new Impl)
{
    impl_->device = device;
    impl_->handle = handle;
}

// Blocks until the library lets go of the file: while IO is pending the close answers InProgress,
// and it is repeated once a second with no limit. The device must still exist, since its handle is
// needed for each try. Exceptions are logged and go no further.
File::~File()
{
    if (impl_->handle) {
        const void *handle = impl_->handle;
        try {
            auto ops = api_->GetApi();
            int32_t st = ops->Close()(impl_->device->GetDeviceHandle(), impl_->handle);
            if (st == InProgress) {
                Utils::Logger::Log(boost::format("File handle %1% is not closed and has pending IO. Will wait for "
                                                 "completion.") % handle,
                                   Utils::MessageWarning);
                while (st == InProgress) {
                    std::this_thread::sleep_for(std::chrono::seconds(1));
                    st = ops->Close()(impl_->device->GetDeviceHandle(), impl_->handle);
                }
                Utils::Logger::Log(boost::format("File handle %1% was closed.") % handle, Utils::MessageInfo);
            }
            D4KApi::VerifyCallResult(st, "close");
            impl_->handle = nullptr;
        } catch (...) {
            // Logging can throw as well, and nothing may leave a destructor.
            try {
                Utils::Logger::Log(boost::format("File handle %1% close failed.") % handle, Utils::MessageError);
            } catch (...) {
            }
        }
    }
    delete impl_;
}

void File::CheckValid() const
{
    // The device is tested first, so with both closed the error names the device.
    impl_->device->CheckValid();
    if (!impl_->handle)
        throw InvalidOperationException("An attempt to use an uninitialized file");
}

uint64_t File::Read(uint64_t offset, uint64_t length, void *buffer)
{
    CheckValid();
    uint64_t count = 0;
    D4KApi::VerifyCallResult(
        api_->GetApi()->Read()(impl_->device->GetDeviceHandle(), impl_->handle, offset, length, buffer, &count),
        "read");
    // This is the library's count, not the requested length; callers must use it to know how much
    // of the buffer was filled.
    return count;
}

uint64_t File::Read(uint64_t offset, uint64_t length, void *buffer, int32_t priority, int32_t readAhead)
{
    CheckValid();
    uint64_t count = 0;
    D4KApi::VerifyCallResult(api_->GetApi()->ReadWithPriority()(impl_->device->GetDeviceHandle(), priority,
                                                                readAhead, impl_->handle, offset, length, buffer,
                                                                &count),
                             "read_with_priority");
    return count;
}

uint64_t File::Write(uint64_t offset, uint64_t length, const void *buffer)
{
    CheckValid();
    uint64_t count = 0;
    D4KApi::VerifyCallResult(
        api_->GetApi()->Write()(impl_->device->GetDeviceHandle(), impl_->handle, offset, length, buffer, &count),
        "write");
    return count;
}

void File::Flush()
{
    CheckValid();
    D4KApi::VerifyCallResult(api_->GetApi()->Flush()(impl_->device->GetDeviceHandle(), impl_->handle), "flush");
}

void File::Truncate(uint64_t size)
{
    CheckValid();
    D4KApi::VerifyCallResult(api_->GetApi()->Truncate()(impl_->device->GetDeviceHandle(), impl_->handle, size),
                             "truncate");
}

uint64_t File::GetFileSize()
{
    CheckValid();
    uint64_t size = 0;
    D4KApi::VerifyCallResult(
        api_->GetApi()->GetFileSize()(impl_->device->GetDeviceHandle(), impl_->handle, &size), "filesize");
    return size;
}

std::vector<uint8_t> File::CloseAndReportDedupeStats()
{
    std::vector<uint8_t> rec(kDedupeStatsSize, 0);
    if (!impl_->handle)
        return rec;
    D4KApi::VerifyCallResult(
        api_->GetApi()->CloseReportStats()(impl_->device->GetDeviceHandle(), impl_->handle, rec.data()),
        "close_report_stats");
    // Cleared only after the close has passed its check, so the destructor tries again after a
    // failure and doesn't close twice after a success.
    impl_->handle = nullptr;
    return rec;
}

} // namespace D4KNative
