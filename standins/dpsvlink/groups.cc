// Storage groups, their devices and cleaners.
#include "model.h"

#include <cstdio>
#include <cstring>
#include <fstream>

#include <sys/stat.h>

namespace dpsvlink {
namespace {

// The group names are read from disk once, when the list is opened.
int32_t OpOpenStorageGroupList(void *session, void **list)
{
    ENTER("open_storage_group_list");
    LOCK;
    if (!Find<SessionObj>(session, KSession))
        return kBadFileHandle;
    return OpenNames(list, ListDir(gRoot + "/groups", true));
}

int32_t OpCloseStorageGroupList(void *list)
{
    ENTER("close_storage_group_list");
    return CloseNames(list);
}

// The caller's buffer must hold 256 bytes, the limit passed on to NextName.
int32_t OpGetNextStorageGroupList(void *list, char *buf)
{
    ENTER("get_next_storage_group_list");
    return NextName(list, buf, 256);
}

// Succeeds only if the file yields all 272 bytes of the record. A missing or shorter file fails
// the read, while extra bytes at the end are ignored.
bool ReadConfig(const std::string &group, GroupConfig &c)
{
    std::ifstream in(GroupDir(group) + "/config", std::ios::binary);
    return in.read(reinterpret_cast<char *>(&c), sizeof c).good();
}

void WriteConfig(const std::string &group, const GroupConfig &c)
{
    // Opening for output empties the old file, so the record replaces it whole. The temporary
    // stream closes at the end of this statement, so the data is written out before the function
    // returns.
    std::ofstream(GroupDir(group) + "/config", std::ios::binary).write(reinterpret_cast<const char *>(&c), sizeof c);
}

// A "null_group_handle" knob reports success and leaves *GROUP as it was.
int32_t GroupHandle(const char *name, void **group)
{
    if (ReadKnobs().Int("null_group_handle", 0))
        return kOk;
    // Every open makes a new object, so state kept in GroupObj, such as the cleaner flag and run
    // count, belongs to one handle and not to the group on disk.
    auto *g = Track(new GroupObj);
    g->name = name;
    *group = g;
    return kOk;
}

// Creates the group on disk as a directory with a "devices" folder and a config file, then opens a
// handle to it.
int32_t OpAddStorageGroup(void *session, const char *name, const GroupConfig *cfg, void **group)
{
    ENTER("add_storage_group", name ? name : "");
    LOCK;
    if (!Find<SessionObj>(session, KSession))
        return kBadFileHandle;
    // Checked before mkdir, so a bad name or a missing config leaves nothing on disk. The name
    // becomes part of a path, hence SafeName comes before GroupDir.
    if (!SafeName(name) || !cfg)
        return kArgument;
    std::string dir = GroupDir(name);
    // mkdir doubles as the test for an existing group: it fails if the directory is there, and the
    // existing config is not overwritten.
    if (mkdir(dir.c_str(), 0755) != 0)
        return FromErrno(errno);
    mkdir((dir + "/devices").c_str(), 0755);
    WriteConfig(name, *cfg);
    return GroupHandle(name, group);
}

int32_t OpOpenStorageGroup(void *session, const char *name, void **group)
{
    ENTER("open_storage_group", name ? name : "");
    LOCK;
    if (!Find<SessionObj>(session, KSession))
        return kBadFileHandle;
    if (!SafeName(name))
        return kArgument;
    struct stat st;
    // Only the directory has to exist. The config is not read here, so a missing or short one
    // shows up later, in OpGetStorageGroupConfig.
    if (stat(GroupDir(name).c_str(), &st) != 0)
        return kNoSuchFile;
    return GroupHandle(name, group);
}

// Gives up the handle only; the group's files stay as they are.
int32_t OpCloseStorageGroup(void *group)
{
    ENTER("close_storage_group");
    return With<GroupObj>(group, KGroup, [&](GroupObj *g) -> int32_t {
        Drop(g);
        return kOk;
    });
}

// Replaces the stored config as a whole without merging, so a caller changing one field must send
// the others too, for example by reading them first with OpGetStorageGroupConfig.
int32_t OpUpdateStorageGroup(void *group, const GroupConfig *cfg)
{
    ENTER("update_storage_group");
    return With<GroupObj>(group, KGroup, [&](GroupObj *g) -> int32_t {
        WriteConfig(g->name, *cfg);
        return kOk;
    });
}

int32_t OpGetStorageGroupConfig(void *group, GroupConfig *cfg)
{
    ENTER("get_storage_group_config");
    return With<GroupObj>(group, KGroup, [&](GroupObj *g) -> int32_t {
        return ReadConfig(g->name, *cfg) ? kOk : kErrorIO;
    });
}

int32_t OpRemoveStorageGroup(void *session, const char *name)
{
    ENTER("remove_storage_group", name ? name : "");
    LOCK;
    if (!Find<SessionObj>(session, KSession))
        return kBadFileHandle;
    if (!SafeName(name))
        return kArgument;
    // A group with devices is refused, so devices have to be removed one at a time through
    // OpRemoveDevice first.
    if (!ListDir(GroupDir(name) + "/devices", true).empty())
        return kDirectoryNotEmpty;
    return RemoveTree(GroupDir(name)) == 0 ? kOk : kNoSuchFile;
}

// Writes 13 values of 8 bytes, so rec must hold 104 bytes. Slots 3 to 11 stay zero.
int32_t OpGetStatsStorageGroup(void *group, void *rec)
{
    ENTER("get_stats_storage_group");
    return With<GroupObj>(group, KGroup, [&](GroupObj *g) -> int32_t {
        uint64_t files = 0;
        uint64_t v[13] = {};
        v[0] = ListDir(GroupDir(g->name) + "/devices", true).size();
        // Has to come before the next line, because this call fills in files; reversed, the count
        // would be stored as 0.
        v[1] = TreeBytes(GroupDir(g->name) + "/devices", files);
        v[2] = files;
        v[12] = 0x5354415453475250ull; // trailing marker: the record is passed through whole
        std::memcpy(rec, v, 104);
        return kOk;
    });
}

int32_t OpOpenDeviceList(void *group, void **list)
{
    ENTER("open_device_list");
    return With<GroupObj>(group, KGroup, [&](GroupObj *g) -> int32_t {
        auto names = ListDir(GroupDir(g->name) + "/devices", true);
        // A group without devices gives kNoData and no list handle, so there is nothing to close
        // afterwards.
        if (names.empty())
            return kNoData;
        return OpenNames(list, names);
    });
}

int32_t OpCloseDeviceList(void *list)
{
    ENTER("close_device_list");
    return CloseNames(list);
}

int32_t OpGetNextDeviceList(void *list, char *buf)
{
    ENTER("get_next_device_list");
    return NextName(list, buf, 256);
}

// Shared by OpAddDevice and OpOpenDevice; create decides whether the directory must be new or must
// already exist. For group "g" and device "d", the path is the group's directory followed by
// "/devices/d".
int32_t OpenDev(void *group, const char *name, void **dev, bool create)
{
    return With<GroupObj>(group, KGroup, [&](GroupObj *g) -> int32_t {
        if (!SafeName(name))
            return kArgument;
        std::string dir = GroupDir(g->name) + "/devices/" + name;
        if (create) {
            if (mkdir(dir.c_str(), 0755) != 0)
                return FromErrno(errno);
            // The device's files go in their own subfolder, one level below the device directory.
            mkdir((dir + "/tree").c_str(), 0755);
        } else {
            struct stat st;
            // A missing device gives kNoSuchDevice, where a missing group gives kNoSuchFile.
            if (stat(dir.c_str(), &st) != 0)
                return kNoSuchDevice;
        }
        auto *d = Track(new DeviceObj);
        // The device records its group by name and not by a pointer to the GroupObj.
        d->group = g->name;
        d->name = name;
        *dev = d;
        return kOk;
    });
}

int32_t OpAddDevice(void *group, const char *name, void **dev)
{
    ENTER("add_device", name ? name : "");
    return OpenDev(group, name, dev, true);
}

int32_t OpOpenDevice(void *group, const char *name, void **dev)
{
    ENTER("open_device", name ? name : "");
    return OpenDev(group, name, dev, false);
}

int32_t OpCloseDevice(void *dev)
{
    ENTER("close_device");
    return With<DeviceObj>(dev, KDevice, [&](DeviceObj *d) -> int32_t {
        Drop(d);
        return kOk;
    });
}

// Deletes the device directory with everything in it. Unlike group removal, it does not ask for
// the contents to be gone first. Any failure of RemoveTree comes back as kNoSuchDevice.
int32_t OpRemoveDevice(void *group, const char *name)
{
    ENTER("remove_device", name ? name : "");
    return With<GroupObj>(group, KGroup, [&](GroupObj *g) -> int32_t {
        if (!SafeName(name))
            return kArgument;
        return RemoveTree(GroupDir(g->name) + "/devices/" + name) == 0 ? kOk : kNoSuchDevice;
    });
}

// Writes 20 values of 8 bytes, so rec must hold 160 bytes. Slots 3 to 18 stay zero, and the fixed
// value in slot 19 fills the last 8 bytes, so a copy that was cut short lacks it.
int32_t OpGetStatsDevice(void *dev, void *rec)
{
    ENTER("get_stats_device");
    return With<DeviceObj>(dev, KDevice, [&](DeviceObj *d) -> int32_t {
        uint64_t files = 0;
        uint64_t v[20] = {};
        v[0] = TreeBytes(d->Tree(), files);
        v[1] = files;
        v[2] = LoadImages(d).size();
        v[19] = 0x5354415453444556ull;
        std::memcpy(rec, v, 160);
        return kOk;
    });
}

// Only updates the handle's flag and counter; no cleaning work is done. Any action other than 0
// counts as a start, so the manual and automatic starts have the same effect. Starting twice
// without a stop counts two runs, and stopping keeps the count.
int32_t Cleaner(const char *op, void *group, int action)
{
    ENTER(op);
    return With<GroupObj>(group, KGroup, [&](GroupObj *g) -> int32_t {
        if (action == 0) {
            g->cleanerRunning = false;
        } else {
            g->cleanerRunning = true;
            ++g->cleanerRuns;
        }
        return kOk;
    });
}

int32_t OpStartCleaner(void *g) { return Cleaner("start_cleaner", g, 1); }

int32_t OpStopCleaner(void *g) { return Cleaner("stop_cleaner", g, 0); }

int32_t OpStartAutoCleaner(void *g) { return Cleaner("start_auto_cleaner", g, 2); }

// Always writes two records, so runs must have room for 320 bytes.
int32_t OpGetCleanerStats(void *group, CleanerRun *runs)
{
    ENTER("get_stats_cleaner");
    return With<GroupObj>(group, KGroup, [&](GroupObj *g) -> int32_t {
        for (int i = 0; i < 2; ++i) {
            CleanerRun &r = runs[i];
            std::memset(&r, 0, sizeof r);
            r.FP = 100 + i;
            r.BP = 200 + i;
            r.BR = 300 + i;
            // Ties the result to the starts made on this handle: after three starts the two
            // records hold 30 and 31, and before the first they hold 0 and 1.
            r.CT = g->cleanerRuns * 10 + i;
            std::snprintf(r.startTime, sizeof r.startTime, "run %d start", i);
            // Both records take their end text from the same flag, so they change together when
            // the cleaner starts or stops.
            std::snprintf(r.endTime, sizeof r.endTime, "%s", g->cleanerRunning ? "running" : "run end");
        }
        return kOk;
    });
}

} // namespace

// Registers the group, device and cleaner handlers, under numbers that PutFileOperations does not
// use. A number used twice would give two functions the same place.
void PutGroupOperations()
{
    Put(0x168, OpOpenStorageGroupList);
    Put(0x170, OpCloseStorageGroupList);
    Put(0x178, OpGetNextStorageGroupList);
    Put(0x180, OpAddStorageGroup);
    Put(0x188, OpOpenStorageGroup);
    Put(0x190, OpCloseStorageGroup);
    Put(0x198, OpUpdateStorageGroup);
    Put(0x1a0, OpGetStorageGroupConfig);
    Put(0x1a8, OpRemoveStorageGroup);
    Put(0x1b0, OpGetStatsStorageGroup);
    Put(0x1b8, OpOpenDeviceList);
    Put(0x1c0, OpCloseDeviceList);
    Put(0x1c8, OpGetNextDeviceList);
    Put(0x1d0, OpAddDevice);
    Put(0x1d8, OpOpenDevice);
    Put(0x1e0, OpCloseDevice);
    Put(0x1e8, OpRemoveDevice);
    Put(0x1f0, OpGetStatsDevice);
    Put(0x1f8, OpStartCleaner);
    Put(0x200, OpStopCleaner);
    Put(0x208, OpStartAutoCleaner);
    Put(0x210, OpGetCleanerStats);
}

} // namespace dpsvlink
