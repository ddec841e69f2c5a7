// Full path of a tool, looked up as kxtest::have_tool does (PATH, then the
// sbin directories), so that unprivileged runs with a short PATH still find mkfs.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <unistd.h>

namespace kxfs_test {

inline std::string tool(const std::string &name) {
    const char *env = std::getenv("PATH");
    std::stringstream dirs(std::string(env ? env : "/usr/bin:/bin") + ":/usr/sbin:/sbin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
    return name;
}

} // namespace kxfs_test
