// The error record every entry point fills.
#include "internal.h"

#include <cstdarg>
#include <cstdio>

#include "kx/export.h"

namespace {

void vset(kxerror *err, unsigned int code, const char *fmt, va_list ap) {
    if (!err)
        return;
    err->code = code;
    // vsnprintf cuts at 255 characters and always terminates.
    std::vsnprintf(err->message, sizeof err->message, fmt, ap);
}

} // namespace

KX_EXPORT unsigned int kxerror_set(kxerror *err, unsigned int code, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vset(err, code, fmt, ap);
    va_end(ap);
    return code;
}

namespace kxfs {

int fail(kxerror *err, unsigned code, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vset(err, code, fmt, ap);
    va_end(ap);
    return static_cast<int>(code);
}

kxerror *private_error(kxerror *err, kxerror *priv) { return err ? err : priv; }

} // namespace kxfs
