#!/usr/bin/env python3
"""Runs the bash completion of the six programs, through bash-completion, and
compares what it offers with the options each manual page documents (whose
own test ties them to the programs' option tables).

Usage: check_completion.py COMPLETION_FILE MAN_DIR EXAMPLES_DIR
Exit status: 0 pass, 1 fail, 77 bash-completion is not installed.
"""
import os
import subprocess
import sys
import tempfile

BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"
PROGRAMS = ["snapctl", "snapcopy", "snapboot", "kxfs_blist", "kxvdisk", "kxvdctl"]

# Prints the candidates for the command line given as arguments, the cursor
# at the end of the last word.
DRIVER = r'''
source "$1"
source "$2"
shift 2
COMP_WORDS=("$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
func=$(complete -p "${COMP_WORDS[0]}" | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
"$func" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
'''

problems = []


def complete(completion, words):
    p = subprocess.run(["bash", "-c", DRIVER, "driver", BASH_COMPLETION, completion] + words,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30,
                       stdin=subprocess.DEVNULL)
    if p.returncode != 0 or p.stderr.strip():
        problems.append("completing %r: status %d, %s" % (words, p.returncode, p.stderr.strip()))
    return set(line for line in p.stdout.split("\n") if line)


def expect(got, want, what):
    if got != want:
        problems.append("%s: missing %s, extra %s" % (what, sorted(want - got), sorted(got - want)))


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 1
    completion, man_dir, examples = sys.argv[1:]
    if not os.path.exists(BASH_COMPLETION):
        print("SKIP: bash-completion is not installed")
        return 77
    sys.path.insert(0, os.path.join(man_dir, "tests"))
    from check_options import page_options  # the pages' own option reader

    for prog in PROGRAMS:
        longs, shorts = page_options(os.path.join(man_dir, prog + ".8"))
        long_words = {"--" + o for o in longs}
        short_words = {"-" + o for o in shorts}
        if long_words:
            expect(complete(completion, [prog, "--"]), long_words, "%s --<TAB>" % prog)
        expect(complete(completion, [prog, "-"]), long_words | short_words, "%s -<TAB>" % prog)

    expect(complete(completion, ["snapctl", "--map-method", ""]), {"auto", "emulation", "fiemap", "fibmap"},
           "snapctl --map-method <TAB>")
    expect(complete(completion, ["snapctl", "--map-method", "fi"]), {"fiemap", "fibmap"},
           "snapctl --map-method fi<TAB>")
    expect(complete(completion, ["kxvdctl", "-c", ""]),
           {"mount", "umount", "list", "tevoheader", "volumeinfo", "modifiedblocks"}, "kxvdctl -c <TAB>")
    expect(complete(completion, ["kxvdctl", "--command", "mo"]), {"mount", "modifiedblocks"},
           "kxvdctl --command mo<TAB>")

    # Sections come from the configuration file named on the line.
    expect(complete(completion, ["kxvdisk", "-f", os.path.join(examples, "kxvdisk.conf"), "-s", ""]),
           {"default", "slow_core"}, "kxvdisk -f kxvdisk.conf -s <TAB>")
    expect(complete(completion, ["kxvdctl", "--config", os.path.join(examples, "kxvdctl.conf"), "-c",
                                 "mount", "--section", ""]),
           {"rp1"}, "kxvdctl --config kxvdctl.conf --section <TAB>")

    # Device arguments offer block devices (and directories on the way), never
    # other files; file arguments offer files.
    for words in (["snapctl", "--attach-to-device", "/dev/"], ["snapctl", "-s", "/dev/"],
                  ["snapboot", "-d", "/dev/"], ["snapboot", "-p", "/dev/"], ["kxfs_blist", "/dev/"],
                  ["snapcopy", "-w", "4", "/dev/"], ["snapctl", "--source-device", "/dev/"]):
        for path in complete(completion, words):
            if not (os.path.isdir(path) or (os.path.exists(path) and os.stat(path).st_mode & 0o170000 == 0o060000)):
                problems.append("%r offers %s, which is not a block device" % (words, path))
    expect(complete(completion, ["snapctl", "-a", "/dev/nul"]), set(), "snapctl -a /dev/nul<TAB> (a character device)")
    with tempfile.TemporaryDirectory(prefix="kxcomp") as d:
        image = os.path.join(d, "sdb1.img")
        open(image, "w").close()
        expect(complete(completion, ["snapcopy", "-i", "/dev/sdb1", os.path.join(d, "sd")]), {image},
               "snapcopy DEVICE <TAB> (the target file)")
        expect(complete(completion, ["snapctl", "--file-path", os.path.join(d, "sd")]), {image},
               "snapctl --file-path <TAB>")
        expect(complete(completion, ["kxfs_blist", "-s", os.path.join(d, "sd")]), {image},
               "kxfs_blist -s <TAB>")
        expect(complete(completion, ["snapcopy", "/dev/sdb1", image, ""]), set(),
               "snapcopy DEVICE FILE <TAB> (nothing more)")

    for p in problems:
        print("FAIL:", p)
    if problems:
        return 1
    print("PASS: completion of %d programs" % len(PROGRAMS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
