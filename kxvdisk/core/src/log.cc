// Log lines of the core connection: syslog by default, a test sink if set.
#include <kxvdisk/log.h>

#include <cstdio>
#include <syslog.h>

namespace {
kxvd_log_sink g_sink = nullptr;
const char *g_stderr_ident = nullptr;
}

extern "C" {

kxvd_log_sink kxvd_set_log_sink(kxvd_log_sink sink) {
    kxvd_log_sink old = g_sink;
    g_sink = sink;
    return old;
}

// Only the pointer is kept, so IDENT must stay valid while it is set.
void kxvd_log_errors_to_stderr(const char *ident) { g_stderr_ident = ident; }

void kxvd_vlog(int priority, const char *fmt, va_list ap) {
    // Lower numbers are more urgent: LOG_CRIT (2) passes, LOG_WARNING (4) does not.
    if (g_stderr_ident && LOG_PRI(priority) <= LOG_ERR) {
        va_list copy;
        // Formatting uses up an argument list, and AP is needed again below.
        va_copy(copy, ap);
        char text[2048];
        vsnprintf(text, sizeof text, fmt, copy);
        va_end(copy);
        std::fprintf(stderr, "%s: %s\n", g_stderr_ident, text);
    }
    if (g_sink == nullptr) {
        vsyslog(priority, fmt, ap);
        return;
    }
    char text[2048];
    // A sink gets at most 2047 characters; longer lines are cut.
    vsnprintf(text, sizeof text, fmt, ap);
    g_sink(priority, text);
}

void kxvd_log(int priority, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    kxvd_vlog(priority, fmt, ap);
    va_end(ap);
}

} // extern "C"
