#pragma once
// Library statuses and the exceptions the bridge raises internally; only their
// return numbers ever cross the C interface.
#include <cstdint>
#include <exception>
#include <ostream>
#include <string>

namespace D4KNative {

// Shared with the client library and the managed caller: the numbering never changes.
enum ErrorCode : int32_t {
    Ok = 0, NoMemory, NotImplemented, Access, Argument, Permission, Generic, NoSuchFile,
    InProgress, Busy, NowUnavailable, NotDirectory, NoSpace, NoData, Exists, ReadOnly,
    IsDirectory, FileNumber, TooManyOpen, PluginVersion, ServerVersion, NoSuchDevice,
    BadFileHandle, ErrorIO, DirectoryNotEmpty, DeviceIsDown, BrokenPipe, ConnectionRefused,
    HostIsDown, OperationTimedOut, ConnectionResetByPeer, ConnectionAborted, HostUnreachable,
    NetworkDown, NetworkUnreachable, ConnectionReset, OperationCanceled, OperationAborted,
    NoBufferSpaceAvailable, ServiceDown, InvalidIp, MaxConnectionLimitReached, ScidNotSpecified,
    FileIsInUse, ExistDeletePending, TooManyContainers, ExistNonXQZContainer, LoginFailed, MAX
};

// Text form: the code's name, or "Error:# N" for a value outside the table.
std::ostream &operator<<(std::ostream &os, ErrorCode code);
std::string ToString(ErrorCode code);

class D4KException : public std::exception {
public:
    D4KException(std::string operation, ErrorCode code);
    const char *what() const noexcept override { return message_.c_str(); }
    const std::string &Operation() const { return operation_; }
    const std::string &Message() const { return message_; }
    ErrorCode Code() const { return code_; }

private:
    std::string operation_;
    std::string message_;
    ErrorCode code_;
};

class InvalidOperationException : public std::exception {
public:
    explicit InvalidOperationException(std::string message) : message_(std::move(message)) {}
    const char *what() const noexcept override { return message_.c_str(); }
    const std::string &Message() const { return message_; }

private:
    std::string message_;
};

class ArgumentException : public std::exception {
public:
    ArgumentException(std::string message, std::string param)
        : message_(std::move(message)), param_(std::move(param)) {}
    const char *what() const noexcept override { return message_.c_str(); }
    const std::string &Message() const { return message_; }
    const std::string &ParamName() const { return param_; }

private:
    std::string message_;
    std::string param_;
};

class NotSupportedException : public std::exception {
public:
    explicit NotSupportedException(const std::string &action);
    const char *what() const noexcept override { return message_.c_str(); }
    const std::string &Message() const { return message_; }

private:
    std::string message_;
};

class DllNotFoundException : public std::exception {
public:
    DllNotFoundException(std::string library, std::string loaderError)
        : library_(std::move(library)), error_(std::move(loaderError)) {}
    const char *what() const noexcept override { return error_.c_str(); }
    const std::string &LibraryName() const { return library_; }
    int32_t Code() const { return code_; }

private:
    std::string library_;
    int32_t code_ = -1;
    std::string error_;
};

// Return numbers of the C interface.
enum : int32_t {
    kReturnOk = 0,
    kReturnInvalidOperation = -7,
    kReturnArgument = -5,
    kReturnDllNotFound = -3,
    kReturnNotSupported = -9,
    kReturnOther = -1,
};

// Maps the exception in flight (call only inside a catch block) to its return number.
int32_t ReturnNumberOfCurrentException() noexcept;

} // namespace D4KNative
