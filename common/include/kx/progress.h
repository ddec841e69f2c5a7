#pragma once
// Progress of a long copy, on a terminal or into a log, and its closing summary.
//
// Contract:
//  - One kx::progress_display per copy. Only one thread calls update() and
//    finish(); the counts it passes may come from atomics the workers bump.
//  - The caller formats its own count text (its exact progress line without
//    the line end, e.g. " %8u / %llu (%u%%)"); the display adds the rate and
//    the time left after it: "<text> 512.3 MiB/s, 0:04 left". The extras
//    appear once 0.5 s have passed and at least one unit was done; the rate is
//    the average since the display was made (bytes = units x unit_bytes).
//  - Terminal mode (use kx::progress_is_terminal(out)): every update() redraws
//    the line in place, ending it with '\r' and padding with spaces over a
//    longer line drawn before; the caller paces the redraws (e.g. every 40 ms).
//    finish() draws the final state and ends the line with '\n'.
//  - Plain mode (pipe, file, log): update() writes a whole line ending with
//    '\n' only when plain_interval has passed since the last line (or since
//    the start); finish() writes the final state as one line. Never a '\r'.
//  - The final line shows the average rate and no time left.
//  - Every line is flushed; OUT is never closed.
//  - kx::progress_summary() formats the one line to print after a copy:
//    "copied N bytes (M MiB) in S s, R MiB/s" (another verb may replace
//    "copied"). Printing it (stdout, a log) is
//    the caller's choice.
//  - Times come from std::chrono::steady_clock; tests pass their own.
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <unistd.h>

namespace kx {

using progress_clock = std::chrono::steady_clock;

inline bool progress_is_terminal(FILE *out) { return out && isatty(fileno(out)) == 1; }

inline double progress_mib_per_s(uint64_t bytes, double seconds) {
    return seconds > 0 ? double(bytes) / (1024.0 * 1024.0) / seconds : 0.0;
}

// "copied 2147483648 bytes (2048.0 MiB) in 4.21 s, 486.4 MiB/s"; VERB
// replaces "copied" (e.g. "read" for a dry run).
inline std::string progress_summary(uint64_t bytes, double seconds, const char *verb = "copied") {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s %" PRIu64 " bytes (%.1f MiB) in %.2f s, %.1f MiB/s", verb, bytes,
                  double(bytes) / (1024.0 * 1024.0), seconds, progress_mib_per_s(bytes, seconds));
    return buf;
}

// " 512.3 MiB/s, 0:04 left" (1:02:03 from an hour on); without the time left
// for a final line; empty while too little is known.
inline std::string progress_rate_text(uint64_t done, uint64_t total, uint64_t unit_bytes, double seconds,
                                      bool final) {
    if (done == 0 || seconds < 0.5)
        return {};
    double rate = progress_mib_per_s(done * unit_bytes, seconds);
    char buf[96];
    int n = std::snprintf(buf, sizeof buf, " %.1f MiB/s", rate);
    if (!final && done < total && n > 0 && size_t(n) < sizeof buf) {
        double left = double(total - done) * seconds / double(done);
        uint64_t s = left < 1e9 ? uint64_t(left + 0.5) : uint64_t(1e9);
        if (s >= 3600)
            std::snprintf(buf + n, sizeof buf - size_t(n), ", %" PRIu64 ":%02u:%02u left", s / 3600,
                          unsigned(s / 60 % 60), unsigned(s % 60));
        else
            std::snprintf(buf + n, sizeof buf - size_t(n), ", %u:%02u left", unsigned(s / 60), unsigned(s % 60));
    }
    return buf;
}

class progress_display {
public:
    progress_display(FILE *out, bool terminal, uint64_t total_units, uint64_t unit_bytes,
                     progress_clock::duration plain_interval = std::chrono::seconds(5),
                     progress_clock::time_point start = progress_clock::now())
        : out_(out), terminal_(terminal), total_(total_units), unit_bytes_(unit_bytes),
          interval_(plain_interval), start_(start), last_line_(start) {}

    void update(std::string_view text, uint64_t done, progress_clock::time_point now = progress_clock::now()) {
        if (!terminal_) {
            if (now - last_line_ < interval_)
                return;
            last_line_ = now;
        }
        draw(text, done, now, false);
    }

    void finish(std::string_view text, uint64_t done, progress_clock::time_point now = progress_clock::now()) {
        draw(text, done, now, true);
    }

    double seconds(progress_clock::time_point now = progress_clock::now()) const {
        return std::chrono::duration<double>(now - start_).count();
    }

private:
    void draw(std::string_view text, uint64_t done, progress_clock::time_point now, bool final) {
        std::string line(text);
        line += progress_rate_text(done, total_, unit_bytes_, seconds(now), final);
        if (terminal_) {
            size_t len = line.size();
            if (len < drawn_)
                line.append(drawn_ - len, ' ');
            drawn_ = len;
            line += '\r';
            if (final)
                line += '\n';
        } else {
            line += '\n';
        }
        std::fwrite(line.data(), 1, line.size(), out_);
        std::fflush(out_);
    }

    FILE *out_;
    bool terminal_;
    uint64_t total_, unit_bytes_;
    progress_clock::duration interval_;
    progress_clock::time_point start_, last_line_;
    size_t drawn_ = 0;
};

} // namespace kx
