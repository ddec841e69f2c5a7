#pragma once
// One open storage group of a session.
#include "D4KOperations.h"
#include "D4KTypes.h"

#include <string>
#include <vector>

namespace D4KNative {

struct CleanerRunStats {
    uint64_t FP = 0, BP = 0, BR = 0;
    std::string startTime, endTime;
    uint64_t CT = 0;
};

struct CleanerStats {
    CleanerRunStats fromSecond; // the library's run record at 160
    CleanerRunStats fromFirst;  // the library's run record at 0
    uint64_t value64 = 0;
    int32_t values32[6] = {0, 0, 0, 0, 0, 7};
};

class StorageGroup {
public:
    StorageGroup(dpsv_handle group, Session *session, std::string name, D4KApi *api);
    ~StorageGroup();
    StorageGroup(const StorageGroup &) = delete;
    StorageGroup &operator=(const StorageGroup &) = delete;
    // Wraps a fresh handle, closing it when the wrapper cannot be built.
    static StorageGroup *Adopt(dpsv_handle group, Session *session, const std::string &name, D4KApi *api);

    const std::string &GetName() const { return name_; }
    std::vector<uint8_t> GetStats();
    StorageGroupConfiguration GetConfiguration();
    void SetConfiguration(const StorageGroupConfiguration &config);
    Device *OpenDevice(const std::string &name);
    Device *AddDevice(const std::string &name);
    void RemoveDevice(const std::string &name);
    std::vector<std::string> GetDevices();
    void DeleteStorageGroup();
    void StartCleaner();
    void StartAutoCleaner();
    void StopCleaner();
    void DisableCleaner();
    CleanerStats GetCleanerStats();
    dpsv_handle GetHandle() const { return group_; }

private:
    Device *MakeDevice(bool add, const std::string &name);
    dpsv_handle group_;
    Session *session_;
    std::string name_;
    D4KApi *api_;
};

} // namespace D4KNative
