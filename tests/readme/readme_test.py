#!/usr/bin/env python3
"""Runs what README.md promises, as a new user would type it.

The README's fenced blocks are the test's input.  Each runnable block is
run, and where a ```text block follows it directly (only blank lines
between), its output must match that block line for line; a line holding
only `...` there stands for any number of lines.  A block the test cannot
run must say so with `<!-- not run: REASON -->` on the line before it;
any other block that fits no group fails the `blocks` group, so an example
cannot be added, changed or dropped without this test noticing.

    readme_test.py GROUP --readme README.md --source DIR [options]

Groups, one ctest test each:
  blocks   every block is runnable or marked; links from the README and
           docs/ into the tree, and to headings there, resolve
  demo     `scripts/demo.sh`, with TESQA_BUILD_DIR pointing at --tree
  install  the CMake build and install commands, build/release -> --tree,
           /opt/tesqa -> --prefix
  c, fortran
           each source block, saved under the name its compile command
           gives, compiled and run by that command against --prefix
  matrix   the tesqa-matrix command lines, in a scratch folder holding
           data/, with --bin first on PATH
  python, r
           the Python and R examples with the package fixtures'
           interpreter and library, in the source folder
  pip, rpkg
           the package build and install commands, run as written in a copy of the
           source tree with a scratch HOME (and R library), followed by the
           examples against what they installed

Exit status 77 means skipped, with the reason on stdout.
"""

import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
TIMEOUT = 900
FENCE = re.compile(r"^```\s*([A-Za-z0-9_+-]*)\s*$")
NOT_RUN = re.compile(r"^<!--\s*not run:\s*(.+?)\s*-->$")


class Block:
    def __init__(self, lang, text, line, not_run):
        self.lang = lang
        self.text = text
        self.line = line
        self.not_run = not_run
        self.output = None      # the ```text block right after, if any
        self.source = None      # for a compile command: the source block it builds
        self.group = None
        self.is_output = False

    def first_command(self):
        for line in self.text.splitlines():
            line = line.strip()
            if line and not line.startswith("#"):
                return line
        return ""

    def where(self):
        return f"README line {self.line} ({self.lang or 'no language'} block)"


def parse(path):
    lines = open(path, encoding="utf-8").read().splitlines()
    blocks, gaps = [], []   # gaps[i]: the lines between block i-1 and block i
    i, last_end = 0, 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        start = i
        j = i + 1
        while j < len(lines) and lines[j].rstrip() != "```":
            j += 1
        if j == len(lines):
            sys.exit(f"README line {start + 1}: unclosed code block")
        before = [l.strip() for l in lines[last_end:start] if l.strip()]
        marker = NOT_RUN.match(before[-1]) if before else None
        blocks.append(Block(m.group(1).lower(), "\n".join(lines[start + 1:j]) + "\n",
                            start + 1, marker.group(1) if marker else None))
        gaps.append(before)
        i = last_end = j + 1
    return blocks, gaps


def sh_group(block):
    words = block.first_command().split()
    if not words:
        return None
    if words[0] in ("cc", "gcc", "c++", "g++"):
        return "c"
    if words[0] == "gfortran":
        return "fortran"
    if words[0] == "tesqa-matrix":
        return "matrix"
    if words[0] in ("scripts/demo.sh", "./scripts/demo.sh"):
        return "demo"
    if words[:2] == ["cmake", "-S"]:
        return "install"
    if words[:3] in (["python3", "-m", "venv"], ["python3", "-m", "build"]):
        return "pip"
    if words[:3] in (["R", "CMD", "INSTALL"], ["R", "CMD", "build"]):
        return "rpkg"
    return None


def classify(blocks, gaps):
    """Puts every block in a group; returns the problems found."""
    problems = []
    for k, b in enumerate(blocks):
        prev = blocks[k - 1] if k else None
        if b.lang == "text" and prev is not None and not gaps[k] and not prev.is_output \
                and prev.not_run is None:
            b.is_output = True
            prev.output = b.text
    for k, b in enumerate(blocks):
        if b.is_output or b.not_run is not None:
            continue
        if b.lang in ("c", "fortran"):
            nxt = blocks[k + 1] if k + 1 < len(blocks) else None
            if nxt is None or nxt.lang != "sh" or sh_group(nxt) != b.lang:
                problems.append(f"{b.where()}: no compile command follows it")
            else:
                nxt.source = b
            b.group = "source"
        elif b.lang == "python":
            b.group = "python"
        elif b.lang == "r":
            b.group = "r"
        elif b.lang == "sh":
            b.group = sh_group(b)
            if b.group is None:
                problems.append(f"{b.where()}: no group runs `{b.first_command()}`; "
                                "mark it <!-- not run: why --> if it must not run")
        else:
            problems.append(f"{b.where()}: the test does not know how to run it; "
                            "mark it <!-- not run: why --> if it must not run")
    for b in blocks:
        if b.group in ("c", "fortran") and b.source is None:
            problems.append(f"{b.where()}: compile command without a source block before it")
    return problems


def matches(expected, actual):
    """Line-by-line match, trailing blanks ignored; a `...` line matches any run of lines."""
    want = [l.rstrip() for l in expected.rstrip("\n").splitlines()]
    got = [l.rstrip() for l in actual.rstrip("\n").splitlines()]

    def walk(i, j):
        if i == len(want):
            return j == len(got)
        if want[i] == "...":
            return any(walk(i + 1, k) for k in range(j, len(got) + 1))
        return j < len(got) and want[i] == got[j] and walk(i + 1, j + 1)
    return walk(0, 0)


def run(cmd, cwd, env=None, what=""):
    full_env = dict(os.environ)
    full_env.update(env or {})
    p = subprocess.run(cmd, cwd=cwd, env=full_env, capture_output=True, text=True,
                       timeout=TIMEOUT)
    if p.returncode != 0:
        sys.stderr.write(p.stdout + p.stderr)
        sys.exit(f"FAILED ({p.returncode}): {what or cmd}")
    return p.stdout


def check_output(block, out, replace=()):
    for old, new in replace:
        out = out.replace(old, new)
    if block.output is not None and not matches(block.output, out):
        sys.exit(f"{block.where()}: the output differs from the README's\n"
                 f"--- README\n{block.output}--- actual\n{out}")
    print(f"ok: {block.where()}" + (" (output as shown)" if block.output is not None else ""))


def sh(block, cwd, env=None, replace_in=(), replace_out=()):
    text = block.text
    for old, new in replace_in:
        text = text.replace(old, new)
    out = run(["bash", "-e", "-c", text], cwd, env, block.where())
    check_output(block, out, replace_out)


def run_examples(blocks, lang, interpreter, cwd, env):
    suffix = {"python": ".py", "r": ".R"}[lang]
    with tempfile.TemporaryDirectory() as scratch:
        for n, b in enumerate(blocks):
            path = os.path.join(scratch, f"example{n}{suffix}")
            with open(path, "w") as f:
                f.write(b.text)
            out = run(interpreter + [path], cwd, env, b.where())
            check_output(b, out)


def need(blocks, group):
    chosen = [b for b in blocks if b.group == group]
    if not chosen:
        sys.exit(f"the README has no block for the {group} group any more")
    return chosen


def skip(reason):
    print(f"SKIPPED: {reason}")
    sys.exit(SKIP)


def anchors(page):
    """The heading anchors GitHub gives a Markdown page."""
    found, fenced = set(), False
    for line in open(page, encoding="utf-8"):
        if line.startswith("```"):
            fenced = not fenced
        elif not fenced and line.startswith("#"):
            title = line.lstrip("#").strip().lower()
            found.add(re.sub(r"[^\w\- ]", "", title).replace(" ", "-"))
    return found


def broken_links(page):
    """Links from page to files of the tree, or to headings in them, that do not resolve."""
    text = open(page, encoding="utf-8").read()
    text = re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)
    problems = []
    for target, anchor in re.findall(r"\]\(([^)#\s]*)(?:#([^)\s]*))?\)", text):
        if "://" in target:
            continue
        path = os.path.normpath(os.path.join(os.path.dirname(page), target)) if target else page
        name = os.path.relpath(page)
        if not os.path.exists(path):
            problems.append(f"{name} links to {target}, which is not in the tree")
        elif anchor and path.endswith(".md") and anchor not in anchors(path):
            problems.append(f"{name} links to {target}#{anchor}, which has no such heading")
    return problems


def copy_source(source, into):
    """The tree as a user has it after cloning, without build outputs."""
    shutil.copytree(source, into, symlinks=True, ignore=shutil.ignore_patterns(
        ".git", "build", "*.egg-info", "__pycache__", "*.o", "*.so"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("group")
    ap.add_argument("--readme", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--tree", help="build tree the README's commands make (build/release)")
    ap.add_argument("--prefix", help="install prefix standing for /opt/tesqa")
    ap.add_argument("--bin", help="folder holding tesqa-matrix")
    ap.add_argument("--python", help="interpreter")
    ap.add_argument("--rscript", help="Rscript")
    ap.add_argument("--r-library", help="R library holding the tesqa package")
    ap.add_argument("--work", help="scratch folder, emptied first")
    a = ap.parse_args()

    blocks, gaps = parse(a.readme)
    problems = classify(blocks, gaps)
    if problems:
        sys.exit("\n".join(problems))
    source = os.path.abspath(a.source)
    work = os.path.abspath(a.work) if a.work else None
    if work:
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)

    if a.group == "blocks":
        for b in blocks:
            if b.not_run is not None:
                print(f"not run: {b.where()}: {b.not_run}")
            elif not b.is_output:
                print(f"{b.group}: {b.where()}")
        pages = [os.path.abspath(a.readme)]
        docs = os.path.join(source, "docs")
        pages += sorted(os.path.join(docs, f) for f in os.listdir(docs) if f.endswith(".md"))
        bad = [problem for page in pages for problem in broken_links(page)]
        if bad:
            sys.exit("\n".join(bad))
        return

    if a.group == "demo":
        tree = os.path.abspath(a.tree)
        for b in need(blocks, "demo"):
            sh(b, source, {"TESQA_BUILD_DIR": tree}, replace_out=[(tree, "build/release")])
        return

    if a.group == "install":
        tree, prefix = os.path.abspath(a.tree), os.path.abspath(a.prefix)
        shutil.rmtree(prefix, ignore_errors=True)
        for b in need(blocks, "install"):
            sh(b, source, replace_in=[("build/release", tree), ("/opt/tesqa", prefix)])
        return

    if a.group in ("c", "fortran"):
        if a.group == "fortran" and shutil.which("gfortran") is None:
            skip("no gfortran (Debian: gfortran), so the Fortran example is not compiled")
        prefix = os.path.abspath(a.prefix)
        if not os.path.isdir(prefix):
            sys.exit(f"no install prefix at {prefix}: readme_install sets it up")
        for b in need(blocks, a.group):
            names = [w for w in shlex.split(b.first_command())
                     if w.endswith((".c", ".f90")) and "/" not in w]
            if len(names) != 1:
                sys.exit(f"{b.where()}: the command names {len(names)} local source files, not 1")
            with open(os.path.join(work, names[0]), "w") as f:
                f.write(b.source.text)
            sh(b, work, replace_in=[("/opt/tesqa", prefix)])
        return

    if a.group == "matrix":
        os.symlink(os.path.join(source, "data"), os.path.join(work, "data"))
        path = os.path.abspath(a.bin) + os.pathsep + os.environ.get("PATH", "")
        for b in need(blocks, "matrix"):
            sh(b, work, {"PATH": path})
        return

    if a.group == "python":
        chosen = need(blocks, "python")
        if not a.python or not os.path.exists(a.python):
            skip(f"no Python package environment at {a.python} (the fixture "
                 "tesqa_python_package did not run: package tests off in this build)")
        run_examples(chosen, "python", [a.python], source, {})
        return

    if a.group == "r":
        chosen = need(blocks, "r")
        if not a.r_library or not os.path.isdir(os.path.join(a.r_library, "tesqa")):
            skip(f"no R package in {a.r_library} (the fixture tesqa_r_package did not "
                 "run: package tests off in this build)")
        run_examples(chosen, "r", [a.rscript, "--vanilla"], source, {"R_LIBS": a.r_library})
        return

    if a.group in ("pip", "rpkg"):
        package = os.path.join(source, "bindings", "python" if a.group == "pip" else "r")
        marker = ("pyproject.toml", "setup.py") if a.group == "pip" else ("DESCRIPTION",)
        if not any(os.path.exists(os.path.join(package, m)) for m in marker):
            skip(f"{package} is not a package yet (no {' or '.join(marker)})")
        tree, home = os.path.join(work, "tesqa"), os.path.join(work, "home")
        copy_source(source, tree)
        os.makedirs(home)
        env = {"HOME": home}
        if a.group == "pip":
            # python3 on PATH must be the one with Debian's packages (NumPy).
            env["PATH"] = os.path.dirname(os.path.abspath(a.python)) + os.pathsep + os.environ["PATH"]
            env["PIP_NO_INDEX"] = "1"
            for b in need(blocks, "pip"):
                sh(b, tree, env)
            venv = re.search(r"(~/\S+)/bin/pip\b", "".join(b.text for b in need(blocks, "pip")))
            if not venv:
                sys.exit("the pip block installs into no ~/ENV/bin/pip")
            python = os.path.join(home, venv.group(1)[2:], "bin", "python")
            run_examples(need(blocks, "python"), "python", [python], tree, {"HOME": home})
        else:
            env["R_LIBS"] = os.path.join(work, "r-library")
            os.makedirs(env["R_LIBS"])
            for b in need(blocks, "rpkg"):
                sh(b, tree, env)
            run_examples(need(blocks, "r"), "r", [a.rscript, "--vanilla"], tree, env)
        return

    sys.exit(f"unknown group {a.group}")


if __name__ == "__main__":
    main()
