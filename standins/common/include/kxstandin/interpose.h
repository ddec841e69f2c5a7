// Path shims shared by the LD_PRELOAD interposers. open, open64, __open_2,
// __open64_2, openat and openat64 (and stat, stat64 and lstat where the
// interposer defines KXSTANDIN_STAT_SHIMS before including this) offer the path
// to the interposer first and hand every path it does not claim to the next
// definition, libc's.
//
// Include once, in the interposer's source, and define there:
//   namespace kxstandin { namespace {
//   // True when PATH is the interposer's; *RESULT is then what open answers.
//   bool claim_open(const char *path, int flags, int *result);
//   // Likewise for stat (only with KXSTANDIN_STAT_SHIMS).
//   bool claim_stat(const char *path, struct stat *st, int *result);
//   } }
#pragma once

#include <kx/export.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace kxstandin {
namespace {

// The next definition of NAME after ours.
template <typename F> F real(const char *name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

bool claim_open(const char *path, int flags, int *result);
#ifdef KXSTANDIN_STAT_SHIMS
bool claim_stat(const char *path, struct stat *st, int *result);
#endif

} // namespace
} // namespace kxstandin

// The mode argument is there only when the flags ask for a new file.
#define KXSTANDIN_OPEN_MODE(flags, mode)                                                           \
    mode_t mode = 0;                                                                               \
    if ((flags) & (O_CREAT | O_TMPFILE)) {                                                         \
        va_list ap_;                                                                               \
        va_start(ap_, flags);                                                                      \
        mode = va_arg(ap_, mode_t);                                                                \
        va_end(ap_);                                                                               \
    }

extern "C" {

KX_EXPORT int open(const char *path, int flags, ...) {
    KXSTANDIN_OPEN_MODE(flags, mode)
    if (int fd; kxstandin::claim_open(path, flags, &fd))
        return fd;
    static auto r = kxstandin::real<int (*)(const char *, int, ...)>("open");
    return r(path, flags, mode);
}

KX_EXPORT int open64(const char *path, int flags, ...) {
    KXSTANDIN_OPEN_MODE(flags, mode)
    if (int fd; kxstandin::claim_open(path, flags, &fd))
        return fd;
    static auto r = kxstandin::real<int (*)(const char *, int, ...)>("open64");
    return r(path, flags, mode);
}

KX_EXPORT int __open_2(const char *path, int flags) {
    if (int fd; kxstandin::claim_open(path, flags, &fd))
        return fd;
    static auto r = kxstandin::real<int (*)(const char *, int)>("__open_2");
    return r(path, flags);
}

KX_EXPORT int __open64_2(const char *path, int flags) {
    if (int fd; kxstandin::claim_open(path, flags, &fd))
        return fd;
    static auto r = kxstandin::real<int (*)(const char *, int)>("__open64_2");
    return r(path, flags);
}

KX_EXPORT int openat(int dirfd, const char *path, int flags, ...) {
    KXSTANDIN_OPEN_MODE(flags, mode)
    if (int fd; kxstandin::claim_open(path, flags, &fd))
        return fd;
    static auto r = kxstandin::real<int (*)(int, const char *, int, ...)>("openat");
    return r(dirfd, path, flags, mode);
}

KX_EXPORT int openat64(int dirfd, const char *path, int flags, ...) {
    KXSTANDIN_OPEN_MODE(flags, mode)
    if (int fd; kxstandin::claim_open(path, flags, &fd))
        return fd;
    static auto r = kxstandin::real<int (*)(int, const char *, int, ...)>("openat64");
    return r(dirfd, path, flags, mode);
}

#ifdef KXSTANDIN_STAT_SHIMS
KX_EXPORT int stat(const char *path, struct stat *st) {
    if (int rc; kxstandin::claim_stat(path, st, &rc))
        return rc;
    static auto r = kxstandin::real<int (*)(const char *, struct stat *)>("stat");
    return r(path, st);
}

KX_EXPORT int stat64(const char *path, struct stat64 *st) {
    if (int rc; kxstandin::claim_stat(path, reinterpret_cast<struct stat *>(st), &rc))
        return rc;
    static auto r = kxstandin::real<int (*)(const char *, struct stat64 *)>("stat64");
    return r(path, st);
}

// The claimed paths are never links: lstat answers as stat.
KX_EXPORT int lstat(const char *path, struct stat *st) {
    if (int rc; kxstandin::claim_stat(path, st, &rc))
        return rc;
    static auto r = kxstandin::real<int (*)(const char *, struct stat *)>("lstat");
    return r(path, st);
}
#endif

} // extern "C"

#undef KXSTANDIN_OPEN_MODE
