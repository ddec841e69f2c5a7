#!/usr/bin/env python3
"""Renders one manual page with groff, mandoc and man, and fails on any warning.

Usage: check_render.py PAGE [SECTION...]
PAGE is a man(7) source; the SECTIONs (e.g. "EXIT STATUS") must be present
in the page besides the ones every page has.
Exit status: 0 pass, 1 fail, 77 a needed tool is missing.
"""
import os
import re
import shutil
import subprocess
import sys

COMMON_SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
                   "FILES", "EXAMPLES", "SEE ALSO"]
WIDTH = 80

failures = []


def fail(msg):
    failures.append(msg)
    print("FAIL: " + msg)


def run(argv, env_extra=None):
    env = dict(os.environ)
    env.update({"LC_ALL": "C", "LANG": "C"})
    # man-db's seccomp sandbox is refused in some containers; it guards
    # nothing here, the page is our own.
    env["MAN_DISABLE_SECCOMP"] = "1"
    if env_extra:
        env.update(env_extra)
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                       stdin=subprocess.DEVNULL, timeout=60)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 1
    page = sys.argv[1]
    wanted = COMMON_SECTIONS + sys.argv[2:]
    for tool in ("groff", "mandoc", "man"):
        if not shutil.which(tool):
            print("SKIP: %s is not installed" % tool)
            return 77

    src = open(page, encoding="utf-8").read()
    name = os.path.basename(page)
    stem, _, section = name.rpartition(".")

    # The title line names the page as its file does.
    m = re.match(r'\.TH\s+(\S+)\s+(\S+)', src)
    if not m:
        fail("%s: no .TH line at the top" % name)
    elif m.group(1) != stem.upper() or m.group(2) != section:
        fail("%s: .TH says %s(%s)" % (name, m.group(1), m.group(2)))
    for i, line in enumerate(src.split("\n"), 1):
        if line != line.rstrip():
            fail("%s:%d: trailing white space" % (name, i))

    rc, out, err = run(["groff", "-man", "-ww", "-z", page])
    if rc != 0 or err.strip():
        fail("groff -man -ww -z (status %d):\n%s" % (rc, err))

    rc, out, err = run(["mandoc", "-T", "lint", "-W", "warning", page])
    if rc != 0 or out.strip() or err.strip():
        fail("mandoc -T lint -W warning (status %d):\n%s%s" % (rc, out, err))

    rc, out, err = run(["man", "-l", page], {"MANWIDTH": str(WIDTH), "MANPAGER": "cat",
                                               "PAGER": "cat"})
    if rc != 0 or err.strip():
        fail("man -l (status %d):\n%s" % (rc, err))
    text = re.sub(r".\x08", "", out)
    if not text.strip():
        fail("man -l printed nothing")
    for i, line in enumerate(text.split("\n"), 1):
        if len(line) > WIDTH:
            fail("man -l line %d is %d columns wide: %s" % (i, len(line), line))
    headings = set(l.strip() for l in text.split("\n") if l and not l[0].isspace())
    for sec in wanted:
        if sec not in headings:
            fail("section %s is missing" % sec)
    if not re.search(r"^\s+%s\s+\\?-" % re.escape(stem), text, re.M):
        fail("the NAME line does not begin with %s" % stem)

    # Cross references to pages of this project must point at existing pages.
    here = os.path.dirname(os.path.abspath(page))
    ours = set(f for f in os.listdir(here) if re.match(r".+\.\d$", f))
    for ref, sec in re.findall(r"^\.BR\s+(\S+)\s+\((\d)\)", src, re.M):
        ref = ref.replace("\\-", "-")
        if sec == section and ref + "." + sec not in ours and (ref.startswith("snap")
                                                              or ref.startswith("kx")):
            fail("reference to %s(%s), which is not a page of ours" % (ref, sec))
        if ref == stem and sec == section:
            fail("the page refers to itself")

    if failures:
        print("%s: %d problem(s)" % (name, len(failures)))
        return 1
    print("%s: renders cleanly (%d lines at %d columns)" % (name, len(text.split("\n")), WIDTH))
    return 0


if __name__ == "__main__":
    sys.exit(main())
