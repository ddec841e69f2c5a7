#!/usr/bin/env python3
"""Installs the packages with dpkg into a throw-away root and uses them there.

Usage: check_dpkg_install.py PACKAGES_DIR SOURCE_DIR STANDINS_DIR

The throw-away root is an overlay over this machine's root whose changes
live in a tmpfs, inside a private mount namespace; it has a /dev of its own
(a loop device for the attach checks, and a FIFO as /dev/kmsg that the test
reads). Nothing outside the namespace changes but one loop device, released
at the end. In it:

- `dpkg -i` of both packages; every program runs from /usr/bin and loads the
  product's libraries from /opt/veltrix/lib64; the example configurations are
  read by kxvdctl; a C11 program builds against the installed headers and
  pkg-config files and runs without any library path of its own;
- `systemd-analyze verify` accepts both units; each program's completion is
  loaded by bash-completion; man finds each page;
- an initramfs made by mkinitramfs holds snapctl, snapboot with the libraries,
  the attach list and the marker (lsinitramfs), and its own way to the root,
  run inside the unpacked initramfs, attaches the listed device to the
  snapshot-module stand-in before checking and mounting it as the root, also
  when the device appears only while the initramfs waits for its root or is
  listed after one that is absent, and goes on to the root without the
  module; after the root, snapboot.service's command does the same;
- `dpkg -r` leaves none of the packages' files (what stays is only the units'
  enablement, as Debian keeps it until a purge), and `dpkg -P` leaves nothing.

Exit status: 0 pass, 1 fail, 77 not root or a tool is missing.
"""
import glob
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import layout  # noqa: E402

problems = []
PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
# Written by dpkg, man-db, mkinitramfs (module indexes) and the test itself;
# not what the packages leave.
BOOKKEEPING = ("var/lib/dpkg/", "var/log/", "var/cache/", "var/tmp/", "tmp/", "run/", "usr/lib/modules/",
               "lib/modules/", "boot/")
# Debian keeps the units' enablement from removal until purge.
ENABLEMENT = ("etc/systemd/system/", "var/lib/systemd/deb-systemd-helper-enabled/")


def fail(text):
    problems.append(text)
    print("FAIL:", text, flush=True)


def sh(cmd, check=True, env=None, timeout=300, root=None):
    """Runs CMD, in ROOT when given (entered after the fork, so that the
    environment, LD_PRELOAD too, applies to the program in that root only)."""
    enter = (lambda: (os.chroot(root), os.chdir("/"))) if root else None
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                       timeout=timeout, stdin=subprocess.DEVNULL, preexec_fn=enter)
    if check and p.returncode != 0:
        raise RuntimeError("%s exited %d:\n%s%s" % (" ".join(cmd), p.returncode, p.stdout, p.stderr))
    return p


class Kmsg:
    """A FIFO standing in for /dev/kmsg; every line written to it is kept."""

    def __init__(self, path):
        self.path, self.lines, self.stopped = path, [], False
        self.arrived = threading.Condition()
        os.mkfifo(path, 0o622)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while not self.stopped:
            with open(self.path, "r", errors="replace") as f:
                for line in f:
                    with self.arrived:
                        self.lines.append(line.rstrip("\n"))
                        self.arrived.notify_all()

    def wait_for(self, text, timeout=10):
        """Waits until a line holding TEXT has been read (a writer's close
        comes before the reader has its lines)."""
        with self.arrived:
            return self.arrived.wait_for(lambda: any(text in line for line in self.lines), timeout)

    def stop(self):
        self.stopped = True
        try:  # wakes a reader waiting in open(); none waiting: nothing to wake
            os.close(os.open(self.path, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass
        self.thread.join(5)


class ThrowAwayRoot:
    """An overlay of / with its changes in the tmpfs TOP/upper, mounted on TOP/root."""

    def __init__(self, top):
        self.top = top
        self.upper = os.path.join(top, "upper")
        self.root = os.path.join(top, "root")
        for d in ("upper", "work", "root"):
            os.makedirs(os.path.join(top, d))
        sh(["mount", "-t", "overlay", "overlay", "-o",
            "lowerdir=/,upperdir=%s,workdir=%s" % (self.upper, os.path.join(top, "work")), self.root])
        sh(["mount", "-t", "proc", "proc", self.path("/proc")])
        sh(["mount", "--rbind", "/sys", self.path("/sys")])
        for d in ("/run", "/tmp"):
            sh(["mount", "-t", "tmpfs", "tmpfs", self.path(d)])
        self.dev = os.path.join(top, "dev")
        os.makedirs(self.dev)
        sh(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", self.dev])
        for name in ("null", "zero", "urandom", "random", "full", "tty"):
            self.copy_node("/dev/" + name)
        os.symlink("/proc/self/fd", os.path.join(self.dev, "fd"))
        sh(["mount", "--bind", self.dev, self.path("/dev")])

    def path(self, p):
        return os.path.join(self.root, p.lstrip("/"))

    def copy_node(self, node):
        st = os.stat(node)
        os.mknod(os.path.join(self.dev, os.path.basename(node)), stat.S_IMODE(st.st_mode) | stat.S_IFMT(st.st_mode),
                 st.st_rdev)

    def run(self, cmd, env=None, check=False, timeout=300, root=None):
        e = {"PATH": PATH, "LC_ALL": "C", "HOME": "/root"}
        e.update(env or {})
        return sh(cmd, check=check, env=e, timeout=timeout, root=root or self.root)

    def changes(self):
        """Paths the overlay added or removed, less bookkeeping: files, links,
        whiteouts, and directories the machine's root does not have."""
        found = set()
        for dirpath, dirnames, filenames in os.walk(self.upper):
            for name in dirnames + filenames:
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, self.upper)
                if rel.startswith(BOOKKEEPING) or (rel + "/").startswith(BOOKKEEPING):
                    continue
                if os.path.isdir(full) and not os.path.islink(full) and os.path.isdir("/" + rel):
                    continue
                found.add(rel)
        return found


def check_programs(r, ver):
    cases = [  # program and options, exit status, text expected in the output
        (["snapctl", "--version"], 0, "snapctl version %s (ioctl API 11, snapctl API 6)" % ver),
        (["snapcopy", "--version"], 0, "snapcopy version %s" % ver),
        (["snapboot", "-h"], 0, "Usage: snapboot.c"),
        (["kxfs_blist", "--kxfs-version"], 0, "3"),
        (["kxvdisk", "--version"], 0, "Current application version is: '%s'" % ver),
        (["kxvdctl", "--help"], 0, "kxvdctl [-h|--help]"),
    ]
    for args, status, text in cases:
        p = r.run(["/usr/bin/" + args[0]] + args[1:])
        if p.returncode != status or text not in p.stdout + p.stderr:
            fail("%s exited %d, output %r (want %d and %r)" % (" ".join(args), p.returncode,
                                                               (p.stdout + p.stderr)[:300], status, text))
        ldd = r.run(["ldd", "/usr/bin/" + args[0]]).stdout
        if "not found" in ldd:
            fail("ldd /usr/bin/%s:\n%s" % (args[0], ldd))
    for prog, libs in (("snapctl", ["libsnapctl.so.1"]), ("kxfs_blist", ["libkxfs.so.0"])):
        ldd = r.run(["ldd", "/usr/bin/" + prog]).stdout
        for lib in libs:
            if "%s => /%s/%s" % (lib, layout.LIBDIR, lib) not in ldd:
                fail("/usr/bin/%s does not load %s from /%s:\n%s" % (prog, lib, layout.LIBDIR, ldd))

    # Real work through the installed libraries: a used-block map of an ext4 image.
    image = r.path("/tmp/ext4.img")
    with open(image, "wb") as f:
        f.truncate(16 << 20)
    sh(["mkfs.ext4", "-q", "-F", image])
    p = r.run(["/usr/bin/kxfs_blist", "-i", "/tmp/ext4.img"])
    if p.returncode != 0 or "type: ext4" not in p.stdout or "block count: 16384" not in p.stdout:
        fail("kxfs_blist -i of an ext4 image: %d %s %s" % (p.returncode, p.stdout, p.stderr))
    os.unlink(image)

    # The example configuration as kxvdctl reads it: it gets as far as the service's socket.
    p = r.run(["/usr/bin/kxvdctl", "-f", "/usr/share/doc/veltrix-agent/examples/kxvdctl.conf", "-s", "rp1",
               "-c", "list"])
    if p.returncode != 0 or "unable to acquire kxvdisk socket" not in p.stderr:
        fail("kxvdctl with the example configuration: %d %s" % (p.returncode, p.stderr[-500:]))


def check_devel(r, source, standins):
    work = r.path("/tmp/devel")
    os.makedirs(os.path.join(work, "client"))
    shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)), "devel_check.c"), work)
    layout.write_exports_include(source, os.path.join(work, "d4k_exports.inc"))
    pcs = " ".join(pc for _, _, pc in layout.LIBRARIES)
    p = r.run(["sh", "-c", "cd /tmp/devel && cc -std=c11 -Wall -Wextra -Werror -pedantic -I. devel_check.c "
               "-o devel_check $(pkg-config --cflags --libs %s)" % pcs])
    if p.returncode != 0:
        fail("building against the installed development files:\n%s%s" % (p.stdout, p.stderr))
        return
    client = standins if os.path.exists(os.path.join(standins, "libdpsvlink.so")) else None
    p = r.run(["/tmp/devel/devel_check"] + ([client] if client else []), env={"DPSVLINK_ROOT": "/tmp/devel/client"})
    if p.returncode != 0 or "devel_check: ok" not in p.stdout:
        fail("the program built against the installed files: %d %s %s" % (p.returncode, p.stdout, p.stderr))


def check_integration(r):
    units = ["/%s/%s" % (layout.UNITDIR, u) for u in layout.UNITS]
    p = r.run(["systemd-analyze", "verify"] + units, timeout=120)
    ours = [line for line in (p.stdout + p.stderr).splitlines() if "kxvdisk" in line or "snapboot" in line]
    if p.returncode != 0 or ours:
        fail("systemd-analyze verify: status %d\n%s" % (p.returncode, "\n".join(ours) or p.stderr))
    for prog in layout.PROGRAMS:
        p = r.run(["bash", "-c", "source /usr/share/bash-completion/bash_completion; _completion_loader %s; "
                   "complete -p %s" % (prog, prog)])
        if "-F _%s %s" % (prog, prog) not in p.stdout:
            fail("bash-completion does not load the completion of %s: %s %s" % (prog, p.stdout, p.stderr))
        p = r.run(["man", "-w", "8", prog], env={"MAN_DISABLE_SECCOMP": "1"})
        if p.stdout.strip() != "/usr/share/man/man8/%s.8.gz" % prog:
            fail("man -w 8 %s: %r %s" % (prog, p.stdout, p.stderr))


class Loop:
    def __init__(self, backing):
        self.device = sh(["losetup", "--find", "--show", backing]).stdout.strip()

    def release(self):
        sh(["losetup", "--detach", self.device], check=False)


class SnapshotModule:
    """The snapshot-module stand-in daemon; programs reach it through env."""

    def __init__(self, standins, directory):
        self.standins = standins
        os.makedirs(directory)
        self.socket = os.path.join(directory, "vss.sock")
        self.log = open(os.path.join(directory, "vssd.log"), "w")
        self.proc = subprocess.Popen([os.path.join(standins, "vssd"), "--socket", self.socket, "--state-dir",
                                      os.path.join(directory, "state"), "--foreground"],
                                     stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.socket):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("the snapshot-module stand-in did not start")
            time.sleep(0.02)

    def env(self, preload, socket=None):
        """What a program needs to reach the module: the interposer and the
        daemon's socket, both as paths in the program's root."""
        return {"LD_PRELOAD": preload, "VSS_SOCKET": socket or self.socket}

    def snapctl(self, *args):
        """The build's own snapctl, on this side of the roots."""
        snapctl = os.path.join(os.path.dirname(self.standins), "bin", "snapctl")
        return sh([snapctl] + list(args), check=False,
                  env=dict(os.environ, **self.env(os.path.join(self.standins, "libvss_interpose.so"))))

    def attached(self):
        """Words of the device table's rows (the attached devices among them)."""
        out = self.snapctl("--list-devices").stdout
        return {word for line in out.splitlines()[1:] for word in line.split()}

    def detach(self, device):
        p = self.snapctl("--detach-from-device", device)
        if p.returncode != 0:
            raise RuntimeError("detaching %s: %s %s" % (device, p.stdout, p.stderr))

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def kernel_version(r):
    """A kernel whose modules directory exists in the root; a bare one is made when none does."""
    found = sorted(os.listdir(r.path("/lib/modules"))) if os.path.isdir(r.path("/lib/modules")) else []
    if found:
        return found[-1]
    ver = "0.0.0-kxtest"
    d = r.path("/lib/modules/" + ver)
    os.makedirs(d)
    for f in ("modules.order", "modules.builtin", "modules.builtin.modinfo"):
        open(os.path.join(d, f), "w").close()
    os.makedirs(r.path("/boot"), exist_ok=True)
    with open(r.path("/boot/config-" + ver), "w") as f:
        f.write("CONFIG_RD_GZIP=y\nCONFIG_BLK_DEV_INITRD=y\n")
    return ver


# The initramfs's way to its root, as its init takes it (scripts/local), with
# the root's check and mount written to the kernel log instead of done.
BOOT_TO_ROOT = r'''
. /scripts/functions
. /scripts/local
starttime=$(_uptime)
checkfs() { echo "kxtest: checkfs $1" >/dev/kmsg; }
mount() { echo "kxtest: mount $*" >/dev/kmsg; }
panic() { echo "panic: $*"; exit 1; }
local_mount_root
'''


def check_boot(r, standins, device, kmsg):
    """The initramfs and the post-root attach of the listed device."""
    # The daemon's socket is in the throw-away root's /run, which the
    # unpacked initramfs shares.
    module = SnapshotModule(standins, r.path("/run/vss"))
    socket = "/run/vss/vss.sock"
    try:
        # The initramfs: built with a small module list, listed, unpacked.
        conf = r.path("/tmp/initramfs-conf")
        shutil.copytree(r.path("/etc/initramfs-tools"), conf)
        with open(os.path.join(conf, "initramfs.conf"), "a") as f:
            f.write("\nMODULES=list\nCOMPRESS=gzip\n")
        ver = kernel_version(r)
        p = r.run(["mkinitramfs", "-d", "/tmp/initramfs-conf", "-o", "/tmp/initrd.img", ver], timeout=300)
        if p.returncode != 0:
            fail("mkinitramfs: %d %s %s" % (p.returncode, p.stdout, p.stderr))
            return
        listing = set(r.run(["lsinitramfs", "/tmp/initrd.img"], check=True).stdout.split())
        for want in ("usr/bin/snapctl", "usr/bin/snapboot", "usr/libexec/veltrix/snapboot-attach",
                     "%s/libsnapctl.so.1" % layout.LIBDIR, ".blksnap/attached-devices",
                     "etc/blksnap.initrd.marker", "scripts/local-premount/snapboot"):
            if want not in listing:
                fail("the initramfs lacks %s (lsinitramfs)" % want)
        r.run(["unmkinitramfs", "/tmp/initrd.img", "/tmp/initrd"], check=True)
        unpacked = r.path("/tmp/initrd")
        if os.path.isdir(os.path.join(unpacked, "main")):  # behind an early (microcode) archive
            unpacked = os.path.join(unpacked, "main")
        order = open(os.path.join(unpacked, "scripts/local-premount/ORDER")).read()
        if "/scripts/local-premount/snapboot" not in order:
            fail("local-premount/ORDER does not run the script:\n" + order)
        # What the initramfs holds is enough for snapctl: no library from outside.
        p = r.run(["/usr/bin/snapctl", "--version"], root=unpacked)
        if p.returncode != 0:
            fail("snapctl inside the initramfs: %d %s %s" % (p.returncode, p.stdout, p.stderr))

        # Early attach: the initramfs's own way to the root, with the listed
        # device present from the start, and appearing only while the
        # initramfs waits for its root (as a RAID or LVM volume that its
        # local-block scripts assemble, or a slow disk).
        shutil.copy(os.path.join(standins, "libvss_interpose.so"), os.path.join(unpacked, "vss_interpose.so"))
        for d in ("proc", "sys", "dev", "run"):
            os.makedirs(os.path.join(unpacked, d), exist_ok=True)
        sh(["mount", "-t", "proc", "proc", os.path.join(unpacked, "proc")])
        sh(["mount", "--rbind", "/sys", os.path.join(unpacked, "sys")])
        sh(["mount", "--bind", r.dev, os.path.join(unpacked, "dev")])
        sh(["mount", "--bind", r.path("/run"), os.path.join(unpacked, "run")])
        node = os.path.join(r.dev, os.path.basename(device))
        rdev = os.stat(node).st_rdev
        block = os.path.join(unpacked, "scripts/local-block")
        os.makedirs(block, exist_ok=True)
        with open(os.path.join(block, "kxtest-late"), "w") as f:
            f.write("#!/bin/sh\n[ -b %s ] || mknod %s b %d %d\n" % (device, device, os.major(rdev), os.minor(rdev)))
        os.chmod(os.path.join(block, "kxtest-late"), 0o755)
        with open(os.path.join(block, "ORDER"), "w") as f:
            f.write('/scripts/local-block/kxtest-late "$@"\n')
        listed = os.path.join(unpacked, ".blksnap/attached-devices")
        list_text = open(listed).read()
        cases = [  # what, the root appears late, an absent device listed first, the module is there
            ("present from the start", False, False, True),
            ("appearing during the wait for the root", True, False, True),
            ("listed after a device that is absent", False, True, True),
            ("without the snapshot module", False, False, False),
        ]
        for what, late, absent, loaded in cases:
            if device in module.attached():
                module.detach(device)
            if late:
                os.unlink(node)
            with open(listed, "w") as f:
                f.write(("/dev/kxtest-absent\n" if absent else "") + list_text)
            del kmsg.lines[:]
            # As init runs it: with the variables of the boot's command line.
            env = dict(module.env("/vss_interpose.so", socket if loaded else "/run/vss/none.sock"), quiet="n",
                       ROOT=device, rootmnt="/root", readonly="y", resume="")
            p = r.run(["sh", "-c", BOOT_TO_ROOT], env=env, root=unpacked, timeout=120)
            kmsg.wait_for("kxtest: mount ")
            attached = ["Device %s is attached" % device in line for line in kmsg.lines]
            checked = ["kxtest: checkfs %s" % device in line for line in kmsg.lines]
            mounted = any("kxtest: mount " in line for line in kmsg.lines)
            if not loaded:
                # The boot goes on to its root, the device unattached.
                if p.returncode != 0 or not mounted or True in attached:
                    fail("the initramfs without the snapshot module (%s): %d %s %s; kernel log: %s"
                         % (what, p.returncode, p.stdout, p.stderr, kmsg.lines))
            elif (p.returncode != 0 or device not in module.attached() or True not in attached
                  or True not in checked or attached.index(True) > checked.index(True)):
                fail("the initramfs did not attach %s (%s) before checking and mounting it as the root: %d %s %s; "
                     "attached: %s; kernel log: %s" % (device, what, p.returncode, p.stdout, p.stderr,
                                                       module.attached(), kmsg.lines))
            if absent and "/dev/kxtest-absent is not present" not in p.stderr:
                fail("the absent device was not reported (%s): %s" % (what, p.stderr))
            if not os.path.exists(node):
                os.mknod(node, 0o660 | stat.S_IFBLK, rdev)
        with open(listed, "w") as f:
            f.write(list_text)

        # After the root: snapboot.service's command, without the marker.
        if device in module.attached():
            module.detach(device)
        if os.path.exists(r.path("/etc/blksnap.initrd.marker")):
            fail("the marker exists outside the initramfs")
        unit = open(r.path("/%s/snapboot.service" % layout.UNITDIR)).read()
        if "\nExecStart=/usr/libexec/veltrix/snapboot-attach\n" not in unit:
            fail("snapboot.service does not run snapboot-attach:\n" + unit)
        p = r.run(["/usr/libexec/veltrix/snapboot-attach"],
                  env=module.env(os.path.join(standins, "libvss_interpose.so"), socket))
        if p.returncode != 0 or device not in module.attached():
            fail("snapboot-attach did not attach %s after the root: %d %s %s" % (device, p.returncode, p.stdout,
                                                                                  p.stderr))
    finally:
        module.stop()


def check_removal(r, before, packages):
    r.run(["dpkg", "-r"] + packages, check=True)
    for deb in glob.glob(r.path("/tmp/debs/*.deb")):
        for line in sh(["dpkg-deb", "--contents", deb]).stdout.splitlines():
            path = line.split(None, 5)[5].split(" -> ")[0].lstrip(".")
            if path not in ("", "/") and not path.endswith("/") and os.path.lexists(r.path(path)):
                fail("after dpkg -r, %s remains" % path)
    left = r.changes() - before
    if any(not p.startswith(ENABLEMENT) for p in left):
        fail("after dpkg -r, more than the units' enablement remains: %s" % sorted(left))
    r.run(["dpkg", "-P"] + packages, check=True)
    left = r.changes() - before
    if left:
        fail("after dpkg -P, these remain: %s" % sorted(left))
    gone = before - r.changes()
    if gone:
        fail("removing the packages took away: %s" % sorted(gone))


def inside(pkgdir, source, standins):
    ver = layout.version(source)
    debs = [os.path.join(pkgdir, "%s_%s_amd64.deb" % (p, ver)) for p in ("veltrix-agent", "veltrix-agent-dev")]
    top = tempfile.mkdtemp(prefix="kxroot-")
    sh(["mount", "-t", "tmpfs", "-o", "mode=0700", "tmpfs", top])
    r = ThrowAwayRoot(top)
    kmsg = Kmsg(os.path.join(r.dev, "kmsg"))
    # The module attaches devices that hold a file system.
    backing = os.path.join(top, "disk.img")
    with open(backing, "wb") as f:
        f.truncate(8 << 20)
    sh(["mkfs.ext4", "-q", "-F", backing])
    loop = Loop(backing)
    try:
        r.copy_node(loop.device)
        os.makedirs(r.path("/tmp/debs"))
        for deb in debs:
            shutil.copy(deb, r.path("/tmp/debs"))
        # The machine's kernels are no business of this test: the explicit
        # mkinitramfs below is what is checked.
        if os.path.isdir(r.path("/etc/initramfs-tools")):
            with open(r.path("/etc/initramfs-tools/update-initramfs.conf"), "a") as f:
                f.write("\nupdate_initramfs=no\n")
        os.makedirs(r.path("/.blksnap"))
        with open(r.path("/.blksnap/attached-devices"), "w") as f:
            f.write(loop.device + "\n")
        kernel_version(r)
        before = r.changes()

        p = r.run(["dpkg", "-i"] + ["/tmp/debs/" + os.path.basename(d) for d in debs], timeout=300)
        if p.returncode != 0:
            fail("dpkg -i: %d\n%s%s" % (p.returncode, p.stdout, p.stderr))
            return
        for pkg in ("veltrix-agent", "veltrix-agent-dev"):
            st = r.run(["dpkg-query", "-W", "-f=${Status} ${Version}", pkg]).stdout
            if st != "install ok installed " + ver:
                fail("%s after dpkg -i: %r" % (pkg, st))
        check_programs(r, ver)
        check_devel(r, source, standins)
        check_integration(r)
        if os.path.exists(os.path.join(standins, "vssd")) and shutil.which("mkinitramfs"):
            check_boot(r, standins, loop.device, kmsg)
        else:
            print("NOTE: boot checks skipped (no stand-in in %s or no initramfs-tools)" % standins)
        check_removal(r, before, ["veltrix-agent-dev", "veltrix-agent"])
    finally:
        kmsg.stop()
        loop.release()
        sh(["umount", "--recursive", "--lazy", top], check=False)
        os.rmdir(top)


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--inside":
        try:
            inside(*[os.path.abspath(a) for a in sys.argv[2:]])
        except Exception as e:  # a broken step is a failure with its reason
            fail("%s: %s" % (type(e).__name__, e))
        if problems:
            print("%d problem(s)" % len(problems))
            return 1
        print("PASS: dpkg -i, programs, development files, units, completions, boot, dpkg -r/-P")
        return 0
    if len(sys.argv) != 4:
        print(__doc__)
        return 1
    if os.geteuid() != 0:
        print("SKIP: installing packages into a throw-away root needs root")
        return 77
    missing = [t for t in ("dpkg", "unshare", "losetup", "mkfs.ext4", "systemd-analyze", "cc")
               if not shutil.which(t)]
    if missing or not os.path.exists("/dev/loop-control"):
        print("SKIP: missing %s" % (", ".join(missing) or "/dev/loop-control"))
        return 77
    p = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable,
                        os.path.abspath(__file__), "--inside"] + sys.argv[1:])
    return p.returncode


if __name__ == "__main__":
    sys.exit(main())
