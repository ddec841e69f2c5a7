/*
 * Wraps a native session handle: it queries status and statistics, lists, creates and opens
 * storage groups, and manages users through the UserManagement object built with the session. Each
 * call fetches the library's function table from the D4KApi object, passes the handle and turns a
 * bad status into an exception through VerifyCallResult, labelled with the operation's name. New
 * storage group handles go straight to StorageGroup::Adopt, which receives a pointer back to this
 * session, so the session has to outlive its groups.
 */
#include "Session.h"

#include "D4K.h"
#include "Logger.h"
#include "MarshalUtils.h"
#include "NameList.h"
#include "StorageGroup.h"

#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <cstring>

namespace D4KNative {

Session::Session(dpsv_handle session, const std::string &user, D4KApi *api)
    : impl_(new Impl), api_(api)
{
    impl_->session = session;
    impl_->api = api;
    try {
        // The destructor does not run when a constructor throws, so impl_ has to be freed here.
        // The session handle itself is left untouched on this path.
        impl_->currentUser = boost::make_shared<UserManagement>(this, user, api);
    } catch (...) {
        delete impl_;
        throw;
    }
}

Session::~Session()
{
    if (impl_->session) {
        // An exception leaving a destructor would end the process, so it is swallowed, and the
        // status of the close is ignored. The native session is closed before impl_, which holds
        // the handle, is deleted.
        try {
            api_->GetApi()->CloseSession()(impl_->session);
        } catch (...) {
        }
        impl_->session = nullptr;
    }
    delete impl_;
}

SessionStatus Session::GetSessionStatus()
{
    auto ops = api_->GetApi();
    // The library takes the session inside a reference record here, not as a bare handle. Both
    // records are zeroed first, so fields that the library leaves alone read as zero or null.
    dpsv_session_ref_ ref;
    std::memset(&ref, 0, sizeof ref);
    ref.session = impl_->session;
    dpsv_session_status_ rec;
    std::memset(&rec, 0, sizeof rec);
    D4KApi::VerifyCallResult(ops->GetSessionStatus()(&ref, &rec, 1), "session_status");
    SessionStatus st;
    st.state = rec.state;
    st.status.status = rec.status;
    // The text is copied out of the library's pointer, and null becomes an empty string.
    st.status.text = rec.text ? std::string(rec.text) : std::string();
    return st;
}

std::vector<uint8_t> Session::GetServerStats()
{
    auto ops = api_->GetApi();
    // The library writes into this buffer without being told its size, so kServerStatsSize must
    // cover the whole native record. The bytes are returned undecoded.
    std::vector<uint8_t> rec(kServerStatsSize, 0);
    D4KApi::VerifyCallResult(ops->GetStatsServer()(impl_->session, rec.data()), "get_stats_server");
    return rec;
}

std::vector<std::string> Session::GetStorageGroups()
{
    auto ops = api_->GetApi();
    dpsv_handle list = nullptr;
    D4KApi::VerifyCallResult(ops->OpenStorageGroupList()(impl_->session, &list), "open_storage_group_list");
    // ReadNameList closes the list both at its end and after a failed step, so nothing is closed
    // here. The library's next call takes no buffer size, so the 256 must cover the longest name
    // it can write.
    return ReadNameList<256>(
        list, [&](dpsv_handle l, char *buf, size_t) { return ops->GetNextStorageGroupList()(l, buf); },
        [&](dpsv_handle l) { return ops->CloseStorageGroupList()(l); }, "get_next_storage_group_list",
        "close_storage_group_list");
}

StorageGroup *Session::CreateStorageGroup(const std::string &name, const StorageGroupConfiguration &config)
{
    if (name.empty())
        throw ArgumentException("Storage group name cannot be empty", "name");
    Utils::Logger::Log(boost::format("Created storage group '%1%' CRT %2% CT %3% ET %4% RP %5%") % name %
                           config.CRT % config.CT % config.ET % config.RP,
                       Utils::MessageInfo);
    // The check on the passphrase length has to stay ahead of the memcpy, which copies as many
    // bytes as the string holds into a fixed field. An exception up to this point leaves nothing
    // to release, as no native handle exists yet.
    dpsv_storage_group_config_ rec;
    std::memset(&rec, 0, sizeof rec);
    rec.ET = config.ET;
    rec.CT = config.CT;
    rec.CRT = config.CRT;
    rec.RP = config.RP;
    if (config.passphrase.size() > 254)
        throw ArgumentException("Passphrase is too long", "passphrase");
    std::memcpy(rec.passphrase, config.passphrase.data(), config.passphrase.size());
    NameField field(name, "name");
    auto ops = api_->GetApi();
    dpsv_handle group = nullptr;
    D4KApi::VerifyCallResult(ops->AddStorageGroup()(impl_->session, field.data(), &rec, &group),
                             "add_storage_group");
    // A call that passes verification may still have left the handle null, and this is reported as
    // a group that was not found.
    if (!group)
        throw InvalidOperationException((boost::format("Storage group '%1%' has not been found") % name).str());
    Utils::Logger::Log(boost::format("Created storage group %1%") % name, Utils::MessageInfo);
    // Adopt closes the new handle if the wrapper cannot be built. The raw pointer returned belongs
    // to the caller.
    return StorageGroup::Adopt(group, this, name, api_);
}

StorageGroup *Session::OpenStorageGroup(const std::string &name)
{
    // NameField refuses names above 255 bytes, so a cut name cannot open a different group.
    NameField field(name, "name");
    auto ops = api_->GetApi();
    dpsv_handle group = nullptr;
    D4KApi::VerifyCallResult(ops->OpenStorageGroup()(impl_->session, field.data(), &group),
                             "open_storage_group");
    if (!group)
        throw InvalidOperationException((boost::format("Storage group '%1%' has not been found") % name).str());
    Utils::Logger::Log(boost::format("Storage group %1% has been opened") % name, Utils::MessageInfo);
    return StorageGroup::Adopt(group, this, name, api_);
}

void UserManagement::AddUser(const std::string &user, const std::string &password)
{
    auto ops = api_->GetApi();
    D4KApi::VerifyCallResult(ops->AddUser()(session_->GetNativeSession(), user.c_str(), password.c_str()),
                             "add_user");
}

void UserManagement::DeleteUser(const std::string &user)
{
    auto ops = api_->GetApi();
    D4KApi::VerifyCallResult(ops->DeleteUser()(session_->GetNativeSession(), user.c_str()), "delete_user");
}

void UserManagement::SetUserPassword(const std::string &password)
{
    auto ops = api_->GetApi();
    D4KApi::VerifyCallResult(ops->SetUserPassword()(session_->GetNativeSession(), password.c_str()),
                             "set_user_password");
}

std::vector<std::string> UserManagement::GetUsers()
{
    auto ops = api_->GetApi();
    dpsv_handle list = nullptr;
    D4KApi::VerifyCallResult(ops->OpenUserList()(session_->GetNativeSession(), &list), "open_user_list");
    // Unlike the storage group list, this call is told the buffer size, here 1024, narrowed to the
    // 32 bits it takes.
    return ReadNameList<1024>(
        list, [&](dpsv_handle l, char *buf, size_t size) { return ops->GetNextUserList()(l, buf, uint32_t(size)); },
        [&](dpsv_handle l) { return ops->CloseUserList()(l); }, "get_next_user_list", "close_user_list");
}

} // namespace D4KNative
