/*
 * Wraps one library device handle for path operations, directory listing, snapshot images and
 * change sets. A typical method fetches its function from the table that GetApi returns, passes
 * the handle and gives the status to VerifyCallResult. Directories are read either by stepping a
 * DirWalker or by delegates called from inside a library scan. Files and walkers keep a raw
 * pointer to the device and read its handle when they close, so they must be destroyed before it.
 */
#include "Device.h"

#include "AsyncCallback.h"
#include "ChangeSet.h"
#include "D4K.h"
#include "File.h"
#include "SnapshotFile.h"

#include <cstring>
#include <exception>
#include <stdexcept>
#include <memory>

namespace D4KNative {

namespace {
const char kUninitializedDevice[] = "An attempt to use an uninitialized device";
}

// Copies a library record into owned storage, so the record can be freed afterwards. The name is
// bounded by the array size because a name that fills the array may have no terminating zero. The
// kind goes in the low half of kindWord and value2 in the high half: kind 1 with value2 2 gives
// 0x0000000200000001.
DirEntry::DirEntry(const dpsv_direntry_v1_t &e)
    : name(e.name, strnlen(e.name, sizeof e.name)), value1(e.value1),
      kindWord(static_cast<uint64_t>(e.kind) | static_cast<uint64_t>(e.value2) << 32)
{
    std::memcpy(values, e.values, sizeof values);
}

Device::Device(dpsv_handle device, const std::string &name, D4KApi *api) : impl_(nullptr), api_(api)
{
    if (!device)
        throw InvalidOperationException(kUninitializedDevice);
    impl_ = new Impl;
    impl_->device = device;
    impl_->name = name;
    impl_->api = api;
}

Device::~Device()
{
    if (impl_->device) {
        try {
            api_->GetApi()->CloseDevice()(impl_->device);
        } catch (...) {
        }
        impl_->device = nullptr;
    }
    delete impl_;
}

void Device::CheckValid() const
{
    if (!impl_->device)
        throw InvalidOperationException(kUninitializedDevice);
}

void Device::MakeDir(const std::string &path)
{
    D4KApi::VerifyCallResult(api_->GetApi()->MakeDir()(impl_->device, path.c_str()), "makedir");
}

void Device::RemoveDir(const std::string &path)
{
    D4KApi::VerifyCallResult(api_->GetApi()->RemoveDir()(impl_->device, path.c_str()), "rmdir");
}

// Deletes depth first, since a directory has to be empty before RemoveDir, and returns how many
// entries went, itself included. For a directory with two files and one empty subdirectory the
// count starts at 1, gains 1 for each file and 1 from the recursive call, giving 4. An exception
// part way leaves the earlier deletions done.
int32_t Device::RemoveNonEmptyDir(const std::string &path)
{
    std::vector<boost::shared_ptr<DirEntry>> entries;
    {
        // The whole listing is taken and this scope ends the walk before the first deletion, so
        // entries are not removed under an open walk.
        std::unique_ptr<DirWalker> walker(DirEntries(path));
        entries = walker->GetAllEntries();
    }
    int32_t count = 1;
    for (const auto &e : entries) {
        // "." and ".." are not children: following them would remove the parent's tree
        // or recurse for ever. A name that is empty or holds a slash names no child either.
        if (e->name == "." || e->name == "..")
            continue;
        if (e->name.empty() || e->name.find('/') != std::string::npos)
            throw InvalidOperationException("Directory entry name is not valid");
        std::string child = path + "/" + e->name;
        if (!e->IsDirectory()) {
            Unlink(child);
            count += 1;
        } else {
            count += RemoveNonEmptyDir(child);
        }
    }
    RemoveDir(path);
    return count;
}

// Any nonzero status reads as false, so a refusal and a failed call look alike to the caller and
// neither throws.
bool Device::IsAccessible(const std::string &path, int32_t modes)
{
    return api_->GetApi()->Access()(impl_->device, path.c_str(), modes) == 0;
}

File *Device::Open(const std::string &path, int32_t mode)
{
    auto ops = api_->GetApi();
    dpsv_fh_ fh = nullptr;
    D4KApi::VerifyCallResult(ops->Open()(impl_->device, path.c_str(), mode, &fh), "open");
    // Until the File exists nothing else owns fh, so a failed construction has to close it here
    // before the exception goes on.
    try {
        return new File(this, fh, api_);
    } catch (...) {
        ops->Close()(impl_->device, fh);
        throw;
    }
}

uint64_t Device::GetFileSize(const std::string &path)
{
    uint64_t size = 0;
    D4KApi::VerifyCallResult(api_->GetApi()->GetFileSizeByPath()(impl_->device, path.c_str(), &size),
                             "filesize_by_path");
    return size;
}

void Device::Rename(const std::string &from, const std::string &to)
{
    D4KApi::VerifyCallResult(api_->GetApi()->Rename()(impl_->device, from.c_str(), to.c_str()), "rename");
}

void Device::Unlink(const std::string &path)
{
    D4KApi::VerifyCallResult(api_->GetApi()->Unlink()(impl_->device, path.c_str()), "Unlink");
}

std::vector<uint8_t> Device::GetAttributes()
{
    std::vector<uint8_t> rec(kDeviceAttributesSize, 0);
    D4KApi::VerifyCallResult(api_->GetApi()->GetDeviceAttributes()(impl_->device, rec.data()), "getattr_device");
    return rec;
}

std::vector<uint8_t> Device::GetStatsDevice()
{
    std::vector<uint8_t> rec(kDeviceStatsSize, 0);
    D4KApi::VerifyCallResult(api_->GetApi()->GetStatsDevice()(impl_->device, rec.data()), "get_stats_device");
    return rec;
}

DirEntry Device::GetPathEntry(const std::string &path)
{
    dpsv_direntry_v1_t rec;
    std::memset(&rec, 0, sizeof rec);
    D4KApi::VerifyCallResult(api_->GetApi()->GetPathAttributes()(impl_->device, path.c_str(), &rec), "get_attrib");
    return DirEntry(rec);
}

std::string Device::GetLastError()
{
    const char *text = api_->GetApi()->GetLastError()(impl_->device);
    if (!text)
        throw std::runtime_error("no last error text");
    return text;
}

void Device::PathToScid(const std::string &path, uint64_t &imageId)
{
    D4KApi::VerifyCallResult(api_->GetApi()->PathToSID()(impl_->device, nullptr, path.c_str(), &imageId),
                             "path_to_sid");
}

void Device::SetLinkage(uint64_t imageId, const VolumeIdBytes &volume, uint64_t a, uint64_t b, uint64_t c)
{
    VolumeIdBytes vol = volume;
    D4KApi::VerifyCallResult(api_->GetApi()->SetLinkage()(impl_->device, vol.data(), imageId, a, b, c),
                             "dpsv_storage_link_v3_t");
}

void Device::GetLinkage(uint64_t imageId, const VolumeIdBytes &volume, uint64_t &a, uint64_t &b, uint64_t &c,
                        uint64_t &d)
{
    VolumeIdBytes vol = volume;
    dpsv_snapattr_ rec;
    std::memset(&rec, 0, sizeof rec);
    D4KApi::VerifyCallResult(api_->GetApi()->GetSnapshotAttributes()(impl_->device, vol.data(), imageId, &rec),
                             "dpsv_storage_get_snapattr_v3_t");
    // The outputs are filled only after the status check, and they don't follow the numbering of
    // the record: the third is v0, while the first two are v16 and v24.
    a = rec.v16;
    b = rec.v24;
    c = rec.v0;
    d = rec.v32;
}

DirWalker *Device::DirEntries(const std::string &path) { return new DirWalker(this, path, api_); }

namespace {
// The converters run inside the library's frames, which an exception must not cross:
// the first failure is kept, later entries are skipped, and it is raised once the scan
// has returned.
struct ScanContext {
    // One delegate pointer is set and the other is null, matching the converter given to the scan.
    // Both refer to the caller's delegates, so the context is good only during the scan call.
    const DirScanDelegate *fn;
    const DirScanDelegateV2 *fnV2;
    void *context;
    std::exception_ptr failure;
};

void ScanConverter(const char *name, void *ctx)
{
    auto *c = static_cast<ScanContext *>(ctx);
    if (c->failure)
        return;
    try {
        (*c->fn)(name ? std::string(name) : std::string(), c->context);
    } catch (...) {
        c->failure = std::current_exception();
    }
}

// The delegate gets a reference to a temporary DirEntry, so one that wants to keep an entry must
// copy it. Null entries are skipped without counting as a failure.
void ScanConverterV2(const dpsv_direntry_v1_t *entry, void *ctx)
{
    if (!entry)
        return;
    auto *c = static_cast<ScanContext *>(ctx);
    if (c->failure)
        return;
    try {
        (*c->fnV2)(DirEntry(*entry), c->context);
    } catch (...) {
        c->failure = std::current_exception();
    }
}

// A delegate's own exception wins over the library's status, because it says why the listing was
// cut short and the status may still report success.
void FinishScan(const ScanContext &ctx, int32_t status, const char *operation)
{
    if (ctx.failure)
        std::rethrow_exception(ctx.failure);
    D4KApi::VerifyCallResult(status, operation);
}
} // namespace

void Device::ForEachFileInDirectory(const std::string &path, const DirScanDelegate &fn, void *context)
{
    if (fn.empty())
        throw InvalidOperationException("for_each_file_in_directory callback DirScanDelegate was null!");
    ScanContext ctx{&fn, nullptr, context, nullptr};
    int32_t st = api_->GetApi()->DirScan()(impl_->device, path.c_str(), ScanConverter, &ctx);
    FinishScan(ctx, st, "dirscan");
}

void Device::ForEachFileInDirectoryV2(const std::string &path, const DirScanDelegateV2 &fn, void *context)
{
    if (fn.empty())
        throw InvalidOperationException("for_each_file_in_directory callback DirScanDelegateV2 was null!");
    ScanContext ctx{nullptr, &fn, context, nullptr};
    int32_t st = api_->GetApi()->DirscanAllPlus()(impl_->device, path.c_str(), ScanConverterV2, &ctx);
    FinishScan(ctx, st, "dirscan_all_plus");
}

SnapshotFile *Device::OpenImage(const char *path, uint64_t imageId, const VolumeIdBytes &volume, int32_t type,
                                int32_t mode, uint64_t openValue1, uint64_t openValue2)
{
    auto ops = api_->GetApi();
    VolumeIdBytes vol = volume;
    uint64_t outId = 0;
    dpsv_handle image = nullptr;
    D4KApi::VerifyCallResult(ops->OpenImage()(impl_->device, vol.data(), imageId, path, mode, type, openValue1,
                                              static_cast<int32_t>(openValue2), &outId, &image),
                             "image_open");
    // The id the library reports is preferred, with the requested one as fallback. Opening by path
    // passes 0, so a reported 42 gives 42; opening id 7 with 0 reported keeps 7.
    return SnapshotFile::Adopt(this, image, mode, outId != 0 ? outId : imageId, vol, api_);
}

SnapshotFile *Device::OpenSnapshotFile(const std::string &path, const VolumeIdBytes &volume, int32_t type,
                                       int32_t mode, uint64_t openValue1, uint64_t openValue2)
{
    CheckValid();
    // The low bit of mode decides how the image is named. With it set (mode 5) the path goes
    // straight to the open call with id 0; with it clear (mode 4) the path is first resolved to an
    // id, and the open uses only that id.
    if (mode & 0x01)
        return OpenImage(path.c_str(), 0, volume, type, mode, openValue1, openValue2);
    VolumeIdBytes vol = volume;
    uint64_t imageId = 0;
    D4KApi::VerifyCallResult(api_->GetApi()->PathToSID()(impl_->device, vol.data(), path.c_str(), &imageId),
                             "path_to_sid");
    return OpenImage(nullptr, imageId, volume, type, mode, openValue1, openValue2);
}

SnapshotFile *Device::OpenSnapshotFile(uint64_t imageId, const VolumeIdBytes &volume, int32_t type, int32_t mode,
                                       uint64_t openValue1, uint64_t openValue2)
{
    CheckValid();
    return OpenImage(nullptr, imageId, volume, type, mode, openValue1, openValue2);
}

// With a callback, the call goes through AsyncCallbackArgument, whose Run supplies the function
// and argument handed to the library and returns the status used below. Without one, the library
// gets null for both and fills the local record itself.
SnapshotFile *Device::CreateSnapshotAfterRollback(const VolumeIdBytes &volume, uint64_t imageId,
                                                  const std::string &path, RollbackStatusCallback callback,
                                                  void *context)
{
    CheckValid();
    auto ops = api_->GetApi();
    VolumeIdBytes vol = volume;
    dpsv_storage_rollback_status_v1_t status;
    std::memset(&status, 0, sizeof status);
    if (callback) {
        AsyncCallbackArgument<dpsv_storage_rollback_status_v1_t> arg(callback, context);
        status = arg.Run("storage_rollback", [&](RollbackStatusCallback internal, void *argument) {
            return ops->RollbackToImage()(impl_->device, vol.data(), imageId, path.c_str(), &status, internal,
                                          argument);
        });
    } else {
        D4KApi::VerifyCallResult(
            ops->RollbackToImage()(impl_->device, vol.data(), imageId, path.c_str(), &status, nullptr, nullptr),
            "storage_rollback");
    }
    // The call's own result and the code inside the status record are separate verdicts, so the
    // record is checked too before its image handle is used.
    D4KApi::VerifyCallResult(status.code, "storage_rollback");
    return SnapshotFile::Adopt(this, status.image, 5, status.imageId, vol, api_);
}

void Device::DeleteSnapshotFiles(const VolumeIdBytes &volume, uint64_t selector1, uint64_t selector2,
                                 ExpireStatusCallback callback, void *context)
{
    CheckValid();
    dpsv_expire_request_ req;
    std::memcpy(req.volumeId, volume.data(), sizeof req.volumeId);
    req.selector1 = selector1;
    req.selector2 = selector2;
    D4KApi::VerifyCallResult(api_->GetApi()->ExpireImage()(impl_->device, &req, callback,
                                                           callback ? context : nullptr),
                             "storage_expire");
}

ChangeSet *Device::OpenChangeSet(const VolumeIdBytes &volume, uint64_t startImage, uint64_t endImage,
                                 int32_t flags)
{
    auto ops = api_->GetApi();
    dpsv_changeset_request_ req;
    std::memset(&req, 0, sizeof req);
    std::memcpy(req.volumeId, volume.data(), sizeof req.volumeId);
    req.flags = static_cast<uint32_t>(flags);
    req.startImage = startImage;
    req.endImage = endImage;
    dpsv_storage_changeset_handle_ cs = nullptr;
    D4KApi::VerifyCallResult(ops->OpenChangeSet()(impl_->device, &req, &cs), "changeset_open");
    // As in Open, the handle has no owner until the wrapper is built, so a failure must close it.
    try {
        return new ChangeSet(this, cs, volume, startImage, endImage, api_);
    } catch (...) {
        ops->CloseChangeSet()(impl_->device, cs);
        throw;
    }
}

// ---- DirWalker --------------------------------------------------------------

DirWalker::DirWalker(Device *device, const std::string &path, D4KApi *api) : impl_(new Impl)
{
    // If the constructor throws, the destructor doesn't run, so this guard is what frees Impl; it
    // lets go once the walk has started.
    std::unique_ptr<Impl> guard(impl_);
    impl_->device = device;
    impl_->api = api;
    device->CheckValid();
    D4KApi::VerifyCallResult(
        api->GetApi()->StartDirwalkPlus()(device->GetDeviceHandle(), &impl_->walk, path.c_str()),
        "dirwalk_start_plus");
    guard.release();
}

DirWalker::~DirWalker()
{
    if (impl_->walk) {
        try {
            impl_->api->GetApi()->EndDirwalkPlus()(impl_->device->GetDeviceHandle(), impl_->walk);
        } catch (...) {
        }
        impl_->walk = nullptr;
    }
    delete impl_;
}

// Advances to the next entry and tells whether there is one. When the step throws, GetCurrent
// still gives the previous entry.
bool DirWalker::MoveNext()
{
    auto ops = impl_->api->GetApi();
    dpsv_direntry_v1_t *entry = nullptr;
    int32_t st = ops->GetDirwalkNextPlus()(impl_->device->GetDeviceHandle(), impl_->walk, &entry);
    // This status marks the normal end of the walk, so it is caught before VerifyCallResult could
    // treat it as an error.
    if (st == NoSuchFile) {
        impl_->current.reset();
        return false;
    }
    D4KApi::VerifyCallResult(st, "dirwalk_get_next_plus");
    if (!entry)
        throw InvalidOperationException("The directory walk returned no entry");
    boost::shared_ptr<DirEntry> current;
    try {
        // The library's entry must be released on both paths: it is copied first and freed
        // afterwards, or freed on the way out when the copy fails.
        current = boost::shared_ptr<DirEntry>(new DirEntry(*entry));
    } catch (...) {
        ops->DirwalkFreeEntryPlus()(entry);
        throw;
    }
    ops->DirwalkFreeEntryPlus()(entry);
    impl_->current = current;
    return true;
}

// Collects from the present position onward, so entries already taken with MoveNext are not in the
// result. MoveNext builds a new DirEntry for each step, so the collected pointers stay distinct.
std::vector<boost::shared_ptr<DirEntry>> DirWalker::GetAllEntries()
{
    std::vector<boost::shared_ptr<DirEntry>> all;
    while (MoveNext())
        all.push_back(GetCurrent());
    return all;
}

} // namespace D4KNative
