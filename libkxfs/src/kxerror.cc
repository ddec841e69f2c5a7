// The error record every entry point fills.
#include "internal.h"

#include <cstdarg>
#include <cstdio>

#include "kx/export.h"

KX_EXPORT unsigned int kxerror_set(kxerror *err, unsigned int code, const char *fmt, ...) {
    if (err) {
        err->code = code;
        va_list ap;
        va_start(ap, fmt);
        // vsnprintf cuts at 255 characters and always terminates.
        std::vsnprintf(err->message, sizeof err->message, fmt, ap);
        va_end(ap);
    }
    return code;
}

namespace kxfs {

kxerror *private_error(kxerror *err, kxerror *priv) { return err ? err : priv; }

} // namespace kxfs
