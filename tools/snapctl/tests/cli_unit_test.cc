// snapctl's command line without a module: size and method arguments, help
// texts, and the usage errors that end a run before any library call.
#include "cli.h"

#include <snapctl.h>

#include "kxtest/kxtest.h"

#include <kx/version.h>

#include <cmath>
#include <cstring>
#include <sstream>

using namespace kxtest;

namespace {

// Both outputs start from marker values, 15 and 7, so a row also shows which field was left alone:
// "20%" writes the percentage and keeps 7, "1000000" writes the bytes and keeps 15, and "" touches
// neither. Among the byte counts, "4096.9" must lose its fraction, and "1e30" must be refused
// because it doesn't fit in 64 bits.
TEST(SnapctlSize, Table) {
    struct Case {
        const char *text;
        int rc;
        double percent;    // after, starting from 15
        uint64_t bytes;    // after, starting from 7
    } cases[] = {
        {"20%", 0, 20.0, 7},
        {"100%", 0, 100.0, 7},
        {"0.5%", 0, 0.5, 7},
        {"0%", 34, 0, 7},
        {"100.5%", 34, 0, 7},
        {"-3%", 34, 0, 7},
        {"abc%", 34, 0, 7},
        {"%", 34, 0, 7},
        {"1000000", 0, 15, 1000000},
        {"1e3", 0, 15, 1000},
        {"4096.9", 0, 15, 4096},
        {"0", 34, 15, 0},
        {"-5", 34, 15, 0},
        {"nan", 34, 15, 0},
        {"1e30", 34, 15, 0},
        {"x", 34, 15, 0},
        {"", 22, 15, 7},
    };
    for (const Case &c : cases) {
        // Set afresh for each row, since a value carried over from the row before would break the
        // expected columns.
        double p = 15;
        uint64_t b = 7;
        EXPECT_EQ(snapctl_parse_size(c.text, &p, &b), c.rc) << c.text;
        EXPECT_DOUBLE_EQ(p, c.percent) << c.text;
        EXPECT_EQ(b, c.bytes) << c.text;
    }
}

// The method starts at 9, which no name maps to, so a 9 afterwards proves that nothing was
// written. Order settles ties: "f" fits both fiemap and fibmap and gives 1 because fiemap is tried
// first, while "fib" fits only fibmap and gives 2. "fiemapx" is longer than the name, so it is no
// prefix of it.
TEST(SnapctlMapMethod, FirstPrefixWins) {
    struct Case {
        const char *text;
        int method;
    } cases[] = {{"", 0},       {"a", 0},      {"auto", 0},   {"e", 3},       {"emul", 3},
                 {"f", 1},      {"fie", 1},    {"fiemap", 1}, {"fib", 2},     {"fibmap", 2},
                 {"x", 9},      {"fiemapx", 9}, {"autox", 9}, {"FIEMAP", 9}};
    for (const Case &c : cases) {
        int m = 9;
        snapctl_parse_map_method(c.text, &m);
        EXPECT_EQ(m, c.method) << c.text;
    }
}

// Runs one help printer against a memory stream and returns its text. The buffer pointer and
// length are valid only after a flush or close, so fclose has to come before the string is built.
// The buffer then belongs to the caller, hence the free.
std::string capture(void (*print)(FILE *, const char *), const char *program) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    print(out, program);
    std::fclose(out);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

TEST(SnapctlHelp, BriefHelp) {
    EXPECT_EQ(capture(snapctl_print_brief_help, "/usr/bin/snapctl"),
              "Brief help: /usr/bin/snapctl [[option]...] command [{device}]\n"
              "    -H|--help            full help\n"
              "    -[vlD], -[adisexSCk] {device}\n"
              "    --[create|map|reset|check]-chlog-store {device}\n"
              "    --[create|map|unmap|check]-data-store {device}\n"
              "    --[map|update]-metadata-store {device}\n");
}

TEST(SnapctlHelp, UsageLayout) {
    std::string u = capture(snapctl_print_usage, "./snapctl");
    // With position 0, rfind can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(u.rfind("Usage: ./snapctl [ACTION [DEVICE]] [OPTIONS...]\n\nGeneral Options:\n", 0), 0u);
    const std::string tail = "\n\nFor more information see ./snapctl(8).\n";
    // Has to stop the test on failure: the subtraction below is unsigned and would wrap for a
    // shorter text.
    ASSERT_GT(u.size(), tail.size());
    EXPECT_EQ(u.substr(u.size() - tail.size()), tail);
    // The newlines on both sides make the heading a whole line, so the same words inside a
    // description don't count.
    for (const char *section : {"General Options:", "Setup Options:", "Device Management:", "Snapshot Control:",
                                "Snapshot Information:", "Volume Restore:", "On-Disk Storage:", "File Utilities:",
                                "Debugging Utilities:"})
        EXPECT_NE(u.find(std::string("\n") + section + "\n"), std::string::npos) << section;
    // Every option line and continuation line has its text in column 36.
    std::istringstream in(u);
    int described = 0;
    for (std::string line; std::getline(in, line);) {
        // Headings, blank lines and the first and last lines don't start with two spaces and are
        // skipped.
        if (line.rfind("  ", 0) != 0)
            continue;
        // Indexes 34 and 35 are read next, so a shorter line must end the test here. Index 35 is
        // column 36, and the blank before it keeps a long option name from running into its text.
        ASSERT_GT(line.size(), 35u) << line;
        EXPECT_EQ(line[34], ' ') << line;
        EXPECT_NE(line[35], ' ') << line;
        ++described;
    }
    // Without a minimum, a usage text with no indented lines would pass the loop unchecked.
    EXPECT_GT(described, 40);
    // Multi-line descriptions, one below the other.
    std::string pad(35, ' ');
    EXPECT_NE(u.find("terminate an existing snapshot and\n" + pad + "include block addresses in the next\n" + pad +
                     "requested snapshot\n"),
              std::string::npos);
    EXPECT_NE(u.find("check data store for presence and\n" + pad + "integrity. \n"), std::string::npos);
    // The size notes are continuation lines; each example stands in the name
    // column with its meaning beside it.
    EXPECT_NE(u.find("  --store-size [SIZE]" + std::string(14, ' ') + "parameter can be given in bytes/percents\n" +
                     pad + "100 > percent > 0\n" + pad + "size > 0\n" + "      --store-size 20%" +
                     std::string(13, ' ') + "in percent of total device size\n" + "      --store-size 1000000" +
                     std::string(9, ' ') + "in byte\n"),
              std::string::npos)
        << u;
    EXPECT_NE(u.find("get file extents by system means or with\n" + pad + "module help (if former are failed).\n" +
                     pad + "Output format: START_BLOCK BLOCKS_COUNT\n" + pad +
                     "usage: [DEV_PATH] --file-path [FILE_PATH]\n"),
              std::string::npos);
}

// The program itself, for runs that end before any module request.
RunResult snapctl(const std::vector<std::string> &args) {
    // The same bin() path serves as the program name in the expected messages, so both must come
    // from the same call.
    std::vector<std::string> argv{bin("snapctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

TEST(SnapctlRun, NoArgumentsAndHelp) {
    std::string prog = bin("snapctl");
    RunResult r = snapctl({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Brief help: " + prog + " [[option]...] command [{device}]\n", 0), 0u);
    // r still holds the run without arguments here, so this shows that -h and an empty command
    // line print the same text.
    EXPECT_EQ(snapctl({"-h"}).out, r.out);
    r = snapctl({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: " + prog + " [ACTION [DEVICE]] [OPTIONS...]\n", 0), 0u);
    EXPECT_EQ(snapctl({"-H"}).out, r.out);
    // The exit happens where the option is met: the second action is never seen.
    EXPECT_EQ(snapctl({"-h", "-a", "/dev/x", "-d", "/dev/x"}).status, 0);
}

TEST(SnapctlRun, Versions) {
    RunResult r = snapctl({"-v"});
    EXPECT_EQ(r.status, 0);
    // The two API numbers are written out, so a change to either must be made here too.
    EXPECT_EQ(r.out, std::string("snapctl version ") + KX_VERSION_STRING + " (ioctl API 11, snapctl API 6)\n");
    EXPECT_EQ(snapctl({"--version"}).out, r.out);
    r = snapctl({"--api-version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "showing API version of snapctl: 6\n");
    // Quiet: logged to syslog only.
    EXPECT_EQ(snapctl({"--quiet", "-V"}).out, "");
}

// The first error met decides the message: with "-l" already given, the unknown option after it is
// reported as a second action. With no action at all the name is empty, which leaves just "--". A
// short option is shown with two dashes as well, so "-y" reads "--y", and "-a" without its device
// is reported by its long name.
TEST(SnapctlRun, UsageErrors) {
    std::string prog = bin("snapctl");
    std::string usage = "Usage: " + prog + " [ACTION [DEVICE]] [OPTIONS...]\n";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-a", "/dev/sdb1", "-d", "/dev/sdb1"}, prog + " allows one only action command per run\n"},
        {{"--list-devices", "--drop-caches"}, prog + " allows one only action command per run\n"},
        {{"-l", "--no-such-option"}, prog + " allows one only action command per run\n"},
        {{"--debug"}, "invalid action command \"--\"\n"},
        {{"--store-size", "20%", "-I"}, "invalid action command \"--\"\n"},
        {{"--no-such-option", "x"}, "invalid action command \"--no-such-option\"\n"},
        {{"-y"}, "invalid action command \"--y\"\n"},
        {{"-a"}, "invalid action command \"--attach-to-device\"\n"},
    };
    for (const Case &c : cases) {
        RunResult r = snapctl(c.args);
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(r.status, 22);
        // Searching for the joined text requires the usage to follow the message directly, yet
        // allows other stderr output around them.
        EXPECT_NE(r.err.find(c.message + usage), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(SnapctlRun, SizeOptionsLogAtDebugLevel) {
    // No action follows, so the run ends with 22 after the size messages.
    RunResult r = snapctl({"--debug", "--store-size", "20%", "--buffer-size", "1000000", "--store-size", "0"});
    EXPECT_EQ(r.status, 22);
    // Only the field that was given changes: "20%" leaves the byte count at 0, and the 1000000
    // below leaves the buffer percentage at 0.
    EXPECT_NE(r.out.find("set store size to 20.0% and 0 bytes\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("set buffer size to 0.0% and 1000000 bytes\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("invalid --store-size parameter\n"), std::string::npos) << r.err;
    r = snapctl({"--buffer-size", "101%"});
    EXPECT_NE(r.err.find("invalid --buffer-size parameter\n"), std::string::npos) << r.err;
    // The accepted sizes above are reported on stdout under --debug; without it, a refused size
    // must leave stdout empty.
    EXPECT_EQ(r.out, "");
}

// Module names are bytes: every one of them must come out as JSON a parser
// accepts, with the same text (a byte outside UTF-8 as the code point of its value).
TEST(SnapctlJson, NamesAreEscapedAndAlwaysParse) {
    // Python's json module does the parsing, so the output is judged by an independent reader.
    KX_REQUIRE_TOOL("python3");
    // Zeroed, so the fields not filled below are empty strings and must still appear in the
    // output.
    snapctl_device_info d[2] = {};
    std::strcpy(d[0].filesystem, "/dev/sda1");
    std::strcpy(d[0].device, "blksnap-8:1");
    // The sum is 18, and of the five booleans exactly chlog and incr must come out true.
    d[0].flags = 2 | 16;
    // Quote, backslash, control characters, UTF-8, a lone continuation byte, a cut
    // sequence, a byte that never starts UTF-8; the spare field fills all 128 bytes.
    std::strcpy(d[1].filesystem, "a\"b\\c\x01\t\x7f");
    // Valid sequences of two, three and four bytes, each of which must stay one character. Python
    // prints the last as the surrogate pair d83d de00.
    std::strcpy(d[1].device, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    // The last two groups have the lead and continuation pattern of UTF-8 but are not valid: c0 af
    // is an overlong form and ed a0 80 encodes a surrogate. Each of their bytes must therefore
    // come out as its own code point.
    std::strcpy(d[1].snapshot, "x\x80y\xe2\x82z\xff\xc0\xaf\xed\xa0\x80");
    // Leaves no terminator in the field, so the printer has to stop at the array's size; the
    // result must hold exactly 128 letters.
    std::memset(d[1].spare, 'q', sizeof d[1].spare);
    // With the top bit set, a signed conversion would print -1 instead of 4294967295.
    d[1].flags = 0xFFFFFFFFu;
    TempDir dir("snapctl-json");
    FILE *out = std::fopen((dir / "out").c_str(), "w");
    ASSERT_NE(out, nullptr);
    snapctl_print_device_json(out, d, 2);
    // Closing flushes the text to disk before the other process reads it.
    std::fclose(out);
    // Sorted keys make the comparison independent of the order in which members are written, and
    // json.dumps escapes non-ASCII characters, so the expected text is plain ASCII. Opening the
    // file as UTF-8 fails on any raw invalid byte.
    RunResult r = run({"python3", "-c",
                       "import json,sys; print(json.dumps(json.load(open(sys.argv[1], encoding='utf-8')), "
                       "sort_keys=True))",
                       dir / "out"});
    ASSERT_EQ(r.status, 0) << r.err << read_file(dir / "out");
    EXPECT_EQ(r.out,
              "{\"devices\": ["
              "{\"chlog\": true, \"data\": false, \"device\": \"blksnap-8:1\", \"dirty\": false, "
              "\"filesystem\": \"/dev/sda1\", \"flags\": 18, \"incr\": true, \"metadata\": false, "
              "\"snapshot\": \"\", \"spare\": \"\"}, "
              "{\"chlog\": true, \"data\": true, \"device\": \"\\u00e9\\u20ac\\ud83d\\ude00\", \"dirty\": true, "
              "\"filesystem\": \"a\\\"b\\\\c\\u0001\\t\\u007f\", \"flags\": 4294967295, \"incr\": true, "
              "\"metadata\": true, "
              "\"snapshot\": \"x\\u0080y\\u00e2\\u0082z\\u00ff\\u00c0\\u00af\\u00ed\\u00a0\\u0080\", "
              "\"spare\": \"" + std::string(128, 'q') + "\"}]}\n");
    // No device at all is an empty list.
    out = std::fopen((dir / "out").c_str(), "w");
    // With a count of 0 the null pointer must not be read.
    snapctl_print_device_json(out, nullptr, 0);
    std::fclose(out);
    // Compared directly rather than through Python, which also fixes the spacing and the final
    // newline.
    EXPECT_EQ(read_file(dir / "out"), "{\"devices\": []}\n");
}

} // namespace
