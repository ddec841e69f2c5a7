#!/usr/bin/env python3
"""Compares the options a manual page documents with those of its program.

Usage: check_options.py --page PAGE --source DIR [--binary PATH]
                        [--help-option OPT] [--undocumented LETTERS]

The page's options are the tags of the .TP items in its OPTIONS and ACTIONS
sections. The program's options come from the getopt_long tables
("struct option" arrays) and getopt option strings of the C/C++ sources under
DIR (tests excluded), and from the long options its help text names when the
binary exists. Every long option of the program must be documented with an
argument exactly when it takes one, and every option the page documents must
exist in the program. Short options the program accepts but deliberately
leaves undocumented are named with --undocumented.

Exit status: 0 pass, 1 mismatch, 77 neither the sources nor the binary exist yet.
"""
import argparse
import os
import re
import subprocess
import sys

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp")
SKIP_DIRS = {"tests", "test", "fuzz", "bench"}
HAS_ARG = {"no_argument": 0, "required_argument": 1, "optional_argument": 2,
           "0": 0, "1": 1, "2": 2}


def strip_roff(text):
    text = re.sub(r"\\f(\[[^\]]*\]|\(..|.)", "", text)
    text = text.replace("\\-", "-").replace("\\&", "").replace("\\%", "")
    text = text.replace("\\(dq", '"').replace("\\e", "\\")
    return text


def page_options(path):
    """Returns ({long: has_arg}, {short: has_arg}) of the documented options."""
    longs, shorts = {}, {}
    section = None
    lines = open(path, encoding="utf-8").read().split("\n")
    for i, line in enumerate(lines):
        if line.startswith(".SH"):
            section = line[3:].strip().strip('"')
            continue
        if section not in ("OPTIONS", "ACTIONS") or line.strip() != ".TP":
            continue
        if i + 1 >= len(lines):
            break
        tag = strip_roff(lines[i + 1])
        if tag.startswith("."):
            # a macro tag such as ".B 0"; not an option
            continue
        tokens = [t for t in re.split(r"[,\s]+", tag) if t]
        if not tokens or not tokens[0].startswith("-"):
            continue
        arg = 0 if tokens[-1].startswith("-") else 1
        for t in tokens:
            if t.startswith("--"):
                longs[t[2:]] = arg
            elif re.fullmatch(r"-[A-Za-z0-9]", t):
                shorts[t[1]] = arg
    return longs, shorts


def read_sources(root):
    texts = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if d not in SKIP_DIRS]
        for f in sorted(filenames):
            if f.endswith(SOURCE_SUFFIXES):
                with open(os.path.join(dirpath, f), encoding="utf-8", errors="replace") as fh:
                    texts.append(fh.read())
    return texts


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def source_options(texts):
    """Returns ({long: has_arg} or None, short option string or None)."""
    longs = None
    shorts = None
    for raw in texts:
        text = strip_comments(raw)
        # option tables: "[static] [const|constexpr] [struct] option NAME[...] [=] {"
        for m in re.finditer(r"\boption\s+\w+\s*\[[^\]]*\]\s*=?\s*\{", text):
            end = text.find("};", m.end())
            body = text[m.end():end if end >= 0 else len(text)]
            for e in re.finditer(r'\{\s*(?:\.name\s*=\s*)?"([^"]+)"\s*,\s*'
                                 r'(?:\.has_arg\s*=\s*)?([A-Za-z_0-9:]+)', body):
                name, has_arg = e.group(1), e.group(2).split("::")[-1]
                if longs is None:
                    longs = {}
                longs[name] = HAS_ARG.get(has_arg, 1)
        # short option strings: the third argument of getopt or getopt_long
        for m in re.finditer(r"\bgetopt(?:_long)?\s*\(\s*[^,]+,\s*[^,]+,\s*"
                             r'(?:"((?:[^"\\]|\\.)*)"|(\w+))', text):
            if m.group(1) is not None:
                shorts = m.group(1)
            else:
                ident = m.group(2)
                for t in texts:
                    d = re.search(r"\b%s\s*(?:\[\s*\])?\s*(?:=\s*)?\{?\s*\"((?:[^\"\\]|\\.)*)\""
                                  % re.escape(ident), strip_comments(t))
                    if d:
                        shorts = d.group(1)
                        break
    return longs, shorts


def parse_short_string(s):
    result = {}
    s = s.lstrip(":+-")
    i = 0
    while i < len(s):
        c = s[i]
        i += 1
        arg = 0
        if i < len(s) and s[i] == ":":
            arg = 1
            i += 1
            if i < len(s) and s[i] == ":":
                arg = 2
                i += 1
        result[c] = arg
    return result


def help_long_options(binary, help_option):
    env = dict(os.environ, LC_ALL="C")
    try:
        p = subprocess.run([binary, help_option], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           stdin=subprocess.DEVNULL, env=env, timeout=20)
    except subprocess.TimeoutExpired:
        return None, "%s %s did not end within 20 s" % (binary, help_option)
    text = (p.stdout + p.stderr).decode("utf-8", "replace")
    return set(re.findall(r"(?<![\w-])--([a-z][a-z0-9]*(?:-[a-z0-9]+)*)", text)), text


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--page", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--binary", default="")
    ap.add_argument("--help-option", default="--help")
    ap.add_argument("--undocumented", default="")
    a = ap.parse_args()

    prog = os.path.basename(a.page).rsplit(".", 1)[0]
    doc_long, doc_short = page_options(a.page)
    if not doc_long and not doc_short:
        print("FAIL: %s documents no options" % a.page)
        return 1

    texts = read_sources(a.source) if os.path.isdir(a.source) else []
    src_long, src_short = source_options(texts) if texts else (None, None)
    have_binary = bool(a.binary) and os.access(a.binary, os.X_OK)
    if src_long is None and src_short is None and not have_binary:
        why = "no sources" if not texts else "no option table in the sources"
        print("SKIP: %s: %s under %s and no binary yet" % (prog, why, a.source))
        return 77

    problems = []
    checked = []
    if src_long is not None:
        checked.append("%d long options of the source" % len(src_long))
        for name, arg in sorted(src_long.items()):
            if name not in doc_long:
                problems.append("--%s is in the program but not documented" % name)
            elif arg == 1 and doc_long[name] != 1:
                problems.append("--%s takes an argument; the page shows none" % name)
            elif arg == 0 and doc_long[name] != 0:
                problems.append("--%s takes no argument; the page shows one" % name)
        for name in sorted(set(doc_long) - set(src_long)):
            problems.append("--%s is documented but not in the program's option table" % name)
    if src_short is not None:
        shorts = parse_short_string(src_short)
        checked.append("short option string \"%s\"" % src_short)
        for c, arg in sorted(doc_short.items()):
            if c not in shorts:
                problems.append("-%s is documented but not in the short options \"%s\""
                                % (c, src_short))
            elif shorts[c] == 1 and arg != 1:
                problems.append("-%s takes an argument; the page shows none" % c)
            elif shorts[c] == 0 and arg != 0:
                problems.append("-%s takes no argument; the page shows one" % c)
        for c in sorted(set(shorts) - set(doc_short) - set(a.undocumented)):
            problems.append("-%s is accepted by the program but not documented" % c)
    if have_binary:
        names, text = help_long_options(a.binary, a.help_option)
        if names is None:
            problems.append(text)
        else:
            checked.append("%d long options of `%s %s`" % (len(names), prog, a.help_option))
            for name in sorted(names - set(doc_long)):
                problems.append("--%s appears in `%s %s` but is not documented"
                                % (name, prog, a.help_option))

    for p in problems:
        print("FAIL: %s: %s" % (prog, p))
    if problems:
        return 1
    print("%s: page agrees with %s" % (prog, ", ".join(checked)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
