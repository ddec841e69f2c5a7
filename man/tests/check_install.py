#!/usr/bin/env python3
"""Installs the manual pages into a scratch root and looks them up with man.

Usage: check_install.py CMAKE INSTALL_SCRIPT MANDIR PAGE...
INSTALL_SCRIPT is the man folder's cmake_install.cmake; it is run with DESTDIR
set to a temporary directory, so nothing outside it is touched. Each PAGE
(a source path) must land in DESTDIR/MANDIR unchanged, and `man -M` over the
scratch tree must find and show it by name, as `man NAME` will once installed.
Exit status: 0 pass, 1 fail, 77 man is missing.
"""
import filecmp
import os
import shutil
import subprocess
import sys
import tempfile


def main():
    if len(sys.argv) < 5:
        print(__doc__)
        return 1
    cmake, script, mandir, pages = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    if not shutil.which("man"):
        print("SKIP: man is not installed")
        return 77
    problems = []
    with tempfile.TemporaryDirectory(prefix="kxman") as root:
        env = dict(os.environ, DESTDIR=root, LC_ALL="C")
        p = subprocess.run([cmake, "-P", script], env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=60)
        if p.returncode != 0:
            print(p.stdout.decode("utf-8", "replace"))
            print("FAIL: cmake -P %s exited with %d" % (script, p.returncode))
            return 1
        target = root + mandir
        for page in pages:
            name = os.path.basename(page)
            installed = os.path.join(target, name)
            if not os.path.isfile(installed):
                problems.append("%s was not installed into %s" % (name, mandir))
                continue
            if not filecmp.cmp(page, installed, shallow=False):
                problems.append("%s was changed on the way" % name)
            section_dir = os.path.basename(mandir.rstrip("/"))
            if not section_dir.startswith("man"):
                continue
            manpath = os.path.dirname(target.rstrip("/"))
            stem, _, section = name.rpartition(".")
            env = dict(os.environ, LC_ALL="C", MANWIDTH="80", MANPAGER="cat", PAGER="cat",
                       MAN_DISABLE_SECCOMP="1")
            q = subprocess.run(["man", "-M", manpath, section, stem], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               stdin=subprocess.DEVNULL, timeout=60)
            out = q.stdout.decode("utf-8", "replace")
            err = q.stderr.decode("utf-8", "replace")
            if q.returncode != 0 or err.strip() or stem not in out:
                problems.append("man -M %s %s %s (status %d): %s"
                                % (manpath, section, stem, q.returncode, err.strip()))
    for p in problems:
        print("FAIL: " + p)
    if problems:
        return 1
    print("%d pages install into %s and are found by name" % (len(pages), mandir))
    return 0


if __name__ == "__main__":
    sys.exit(main())
