// The bridge's classes over the stand-in client library.
#include "fixture.h"

#include "ChangeSet.h"
#include "D4KException.h"
#include "Device.h"
#include "EnumToString.h"
#include "File.h"
#include "FileReplicator.h"
#include "MarshalUtils.h"
#include "Session.h"
#include "SnapshotFile.h"
#include "StorageGroup.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <list>
#include <new>
#include <stdexcept>
#include <thread>

using namespace D4KNative;
using d4ktest::LogCapture;

namespace {

// Runs f and returns the text of the E it throws. E is tried first because it may itself derive
// from std::exception. Another standard exception comes back with a "wrong exception: " prefix, so
// a failed comparison shows what was really thrown.
template <typename E, typename F> std::string MessageOf(F &&f)
{
    try {
        f();
    } catch (const E &e) {
        return e.what();
    } catch (const std::exception &e) {
        return std::string("wrong exception: ") + e.what();
    }
    return "no exception";
}

// Gives the return number the C boundary would give for whatever f throws, or 0 when it returns
// normally.
template <typename F> int32_t NumberOf(F &&f)
{
    try {
        f();
    } catch (...) {
        return ReturnNumberOfCurrentException();
    }
    return 0;
}

// Returns the client library's status carried by a D4KException. Other exception types are not
// caught here and fail the test, so a bridge-side refusal cannot pass for a library status.
int32_t CodeOf(const std::function<void()> &f)
{
    try {
        f();
    } catch (const D4KException &e) {
        return e.Code();
    }
    return 0;
}

// Builds a volume id of consecutive bytes from the seed: Vol(1) is 1, 2, 3 and so on. Tests use
// different seeds to get different volumes.
VolumeIdBytes Vol(uint8_t seed)
{
    VolumeIdBytes v;
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<uint8_t>(seed + i);
    return v;
}

} // namespace

// ---- codes and exceptions ----------------------------------------------------

TEST(D4KErrorCodes, TextFormsAndFallback)
{
    // The table holds the 48 codes from Ok (0) to LoginFailed (47) and the end mark MAX (48), 49
    // in all.
    EXPECT_EQ(MapHolder::Instance().Size(), 49u);
    EXPECT_EQ(ToString(Ok), "Ok");
    EXPECT_EQ(ToString(NoData), "NoData");
    EXPECT_EQ(ToString(ErrorIO), "ErrorIO");
    EXPECT_EQ(ToString(LoginFailed), "LoginFailed");
    EXPECT_EQ(ToString(MAX), "MAX");
    // A number outside the table still gets a text, printed as signed decimal, so 60 and -2 stay
    // recognisable in a log.
    EXPECT_EQ(ToString(static_cast<ErrorCode>(60)), "Error:# 60");
    EXPECT_EQ(ToString(static_cast<ErrorCode>(-2)), "Error:# -2");
    EXPECT_STREQ(D4KException("read", ErrorIO).what(),
                 "Call to an D4K API function read returned an error code 23: ErrorIO");
    EXPECT_STREQ(D4KException("x", static_cast<ErrorCode>(99)).what(),
                 "Call to an D4K API function x returned an error code 99: Error:# 99");
    EXPECT_STREQ(NotSupportedException("DisableCleaner").what(),
                 "The following action is not supported because of limitations in current version of D4K "
                 "engine: DisableCleaner");
}

TEST(D4KErrorCodes, ReturnNumbers)
{
    EXPECT_EQ(NumberOf([] {}), 0);
    // A library error keeps its own positive number, here ErrorIO as 23. The bridge's own
    // exception types below map to fixed negative numbers, so a caller can tell the two apart by
    // the sign.
    EXPECT_EQ(NumberOf([] { throw D4KException("read", ErrorIO); }), 23);
    EXPECT_EQ(NumberOf([] { throw InvalidOperationException("x"); }), -7);
    EXPECT_EQ(NumberOf([] { throw ArgumentException("x", "p"); }), -5);
    EXPECT_EQ(NumberOf([] { throw DllNotFoundException("lib", "err"); }), -3);
    EXPECT_EQ(NumberOf([] { throw NotSupportedException("x"); }), -9);
    EXPECT_EQ(NumberOf([] { throw std::bad_alloc(); }), -1);
    // A thrown int is not taken for a status: 42 becomes -1, the number for everything that has no
    // mapping.
    EXPECT_EQ(NumberOf([] { throw 42; }), -1);
}

TEST(D4KMarshal, CopiesAndCuts)
{
    char field[8];
    // The field has 8 bytes, so the ten digits are cut to seven and the last byte holds the NUL.
    CopyTextField(field, sizeof field, "0123456789");
    EXPECT_STREQ(field, "0123456");
    // An empty list is still an allocated array with just the closing null pointer, so callers can
    // walk and free it like a filled one.
    char **list = MakeCharsList({});
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], nullptr);
    free(list);
    list = MakeCharsList({"a", "bc"});
    EXPECT_STREQ(list[0], "a");
    EXPECT_STREQ(list[1], "bc");
    EXPECT_EQ(list[2], nullptr);
    // The texts are separate allocations and have to be freed before the array that holds the only
    // pointers to them.
    free(list[0]);
    free(list[1]);
    free(list);
    // 255 characters is the longest name accepted. One more raises an ArgumentException instead of
    // being cut, because a cut name could address a different object.
    EXPECT_EQ(NumberOf([] { NameField f(std::string(256, 'n'), "name"); }), -5);
    EXPECT_EQ(NumberOf([] { NameField f(std::string(255, 'n'), "name"); }), 0);
}

// ---- loading and versions ----------------------------------------------------

using D4KLoading = d4ktest::Model;

TEST_F(D4KLoading, MissingLibraryIsDllNotFound)
{
    kxtest::TempDir empty("d4k-nolib");
    // The delete is reached only if Init() wrongly succeeds, and then keeps the object from
    // leaking.
    EXPECT_EQ(NumberOf([&] { delete D4KApi::Init(3, empty.path()); }), -3);
    EXPECT_FALSE(D4KApi::IsInitialized());
    try {
        // The check above has shown that Init() throws here; this second call looks at the details
        // the exception carries. Its Code() is -1, while the number given at the C boundary is -3.
        D4KApi::Init(3, empty.path());
    } catch (const DllNotFoundException &e) {
        EXPECT_EQ(e.LibraryName(), "libdpsvlink.so");
        EXPECT_EQ(e.Code(), -1);
        EXPECT_FALSE(std::string(e.what()).empty());
    }
}

TEST_F(D4KLoading, VersionNegotiation)
{
    EXPECT_EQ(Api().GetVersion(), 3);
    // Versions other than 3 are refused in both directions, but with different texts: a lower one
    // gets the general message, a higher one names the maximum.
    EXPECT_EQ(MessageOf<InvalidOperationException>([&] { delete D4KApi::Init(2, StandinDir()); }),
              "This API call is not supported in current API version");
    EXPECT_EQ(MessageOf<InvalidOperationException>([&] { delete D4KApi::Init(4, StandinDir()); }),
              "D4K API version '4' is not supported. Maximal supported version is '3'");
    // A second object negotiates anew but never re-runs the library's initialisation.
    EXPECT_EQ(CountCalls("dpsv_init"), 1u);
    // One negotiation comes from the fixture's object and one from each refused Init(). The loop
    // below shows that even the requests for 2 and 4 asked the library for version 3.
    EXPECT_EQ(CountCalls("dpsv_api_init_for_version"), 3u);
    for (const auto &c : Calls()) {
        if (c.rfind("dpsv_api_init_for_version", 0) == 0) {
            EXPECT_EQ(c, "dpsv_api_init_for_version 3");
        }
    }
}

TEST_F(D4KLoading, ServerBoundVersions)
{
    std::unique_ptr<D4KApi> a(D4KApi::Init(StandinDir(), "appliance", 9443, "admin", "secret-pw"));
    EXPECT_EQ(a->GetVersion(), 3);
    // A newer server leads to the general refusal here, unlike an explicit Init(4), which names
    // the highest supported version.
    Control("server_api 4\n");
    EXPECT_EQ(MessageOf<InvalidOperationException>(
                  [&] { delete D4KApi::Init(StandinDir(), "appliance", 9443, "admin", "secret-pw"); }),
              "This API call is not supported in current API version");
    EXPECT_EQ(CountCalls("dpsv_api_init_for_version 4"), 1u); // the server's version is the one asked for
    Control("server_api 2\n");
    // A server older than the client is reported as ServerVersion (20). The sentence about the low
    // version takes the place of the function name, which explains the odd wording of the message
    // below.
    EXPECT_EQ(CodeOf([&] { delete D4KApi::Init(StandinDir(), "appliance", 9443, "admin", "secret-pw"); }), 20);
    EXPECT_EQ(MessageOf<D4KException>(
                  [&] { delete D4KApi::Init(StandinDir(), "appliance", 9443, "admin", "secret-pw"); }),
              "Call to an D4K API function Server version is too low to connect for this client. returned an "
              "error code 20: ServerVersion");
    Control("");
    // The password is checked during initialisation, so a wrong one fails at once with LoginFailed
    // (47). The library stays loaded, because the object made at the start of the test still uses
    // it.
    EXPECT_EQ(CodeOf([&] { delete D4KApi::Init(StandinDir(), "appliance", 9443, "admin", "wrong"); }), 47);
    EXPECT_TRUE(D4KApi::IsInitialized());
    a->Terminate();
}

TEST_F(D4KLoading, FailedLibraryInitUnloadsAndRetries)
{
    // If the library stayed loaded after a failed dpsv_init, later objects would find it present
    // but not initialised. The second dpsv_init call counted at the end proves that the next load
    // started over.
    Control("fail dpsv_init 6\n");
    EXPECT_EQ(MessageOf<D4KException>([&] { delete D4KApi::Init(3, StandinDir()); }),
              "Call to an D4K API function dpsv_init returned an error code 6: Generic");
    EXPECT_FALSE(D4KApi::IsInitialized());
    Control(""); // the library was unloaded: its next load starts afresh
    EXPECT_EQ(Api().GetVersion(), 3);
    EXPECT_EQ(CountCalls("dpsv_init"), 2u);
}

TEST_F(D4KLoading, TerminateAndReinit)
{
    Api().Terminate();
    EXPECT_FALSE(D4KApi::IsInitialized());
    EXPECT_TRUE(LogCapture::Has("D4K library terminated", 0));
    Api().Terminate(); // nothing loaded: no effect
    // The object outlives the library. Its calls are refused with an exception before they reach a
    // function table that is no longer mapped.
    EXPECT_EQ(MessageOf<InvalidOperationException>([&] { Api().GetApi(); }),
              "An attempt to use D4K API when it is not initialized");
    // A terminated object is not revived; a new one has to be created to load the library again.
    api_.reset(D4KApi::Init(3, StandinDir()));
    EXPECT_TRUE(D4KApi::IsInitialized());
    Control("fail dpsv_terminate 9\n");
    // The status is raised to the caller only after the unloading, so a failing terminate does not
    // leave the library half in use.
    EXPECT_EQ(CodeOf([&] { Api().Terminate(); }), 9);
    EXPECT_FALSE(D4KApi::IsInitialized()); // unloaded whatever the status
}

// Objects negotiated before a termination never reach the library loaded again after it:
// their table and handles belonged to the unloaded one.
TEST_F(D4KLoading, ObjectsOfAnEarlierLoadStayRefused)
{
    Control("");
    // This session holds a handle from the first load. Once that load is gone the handle means
    // nothing, even though a new load is active when the session is used and destroyed below.
    std::unique_ptr<Session> old(Api().InitSession("appliance", 9443, 0, 0, "admin", "secret-pw"));
    Api().Terminate();
    std::unique_ptr<D4KApi> fresh(D4KApi::Init(3, StandinDir()));
    EXPECT_TRUE(D4KApi::IsInitialized());
    // Clears the calls of the first load, so the zero counts below speak only of what reached the
    // second one.
    ClearCalls();
    const char *refused = "An attempt to use D4K API when it is not initialized";
    EXPECT_EQ(MessageOf<InvalidOperationException>([&] { Api().Configure(1, 2, 3); }), refused);
    EXPECT_EQ(MessageOf<InvalidOperationException>([&] { old->GetServerStats(); }), refused);
    old.reset(); // its stale handle is not handed to the new load
    EXPECT_EQ(CountCalls("close_session"), 0u);
    EXPECT_EQ(CountCalls("config"), 0u);
    // The new object works while the old one is refused, so the check is made for each object and
    // not just on whether some library is loaded.
    fresh->Configure(1, 2, 3);
    EXPECT_EQ(CountCalls("config 1 2 3"), 1u);
    fresh->Terminate();
}

TEST_F(D4KLoading, ConfigureAndInfo)
{
    // 1 << 40 does not fit in 32 bits. Its appearance as 1099511627776 in the call shows that the
    // second setting is passed in full width.
    Api().Configure(7, 1ull << 40, 2);
    EXPECT_EQ(CountCalls("config 7 1099511627776 2"), 1u);
    VersionInfo v = Api().GetVersionInfo("appliance", 9443, "admin", "secret-pw");
    EXPECT_EQ(v.name, "dpsvlink model appliance");
    EXPECT_EQ(v.v1c, 700);
    EXPECT_EQ(v.v2d, 2000);
    VersionInfo p = Api().GetPluginVersionInfo();
    EXPECT_EQ(p.name, "dpsvlink model client");
    EXPECT_EQ(p.v1d, 77);
    EXPECT_EQ(p.v2a, 0);
    EXPECT_TRUE(p.description.empty());
    // 300 characters are more than the 256-byte text of ServiceStatusInternal can hold, which
    // makes an early cut in the C++ class visible.
    Control("server_status 2\nserver_status_text " + std::string(300, 's') + "\n");
    ServiceStatus st = Api().GetServerStatus("appliance", 9443, "admin", "secret-pw");
    EXPECT_EQ(st.status, 2);
    EXPECT_EQ(st.text.size(), 300u); // cut only when copied into the caller's record
}

// ---- sessions and storage groups ---------------------------------------------

class D4KAppliance : public d4ktest::Model {
protected:
    // The model is set up before the session is opened, and TearDown() runs the other way round:
    // the session has to be closed while the model still exists.
    void SetUp() override
    {
        Model::SetUp();
        session_.reset(Api().InitSession("appliance", 9443, 1, 2, "admin", "secret-pw"));
    }
    void TearDown() override
    {
        // Children keep pointers to their parents, so the device goes first, then its group, then
        // the session. Any other order would let a destructor use a parent that is already gone.
        device_.reset();
        group_.reset();
        session_.reset();
        Model::TearDown();
    }
    // Creates the group on first use and returns the same one afterwards. Tests that need an empty
    // session simply do not call it.
    StorageGroup &Group()
    {
        if (!group_)
            group_.reset(session_->CreateStorageGroup("sg1", StorageGroupConfiguration{"pass", 1, 2, 3, 4}));
        return *group_;
    }
    // Creates the device on first use, and through Group() the storage group too, so one call
    // gives a test the whole chain.
    Device &Dev()
    {
        if (!device_)
            device_.reset(Group().AddDevice("dev1"));
        return *device_;
    }
    // Directory in which the model keeps the files of dev1. Tests look there to check the effect
    // of a call without going through the bridge.
    std::string Tree() const { return *root_ / "groups/sg1/devices/dev1/tree"; }

    // Declared from parent to child, so the automatic destruction in reverse order would also
    // close the children first.
    std::unique_ptr<Session> session_;
    std::unique_ptr<StorageGroup> group_;
    std::unique_ptr<Device> device_;
};

TEST_F(D4KAppliance, SessionSetupAndStatus)
{
    EXPECT_TRUE(LogCapture::Has("Session to 'appliance' initialized.", 5));
    EXPECT_EQ(CountCalls("setup_session appliance:9443 1 2 admin Corvane 8 null"), 1u);
    Control("session_state 7\nserver_status 2\nserver_status_text up\n");
    SessionStatus st = session_->GetSessionStatus();
    EXPECT_EQ(st.state, 7); // mapped only at the C boundary
    EXPECT_EQ(st.status.status, 2);
    EXPECT_EQ(st.status.text, "up");
    EXPECT_EQ(CountCalls("session_status 1"), 1u);
    // The record is handed on as raw bytes; 16 is D4K_SERVER_STATS_SIZE.
    EXPECT_EQ(session_->GetServerStats().size(), 16u);
    // The user object belongs to the session and is not deleted by the caller.
    EXPECT_EQ(session_->GetCurrentUser()->GetName(), "admin");
    // Passwords never reach the log.
    for (const auto &l : LogCapture::Take())
        EXPECT_EQ(l.text.find("secret-pw"), std::string::npos) << l.text;
}

TEST_F(D4KAppliance, FailingClosesStillComplete)
{
    Group();
    Dev();
    // The three closes below happen in destructors, where an escaping exception would end the
    // process. The failures therefore have to be swallowed, and the counts show that each close is
    // tried once and not repeated.
    Control("fail close_device 6\nfail close_storage_group 6\nfail close_session 6\n");
    device_.reset();
    group_.reset();
    session_.reset();
    EXPECT_EQ(CountCalls("close_device"), 1u);
    EXPECT_EQ(CountCalls("close_storage_group"), 1u);
    EXPECT_EQ(CountCalls("close_session"), 1u);
}

TEST_F(D4KAppliance, CreateStorageGroupChecksAndLogs)
{
    // Empties the log, so the next check can show that an empty name is refused before anything is
    // logged.
    LogCapture::Take();
    EXPECT_EQ(NumberOf([&] { session_->CreateStorageGroup("", {}); }), -5);
    EXPECT_TRUE(LogCapture::Take().empty());

    // 254 characters is the longest passphrase accepted at creation; 255 is refused further down.
    std::unique_ptr<StorageGroup> g(session_->CreateStorageGroup("g254", {std::string(254, 'p'), 1, 2, 3, 4}));
    // Two lines are logged: the one with the parameters before the group is created, the short one
    // after it succeeded.
    EXPECT_TRUE(LogCapture::Has("Created storage group 'g254' CRT 3 CT 2 ET 1 RP 4", 0));
    EXPECT_TRUE(LogCapture::Has("Created storage group g254", 0));
    EXPECT_EQ(g->GetConfiguration().passphrase, std::string(254, 'p'));
    LogCapture::Take();

    EXPECT_EQ(MessageOf<ArgumentException>(
                  [&] { session_->CreateStorageGroup("g255", {std::string(255, 'p'), 1, 2, 3, 4}); }),
              "Passphrase is too long");
    // The parameter line is written before the passphrase is checked, so it appears even for the
    // refused group. Only the second line proves that a group was created.
    EXPECT_TRUE(LogCapture::Has("Created storage group 'g255' CRT 3 CT 2 ET 1 RP 4", 0));
    EXPECT_FALSE(LogCapture::Has("Created storage group g255", 0));
    EXPECT_EQ(NumberOf([&] { session_->CreateStorageGroup(std::string(256, 'n'), {}); }), -5);
    EXPECT_EQ(NumberOf([&] { session_->OpenStorageGroup(std::string(256, 'n')); }), -5);

    // Makes the library report success with a null handle. The bridge has to turn that into an
    // exception, or the null would surface later in an unrelated call.
    Control("null_group_handle 1\n");
    EXPECT_EQ(MessageOf<InvalidOperationException>([&] { session_->CreateStorageGroup("ghost", {}); }),
              "Storage group 'ghost' has not been found");
    EXPECT_EQ(MessageOf<InvalidOperationException>([&] { session_->OpenStorageGroup("g254"); }),
              "Storage group 'g254' has not been found");
    Control("");
    std::unique_ptr<StorageGroup> again(session_->OpenStorageGroup("g254"));
    EXPECT_TRUE(LogCapture::Has("Storage group g254 has been opened", 0));
    // When the library itself does not know the name, its own status is passed on instead of the
    // "has not been found" text used for a null handle.
    EXPECT_EQ(CodeOf([&] { session_->OpenStorageGroup("none"); }), NoSuchFile);
}

TEST_F(D4KAppliance, StorageGroupLists)
{
    EXPECT_TRUE(session_->GetStorageGroups().empty());
    // The listing is opened and closed even when it yields no name.
    EXPECT_EQ(CountCalls("close_storage_group_list"), 1u);
    Group();
    std::unique_ptr<StorageGroup> b(session_->CreateStorageGroup("sg2", {}));
    EXPECT_EQ(session_->GetStorageGroups(), (std::vector<std::string>{"sg1", "sg2"}));
    ClearCalls();
    // skip=1 lets the first name through and fails the second request. The listing must still be
    // closed once on the way out, or every failed call would leave one open.
    Control("fail get_next_storage_group_list 23 skip=1\n");
    EXPECT_EQ(MessageOf<D4KException>([&] { session_->GetStorageGroups(); }),
              "Call to an D4K API function get_next_storage_group_list returned an error code 23: ErrorIO");
    EXPECT_EQ(CountCalls("close_storage_group_list"), 1u);
}

TEST_F(D4KAppliance, Users)
{
    UserManagement *u = session_->GetCurrentUser();
    u->AddUser("bob", "bob-pw");
    EXPECT_EQ(u->GetUsers(), (std::vector<std::string>{"admin", "bob"}));
    // Two users take three requests: one for each name and one that reports the end.
    EXPECT_EQ(CountCalls("get_next_user_list 1024"), 3u);
    EXPECT_EQ(CodeOf([&] { u->AddUser("bob", "x"); }), Exists);
    // There is no name argument: the password changed is that of the user who opened the session.
    u->SetUserPassword("new-admin-pw"); // the session's own user
    EXPECT_NE(kxtest::read_file(*root_ / "users").find("admin\tnew-admin-pw"), std::string::npos);
    u->DeleteUser("bob");
    EXPECT_EQ(u->GetUsers(), (std::vector<std::string>{"admin"}));
    EXPECT_EQ(MessageOf<D4KException>([&] { u->DeleteUser("bob"); }),
              "Call to an D4K API function delete_user returned an error code 7: NoSuchFile");
}

TEST_F(D4KAppliance, StorageGroupConfigAndCleaner)
{
    StorageGroup &g = Group();
    StorageGroupConfiguration c = g.GetConfiguration();
    EXPECT_EQ(c.passphrase, "pass");
    EXPECT_EQ(c.ET, 1u);
    EXPECT_EQ(c.CT, 2u);
    EXPECT_EQ(c.CRT, 3u);
    EXPECT_EQ(c.RP, 4u);
    // An update accepts a passphrase of 255 characters, one more than creation does.
    g.SetConfiguration({std::string(255, 'q'), 5, 6, 7, 8});
    c = g.GetConfiguration();
    EXPECT_EQ(c.passphrase, std::string(255, 'q'));
    EXPECT_EQ(c.ET, 5u);
    EXPECT_EQ(c.RP, 0u); // an update never carries RP
    EXPECT_EQ(g.GetStats().size(), 104u);

    g.StartCleaner();
    g.StartAutoCleaner();
    g.StopCleaner();
    // Disabling is the one cleaner command that is refused here; the exception maps to -9,
    // D4K_RETURN_NOT_SUPPORTED.
    EXPECT_EQ(NumberOf([&] { g.DisableCleaner(); }), -9);
    CleanerStats s = g.GetCleanerStats();
    // The two runs carry different numbers, 100 and 101, so swapped records would be noticed.
    EXPECT_EQ(s.fromFirst.FP, 100u);
    EXPECT_EQ(s.fromSecond.FP, 101u);
    EXPECT_EQ(s.fromFirst.startTime, "run 0 start");
    EXPECT_EQ(s.fromSecond.CT, 21u);
    // These values equal the defaults set in CleanerStats, including the 7 in the last slot.
    EXPECT_EQ(s.value64, 0u);
    EXPECT_EQ(s.values32[4], 0);
    EXPECT_EQ(s.values32[5], 7);
}

TEST_F(D4KAppliance, DevicesListRemoveAndDelete)
{
    StorageGroup &g = Group();
    ClearCalls();
    EXPECT_TRUE(g.GetDevices().empty());
    // With no devices there is no listing to close, unlike the storage group listing, which is
    // closed even when empty.
    EXPECT_EQ(CountCalls("close_device_list"), 0u);
    std::unique_ptr<Device> a(g.AddDevice("a")), b(g.AddDevice("b"));
    EXPECT_EQ(g.GetDevices(), (std::vector<std::string>{"a", "b"}));
    // The constructor itself refuses a null handle, so a Device object always starts with a
    // handle.
    EXPECT_EQ(MessageOf<InvalidOperationException>([] { Device d(nullptr, "x", nullptr); }),
              "An attempt to use an uninitialized device");
    EXPECT_EQ(CodeOf([&] { g.OpenDevice("zz"); }), NoSuchDevice);
    EXPECT_EQ(NumberOf([&] { g.AddDevice(std::string(300, 'd')); }), -5);
    // Both devices are closed before they are removed by name.
    a.reset();
    b.reset();
    // times=1 makes only the first removal answer Busy (9). One failure is therefore hidden from
    // the caller, while the lasting failure set below is raised with its status.
    Control("fail remove_device 9 times=1\n");
    g.RemoveDevice("a"); // the second attempt succeeds
    EXPECT_EQ(CountCalls("remove_device a"), 2u);
    Control("fail remove_device 9\n");
    EXPECT_EQ(CodeOf([&] { g.RemoveDevice("b"); }), 9);
    Control("");
    g.RemoveDevice("b");
    // Deleting closes the group's handle and then removes the group by name. The object itself
    // stays usable for GetName().
    g.DeleteStorageGroup();
    EXPECT_EQ(g.GetName(), "sg1");
    EXPECT_FALSE(kxtest::exists(*root_ / "groups/sg1"));
    ClearCalls();
    // Already closed: only the removal by name is asked.
    EXPECT_EQ(CodeOf([&] { g.DeleteStorageGroup(); }), NoSuchFile);
    EXPECT_EQ(CountCalls("close_storage_group"), 0u);
    EXPECT_EQ(CountCalls("remove_storage_group sg1"), 1u);
}

// ---- devices, directories, files ---------------------------------------------

TEST_F(D4KAppliance, DirectoriesAndWalks)
{
    Device &d = Dev();
    d.MakeDir("/top");
    d.MakeDir("/top/empty");
    // The temporary unique_ptr closes the file at the end of the statement; only the file created
    // on the device remains.
    std::unique_ptr<File>(d.Open("/top/f1", 2));
    std::unique_ptr<File>(d.Open("/top/f2", 2));
    EXPECT_TRUE(kxtest::exists(Tree() + "/top/f1"));
    EXPECT_TRUE(d.IsAccessible("/top/f1", 0));
    EXPECT_FALSE(d.IsAccessible("/nothing/here", 0));

    std::unique_ptr<DirWalker> w(d.DirEntries("/top/empty"));
    // In an empty directory the first MoveNext() already returns false, and GetCurrent() then
    // gives a null pointer instead of throwing.
    EXPECT_FALSE(w->MoveNext());
    EXPECT_EQ(w->GetCurrent(), nullptr);
    w.reset(d.DirEntries("/top"));
    auto all = w->GetAllEntries();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]->name, "empty");
    EXPECT_TRUE(all[0]->IsDirectory());
    EXPECT_FALSE(all[1]->IsDirectory());
    w.reset();
    // Each of the three entries is given back once, and both walkers are ended: the first when
    // reset() replaced it, the second just above.
    EXPECT_EQ(CountCalls("dirwalk_free_entry_plus"), 3u);
    EXPECT_EQ(CountCalls("dirwalk_end_plus"), 2u);

    std::vector<std::string> names;
    // The context pointer reaches the function unchanged; here it is the address of names.
    d.ForEachFileInDirectory("/top", [&](const std::string &n, void *ctx) {
        EXPECT_EQ(ctx, &names);
        names.push_back(n);
    }, &names);
    EXPECT_EQ(names, (std::vector<std::string>{"empty", "f1", "f2"}));
    std::vector<uint32_t> kinds;
    d.ForEachFileInDirectoryV2("/top", [&](const DirEntry &e, void *) { kinds.push_back(e.kindWord); }, nullptr);
    EXPECT_EQ(kinds, (std::vector<uint32_t>{0, 1, 1}));
    // An empty function is refused before the scan starts, as there would be nothing to call for
    // an entry.
    EXPECT_EQ(MessageOf<InvalidOperationException>([&] { d.ForEachFileInDirectory("/top", {}, nullptr); }),
              "for_each_file_in_directory callback DirScanDelegate was null!");
    EXPECT_EQ(MessageOf<InvalidOperationException>([&] { d.ForEachFileInDirectoryV2("/top", {}, nullptr); }),
              "for_each_file_in_directory callback DirScanDelegateV2 was null!");
    // A scan failing midway: the callbacks made stand, the failure is reported.
    names.clear();
    // skip=2 lets two entries pass and fails at the third.
    Control("fail dirscan_entry 23 skip=2\n");
    EXPECT_EQ(CodeOf([&] {
                  d.ForEachFileInDirectory("/top", [&](const std::string &n, void *) { names.push_back(n); },
                                           nullptr);
              }),
              23);
    EXPECT_EQ(names.size(), 2u);
    Control("");

    EXPECT_EQ(d.GetPathEntry("/top/f1").name, "f1");
    // The count includes the directory itself, so an empty one gives 1. For /top below it is 4:
    // the directory, its child "empty", f1 and f2.
    EXPECT_EQ(d.RemoveNonEmptyDir("/top/empty"), 1);
    d.MakeDir("/top/empty");
    EXPECT_EQ(d.RemoveNonEmptyDir("/top"), 4);
    EXPECT_FALSE(kxtest::exists(Tree() + "/top"));
}

TEST_F(D4KAppliance, FileIoAndClose)
{
    Device &d = Dev();
    std::unique_ptr<File> f(d.Open("/data.bin", 3));
    std::string payload = kxtest::random_bytes(100000, 7);
    EXPECT_EQ(f->Write(0, payload.size(), payload.data()), payload.size());
    f->Flush();
    EXPECT_EQ(f->GetFileSize(), payload.size());
    std::string back(payload.size(), '\0');
    EXPECT_EQ(f->Read(0, back.size(), back.data()), back.size());
    EXPECT_EQ(back, payload);
    // The overload with two more arguments passes a read priority and a read-ahead setting on to
    // the library.
    EXPECT_EQ(f->Read(10, 5, back.data(), 3, 4), 5u);
    EXPECT_EQ(CountCalls("priority 3 4"), 1u);
    f->Truncate(10);
    // The size is asked by path while the file is still open, so the truncation is visible outside
    // this handle.
    EXPECT_EQ(d.GetFileSize("/data.bin"), 10u);
    // The bytes really are in the model's file.
    EXPECT_EQ(kxtest::read_file(Tree() + "/data.bin"), payload.substr(0, 10));

    std::vector<uint8_t> stats = f->CloseAndReportDedupeStats();
    EXPECT_EQ(stats.size(), 56u);
    EXPECT_NE(stats, std::vector<uint8_t>(56, 0));
    // A second close is not an error: it returns a record of 56 zero bytes without a library call
    // on the released handle. Other operations on the closed file do throw.
    EXPECT_EQ(f->CloseAndReportDedupeStats(), std::vector<uint8_t>(56, 0));
    EXPECT_EQ(MessageOf<InvalidOperationException>([&] { f->GetFileSize(); }),
              "An attempt to use an uninitialized file");
    ClearCalls();
    f.reset();
    // The destructor finds the handle already released and does not close it a second time.
    EXPECT_EQ(CountCalls("close"), 0u);

    d.Rename("/data.bin", "/moved.bin");
    EXPECT_TRUE(kxtest::exists(Tree() + "/moved.bin"));
    d.Unlink("/moved.bin");
    EXPECT_EQ(MessageOf<D4KException>([&] { d.GetFileSize("/moved.bin"); }),
              "Call to an D4K API function filesize_by_path returned an error code 7: NoSuchFile");
    EXPECT_EQ(d.GetAttributes().size(), 56u);
    EXPECT_EQ(d.GetStatsDevice().size(), 160u);
    EXPECT_FALSE(d.GetLastError().empty());
    // A null text from the library becomes an exception with the general number -1 instead of
    // being read as a string.
    Control("null_last_error 1\n");
    EXPECT_EQ(NumberOf([&] { d.GetLastError(); }), -1);
}

TEST_F(D4KAppliance, PendingCloseWaitsAndLogs)
{
    // The first close answers that IO is still pending, so the destructor warns and closes again.
    // That makes the two calls counted below.
    Control("close_pending 1\n");
    File *f = Dev().Open("/p", 2);
    void *handle = f->GetFileHandle();
    // The log names the file by its handle, which has to be formatted before the delete, while the
    // object can still be asked for it.
    char text[64];
    std::snprintf(text, sizeof text, "%p", handle);
    ASSERT_EQ(std::string(text).rfind("0x", 0), 0u); // the handle as a pointer, in hexadecimal
    delete f;
    EXPECT_TRUE(LogCapture::Has(std::string("File handle ") + text +
                                    " is not closed and has pending IO. Will wait for completion.", 2));
    EXPECT_TRUE(LogCapture::Has(std::string("File handle ") + text + " was closed.", 0));
    EXPECT_EQ(CountCalls("close"), 2u);
    // A close that fails for good is logged as an error (type 3) and not thrown, since it happens
    // in a destructor.
    Control("fail close 23\n");
    f = Dev().Open("/q", 2);
    std::snprintf(text, sizeof text, "%p", f->GetFileHandle());
    delete f;
    EXPECT_TRUE(LogCapture::Has(std::string("File handle ") + text + " close failed.", 3));
}

// ---- snapshot images ----------------------------------------------------------

TEST_F(D4KAppliance, ImagesOpenWriteFlush)
{
    Device &d = Dev();
    VolumeIdBytes vol = Vol(1);
    // The last argument is 2^32 + 5 and reaches the library as 5: only the low 32 bits of that
    // value are passed on.
    std::unique_ptr<SnapshotFile> img(d.OpenSnapshotFile("/img/a", vol, 1, 0x01, 11, (1ull << 32) + 5));
    // In mode 0x01 the path goes straight to the library, without its leading slash, and the image
    // id comes back from the open call. No lookup by path is needed.
    EXPECT_EQ(CountCalls("path_to_sid"), 0u);
    EXPECT_EQ(CountCalls("image_open id=0 path=img/a mode=1 type=1 ov1=11 ov2=5"), 1u);
    uint64_t id = img->ImageId();
    EXPECT_NE(id, 0u);
    std::string data = kxtest::random_bytes(8192, 3);
    EXPECT_EQ(img->Write(0, data.size(), data.data()), data.size());
    EXPECT_EQ(img->GetFileSize(), data.size());
    // A snapshot file can be used as a File, but its close gives no deduplication record, so this
    // inherited call is refused.
    EXPECT_EQ(MessageOf<NotSupportedException>([&] { img->CloseAndReportDedupeStats(); }),
              "The following action is not supported because of limitations in current version of D4K engine: "
              "close_report_stats");

    // Flush with a callback: two progress reports, then the final one.
    Control("flush_progress 2\n");
    std::atomic<int> calls{0};
    // Flush() waits for the final status before it returns, so the count can be read at once: two
    // progress reports and the final one make 3. The counter is atomic because the reports come on
    // the library's threads.
    img->Flush([](dpsv_storage_flush_status_v1_t, void *ctx) { ++*static_cast<std::atomic<int> *>(ctx); }, &calls);
    EXPECT_EQ(calls.load(), 3);
    // Here the flush cannot even be started; the status is raised directly and there is no final
    // report to wait for.
    Control("fail storage_flush 23\n");
    EXPECT_EQ(MessageOf<D4KException>([&] { img->Flush(nullptr, nullptr); }),
              "Call to an D4K API function storage_flush returned an error code 23: ErrorIO");
    // The flush starts well but ends with 23. The callback still gets all three reports, and after
    // that Flush() throws the final status.
    Control("flush_progress 2\nflush_final 23\n");
    calls = 0;
    EXPECT_EQ(CodeOf([&] {
                  img->Flush([](dpsv_storage_flush_status_v1_t, void *c) { ++*static_cast<std::atomic<int> *>(c); },
                             &calls);
              }),
              23);
    EXPECT_EQ(calls.load(), 3);
    Control("");
    img->Flush();
    img.reset();

    // Read-only by path: the path is resolved and not passed on.
    ClearCalls();
    img.reset(d.OpenSnapshotFile("/img/a", vol, 1, 0x02, 0, 0));
    EXPECT_EQ(CountCalls("path_to_sid vol img/a"), 1u);
    EXPECT_EQ(CountCalls("image_open id=" + std::to_string(id) + " path=null mode=2 type=1 ov1=0 ov2=0"), 1u);
    EXPECT_EQ(img->ImageId(), id);
    std::string back(data.size(), '\0');
    EXPECT_EQ(img->Read(0, back.size(), back.data()), back.size());
    EXPECT_EQ(back, data);
    EXPECT_EQ(img->Read(0, 10, back.data(), 1, 2), 10u);
    // The image was opened with mode 0x02, so the bridge refuses the write itself and the library
    // is not asked.
    EXPECT_EQ(MessageOf<InvalidOperationException>([&] { img->Write(0, 1, "x"); }),
              "Cannot write snapshot file that is not being created or opened as special writable.");
    img.reset();
    // By id with mode 0x10: writable, keeps the id passed in.
    img.reset(d.OpenSnapshotFile(id, vol, 1, 0x10, 0, 0));
    EXPECT_EQ(img->ImageId(), id);
    EXPECT_EQ(img->Write(0, 1, "Z"), 1u);
    img->SetLinkage(10, 20, 30);
    uint64_t a, b, c, e;
    // Three values are set but four are read: the fourth is the image's own id.
    img->GetLinkage(a, b, c, e);
    EXPECT_EQ(a, 10u);
    EXPECT_EQ(b, 20u);
    EXPECT_EQ(c, 30u);
    EXPECT_EQ(e, id);
    uint64_t viaPath = 0;
    d.PathToScid("/img/a", viaPath);
    EXPECT_EQ(viaPath, id);
    // The id exists, but under another volume. An image is found only by volume and id together.
    EXPECT_EQ(CodeOf([&] { d.OpenSnapshotFile(id, Vol(9), 1, 0x02, 0, 0); }), NoSuchFile);
}

TEST_F(D4KAppliance, ImageCloseStatesAndWriteBeforeValidity)
{
    Device &d = Dev();
    // Two pending answers and the final success make the three image_close calls counted below.
    // The warning and the closing line name the image by its id, which is fetched before the
    // delete.
    Control("close_pending 2\n");
    SnapshotFile *img = d.OpenSnapshotFile("/i", Vol(2), 1, 0x01, 0, 0);
    std::string id = std::to_string(img->ImageId());
    delete img;
    EXPECT_TRUE(LogCapture::Has("Image " + id + " is not closed and has pending IO. Will wait for completion.", 2));
    EXPECT_TRUE(LogCapture::Has("Image " + id + " was closed.", 0));
    EXPECT_EQ(CountCalls("image_close"), 3u);
    Control("fail image_close 23\n");
    img = d.OpenSnapshotFile("/i2", Vol(2), 1, 0x01, 0, 0);
    id = std::to_string(img->ImageId());
    ClearCalls();
    delete img;
    EXPECT_TRUE(LogCapture::Has("Image " + id + " close failed.", 3));
    EXPECT_EQ(CountCalls("close"), 0u); // never closed as a plain file
    // A read-only image refuses a write before its handle is even looked at.
    SnapshotFile ro(&d, nullptr, 0x02, 1, Vol(2), &Api());
    EXPECT_EQ(MessageOf<InvalidOperationException>([&] { ro.Write(0, 1, "x"); }),
              "Cannot write snapshot file that is not being created or opened as special writable.");
    // Mode 0x10 passes the check of the mode, so now the null handle is what stops the write.
    // Together with the case above this fixes the order of the two checks.
    SnapshotFile rw(&d, nullptr, 0x10, 1, Vol(2), &Api());
    EXPECT_EQ(MessageOf<InvalidOperationException>([&] { rw.Write(0, 1, "x"); }),
              "An attempt to use an uninitialized file");
}

TEST_F(D4KAppliance, RollbackAndExpire)
{
    Device &d = Dev();
    VolumeIdBytes vol = Vol(3);
    std::unique_ptr<SnapshotFile> base(d.OpenSnapshotFile("/v/base", vol, 1, 0x01, 0, 0));
    base->Write(0, 5, "hello");
    uint64_t baseId = base->ImageId();
    // The base image is closed before it is rolled back to; only its id is needed from here on.
    base.reset();

    std::unique_ptr<SnapshotFile> r1(d.CreateSnapshotAfterRollback(vol, baseId, "/v/r1", nullptr, nullptr));
    // An image made by a rollback has open mode 5 and a new id. It starts with the contents of the
    // base and, as the write below shows, is writable.
    EXPECT_EQ(r1->OpenMode(), 5);
    EXPECT_NE(r1->ImageId(), baseId);
    char buf[5];
    EXPECT_EQ(r1->Read(0, 5, buf), 5u);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(r1->Write(0, 1, "J"), 1u);

    std::atomic<int> reports{0};
    auto count = [](dpsv_storage_rollback_status_v1_t, void *c) { ++*static_cast<std::atomic<int> *>(c); };
    std::unique_ptr<SnapshotFile> r2(d.CreateSnapshotAfterRollback(vol, baseId, "/v/r2", count, &reports));
    EXPECT_EQ(reports.load(), 2);
    EXPECT_EQ(r2->Read(0, 5, buf), 5u);
    // The call starts well and fails in its final report. The status has to reach the caller both
    // with a callback and without one.
    Control("rollback_final 21\n");
    EXPECT_EQ(MessageOf<D4KException>([&] { d.CreateSnapshotAfterRollback(vol, baseId, "/v/r3", count, &reports); }),
              "Call to an D4K API function storage_rollback returned an error code 21: NoSuchDevice");
    EXPECT_EQ(CodeOf([&] { d.CreateSnapshotAfterRollback(vol, baseId, "/v/r3", nullptr, nullptr); }), 21);
    Control("");
    // The open images are closed before the whole volume is expired.
    r1.reset();
    r2.reset();

    // Expire everything of the volume; the callback belongs to the caller and may come later.
    static std::atomic<int> expired{0};
    // The counter is static because the report may arrive after the call has returned, when a
    // local could be gone. It is set again here since a static keeps its value if the test is
    // repeated in one process.
    expired = 0;
    using ExpireCb = void (*)(std::array<uint8_t, 32>, void *);
    // The callback is handed to the library unchanged, with no wrapper of the bridge between. It
    // is written with its real signature, a 32-byte record and the context, and cast only to fit
    // the parameter.
    ExpireCb cb = [](std::array<uint8_t, 32>, void *) { ++expired; };
    d.DeleteSnapshotFiles(vol, 0, 0, reinterpret_cast<ExpireStatusCallback>(cb), nullptr);
    EXPECT_TRUE(kxtest::wait_for([] { return expired.load() == 1; }, std::chrono::seconds(10)));
    EXPECT_FALSE(kxtest::exists(Tree() + "/v/base"));
    uint64_t none = 0;
    // The rolled-back images belong to the same volume and are gone as well as the base.
    EXPECT_EQ(CodeOf([&] { d.PathToScid("/v/r1", none); }), NoSuchFile);
}

TEST_F(D4KAppliance, FinalStatusBeforeTheWaitStarts)
{
    // The final report arrives before the starting call has returned. The bridge must remember it:
    // code that began to listen only after the start would miss it and wait for ever.
    Control("async_sync 1\nflush_progress 1\n");
    std::unique_ptr<SnapshotFile> img(Dev().OpenSnapshotFile("/s", Vol(4), 1, 0x01, 0, 0));
    std::atomic<int> calls{0};
    img->Flush([](dpsv_storage_flush_status_v1_t, void *c) { ++*static_cast<std::atomic<int> *>(c); }, &calls);
    EXPECT_EQ(calls.load(), 2);
    // The same early report for a rollback, which waits for its result in the same way.
    std::unique_ptr<SnapshotFile> r(Dev().CreateSnapshotAfterRollback(
        Vol(4), img->ImageId(), "/s2", [](dpsv_storage_rollback_status_v1_t, void *) {}, nullptr));
    EXPECT_NE(r->ImageId(), 0u);
}

// ---- change sets ----------------------------------------------------------------

TEST_F(D4KAppliance, ChangeSetsListRealDifferences)
{
    Device &d = Dev();
    VolumeIdBytes vol = Vol(5);
    std::string a = kxtest::random_bytes(10 * 4096, 11);
    std::string b = a;
    // Changes one bit in each chosen 4096-byte block. That is enough to mark the whole block as
    // different, wherever in it the bit lies.
    b[4096 * 2 + 7] ^= 1;       // block 2
    b[4096 * 3] ^= 1;           // block 3: joins block 2
    b[4096 * 7 + 4095] ^= 1;    // block 7
    b += std::string(100, 'x'); // a short tail block
    uint64_t ids[2];
    const std::string *contents[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        // Each image is closed at the end of its loop turn; the change set is opened by the ids
        // alone.
        std::unique_ptr<SnapshotFile> img(d.OpenSnapshotFile("/cs/" + std::to_string(i), vol, 1, 0x01, 0, 0));
        img->Write(0, contents[i]->size(), contents[i]->data());
        ids[i] = img->ImageId();
    }
    // Limits a batch to two changes, so that the three changes need more than one request.
    Control("batch 2\n");
    std::unique_ptr<ChangeSet> cs(d.OpenChangeSet(vol, ids[0], ids[1], 0));
    std::list<Change> changes;
    cs->GetChanges(changes);
    // Blocks 2 and 3 join into 8192 bytes from 2 * 4096 = 8192. Block 7 starts at 7 * 4096 =
    // 28672, and the tail at 10 * 4096 = 40960 is reported with its true 100 bytes.
    EXPECT_EQ(changes, (std::list<Change>{{8192, 8192}, {28672, 4096}, {40960, 100}}));
    // The requests bring two changes, then one, then none; the last tells the bridge to stop.
    EXPECT_EQ(CountCalls("changeset_get"), 3u);
    // The library keeps the position: a second collection starts empty and reads on.
    cs->GetChanges(changes);
    EXPECT_TRUE(changes.empty());
    cs->Cleanup();
    EXPECT_EQ(MessageOf<InvalidOperationException>([&] { cs->GetChanges(changes); }),
              "An attempt to use an uninitialized changeset");

    // One change per batch and skip=1 make the second request fail after the first has delivered.
    Control("batch 1\nfail changeset_get 23 skip=1\n");
    cs.reset(d.OpenChangeSet(vol, ids[0], ids[1], 0));
    EXPECT_EQ(MessageOf<D4KException>([&] { cs->GetChanges(changes); }),
              "Call to an D4K API function changeset_get returned an error code 23: ErrorIO");
    Control("fail changeset_close 23\n");
    cs.reset(); // a failing close is swallowed
    Control("");
    EXPECT_EQ(CodeOf([&] { d.OpenChangeSet(vol, 999, ids[1], 0); }), NoSuchFile);
}

// A library answering success with no batch, or with a count beyond what the caller
// can receive, is refused at once instead of being asked for ever or read past its batch.
TEST_F(D4KAppliance, ChangeSetBatchesOutOfBounds)
{
    Device &d = Dev();
    VolumeIdBytes vol = Vol(6);
    std::string data = kxtest::random_bytes(3 * 4096, 12);
    uint64_t id;
    {
        std::unique_ptr<SnapshotFile> img(d.OpenSnapshotFile("/csb", vol, 1, 0x01, 0, 0));
        img->Write(0, data.size(), data.data());
        id = img->ImageId();
    }
    struct Case {
        const char *control;
        const char *message;
    };
    // The C interface returns the count as int32_t, so 2147483648 is the first value that does not
    // fit. 0x4000000000000000 records of 16 bytes would overflow a 64-bit size to 0, and -1 is a
    // huge number when read as unsigned.
    const Case cases[] = {
        {"changeset_null_batch 1\n", "The change set returned no batch"},
        {"changeset_count 2147483648\n", "Too many changes"},
        {"changeset_count 0x4000000000000000\n", "Too many changes"},
        {"changeset_count -1\n", "Too many changes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.control);
        Control(c.control);
        ClearCalls();
        std::unique_ptr<ChangeSet> cs(d.OpenChangeSet(vol, 0, id, 0));
        std::list<Change> changes;
        EXPECT_EQ(MessageOf<InvalidOperationException>([&] { cs->GetChanges(changes); }), c.message);
        // One request only: the bridge gives up on the first bad answer.
        EXPECT_EQ(CountCalls("changeset_get"), 1u);
    }
    // A count that fits is read as given.
    Control("changeset_count 1\nbatch 1\n");
    std::unique_ptr<ChangeSet> cs(d.OpenChangeSet(vol, 0, id, 0));
    std::list<Change> changes;
    cs->GetChanges(changes);
    // With 0 as the start image the whole content counts as changed, here 3 * 4096 bytes from
    // offset 0.
    EXPECT_EQ(changes, (std::list<Change>{{0, 3 * 4096}}));
    Control("");
}

// "." and ".." listed by a walk are not children: the tree removal leaves the parent alone.
TEST_F(D4KAppliance, TreeRemovalSkipsDotEntries)
{
    Device &d = Dev();
    d.MakeDir("/keep");
    std::unique_ptr<File>(d.Open("/keep/sibling", 2));
    d.MakeDir("/keep/gone");
    d.MakeDir("/keep/gone/sub");
    std::unique_ptr<File>(d.Open("/keep/gone/f", 2));
    Control("dirwalk_dots 1\n");
    {
        // The walker lives in its own block, so it is closed before the directory it lists is
        // removed.
        std::unique_ptr<DirWalker> w(d.DirEntries("/keep/gone"));
        auto all = w->GetAllEntries();
        ASSERT_EQ(all.size(), 4u); // the knob is in effect
        EXPECT_EQ(all[0]->name, ".");
    }
    // The count is 3: the directory, sub and f. Following ".." would have led to /keep and taken
    // the sibling with it.
    EXPECT_EQ(d.RemoveNonEmptyDir("/keep/gone"), 3);
    Control("");
    EXPECT_FALSE(kxtest::exists(Tree() + "/keep/gone"));
    EXPECT_TRUE(kxtest::exists(Tree() + "/keep/sibling"));
}

// A failing scan function never unwinds through the library: the scan runs to its end,
// the later entries are skipped and the failure is raised afterwards.
TEST_F(D4KAppliance, ScanFunctionFailureStaysOnOurSide)
{
    Device &d = Dev();
    d.MakeDir("/s");
    for (const char *n : {"/s/a", "/s/b", "/s/c"})
        std::unique_ptr<File>(d.Open(n, 2));
    ClearCalls();
    int calls = 0;
    EXPECT_EQ(MessageOf<std::runtime_error>([&] {
                  d.ForEachFileInDirectory("/s", [&](const std::string &, void *) {
                      // The second of three entries fails. The function is not called for the
                      // third, although the library still visits it, as the two counts below show.
                      if (++calls == 2)
                          throw std::runtime_error("caller failed");
                  }, nullptr);
              }),
              "caller failed");
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(CountCalls("dirscan_entry"), 3u);
    calls = 0;
    ClearCalls();
    EXPECT_EQ(NumberOf([&] {
                  d.ForEachFileInDirectoryV2("/s", [&](const DirEntry &, void *) {
                      ++calls;
                      // A type other than runtime_error is kept as well: bad_alloc arrives as
                      // itself and maps to -1.
                      throw std::bad_alloc();
                  }, nullptr);
              }),
              -1);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(CountCalls("dirscan_entry"), 3u);
}

// ---- replication ------------------------------------------------------------------

class D4KReplication : public D4KAppliance {
protected:
    void SetUp() override
    {
        D4KAppliance::SetUp();
        src_.reset(Dev().Open("/src", 3));
        dst_.reset(Dev().Open("/dst", 3));
        data_ = kxtest::random_bytes(300000, 5);
        src_->Write(0, data_.size(), data_.data());
    }
    void TearDown() override
    {
        // The files belong to the device, so they are closed before the base class closes it.
        src_.reset();
        dst_.reset();
        D4KAppliance::TearDown();
    }
    std::unique_ptr<File> src_, dst_;
    std::string data_;
};

namespace {
// The completion callback gets no context pointer, so its results go into globals. They are atomic
// because it runs on a thread of the library.
std::atomic<int> gDone{0};
std::atomic<uint64_t> gBytes{0};
// Starts at a number that no result in these tests has, so a callback that did not run cannot look
// like success.
std::atomic<int32_t> gResult{-100};
void Done(uint64_t bytes, int32_t result)
{
    gBytes = bytes;
    gResult = result;
    // Counted last: a test that sees gDone change can already read the matching bytes and result.
    ++gDone;
}
} // namespace

TEST_F(D4KReplication, CopiesAndCallsBack)
{
    gDone = 0;
    Control("repl_delay_ms 0\n");
    // The three numbers act as source offset, target offset and length. The comparison further
    // down shows it: the target holds 200000 bytes taken from position 1000 of the source.
    std::unique_ptr<FileReplicator> r(FileReplicator::StartReplication(src_.get(), dst_.get(), 1000, 0, 200000,
                                                                       &Done, &Api()));
    int64_t first = r->Id();
    ASSERT_TRUE(kxtest::wait_for([] { return gDone.load() == 1; }, std::chrono::seconds(20)));
    EXPECT_EQ(gBytes.load(), 200000u);
    EXPECT_EQ(gResult.load(), 0);
    EXPECT_EQ(r->GetState(), ReplicationCompleted);
    ClearCalls();
    EXPECT_EQ(r->GetCopiedBytesCount(), 200000u);
    // After completion the byte count comes from what the callback reported, so the library is not
    // asked again.
    EXPECT_EQ(CountCalls("repl_status"), 0u);
    EXPECT_EQ(kxtest::read_file(Tree() + "/dst"), data_.substr(1000, 200000));
    EXPECT_EQ(CountCalls("repl_copy"), 0u);
    std::unique_ptr<FileReplicator> next(FileReplicator::StartReplication(src_.get(), dst_.get(), 0, 0, 1, nullptr,
                                                                          &Api()));
    // Ids are given out in sequence, one for each start.
    EXPECT_EQ(next->Id(), first + 1);

    // The replication starts normally but ends with 36, so the state is failed and no exception is
    // raised. A start that is refused, as below, throws instead.
    Control("repl_delay_ms 0\nrepl_result 36\n");
    gDone = 0;
    r.reset(FileReplicator::StartReplication(src_.get(), dst_.get(), 0, 0, 10, &Done, &Api()));
    ASSERT_TRUE(kxtest::wait_for([] { return gDone.load() == 1; }, std::chrono::seconds(20)));
    EXPECT_EQ(r->GetState(), ReplicationFailed);
    Control("fail repl_start 9\n");
    EXPECT_EQ(MessageOf<D4KException>(
                  [&] { FileReplicator::StartReplication(src_.get(), dst_.get(), 0, 0, 10, &Done, &Api()); }),
              "Call to an D4K API function repl_start returned an error code 9: Busy");
}

TEST_F(D4KReplication, DeletedBeforeTheCallback)
{
    gDone = 0;
    Control("repl_delay_ms 0\nrepl_hold 1\n");
    FileReplicator *r = FileReplicator::StartReplication(src_.get(), dst_.get(), 0, 0, 1000, &Done, &Api());
    EXPECT_EQ(r->GetState(), ReplicationRunning);
    EXPECT_EQ(r->GetCopiedBytesCount(), 0u);
    EXPECT_EQ(CountCalls("repl_status"), 1u);
    // Deletes the replicator while the held copy is still under way. A callback that comes later
    // must not touch the freed object.
    delete r;
    // Let the library finish and call back: the call finds nothing and does nothing.
    Control("repl_delay_ms 0\n");
    // Waits for the library's threads to end, so no callback can still be on its way when gDone is
    // read. The copy itself has run to its end, as the target's contents show.
    Api().Terminate();
    EXPECT_EQ(gDone.load(), 0);
    EXPECT_EQ(kxtest::read_file(Tree() + "/dst"), data_.substr(0, 1000));
}

TEST_F(D4KReplication, StopAndInclude)
{
    gDone = 0;
    Control("repl_delay_ms 0\nrepl_hold 1\n");
    std::unique_ptr<FileReplicator> r(FileReplicator::StartReplication(src_.get(), dst_.get(), 0, 0, 100000, &Done,
                                                                       &Api()));
    r->RequestStop();
    EXPECT_EQ(r->GetState(), ReplicationRunning); // the request alone changes nothing
    Control("repl_delay_ms 0\n");
    ASSERT_TRUE(kxtest::wait_for([] { return gDone.load() == 1; }, std::chrono::seconds(20)));
    // The stop is confirmed only by the callback: its result is OperationCanceled (36), which
    // counts as failed.
    EXPECT_EQ(gResult.load(), 36);
    EXPECT_EQ(r->GetState(), ReplicationFailed);

    // An include without a callback passes none and stays running as far as the bridge knows.
    Control("repl_delay_ms 0\n");
    std::unique_ptr<FileReplicator> inc(FileReplicator::StartInclude(src_.get(), dst_.get(), 0, 0, 5000, nullptr,
                                                                     &Api()));
    EXPECT_EQ(CountCalls("include_file nocallback"), 1u);
    // Without a callback the only sign of progress is the byte count, which is asked from the
    // library each time. The state is changed by the callback alone and so remains running even
    // after all 5000 bytes.
    EXPECT_TRUE(kxtest::wait_for([&] { return inc->GetCopiedBytesCount() == 5000; }, std::chrono::seconds(20)));
    EXPECT_EQ(inc->GetState(), ReplicationRunning);
    EXPECT_GE(CountCalls("include_file_status"), 1u);
    inc->RequestStop();
    // An include is cancelled through its own library function, not the one for a replication.
    EXPECT_EQ(CountCalls("include_file_cancel"), 1u);
    gDone = 0;
    inc.reset(FileReplicator::StartInclude(src_.get(), dst_.get(), 0, 0, 10, &Done, &Api()));
    EXPECT_EQ(CountCalls("include_file callback"), 1u);
    ASSERT_TRUE(kxtest::wait_for([] { return gDone.load() == 1; }, std::chrono::seconds(20)));
    EXPECT_EQ(inc->GetState(), ReplicationCompleted);
}

TEST_F(D4KReplication, ClosedFileIsRefused)
{
    // The File object still exists but has no handle. The start has to check this before calling
    // the library.
    std::vector<uint8_t> s = src_->CloseAndReportDedupeStats();
    EXPECT_EQ(MessageOf<InvalidOperationException>(
                  [&] { FileReplicator::StartReplication(src_.get(), dst_.get(), 0, 0, 1, nullptr, &Api()); }),
              "An attempt to use an uninitialized file");
}

namespace {
FileReplicator *gSelfClosing = nullptr;
void CloseSelf(uint64_t, int32_t)
{
    // The destructor must not wait for a running callback to end: here it would wait for itself.
    delete gSelfClosing; // from inside its own completion callback
    gSelfClosing = nullptr;
    // Counted after the pointer is cleared, so the waiting test sees null once it sees the count.
    ++gDone;
}
} // namespace

TEST_F(D4KReplication, CallbackMayCloseItsReplicator)
{
    gDone = 0;
    // The delay lets StartReplication() return and its result be stored in gSelfClosing before the
    // callback reads it.
    Control("repl_delay_ms 100\n");
    gSelfClosing = FileReplicator::StartReplication(src_.get(), dst_.get(), 0, 0, 10, &CloseSelf, &Api());
    ASSERT_TRUE(kxtest::wait_for([] { return gDone.load() == 1; }, std::chrono::seconds(20)));
    EXPECT_EQ(gSelfClosing, nullptr);
}

// Deleting replicators while their callbacks arrive, many times over.
TEST_F(D4KReplication, StressDeleteWhileCallbackArrives)
{
    Control("repl_delay_ms 0\n");
    gDone = 0;
    for (int i = 0; i < 200; ++i) {
        FileReplicator *r = FileReplicator::StartReplication(src_.get(), dst_.get(), 0, 0, 64, &Done, &Api());
        // Varies the moment of the delete: every third replicator is deleted at once, the others
        // after 0 to 300 microseconds. That covers deletes before, during and after the callback.
        if (i % 3)
            std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 7)));
        delete r;
    }
    Api().Terminate(); // joins the library's threads
    // There is at most one callback for each replicator. The number can be lower, because a
    // callback that finds its replicator deleted does nothing.
    EXPECT_LE(gDone.load(), 200);
}
