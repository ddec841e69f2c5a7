/*
 * Turns library status codes into text. The name table is built on the first call of Instance,
 * after which operator<< looks codes up in it and ToString reuses that operator through a string
 * stream. Nothing changes the table once it is built.
 */
#include "EnumToString.h"

#include <boost/format.hpp>
#include <sstream>

namespace D4KNative {

MapHolder::MapHolder()
{
    static const char *const kNames[] = {
        "Ok", "NoMemory", "NotImplemented", "Access", "Argument", "Permission", "Generic",
        "NoSuchFile", "InProgress", "Busy", "NowUnavailable", "NotDirectory", "NoSpace",
        "NoData", "Exists", "ReadOnly", "IsDirectory", "FileNumber", "TooManyOpen",
        "PluginVersion", "ServerVersion", "NoSuchDevice", "BadFileHandle", "ErrorIO",
        "DirectoryNotEmpty", "DeviceIsDown", "BrokenPipe", "ConnectionRefused", "HostIsDown",
        "OperationTimedOut", "ConnectionResetByPeer", "ConnectionAborted", "HostUnreachable",
        "NetworkDown", "NetworkUnreachable", "ConnectionReset", "OperationCanceled",
        "OperationAborted", "NoBufferSpaceAvailable", "ServiceDown", "InvalidIp",
        "MaxConnectionLimitReached", "ScidNotSpecified", "FileIsInUse", "ExistDeletePending",
        "TooManyContainers", "ExistNonXQZContainer", "LoginFailed", "MAX",
    };
    // Names are matched to codes by position alone, so 7 becomes NoSuchFile. The assertion catches
    // a missing or extra name but not two swapped ones, so a new code needs its name at the same
    // index.
    static_assert(sizeof(kNames) / sizeof(kNames[0]) == MAX + 1);
    for (int32_t i = 0; i <= MAX; ++i)
        names_.emplace(static_cast<ErrorCode>(i), kNames[i]);
}

const MapHolder &MapHolder::Instance()
{
    static const MapHolder instance; // thread-safe first use
    return instance;
}

const std::string *MapHolder::Find(ErrorCode code) const
{
    auto it = names_.find(code);
    return it == names_.end() ? nullptr : &it->second;
}

std::ostream &operator<<(std::ostream &os, ErrorCode code)
{
    if (const std::string *name = MapHolder::Instance().Find(code))
        return os << *name;
    // A code outside the table still prints, for example 1000 as "Error:# 1000".
    return os << boost::format("Error:# %1%") % static_cast<int32_t>(code);
}

std::string ToString(ErrorCode code)
{
    std::ostringstream os;
    os << code;
    return os.str();
}

} // namespace D4KNative
