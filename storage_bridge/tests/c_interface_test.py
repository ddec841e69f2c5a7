#!/usr/bin/python3
"""Drives libd4k.native through its C interface as the managed agent does:
every export bound by name through ctypes, records read by their byte layout,
returned memory released with the C allocator or the named free function."""
import ctypes as C
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

BUILD = os.environ.get("KX_BUILD_DIR") or sys.exit("KX_BUILD_DIR is not set")
SOURCE = os.environ.get("KX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
STANDINS = os.path.join(BUILD, "standins")
LIBRARY = os.path.join(BUILD, "lib", "libd4k.native.so.0")
PASSWORD = b"pw-never-logged-7731"

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def eq(got, want, what):
    check(got == want, "%s: got %r, want %r" % (what, got, want))


# ---- records by byte layout ---------------------------------------------------

class VersionInfoInternal(C.Structure):
    _pack_ = 1
    _fields_ = [("name", C.c_char * 1024), ("description", C.c_char * 1024),
                ("v1a", C.c_uint8), ("v1b", C.c_uint8), ("v1c", C.c_uint16), ("v1d", C.c_uint16),
                ("v2a", C.c_uint8), ("v2b", C.c_uint8), ("v2c", C.c_uint16), ("v2d", C.c_uint16)]


class ServiceStatusInternal(C.Structure):
    _pack_ = 1
    _fields_ = [("text", C.c_char * 256), ("status", C.c_int32)]


class SessionStatusInternal(C.Structure):
    _pack_ = 1
    _fields_ = [("state", C.c_int32), ("status", ServiceStatusInternal)]


class CleanerRun(C.Structure):
    _pack_ = 1
    _fields_ = [("start", C.c_char * 64), ("end", C.c_char * 64),
                ("FP", C.c_uint64), ("BP", C.c_uint64), ("BR", C.c_uint64), ("CT", C.c_uint64)]


class CleanerStatsInternal(C.Structure):
    _pack_ = 1
    _fields_ = [("first", CleanerRun), ("second", CleanerRun), ("v64", C.c_uint64), ("v32", C.c_int32 * 6)]


class DirEntryInternal(C.Structure):
    _pack_ = 1
    _fields_ = [("name", C.c_char * 1024), ("value1", C.c_uint64), ("kind", C.c_uint32),
                ("value2", C.c_uint32), ("values", C.c_uint64 * 8)]


class StorageGroupConfiguration(C.Structure):
    _pack_ = 1
    _fields_ = [("passphrase", C.c_char * 256), ("ET", C.c_uint32), ("CT", C.c_uint32),
                ("CRT", C.c_uint32), ("RP", C.c_uint32)]


class ChangePair(C.Structure):
    _fields_ = [("offset", C.c_uint64), ("length", C.c_uint64)]


class FlushStatus(C.Structure):
    _fields_ = [("code", C.c_int32), ("pad", C.c_uint32), ("imageId", C.c_uint64), ("done", C.c_uint64),
                ("total", C.c_uint64), ("reserved", C.c_uint64)]


class RollbackStatus(C.Structure):
    _fields_ = [("code", C.c_int32), ("pad", C.c_uint32), ("source", C.c_uint64), ("progress", C.c_uint64),
                ("imageId", C.c_uint64), ("image", C.c_void_p), ("reserved", C.c_uint64 * 2)]


class ExpireStatus(C.Structure):
    _fields_ = [("code", C.c_int32), ("pad", C.c_uint32), ("removed", C.c_uint64), ("s1", C.c_uint64),
                ("s2", C.c_uint64)]


for rec, size in ((VersionInfoInternal, 2060), (ServiceStatusInternal, 260), (SessionStatusInternal, 264),
                  (CleanerRun, 160), (CleanerStatsInternal, 352), (DirEntryInternal, 1104),
                  (StorageGroupConfiguration, 272), (ChangePair, 16), (FlushStatus, 40), (RollbackStatus, 56)):
    assert C.sizeof(rec) == size, rec

# ---- bindings -----------------------------------------------------------------

P, I32, U32, U64, S = C.c_void_p, C.c_int32, C.c_uint32, C.c_uint64, C.c_char_p
PP = C.POINTER(C.c_void_p)
PI32, PU64 = C.POINTER(C.c_int32), C.POINTER(C.c_uint64)
PLIST = C.POINTER(C.POINTER(C.c_char_p))
LOGCB = C.CFUNCTYPE(None, C.c_char_p, C.c_int32)
NAMECB = C.CFUNCTYPE(None, C.c_char_p)
ENTRYCB = C.CFUNCTYPE(None, C.POINTER(DirEntryInternal))
FLUSHCB = C.CFUNCTYPE(None, FlushStatus, C.c_void_p)
ROLLBACKCB = C.CFUNCTYPE(None, RollbackStatus, C.c_void_p)
EXPIRECB = C.CFUNCTYPE(None, ExpireStatus, C.c_void_p)
REPLCB = C.CFUNCTYPE(None, C.c_uint64, C.c_int32)
V = None  # returns nothing

SIGNATURES = {
    "D4KInitLibrary": (I32, [I32, S, PP]),
    "D4KInit": (I32, [S, PP, S, I32, S, S]),
    "D4KTerminateLibrary": (I32, [P]),
    "D4KTerminate": (I32, [P]),
    "D4KGetVersion": (I32, [PI32, P]),
    "D4KConfigure": (I32, [U32, U64, I32, P]),
    "D4KGetVersionInfo": (I32, [S, I32, S, S, PP, P]),
    "D4KGetPluginVersionInfo": (I32, [PP, P]),
    "D4KGetServerStatus": (I32, [S, I32, S, S, PP, P]),
    "D4KInitSession": (I32, [S, I32, I32, I32, S, S, PP, P]),
    "RegisterLoggerCallback": (V, [LOGCB]),
    "SessionCreateStorageGroup": (I32, [S, C.POINTER(StorageGroupConfiguration), PP, P]),
    "SessionOpenStorageGroup": (I32, [S, PP, P]),
    "SessionGetStorageGroups": (I32, [PLIST, PI32, P]),
    "SessionGetServerStats": (I32, [PP, P]),
    "SessionGetSessionStatus": (I32, [PP, P]),
    "SessionOpenCurrentUser": (I32, [PP, P]),
    "SessionClose": (V, [P]),
    "UserManagementGetName": (I32, [PP, P]),
    "UserManagementAdd": (I32, [S, S, P]),
    "UserManagementSetPassword": (I32, [S, P]),
    "UserManagementRemove": (I32, [S, P]),
    "UserManagementGetUsers": (I32, [PLIST, PI32, P]),
    "StorageGroupGetName": (I32, [PP, P]),
    "StorageGroupGetConfig": (I32, [PP, P]),
    "StorageGroupSetConfig": (I32, [C.POINTER(StorageGroupConfiguration), P]),
    "StorageGroupGetStats": (I32, [PP, P]),
    "StorageGroupOpenDevice": (I32, [S, PP, P]),
    "StorageGroupAddDevice": (I32, [S, PP, P]),
    "StorageGroupRemoveDevice": (I32, [S, P]),
    "StorageGroupGetDevices": (I32, [PLIST, PI32, P]),
    "StorageGroupDelete": (I32, [P]),
    "StorageGroupStartCleanerCommand": (I32, [I32, P]),
    "StorageGroupGetCleanerStats": (I32, [PP, P]),
    "StorageGroupClose": (V, [P]),
    "DeviceGetName": (I32, [PP, P]),
    "DeviceMakeDirectory": (I32, [S, P]),
    "DeviceRemoveDirectory": (I32, [S, P]),
    "DeviceRemoveNonEmptyDirectory": (I32, [S, PI32, P]),
    "DeviceForEachFileInDirectory": (I32, [S, NAMECB, P]),
    "DeviceForEachFileInDirectoryV2": (I32, [S, ENTRYCB, P]),
    "DeviceGetDirectoryEntries": (I32, [S, PLIST, PI32, P]),
    "DeviceOpenDirWalker": (I32, [S, PP, P]),
    "DeviceDirWalkerMoveNext": (I32, [PI32, P]),
    "DeviceDirWalkerGetCurrent": (I32, [PP, P]),
    "DeviceDirWalkerClose": (V, [P]),
    "DeviceGetPathEntry": (I32, [S, PP, P]),
    "DeviceOpenFile": (I32, [S, I32, PP, P]),
    "DeviceUnlink": (I32, [S, P]),
    "DeviceGetFileSize": (I32, [S, PU64, P]),
    "DeviceRenameFile": (I32, [S, S, P]),
    "DeviceIsAccessible": (I32, [S, I32, PI32, P]),
    "DeviceGetLastError": (I32, [PP, P]),
    "DeviceGetAttributes": (I32, [PP, P]),
    "DeviceGetStats": (I32, [PP, P]),
    "DevicePathToScid": (I32, [S, PU64, P]),
    "DeviceClose": (V, [P]),
    "FileRead": (I32, [U64, U64, P, PU64, P]),
    "FileReadWithPriority": (I32, [U64, U64, P, PU64, I32, I32, P]),
    "FileWrite": (I32, [U64, U64, P, PU64, P]),
    "FileFlush": (I32, [P]),
    "FileTruncate": (I32, [U64, P]),
    "FileSize": (I32, [PU64, P]),
    "FileCloseAndReportDedupeStats": (I32, [PP, P]),
    "FileClose": (V, [P]),
    "SnapshotFileRead": (I32, [U64, U64, P, PU64, P]),
    "SnapshotFileReadWithPriority": (I32, [U64, U64, P, PU64, I32, I32, P]),
    "SnapshotFileWrite": (I32, [U64, U64, P, PU64, P]),
    "SnapshotFileFlush": (I32, [P, FLUSHCB, P]),
    "SnapshotFileSize": (I32, [PU64, P]),
    "SnapshotFileGetScid": (I32, [PU64, P]),
    "SnapshotFileSetLinkage": (I32, [U64, U64, U64, P]),
    "SnapshotFileGetLinkage": (I32, [PU64, PU64, PU64, PU64, P]),
    "SnapshotFileClose": (V, [P]),
    "DeviceOpenSnapshotFileByPath": (I32, [S, C.c_char_p, I32, I32, U64, U64, P, PP]),
    "DeviceOpenSnapshotFileByScid": (I32, [U64, C.c_char_p, I32, I32, U64, U64, P, PP]),
    "DeviceCreateSnapshotFileAfterRollback": (I32, [C.c_char_p, U64, S, ROLLBACKCB, P, P, PP]),
    "DeviceDeleteSnapshotFiles": (I32, [C.c_char_p, U64, U64, EXPIRECB, P, P]),
    "DeviceSetSnapshotLinkage": (I32, [U64, C.c_char_p, U64, U64, U64, P]),
    "DeviceGetSnapshotLinkage": (I32, [U64, C.c_char_p, PU64, PU64, PU64, PU64, P]),
    "DeviceOpenChangeSet": (I32, [C.c_char_p, U64, U64, I32, P, PP]),
    "ChangeSetGetChanges": (I32, [C.POINTER(C.POINTER(ChangePair)), PI32, P]),
    "ChangeSetFreeChangesMemory": (V, [C.POINTER(ChangePair)]),
    "ChangeSetClose": (V, [P]),
    "FileReplicatorStart": (I32, [P, P, U64, U64, U64, REPLCB, P, PP, P]),
    "FileReplicatorIncludeFile": (I32, [P, P, U64, U64, U64, REPLCB, P, PP, P]),
    "FileReplicatorGetState": (I32, [PI32, P]),
    "FileReplicatorCopiedBytesCount": (I32, [PU64, P]),
    "FileReplicatorRequestStop": (I32, [P]),
    "FileReplicatorClose": (V, [P]),
}


def exported_names():
    with open(os.path.join(SOURCE, "storage_bridge", "exports.list")) as f:
        return {l.strip() for l in f if l.strip() and not l.startswith("#")}


def bind(path):
    lib = C.CDLL(path)
    for name, (res, args) in SIGNATURES.items():
        fn = getattr(lib, name)  # by name, as the agent binds them
        fn.restype = res
        fn.argtypes = args
    return lib


libc = C.CDLL(None)
libc.free.argtypes = [C.c_void_p]
libc.free.restype = None


def take_text(p):
    s = C.cast(p, C.c_char_p).value
    libc.free(p)
    return s


def take_record(p, rec):
    r = rec.from_buffer_copy(C.string_at(p, C.sizeof(rec)))
    libc.free(p)
    return r


def take_bytes(p, n):
    b = C.string_at(p, n)
    libc.free(p)
    return b


def take_list(lst, count):
    raw = C.cast(lst, C.POINTER(C.c_void_p))  # the pointers themselves, not Python copies
    out = [C.string_at(raw[i]) for i in range(count.value)]
    check(raw[count.value] is None, "a text list ends with a null entry")
    for i in range(count.value):
        libc.free(raw[i])
    libc.free(raw)
    return out


def calls(root):
    try:
        with open(os.path.join(root, "calls")) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def control(root, text):
    with open(os.path.join(root, "control"), "w") as f:
        f.write(text)


# ---- loading rules, each in a fresh process (the loader reads LD_LIBRARY_PATH at start) --

def load_child(directory):
    root = tempfile.mkdtemp(prefix="d4k-load-")
    try:
        os.environ["DPSVLINK_ROOT"] = root
        lib = bind(LIBRARY)
        api = C.c_void_p()
        rc = lib.D4KInitLibrary(3, directory.encode(), C.byref(api))
        if rc == 0:
            lib.D4KTerminateLibrary(api)
            lib.D4KTerminate(api)
        print(rc)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def loading_rules():
    empty = tempfile.mkdtemp(prefix="d4k-nolib-")
    try:
        cases = [  # directory, LD_LIBRARY_PATH, expected return
            (STANDINS, None, 0),       # the caller's directory first
            ("", STANDINS, 0),         # empty directory: bare name through the loader's path
            (empty, STANDINS, 0),      # not in the directory: falls back to the bare name
            (empty, None, -3),         # nowhere: DllNotFoundException
        ]
        for directory, ldpath, want in cases:
            env = dict(os.environ)
            env.pop("LD_LIBRARY_PATH", None)
            if ldpath:
                env["LD_LIBRARY_PATH"] = ldpath
            out = subprocess.run([sys.executable, __file__, "--load", directory], env=env,
                                 capture_output=True, text=True, timeout=60)
            eq(out.stdout.strip(), str(want), "loading from %r with LD_LIBRARY_PATH=%r (%s)"
               % (directory, ldpath, out.stderr.strip()))
    finally:
        shutil.rmtree(empty, ignore_errors=True)


def null_out_child(which):
    root = tempfile.mkdtemp(prefix="d4k-null-")
    try:
        os.environ["DPSVLINK_ROOT"] = root
        lib = bind(LIBRARY)
        if which == "D4KInitLibrary":
            rc = lib.D4KInitLibrary(3, STANDINS.encode(), None)
        else:
            rc = lib.D4KInit(STANDINS.encode(), None, b"appliance.example", 9443, b"admin", PASSWORD)
        with open("/proc/self/maps") as f:
            loaded = "libdpsvlink.so" in f.read()
        print(rc, "loaded" if loaded else "not-loaded", len(calls(root)))
    finally:
        shutil.rmtree(root, ignore_errors=True)


def null_out_parameters():
    """A null out-pointer is refused before the client library is loaded or initialised."""
    for which in ("D4KInitLibrary", "D4KInit"):
        out = subprocess.run([sys.executable, __file__, "--null-out", which], capture_output=True, text=True,
                             timeout=60)
        eq(out.stdout.strip(), "-5 not-loaded 0", "%s with a null out-pointer (%s)" % (which, out.stderr.strip()))


# ---- the whole life ---------------------------------------------------------------

def lifecycle(lib, root):
    logs = []
    log_cb = LOGCB(lambda msg, kind: logs.append((msg.decode(), kind)))
    lib.RegisterLoggerCallback(log_cb)
    host, port, user = b"appliance.example", 9443, b"admin"
    with open(os.path.join(root, "users"), "w") as f:
        f.write("admin\t%s\n" % PASSWORD.decode())

    api = C.c_void_p()
    eq(lib.D4KInitLibrary(3, STANDINS.encode(), C.byref(api)), 0, "D4KInitLibrary")
    v = C.c_int32()
    eq(lib.D4KGetVersion(C.byref(v), api), 0, "D4KGetVersion")
    eq(v.value, 3, "negotiated version")
    eq(lib.D4KConfigure(5, 1 << 33, 2, api), 0, "D4KConfigure")
    check("config 5 8589934592 2" in calls(root), "configuration record reaches the library")

    p = C.c_void_p()
    eq(lib.D4KGetVersionInfo(host, port, user, PASSWORD, C.byref(p), api), 0, "D4KGetVersionInfo")
    vi = take_record(p, VersionInfoInternal)
    eq((vi.name, vi.v1a, vi.v1b, vi.v1c, vi.v1d, vi.v2a, vi.v2b, vi.v2c, vi.v2d),
       (b"dpsvlink model appliance", 9, 8, 700, 6000, 5, 4, 300, 2000), "server version info")
    control(root, "info_name %s\ndescription %s\n" % ("n" * 1500, "d" * 2000))
    eq(lib.D4KGetVersionInfo(host, port, user, PASSWORD, C.byref(p), api), 0, "D4KGetVersionInfo long texts")
    vi = take_record(p, VersionInfoInternal)
    eq((len(vi.name), len(vi.description)), (1023, 1023), "long name and description cut to their fields")
    control(root, "")
    eq(lib.D4KGetPluginVersionInfo(C.byref(p), api), 0, "D4KGetPluginVersionInfo")
    vi = take_record(p, VersionInfoInternal)
    eq((vi.name, vi.v1a, vi.v1b, vi.v1c, vi.v1d, vi.v2a, vi.v2d), (b"dpsvlink model client", 3, 2, 1, 77, 0, 0),
       "plugin version info")
    control(root, "server_status 2\nserver_status_text %s\n" % ("t" * 300))
    eq(lib.D4KGetServerStatus(host, port, user, PASSWORD, C.byref(p), api), 0, "D4KGetServerStatus")
    st = take_record(p, ServiceStatusInternal)
    eq((st.text, st.status), (b"t" * 255, 2), "server status text cut to 255")
    control(root, "server_status 9\n")
    eq(lib.D4KGetServerStatus(host, port, user, PASSWORD, C.byref(p), api), 0, "D4KGetServerStatus")
    eq(take_record(p, ServiceStatusInternal).status, 0, "an unknown status is 0")
    control(root, "")

    api2 = C.c_void_p()
    eq(lib.D4KInit(STANDINS.encode(), C.byref(api2), host, port, user, PASSWORD), 0, "D4KInit")
    check(api2.value, "D4KInit writes its second argument")
    eq(lib.D4KInit(STANDINS.encode(), C.byref(C.c_void_p()), host, port, user, b"bad"), 47, "D4KInit bad login")
    eq(lib.D4KTerminate(api2), 0, "D4KTerminate of a second API object")

    session = C.c_void_p()
    eq(lib.D4KInitSession(host, port, 1, 2, user, PASSWORD, C.byref(session), api), 0, "D4KInitSession")
    check(("Session to 'appliance.example' initialized.", 5) in logs, "session log line")
    eq(lib.D4KInitSession(host, port, 1, 2, user, b"wrong", C.byref(C.c_void_p()), api), 47, "bad password")

    # Session, users.
    eq(lib.SessionGetServerStats(C.byref(p), session), 0, "SessionGetServerStats")
    eq(len(take_bytes(p, 16)), 16, "server stats record")
    control(root, "session_state 2\nserver_status 1\nserver_status_text %s\n" % ("u" * 400))
    eq(lib.SessionGetSessionStatus(C.byref(p), session), 0, "SessionGetSessionStatus")
    ss = take_record(p, SessionStatusInternal)
    eq((ss.state, ss.status.status, ss.status.text), (2, 1, b"u" * 255), "session status")
    control(root, "session_state 7\n")
    eq(lib.SessionGetSessionStatus(C.byref(p), session), 0, "SessionGetSessionStatus")
    eq(take_record(p, SessionStatusInternal).state, 0, "an unknown state is 0")
    control(root, "")
    um = C.c_void_p()
    eq(lib.SessionOpenCurrentUser(C.byref(um), session), 0, "SessionOpenCurrentUser")
    eq(lib.UserManagementGetName(C.byref(p), um), 0, "UserManagementGetName")
    eq(take_text(p), b"admin", "user name")
    eq(lib.UserManagementAdd(b"bob", b"bob-secret", um), 0, "UserManagementAdd")
    lst, cnt = C.POINTER(C.c_char_p)(), C.c_int32()
    eq(lib.UserManagementGetUsers(C.byref(lst), C.byref(cnt), um), 0, "UserManagementGetUsers")
    eq(take_list(lst, cnt), [b"admin", b"bob"], "users")
    eq(lib.UserManagementRemove(b"bob", um), 0, "UserManagementRemove")
    eq(lib.UserManagementRemove(b"bob", um), 7, "removing a missing user")
    eq(lib.UserManagementSetPassword(PASSWORD, um), 0, "UserManagementSetPassword")

    # Storage groups.
    eq(lib.SessionGetStorageGroups(C.byref(lst), C.byref(cnt), session), 0, "SessionGetStorageGroups empty")
    eq(take_list(lst, cnt), [], "no storage groups")
    cfg = StorageGroupConfiguration(b"group-passphrase", 1, 2, 3, 4)
    sg = C.c_void_p()
    long_cfg = StorageGroupConfiguration(b"p" * 255, 1, 2, 3, 4)
    eq(lib.SessionCreateStorageGroup(b"sg", C.byref(long_cfg), C.byref(sg), session), -5, "255-char passphrase")
    eq(lib.SessionCreateStorageGroup(b"n" * 256, C.byref(cfg), C.byref(sg), session), -5, "256-char name")
    eq(lib.SessionCreateStorageGroup(b"", C.byref(cfg), C.byref(sg), session), -5, "empty name")
    eq(lib.SessionCreateStorageGroup(b"sg", C.byref(cfg), C.byref(sg), session), 0, "SessionCreateStorageGroup")
    check(("Created storage group 'sg' CRT 3 CT 2 ET 1 RP 4", 0) in logs, "creation config log line")
    check(("Created storage group sg", 0) in logs, "creation log line")
    sg2 = C.c_void_p()
    eq(lib.SessionOpenStorageGroup(b"sg", C.byref(sg2), session), 0, "SessionOpenStorageGroup")
    check(("Storage group sg has been opened", 0) in logs, "open log line")
    lib.StorageGroupClose(sg2)
    eq(lib.SessionOpenStorageGroup(b"missing", C.byref(sg2), session), 7, "opening a missing group")
    eq(lib.SessionGetStorageGroups(C.byref(lst), C.byref(cnt), session), 0, "SessionGetStorageGroups")
    eq(take_list(lst, cnt), [b"sg"], "storage groups")
    eq(lib.StorageGroupGetName(C.byref(p), sg), 0, "StorageGroupGetName")
    eq(take_text(p), b"sg", "group name")
    eq(lib.StorageGroupGetConfig(C.byref(p), sg), 0, "StorageGroupGetConfig")
    c = take_record(p, StorageGroupConfiguration)
    eq((c.passphrase, c.ET, c.CT, c.CRT, c.RP), (b"group-passphrase", 1, 2, 3, 4), "configuration")
    eq(lib.StorageGroupSetConfig(C.byref(StorageGroupConfiguration(b"q" * 255, 5, 6, 7, 8)), sg), 0,
       "StorageGroupSetConfig")
    eq(lib.StorageGroupGetConfig(C.byref(p), sg), 0, "StorageGroupGetConfig")
    c = take_record(p, StorageGroupConfiguration)
    eq((c.passphrase, c.ET, c.RP), (b"q" * 255, 5, 0), "updated configuration")
    unterminated = StorageGroupConfiguration()
    C.memset(C.addressof(unterminated), ord("z"), 256)
    eq(lib.StorageGroupSetConfig(C.byref(unterminated), sg), -5, "passphrase filling its field")
    eq(lib.StorageGroupGetStats(C.byref(p), sg), 0, "StorageGroupGetStats")
    stats = take_bytes(p, 104)
    eq(stats[96:104], (0x5354415453475250).to_bytes(8, "little"), "statistics passed through whole")
    for cmd, want in ((1, 0), (2, 0), (3, 0), (4, -9), (0, -1), (5, -1)):
        eq(lib.StorageGroupStartCleanerCommand(cmd, sg), want, "cleaner command %d" % cmd)
    eq(lib.StorageGroupGetCleanerStats(C.byref(p), sg), 0, "StorageGroupGetCleanerStats")
    cs = take_record(p, CleanerStatsInternal)
    eq((cs.first.start, cs.first.FP, cs.second.FP, cs.second.CT, cs.v64, list(cs.v32)),
       (b"run 0 start", 100, 101, 21, 0, [0, 0, 0, 0, 0, 7]), "cleaner statistics")

    # Devices.
    eq(lib.StorageGroupGetDevices(C.byref(lst), C.byref(cnt), sg), 0, "StorageGroupGetDevices empty")
    eq(take_list(lst, cnt), [], "no devices")
    dev = C.c_void_p()
    eq(lib.StorageGroupAddDevice(b"d" * 256, C.byref(dev), sg), -5, "256-char device name")
    eq(lib.StorageGroupAddDevice(b"vol0", C.byref(dev), sg), 0, "StorageGroupAddDevice")
    other = C.c_void_p()
    eq(lib.StorageGroupAddDevice(b"spare", C.byref(other), sg), 0, "StorageGroupAddDevice")
    lib.DeviceClose(other)
    eq(lib.StorageGroupOpenDevice(b"spare", C.byref(other), sg), 0, "StorageGroupOpenDevice")
    lib.DeviceClose(other)
    eq(lib.StorageGroupGetDevices(C.byref(lst), C.byref(cnt), sg), 0, "StorageGroupGetDevices")
    eq(take_list(lst, cnt), [b"spare", b"vol0"], "devices")
    eq(lib.StorageGroupRemoveDevice(b"spare", sg), 0, "StorageGroupRemoveDevice")
    eq(lib.DeviceGetName(C.byref(p), dev), 0, "DeviceGetName")
    eq(take_text(p), b"vol0", "device name")
    tree = os.path.join(root, "groups", "sg", "devices", "vol0", "tree")

    eq(lib.DeviceMakeDirectory(b"/dir", dev), 0, "DeviceMakeDirectory")
    eq(lib.DeviceMakeDirectory(b"/dir/sub", dev), 0, "DeviceMakeDirectory")
    eq(lib.DeviceMakeDirectory(b"/dir/gone", dev), 0, "DeviceMakeDirectory")
    eq(lib.DeviceRemoveDirectory(b"/dir/gone", dev), 0, "DeviceRemoveDirectory")
    check(not os.path.exists(os.path.join(tree, "dir", "gone")), "directory removed")
    f = C.c_void_p()
    eq(lib.DeviceOpenFile(b"/dir/file.bin", 3, C.byref(f), dev), 0, "DeviceOpenFile")
    data = os.urandom(200000)
    n = C.c_uint64()
    eq(lib.FileWrite(0, len(data), data, C.byref(n), f), 0, "FileWrite")
    eq(n.value, len(data), "bytes written")
    eq(lib.FileFlush(f), 0, "FileFlush")
    with open(os.path.join(tree, "dir", "file.bin"), "rb") as fh:
        eq(fh.read(), data, "data persisted in the model")
    buf = C.create_string_buffer(len(data))
    eq(lib.FileRead(0, len(data), buf, C.byref(n), f), 0, "FileRead")
    eq(buf.raw[:n.value], data, "read back")
    eq(lib.FileReadWithPriority(100, 50, buf, C.byref(n), 2, 1, f), 0, "FileReadWithPriority")
    eq(buf.raw[:50], data[100:150], "read with priority")
    check("priority 2 1" in calls(root), "priority and read-ahead reach the library")
    eq(lib.FileTruncate(1000, f), 0, "FileTruncate")
    eq(lib.FileSize(C.byref(n), f), 0, "FileSize")
    eq(n.value, 1000, "size after truncate")
    eq(lib.FileCloseAndReportDedupeStats(C.byref(p), f), 0, "FileCloseAndReportDedupeStats")
    check(len(take_bytes(p, 56)) == 56, "dedupe statistics")

    for name in (b"a.txt", b"b.txt"):
        eq(lib.DeviceOpenFile(b"/dir/sub/" + name, 2, C.byref(f), dev), 0, "DeviceOpenFile")
        lib.FileClose(f)
    eq(lib.DeviceGetFileSize(b"/dir/file.bin", C.byref(n), dev), 0, "DeviceGetFileSize")
    eq(n.value, 1000, "size by path")
    eq(lib.DeviceRenameFile(b"/dir/file.bin", b"/dir/renamed.bin", dev), 0, "DeviceRenameFile")
    acc = C.c_int32()
    eq(lib.DeviceIsAccessible(b"/dir/renamed.bin", 4, C.byref(acc), dev), 0, "DeviceIsAccessible")
    eq(acc.value, 1, "accessible")
    eq(lib.DeviceIsAccessible(b"/dir/missing", 0, C.byref(acc), dev), 0, "DeviceIsAccessible missing")
    eq(acc.value, 0, "not accessible")

    names = []
    keep1 = NAMECB(lambda s: names.append(s))
    eq(lib.DeviceForEachFileInDirectory(b"/dir", keep1, dev), 0, "DeviceForEachFileInDirectory")
    eq(names, [b"renamed.bin", b"sub"], "scanned names")
    entries = []
    keep2 = ENTRYCB(lambda e: entries.append((e.contents.name, e.contents.kind, e.contents.value1)))
    eq(lib.DeviceForEachFileInDirectoryV2(b"/dir", keep2, dev), 0, "DeviceForEachFileInDirectoryV2")
    eq(entries[0][:2], (b"renamed.bin", 1), "full entry of a file")
    eq(entries[0][2], 1000, "entry size passed through")
    eq(entries[1][1], 0, "a directory has kind 0")
    eq(lib.DeviceForEachFileInDirectory(b"/dir", NAMECB(), dev), -7, "null scan callback")
    eq(lib.DeviceForEachFileInDirectoryV2(b"/dir", ENTRYCB(), dev), -7, "null V2 scan callback")
    eq(lib.DeviceGetDirectoryEntries(b"/dir/sub", C.byref(lst), C.byref(cnt), dev), 0, "DeviceGetDirectoryEntries")
    eq(take_list(lst, cnt), [b"a.txt", b"b.txt"], "directory entries")

    walker = C.c_void_p()
    eq(lib.DeviceOpenDirWalker(b"/dir", C.byref(walker), dev), 0, "DeviceOpenDirWalker")
    eq(lib.DeviceDirWalkerGetCurrent(C.byref(p), walker), -7, "no current entry before MoveNext")
    more = C.c_int32()
    seen = []
    while True:
        eq(lib.DeviceDirWalkerMoveNext(C.byref(more), walker), 0, "DeviceDirWalkerMoveNext")
        if not more.value:
            break
        eq(lib.DeviceDirWalkerGetCurrent(C.byref(p), walker), 0, "DeviceDirWalkerGetCurrent")
        e = take_record(p, DirEntryInternal)
        seen.append((e.name, e.kind))
    eq(seen, [(b"renamed.bin", 1), (b"sub", 0)], "walk")
    eq(lib.DeviceDirWalkerGetCurrent(C.byref(p), walker), -7, "no current entry at the end")
    lib.DeviceDirWalkerClose(walker)
    eq(lib.DeviceGetPathEntry(b"/dir/renamed.bin", C.byref(p), dev), 0, "DeviceGetPathEntry")
    eq(take_record(p, DirEntryInternal).name, b"renamed.bin", "path entry")
    eq(lib.DeviceUnlink(b"/dir/renamed.bin", dev), 0, "DeviceUnlink")
    eq(lib.DeviceGetFileSize(b"/dir/renamed.bin", C.byref(n), dev), 7, "size of a deleted file")
    eq(lib.DeviceGetLastError(C.byref(p), dev), 0, "DeviceGetLastError")
    check(len(take_text(p)) > 0, "last error text")
    eq(lib.DeviceGetAttributes(C.byref(p), dev), 0, "DeviceGetAttributes")
    eq(len(take_bytes(p, 56)), 56, "device attributes")
    eq(lib.DeviceGetStats(C.byref(p), dev), 0, "DeviceGetStats")
    eq(take_bytes(p, 160)[152:], (0x5354415453444556).to_bytes(8, "little"), "device stats passed whole")
    cnt32 = C.c_int32()
    eq(lib.DeviceRemoveNonEmptyDirectory(b"/dir", C.byref(cnt32), dev), 0, "DeviceRemoveNonEmptyDirectory")
    eq(cnt32.value, 4, "removed entries")
    check(not os.path.exists(os.path.join(tree, "dir")), "tree removed")

    # Snapshot images.
    vol = bytes(range(16))
    img = C.c_void_p()
    eq(lib.DeviceOpenSnapshotFileByPath(b"/images/base", vol, 1, 0x01, 0, 0, dev, C.byref(img)), 0,
       "DeviceOpenSnapshotFileByPath")
    base = os.urandom(64 * 1024)
    eq(lib.SnapshotFileWrite(0, len(base), base, C.byref(n), img), 0, "SnapshotFileWrite")
    reports = []
    flush_cb = FLUSHCB(lambda s, ctx: reports.append((s.code, ctx)))
    eq(lib.SnapshotFileFlush(img, flush_cb, C.c_void_p(1234)), 0, "SnapshotFileFlush")
    eq([r[0] for r in reports], [8, 8, 0], "flush reports")
    eq({r[1] for r in reports}, {1234}, "flush context")
    eq(lib.SnapshotFileFlush(img, FLUSHCB(), None), 0, "SnapshotFileFlush without callback")
    eq(lib.SnapshotFileSize(C.byref(n), img), 0, "SnapshotFileSize")
    eq(n.value, len(base), "image size")
    base_id = C.c_uint64()
    eq(lib.SnapshotFileGetScid(C.byref(base_id), img), 0, "SnapshotFileGetScid")
    check(base_id.value > 0, "image id")
    eq(lib.SnapshotFileSetLinkage(11, 22, 33, img), 0, "SnapshotFileSetLinkage")
    l4 = [C.c_uint64() for _ in range(4)]
    eq(lib.SnapshotFileGetLinkage(*[C.byref(x) for x in l4], img), 0, "SnapshotFileGetLinkage")
    eq([x.value for x in l4], [11, 22, 33, base_id.value], "linkage")
    eq(lib.FileRead(0, 16, buf, C.byref(n), img), 0, "a snapshot file serves where a file is expected")
    eq(buf.raw[:16], base[:16], "image read through FileRead")
    lib.SnapshotFileClose(img)
    check(any(c == "image_close" for c in calls(root)), "image closed")

    sid = C.c_uint64()
    eq(lib.DevicePathToScid(b"/images/base", C.byref(sid), dev), 0, "DevicePathToScid")
    eq(sid.value, base_id.value, "id by path")
    eq(lib.DeviceOpenSnapshotFileByScid(base_id.value, vol, 1, 0x10, 0, 0, dev, C.byref(img)), 0,
       "DeviceOpenSnapshotFileByScid")
    changed = bytearray(base)
    changed[5000:5010] = b"X" * 10
    changed[40000] ^= 0xFF
    eq(lib.SnapshotFileWrite(0, len(changed), bytes(changed), C.byref(n), img), 0, "write by id, mode 0x10")
    lib.SnapshotFileClose(img)
    eq(lib.DeviceSetSnapshotLinkage(base_id.value, vol, 1, 2, 3, dev), 0, "DeviceSetSnapshotLinkage")
    eq(lib.DeviceGetSnapshotLinkage(base_id.value, vol, *[C.byref(x) for x in l4], dev), 0,
       "DeviceGetSnapshotLinkage")
    eq([x.value for x in l4], [1, 2, 3, base_id.value], "device linkage")

    ro = C.c_void_p()
    eq(lib.DeviceOpenSnapshotFileByPath(b"/images/base", vol, 1, 0x02, 0, 0, dev, C.byref(ro)), 0, "open read-only")
    eq(lib.SnapshotFileWrite(0, 1, b"x", C.byref(n), ro), -7, "write on a read-only image")
    eq(lib.SnapshotFileReadWithPriority(5000, 10, buf, C.byref(n), 1, 1, ro), 0, "SnapshotFileReadWithPriority")
    eq(buf.raw[:10], b"X" * 10, "image data")
    eq(lib.SnapshotFileRead(0, 4, buf, C.byref(n), ro), 0, "SnapshotFileRead")
    before = len(calls(root))
    eq(lib.FileCloseAndReportDedupeStats(C.byref(p), ro), -9, "dedupe stats of an image")
    check("image_close" in calls(root)[before:], "the image handle is released anyway")

    rb = []
    rb_cb = ROLLBACKCB(lambda s, ctx: rb.append(s.code))
    roll = C.c_void_p()
    eq(lib.DeviceCreateSnapshotFileAfterRollback(vol, base_id.value, b"/images/rolled", rb_cb, None, dev,
                                                 C.byref(roll)), 0, "DeviceCreateSnapshotFileAfterRollback")
    eq(rb, [8, 0], "rollback reports")
    rid = C.c_uint64()
    eq(lib.SnapshotFileGetScid(C.byref(rid), roll), 0, "rolled image id")
    eq(lib.SnapshotFileRead(5000, 10, buf, C.byref(n), roll), 0, "read the rolled image")
    eq(buf.raw[:10], b"X" * 10, "rolled image content")

    # Change sets between two images: the model compares their bytes.
    chs = C.c_void_p()
    orig = C.c_void_p()
    eq(lib.DeviceOpenSnapshotFileByPath(b"/images/orig", vol, 1, 0x01, 0, 0, dev, C.byref(orig)), 0, "create orig")
    eq(lib.SnapshotFileWrite(0, len(base), base, C.byref(n), orig), 0, "write orig")
    oid = C.c_uint64()
    lib.SnapshotFileGetScid(C.byref(oid), orig)
    lib.SnapshotFileClose(orig)
    eq(lib.DeviceOpenChangeSet(vol, oid.value, base_id.value, 0, dev, C.byref(chs)), 0, "DeviceOpenChangeSet")
    pairs, count = C.POINTER(ChangePair)(), C.c_int32()
    eq(lib.ChangeSetGetChanges(C.byref(pairs), C.byref(count), chs), 0, "ChangeSetGetChanges")
    got = [(pairs[i].offset, pairs[i].length) for i in range(count.value)]
    eq(got, [(4096, 4096), (36864, 4096)], "changed regions")
    lib.ChangeSetFreeChangesMemory(pairs)
    lib.ChangeSetClose(chs)
    eq(lib.DeviceOpenChangeSet(vol, base_id.value, base_id.value, 0, dev, C.byref(chs)), 0, "empty change set")
    sentinel = C.POINTER(ChangePair)(ChangePair(7, 7))
    keep_addr = C.cast(sentinel, C.c_void_p).value
    count.value = 99
    eq(lib.ChangeSetGetChanges(C.byref(sentinel), C.byref(count), chs), 0, "ChangeSetGetChanges empty")
    eq(count.value, 0, "no changes")
    eq(C.cast(sentinel, C.c_void_p).value, keep_addr, "list out-parameter untouched")
    lib.ChangeSetClose(chs)

    # Replication between two open files.
    src, dst = C.c_void_p(), C.c_void_p()
    eq(lib.DeviceOpenFile(b"/src", 3, C.byref(src), dev), 0, "open source")
    eq(lib.DeviceOpenFile(b"/dst", 3, C.byref(dst), dev), 0, "open target")
    payload = os.urandom(300000)
    lib.FileWrite(0, len(payload), payload, C.byref(n), src)
    done = threading.Event()
    result = []
    repl_cb = REPLCB(lambda b, r: (result.append((b, r)), done.set()))
    rep = C.c_void_p()
    control(root, "repl_delay_ms 0\nrepl_hold 1\n")
    eq(lib.FileReplicatorStart(src, dst, 1000, 0, 250000, repl_cb, C.c_void_p(99), C.byref(rep), api), 0,
       "FileReplicatorStart")
    state = C.c_int32()
    eq(lib.FileReplicatorGetState(C.byref(state), rep), 0, "FileReplicatorGetState")
    eq(state.value, 1, "running")
    eq(lib.FileReplicatorCopiedBytesCount(C.byref(n), rep), 0, "FileReplicatorCopiedBytesCount")
    eq(n.value, 0, "nothing copied while held")
    control(root, "")
    check(done.wait(20), "replication callback")
    eq(result, [(250000, 0)], "replication result")
    eq(lib.FileReplicatorGetState(C.byref(state), rep), 0, "FileReplicatorGetState")
    eq(state.value, 2, "completed")
    eq(lib.FileReplicatorCopiedBytesCount(C.byref(n), rep), 0, "FileReplicatorCopiedBytesCount")
    eq(n.value, 250000, "copied bytes")
    with open(os.path.join(tree, "dst"), "rb") as fh:
        eq(fh.read(), payload[1000:251000], "replicated bytes")
    eq(lib.FileReplicatorRequestStop(rep), 0, "FileReplicatorRequestStop")
    lib.FileReplicatorClose(rep)
    done.clear()
    eq(lib.FileReplicatorIncludeFile(src, dst, 0, 0, 10, repl_cb, None, C.byref(rep), api), 0,
       "FileReplicatorIncludeFile")
    check(done.wait(20), "include callback")
    lib.FileReplicatorClose(rep)
    control(root, "repl_hold 1\n")
    done.clear()
    result.clear()
    eq(lib.FileReplicatorStart(src, dst, 0, 0, 10, repl_cb, None, C.byref(rep), api), 0, "start, then delete")
    lib.FileReplicatorClose(rep)  # its callback arrives later and finds nothing
    control(root, "")
    time.sleep(0.2)
    eq(result, [], "a late callback of a closed replicator reaches nobody")
    lib.FileClose(src)
    lib.FileClose(dst)

    # Expiry; the expire callback is the caller's own.
    expired = threading.Event()
    exp_cb = EXPIRECB(lambda s, ctx: expired.set() if s.code == 0 and s.removed >= 1 else None)
    lib.SnapshotFileClose(roll)
    eq(lib.DeviceDeleteSnapshotFiles(vol, 0, 0, exp_cb, None, dev), 0, "DeviceDeleteSnapshotFiles")
    check(expired.wait(20), "expire callback")
    eq(lib.DevicePathToScid(b"/images/base", C.byref(sid), dev), 7, "expired image gone")

    # Bad input: null handles and out-parameters, failures of the library.
    eq(lib.DeviceGetName(None, dev), -5, "null out-parameter")
    eq(lib.DeviceMakeDirectory(b"/x", None), -5, "null device")
    eq(lib.SnapshotFileFlush(None, FLUSHCB(), None), -5, "null snapshot file")
    eq(lib.FileReplicatorGetState(C.byref(state), None), -5, "null replicator")
    eq(lib.DeviceOpenSnapshotFileByPath(b"/i", None, 1, 1, 0, 0, dev, C.byref(img)), -5, "null volume id")
    # A null data buffer is refused unless nothing is to be moved.
    bf = C.c_void_p()
    eq(lib.DeviceOpenFile(b"/nullbuf", 3, C.byref(bf), dev), 0, "open for null buffers")
    for name, call in (("FileRead", lambda ln: lib.FileRead(0, ln, None, C.byref(n), bf)),
                       ("FileReadWithPriority", lambda ln: lib.FileReadWithPriority(0, ln, None, C.byref(n), 1, 1, bf)),
                       ("FileWrite", lambda ln: lib.FileWrite(0, ln, None, C.byref(n), bf))):
        eq(call(16), -5, name + " into a null buffer")
        eq(call(0), 0, name + " of nothing")
    lib.FileClose(bf)
    control(root, "fail makedir 12\n")
    eq(lib.DeviceMakeDirectory(b"/x", dev), 12, "library status passed through")
    control(root, "")

    # Closing in reverse order, then termination.
    lib.DeviceClose(dev)
    eq(lib.StorageGroupRemoveDevice(b"vol0", sg), 0, "remove the device")
    eq(lib.StorageGroupDelete(sg), 0, "StorageGroupDelete")
    eq(lib.StorageGroupGetName(C.byref(p), sg), 0, "name after delete")
    eq(take_text(p), b"sg", "name after delete")
    lib.StorageGroupClose(sg)
    lib.SessionClose(session)
    eq(lib.D4KTerminateLibrary(api), 0, "D4KTerminateLibrary")
    check(("D4K library terminated", 0) in logs, "termination log line")
    eq(lib.D4KGetVersionInfo(host, port, user, PASSWORD, C.byref(p), api), -7, "use after termination")
    eq(lib.D4KTerminateLibrary(api), 0, "terminating twice")
    eq(lib.D4KTerminate(api), 0, "D4KTerminate")

    for close in ("SessionClose", "StorageGroupClose", "DeviceClose", "DeviceDirWalkerClose", "FileClose",
                  "SnapshotFileClose", "ChangeSetClose", "ChangeSetFreeChangesMemory", "FileReplicatorClose"):
        getattr(lib, close)(None)
    eq(lib.D4KTerminate(None), 0, "D4KTerminate(null)")
    lib.RegisterLoggerCallback(LOGCB())

    for msg, _ in logs:
        check(PASSWORD.decode() not in msg and "bob-secret" not in msg, "a password in a log line: " + msg)
    eq({k for _, k in logs} - {0, 2, 3, 5}, set(), "log message types")


def sanitizer_preload():
    """An ASan build of the library needs its runtime loaded first into the interpreter."""
    if os.environ.get("D4K_TEST_PRELOADED"):
        return None
    out = subprocess.run(["ldd", LIBRARY], capture_output=True, text=True).stdout
    found = {}
    runtimes = ("libasan.so", "libclang_rt.asan-x86_64.so")  # gcc's, clang's
    for line in out.splitlines():
        for lib in runtimes + ("libstdc++.so",):
            if lib in line and "=>" in line:
                found[lib] = line.split("=>")[1].split()[0]
    if not any(r in found for r in runtimes):
        return None
    # The runtime first; the C++ library with it, so that its interceptors find __cxa_throw.
    return " ".join(found[k] for k in runtimes + ("libstdc++.so",) if k in found)


def main():
    asan = sanitizer_preload()
    if asan:
        env = dict(os.environ, LD_PRELOAD=asan, D4K_TEST_PRELOADED="1",
                   # The interpreter's own allocations are no leaks of ours; the
                   # later option wins, so this one goes last.
                   ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        os.execve(sys.executable, [sys.executable] + sys.argv, env)
    if len(sys.argv) == 3 and sys.argv[1] == "--load":
        load_child(sys.argv[2])
        return 0
    if len(sys.argv) == 3 and sys.argv[1] == "--null-out":
        null_out_child(sys.argv[2])
        return 0
    if not os.path.exists(os.path.join(STANDINS, "libdpsvlink.so")):
        print("model client library not built", file=sys.stderr)
        return 77
    eq(set(SIGNATURES), exported_names(), "every export is bound")
    loading_rules()
    null_out_parameters()
    root = tempfile.mkdtemp(prefix="d4k-c-")
    try:
        os.environ["DPSVLINK_ROOT"] = root
        lifecycle(bind(LIBRARY), root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if failures:
        print("%d check(s) failed" % len(failures), file=sys.stderr)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
