#include "ChangeSet.h"

#include "D4K.h"
#include "Device.h"

#include <cstddef>
#include <cstdint>

namespace D4KNative {

ChangeSet::ChangeSet(Device *device, dpsv_storage_changeset_handle_ handle, const VolumeIdBytes &volume,
                     uint64_t startImage, uint64_t endImage, D4KApi *api)
    : device_(device), handle_(handle), volume_(volume), start_(startImage), end_(endImage), api_(api)
{
}

ChangeSet::~ChangeSet()
{
    try {
        Cleanup();
    } catch (...) {
    }
}

void ChangeSet::CheckValid() const
{
    if (!handle_ || !device_ || !device_->GetDeviceHandle())
        throw InvalidOperationException("An attempt to use an uninitialized changeset");
}

void ChangeSet::GetChanges(std::list<Change> &changes)
{
    CheckValid();
    changes.clear();
    auto ops = api_->GetApi();
    for (;;) {
        const dpsv_changeset_batch_ *batch = nullptr;
        int32_t st = ops->GetChangeSet()(device_->GetDeviceHandle(), handle_, &batch);
        if (st == NoData)
            break;
        D4KApi::VerifyCallResult(st, "changeset_get");
        // A success without a batch would be asked again for ever.
        if (!batch)
            throw InvalidOperationException("The change set returned no batch");
        // The caller receives at most INT32_MAX changes: a larger count is refused
        // before any entry is read, so a bogus count never walks past the batch.
        if (batch->count > static_cast<uint64_t>(INT32_MAX) - changes.size())
            throw InvalidOperationException("Too many changes");
        const auto *entries = reinterpret_cast<const dpsv_changeset_entry_ *>(
            reinterpret_cast<const uint8_t *>(batch) + offsetof(dpsv_changeset_batch_, entries));
        for (uint64_t i = 0; i < batch->count; ++i)
            changes.emplace_back(entries[i].offset, entries[i].length);
    }
}

void ChangeSet::Cleanup()
{
    if (!handle_)
        return;
    auto ops = api_->GetApi();
    dpsv_storage_changeset_handle_ h = handle_;
    handle_ = nullptr;
    D4KApi::VerifyCallResult(ops->CloseChangeSet()(device_->GetDeviceHandle(), h), "changeset_close");
}

} // namespace D4KNative
