// The error record every entry point fills.
#include "internal.h"

#include <cstdarg>
#include <cstdio>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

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

uint64_t device_size(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return 0;
    if (S_ISREG(st.st_mode))
        return static_cast<uint64_t>(st.st_size);
    uint64_t size = 0;
    if (S_ISBLK(st.st_mode) && ::ioctl(fd, BLKGETSIZE64, &size) == 0)
        return size;
    return 0;
}

} // namespace kxfs
