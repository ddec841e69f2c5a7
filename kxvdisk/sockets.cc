// Listening AF_UNIX sockets of the service and its sockets directory.
#include "service.h"

#include <kxvdisk/log.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

// The limit is the smaller of capacity and the size of sun_path, so an accepted path also fits a
// socket address with its terminator. snprintf returns the length it needed: with room for 108
// bytes, 107 passes and 108 means the text was cut, and out must not be used. Dir "/s", name "x"
// and device "nbd0" give "/s/x=nbd0".
bool socket_path(char *out, size_t capacity, const char *dir, const char *name, const char *device) {
    size_t room = capacity < sizeof(sockaddr_un::sun_path) ? capacity : sizeof(sockaddr_un::sun_path);
    int n = device ? snprintf(out, room, "%s/%s=%s", dir, name, device) : snprintf(out, room, "%s/%s", dir, name);
    return n >= 0 && static_cast<size_t>(n) < room;
}

// fd stays -1 until listen has succeeded, so connector_release after a failure here closes
// nothing.
int connector_create(struct connector *c, const char *path) {
    c->fd = -1;
    std::memset(&c->addr, 0, sizeof c->addr);
    c->addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof c->addr.sun_path) {
        kxvd_log(LOG_ERR, "<error> unable to open the AF_UNIX socket %s", path);
        return -1;
    }
    std::strcpy(c->addr.sun_path, path);
    // bind fails with EADDRINUSE while the name exists, even when no process listens there any
    // more.
    unlink(path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        kxvd_log(LOG_ERR, "<error> unable to open the AF_UNIX socket %s", path);
        return -1;
    }
    if (fchmod(fd, 0770) != 0) {
        kxvd_log(LOG_ERR, "<error> unable to change rights on socket %s", path);
        close(fd);
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&c->addr), sizeof c->addr) != 0) {
        kxvd_log(LOG_ERR, "<error> unable to bind to AF_UNIX socket %s", path);
        close(fd);
        return -1;
    }
    // The socket file takes its mode at bind time; fchmod alone does not reach it.
    chmod(path, 0770);
    // From here on the socket file exists, so this failure path has to remove it as well.
    if (listen(fd, SOCKET_BACKLOG) != 0) {
        kxvd_log(LOG_ERR, "<error> unable to listen to AF_UNIX socket %s", path);
        close(fd);
        unlink(path);
        return -1;
    }
    c->fd = fd;
    return 0;
}

void connector_release(struct connector *c) {
    if (c->fd >= 0) {
        // shutdown acts on the socket itself and so reaches copies of the descriptor in forked
        // processes; close drops just this one.
        shutdown(c->fd, SHUT_RDWR);
        close(c->fd);
        c->fd = -1;
    }
    if (c->addr.sun_path[0])
        unlink(c->addr.sun_path);
}

int sockets_dir_prepare(const char *dir) {
    std::string path = dir;
    if (path.empty())
        return -1;
    // Create the missing parents one by one, each 0770.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        // Starting at 1 keeps a leading slash from giving an empty name: "/run/kx" is tried as
        // "/run", then as "/run/kx".
        if (pos != path.size() && path[pos] != '/')
            continue;
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0770) == 0)
            chmod(part.c_str(), 0770); // not narrowed by the umask
        else if (errno != EEXIST)
            return -1;
    }
    // The sockets are the service's control surface: a directory that someone
    // else owns or may write lets them replace or intercept them.
    struct stat st{};
    if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode))
        return -1;
    // Group write is accepted here, since the 0770 above grants it.
    if (st.st_uid != geteuid() || (st.st_mode & S_IWOTH)) {
        kxvd_log(LOG_ERR, "<error> dispatcher: sockets path %s is not owned by the service user or is writable by others",
                 dir);
        return -1;
    }
    return 0;
}

// Loops over partial sends until len bytes are out. MSG_NOSIGNAL makes a vanished peer an EPIPE
// error instead of a SIGPIPE, and a descriptor that is no socket falls back to write. On -1 part
// of the data may already have gone out.
int send_all(int fd, const void *buf, size_t len) {
    const char *p = static_cast<const char *>(buf);
    while (len) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK)
            n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// End of file before len bytes counts as a failure, so 0 means the buffer was filled; len 0
// succeeds without reading.
int recv_all(int fd, void *buf, size_t len) {
    char *p = static_cast<char *>(buf);
    while (len) {
        ssize_t n = read(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}
