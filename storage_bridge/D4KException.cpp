#include "D4KException.h"

namespace D4KNative {

D4KException::D4KException(std::string operation, ErrorCode code)
    : operation_(std::move(operation)), code_(code)
{
    message_ = "Call to an D4K API function " + operation_ + " " + "returned an error code " +
               std::to_string(static_cast<int32_t>(code)) + ": " + ToString(code);
}

NotSupportedException::NotSupportedException(const std::string &action)
    : message_("The following action is not supported because of limitations in current "
               "version of D4K engine: " + action)
{
}

int32_t ReturnNumberOfCurrentException() noexcept
{
    try {
        throw;
    } catch (const D4KException &e) {
        return static_cast<int32_t>(e.Code());
    } catch (const InvalidOperationException &) {
        return kReturnInvalidOperation;
    } catch (const ArgumentException &) {
        return kReturnArgument;
    } catch (const DllNotFoundException &) {
        return kReturnDllNotFound;
    } catch (const NotSupportedException &) {
        return kReturnNotSupported;
    } catch (...) {
        return kReturnOther;
    }
}

} // namespace D4KNative
