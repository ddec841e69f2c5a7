/*
 * Gives each test a temporary directory, published through DPSVLINK_ROOT, and a lazily created API
 * object. Tests steer the run by writing the control file and inspect it by reading the calls file
 * back as lines. Log messages go through a static callback into a process-wide, mutex-guarded
 * store, which is emptied at every set-up.
 */
#pragma once
// A fresh appliance model per test, served by the stand-in client library.
#include <kxtest/kxtest.h>

#include "D4K.h"
#include "Logger.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace d4ktest {

struct LogLine {
    std::string text;
    int32_t type;
};

class LogCapture {
public:
    static void Callback(const char *message, int32_t type)
    {
        std::lock_guard<std::mutex> lock(mutex());
        lines().push_back({message, type});
    }
    static std::vector<LogLine> Take()
    {
        std::lock_guard<std::mutex> lock(mutex());
        // Move construction leaves the static vector empty, so taking the lines also clears the
        // store.
        return std::move(lines());
    }
    static bool Has(const std::string &text, int32_t type)
    {
        std::lock_guard<std::mutex> lock(mutex());
        for (const auto &l : lines())
            if (l.text == text && l.type == type)
                return true;
        return false;
    }

private:
    static std::mutex &mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<LogLine> &lines()
    {
        static std::vector<LogLine> v;
        return v;
    }
};

class Model : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = std::make_unique<kxtest::TempDir>("d4k");
        setenv("DPSVLINK_ROOT", root_->path().c_str(), 1);
        kxtest::write_file(*root_ / "users", "admin\tsecret-pw\n");
        LogCapture::Take();
        Utils::Logger::SetCallback(&LogCapture::Callback);
    }
    void TearDown() override
    {
        // Null if the test never called Api(); a throwing Terminate() must not stop the clean-up
        // below.
        if (api_) {
            try {
                api_->Terminate();
            } catch (...) {
            }
        }
        // Destroyed while the callback and DPSVLINK_ROOT are still in place.
        api_.reset();
        Utils::Logger::SetCallback(nullptr);
        unsetenv("DPSVLINK_ROOT");
    }

    static std::string StandinDir() { return kxtest::build_dir() + "/standins"; }
    void Control(const std::string &text) { kxtest::write_file(*root_ / "control", text); }
    void ClearCalls() { kxtest::write_file(*root_ / "calls", ""); }
    std::vector<std::string> Calls() const
    {
        std::vector<std::string> v;
        std::string all = kxtest::exists(*root_ / "calls") ? kxtest::read_file(*root_ / "calls") : "";
        size_t pos = 0;
        while (pos < all.size()) {
            size_t nl = all.find('\n', pos);
            // Without a final newline nl is npos, and substr clamps the huge length to the rest of
            // the text.
            v.push_back(all.substr(pos, nl - pos));
            pos = nl == std::string::npos ? all.size() : nl + 1;
        }
        return v;
    }
    size_t CountCalls(const std::string &prefix) const
    {
        // Counts whole first words: "open" matches "open" and "open a", but not "opened".
        size_t n = 0;
        for (const auto &c : Calls())
            if (c == prefix || c.rfind(prefix + " ", 0) == 0)
                ++n;
        return n;
    }
    // Init runs on first use, so a test can call Control() beforehand.
    D4KNative::D4KApi &Api()
    {
        if (!api_)
            api_.reset(D4KNative::D4KApi::Init(3, StandinDir()));
        return *api_;
    }

    std::unique_ptr<kxtest::TempDir> root_;
    std::unique_ptr<D4KNative::D4KApi> api_;
};

} // namespace d4ktest
