#!/usr/bin/env python3
"""The Windows README's examples, run as they stand under wine's cmd.exe
(ctest "readme_windows", make test-windows), and the zip's INI beside it.

packaging/windows/README.txt is the README.txt of the Windows zip. Every
indented block of it whose first line is a Command Prompt line
("C:\\strings>command") is a transcript: each prompt line a command, the
lines after it its output (standard output and error together). The blocks
of one section (a title underlined with "-") run in order in one fresh
folder, C:\\strings, holding sample.xml and f.xml (copies of
examples/sample.xml) and strings\\ holding menu.xml, dialogs.xml and
help.xml, the last left by a run that was killed while it edited it (its
.BAK and its mark are beside it). The program is installed as the README
says, in C:\\Tools\\quelmix beside the zip's INI, first on PATH; the user's
own folders (%USERPROFILE%, %APPDATA%, %LOCALAPPDATA%) are empty scratch
folders. A block that follows a line "Save these lines as NAME:" is written
to NAME in C:\\strings, with CRLF line ends, before the section runs.

Both names stand for scratch folders of the test, in the commands and in
their output; the commands run from a batch file (a for loop's "%f" typed
at the prompt is "%%f" there), with no console (wine gives none), so the
output is as at a prompt whose input is not a key board: no key wait. A log
line's time stamp and process id match any. PowerShell lines ("PS C:\\...>")
are not run: wine has no PowerShell.

The zip's INI (packaging/windows/quelmix.ini) sets what examples/quelmix.ini
sets, line for line, and neither file speaks Linux.

Usage: readme_windows.py SOURCE_DIR BUILD_DIR WINE WINEPREFIX
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

PROMPT = "C:\\strings>"
WORK, TOOLS = "C:\\strings", "C:\\Tools\\quelmix"
INDENT = "    "
STAMP = re.compile(r"^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d \[\d+\] ")
SAVE = re.compile(r"Save these lines as (\S+):$")
# What the Linux README and INI say that a Windows user has no use for.
LINUX_WORDS = ["$ ", "sudo", "apt-get", "~/", "SIGKILL", "SIGTERM", "/dev/null", ".config", ".local",
               "$XDG", "man quelmix", "chmod", "ulimit"]


def sections(lines):
    """[(title, [(kind, saved name or None, block lines)])] in order."""
    found = []
    title = None
    i = 0
    while i < len(lines):
        if i + 1 < len(lines) and lines[i].strip() and re.fullmatch(r"-{3,}", lines[i + 1].strip()):
            title = lines[i].strip()
            found.append((title, []))
            i += 2
            continue
        if lines[i].startswith(INDENT) and lines[i].strip():
            before = next((lines[k].strip() for k in range(i - 1, -1, -1) if lines[k].strip()), "")
            block = []
            while i < len(lines) and lines[i].startswith(INDENT) and lines[i].strip():
                block.append(lines[i][len(INDENT):])
                i += 1
            saved = SAVE.search(before)
            kind = "save" if saved else "cmd" if block[0].startswith(PROMPT) else "other"
            if found:
                found[-1][1].append((kind, saved.group(1) if saved else None, block))
            continue
        i += 1
    return found


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def fresh(root, source, build):
    shutil.rmtree(root, ignore_errors=True)
    work, tools = os.path.join(root, "work"), os.path.join(root, "tools")
    for d in (os.path.join(work, "strings"), tools, os.path.join(root, "profile", "AppData", "Roaming"),
              os.path.join(root, "profile", "AppData", "Local")):
        os.makedirs(d)
    shutil.copy(os.path.join(build, "quelmix.exe"), tools)
    shutil.copy(os.path.join(source, "packaging", "windows", "quelmix.ini"), tools)
    sample = os.path.join(source, "examples", "sample.xml")
    for name in ("sample.xml", "f.xml", "strings/menu.xml", "strings/dialogs.xml", "strings/help.xml.BAK"):
        shutil.copy(sample, os.path.join(work, name))
    with open(sample, "rb") as f:
        head = f.read(700)
    with open(os.path.join(work, "strings", "help.xml"), "wb") as f:
        f.write(head)
    open(os.path.join(work, "strings", "help.xml.quelmix-run"), "wb").close()
    return work, tools


def batch_line(command):
    m = re.match(r"for\s+(?:/\w+\s+)*%(\w)\s", command, re.I)
    return command.replace("%" + m.group(1), "%%" + m.group(1)) if m else command


def run_section(title, blocks, saved, root, source, build, wine, prefix):
    work, tools = fresh(root, source, build)
    w_work, w_tools, w_profile = windows_path(work), windows_path(tools), windows_path(os.path.join(root, "profile"))
    for name, text in saved.items():
        with open(os.path.join(work, name), "wb") as f:
            f.write(("\r\n".join(text) + "\r\n").encode())
    commands, expected = [], []
    for kind, _, block in blocks:
        if kind != "cmd":
            continue
        for line in block:
            if line.startswith(PROMPT):
                commands.append(line[len(PROMPT):])
                expected.append([])
            else:
                expected[-1].append(line)
    if not commands:
        return []
    script = ["@echo off", "set PATH=%s;%%PATH%%" % w_tools, "set USERPROFILE=%s" % w_profile,
              "set APPDATA=%s\\AppData\\Roaming" % w_profile, "set LOCALAPPDATA=%s\\AppData\\Local" % w_profile,
              "cd /d %s" % w_work]
    for n, c in enumerate(commands):
        script.append("echo @@@ %d" % n)
        script.append(batch_line(c.replace(TOOLS, w_tools).replace(WORK, w_work)))
    batch = os.path.join(root, "readme.cmd")
    with open(batch, "wb") as f:
        f.write(("\r\n".join(script) + "\r\n").encode())
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
    out = subprocess.run([wine, "cmd.exe", "/c", windows_path(batch)], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, timeout=300).stdout
    text = out.decode("utf-8", "replace").replace("\r\n", "\n").replace("\r", "")
    got, current = [[] for _ in commands], None
    for line in text.split("\n"):
        m = re.fullmatch(r"@@@ (\d+) ?", line)
        if m:
            current = int(m.group(1))
            continue
        if current is not None:
            got[current].append(line.replace(w_work, WORK).replace(w_tools, TOOLS))
    failures = []
    for c, want, have in zip(commands, expected, got):
        while have and not have[-1]:
            have.pop()
        have = [STAMP.sub("<stamp> ", h) for h in have]
        want = [STAMP.sub("<stamp> ", w) for w in want]
        if have != want:
            failures.append("%s: %s%s\n  expected:\n%s\n  got:\n%s" % (title, PROMPT, c, "\n".join(
                "    " + w for w in want), "\n".join("    " + h for h in have)))
    return failures


def ini_failures(source):
    def settings(path):
        with open(path, encoding="utf-8") as f:
            return [line for line in f.read().splitlines() if line.strip() and not line.lstrip().startswith("#")]

    failures = []
    windows_ini = os.path.join(source, "packaging", "windows", "quelmix.ini")
    if settings(windows_ini) != settings(os.path.join(source, "examples", "quelmix.ini")):
        failures.append("packaging/windows/quelmix.ini does not set what examples/quelmix.ini sets")
    for path in (windows_ini, os.path.join(source, "packaging", "windows", "README.txt")):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for word in LINUX_WORDS:
            if word in text:
                failures.append("%s speaks Linux: %r" % (os.path.relpath(path, source), word))
    return failures


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    source, build, wine, prefix = sys.argv[1:]
    with open(os.path.join(source, "packaging", "windows", "README.txt"), encoding="utf-8") as f:
        readme = f.read().splitlines()
    found = sections(readme)
    saved = {name: block for _, blocks in found for kind, name, block in blocks if kind == "save"}
    failures = ini_failures(source)
    ran = 0
    with tempfile.TemporaryDirectory(prefix="quelmix-readme-") as tmp:
        for n, (title, blocks) in enumerate(found):
            ran += sum(1 for kind, _, block in blocks if kind == "cmd")
            failures += run_section(title, blocks, saved, os.path.join(tmp, str(n)), source, build, wine, prefix)
    if ran == 0:
        failures.append("no Command Prompt example found")
    for f in failures:
        print(f)
    print("%d example blocks run, %d failures" % (ran, len(failures)))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
