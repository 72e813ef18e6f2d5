#!/usr/bin/env python3
"""The README's examples, run as they stand (ctest "readme", make test).

Every indented block of README.md (and of the pages in docs/) that follows
a line "<!-- checked -->" is a cram transcript: a line "$ command" (and "> more" for its continuation),
then its output, standard output and error together, then "[n]" when it
exits with a status other than 0. Output lines ending in " (glob)" match with
"*" for any text and "?" for any one character; "(re)" lines are regular
expressions. Two things are read more loosely than cram reads them, so that
the README can show them as a terminal does:
  - a line that begins with a log time stamp and process id
    ("25/12/2026 10:00:00 [4242] ") matches any time and process id;
  - a line of other bytes than ASCII (UTF-8 text) is compared byte for byte.

Each block runs on its own (a block marked "<!-- checked, continued -->"
goes on where the block before it ended), in a fresh working folder with no
log yet, that holds sample.xml and f.xml (copies of examples/sample.xml) and
strings/ holding menu.xml and dialogs.xml (copies too) and help.xml, left by
a run that was killed while it edited it (its .BAK and its mark are beside
it).
The program is installed as the README's quick start installs it, in a
scratch home folder: ~/.local/bin/quelmix beside examples/quelmix.ini, first
on PATH. The fault-injection build is there too, as ~/faulty/quelmix beside
the same INI, for the checks of tests/readme_more.t (outcomes that need a
fault, kept out of the README), which run after the README's blocks.

Usage: readme_cram.py SOURCE_DIR BUILD_DIR
"""
import os
import re
import shutil
import subprocess
import sys

MARK = "<!-- checked -->"
CONTINUED = "<!-- checked, continued -->"  # in the folder, and with the log, of the block before
INDENT = "    "

PRELUDE = r"""Installed as the quick start installs it, in a scratch home folder: the
test's own folder, where cram starts it (cram sets no TESTTMP: without this,
HOME would be /home, shared by every test run on the machine at once).

    $ export TESTTMP="$PWD"
    $ export HOME="$TESTTMP/home"
    $ unset XDG_CONFIG_HOME XDG_STATE_HOME QUELMIX_FAULTS QUELMIX_PASS QUELMIX_POWER
    $ mkdir -p ~/.local/bin ~/faulty
    $ cp "$QUELMIX_BUILD/quelmix" "$QUELMIX_SOURCE/examples/quelmix.ini" ~/.local/bin/
    $ cp "$QUELMIX_BUILD/quelmix_faulty" ~/faulty/quelmix
    $ cp "$QUELMIX_SOURCE/examples/quelmix.ini" ~/faulty/
    $ export PATH="$HOME/.local/bin:$PATH"
    $ fresh() {
    >   cd "$TESTTMP" && rm -rf work "$HOME/.config" "$HOME/.local/state" &&
    >   rm -f ~/.local/bin/quelmix.log ~/faulty/quelmix.log &&
    >   cp "$QUELMIX_SOURCE/examples/quelmix.ini" ~/.local/bin/ &&
    >   mkdir -p work/strings && cd work &&
    >   cp "$QUELMIX_SOURCE/examples/sample.xml" sample.xml && cp sample.xml f.xml &&
    >   cp sample.xml strings/menu.xml && cp sample.xml strings/dialogs.xml &&
    >   cp sample.xml strings/help.xml.BAK && head -c 700 sample.xml > strings/help.xml &&
    >   : > strings/help.xml.quelmix-run
    > }
"""

LOG_PREFIX = re.compile(r"^(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d \[\d+\] )(.*)$")


def glob_escape(text):
    return re.sub(r"([\\*?])", r"\\\1", text)


def loosen(line):
    """One expected output line of a README block, as cram is to match it."""
    m = LOG_PREFIX.match(line)
    if m:
        rest = m.group(2)
        if rest.endswith(" (re)"):
            return r"\d\d/\d\d/\d{4} \d\d:\d\d:\d\d \[\d+\] " + rest
        if not rest.endswith(" (glob)"):
            rest = glob_escape(rest) + " (glob)"
        return "??/??/???? ??:??:?? [*] " + rest
    raw = line.encode()
    if any(b > 126 for b in raw):
        return "".join("\\\\" if b == 92 else chr(b) if 32 <= b < 127 else "\\x%02x" % b for b in raw) + " (esc)"
    return line


def blocks(readme_lines, page="README.md"):
    """(line number, whether it starts afresh, lines) of each checked block,
    its indentation removed."""
    found = []
    i = 0
    while i < len(readme_lines):
        if readme_lines[i].strip() not in (MARK, CONTINUED):
            i += 1
            continue
        fresh = readme_lines[i].strip() == MARK
        if not fresh and not found:
            sys.exit("%s:%d: the first checked block of a page cannot continue another" % (page, i + 1))
        start = i + 1
        j = start
        while j < len(readme_lines) and not readme_lines[j].strip():
            j += 1
        first = j
        body = []
        while j < len(readme_lines) and (readme_lines[j].startswith(INDENT) or not readme_lines[j].strip()):
            body.append(readme_lines[j][len(INDENT):])
            j += 1
        while body and not body[-1].strip():
            body.pop()
        if not body or not body[0].startswith("$ "):
            sys.exit("%s:%d: a checked block must begin with a command ($ ...)" % (page, first + 1))
        if any(not b.strip() for b in body):
            sys.exit("%s:%d: a checked block holds an empty line" % (page, first + 1))
        found.append((first + 1, fresh, body))
        i = j
    return found


def pages(source):
    """The README, then the pages of docs/ that it links, in name order."""
    docs = os.path.join(source, "docs")
    return ["README.md"] + ["docs/" + n for n in sorted(os.listdir(docs)) if n.endswith(".md")]


def anchor(heading):
    """The anchor of a heading, as the pages' viewers make it."""
    text = re.sub(r"[^\w\- ]", "", heading.lstrip("#").strip().lower())
    return text.replace(" ", "-")


def broken_links(source):
    """Links between the pages to a page or a heading that is not there."""
    headings = {}
    for page in pages(source):
        with open(os.path.join(source, page), encoding="utf-8") as f:
            headings[page] = {anchor(l) for l in f.read().splitlines() if re.match(r"#{1,4} ", l)}
    broken = []
    for page in pages(source):
        with open(os.path.join(source, page), encoding="utf-8") as f:
            text = f.read()
        for target, name in re.findall(r"\]\(([^)#\s]*)(?:#([^)\s]+))?\)", text):
            if target.startswith(("http:", "https:", "mailto:")):
                continue
            path = os.path.normpath(os.path.join(os.path.dirname(page), target)) if target else page
            if not os.path.exists(os.path.join(source, path)):
                broken.append("%s: %s" % (page, target))
            elif name and path in headings and name not in headings[path]:
                broken.append("%s: %s#%s" % (page, target, name))
    return broken


def transcript(source):
    out = [PRELUDE]
    checked = []
    for page in pages(source):
        with open(os.path.join(source, page), encoding="utf-8") as f:
            checked += [(page, n, fresh, body) for n, fresh, body in blocks(f.read().splitlines(), page)]
    if not checked:
        sys.exit("README.md has no checked block")
    for page, number, fresh, body in checked:
        out.append("%s, line %d:\n\n" % (page, number))
        if fresh:
            out.append(INDENT + "$ fresh\n")
        for line in body:
            keep = line.startswith("$ ") or line.startswith("> ")
            out.append(INDENT + (line if keep else loosen(line)) + "\n")
        out.append("\n")
    with open(os.path.join(source, "tests", "readme_more.t"), encoding="utf-8") as f:
        more = f.read()
    out.append("tests/readme_more.t:\n\n" + INDENT + "$ fresh\n\n" + more)
    return "".join(out), len(checked)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    source, build = (os.path.abspath(p) for p in sys.argv[1:])
    broken = broken_links(source)
    if broken:
        sys.exit("readme_cram: links to nothing:\n  " + "\n  ".join(broken))
    cram = shutil.which("cram3") or shutil.which("cram")
    if cram is None:
        sys.exit("readme_cram: cram is not installed, so the README's examples cannot be checked: "
                 "install Debian's python3-cram (apt-get install python3-cram)")
    text, count = transcript(source)
    test = os.path.join(build, "tests", "readme.t")
    with open(test, "w", encoding="utf-8") as f:
        f.write(text)
    env = dict(os.environ, QUELMIX_SOURCE=source, QUELMIX_BUILD=build)
    # The examples run make as a user types it, not as a make that runs
    # this test (make asan) would pass its own flags down.
    for name in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES"):
        env.pop(name, None)
    print("%d checked blocks of README.md, then tests/readme_more.t, in %s" % (count, test), flush=True)
    return subprocess.call([cram, "--indent=4", "--shell=/bin/bash", test], env=env)


if __name__ == "__main__":
    sys.exit(main())
