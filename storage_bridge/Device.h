/*
 * Declares the device wrapper and two ways of listing a directory: a walker stepped by the caller,
 * and scans that call a delegate. Open, DirEntries and OpenChangeSet return new objects that the
 * caller must delete. A File or DirWalker works through the Device that made it and has to be
 * deleted first.
 */
#pragma once
// A named container of a storage group holding a file tree and snapshot images.
#include "D4KOperations.h"
#include "D4KTypes.h"

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

namespace D4KNative {

// An owned copy of one library directory record, so it can outlive the record it was made from.
struct DirEntry {
    explicit DirEntry(const dpsv_direntry_v1_t &e);
    std::string name;
    uint64_t value1;
    uint64_t kindWord; // low 32 bits are the kind: 0 for a directory
    uint64_t values[8];
    // Only the low half is tested: kind 0 with value2 7 gives kindWord 0x700000000, whose low 32
    // bits are 0, so it is a directory.
    bool IsDirectory() const { return static_cast<uint32_t>(kindWord) == 0; }
};

using DirScanDelegate = boost::function<void(const std::string &name, void *context)>;
using DirScanDelegateV2 = boost::function<void(const DirEntry &entry, void *context)>;

// Steps through a directory one entry at a time. Call MoveNext before GetCurrent; the walk runs
// forward only and ends with the object.
class DirWalker {
public:
    DirWalker(Device *device, const std::string &path, D4KApi *api);
    ~DirWalker();
    DirWalker(const DirWalker &) = delete;
    DirWalker &operator=(const DirWalker &) = delete;
    bool MoveNext();
    // Null until MoveNext has returned true, and again once it has returned false. The shared
    // pointer stays good after the walker moves on or is deleted.
    boost::shared_ptr<DirEntry> GetCurrent() const { return impl_->current; }
    std::vector<boost::shared_ptr<DirEntry>> GetAllEntries();

private:
    struct Impl {
        dpsv_handle walk = nullptr;
        Device *device = nullptr;
        boost::shared_ptr<DirEntry> current;
        D4KApi *api = nullptr;
    };
    Impl *impl_;
};

class Device {
public:
    Device(dpsv_handle device, const std::string &name, D4KApi *api);
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    dpsv_handle GetDeviceHandle() const { return impl_->device; }
    const std::string &GetName() const { return impl_->name; }
    // Refuses a closed device.
    void CheckValid() const;

    void MakeDir(const std::string &path);
    void RemoveDir(const std::string &path);
    // Returns the number of entries removed, counting path itself.
    int32_t RemoveNonEmptyDir(const std::string &path);
    bool IsAccessible(const std::string &path, int32_t modes);
    File *Open(const std::string &path, int32_t mode);
    uint64_t GetFileSize(const std::string &path);
    void Rename(const std::string &from, const std::string &to);
    void Unlink(const std::string &path);
    std::vector<uint8_t> GetAttributes();
    std::vector<uint8_t> GetStatsDevice();
    DirEntry GetPathEntry(const std::string &path);
    std::string GetLastError();
    void PathToScid(const std::string &path, uint64_t &imageId);
    void SetLinkage(uint64_t imageId, const VolumeIdBytes &volume, uint64_t a, uint64_t b, uint64_t c);
    void GetLinkage(uint64_t imageId, const VolumeIdBytes &volume, uint64_t &a, uint64_t &b, uint64_t &c,
                    uint64_t &d);
    DirWalker *DirEntries(const std::string &path);
    // context is passed back to fn untouched. An exception thrown by fn stops further calls and
    // comes out of this method.
    void ForEachFileInDirectory(const std::string &path, const DirScanDelegate &fn, void *context);
    void ForEachFileInDirectoryV2(const std::string &path, const DirScanDelegateV2 &fn, void *context);

    SnapshotFile *OpenSnapshotFile(const std::string &path, const VolumeIdBytes &volume, int32_t type,
                                   int32_t mode, uint64_t openValue1, uint64_t openValue2);
    SnapshotFile *OpenSnapshotFile(uint64_t imageId, const VolumeIdBytes &volume, int32_t type, int32_t mode,
                                   uint64_t openValue1, uint64_t openValue2);
    SnapshotFile *CreateSnapshotAfterRollback(const VolumeIdBytes &volume, uint64_t imageId,
                                              const std::string &path, RollbackStatusCallback callback,
                                              void *context);
    void DeleteSnapshotFiles(const VolumeIdBytes &volume, uint64_t selector1, uint64_t selector2,
                             ExpireStatusCallback callback, void *context);
    ChangeSet *OpenChangeSet(const VolumeIdBytes &volume, uint64_t startImage, uint64_t endImage, int32_t flags);

private:
    SnapshotFile *OpenImage(const char *path, uint64_t imageId, const VolumeIdBytes &volume, int32_t type,
                            int32_t mode, uint64_t openValue1, uint64_t openValue2);
    struct Impl {
        dpsv_handle device = nullptr;
        std::string name;
        D4KApi *api = nullptr;
    };
    // Owned and freed by the destructor, unlike api_, which the device only uses and doesn't
    // delete.
    Impl *impl_;
    D4KApi *api_;
};

} // namespace D4KNative
