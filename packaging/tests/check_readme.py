#!/usr/bin/env python3
"""The kxvdisk and kxvdctl commands shown in README.md use the example
configurations of the manual pages: the file the examples are written for,
and a section (and for kxvdctl a command) that the example defines. kxvdctl
itself runs each of its commands against the example; with no service to
answer it must get as far as the service's socket (in an empty directory of
the test's own, not the example's).

Usage: check_readme.py README EXAMPLES_DIR KXVDCTL
Exit status: 0 pass, 1 fail.
"""
import os
import re
import shlex
import subprocess
import sys
import tempfile


def top_level_groups(path):
    names = set()
    for line in open(path):
        m = re.match(r"([A-Za-z*][-A-Za-z0-9_*]*)\s*[:=]\s*(\{.*)?$", line.rstrip("\n"))
        if m:
            names.add(m.group(1))
    return names


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 1
    readme, examples, kxvdctl = sys.argv[1:]
    problems, seen = [], 0
    for line in open(readme):
        for prog in ("kxvdisk", "kxvdctl"):
            for cmd in re.findall(r"(?:^|`)\s*(%s\s+-[^`\n#]*)" % prog, line):
                words = shlex.split(cmd)
                opts = dict(zip(words[1::2], words[2::2]))
                seen += 1
                config = opts.get("-f", opts.get("--config"))
                if config != "/usr/local/etc/%s.conf" % prog:
                    problems.append("%r: the examples are for /usr/local/etc/%s.conf" % (cmd, prog))
                    continue
                example = os.path.join(examples, prog + ".conf")
                section = opts.get("-s", opts.get("--section", "default"))
                if section not in top_level_groups(example):
                    problems.append("%r: the example %s has no section %s" % (cmd, os.path.basename(example),
                                                                           section))
                if prog == "kxvdctl":
                    command = opts.get("-c", opts.get("--command"))
                    with tempfile.TemporaryDirectory(prefix="kxreadme") as d:
                        text = open(example).read()
                        if '"/tmp/kxvdisk"' not in text:
                            problems.append("the example %s has no sockets_path /tmp/kxvdisk" % example)
                        private = os.path.join(d, "kxvdctl.conf")
                        with open(private, "w") as f:
                            f.write(text.replace('"/tmp/kxvdisk"', '"%s"' % d))
                        p = subprocess.run([kxvdctl, "-f", private, "-s", section, "-c", command],
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                           timeout=30, stdin=subprocess.DEVNULL)
                    if p.returncode != 0 or "unable to acquire kxvdisk socket" not in p.stderr:
                        problems.append("%r on the example: status %d\n%s" % (cmd, p.returncode, p.stderr))
    if not seen:
        problems.append("no kxvdisk or kxvdctl command found in " + readme)
    for p in problems:
        print("FAIL:", p)
    if problems:
        return 1
    print("PASS: %d commands of the README match the example configurations" % seen)
    return 0


if __name__ == "__main__":
    sys.exit(main())
