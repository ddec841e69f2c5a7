/*
 * Formats a message once into a fixed buffer, sends it to syslog, then prints the same text on the
 * caller's stream if its level passes.
 */
#include "log.h"

#include <cstdarg>
#include <syslog.h>

int snapctl_log_level = 5;

namespace {
bool log_opened = false;
}

void snapctl_log_set_level(int level) {
    snapctl_log_level = level;
    int top = level < 7 ? level + 1 : 7;
    // A level of -3 gives -2, raised to 0.
    if (top < 0)
        top = 0;
    setlogmask(LOG_UPTO(top));
}

void snapctl_log_write(int level, FILE *stream, const char *format, ...) {
    if (!log_opened) {
        openlog("snapctl", LOG_PID, LOG_LOCAL6);
        log_opened = true;
    }
    char text[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    syslog(level & 7, "%s", text);
    if ((level & 7) <= snapctl_log_level && stream) {
        std::fprintf(stream, "%s\n", text);
        std::fflush(stream);
    }
}
