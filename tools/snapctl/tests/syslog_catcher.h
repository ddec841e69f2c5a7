#pragma once
// What a program sends to the system log, caught on a datagram socket bound
// at /dev/log over a private /dev. Only for system tests: each case runs in a
// mount namespace of its own, so the host's /dev/log is never touched.
#include "kxtest/kxtest.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace snapctl_test {

struct SyslogRecord {
    int priority = -1;    // facility * 8 + level
    std::string ident;    // name before "[pid]: "
    std::string text;
    bool operator==(const SyslogRecord &o) const {
        return priority == o.priority && ident == o.ident && text == o.text;
    }
};

inline std::ostream &operator<<(std::ostream &os, const SyslogRecord &r) {
    return os << "<" << r.priority << "> " << r.ident << ": " << r.text;
}

class SyslogCatcher {
public:
    SyslogCatcher() : dev_(std::make_unique<kxtest::PrivateDev>()) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", "/dev/log");
        unlink(addr.sun_path);   // the private /dev's, never the host's
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    ~SyslogCatcher() {
        if (fd_ >= 0)
            close(fd_);
        unlink("/dev/log");
    }
    SyslogCatcher(const SyslogCatcher &) = delete;
    SyslogCatcher &operator=(const SyslogCatcher &) = delete;

    bool ok() const { return ok_; }

    // Every record received since the last call.
    std::vector<SyslogRecord> take() {
        std::vector<SyslogRecord> v;
        char buf[4096];
        for (;;) {
            ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0)
                break;
            std::string line(buf, size_t(n));
            while (!line.empty() && (line.back() == '\n' || line.back() == '\0'))
                line.pop_back();
            SyslogRecord r;
            int used = 0;
            if (std::sscanf(line.c_str(), "<%d>%n", &r.priority, &used) != 1)
                continue;
            // "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT"
            size_t end = line.find("]: ", size_t(used));
            size_t open = line.rfind('[', end);
            size_t start = line.rfind(' ', open);
            if (end == std::string::npos || open == std::string::npos || start == std::string::npos)
                continue;
            r.ident = line.substr(start + 1, open - start - 1);
            r.text = line.substr(end + 3);
            v.push_back(r);
        }
        return v;
    }

private:
    std::unique_ptr<kxtest::PrivateDev> dev_;
    int fd_ = -1;
    bool ok_ = false;
};

} // namespace snapctl_test
