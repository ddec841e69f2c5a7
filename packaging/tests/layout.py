"""What an install of the product holds, per component (runtime, dev), for
the package layout (prefix /usr). Paths are relative to the root; a value is
"file", "exec" (a file with execute bits) or "link:TARGET"."""
import os
import subprocess

PROGRAMS = ["snapctl", "snapcopy", "snapboot", "kxfs_blist", "kxvdisk", "kxvdctl"]
LIBDIR = "opt/veltrix/lib64"
RUNPATH = "/" + LIBDIR
MULTIARCH = "x86_64-linux-gnu"
PKGCONFIGDIR = "usr/lib/%s/pkgconfig" % MULTIARCH
UNITDIR = "lib/systemd/system"
UNITS = ["kxvdisk.service", "snapboot.service"]

# (library file stem, soname version, pkg-config name)
LIBRARIES = [("libsnapctl", 1, "snapctl"), ("libkxfs", 0, "kxfs"), ("libkxfmap", 0, "kxfmap"),
             ("libkxaio", 0, "kxaio"), ("libkxpart", 0, "kxpart"), ("libd4k.native", 0, "d4k.native")]
HEADERS = ["snapctl.h", "kxfs/kxfs.h", "kxfmap.h", "kxaio.h", "kxpart.h", "d4k_native.h"]


def version(source_dir):
    with open(os.path.join(source_dir, "VERSION")) as f:
        return f.readline().strip()


def expected(ver):
    """{"runtime": {path: kind}, "dev": {path: kind}} of an install."""
    run, dev = {}, {}
    for p in PROGRAMS:
        run["usr/bin/" + p] = "exec"
        run["usr/share/man/man8/%s.8" % p] = "file"
    for stem, so, pc in LIBRARIES:
        real = "%s.so.%d.%s" % (stem, so, ver)
        run["%s/%s" % (LIBDIR, real)] = "file"
        run["%s/%s.so.%d" % (LIBDIR, stem, so)] = "link:" + real
        dev["%s/%s.so" % (LIBDIR, stem)] = "link:%s.so.%d" % (stem, so)
        dev["%s/%s.pc" % (PKGCONFIGDIR, pc)] = "file"
    for h in HEADERS:
        dev["usr/include/veltrix/" + h] = "file"
    for u in UNITS:
        run["%s/%s" % (UNITDIR, u)] = "file"
    run["usr/libexec/veltrix/snapboot-attach"] = "exec"
    run["usr/share/initramfs-tools/hooks/snapboot"] = "exec"
    run["usr/share/initramfs-tools/scripts/local-premount/snapboot"] = "exec"
    completions = "usr/share/bash-completion/completions/"
    run[completions + "snapctl"] = "file"
    for p in PROGRAMS[1:]:
        run[completions + p] = "link:snapctl"
    for c in ("kxvdisk.conf", "kxvdctl.conf"):
        run["usr/share/doc/veltrix-agent/examples/" + c] = "file"
    return {"runtime": run, "dev": dev}


def tree(root):
    """{path: kind} of every file and link under ROOT (directories left out)."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in filenames + [d for d in dirnames if os.path.islink(os.path.join(dirpath, d))]:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            if os.path.islink(full):
                found[rel] = "link:" + os.readlink(full)
            elif os.access(full, os.X_OK):
                found[rel] = "exec"
            else:
                found[rel] = "file"
    return found


def compare(what, got, want):
    """Problems, as lines, between two {path: kind} maps."""
    problems = []
    for path in sorted(set(want) - set(got)):
        problems.append("%s: %s is missing" % (what, path))
    for path in sorted(set(got) - set(want)):
        problems.append("%s: %s is not expected (%s)" % (what, path, got[path]))
    for path in sorted(set(got) & set(want)):
        if got[path] != want[path]:
            problems.append("%s: %s is %s, expected %s" % (what, path, got[path], want[path]))
    return problems


def elf_dynamic(path):
    """(soname or None, runpath or None, rpath or None) of an ELF file."""
    out = subprocess.run(["readelf", "-d", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, check=True).stdout
    values = {"SONAME": None, "RUNPATH": None, "RPATH": None}
    for line in out.splitlines():
        for key in values:
            if "(%s)" % key in line:
                values[key] = line.split("[", 1)[1].rsplit("]", 1)[0]
    return values["SONAME"], values["RUNPATH"], values["RPATH"]


def elf_problems(root, ver):
    """Sonames and run-time search paths of the installed programs and libraries."""
    problems = []
    for p in PROGRAMS:
        _, runpath, rpath = elf_dynamic(os.path.join(root, "usr/bin", p))
        if runpath != RUNPATH or rpath:
            problems.append("usr/bin/%s: RUNPATH %r, RPATH %r (want RUNPATH %s)" % (p, runpath, rpath, RUNPATH))
    for stem, so, _ in LIBRARIES:
        path = os.path.join(root, LIBDIR, "%s.so.%d.%s" % (stem, so, ver))
        soname, runpath, rpath = elf_dynamic(path)
        if soname != "%s.so.%d" % (stem, so):
            problems.append("%s: SONAME %r" % (path, soname))
        if runpath != RUNPATH or rpath:
            problems.append("%s: RUNPATH %r, RPATH %r (want RUNPATH %s)" % (path, runpath, rpath, RUNPATH))
    return problems


def write_exports_include(source_dir, path):
    """The list of libd4k.native's exports as D4K_EXPORT(name) lines, for devel_check.c."""
    with open(os.path.join(source_dir, "storage_bridge", "exports.list")) as f:
        names = [line.strip() for line in f if line[:1].isalpha()]
    with open(path, "w") as f:
        f.writelines("D4K_EXPORT(%s)\n" % n for n in names)
    return names
