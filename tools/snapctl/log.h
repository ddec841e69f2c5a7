#pragma once
// Logging shared by snapctl and snapcopy: every message goes to syslog (ident
// "snapctl", LOG_LOCAL6) and, up to the run's level, to a terminal stream.
#include <cstdio>

// Terminal level of the run (0 quiet .. 7 debug).
extern int snapctl_log_level;

// Sets the terminal level and the syslog mask (one level more than the terminal).
void snapctl_log_set_level(int level);

void snapctl_log_write(int level, FILE *stream, const char *format, ...) __attribute__((format(printf, 3, 4)));
