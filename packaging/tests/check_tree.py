#!/usr/bin/env python3
"""Checks what `cmake --install` makes of a build, without root and without
touching the machine: every install goes into a scratch DESTDIR.

Usage: check_tree.py --cmake CMAKE --build BUILD --source SOURCE
                     [--cc CC] [--cxx CXX] [--cflags FLAGS] [--ldflags FLAGS] [--link-with-cxx]
                     [--client-dir DIR]

- the whole install, and each of the components runtime and dev, hold exactly
  the expected files (programs, libraries with soname links, link names,
  headers, .pc files, pages, units, boot hook, completions, examples), with
  the product's RUNPATH in every program and library;
- a C11 program compiles against the staged headers alone (each header also
  on its own, in C and C++), links through pkg-config and runs;
- a prefix given only at install time is refused before anything is written;
- a build configured for another prefix, on a machine without FUSE, keeps
  every destination and the run-time search path under that prefix.
CLIENT_DIR holds a libdpsvlink.so for the C program to load. FLAGS are added
to the C program's compile or link (a sanitizer build's); --link-with-cxx
links it with the C++ driver, whose sanitizer runtime the libraries of such a
build need.
Exit status: 0 pass, 1 fail, 77 the build is not configured for /usr.
"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import layout  # noqa: E402

problems = []


def fail(text):
    problems.append(text)
    print("FAIL:", text)


def run(cmd, env=None, cwd=None):
    p = subprocess.run(cmd, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       stdin=subprocess.DEVNULL, text=True, timeout=600)
    return p.returncode, p.stdout


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return None


def install(a, destdir, *extra):
    env = dict(os.environ, DESTDIR=destdir)
    rc, out = run([a.cmake, "--install", a.build] + list(extra), env=env)
    if rc != 0:
        fail("cmake --install %s with DESTDIR=%s exited %d:\n%s" % (" ".join(extra), destdir, rc, out))
    return rc == 0


def check_layout(a, scratch, ver):
    want = layout.expected(ver)
    everything = dict(want["runtime"], **want["dev"])
    staged = os.path.join(scratch, "all")
    if install(a, staged):
        for p in layout.compare("install", layout.tree(staged), everything):
            fail(p)
        for p in layout.elf_problems(staged, ver):
            fail(p)
    for component in ("runtime", "dev"):
        root = os.path.join(scratch, component)
        if install(a, root, "--component", component):
            for p in layout.compare("component " + component, layout.tree(root), want[component]):
                fail(p)
    return staged


def check_pc_files(staged, ver):
    for stem, _, pc in layout.LIBRARIES:
        path = os.path.join(staged, layout.PKGCONFIGDIR, pc + ".pc")
        if not os.path.exists(path):
            continue
        text = open(path).read()
        for want in ("libdir=" + layout.RUNPATH, "Version: " + ver, "-Wl,-rpath,${libdir}",
                     "-l" + stem[3:], "-I${includedir}"):
            if want not in text:
                fail("%s.pc lacks %r:\n%s" % (pc, want, text))


def check_devel(a, staged, scratch, source):
    include = os.path.join(staged, "usr/include/veltrix")
    # Each header on its own, in ISO C11 and in C++ (the headers' flexible
    # array members are a GNU extension there).
    for h in layout.HEADERS:
        for compiler, lang, flags in ((a.cc, "c", ["-std=c11", "-pedantic"]), (a.cxx, "c++", ["-std=gnu++17"])):
            p = subprocess.run([compiler, "-x", lang, "-fsyntax-only", "-Wall", "-Wextra", "-Werror"] + flags
                               + ["-I", include, "-"], input="#include <%s>\n" % h, text=True,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if p.returncode != 0:
                fail("<%s> does not compile alone as %s %s:\n%s" % (h, lang, " ".join(flags), p.stdout))

    env = dict(os.environ, PKG_CONFIG_SYSROOT_DIR=staged,
               PKG_CONFIG_LIBDIR=os.path.join(staged, layout.PKGCONFIGDIR))
    env.pop("PKG_CONFIG_PATH", None)
    pcs = [pc for _, _, pc in layout.LIBRARIES]
    rc, cflags = run(["pkg-config", "--cflags"] + pcs, env=env)
    rc2, libs = run(["pkg-config", "--libs"] + pcs, env=env)
    if rc or rc2:
        fail("pkg-config over the staged .pc files: " + cflags + libs)
        return
    work = os.path.join(scratch, "devel")
    os.makedirs(work)
    layout.write_exports_include(source, os.path.join(work, "d4k_exports.inc"))
    exe = os.path.join(work, "devel_check")
    obj = exe + ".o"
    compile_cmd = ([a.cc, "-std=c11", "-Wall", "-Wextra", "-Werror", "-pedantic", "-I", work] + a.cflags.split()
                   + ["-c", os.path.join(os.path.dirname(os.path.abspath(__file__)), "devel_check.c"), "-o", obj]
                   + cflags.split())
    link_cmd = [a.cxx if a.link_with_cxx else a.cc] + a.ldflags.split() + [obj, "-o", exe] + libs.split()
    for cmd in (compile_cmd, link_cmd):
        rc, out = run(cmd)
        if rc != 0:
            fail("building the C11 program: %s\n%s" % (" ".join(cmd), out))
            return
    # The staged libraries stand where the run-time search path points.
    env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(staged, layout.LIBDIR),
               DPSVLINK_ROOT=os.path.join(work, "client"))
    os.makedirs(env["DPSVLINK_ROOT"])
    args = [exe] + ([a.client_dir] if a.client_dir else [])
    rc, out = run(args, env=env)
    if rc != 0 or "devel_check: ok" not in out:
        fail("%s exited %d:\n%s" % (" ".join(args), rc, out))


def check_install_time_prefix(a, scratch):
    elsewhere = os.path.join(scratch, "elsewhere")
    rc, out = run([a.cmake, "--install", a.build, "--prefix", elsewhere])
    if rc == 0 or "cannot move" not in out:
        fail("an install-time prefix was not refused (status %d):\n%s" % (rc, out))
    if os.path.exists(elsewhere):
        fail("the refused install wrote into %s: %s" % (elsewhere, layout.tree(elsewhere)))


def pc_dir_without_fuse(scratch):
    """A pkg-config directory with every module of the machine except fuse3."""
    d = os.path.join(scratch, "pc-nofuse")
    os.makedirs(d)
    rc, out = run(["pkg-config", "--variable", "pc_path", "pkg-config"])
    for path in out.strip().split(":"):
        for pc in glob.glob(os.path.join(path, "*.pc")):
            name = os.path.basename(pc)
            if not name.startswith("fuse") and not os.path.exists(os.path.join(d, name)):
                os.symlink(pc, os.path.join(d, name))
    return d


def check_other_prefix(a, scratch):
    prefix = os.path.join(scratch, "prefix")
    env = dict(os.environ, PKG_CONFIG_LIBDIR=pc_dir_without_fuse(scratch))
    env.pop("PKG_CONFIG_PATH", None)
    # The FUSE-less view is real: the stand-ins cannot be configured in it.
    with_tests = os.path.join(scratch, "cfg-tests")
    rc, out = run([a.cmake, "-S", a.source, "-B", with_tests, "-DKX_TESTS=ON"], env=env)
    if rc == 0 or "fuse3" not in out:
        fail("with FUSE hidden, a configure with the stand-ins did not fail on fuse3 (status %d)" % rc)
    cfg = os.path.join(scratch, "cfg")
    rc, out = run([a.cmake, "-S", a.source, "-B", cfg, "-DKX_TESTS=OFF", "-DCMAKE_INSTALL_PREFIX=" + prefix],
                  env=env)
    if rc != 0:
        fail("configuring -DKX_TESTS=OFF without FUSE for the prefix %s failed:\n%s" % (prefix, out[-3000:]))
        return
    destinations, rpaths = set(), set()
    for script in glob.glob(os.path.join(cfg, "**", "cmake_install.cmake"), recursive=True):
        text = open(script).read()
        destinations |= set(re.findall(r'file\(INSTALL DESTINATION "([^"]*)"', text))
        rpaths |= set(re.findall(r'NEW_RPATH "([^"]*)"', text))
    if not destinations:
        fail("no install destinations found under " + cfg)
    for d in sorted(destinations):
        if not d.startswith("${CMAKE_INSTALL_PREFIX}/"):
            fail("with the prefix %s a destination is %s" % (prefix, d))
    libdir = cache_value(cfg, "CMAKE_INSTALL_LIBDIR")
    if rpaths != {"%s/%s" % (prefix, libdir)}:
        fail("with the prefix %s the run-time search paths are %s" % (prefix, sorted(rpaths)))
    pc = open(os.path.join(cfg, "pkgconfig", "kxfs.pc")).read()
    if "prefix=%s\n" % prefix not in pc or "libdir=${prefix}/%s\n" % libdir not in pc:
        fail("kxfs.pc for the prefix %s:\n%s" % (prefix, pc))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cmake", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--cc", default="cc")
    ap.add_argument("--cxx", default="c++")
    ap.add_argument("--cflags", default="")
    ap.add_argument("--ldflags", default="")
    ap.add_argument("--link-with-cxx", action="store_true")
    ap.add_argument("--client-dir", default="")
    a = ap.parse_args()

    prefix = cache_value(a.build, "CMAKE_INSTALL_PREFIX")
    if prefix != "/usr" or cache_value(a.build, "KX_LIBDIR"):
        print("SKIP: %s is configured for the prefix %s, not the package layout" % (a.build, prefix))
        return 77
    ver = layout.version(a.source)
    scratch = tempfile.mkdtemp(prefix="kxtree-")
    try:
        staged = check_layout(a, scratch, ver)
        check_pc_files(staged, ver)
        check_devel(a, staged, scratch, a.source)
        check_install_time_prefix(a, scratch)
        check_other_prefix(a, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if problems:
        print("%d problem(s)" % len(problems))
        return 1
    print("PASS: install tree, components, development files and prefixes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
