// The library, its server and sessions, and the appliance's users.
#include "model.h"

#include <cstdio>
#include <cstring>

namespace dpsvlink {
namespace {

// The settings are written to the call log and not kept. A null record is logged as "null" before
// it is refused.
int32_t OpConfig(const ConfigRecord *c)
{
    ENTER("config", c ? std::to_string(c->setting32) + " " + std::to_string(c->setting64) + " " +
                            std::to_string(c->dedupMode)
                      : "null");
    return c ? kOk : kArgument;
}

int32_t OpGetPluginInfo(PluginRecord *rec)
{
    ENTER("GetPluginInfo");
    rec->name = "dpsvlink model client";
    rec->v1a = 3;
    rec->v1b = 2;
    rec->v1c = 1;
    rec->v1d = 77;
    return kOk;
}

int32_t OpGetInfo(const char *host, int32_t port, const char *user, const char *password, InfoRecord *rec)
{
    ENTER("GetInfo", std::string(host ? host : "") + ":" + std::to_string(port));
    LOCK;
    // The login is checked before the record is touched, so a refused caller finds its record
    // unchanged.
    if (!CheckLogin(user, password))
        return kLoginFailed;
    // The knob text lives in temporaries that end with this statement, so the record gets the
    // pointer KeepText returns, not one into that text.
    rec->name = KeepText(ReadKnobs().Text("info_name", "dpsvlink model appliance"));
    rec->v1a = 9; rec->v1b = 8; rec->v1c = 700; rec->v1d = 6000;
    rec->v2a = 5; rec->v2b = 4; rec->v2c = 300; rec->v2d = 2000;
    // A description longer than the field is cut to fit and still ends in a null byte.
    std::snprintf(rec->description, sizeof rec->description, "%s", ReadKnobs().Text("description",
                  "model appliance serving " + gRoot).c_str());
    return kOk;
}

int32_t OpGetServerStatus(const char *host, int32_t port, const char *user, const char *password,
                          ServerStatusRecord *rec)
{
    ENTER("GetServerStatus", std::string(host ? host : "") + ":" + std::to_string(port));
    LOCK;
    if (!CheckLogin(user, password))
        return kLoginFailed;
    Knobs k = ReadKnobs();
    rec->status = static_cast<int32_t>(k.Int("server_status", 1));
    rec->text = KeepText(k.Text("server_status_text", "Service is running"));
    return kOk;
}

int32_t OpSetupSession(const char *host, int32_t port, int32_t o1, int32_t o2, const char *user,
                       const char *password, const char *app, int32_t v8, void *reserved, void **session)
{
    // The log line takes null strings as empty and shows the user and application names, but
    // leaves the password out.
    ENTER("setup_session", std::string(host ? host : "") + ":" + std::to_string(port) + " " + std::to_string(o1) +
                               " " + std::to_string(o2) + " " + (user ? user : "") + " " + (app ? app : "") +
                               " " + std::to_string(v8) + (reserved ? " reserved" : " null"));
    LOCK;
    if (!CheckLogin(user, password))
        return kLoginFailed;
    auto *s = Track(new SessionObj);
    // The name is kept because OpSetUserPassword finds its user through the session, and the
    // session status text shows it.
    s->user = user;
    s->host = host ? host : "";
    *session = s;
    return kOk;
}

int32_t OpCloseSession(void *session)
{
    ENTER("close_session");
    return With<SessionObj>(session, KSession, [&](SessionObj *s) -> int32_t {
        Drop(s);
        return kOk;
    });
}

int32_t OpGetStatsServer(void *session, void *rec)
{
    ENTER("get_stats_server");
    LOCK;
    if (!Find<SessionObj>(session, KSession))
        return kBadFileHandle;
    // The answer is two 64-bit numbers, the entries listed under groups and then the users, so the
    // caller's buffer must hold 16 bytes.
    uint64_t v[2] = {(uint64_t)ListDir(gRoot + "/groups", true).size(), (uint64_t)LoadUsers().size()};
    std::memcpy(rec, v, 16);
    return kOk;
}

int32_t OpAddUser(void *session, const char *user, const char *password)
{
    ENTER("add_user", user ? user : "");
    LOCK;
    if (!Find<SessionObj>(session, KSession))
        return kBadFileHandle;
    // The rules differ for the two strings. A name must not be empty or hold a tab or a newline,
    // while a password is refused just for null or a newline, so "a\tb" is valid as a password and
    // not as a name.
    if (!user || !*user || std::strchr(user, '\t') || std::strchr(user, '\n') || !password ||
        std::strchr(password, '\n'))
        return kArgument;
    // The list is loaded, changed and saved whole. The lock has to cover all three steps, or two
    // calls at once could each save a list without the other's change.
    auto users = LoadUsers();
    for (const auto &u : users)
        if (u.first == user)
            return kExists;
    users.emplace_back(user, password);
    SaveUsers(users);
    return kOk;
}

int32_t OpDeleteUser(void *session, const char *user)
{
    ENTER("delete_user", user ? user : "");
    LOCK;
    if (!Find<SessionObj>(session, KSession))
        return kBadFileHandle;
    auto users = LoadUsers();
    // The null test comes first because a string cannot be compared with a null pointer. A null
    // name matches no one and ends as kNoSuchFile.
    auto it = std::find_if(users.begin(), users.end(), [&](const auto &u) { return user && u.first == user; });
    if (it == users.end())
        return kNoSuchFile;
    // Sessions of the deleted user are not closed here. A later OpSetUserPassword on one of them
    // finds no entry and answers kNoSuchFile.
    users.erase(it);
    SaveUsers(users);
    return kOk;
}

// Changes the password of the user who opened the session, so there is no name to pass. The list
// is saved only when that user is found.
int32_t OpSetUserPassword(void *session, const char *password)
{
    ENTER("set_user_password");
    return With<SessionObj>(session, KSession, [&](SessionObj *s) -> int32_t {
        if (!password || std::strchr(password, '\n'))
            return kArgument;
        auto users = LoadUsers();
        for (auto &u : users)
            if (u.first == s->user) {
                u.second = password;
                SaveUsers(users);
                return kOk;
            }
        return kNoSuchFile;
    });
}

int32_t OpOpenUserList(void *session, void **list)
{
    ENTER("open_user_list");
    LOCK;
    if (!Find<SessionObj>(session, KSession))
        return kBadFileHandle;
    // The names are collected when the list is opened, so users added or deleted afterwards do not
    // change what this list returns. Passwords are left out.
    std::vector<std::string> names;
    for (const auto &u : LoadUsers())
        names.push_back(u.first);
    return OpenNames(list, names);
}

int32_t OpCloseUserList(void *list)
{
    ENTER("close_user_list");
    return CloseNames(list);
}

int32_t OpGetNextUserList(void *list, char *buf, uint32_t size)
{
    ENTER("get_next_user_list", std::to_string(size));
    return NextName(list, buf, size);
}

int32_t OpGetSessionStatus(const SessionRef *ref, SessionStatusRecord *rec, int32_t one)
{
    ENTER("session_status", std::to_string(one));
    LOCK;
    // The session handle arrives inside a record. A null record and an unknown session both end as
    // kBadFileHandle.
    auto *s = ref ? Find<SessionObj>(ref->session, KSession) : nullptr;
    if (!s)
        return kBadFileHandle;
    Knobs k = ReadKnobs();
    rec->state = static_cast<int32_t>(k.Int("session_state", 1));
    // This is the knob that OpGetServerStatus reads too, so one setting changes both answers. The
    // session state has a knob of its own. Without a text knob, a session of user u on host h
    // reads "Connected to h as u".
    rec->status = static_cast<int32_t>(k.Int("server_status", 1));
    rec->text = KeepText(k.Text("server_status_text", "Connected to " + s->host + " as " + s->user));
    return kOk;
}

} // namespace

void PutSessionOperations()
{
    Put(0x008, OpConfig);
    Put(0x0f8, OpGetPluginInfo);
    Put(0x100, OpGetInfo);
    Put(0x110, OpGetServerStatus);
    Put(0x120, OpSetupSession);
    Put(0x128, OpCloseSession);
    Put(0x130, OpGetStatsServer);
    Put(0x138, OpAddUser);
    Put(0x140, OpDeleteUser);
    Put(0x148, OpSetUserPassword);
    Put(0x150, OpOpenUserList);
    Put(0x158, OpCloseUserList);
    Put(0x160, OpGetNextUserList);
    Put(0x310, OpGetSessionStatus);
}

} // namespace dpsvlink
