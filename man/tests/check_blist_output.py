#!/usr/bin/env python3
"""Runs kxfs_blist on a small ext4 image and compares its output with the page.

Usage: check_blist_output.py PAGE BINARY
The info example of the page must show the lines the program prints, in the
same order with the same keys; the range and plain lists must have the form
the page describes, and the raw bitmap its size.
Exit status: 0 pass, 1 mismatch, 77 the binary or mkfs.ext4 is missing.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile


def example_after(src, heading):
    """Lines of the first .EX block after the .SS HEADING line, unescaped."""
    at = src.find(".SS " + heading)
    if at < 0:
        return None
    start = src.find(".EX\n", at)
    end = src.find(".EE\n", start)
    if start < 0 or end < 0:
        return None
    text = src[start + 4:end].replace("\\-", "-").replace("\\&", "")
    return [l for l in text.split("\n") if l]


def run(argv):
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       stdin=subprocess.DEVNULL, timeout=60, env=dict(os.environ, LC_ALL="C"))
    return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__)
        return 1
    page = sys.argv[1]
    binary = sys.argv[2] if len(sys.argv) == 3 else ""
    mkfs = shutil.which("mkfs.ext4") or "/sbin/mkfs.ext4"
    if not (binary and os.access(binary, os.X_OK)):
        print("SKIP: kxfs_blist is not built (%s)" % (binary or "no target"))
        return 77
    if not os.access(mkfs, os.X_OK):
        print("SKIP: mkfs.ext4 is not installed")
        return 77
    src = open(page, encoding="utf-8").read()
    problems = []
    with tempfile.TemporaryDirectory(prefix="kxblist") as tmp:
        image = os.path.join(tmp, "fs.img")
        with open(image, "wb") as f:
            f.truncate(16 << 20)
        rc, _, err = run([mkfs, "-q", "-F", "-L", "data", "-b", "4096", image])
        if rc != 0:
            print("SKIP: mkfs.ext4 failed: %s" % err)
            return 77

        rc, out, err = run([binary, "-i", image])
        if rc != 0:
            problems.append("kxfs_blist -i exited with %d: %s" % (rc, err))
        info = out.decode("utf-8", "replace").split("\n")
        info = [l for l in info if l]
        shown = example_after(src, "Information")
        if shown is None:
            problems.append("no example under the Information heading")
        else:
            keys = [l.split(":")[0] for l in info]
            shown_keys = [l.split(":")[0] for l in shown]
            if keys != shown_keys:
                problems.append("kxfs_blist -i prints the keys %s, the page shows %s"
                                % (keys, shown_keys))
            for line in info:
                if not re.fullmatch(r"[a-z ]+: \S.*", line):
                    problems.append("unexpected info line: %r" % line)

        rc, out, err = run([binary, image])
        ranges = out.decode("utf-8", "replace")
        if rc != 0 or not re.fullmatch(r"(\d+(-\d+)?)(, \d+(-\d+)?)*\n", ranges):
            problems.append("range list (status %d) is not of the documented form: %r"
                            % (rc, ranges[:200]))
        rc, out, err = run([binary, "-p", image])
        plain = out.decode("utf-8", "replace")
        if rc != 0 or not re.fullmatch(r"\d+(, \d+)*\n", plain):
            problems.append("plain list (status %d) is not of the documented form: %r"
                            % (rc, plain[:200]))
        else:
            # The two lists name the same blocks.
            expanded = []
            for run_text in ranges.strip().split(", "):
                first, _, last = run_text.partition("-")
                expanded.extend(range(int(first), int(last or first) + 1))
            if expanded != [int(b) for b in plain.strip().split(", ")]:
                problems.append("the range and plain lists differ")

        count = None
        for line in info:
            if line.startswith("block count: "):
                count = int(line.split(": ")[1])
        rc, out, err = run([binary, "-b", image])
        if rc != 0 or count is None or len(out) != (count + 7) // 8:
            problems.append("raw bitmap of %d bytes (status %d) for %s blocks"
                            % (len(out), rc, count))

    for p in problems:
        print("FAIL: " + p)
    if problems:
        return 1
    print("kxfs_blist output agrees with %s" % os.path.basename(page))
    return 0


if __name__ == "__main__":
    sys.exit(main())
