#pragma once
// Starts the core server stand-in for a test and stops it on destruction.
//
//   corestandin::Options o;
//   o.image = dir / "image";  o.password = "secret";
//   corestandin::Server core(o, dir.path());
//   core.port();                      // TCP port on 127.0.0.1, host order
//   core.events();                    // its event log, one line per event
//
// The password reaches the server through an environment variable of the
// child only, never its command line.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace corestandin {

struct Options {
    std::string image;                 // required: the recovery point's bytes
    std::string password;
    std::string login, domain;         // required of the client when not empty
    uint64_t block_size = 4096;        // tevo header block size (0 is sent as 0)
    std::vector<std::string> extra;    // further flags, e.g. {"--mount-status", "5"}
};

class Server {
public:
    Server(const Options &o, const std::string &workdir) {
        static int serial = 0;
        std::string tag = std::to_string(getpid()) + "." + std::to_string(++serial);
        port_file_ = workdir + "/core-standin." + tag + ".port";
        log_file_ = workdir + "/core-standin." + tag + ".log";
        std::vector<std::string> args = {KX_CORE_STANDIN_PATH, "--image", o.image, "--port", "0",
                                         "--port-file", port_file_, "--log", log_file_,
                                         "--password-env", "KXCORE_STANDIN_PASSWORD",
                                         "--block-size", std::to_string(o.block_size)};
        if (!o.login.empty())
            args.insert(args.end(), {"--login", o.login});
        if (!o.domain.empty())
            args.insert(args.end(), {"--domain", o.domain});
        args.insert(args.end(), o.extra.begin(), o.extra.end());
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // The child's environment is built here: between fork and exec only
        // async-signal-safe calls, since the test may run other threads.
        std::vector<std::string> env_strings = {"KXCORE_STANDIN_PASSWORD=" + o.password};
        for (char **e = environ; *e; e++)
            if (std::strncmp(*e, "KXCORE_STANDIN_PASSWORD=", 24) != 0)
                env_strings.push_back(*e);
        std::vector<char *> envp;
        for (auto &e : env_strings)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0)
                dup2(devnull, STDOUT_FILENO);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream f(port_file_);
            int p = 0;
            if (f >> p && p > 0) {
                port_ = static_cast<uint16_t>(p);
                return;
            }
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("core stand-in exited at start");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop();
        throw std::runtime_error("core stand-in did not report its port");
    }
    ~Server() { stop(); }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    // The event log so far ("connect ...", "auth ok ...", "mount ...", "read off=.. len=..", ...).
    std::string events() const {
        std::ifstream f(log_file_);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    const std::string &log_path() const { return log_file_; }

    void stop() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        int st;
        for (int i = 0; i < 500; i++) {
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::string port_file_, log_file_;
};

} // namespace corestandin
