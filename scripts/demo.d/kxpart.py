#!/usr/bin/env python3
"""Lays a new partition table on a disk through libkxpart's map_device, as the
agent does before a restore.

  kxpart.py LIBDIR DEVICE gpt|mbr SIZE_BYTES[:TYPE] ...
"""
import ctypes
import sys

LOG_CB = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_char_p)


class Partition(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("size", ctypes.c_uint64), ("type", ctypes.c_uint8)]


class Device(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("path", ctypes.c_char * 256),
        ("table_type", ctypes.c_uint32),
        ("boot_index", ctypes.c_uint16),
        ("swap_index", ctypes.c_uint16),
        ("count", ctypes.c_uint16),
        ("first_offset", ctypes.c_uint64),
        ("partitions", ctypes.POINTER(Partition)),
        ("log_callback", LOG_CB),
    ]


assert ctypes.sizeof(Partition) == 9 and ctypes.sizeof(Device) == 290


def main(argv):
    libdir, device, kind, *parts = argv
    lib = ctypes.CDLL(f"{libdir}/libkxpart.so.0")
    lib.map_device.argtypes = [ctypes.POINTER(Device)]
    lib.map_device.restype = ctypes.c_int

    entries = (Partition * len(parts))()
    for i, item in enumerate(parts):
        size, _, ptype = item.partition(":")
        entries[i].size = int(size)
        entries[i].type = int(ptype, 16) if ptype else 0

    @LOG_CB
    def log(line):
        print("    libkxpart:", line.decode(errors="replace"))
        return 0

    dev = Device()
    dev.path = device.encode()
    dev.table_type = {"mbr": 0, "gpt": 1, "none": 2}[kind]
    dev.boot_index = 0xFFFF
    dev.swap_index = 0xFFFF
    dev.count = len(parts)
    dev.first_offset = 1 << 20
    dev.partitions = entries
    dev.log_callback = log
    rc = lib.map_device(ctypes.byref(dev))
    if rc != 0:
        print(f"map_device failed with code {rc}", file=sys.stderr)
    return rc


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
