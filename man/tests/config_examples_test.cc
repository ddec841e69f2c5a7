// The example configurations printed in the kxvdisk and kxvdctl pages must be
// files the programs accept: they are read here with libconfig the way the
// programs look them up, and the kxvdctl example is fed to kxvdctl itself.
#include <kxtest/kxtest.h>

#include <libconfig.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string man_dir() { return kxtest::source_dir() + "/man"; }

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// The text of the .EX block of PAGE whose first line is "# PATH", as a reader sees it.
std::string example_config(const std::string &page, const std::string &path)
{
    std::istringstream in(kxtest::read_file(man_dir() + "/" + page));
    std::string line, text;
    bool in_example = false, wanted = false, first = false;
    while (std::getline(in, line)) {
        if (line == ".EX") {
            in_example = first = true;
            continue;
        }
        if (line == ".EE") {
            if (wanted)
                break;
            in_example = false;
            continue;
        }
        if (!in_example)
            continue;
        if (first) {
            first = false;
            wanted = line == "# " + path;
        }
        if (wanted)
            text += line + "\n";
    }
    text = replace_all(text, "\\-", "-");
    text = replace_all(text, "\\(aq", "'");
    text = replace_all(text, "\\(dq", "\"");
    text = replace_all(text, "\\&", "");
    return replace_all(text, "\\e", "\\");
}

// A parsed libconfig file, destroyed with the object.
class Config {
public:
    explicit Config(const std::string &text)
    {
        config_init(&cfg_);
        ok_ = config_read_string(&cfg_, text.c_str()) == CONFIG_TRUE;
        if (!ok_)
            error_ = std::to_string(config_error_line(&cfg_)) + ": " + config_error_text(&cfg_);
    }
    ~Config() { config_destroy(&cfg_); }
    Config(const Config &) = delete;
    Config &operator=(const Config &) = delete;

    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }
    config_setting_t *lookup(const std::string &path) { return config_lookup(&cfg_, path.c_str()); }
    int type(const std::string &path)
    {
        config_setting_t *s = lookup(path);
        return s ? config_setting_type(s) : CONFIG_TYPE_NONE;
    }

private:
    config_t cfg_;
    bool ok_ = false;
    std::string error_;
};

struct Key {
    const char *name;
    int type;
};

TEST(ManConfigExamples, KxvdiskExampleSetsEveryKeyWithItsType)
{
    std::string text = example_config("kxvdisk.8", "/usr/local/etc/kxvdisk.conf");
    ASSERT_FALSE(text.empty()) << "no example configuration in kxvdisk.8";
    Config cfg(text);
    ASSERT_TRUE(cfg.ok()) << cfg.error() << "\n" << text;

    const Key keys[] = {
        {"daemon_mode", CONFIG_TYPE_INT},
        {"verbose_mode", CONFIG_TYPE_INT},
        {"sockets_path", CONFIG_TYPE_STRING},
        {"sockets_connect_timeout", CONFIG_TYPE_INT},
        {"nbd_wait_timeout", CONFIG_TYPE_INT},
        {"ignore_writes_to_readonly_mount", CONFIG_TYPE_BOOL},
        {"allow_copy_environment", CONFIG_TYPE_BOOL},
    };
    // Every key stands at the top level, so the service logs no warning.
    for (const Key &k : keys)
        EXPECT_EQ(cfg.type(k.name), k.type) << k.name;

    // Both sections the page names have their settings group.
    EXPECT_EQ(cfg.type("default.settings"), CONFIG_TYPE_GROUP);
    EXPECT_EQ(cfg.type("slow_core.settings"), CONFIG_TYPE_GROUP);
    config_setting_t *timeout = cfg.lookup("slow_core.settings.sockets_connect_timeout");
    ASSERT_NE(timeout, nullptr);
    EXPECT_EQ(config_setting_get_int(timeout), 60);
}

TEST(ManConfigExamples, KxvdctlExampleHasEveryCommandWithItsKeys)
{
    std::string text = example_config("kxvdctl.8", "/usr/local/etc/kxvdctl.conf");
    ASSERT_FALSE(text.empty()) << "no example configuration in kxvdctl.8";
    Config cfg(text);
    ASSERT_TRUE(cfg.ok()) << cfg.error() << "\n" << text;

    EXPECT_EQ(cfg.type("sockets_path"), CONFIG_TYPE_STRING);
    EXPECT_EQ(cfg.type("rp1.settings"), CONFIG_TYPE_GROUP);

    struct Command {
        const char *name;
        std::vector<Key> keys;
    };
    const std::vector<Command> commands = {
        {"mount",
         {{"core_host", CONFIG_TYPE_STRING}, {"core_port", CONFIG_TYPE_INT},
          {"epoch", CONFIG_TYPE_INT64}, {"start_epoch", CONFIG_TYPE_INT64},
          {"flags", CONFIG_TYPE_INT}, {"image_file", CONFIG_TYPE_STRING},
          {"mount_point", CONFIG_TYPE_STRING}, {"provider", CONFIG_TYPE_STRING},
          {"domain", CONFIG_TYPE_STRING}, {"login", CONFIG_TYPE_STRING},
          {"password", CONFIG_TYPE_STRING}}},
        {"umount", {{"mount_point", CONFIG_TYPE_STRING}}},
        {"list", {}},
        {"tevoheader", {{"mount_point", CONFIG_TYPE_STRING}}},
        {"volumeinfo", {{"mount_point", CONFIG_TYPE_STRING}}},
        {"modifiedblocks",
         {{"mount_point", CONFIG_TYPE_STRING}, {"count", CONFIG_TYPE_INT},
          {"restart", CONFIG_TYPE_INT}}},
    };
    for (const Command &c : commands) {
        std::string group = std::string("rp1.commands.") + c.name;
        EXPECT_EQ(cfg.type(group), CONFIG_TYPE_GROUP) << group;
        for (const Key &k : c.keys)
            EXPECT_EQ(cfg.type(group + "." + k.name), k.type) << group << "." << k.name;
    }

    // The core address must be one inet_addr takes.
    const char *host = nullptr;
    config_setting_t *mount = cfg.lookup("rp1.commands.mount");
    ASSERT_NE(mount, nullptr);
    ASSERT_EQ(config_setting_lookup_string(mount, "core_host", &host), CONFIG_TRUE);
    EXPECT_TRUE(std::string(host).find_first_not_of("0123456789.") == std::string::npos) << host;
}

// kxvdctl reads every command of the example without a missing key or group; with
// no service listening each command ends at the connection, as the page says.
TEST(ManConfigExamples, KxvdctlAcceptsTheExample)
{
    const std::string tool = kxtest::bin("kxvdctl");
    if (!kxtest::exists(tool))
        GTEST_SKIP() << tool << " is not built";
    std::string text = example_config("kxvdctl.8", "/usr/local/etc/kxvdctl.conf");
    ASSERT_FALSE(text.empty());

    kxtest::TempDir dir("manconf");
    // An empty private sockets directory: nothing answers there.
    text = replace_all(text, "\"/tmp/kxvdisk\"", "\"" + dir.path() + "\"");
    ASSERT_NE(text.find(dir.path()), std::string::npos);
    kxtest::write_file(dir / "kxvdctl.conf", text, 0600);

    for (const char *command : {"mount", "umount", "list", "tevoheader", "volumeinfo",
                                "modifiedblocks"}) {
        kxtest::RunOptions opt;
        opt.timeout = std::chrono::seconds(20);
        kxtest::RunResult r =
            kxtest::run({tool, "-f", dir / "kxvdctl.conf", "-s", "rp1", "-c", command}, opt);
        EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
        for (const char *refusal : {"unable to find parameter", "unable to find commands section",
                                    "unable to parse config settings section",
                                    "unable to init commands module"})
            EXPECT_EQ(r.err.find(refusal), std::string::npos) << command << "\n" << r.err;
        EXPECT_NE(r.err.find("unable to acquire kxvdisk socket"), std::string::npos)
            << command << "\n" << r.err;
        // The page promises the password never shows.
        EXPECT_EQ(r.err.find("change-me"), std::string::npos) << command << "\n" << r.err;
    }
}

} // namespace
