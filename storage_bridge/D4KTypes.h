#pragma once
// Value types that pass between the bridge's levels (API, session, storage
// group, device, file). Class headers include this and the library's records,
// and name the classes of other levels by forward declaration only.
#include <array>
#include <cstdint>
#include <string>

namespace D4KNative {

class D4KApi;
class Session;
class StorageGroup;
class Device;
class File;
class SnapshotFile;
class ChangeSet;

using VolumeIdBytes = std::array<uint8_t, 16>;

struct ServiceStatus {
    int32_t status = 0;
    std::string text;
};

struct StorageGroupConfiguration {
    std::string passphrase;
    uint32_t ET = 0;
    uint32_t CT = 0;
    uint32_t CRT = 0;
    uint32_t RP = 0;
};

} // namespace D4KNative
