#pragma once
// Process-wide log sink: one callback taking a message and its type.
#include <cstdint>
#include <string>

#include <boost/format.hpp>

namespace Utils {

enum MessageType : int32_t {
    MessageInfo = 0,
    MessageWarning = 2,
    MessageError = 3,
    MessageSession = 5,
};

using LogCallback = void (*)(const char *message, int32_t type);

class Logger {
public:
    // Null removes the callback.
    static void SetCallback(LogCallback callback);
    // Calls the callback on this thread when one is set; the text lives only during the call.
    static void Log(const std::string &message, int32_t type);
    static void Log(const boost::format &message, int32_t type) { Log(message.str(), type); }
};

} // namespace Utils
