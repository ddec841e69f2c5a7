// snapboot: re-attaches a block device to the snapshot module early in boot.
// All module work is done by running snapctl and reading its exit status.
#include <kx/open.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Decides whether one block device has to be attached, and moves an attached parent out of the way
// first. main picks the control binary, then asks for the state of the device and of its parent.
// If the marker file exists, the device is attached at once; otherwise its canonical name must be
// a device-mapper or md name or appear in the attach list. Every query and action goes through
// run_snapctl, which uses the global snapctl_bin, so init_snapctl_bin must run before the others.
// Some helpers end the process themselves when they cannot go on.
constexpr const char *kSnapctl = "/usr/bin/snapctl";
constexpr const char *kSnapctlUpdated = "/usr/bin/snapctl.updated";
constexpr const char *kMarker = "/etc/blksnap.initrd.marker";
constexpr const char *kAttachList = "/.blksnap/attached-devices";
constexpr const char *kKmsg = "/dev/kmsg";
// Shared limit for path buffers, list lines and the assembled command line. It must not drop below
// PATH_MAX, because realpath writes into buffers of this size.
constexpr size_t kPathMax = 4096;
// Exit statuses of snapctl told apart (errno values, and module error 700 reduced to 8 bits).
constexpr int kBusy = EBUSY;             // 16: try again
constexpr int kNoPermission = EPERM;     // 1
constexpr int kNotFound = ENOENT;        // 2: no control device (module not loaded)
constexpr int kNotAttached = ENODEV;     // 19: device not found, or control device missing
constexpr int kAttached = EEXIST;        // 17: already attached
// An exit status keeps only the low 8 bits: 700 - 2 * 256 = 188.
constexpr int kVersionMismatch = 188;    // installed snapctl and module disagree
constexpr int kAttachAttempts = 2;       // the module is loaded between them
constexpr int kBusyRuns = 15;
constexpr useconds_t kBusyPause = 200;

// Messages with a level above this are dropped. The default shows levels up to 5; -q sets 0, -v
// sets 6 and -D sets 7.
int default_log_level = 5;
// Empty until init_snapctl_bin fills it; assemble_snapctl_cmd takes it as the program to run.
char snapctl_bin[kPathMax] = "";
char last_msg[127] = "";   // at most 126 characters kept

// Sends a message to the kernel log and, depending on its level, to the console as well. The
// format attribute lets the compiler check the arguments against the format string. Calls made
// here can change errno, so callers that still need it save it first.
__attribute__((format(printf, 2, 3))) void log_internal(int level, const char *fmt, ...) {
    if (level > default_log_level)
        return;
    char text[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // A message repeated in a row (busy loops, retries) is written once.
    if (std::strcmp(text, last_msg) == 0)
        return;
    // Clamped so that the terminator still fits in last_msg.
    size_t kept = std::min(std::strlen(text), sizeof last_msg - 1);
    std::memcpy(last_msg, text, kept);
    last_msg[kept] = '\0';

    size_t len = std::strlen(text);
    // If the kernel log cannot be opened, the message falls through to the console whatever its
    // level.
    int fd = open(kKmsg, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t ignored = write(fd, text, len);
        (void)ignored;
        close(fd);
        // Once the kernel log is open, levels 3 and up stop here, while levels up to 2 also reach
        // stderr. In debug mode everything is shown on the console too.
        if (level > 2 && default_log_level != 7)
            return;
    }
    FILE *out = level > 4 ? stdout : stderr;
    std::fputs(text, out);
    std::fflush(out);
}

bool file_exist(const char *path) {
    if (access(path, F_OK) == 0)
        return true;
    // Logging may overwrite errno, so it is saved and put back: main reads errno after a failed
    // check of the attach list.
    int e = errno;
    log_internal(7, "snapboot: [DEBUG] File %s have no access. Error %d (%s)\n", path, e, std::strerror(e));
    errno = e;
    return false;
}

struct command {
    std::vector<std::string> argv;
};

// Prepares "snapctl_bin OPTION [DEVICE]"; false when the whole line would not fit.
bool assemble_snapctl_cmd(command *cmd, const char *option, const char *device) {
    cmd->argv.assign({snapctl_bin, option});
    if (device)
        cmd->argv.emplace_back(device);
    // The joined line serves only the length check and the debug message; the program is started
    // from argv, so spaces in a device name do no harm.
    std::string line = cmd->argv[0];
    for (size_t i = 1; i < cmd->argv.size(); ++i)
        line += " " + cmd->argv[i];
    if (line.size() >= kPathMax)
        return false;
    log_internal(7, "snapboot: [DEBUG] Assemble command \"%s\"\n", line.c_str());
    return true;
}

// Starts ARGV directly (no shell) with its output discarded; returns its exit status.
int run_command(const std::vector<std::string> &args, bool search_path) {
    std::vector<char *> argv;
    // The pointers borrow the strings in args, which outlive the exec in the child, and exec needs
    // the null entry after the last one.
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::fflush(nullptr);
    pid_t pid = fork();
    // A failed fork is reported as its errno in place of an exit status, for example 11 for
    // EAGAIN.
    if (pid < 0)
        return errno & 0xff;
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            // If the caller started with a standard stream closed, open may return 0, 1 or 2;
            // closing that number would undo the redirection just made.
            if (null > STDERR_FILENO)
                close(null);
        }
        if (search_path)
            execvp(argv[0], argv.data());
        else
            execv(argv[0], argv.data());
        // _exit ends the child without running the exit handlers or flushing the stdio buffers it
        // inherited from the parent. 127 is also what a shell returns for a command it cannot
        // find.
        _exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait, so EINTR retries; otherwise the child would be left
    // unreaped and its status lost.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return 127;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // Death by signal is mapped as shells do it: SIGKILL, 9, gives 137.
    return (128 + WTERMSIG(status)) & 0xff;
}

// Runs snapctl with OPTION [DEVICE] while it answers busy, at most kBusyRuns times.
// BUSY_FMT is the warning logged before each retry: its arguments are status,
// run number and, when given, the device.
int run_snapctl(const char *option, const char *device, const char *busy_fmt) {
    command cmd;
    if (!assemble_snapctl_cmd(&cmd, option, device))
        return ENAMETOOLONG;
    int status = run_command(cmd.argv, false);
    // The first run is already done, so at most 14 retries follow, with 14 * 200 microseconds of
    // pauses in total. If the last run is still busy, the caller gets kBusy.
    for (int run = 1; status == kBusy && run < kBusyRuns; ++run) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        // The device is passed even when it is null: a format without %s ignores the surplus
        // argument.
        log_internal(4, busy_fmt, status, run, device);
#pragma GCC diagnostic pop
        usleep(kBusyPause);
        status = run_command(cmd.argv, false);
    }
    return status;
}

// Probes the installed binary with -l and switches to the updated one only on a version mismatch.
// Any other status, failures included, keeps the first choice.
void init_snapctl_bin() {
    std::snprintf(snapctl_bin, sizeof snapctl_bin, "%s", kSnapctl);
    log_internal(7, "snapboot: [DEBUG] Setup %s bin of snapctl\n", snapctl_bin);
    int status = run_snapctl("-l", nullptr, "snapboot: [WARNING] %d: Retry %d: module is busy\n");
    std::string line = std::string(snapctl_bin) + " -l";
    log_internal(7, "snapboot: [DEBUG] %s returns %d code\n", line.c_str(), status);
    if (status == kVersionMismatch) {
        std::snprintf(snapctl_bin, sizeof snapctl_bin, "%s", kSnapctlUpdated);
        log_internal(7, "snapboot: [DEBUG] Setup %s bin of snapctl\n", snapctl_bin);
    }
}

// A missing device counts as not attached, and so does a missing control device, which lets main
// go on to attach() and load the module there. Any other failure, such as still being busy after
// all runs, ends the whole program with that status.
bool is_attached(const char *device) {
    if (!file_exist(device)) {
        log_internal(6, "snapboot: [ERROR] %d: Device %s does not exist. Abort checking\n", 0, device);
        return false;
    }
    int status = run_snapctl("-i", device, "snapboot: [WARNING] %d: Retry %d: device %s is busy\n");
    if (status != 0 && status != kNotAttached && status != kNotFound) {
        log_internal(6, "snapboot: [ERROR] %d: Could not get status for device %s\n", status, device);
        std::exit(status);
    }
    log_internal(6, "snapboot: [INFO] Status of device %s: %sattached\n", device, status == 0 ? "" : "not ");
    return status == 0;
}

int detach(const char *device) {
    int status = run_snapctl("-d", device, "snapboot: [WARNING] %d: Retry %d: device %s is busy\n");
    if (status == 0)
        log_internal(6, "snapboot: [INFO] Device %s is detached\n", device);
    else if (status == kNotFound || status == kNotAttached)
        log_internal(4, "snapboot: [WARNING] %d: Device %s is already detached\n", status, device);
    else
        log_internal(6, "snapboot: [ERROR] %d: Could not detach device %s\n", status, device);
    return status;
}

// A failure is only logged; attach() learns from its next attempt whether the module is there.
void load_kernel_module() {
    int status = run_command({"modprobe", "corvane-vss"}, true);
    if (status != 0)
        log_internal(5, "snapboot: [NOTICE] Failed to load corvane-vss module into kernel\n");
    else
        log_internal(5, "snapboot: [NOTICE] Loaded corvane-vss module.\n");
}

int attach(const char *device) {
    int status = 0;
    for (int attempt = 1; attempt <= kAttachAttempts; ++attempt) {
        log_internal(7, "snapboot: [DEBUG] Attach %s device, try %d\n", device, attempt);
        status = run_snapctl("-a", device, "snapboot: [WARNING] %d: Retry %d: device %s is busy\n");
        // Either status may mean that the module is not loaded, so it is loaded and the loop goes
        // round again. Every other outcome leaves the loop through the break below.
        if (status == kNotFound || status == kNotAttached) {
            log_internal(6, "snapboot: [ERROR] %d: Blksnap control device not found. Probably the module is not loaded.\n",
                         status);
            load_kernel_module();
            continue;
        }
        if (status == 0)
            log_internal(5, "snapboot: [NOTICE] Device %s is attached\n", device);
        else if (status == kNoPermission)
            log_internal(2, "snapboot: [ERROR] %d: Not enough permission. Please rerun command as root\n", status);
        else if (status == kAttached)
            log_internal(4, "snapboot: [WARNING] %d: Device %s is already attached\n", status, device);
        else
            log_internal(6, "snapboot: [ERROR] %d: Could not attach device %s (%s)\n", status, device,
                         std::strerror(status));
        break;
    }
    return status;
}

// Canonicalises PATH into *BUF (allocated when null); 0 or errno.
int get_real_device_name(const char *path, char **buf) {
    if (!*buf) {
        *buf = static_cast<char *>(std::calloc(1, kPathMax));
        if (!*buf) {
            log_internal(3, "snapboot: [ERROR] %d: Could not allocate memory in %s\n", 0, "get_real_device_name");
            std::exit(ENOMEM);
        }
    }
    static_assert(kPathMax >= PATH_MAX, "realpath needs PATH_MAX bytes");
    if (realpath(path, *buf)) {
        log_internal(7, "snapboot: [DEBUG] %s: Real device name is %s\n", path, *buf);
        return 0;
    }
    int e = errno;
    log_internal(6, "snapboot: [ERROR] %d: Failed to get device name for %s (%s)\n", e, path, std::strerror(e));
    return e;
}

// Does not return: it exits with the given status, so the break statements after its calls in main
// are never reached.
void usage(const char *name, int status) {
    FILE *out = status == 0 ? stdout : stderr;
    std::fprintf(out, "\nUsage: %s [-[qvD]] [-p PARENT_DEV] (-d DEV|-h)\n", name);
    std::fputs("Where:\n  -q - quiet mode\n  -v - verbose mode\n  -D - debug mode\n  -h - this help\n", out);
    std::fflush(out);
    std::exit(status);
}

// Device must already be canonical, because each listed path is resolved before the comparison. An
// entry may therefore be a symbolic link to the device. Entries that do not resolve are passed
// over.
bool is_device_in_attach_list(FILE *list, const char *device) {
    char *line = static_cast<char *>(std::malloc(kPathMax));
    if (!line) {
        log_internal(3, "snapboot: [ERROR] %d: Could not allocate memory for line buffer in %s()\n", errno,
                     "is_device_in_attach_list");
        return false;
    }
    log_internal(7, "snapboot: [DEBUG] Reading a list of device to be attached...\n");
    bool found = false;
    bool continued = false;   // inside a line longer than the buffer
    char real[kPathMax];
    while (!found && std::fgets(line, static_cast<int>(kPathMax), list)) {
        size_t len = std::strlen(line);
        bool complete = len > 0 && line[len - 1] == '\n';
        bool skip = continued;
        // With a line of 5000 characters, the first read takes 4095 and sets continued; the second
        // takes the rest with the newline, clears it, and is skipped because skip holds the
        // earlier value. A last line without a newline still counts, since end of file is set.
        continued = !complete && !std::feof(list);
        // A line that does not fit the buffer names no device: skip all of it.
        if (skip || continued)
            continue;
        if (complete)
            line[len - 1] = '\0';
        if (line[0] == '\0' || !realpath(line, real))
            continue;
        if (std::strcmp(real, device) == 0) {
            log_internal(7, "snapboot: [DEBUG] Found matching device for %s. Attaching...\n", device);
            found = true;
        }
    }
    std::free(line);
    return found;
}

void detach_parent_device(const char *parent) {
    log_internal(5, "snapboot: [NOTICE] Parent device %s is attached. Detaching...\n", parent);
    detach(parent);
    // The result of detach() is not used; the state is asked for again instead, once here and up
    // to 15 more times below.
    bool attached = is_attached(parent);
    for (int i = 0; attached && i < kBusyRuns; ++i) {
        usleep(kBusyPause);
        attached = is_attached(parent);
    }
    if (attached) {
        log_internal(6, "snapboot: [ERROR] %d: Could not deatch parent device %s\n", kBusy, parent);
        std::exit(kBusy);
    }
    log_internal(5, "snapboot: [NOTICE] Parent device %s is detached\n", parent);
}

} // namespace

int main(int argc, char **argv) {
    const char *device = nullptr;
    const char *parent = nullptr;
    if (argc < 2)
        usage("snapboot.c", 0);
    // getopt's own messages are turned off, and the leading colon in the option string makes a
    // missing parameter return ':' instead of '?'.
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, ":hqvDd:p:")) != -1) {
        switch (c) {
        case 'd': device = optarg; break;
        case 'p': parent = optarg; break;
        case 'q': default_log_level = 0; break;
        case 'v': default_log_level = 6; break;
        case 'D': default_log_level = 7; break;
        case 'h': usage("snapboot.c", 0); break;
        case ':':
            log_internal(2, "snapboot: [ERROR] %d: Missing parameter for option \"-%c\"\n", EINVAL, optopt);
            usage("snapboot.c", EINVAL);
            break;
        case '?':
            log_internal(2, "snapboot: [ERROR] %d: Invalid option \"-%c\"\n", EINVAL, optopt);
            usage("snapboot.c", EINVAL);
            break;
        default:
            log_internal(2, "snapboot: [ERROR] %d: Undefined error in options processing\n", EINVAL);
            usage("snapboot.c", EINVAL);
        }
    }
    if (!device) {
        log_internal(2, "snapboot: [ERROR] %d: Device name MUST be specified\n", EINVAL);
        usage("snapboot.c", EINVAL);
    }
    if (!file_exist(device)) {
        log_internal(2, "snapboot: [ERROR] %d: Device %s does not exist\n", EINVAL, device);
        usage("snapboot.c", EINVAL);
    }

    init_snapctl_bin();
    if (is_attached(device)) {
        log_internal(5, "snapboot: [NOTICE] Device %s is already attached\n", device);
        return 0;
    }
    log_internal(7, "snapboot: [DEBUG] Call with parent=\"%s\" and device=\"%s\"\n", parent ? parent : "", device);
    // Asked only when a parent was given and exists, and before either path below, as both need
    // the answer.
    bool parent_attached = parent && file_exist(parent) && is_attached(parent);

    if (file_exist(kMarker)) {
        log_internal(7, "snapboot: [DEBUG] Found initrd marker. Attach device %s immediately\n", device);
        if (parent_attached)
            detach_parent_device(parent);
        // The attach list is not consulted here, and the attach status becomes the exit status.
        return attach(device);
    }

    if (!file_exist(kAttachList)) {
        int e = errno;
        log_internal(6, "snapboot: [ERROR] %d: Attached-devices file not found (%s). Device %s can not be attached\n",
                     e, std::strerror(e), device);
        return e;
    }
    char *real = nullptr;
    // Both tests below need the canonical name: a /dev/mapper link, for example, resolves to a
    // /dev/dm- name.
    int rc = get_real_device_name(device, &real);
    if (rc != 0) {
        std::free(real);
        return rc;
    }
    // A FIFO there would hold the boot: only a regular file is read.
    kx::unique_fd list_fd = kx::open_file(kAttachList, O_RDONLY);
    FILE *list = list_fd ? fdopen(list_fd.get(), "r") : nullptr;
    // After a successful fdopen the stream owns the descriptor, so unique_fd must let go or it
    // would be closed twice. If fdopen fails, unique_fd still closes it.
    if (list)
        (void)list_fd.release();
    if (!list) {
        int e = errno;
        log_internal(6, "snapboot: [ERROR] %d: Could not open file %s (%s)\n", e, kAttachList, std::strerror(e));
        std::free(real);
        return e;
    }
    // Device-mapper and md devices are always tracked: their names change between boots.
    bool wanted = std::strncmp(real, "/dev/dm-", 8) == 0 || std::strncmp(real, "/dev/md", 7) == 0 ||
                  is_device_in_attach_list(list, real);
    std::fclose(list);
    if (wanted) {
        // The parent is detached only once the device is known to be wanted, so an unlisted device
        // leaves the parent as it is.
        if (parent_attached)
            detach_parent_device(parent);
        attach(real);
    } else {
        log_internal(7, "snapboot: [DEBUG] Device %s is not in attach list\n", real);
    }
    std::free(real);
    return 0;
}
