#!/usr/bin/env python3
"""Lists the Debian packages that scripts/package made and checks them: the
files of each package, the run-time search path of what they hold, their
control fields and maintainer-script hooks, and lintian's verdict.

Usage: check_packages.py PACKAGES_DIR SOURCE_DIR
Exit status: 0 pass, 1 fail.
"""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import layout  # noqa: E402

problems = []


def deb_path(pkgdir, name, ver):
    return os.path.join(pkgdir, "%s_%s_amd64.deb" % (name, ver))


def contents(deb):
    """{path: kind} of the files and links of a .deb (directories left out)."""
    out = subprocess.run(["dpkg-deb", "--contents", deb], stdout=subprocess.PIPE, text=True, check=True).stdout
    found = {}
    for line in out.splitlines():
        # -rwxr-xr-x root/root 1234 2024-01-01 00:00 ./usr/bin/x [-> target]
        m = re.match(r"(\S+)\s+\S+\s+\d+\s+\S+\s+\S+\s+\./(.*?)(?: -> (.*))?$", line)
        if not m or m.group(1).startswith("d"):
            continue
        mode, path, target = m.groups()
        if mode.startswith("l"):
            found[path] = "link:" + target
        elif "x" in mode:
            found[path] = "exec"
        else:
            found[path] = "file"
    return found


def packaged(component_files, package):
    """The files of a component as the package holds them: pages compressed,
    plus the package's own documentation and lintian overrides."""
    want = {}
    for path, kind in component_files.items():
        if path.startswith("usr/share/man/"):
            path += ".gz"
        want[path] = kind
    want["usr/share/doc/%s/changelog.gz" % package] = "file"
    want["usr/share/doc/%s/copyright" % package] = "file"
    want["usr/share/lintian/overrides/" + package] = "file"
    return want


def field(deb, name):
    return subprocess.run(["dpkg-deb", "--field", deb, name], stdout=subprocess.PIPE, text=True,
                          check=True).stdout.strip()


def control_file(deb, name):
    with tempfile.TemporaryDirectory(prefix="kxctrl") as d:
        subprocess.run(["dpkg-deb", "--control", deb, d], check=True)
        path = os.path.join(d, name)
        return open(path).read() if os.path.exists(path) else ""


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 1
    pkgdir, source = sys.argv[1:]
    ver = layout.version(source)
    want = layout.expected(ver)
    runtime = deb_path(pkgdir, "veltrix-agent", ver)
    dev = deb_path(pkgdir, "veltrix-agent-dev", ver)
    for deb in (runtime, dev):
        if not os.path.exists(deb):
            print("FAIL: %s was not built" % deb)
            return 1

    for deb, package, component in ((runtime, "veltrix-agent", "runtime"), (dev, "veltrix-agent-dev", "dev")):
        got = contents(deb)
        print("%s:" % os.path.basename(deb))
        for path in sorted(got):
            print("  %s %s" % (path, got[path] if got[path].startswith("link:") else ""))
        problems.extend(layout.compare(package, got, packaged(want[component], package)))

    # What the runtime package installs finds its libraries where it puts them.
    with tempfile.TemporaryDirectory(prefix="kxdeb") as d:
        subprocess.run(["dpkg-deb", "--extract", runtime, d], check=True)
        problems.extend(layout.elf_problems(d, ver))

    for deb, package in ((runtime, "veltrix-agent"), (dev, "veltrix-agent-dev")):
        if field(deb, "Package") != package or field(deb, "Version") != ver or field(deb, "Architecture") != "amd64":
            problems.append("%s: Package/Version/Architecture %s %s %s" % (
                deb, field(deb, "Package"), field(deb, "Version"), field(deb, "Architecture")))
    depends = field(runtime, "Depends")
    for lib in ("libblkid1", "libconfig9", "libext2fs2", "libtomcrypt1", "libuuid1", "libc6", "kmod"):
        if not re.search(r"(^|, )%s( |,|$)" % re.escape(lib), depends):
            problems.append("veltrix-agent does not depend on %s: %s" % (lib, depends))
    if "fuse" in depends:
        problems.append("veltrix-agent depends on FUSE: " + depends)
    if "veltrix-agent (= %s)" % ver not in field(dev, "Depends"):
        problems.append("veltrix-agent-dev does not depend on this veltrix-agent: " + field(dev, "Depends"))

    postinst = control_file(runtime, "postinst")
    for unit in layout.UNITS:
        if "deb-systemd-helper enable '%s'" % unit not in postinst:
            problems.append("the postinst does not enable " + unit)
    if "deb-systemd-invoke start 'kxvdisk.service'" not in postinst:
        problems.append("the postinst does not start kxvdisk.service")
    if "deb-systemd-invoke start 'snapboot.service'" in postinst:
        problems.append("the postinst starts snapboot.service, which belongs to boot")
    # An upgrade leaves both services alone; removing the package stops kxvdisk.
    if "restart '" in postinst:
        problems.append("the postinst restarts a service on upgrade")
    for script in ("preinst", "prerm"):
        lines = control_file(runtime, script).splitlines()
        for i, line in enumerate(lines):
            if "deb-systemd-invoke stop" in line and not (i and '"$1" = remove' in lines[i - 1]):
                problems.append("the %s stops a service other than on removal: %s" % (script, line.strip()))
    if "deb-systemd-invoke stop 'kxvdisk.service'" not in control_file(runtime, "prerm"):
        problems.append("removing the package does not stop kxvdisk.service")
    if "activate-noawait update-initramfs" not in control_file(runtime, "triggers"):
        problems.append("installing the package does not trigger update-initramfs")

    log = os.path.join(pkgdir, "lintian.log")
    if not os.path.exists(log):
        problems.append("no lintian.log in " + pkgdir)
    else:
        tags = [line for line in open(log).read().splitlines() if re.match(r"[EWIOPX]: ", line)]
        print("lintian:")
        for line in tags:
            print("  " + line)
        errors = [line for line in tags if line.startswith("E: ")]
        problems.extend("lintian: " + line for line in errors)
        overridden = {line.split()[2] for line in tags if line.startswith("O: ")}
        if overridden - {"dir-or-file-in-opt", "custom-library-search-path"}:
            problems.append("lintian overrides beyond the product's library directory: %s" % sorted(overridden))

    for p in problems:
        print("FAIL:", p)
    if problems:
        return 1
    print("PASS: package contents, control fields and lintian")
    return 0


if __name__ == "__main__":
    sys.exit(main())
