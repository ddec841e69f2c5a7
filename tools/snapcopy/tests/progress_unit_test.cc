// The shared progress display: terminal redraws, plain lines at an interval,
// rate and time left, and the summary line, on a clock the test moves.
#include "kx/progress.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using namespace std::chrono_literals;
using kx::progress_clock;

// Collects what a display writes.
struct Capture {
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    ~Capture() {
        if (out)
            std::fclose(out);
        std::free(buf);
    }
    std::string text() {
        std::fflush(out);
        return std::string(buf, len);
    }
};

TEST(ProgressText, RateAndTimeLeft) {
    struct Case {
        uint64_t done, total, unit;
        double seconds;
        bool final;
        const char *text;
    } cases[] = {
        {0, 100, 4096, 10, false, ""},                        // nothing done: no rate yet
        {50, 100, 4096, 0.2, false, ""},                      // too early to tell
        {256, 1024, 4096, 1.0, false, " 1.0 MiB/s, 0:03 left"},
        {256, 1024, 4096, 1.0, true, " 1.0 MiB/s"},           // a final line has no time left
        {1024, 1024, 4096, 4.0, false, " 1.0 MiB/s"},         // complete: nothing left
        {1, 3601, 1 << 20, 1.0, false, " 1.0 MiB/s, 1:00:00 left"},
        {1, 62, 1 << 20, 1.0, false, " 1.0 MiB/s, 1:01 left"},
        {3, 4, 1 << 20, 2.0, false, " 1.5 MiB/s, 0:01 left"}, // 0.67 s rounds up
    };
    for (const Case &c : cases)
        EXPECT_EQ(kx::progress_rate_text(c.done, c.total, c.unit, c.seconds, c.final), c.text)
            << c.done << "/" << c.total << " after " << c.seconds << " s";
}

TEST(ProgressText, Summary) {
    EXPECT_EQ(kx::progress_summary(2147483648ull, 4.0), "copied 2147483648 bytes (2048.0 MiB) in 4.00 s, 512.0 MiB/s");
    EXPECT_EQ(kx::progress_summary(0, 0), "copied 0 bytes (0.0 MiB) in 0.00 s, 0.0 MiB/s");
    EXPECT_EQ(kx::progress_summary(1 << 20, 0.5, "read"), "read 1048576 bytes (1.0 MiB) in 0.50 s, 2.0 MiB/s");
}

TEST(ProgressDisplay, TerminalRedrawsInPlaceAndPadsShorterLines) {
    Capture cap;
    auto t0 = progress_clock::time_point{} + 100s;
    kx::progress_display d(cap.out, true, 1000, 1 << 20, 5s, t0);
    d.update(" 0 / 1000", 0, t0);
    d.update(" 100 / 1000", 100, t0 + 1s);   // 100 MiB/s, 9 s left
    d.update(" 200 / 1000", 200, t0 + 2s);
    d.update(" 999 / 1000", 999, t0 + 99s);  // slower: the line grows
    d.finish(" 1000 / 1000", 1000, t0 + 100s);
    // Each line covers what the one before left visible.
    EXPECT_EQ(cap.text(), " 0 / 1000\r"
                          " 100 / 1000 100.0 MiB/s, 0:09 left\r"
                          " 200 / 1000 100.0 MiB/s, 0:08 left\r"
                          " 999 / 1000 10.1 MiB/s, 0:00 left \r"
                          " 1000 / 1000 10.0 MiB/s          \r\n");
}

TEST(ProgressDisplay, PlainLinesOnlyAtTheIntervalAndNeverACarriageReturn) {
    Capture cap;
    auto t0 = progress_clock::time_point{} + 100s;
    kx::progress_display d(cap.out, false, 100, 1 << 20, 5s, t0);
    for (int ms = 0; ms <= 12000; ms += 40)
        d.update(" n / 100", uint64_t(ms / 200), t0 + std::chrono::milliseconds(ms));
    d.finish(" 100 / 100", 100, t0 + 20s);
    EXPECT_EQ(cap.text(), " n / 100 5.0 MiB/s, 0:15 left\n"    // at 5 s: 25 done
                          " n / 100 5.0 MiB/s, 0:10 left\n"    // at 10 s: 50 done
                          " 100 / 100 5.0 MiB/s\n");
}

TEST(ProgressDisplay, ShortPlainCopyPrintsOnlyItsFinalLine) {
    Capture cap;
    auto t0 = progress_clock::time_point{};
    kx::progress_display d(cap.out, false, 4, 4096, 5s, t0);
    d.update(" 1 / 4", 1, t0 + 10ms);
    d.finish(" 4 / 4", 4, t0 + 20ms);
    EXPECT_EQ(cap.text(), " 4 / 4\n");
}

} // namespace
