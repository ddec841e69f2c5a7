#!/usr/bin/env python3
"""Keeps the demo's two backup images on the storage appliance through
libd4k.native, as the managed agent does: session, storage group, device,
snapshot images written and read back, and the change set between them.

  appliance.py LIBDIR STANDINS ROOT BASE_IMAGE SECOND_IMAGE CHANGELOG
"""
import ctypes as C
import hashlib
import os
import secrets
import sys
import time

P, I32, U32, U64, S = C.c_void_p, C.c_int32, C.c_uint32, C.c_uint64, C.c_char_p
PP, PU64, PI32 = C.POINTER(C.c_void_p), C.POINTER(C.c_uint64), C.POINTER(C.c_int32)
LOGCB = C.CFUNCTYPE(None, C.c_char_p, C.c_int32)
FLUSHCB = C.CFUNCTYPE(None, C.c_char * 40, C.c_void_p)
CHUNK = 4 << 20


class StorageGroupConfiguration(C.Structure):
    _pack_ = 1
    _fields_ = [("passphrase", C.c_char * 256), ("ET", U32), ("CT", U32), ("CRT", U32), ("RP", U32)]


class ChangePair(C.Structure):
    _fields_ = [("offset", U64), ("length", U64)]


SIGNATURES = {
    "RegisterLoggerCallback": (None, [LOGCB]),
    "D4KInitLibrary": (I32, [I32, S, PP]),
    "D4KTerminateLibrary": (I32, [P]),
    "D4KTerminate": (I32, [P]),
    "D4KInitSession": (I32, [S, I32, I32, I32, S, S, PP, P]),
    "SessionCreateStorageGroup": (I32, [S, C.POINTER(StorageGroupConfiguration), PP, P]),
    "SessionClose": (None, [P]),
    "StorageGroupAddDevice": (I32, [S, PP, P]),
    "StorageGroupClose": (None, [P]),
    "DeviceOpenSnapshotFileByPath": (I32, [S, C.c_char_p, I32, I32, U64, U64, P, PP]),
    "DeviceOpenChangeSet": (I32, [C.c_char_p, U64, U64, I32, P, PP]),
    "DeviceClose": (None, [P]),
    "SnapshotFileWrite": (I32, [U64, U64, P, PU64, P]),
    "SnapshotFileRead": (I32, [U64, U64, P, PU64, P]),
    "SnapshotFileFlush": (I32, [P, FLUSHCB, P]),
    "SnapshotFileGetScid": (I32, [PU64, P]),
    "SnapshotFileSize": (I32, [PU64, P]),
    "SnapshotFileClose": (None, [P]),
    "ChangeSetGetChanges": (I32, [C.POINTER(C.POINTER(ChangePair)), PI32, P]),
    "ChangeSetFreeChangesMemory": (None, [C.POINTER(ChangePair)]),
    "ChangeSetClose": (None, [P]),
}


def mib(n):
    m = n / 1048576
    return f"{m:.1f} MiB" if m < 10 and m != int(m) else f"{m:.0f} MiB"


def rate(n, secs):
    return f"{n / 1048576 / secs:.0f} MiB/s" if secs > 0 else "-"


def ok(rc, what):
    if rc != 0:
        raise SystemExit(f"{what} failed with {rc}")


def main(libdir, standins, root, first, second, changelog):
    os.makedirs(root, exist_ok=True)
    os.environ["DPSVLINK_ROOT"] = root  # the appliance model's own setting
    user, password = b"agent", secrets.token_hex(12).encode()
    fd = os.open(os.path.join(root, "users"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, b"%s\t%s\n" % (user, password))
    os.close(fd)

    lib = C.CDLL(os.path.join(libdir, "libd4k.native.so.0"))
    for name, (res, args) in SIGNATURES.items():
        fn = getattr(lib, name)
        fn.restype, fn.argtypes = res, args

    log_cb = LOGCB(lambda msg, kind: print(f"  bridge log [{kind}]: {msg.decode(errors='replace')}"))
    lib.RegisterLoggerCallback(log_cb)
    api, session, group, device = C.c_void_p(), C.c_void_p(), C.c_void_p(), C.c_void_p()
    ok(lib.D4KInitLibrary(3, standins.encode(), C.byref(api)), "D4KInitLibrary")
    ok(lib.D4KInitSession(b"appliance.local", 9443, 1, 2, user, password, C.byref(session), api), "D4KInitSession")
    cfg = StorageGroupConfiguration(secrets.token_hex(16).encode(), 30, 7, 1, 0)
    ok(lib.SessionCreateStorageGroup(b"demo-backups", C.byref(cfg), C.byref(group), session),
       "SessionCreateStorageGroup")
    ok(lib.StorageGroupAddDevice(b"source-volume", C.byref(device), group), "StorageGroupAddDevice")
    volume_id = secrets.token_bytes(16)

    flushes = []
    flush_cb = FLUSHCB(lambda status, ctx: flushes.append(bytes(status)[:4]))

    def store(path, image):
        img, n = C.c_void_p(), C.c_uint64()
        ok(lib.DeviceOpenSnapshotFileByPath(path, volume_id, 1, 0x01, 0, 0, device, C.byref(img)),
           "DeviceOpenSnapshotFileByPath")
        with open(image, "rb") as f:
            off = 0
            while chunk := f.read(CHUNK):
                ok(lib.SnapshotFileWrite(off, len(chunk), chunk, C.byref(n), img), "SnapshotFileWrite")
                off += len(chunk)
        ok(lib.SnapshotFileFlush(img, flush_cb, None), "SnapshotFileFlush")
        scid = C.c_uint64()
        ok(lib.SnapshotFileGetScid(C.byref(scid), img), "SnapshotFileGetScid")
        lib.SnapshotFileClose(img)
        print(f"demo: stored {os.path.basename(image)} as {path.decode()} (image id {scid.value})")
        return scid.value

    def digest(path):
        img, n, size = C.c_void_p(), C.c_uint64(), C.c_uint64()
        ok(lib.DeviceOpenSnapshotFileByPath(path, volume_id, 1, 0x02, 0, 0, device, C.byref(img)),
           "DeviceOpenSnapshotFileByPath")
        ok(lib.SnapshotFileSize(C.byref(size), img), "SnapshotFileSize")
        h, buf, off = hashlib.sha256(), C.create_string_buffer(CHUNK), 0
        while off < size.value:
            ok(lib.SnapshotFileRead(off, min(CHUNK, size.value - off), buf, C.byref(n), img), "SnapshotFileRead")
            h.update(buf.raw[:n.value])
            off += n.value
        lib.SnapshotFileClose(img)
        return h.hexdigest()

    t0 = time.monotonic()
    first_id = store(b"/images/base", first)
    second_id = store(b"/images/incremental", second)
    written, write_secs = os.path.getsize(first) + os.path.getsize(second), time.monotonic() - t0
    with open(second, "rb") as f:
        want = hashlib.file_digest(f, "sha256").hexdigest()
    t0 = time.monotonic()
    if digest(b"/images/incremental") != want:
        raise SystemExit("the image read back differs from the one written")
    read, read_secs = os.path.getsize(second), time.monotonic() - t0
    print("demo: incremental image read back from the appliance, byte for byte equal")

    changes, pairs, count = C.c_void_p(), C.POINTER(ChangePair)(), C.c_int32()
    ok(lib.DeviceOpenChangeSet(volume_id, first_id, second_id, 0, device, C.byref(changes)), "DeviceOpenChangeSet")
    ok(lib.ChangeSetGetChanges(C.byref(pairs), C.byref(count), changes), "ChangeSetGetChanges")
    appliance_blocks = set()
    for i in range(count.value):
        off, length = pairs[i].offset, pairs[i].length
        appliance_blocks.update(range(off // 4096, (off + length + 4095) // 4096))
    if count.value:
        lib.ChangeSetFreeChangesMemory(pairs)
    lib.ChangeSetClose(changes)

    logged_blocks = set()
    with open(changelog) as f:
        for line in f:
            start, blocks = (int(x) for x in line.split())
            logged_blocks.update(range(start // 8, start // 8 + blocks))
    print(f"demo: change set between the images: {count.value} regions, {len(appliance_blocks)} blocks; "
          f"change log: {len(logged_blocks)} blocks")
    if not appliance_blocks <= logged_blocks:
        raise SystemExit(f"{len(appliance_blocks - logged_blocks)} changed blocks are missing from the change log")
    if appliance_blocks != logged_blocks:
        raise SystemExit(f"{len(logged_blocks - appliance_blocks)} logged blocks did not change")
    print("demo: the appliance's change set matches the incremental backup's blocks")
    print(f"figure: 2 images {mib(written)} stored in {write_secs:.1f} s ({rate(written, write_secs)}), "
          f"{mib(read)} read back in {read_secs:.1f} s ({rate(read, read_secs)})")

    lib.DeviceClose(device)
    lib.StorageGroupClose(group)
    lib.SessionClose(session)
    ok(lib.D4KTerminateLibrary(api), "D4KTerminateLibrary")
    ok(lib.D4KTerminate(api), "D4KTerminate")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
