/*
 * Gathers the library's log messages in one process-wide list while a LogCapture object lives, so
 * tests can search them. Captures share that list, so a second one alive at the same time would
 * clear the first one's lines.
 */
#include "log_capture.h"

#include <kxvdisk/log.h>

#include <mutex>

namespace kxvdtest {
namespace {
std::mutex g_mutex;
std::vector<std::string> g_lines;
void sink(int, const char *text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.emplace_back(text);
}
} // namespace

LogCapture::LogCapture() {
    g_lines.clear();
    kxvd_set_log_sink(sink);
}
LogCapture::~LogCapture() {
    // Detached before clearing, so that no later message refills the list.
    kxvd_set_log_sink(nullptr);
    g_lines.clear();
}
const std::vector<std::string> &LogCapture::lines() const { return g_lines; }
bool LogCapture::has(const std::string &line) const {
    for (auto &l : g_lines)
        if (l == line)
            return true;
    return false;
}
bool LogCapture::contains(const std::string &part) const {
    for (auto &l : g_lines)
        if (l.find(part) != std::string::npos)
            return true;
    return false;
}
std::string LogCapture::text() const {
    std::string s;
    for (auto &l : g_lines)
        s += l + "\n";
    return s;
}

} // namespace kxvdtest
