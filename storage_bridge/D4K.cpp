/*
 * Loads the storage library once per process, looks up its entry points by name and turns its C
 * calls into C++ ones that throw on a non-zero status. An Init call loads the library if needed,
 * negotiates a version and hands out an object; its methods then fetch the operation table through
 * GetApi, which checks on each call that the object still belongs to the loaded library. The
 * library handle and load counter are shared by all objects, so one Terminate makes every existing
 * object unusable.
 */
#include "D4K.h"

#include "Logger.h"
#include "Session.h"

#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <cstring>
#include <memory>

namespace D4KNative {

const char *const D4KServerInfoEntryPointName = "dpsv_server_info";
const char *const D4KTerminateLibraryEntryPointName = "dpsv_terminate";
const char *const D4KInitApiEntryPointName = "dpsv_api_init_for_version";
const char *const D4KLibraryInitEntryPointName = "dpsv_init";
const char *const D4KLibraryFileName = "libdpsvlink.so";

void *D4KApi::_hD4KDll = nullptr;
// Counts loads, so an object can tell its own load from a later one: negotiated at load 1, it is
// refused after Terminate and a new Init have made this 2.
uint64_t D4KApi::loads_ = 0;

namespace {
LibraryLoader libraryLoader;

using InitEntry = int32_t (*)(int32_t);
using TerminateEntry = int32_t (*)();
using ApiInitEntry = int32_t (*)(int32_t version, dpsv_api_ *api);
using ServerInfoEntry = int32_t (*)(const char *host, int32_t port, const char *user,
                                    const char *password, dpsv_server_info_ *info);

const char kNoEntryPoint[] = "Cannot obtain D4K API entry point";

// Copies a library text of at most LIMIT bytes; the library owns the original.
std::string CopyText(const char *text, size_t limit)
{
    if (!text)
        return {};
    // strnlen stops at the limit, so a text that fills its field without a terminator is not read
    // beyond it: "abcdef" with limit 4 gives "abcd".
    return std::string(text, strnlen(text, limit));
}
} // namespace

D4KApi::D4KApi() : impl_(new Impl) {}

D4KApi::~D4KApi() { delete impl_; }

bool D4KApi::IsInitialized() { return _hD4KDll != nullptr; }

// Zero is the only success. Codes such as NoData or InProgress would throw as well, so a caller
// that expects one must test for it before coming here.
void D4KApi::VerifyCallResult(int32_t status, const char *operation)
{
    if (status != 0)
        throw D4KException(operation, static_cast<ErrorCode>(status));
}

// Needs a loaded library; a missing symbol throws, so callers can cast the result and call it
// without a null check.
void *D4KApi::EntryPoint(const char *name)
{
    void *sym = libraryLoader.GetProcAddress(_hD4KDll, name);
    if (!sym)
        throw InvalidOperationException(kNoEntryPoint);
    return sym;
}

void D4KApi::InitLibraryIfNeeded(const std::string &directory)
{
    if (_hD4KDll)
        return;
    std::string path = directory.empty() ? std::string(D4KLibraryFileName)
                                         : directory + "/" + D4KLibraryFileName;
    void *handle = libraryLoader.LoadLibrary(path);
    // A directory without a loadable copy is not final: the bare file name leaves the search to
    // the system loader.
    if (!handle)
        handle = libraryLoader.LoadLibrary(D4KLibraryFileName);
    if (!handle)
        libraryLoader.ThrowLastError();
    // Set before the init call because EntryPoint looks symbols up through this handle.
    _hD4KDll = handle;
    ++loads_;
    try {
        auto init = reinterpret_cast<InitEntry>(EntryPoint(D4KLibraryInitEntryPointName));
        VerifyCallResult(init(0), D4KLibraryInitEntryPointName);
    } catch (...) {
        // A library whose init failed must not count as loaded: with the handle back at null, the
        // next Init starts afresh. The raised load counter can stay, as it is only compared for
        // equality.
        libraryLoader.FreeLibrary(_hD4KDll);
        _hD4KDll = nullptr;
        throw;
    }
}

// Fills the object's function table and binds the object to the current load. On an exception the
// object is unusable, and the Init that created it discards it.
void D4KApi::NegotiateVersion(ApiVersion version, bool compareWithLibrary)
{
    auto apiInit = reinterpret_cast<ApiInitEntry>(EntryPoint(D4KInitApiEntryPointName));
    impl_->api = boost::make_shared<dpsv_api_>();
    // Entries the library does not fill stay null, which is what GetApi tests before it builds the
    // operations.
    std::memset(impl_->api.get(), 0, sizeof(dpsv_api_));
    impl_->load = loads_;
    // Bound to a version the caller names, the library is asked for 3; bound to a server, for its version.
    VerifyCallResult(apiInit(compareWithLibrary ? 3 : version, impl_->api.get()), D4KInitApiEntryPointName);
    // With a maximum of 4, a request for 5 stops here. The server path skips this test, since the
    // library was asked for that very version.
    if (compareWithLibrary && impl_->api->maxVersion < version)
        throw InvalidOperationException(
            (boost::format("D4K API version '%1%' is not supported. Maximal supported version is '%2%'") %
             version % impl_->api->maxVersion).str());
    impl_->version = version;
    // Called for its checks alone: a version other than 3 or an absent operation table fails now
    // rather than at the first real call.
    GetApi();
}

D4KApi *D4KApi::Init(ApiVersion version, const std::string &directory)
{
    InitLibraryIfNeeded(directory);
    // Frees the object if negotiation throws; on success release() passes ownership to the caller.
    // The library stays loaded either way.
    std::unique_ptr<D4KApi> api(new D4KApi);
    api->NegotiateVersion(version, true);
    return api.release();
}

D4KApi *D4KApi::Init(const std::string &directory, const std::string &host, int32_t port,
                     const std::string &user, const std::string &password)
{
    InitLibraryIfNeeded(directory);
    std::unique_ptr<D4KApi> api(new D4KApi);
    // Called straight from the library, because the operation table exists only after negotiation,
    // which needs the version this call returns.
    auto serverInfo = reinterpret_cast<ServerInfoEntry>(EntryPoint(D4KServerInfoEntryPointName));
    dpsv_server_info_ info;
    // Cleared although only the version is read: a library that leaves it unset reads as too old.
    std::memset(&info, 0, sizeof info);
    VerifyCallResult(serverInfo(host.c_str(), port, user.c_str(), password.c_str(), &info),
                     D4KServerInfoEntryPointName);
    if (info.apiVersion < 3)
        throw D4KException("Server version is too low to connect for this client.", ServerVersion);
    api->NegotiateVersion(info.apiVersion, false);
    return api.release();
}

void D4KApi::Terminate()
{
    if (!_hD4KDll)
        return;
    auto terminate = reinterpret_cast<TerminateEntry>(EntryPoint(D4KTerminateLibraryEntryPointName));
    int32_t status = terminate();
    // Unloads even when terminate reported an error; the status is checked only after the handle
    // is cleared, so a throw never leaves a half-closed library marked as loaded.
    libraryLoader.FreeLibrary(_hD4KDll);
    _hD4KDll = nullptr;
    VerifyCallResult(status, D4KTerminateLibraryEntryPointName);
    Utils::Logger::Log("D4K library terminated", Utils::MessageInfo);
}

ApiVersion D4KApi::GetVersion() const { return impl_->version; }

boost::shared_ptr<D4KOperationsV3> D4KApi::GetApi()
{
    // An object negotiated before a termination stays bound to that unloaded library,
    // also once a later Init has loaded it again.
    if (!_hD4KDll || impl_->load != loads_)
        throw InvalidOperationException("An attempt to use D4K API when it is not initialized");
    if (impl_->version != 3)
        throw InvalidOperationException("This API call is not supported in current API version");
    // Built on the first call and kept, so later calls share one operations object.
    if (!impl_->operations) {
        if (!impl_->api || !impl_->api->operations)
            throw InvalidOperationException(kNoEntryPoint);
        impl_->operations.reset(CreateOperationsV3(impl_->version, *impl_->api));
    }
    return impl_->operations;
}

void D4KApi::Configure(uint32_t setting32, uint64_t setting64, int32_t dedupMode)
{
    auto ops = GetApi();
    // Zero-initialised, so fields not set below reach the library as 0.
    dpsv_config_ cfg{};
    cfg.setting32 = setting32;
    cfg.setting64 = setting64;
    cfg.dedupMode = dedupMode;
    VerifyCallResult(ops->Config()(&cfg), "config");
}

VersionInfo D4KApi::GetVersionInfo(const std::string &host, int32_t port, const std::string &user,
                                   const std::string &password)
{
    auto ops = GetApi();
    dpsv_info_v2_ rec;
    std::memset(&rec, 0, sizeof rec);
    VerifyCallResult(ops->GetInfo()(host.c_str(), port, user.c_str(), password.c_str(), &rec), "GetInfo");
    VersionInfo v;
    v.name = CopyText(rec.name, SIZE_MAX);
    v.v1a = rec.v1a; v.v1b = rec.v1b; v.v1c = rec.v1c; v.v1d = rec.v1d;
    v.v2a = rec.v2a; v.v2b = rec.v2b; v.v2c = rec.v2c; v.v2d = rec.v2d;
    // Bounded by the field's own size, unlike the name, which is read up to its terminator.
    v.description = CopyText(rec.description, sizeof rec.description);
    return v;
}

VersionInfo D4KApi::GetPluginVersionInfo()
{
    auto ops = GetApi();
    dpsv_plugin_info_ rec;
    std::memset(&rec, 0, sizeof rec);
    VerifyCallResult(ops->GetPluginInfo()(&rec), "GetPluginInfo");
    VersionInfo v;
    v.name = CopyText(rec.name, SIZE_MAX);
    v.v1a = rec.v1a; v.v1b = rec.v1b; v.v1c = rec.v1c; v.v1d = rec.v1d;
    return v;
}

ServiceStatus D4KApi::GetServerStatus(const std::string &host, int32_t port, const std::string &user,
                                      const std::string &password)
{
    auto ops = GetApi();
    dpsv_server_status_ rec;
    std::memset(&rec, 0, sizeof rec);
    VerifyCallResult(ops->GetServerStatus()(host.c_str(), port, user.c_str(), password.c_str(), &rec),
                     "GetServerStatus");
    // Only a failed call throws; the reported status is handed back as data, whatever its value.
    return ServiceStatus{rec.status, CopyText(rec.text, SIZE_MAX)};
}

Session *D4KApi::InitSession(const std::string &host, int32_t port, int32_t option1, int32_t option2,
                             const std::string &user, const std::string &password)
{
    auto ops = GetApi();
    dpsv_handle session = nullptr;
    VerifyCallResult(ops->SetupSession()(host.c_str(), port, option1, option2, user.c_str(),
                                         password.c_str(), "Corvane", 8, nullptr, &session),
                     "setup_session");
    Utils::Logger::Log(boost::format("Session to '%1%' initialized.") % host, Utils::MessageSession);
    try {
        return new Session(session, user, this);
    } catch (...) {
        // No Session took over the raw handle, so it is closed here. The result of the close is
        // ignored to let the original exception through.
        ops->CloseSession()(session);
        throw;
    }
}

} // namespace D4KNative
