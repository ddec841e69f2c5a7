#include "Logger.h"

#include <atomic>

namespace Utils {

namespace {
// Atomic so that a late registration is not a data race; callers still register first.
std::atomic<LogCallback> gCallback{nullptr};
}

void Logger::SetCallback(LogCallback callback) { gCallback.store(callback); }

void Logger::Log(const std::string &message, int32_t type)
{
    if (LogCallback cb = gCallback.load())
        cb(message.c_str(), type);
}

} // namespace Utils
