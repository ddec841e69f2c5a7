// The model client library on its own: entry points, table layout, persistence, knobs.
#include <kxtest/kxtest.h>

#include "../dpsvlink.h"

#include <cstring>
#include <dlfcn.h>
#include <string>

using namespace dpsvlink;

namespace {

// Holds the library open for one scope. RTLD_LOCAL keeps its symbols out of the global scope, so
// the entry points are fetched through the handle with Sym, and what Sym returns must not be used
// once the object is gone.
class Library {
public:
    Library()
    {
        handle_ = dlopen((kxtest::build_dir() + "/standins/libdpsvlink.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    ~Library()
    {
        if (handle_)
            dlclose(handle_);
    }
    template <typename F> F Sym(const char *name) { return reinterpret_cast<F>(dlsym(handle_, name)); }
    void *handle_;
};

using Init = int32_t (*)(int32_t);
using Terminate = int32_t (*)();
using ApiInit = int32_t (*)(int32_t, ApiRecord *);
using ServerInfo = int32_t (*)(const char *, int32_t, const char *, const char *, InfoRecord *);

// Turns a byte offset into a slot index, so 0x120 becomes 36. The cast is unchecked: F has to
// match the signature of the operation stored there, and the slot must be filled.
template <typename F> F Op(const ApiRecord &api, size_t offset)
{
    return reinterpret_cast<F>(api.operations[offset / 8]);
}

class DpsvlinkModel : public ::testing::Test {
protected:
    // dpsv_init reads this variable, so it has to be set before a test calls init. The final 1
    // replaces a value that is already in the environment.
    void SetUp() override { setenv("DPSVLINK_ROOT", dir_.path().c_str(), 1); }
    void TearDown() override { unsetenv("DPSVLINK_ROOT"); }
    // Opens a session, a new group and device, ready for file operations.
    void *Device(const ApiRecord &api)
    {
        void *session = nullptr, *group = nullptr, *dev = nullptr;
        using Setup = int32_t (*)(const char *, int32_t, int32_t, int32_t, const char *, const char *, const char *,
                                  int32_t, void *, void **);
        EXPECT_EQ(Op<Setup>(api, 0x120)("h", 1, 0, 0, "u", "p", "app", 8, nullptr, &session), 0);
        GroupConfig cfg{};
        char name[256] = "g";
        using AddGroup = int32_t (*)(void *, const char *, const GroupConfig *, void **);
        using AddDev = int32_t (*)(void *, const char *, void **);
        using OpenDev = int32_t (*)(void *, const char *, void **);
        using OpenGroup = int32_t (*)(void *, const char *, void **);
        // Adding is tried first and opening is the fallback. In the second round of
        // FilesPersistAcrossLoads the group and the device are already on disk, so both adds fail
        // and the opens have to succeed. The session and group handles are not closed here.
        if (Op<AddGroup>(api, 0x180)(session, name, &cfg, &group) != 0) {
            EXPECT_EQ(Op<OpenGroup>(api, 0x188)(session, name, &group), 0);
        }
        std::strcpy(name, "d");
        if (Op<AddDev>(api, 0x1d0)(group, name, &dev) != 0) {
            EXPECT_EQ(Op<OpenDev>(api, 0x1d8)(group, name, &dev), 0);
        }
        return dev;
    }
    // Each test gets a new fixture and with it its own model directory, so users, files and knobs
    // do not carry over from one test to the next.
    kxtest::TempDir dir_{"dpsvlink"};
};

using OpenFile = int32_t (*)(void *, const char *, int32_t, void **);
using WriteFile = int32_t (*)(void *, void *, uint64_t, uint64_t, const void *, uint64_t *);
using ReadFile = int32_t (*)(void *, void *, uint64_t, uint64_t, void *, uint64_t *);
using CloseFile = int32_t (*)(void *, void *);

} // namespace

TEST_F(DpsvlinkModel, EntryPointsAndTable)
{
    Library lib;
    ASSERT_NE(lib.handle_, nullptr) << dlerror();
    auto init = lib.Sym<Init>("dpsv_init");
    auto term = lib.Sym<Terminate>("dpsv_terminate");
    auto apiInit = lib.Sym<ApiInit>("dpsv_api_init_for_version");
    auto info = lib.Sym<ServerInfo>("dpsv_server_info");
    ASSERT_TRUE(init && term && apiInit && info);
    // Init has to come before the table is used, because it fills the slots. The version call that
    // follows just hands out a pointer to that table.
    ASSERT_EQ(init(0), 0);
    ApiRecord api{};
    ASSERT_EQ(apiInit(3, &api), 0);
    EXPECT_EQ(api.maxVersion, 3);
    ASSERT_NE(api.operations, nullptr);
    // Every slot the bridge calls is filled; the slots it never calls stay empty.
    const size_t used[] = {0x008, 0x010, 0x018, 0x020, 0x028, 0x048, 0x058, 0x060, 0x068, 0x070, 0x080, 0x088,
                           0x090, 0x098, 0x0a0, 0x0a8, 0x0b0, 0x0b8, 0x0c0, 0x0c8, 0x0d0, 0x0d8, 0x0e0, 0x0e8,
                           0x0f0, 0x0f8, 0x100, 0x108, 0x110, 0x120, 0x128, 0x130, 0x138, 0x140, 0x148, 0x150,
                           0x158, 0x160, 0x168, 0x170, 0x178, 0x180, 0x188, 0x190, 0x198, 0x1a0, 0x1a8, 0x1b0,
                           0x1b8, 0x1c0, 0x1c8, 0x1d0, 0x1d8, 0x1e0, 0x1e8, 0x1f0, 0x1f8, 0x200, 0x208, 0x210,
                           0x218, 0x220, 0x228, 0x230, 0x238, 0x280, 0x288, 0x290, 0x298, 0x2a0, 0x2a8, 0x2b0,
                           0x2b8, 0x2c0, 0x2c8, 0x2d0, 0x2d8, 0x2e0, 0x300, 0x310};
    // The offsets are printed in hex on failure, so a message can be matched with the Put calls
    // that fill the table.
    for (size_t off : used)
        EXPECT_NE(api.operations[off / 8], nullptr) << std::hex << off;
    for (size_t off : {0x000, 0x030, 0x038, 0x040, 0x050, 0x078, 0x118, 0x240, 0x278, 0x2e8, 0x2f0, 0x2f8, 0x308})
        EXPECT_EQ(api.operations[off / 8], nullptr) << std::hex << off;
    InfoRecord rec;
    EXPECT_EQ(info("h", 1, "admin", "pw", &rec), 0); // first login provisions the user
    EXPECT_EQ(rec.apiVersion, 3);
    // The call before stored "pw" for admin, so the same name with another password must now fail.
    EXPECT_EQ(info("h", 1, "admin", "other", &rec), kLoginFailed);
    EXPECT_EQ(term(), 0);
}

TEST_F(DpsvlinkModel, FilesPersistAcrossLoads)
{
    // The payload is made once, outside the loop, so the second round compares against the very
    // bytes the first one wrote.
    std::string payload = kxtest::random_bytes(70000, 9);
    // Round 0 writes the file and terminates. Round 1 loads and initializes the library again, so
    // what it reads has to come from the model directory.
    for (int round = 0; round < 2; ++round) {
        Library lib;
        ASSERT_EQ(lib.Sym<Init>("dpsv_init")(0), 0);
        ApiRecord api{};
        lib.Sym<ApiInit>("dpsv_api_init_for_version")(3, &api);
        void *dev = Device(api);
        void *fh = nullptr;
        uint64_t n = 0;
        if (round == 0) {
            ASSERT_EQ(Op<OpenFile>(api, 0x090)(dev, "/keep", kOpenCreate, &fh), 0);
            ASSERT_EQ(Op<WriteFile>(api, 0x0a0)(dev, fh, 0, payload.size(), payload.data(), &n), 0);
        } else {
            // This open asks for reading and not for creation, so its success shows that the file
            // outlived the first round.
            ASSERT_EQ(Op<OpenFile>(api, 0x090)(dev, "/keep", kOpenRead, &fh), 0);
            std::string back(payload.size(), '\0');
            ASSERT_EQ(Op<ReadFile>(api, 0x098)(dev, fh, 0, back.size(), back.data(), &n), 0);
            EXPECT_EQ(n, payload.size());
            EXPECT_EQ(back, payload);
        }
        EXPECT_EQ(Op<CloseFile>(api, 0x0b8)(dev, fh), 0);
        EXPECT_EQ(Op<CloseFile>(api, 0x0b8)(dev, fh), kBadFileHandle); // a closed handle is refused
        EXPECT_EQ(lib.Sym<Terminate>("dpsv_terminate")(), 0);
    }
    // With the library terminated, the file is read straight from disk. This pins the layout:
    // "/keep" on device d of group g lies under groups/g/devices/d/tree.
    EXPECT_EQ(kxtest::read_file(dir_ / "groups/g/devices/d/tree/keep"), payload);
}

TEST_F(DpsvlinkModel, KnobsFailAndDelayCloses)
{
    Library lib;
    ASSERT_EQ(lib.Sym<Init>("dpsv_init")(0), 0);
    ApiRecord api{};
    lib.Sym<ApiInit>("dpsv_api_init_for_version")(3, &api);
    void *dev = Device(api);
    // The control file is read on every call, so it takes effect without a new init. With skip=1
    // and times=2 the first open passes, the second and third answer 12, and the fourth passes
    // again.
    kxtest::write_file(dir_ / "control", "fail open 12 skip=1 times=2\nclose_pending 2\n");
    void *fh = nullptr;
    EXPECT_EQ(Op<OpenFile>(api, 0x090)(dev, "/a", kOpenCreate, &fh), 0);
    void *other = nullptr;
    EXPECT_EQ(Op<OpenFile>(api, 0x090)(dev, "/b", kOpenCreate, &other), 12);
    EXPECT_EQ(Op<OpenFile>(api, 0x090)(dev, "/b", kOpenCreate, &other), 12);
    EXPECT_EQ(Op<OpenFile>(api, 0x090)(dev, "/b", kOpenCreate, &other), 0);
    // The pending count runs for each handle separately: both answer kInProgress twice and close
    // on the third call. A shared count would let the second handle close at once.
    for (void *h : {fh, other}) {
        EXPECT_EQ(Op<CloseFile>(api, 0x0b8)(dev, h), kInProgress);
        EXPECT_EQ(Op<CloseFile>(api, 0x0b8)(dev, h), kInProgress);
        EXPECT_EQ(Op<CloseFile>(api, 0x0b8)(dev, h), 0);
    }
    // The two forced failures are used up by now, so this refusal comes from the path itself.
    EXPECT_EQ(Op<OpenFile>(api, 0x090)(dev, "../escape", kOpenCreate, &fh), kArgument);
    std::string calls = kxtest::read_file(dir_ / "calls");
    // The log holds the path without its leading slash, so the open of "/b" is searched for as
    // "open b".
    EXPECT_NE(calls.find("open b 2\n"), std::string::npos);
    EXPECT_EQ(lib.Sym<Terminate>("dpsv_terminate")(), 0);
}
