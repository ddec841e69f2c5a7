#pragma once
// Logging of the core connection and NTLM code. Texts carry their level
// prefix ("<error> ", "<info> ", ...) and go to syslog at PRIORITY, unless a
// sink is installed (the tests capture the lines that way).
#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*kxvd_log_sink)(int priority, const char *text);

void kxvd_log(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void kxvd_vlog(int priority, const char *fmt, va_list ap);
// Null restores syslog. Returns the previous sink.
kxvd_log_sink kxvd_set_log_sink(kxvd_log_sink sink);
// While IDENT is set, messages at LOG_ERR or more urgent are also written to
// standard error as "IDENT: TEXT" (for a service started by hand on a
// terminal, which may have no syslog daemon). Null stops it.
void kxvd_log_errors_to_stderr(const char *ident);

#ifdef __cplusplus
}
#endif
