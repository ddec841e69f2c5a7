// kxvdctl: sends one request to the virtual disk service and logs the outcome.
#include "kxvdctl.h"

#include <kx/version.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <syslog.h>

namespace kxvdctl {

// Zero means that no signal has arrived, which works because signal numbers start at 1.
volatile sig_atomic_t g_signal = 0;

void log(int priority, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsyslog(priority, fmt, ap);
    va_end(ap);
}

// Logs the signal that arrived (once), outside the handler itself.
bool interrupted() {
    // The flag limits the log to one line although read loops may ask repeatedly. The answer
    // itself stays true once a signal has been seen, as g_signal is not reset.
    static bool reported = false;
    int sig = g_signal;
    if (sig == 0)
        return false;
    if (!reported) {
        reported = true;
        switch (sig) {
        case SIGHUP: log(LOG_WARNING, "<warning> signal SIGHUP %d received", sig); break;
        case SIGINT: log(LOG_WARNING, "<warning> signal SIGINT %d received", sig); break;
        case SIGQUIT: log(LOG_WARNING, "<warning> signal SIGQUIT %d received", sig); break;
        case SIGTERM: log(LOG_WARNING, "<warning> signal SIGTERM %d received", sig); break;
        default: log(LOG_WARNING, "<warning> unhandled signal %d received", sig); break;
        }
    }
    return true;
}

} // namespace kxvdctl

namespace {

using namespace kxvdctl;

// Just stores the number, because logging is not allowed inside a signal handler; interrupted does
// that later in normal code.
void on_signal(int sig) { g_signal = sig; }

void install_signals() {
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;   // no SA_RESTART: a blocked read returns EINTR and the command stops
    for (int s : {SIGINT, SIGHUP, SIGQUIT, SIGTERM})
        sigaction(s, &sa, nullptr);
    // Without this, writing to a socket the service has closed would kill the process. Ignored,
    // the write fails with EPIPE and can be reported.
    signal(SIGPIPE, SIG_IGN);
}

void usage() {
    fputs("usage:\n\tkxvdctl [-h|--help] <-f|--config=config.file> [-s|--section=section] <-c|--command cmd>\n",
          stderr);
    fputs("where:\n", stderr);
    fputs("\t-h|--help    - this help screen\n", stderr);
    fputs("\t-f|--config  - alternate config file (/usr/local/etc/kxvdctl.conf)\n", stderr);
    fputs("\t-s|--section - config file active section (default = 'default')\n", stderr);
    fputs("\t-c|--command - config file active command (default = 'none')\n", stderr);
}

// Logs before closelog, so both lines still go out under the settings given to openlog. M may be
// null when there is no module to release.
int finish(commands_module *m, int status) {
    log(LOG_INFO, "<info> application destroying...");
    if (m)
        commands_destroy(*m);
    log(LOG_INFO, "<info> application terminated");
    closelog();
    return status;
}

} // namespace

int main(int argc, char **argv) {
    // Drops LOG_DEBUG messages, such as the socket tracing in send_request and exchange.
    setlogmask(LOG_UPTO(LOG_INFO));
    // LOG_PERROR copies the messages to standard error, where the tests read them.
    openlog("kxvdctl", LOG_PID | LOG_CONS | LOG_PERROR, LOG_LOCAL1);
    log(LOG_INFO, "<info> %s-%s starting...", "kxvdctl", KX_VERSION_STRING);
    install_signals();

    log(LOG_DEBUG, "<debug> application parsing cmd line...");
    static const option longopts[] = {{"help", no_argument, nullptr, 'h'},
                                      {"config", required_argument, nullptr, 'f'},
                                      {"section", required_argument, nullptr, 's'},
                                      {"command", required_argument, nullptr, 'c'},
                                      {nullptr, 0, nullptr, 0}};
    std::string config_file, section, command;
    bool have_config = false, have_section = false, have_command = false;
    int c;
    // A repeated option overwrites the earlier value. Help ends the program at once, so it needs
    // neither a configuration nor a command.
    while ((c = getopt_long(argc, argv, "hf:s:c:", longopts, nullptr)) != -1) {
        switch (c) {
        case 'h':
            usage();
            closelog();
            return EXIT_DONE;
        case 'f':
            config_file = optarg;
            have_config = true;
            break;
        case 's':
            section = optarg;
            have_section = true;
            break;
        case 'c':
            command = optarg;
            have_command = true;
            break;
        // getopt_long reports both an unknown option and a missing argument with a character that
        // lands here.
        default:
            usage();
            closelog();
            return EXIT_BAD_OPTION;
        }
    }
    log(LOG_DEBUG, "<debug> application parsing config file...");
    if (!have_section) {
        log(LOG_WARNING, "<warning> parameters section is set to default");
        section = "default";
    }
    // Checked before the configuration is opened, so a missing command is reported even when the
    // file is missing or broken.
    if (!have_command) {
        log(LOG_ERR, "<error> missing parameters command");
        log(LOG_ERR, "<error> unable to create application");
        closelog();
        return EXIT_CANNOT_CREATE;
    }

    commands_module m;
    if (!have_config) {
        log(LOG_ERR, "<error> missing parameters config");
    }
    // The order matters: without a file name there is nothing to load, and a signal that has
    // already arrived stops the start before the file is read.
    if (!have_config || interrupted() ||
        !commands_init(m, config_file.c_str(), section.c_str(), command.c_str())) {
        log(LOG_ERR, "<error> unable to init commands module");
        log(LOG_ERR, "<error> unable to create application");
        // Needed after a failed commands_init, which can leave a configuration to release. If it
        // was not called at all, config_ready is still false and nothing happens.
        commands_destroy(m);
        closelog();
        return EXIT_CANNOT_CREATE;
    }

    log(LOG_INFO, "<info> application executing...");
    if (!commands_execute(m, command)) {
        log(LOG_ERR, "<error> unrecognized command requested: %s", command.c_str());
        log(LOG_ERR, "<error> error executing application");
        commands_destroy(m);
        closelog();
        return EXIT_UNKNOWN_COMMAND;
    }
    // Reached for a command that failed as well, so a status of 0 says that the command was run;
    // its result is in the log.
    return finish(&m, EXIT_DONE);
}
