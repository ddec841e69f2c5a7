#pragma once
// Test helper: runs the snapshot-module stand-in daemon in a private temporary
// directory for the lifetime of the object.
//
//   vss::Standin vss;                       // /dev/blksnap now "exists"
//   kxtest::run({kxtest::bin("snapctl"), ...}, {.env = vss.env()});
//   snapctl_attach(dev, &err);              // in-process, if the test links vss_standin
//
// Programs started by the test see the module through env() (LD_PRELOAD of the
// interposer and the socket path). The test process itself reaches it through the
// interposer linked into it by the vss_standin CMake target; the constructor sets
// VSS_SOCKET in this process and the destructor removes it again.
#include <kxtest/kxtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

namespace vss {

inline std::string standin_dir() { return VSS_STANDIN_DIR; }

class Standin {
public:
    // DAEMON_ENV: settings of the daemon (VSS_LIST_EAGAIN, VSS_REQUIRE_STORES).
    explicit Standin(const std::map<std::string, std::string> &daemon_env = {}) : dir_("vss") {
        kxtest::RunOptions opt;
        opt.env = daemon_env;
        child_ = std::make_unique<kxtest::Child>(
            std::vector<std::string>{standin_dir() + "/vssd", "--socket", socket(), "--state-dir", state_dir(),
                                     "--foreground"},
            opt, dir_ / "vssd.log");
        bool up = kxtest::wait_for([&] { return kxtest::exists(socket()); }, std::chrono::seconds(10));
        EXPECT_TRUE(up) << "stand-in daemon did not start; see " << (dir_ / "vssd.log");
        setenv("VSS_SOCKET", socket().c_str(), 1);
    }
    ~Standin() { stop(); }
    Standin(const Standin &) = delete;
    Standin &operator=(const Standin &) = delete;

    // Environment for programs the test starts.
    std::map<std::string, std::string> env() const {
        return {{"LD_PRELOAD", standin_dir() + "/libvss_interpose.so"},
                {"VSS_SOCKET", socket()},
                {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    }
    std::string socket() const { return dir_ / "vss.sock"; }
    std::string state_dir() const { return dir_ / "state"; }
    std::string dump_log() const { return state_dir() + "/dump.log"; }
    std::string daemon_log() const { return dir_ / "vssd.log"; }

    // Stops the daemon: from now on the module is "not loaded".
    void stop() {
        if (child_) {
            child_->stop();
            child_.reset();
            unsetenv("VSS_SOCKET");
        }
    }

private:
    kxtest::TempDir dir_;
    std::unique_ptr<kxtest::Child> child_;
};

} // namespace vss
