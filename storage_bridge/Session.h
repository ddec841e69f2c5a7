/*
 * Declares the session wrapper, its status record and the user administration tied to it. Session
 * owns the native handle and the UserManagement object, while UserManagement only points back to
 * the session and reads the handle from it at each call. Neither may therefore be used once the
 * session is destroyed.
 */
#pragma once
// One logged-in connection to the appliance and its user administration.
#include "D4KOperations.h"
#include "D4KTypes.h"

#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

namespace D4KNative {

struct SessionStatus {
    int32_t state = 0;
    ServiceStatus status;
};

class UserManagement {
public:
    UserManagement(Session *session, std::string user, D4KApi *api)
        : session_(session), user_(std::move(user)), api_(api) {}
    const std::string &GetName() const { return user_; }
    void AddUser(const std::string &user, const std::string &password);
    void DeleteUser(const std::string &user);
    void SetUserPassword(const std::string &password);
    std::vector<std::string> GetUsers();

private:
    // Not owned: the session creates this object and destroys it along with its own Impl.
    Session *session_;
    std::string user_;
    D4KApi *api_;
};

class Session {
public:
    Session(dpsv_handle session, const std::string &user, D4KApi *api);
    ~Session();
    // A copy would close the same native handle and delete the same Impl a second time.
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    SessionStatus GetSessionStatus();
    std::vector<uint8_t> GetServerStats();
    std::vector<std::string> GetStorageGroups();
    StorageGroup *CreateStorageGroup(const std::string &name, const StorageGroupConfiguration &config);
    StorageGroup *OpenStorageGroup(const std::string &name);
    // The handle stays owned by the session and must not be closed by the caller.
    dpsv_handle GetNativeSession() const { return impl_->session; }
    // A borrowed pointer, valid only as long as the session lives.
    UserManagement *GetCurrentUser() const { return impl_->currentUser.get(); }
    D4KApi *Api() const { return api_; }

private:
    struct Impl {
        dpsv_handle session = nullptr;
        boost::shared_ptr<UserManagement> currentUser;
        D4KApi *api = nullptr;
    };
    Impl *impl_;
    D4KApi *api_;
};

} // namespace D4KNative
