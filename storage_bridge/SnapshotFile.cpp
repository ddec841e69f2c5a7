/*
 * Reads, writes, flushes and closes one snapshot image through the library's image calls, which
 * take the device handle along with the image handle. The device must therefore outlive the image.
 * The image handle is stored in the File base, while the open mode, image id and volume sit in a
 * separate record. Closing happens in the destructor, which waits out pending IO and then clears
 * the handle before the base destructor runs.
 */
#include "SnapshotFile.h"

#include "AsyncCallback.h"
#include "D4K.h"
#include "Device.h"
#include "Logger.h"

#include <boost/format.hpp>
#include <chrono>
#include <cstring>
#include <thread>

namespace D4KNative {

SnapshotFile::SnapshotFile(Device *device, dpsv_handle image, int32_t mode, uint64_t imageId,
                           const VolumeIdBytes &volume, D4KApi *api)
    : File(device, image, api), image_(nullptr)
{
    try {
        // Once the File base is built, its destructor runs even if this constructor throws, so the
        // allocation sits in the body, where the handle can be cleared first.
        image_ = new ImageRecord;
    } catch (...) {
        ResetFileHandle(); // the base must never close an image handle as a file
        throw;
    }
    image_->mode = mode;
    image_->imageId = imageId;
    image_->volume = volume;
}

SnapshotFile *SnapshotFile::Adopt(Device *device, dpsv_handle image, int32_t mode, uint64_t imageId,
                                  const VolumeIdBytes &volume, D4KApi *api)
{
    // The constructor gives up the handle without closing it when it fails, so the close is done
    // here. Errors of that close are swallowed, and the rethrow passes on the original exception.
    try {
        return new SnapshotFile(device, image, mode, imageId, volume, api);
    } catch (...) {
        try {
            uint8_t result[kImageCloseResultSize];
            api->GetApi()->CloseImage()(device->GetDeviceHandle(), image, result);
        } catch (...) {
        }
        throw;
    }
}

// Runs from the destructor, so no exception may leave it: a failed close is only logged. The wait
// for pending IO can block the calling thread.
void SnapshotFile::CloseImage()
{
    const uint64_t id = image_->imageId;
    try {
        auto ops = api_->GetApi();
        uint8_t result[kImageCloseResultSize];
        std::memset(result, 0, sizeof result);
        int32_t st = ops->CloseImage()(GetDevice()->GetDeviceHandle(), GetFileHandle(), result);
        if (st == InProgress) {
            Utils::Logger::Log(
                boost::format("Image %1% is not closed and has pending IO. Will wait for completion.") % id,
                Utils::MessageWarning);
            // InProgress means the image is still open, so the same close call is repeated once a
            // second until another status comes back. That last status is the one verified below.
            while (st == InProgress) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                st = ops->CloseImage()(GetDevice()->GetDeviceHandle(), GetFileHandle(), result);
            }
            Utils::Logger::Log(boost::format("Image %1% was closed.") % id, Utils::MessageInfo);
        }
        D4KApi::VerifyCallResult(st, "image_close");
    } catch (...) {
        // Building or sending the message can throw too, for example when memory runs out, hence a
        // second guard.
        try {
            Utils::Logger::Log(boost::format("Image %1% close failed.") % id, Utils::MessageError);
        } catch (...) {
        }
    }
}

SnapshotFile::~SnapshotFile()
{
    if (GetFileHandle())
        CloseImage();
    // The handle must be null before ~File runs, because the base would otherwise close an image
    // handle as a file. A handle that was already null skips the close above.
    ResetFileHandle();
    delete image_;
}

uint64_t SnapshotFile::Read(uint64_t offset, uint64_t length, void *buffer)
{
    CheckValid();
    uint64_t count = 0;
    D4KApi::VerifyCallResult(
        api_->GetApi()->ReadImage()(GetDevice()->GetDeviceHandle(), GetFileHandle(), offset, length, buffer, &count),
        "storage_read");
    // This is the count set by the library, not the requested length, so callers should go by it.
    return count;
}

uint64_t SnapshotFile::Read(uint64_t offset, uint64_t length, void *buffer, int32_t priority, int32_t readAhead)
{
    CheckValid();
    uint64_t count = 0;
    D4KApi::VerifyCallResult(api_->GetApi()->ReadImageWithPriority()(GetDevice()->GetDeviceHandle(), priority,
                                                                     readAhead, GetFileHandle(), offset, length,
                                                                     buffer, &count),
                             "storage_read_priority");
    return count;
}

uint64_t SnapshotFile::Write(uint64_t offset, uint64_t length, const void *buffer)
{
    // At least one of the bits 0x01, 0x10 and 0x20 must be set in the open mode. Mode 0x02 gives
    // 0x02 & 0x31 = 0 and is refused, while 0x12 gives 0x10 and may write.
    if ((image_->mode & 0x31) == 0)
        throw InvalidOperationException(
            "Cannot write snapshot file that is not being created or opened as special writable.");
    CheckValid();
    uint64_t count = 0;
    D4KApi::VerifyCallResult(api_->GetApi()->WriteImage()(GetDevice()->GetDeviceHandle(), GetFileHandle(), offset,
                                                          length, buffer, &count),
                             "storage_write");
    return count;
}

void SnapshotFile::Flush()
{
    CheckValid();
    // Goes through the virtual overload, so a subclass that overrides it also handles plain
    // flushes.
    Flush(nullptr, nullptr);
}

void SnapshotFile::Flush(FlushStatusCallback callback, void *context)
{
    CheckValid();
    auto ops = api_->GetApi();
    // Without a callback the library gets two nulls, and the returned status alone decides the
    // outcome.
    if (!callback) {
        D4KApi::VerifyCallResult(ops->FlushImage()(GetDevice()->GetDeviceHandle(), GetFileHandle(), nullptr, nullptr),
                                 "storage_flush");
        return;
    }
    AsyncCallbackArgument<dpsv_storage_flush_status_v1_t> arg(callback, context);
    // The library is given the internal callback and argument supplied by Run, not the caller's
    // own pair, which arg was built with.
    arg.Run("storage_flush", [&](FlushStatusCallback internal, void *argument) {
        return ops->FlushImage()(GetDevice()->GetDeviceHandle(), GetFileHandle(), internal, argument);
    });
}

std::vector<uint8_t> SnapshotFile::CloseAndReportDedupeStats()
{
    throw NotSupportedException("close_report_stats");
}

void SnapshotFile::SetLinkage(uint64_t a, uint64_t b, uint64_t c)
{
    // Linkage is addressed by image id and volume through the device, not by the image handle, so
    // there is no CheckValid here.
    GetDevice()->SetLinkage(image_->imageId, image_->volume, a, b, c);
}

void SnapshotFile::GetLinkage(uint64_t &a, uint64_t &b, uint64_t &c, uint64_t &d)
{
    GetDevice()->GetLinkage(image_->imageId, image_->volume, a, b, c, d);
}

} // namespace D4KNative
