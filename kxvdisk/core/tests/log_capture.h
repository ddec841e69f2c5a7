#pragma once
// Collects the lines logged by the core connection code during a test.
#include <string>
#include <vector>

namespace kxvdtest {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    const std::vector<std::string> &lines() const;
    bool has(const std::string &line) const;           // exact line
    bool contains(const std::string &part) const;      // any line containing PART
    std::string text() const;                          // all lines, one per row
};

} // namespace kxvdtest
