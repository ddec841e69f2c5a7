#pragma once
// The negotiated client-library API: root object of the bridge.
#include "D4KException.h"
#include "D4KOperations.h"
#include "D4KTypes.h"
#include "LibraryLoaderUx.h"

#include <boost/shared_ptr.hpp>
#include <string>

namespace D4KNative {

struct VersionInfo {
    std::string name;
    uint8_t v1a = 0, v1b = 0;
    uint16_t v1c = 0, v1d = 0;
    uint8_t v2a = 0, v2b = 0;
    uint16_t v2c = 0, v2d = 0;
    std::string description;
};

extern const char *const D4KServerInfoEntryPointName;
extern const char *const D4KTerminateLibraryEntryPointName;
extern const char *const D4KInitApiEntryPointName;
extern const char *const D4KLibraryInitEntryPointName;
extern const char *const D4KLibraryFileName;

class D4KApi {
public:
    ~D4KApi();
    D4KApi(const D4KApi &) = delete;
    D4KApi &operator=(const D4KApi &) = delete;

    static void InitLibraryIfNeeded(const std::string &directory);
    static D4KApi *Init(const std::string &directory, const std::string &host, int32_t port,
                        const std::string &user, const std::string &password);
    static D4KApi *Init(ApiVersion version, const std::string &directory);
    static bool IsInitialized();
    static void VerifyCallResult(int32_t status, const char *operation);

    void Terminate();
    ApiVersion GetVersion() const;
    boost::shared_ptr<D4KOperationsV3> GetApi();
    void Configure(uint32_t setting32, uint64_t setting64, int32_t dedupMode);
    VersionInfo GetVersionInfo(const std::string &host, int32_t port, const std::string &user,
                               const std::string &password);
    VersionInfo GetPluginVersionInfo();
    ServiceStatus GetServerStatus(const std::string &host, int32_t port, const std::string &user,
                                  const std::string &password);
    Session *InitSession(const std::string &host, int32_t port, int32_t option1, int32_t option2,
                         const std::string &user, const std::string &password);

private:
    D4KApi();
    void NegotiateVersion(ApiVersion version, bool compareWithLibrary);
    static void *EntryPoint(const char *name);

    struct Impl {
        ApiVersion version = 0;
        boost::shared_ptr<D4KOperationsV3> operations;
        boost::shared_ptr<dpsv_api_> api;
        uint64_t load = 0; // the load of the library the record was filled by
    };
    Impl *impl_;

    static void *_hD4KDll;
    // Counts the loads of the library: a table from an earlier load points into an unloaded image.
    static uint64_t loads_;
};

} // namespace D4KNative
