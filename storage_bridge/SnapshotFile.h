/*
 * Declares the File subclass for snapshot images, which replaces the base's reading, writing and
 * flushing with image calls and adds linkage access. Objects should be made through Adopt, since
 * the bare constructor does not close the handle when it fails.
 */
#pragma once
// An open snapshot image on a device.
#include "D4KTypes.h"
#include "File.h"

namespace D4KNative {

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
    // With a null callback this does the same as the plain Flush, and the context is then ignored.
    virtual void Flush(FlushStatusCallback callback, void *context);

    void SetLinkage(uint64_t a, uint64_t b, uint64_t c);
    void GetLinkage(uint64_t &a, uint64_t &b, uint64_t &c, uint64_t &d);
    uint64_t ImageId() const { return image_->imageId; }
    const VolumeIdBytes &VolumeId() const { return image_->volume; }
    // The mode given at opening, which Write tests before it lets data through.
    int32_t OpenMode() const { return image_->mode; }

private:
    void CloseImage();
    struct ImageRecord {
        int32_t mode = 0;
        uint64_t imageId = 0;
        VolumeIdBytes volume{};
    };
    // Owned, allocated in the constructor and deleted in the destructor after the image is closed,
    // because CloseImage still reads the id from it.
    ImageRecord *image_;
};

} // namespace D4KNative
