/*
 * Keeps one open change-set handle and drains it batch by batch into a caller's list. The handle
 * is closed through the device, once, by Cleanup or by the destructor.
 */
#pragma once
// The regions that differ between two snapshot images of one volume.
#include "D4KOperations.h"
#include "D4KTypes.h"

#include <list>
#include <utility>

namespace D4KNative {

using Change = std::pair<uint64_t, uint64_t>; // offset, length

class ChangeSet {
public:
    ChangeSet(Device *device, dpsv_storage_changeset_handle_ handle, const VolumeIdBytes &volume,
              uint64_t startImage, uint64_t endImage, D4KApi *api);
    ~ChangeSet();
    ChangeSet(const ChangeSet &) = delete;
    ChangeSet &operator=(const ChangeSet &) = delete;

    void GetChanges(std::list<Change> &changes);
    void CheckValid() const;
    // Does nothing once the handle is cleared; a failed close throws here but is swallowed in the
    // destructor.
    void Cleanup();
    const VolumeIdBytes &VolumeId() const { return volume_; }
    uint64_t StartImage() const { return start_; }
    uint64_t EndImage() const { return end_; }

private:
    Device *device_;
    dpsv_storage_changeset_handle_ handle_;
    VolumeIdBytes volume_;
    uint64_t start_;
    uint64_t end_;
    D4KApi *api_;
};

} // namespace D4KNative
