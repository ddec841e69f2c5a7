/*
 * Wraps a native storage group handle: configuration, statistics, devices and the cleaner are
 * reached through it. Records exchanged with the library are zeroed, filled, and converted to or
 * from the program's own types, and statuses go through VerifyCallResult. Opening or adding a
 * device yields a new Device that the caller owns. Deletion is different, as it gives up the group
 * handle first and then removes the group by name through the session, which must still be alive.
 */
#include "StorageGroup.h"

#include "D4K.h"
#include "Device.h"
#include "MarshalUtils.h"
#include "NameList.h"
#include "Session.h"

#include <cstring>
#include <memory>

namespace D4KNative {

StorageGroup::StorageGroup(dpsv_handle group, Session *session, std::string name, D4KApi *api)
    : group_(group), session_(session), name_(std::move(name)), api_(api)
{
}

StorageGroup *StorageGroup::Adopt(dpsv_handle group, Session *session, const std::string &name, D4KApi *api)
{
    // Takes charge of the handle from the start: if the wrapper cannot be allocated or built, the
    // handle is closed before the exception goes on. A second failure during that close is
    // dropped, so the caller sees the first one.
    try {
        return new StorageGroup(group, session, name, api);
    } catch (...) {
        try {
            api->GetApi()->CloseStorageGroup()(group);
        } catch (...) {
        }
        throw;
    }
}

StorageGroup::~StorageGroup()
{
    // The handle is null after DeleteStorageGroup, which keeps it from being closed twice. Errors
    // are swallowed because a destructor must not throw.
    if (group_) {
        try {
            api_->GetApi()->CloseStorageGroup()(group_);
        } catch (...) {
        }
        group_ = nullptr;
    }
}

std::vector<uint8_t> StorageGroup::GetStats()
{
    auto ops = api_->GetApi();
    // The library is not told the buffer size, so kStorageGroupStatsSize must match the native
    // record. The bytes are returned undecoded.
    std::vector<uint8_t> rec(kStorageGroupStatsSize, 0);
    D4KApi::VerifyCallResult(ops->GetStatsStorageGroup()(group_, rec.data()), "get_stats_storage_group");
    return rec;
}

StorageGroupConfiguration StorageGroup::GetConfiguration()
{
    auto ops = api_->GetApi();
    dpsv_storage_group_config_ rec;
    std::memset(&rec, 0, sizeof rec);
    D4KApi::VerifyCallResult(ops->GetStorageGroupConfig()(group_, &rec), "get_storage_group_config");
    StorageGroupConfiguration c;
    c.ET = rec.ET;
    c.CT = rec.CT;
    c.CRT = rec.CRT;
    c.RP = rec.RP;
    // Reads at most 255 bytes, so a passphrase field without a NUL does not run on into the memory
    // behind it.
    c.passphrase.assign(rec.passphrase, strnlen(rec.passphrase, 255));
    return c;
}

void StorageGroup::SetConfiguration(const StorageGroupConfiguration &config)
{
    if (config.passphrase.size() > 255)
        throw ArgumentException("Passphrase is too long", "passphrase");
    dpsv_storage_group_config_ rec;
    std::memset(&rec, 0, sizeof rec);
    rec.ET = config.ET;
    rec.CT = config.CT;
    rec.CRT = config.CRT;
    std::memcpy(rec.passphrase, config.passphrase.data(), config.passphrase.size());
    auto ops = api_->GetApi();
    D4KApi::VerifyCallResult(ops->UpdateStorageGroup()(group_, &rec), "update_storage_group");
}

// Shared by OpenDevice and AddDevice, which differ only in the library call and its name in
// errors. The name is checked before any call is made.
Device *StorageGroup::MakeDevice(bool add, const std::string &name)
{
    NameField field(name, "name");
    auto ops = api_->GetApi();
    dpsv_handle dev = nullptr;
    if (add)
        D4KApi::VerifyCallResult(ops->AddDevice()(group_, field.data(), &dev), "add_device");
    else
        D4KApi::VerifyCallResult(ops->OpenDevice()(group_, field.data(), &dev), "open_device");
    // Until the Device exists nothing else would close the handle, so a failure to build it closes
    // the handle here and passes the exception on.
    try {
        return new Device(dev, name, api_);
    } catch (...) {
        if (dev)
            ops->CloseDevice()(dev);
        throw;
    }
}

Device *StorageGroup::OpenDevice(const std::string &name) { return MakeDevice(false, name); }

Device *StorageGroup::AddDevice(const std::string &name) { return MakeDevice(true, name); }

void StorageGroup::RemoveDevice(const std::string &name)
{
    // Built once and used for both attempts. Only the second status is verified, so a first
    // refusal followed by success raises nothing.
    NameField field(name, "name");
    auto ops = api_->GetApi();
    // The first refusal is not final: the appliance may still be releasing the device.
    if (ops->RemoveDevice()(group_, field.data()) != 0)
        D4KApi::VerifyCallResult(ops->RemoveDevice()(group_, field.data()), "remove_device");
}

std::vector<std::string> StorageGroup::GetDevices()
{
    auto ops = api_->GetApi();
    dpsv_handle list = nullptr;
    int32_t st = ops->OpenDeviceList()(group_, &list);
    // NoData at opening means that the group has no devices. No list is read or closed in that
    // case, and the caller gets an empty vector instead of an exception.
    if (st == NoData)
        return {};
    D4KApi::VerifyCallResult(st, "open_device_list");
    return ReadNameList<256>(
        list, [&](dpsv_handle l, char *buf, size_t) { return ops->GetNextDeviceList()(l, buf); },
        [&](dpsv_handle l) { return ops->CloseDeviceList()(l); }, "get_next_device_list", "close_device_list");
}

// Closes this object's own handle before asking for removal. The handle stays null even if the
// removal then throws, so afterwards the object is fit only for destruction or another
// DeleteStorageGroup, which needs just the name and the session.
void StorageGroup::DeleteStorageGroup()
{
    auto ops = api_->GetApi();
    if (group_) {
        try {
            ops->CloseStorageGroup()(group_);
        } catch (...) {
        }
        group_ = nullptr;
    }
    NameField field(name_, "name");
    D4KApi::VerifyCallResult(ops->RemoveStorageGroup()(session_->GetNativeSession(), field.data()),
                             "remove_storage_group");
}

void StorageGroup::StartCleaner()
{
    D4KApi::VerifyCallResult(api_->GetApi()->StartCleaner()(group_), "start_cleaner");
}

void StorageGroup::StartAutoCleaner()
{
    D4KApi::VerifyCallResult(api_->GetApi()->StartAutoCleaner()(group_), "start_auto_cleaner");
}

void StorageGroup::StopCleaner()
{
    D4KApi::VerifyCallResult(api_->GetApi()->StopCleaner()(group_), "stop_cleaner");
}

// Always throws, without calling the library.
void StorageGroup::DisableCleaner() { throw NotSupportedException("DisableCleaner"); }

namespace {
CleanerRunStats RunStats(const dpsv_cleaner_run_stats_v2_ &r)
{
    CleanerRunStats s;
    s.FP = r.FP;
    s.BP = r.BP;
    s.BR = r.BR;
    // The times are fixed arrays that may be filled to the last byte, so strnlen bounds the copy
    // where a plain C string read could run past the end.
    s.startTime.assign(r.startTime, strnlen(r.startTime, sizeof r.startTime));
    s.endTime.assign(r.endTime, strnlen(r.endTime, sizeof r.endTime));
    s.CT = r.CT;
    return s;
}
} // namespace

CleanerStats StorageGroup::GetCleanerStats()
{
    auto ops = api_->GetApi();
    dpsv_cleaner_stats_v2_ rec;
    std::memset(&rec, 0, sizeof rec);
    D4KApi::VerifyCallResult(ops->GetCleanerStats()(group_, &rec), "get_stats_cleaner");
    // Only the two run records are carried over: runs[0] becomes fromFirst and runs[1] becomes
    // fromSecond.
    CleanerStats s;
    s.fromSecond = RunStats(rec.runs[1]);
    s.fromFirst = RunStats(rec.runs[0]);
    return s;
}

} // namespace D4KNative
