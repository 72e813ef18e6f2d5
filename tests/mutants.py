#!/usr/bin/env python3
"""Mutation testing of quelmix's promises: make mutants.

Reads tests/mutants.txt, copies the source tree to a scratch directory,
builds it once and checks that the tests named for each mutant pass there;
then applies each mutant in turn, builds, runs those tests, and puts the file
back. A mutant is killed when its tests fail; it survives when they pass.
A mutant of the Windows program (system windows) is built with the Windows
toolchain and its tests run under wine, in a wine prefix of the scratch tree.
Prints one line per mutant and exits non-zero when any survives, or when a
mutant no longer applies (its text is not in its file exactly once) or no
longer builds.

    tests/mutants.py [--ci] [--jobs N] [--keep] [NAME ...]
    tests/mutants.py --check     only check that each mutant applies to the source
    tests/mutants.py --check --committed
                                 the same for the table and source of the last
                                 commit (the test mutant_table): a break made by
                                 hand in the working tree, to see which tests
                                 catch it, does not fail that test
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def parse(path):
    """The mutants of the table, in order."""
    mutants, current = [], None
    with open(path, encoding="utf-8") as table:
        for number, raw in enumerate(table, 1):
            line = raw.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            key, _, value = line.partition(" ")
            if key == "mutant":
                current = {"name": value, "edits": [], "ci": False, "line": number, "system": "linux"}
                mutants.append(current)
            elif current is None:
                sys.exit(f"{path}:{number}: a field before the first mutant")
            elif key in ("promise", "breaks", "file", "tests", "system"):
                current[key] = value
            elif key == "find":
                current["edits"].append([value.replace("<NL>", "\n"), None])
            elif key == "replace":
                if not current["edits"] or current["edits"][-1][1] is not None:
                    sys.exit(f"{path}:{number}: replace without its find")
                current["edits"][-1][1] = value.replace("<NL>", "\n")
            elif key == "ci":
                current["ci"] = True
            else:
                sys.exit(f"{path}:{number}: unknown field {key!r}")
    for m in mutants:
        for field in ("promise", "breaks", "file", "tests"):
            if field not in m:
                sys.exit(f"{path}:{m['line']}: mutant {m['name']} has no {field}")
        if not m["edits"] or any(r is None for _, r in m["edits"]):
            sys.exit(f"{path}:{m['line']}: mutant {m['name']} needs find/replace pairs")
        if m["system"] not in SYSTEMS:
            sys.exit(f"{path}:{m['line']}: mutant {m['name']}: no system {m['system']!r}")
    return mutants


def stale_mutants(read, mutants):
    """Lines for the mutants that do not apply: an edit whose text is not in
    its file exactly once (after the mutant's edits before it), or that
    changes nothing. read(path) gives a file's text, None when it has none."""
    lines = []
    for m in mutants:
        text = read(m["file"])
        if text is None:
            lines.append(f"STALE     {m['name']}: no file {m['file']}")
            continue
        for find, replace in m["edits"]:
            if find == replace:
                lines.append(f"STALE     {m['name']}: an edit that changes nothing")
            elif text.count(find) != 1:
                lines.append(f"STALE     {m['name']}: its text is in {m['file']} {text.count(find)} times, not once")
            text = text.replace(find, replace)
    return lines


def read_in(tree):
    def read(name):
        path = os.path.join(tree, name)
        return open(path, encoding="utf-8").read() if os.path.isfile(path) else None
    return read


def read_committed(name):
    """The file as the last commit has it (the working tree outside git)."""
    shown = subprocess.run(["git", "-C", ROOT, "show", f"HEAD:{name}"], capture_output=True)
    if shown.returncode == 0:
        return shown.stdout.decode("utf-8")
    inside = subprocess.run(["git", "-C", ROOT, "rev-parse", "--is-inside-work-tree"], capture_output=True)
    return None if inside.returncode == 0 else read_in(ROOT)(name)


def copy_source(into):
    """The files of the repository (not its build directories)."""
    listed = subprocess.run(["git", "-C", ROOT, "ls-files", "-co", "--exclude-standard"],
                            capture_output=True, text=True)
    if listed.returncode == 0:
        for name in listed.stdout.splitlines():
            source = os.path.join(ROOT, name)
            if not os.path.isfile(source):
                continue
            target = os.path.join(into, name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(source, target)
    else:
        shutil.copytree(ROOT, into, dirs_exist_ok=True,
                        ignore=shutil.ignore_patterns(".git", "build*"))


# Each system's build folder in the scratch tree, and its test binary there.
SYSTEMS = {"linux": ("build", "tests/unit_tests"), "windows": ("build-windows", "unit_tests.exe")}


def wine():
    return shutil.which("wine64", path="/usr/lib/wine") or shutil.which("wine64") or shutil.which("wine")


def wine_env(tree):
    return dict(os.environ, WINEPREFIX=os.path.join(tree, "build-windows", "wine"), WINEDEBUG="-all")


def configure(tree, system):
    """Configures the build of one system, and for Windows starts wine in a
    prefix of its own, which stays up until stop_wine()."""
    if system == "linux":
        command = ["cmake", "-S", tree, "-B", os.path.join(tree, "build"), "-DCMAKE_BUILD_TYPE=RelWithDebInfo"]
    else:
        command = ["cmake", "-S", tree, "--preset", "windows"]
    configured = subprocess.run(command, cwd=tree, capture_output=True, text=True)
    if configured.returncode != 0:
        return False, configured.stdout + configured.stderr
    if system == "windows":
        env = wine_env(tree)
        booted = subprocess.run(["wineboot", "--init"], env=env, capture_output=True, text=True)
        if booted.returncode != 0:
            return False, "wineboot failed: " + booted.stderr[-2000:]
        subprocess.run(["wineserver", "--wait"], env=env)
        subprocess.run(["wineserver", "--persistent"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([wine(), "cmd.exe", "/c", "exit"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return True, ""


def stop_wine(tree):
    if os.path.isdir(os.path.join(tree, "build-windows", "wine")):
        subprocess.run(["wineserver", "--kill"], env=wine_env(tree))


def build(tree, jobs, system="linux"):
    result = subprocess.run(["cmake", "--build", os.path.join(tree, SYSTEMS[system][0]), "-j", str(jobs),
                             "--target", "unit_tests"], capture_output=True, text=True, errors="replace")
    return result.returncode == 0, result.stdout + result.stderr


def run_tests(tree, filter_, timeout, system="linux"):
    """True when the tests pass."""
    folder, binary = SYSTEMS[system]
    command = [os.path.join(tree, folder, binary), f"--gtest_filter={filter_}", "--gtest_brief=1"]
    env = None
    if system == "windows":
        command, env = [wine()] + command, wine_env(tree)
    try:
        result = subprocess.run(command, cwd=os.path.join(tree, folder), capture_output=True, text=True, env=env,
                                errors="replace", timeout=timeout, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return False, "timed out"
    ran = "[  PASSED  ]" in result.stdout or "[  FAILED  ]" in result.stdout
    if not ran or "0 tests from 0 test suites" in result.stdout:
        return None, f"no test matches {filter_}"
    return result.returncode == 0, result.stdout[-2000:]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("names", nargs="*", help="only these mutants")
    parser.add_argument("--ci", action="store_true", help="only the mutants marked ci")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--keep", action="store_true", help="keep the scratch tree")
    parser.add_argument("--timeout", type=int, default=900, help="seconds for the tests of one mutant")
    parser.add_argument("--check", action="store_true", help="only check that the table fits the source")
    parser.add_argument("--committed", action="store_true",
                        help="with --check: the table and the source as the last commit has them")
    args = parser.parse_args()
    # Started from a background job, this process has SIGINT ignored, and the
    # tests' children would inherit that: they get it as a terminal gives it.
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)

    if args.check and args.committed:
        table = read_committed("tests/mutants.txt")
        with tempfile.NamedTemporaryFile("w", encoding="utf-8", suffix=".txt") as copy:
            copy.write(table or "")
            copy.flush()
            mutants = parse(copy.name)
    else:
        mutants = parse(os.path.join(HERE, "mutants.txt"))
    if args.check:
        stale = stale_mutants(read_committed if args.committed else read_in(ROOT), mutants)
        for line in stale:
            print(line)
        print(f"mutants: {len(mutants)} mutants, {len(stale)} that no longer fit the source")
        return 1 if stale else 0
    if args.names:
        unknown = set(args.names) - {m["name"] for m in mutants}
        if unknown:
            sys.exit("no such mutant: " + ", ".join(sorted(unknown)))
        mutants = [m for m in mutants if m["name"] in args.names]
    elif args.ci:
        mutants = [m for m in mutants if m["ci"]]

    tree = tempfile.mkdtemp(prefix="quelmix-mutants-")
    started = time.monotonic()
    failures = 0
    try:
        copy_source(tree)
        for system in dict.fromkeys(m["system"] for m in mutants):
            print(f"mutants: building the source as it is in {tree} ({system})", flush=True)
            ok, log = configure(tree, system)
            if ok:
                ok, log = build(tree, args.jobs, system)
            if not ok:
                print(log[-4000:])
                sys.exit(f"mutants: the source as it is does not build ({system})")
        # Every mutant's text must be there once, and its tests must pass
        # before it is applied: otherwise a "kill" would prove nothing.
        stale = stale_mutants(read_in(tree), mutants)
        if stale:
            print("\n".join(stale))
            sys.exit("mutants: the table no longer fits the source")
        for system, filter_ in dict.fromkeys((m["system"], m["tests"]) for m in mutants):
            passed, log = run_tests(tree, filter_, args.timeout, system)
            if not passed:
                print(log)
                sys.exit(f"mutants: the tests {filter_} do not pass on the source as it is ({system})")

        width = max(len(m["name"]) for m in mutants)
        for m in mutants:
            path = os.path.join(tree, m["file"])
            original = open(path, encoding="utf-8").read()
            mutated = original
            for find, replace in m["edits"]:
                mutated = mutated.replace(find, replace)
            with open(path, "w", encoding="utf-8") as f:
                f.write(mutated)
            at = time.monotonic()
            try:
                ok, log = build(tree, args.jobs, m["system"])
                if not ok:
                    verdict = "NO BUILD"
                    failures += 1
                    print(log[-3000:])
                else:
                    passed, log = run_tests(tree, m["tests"], args.timeout, m["system"])
                    if passed is None:
                        verdict = "NO TESTS"
                        failures += 1
                    elif passed:
                        verdict = "SURVIVED"
                        failures += 1
                    else:
                        verdict = "killed"
            finally:
                with open(path, "w", encoding="utf-8") as f:
                    f.write(original)
            print(f"{verdict:9} {m['name']:{width}}  {m['promise']}  [{m['tests']}, {time.monotonic() - at:.0f} s]",
                  flush=True)
    finally:
        stop_wine(tree)
        if args.keep:
            print(f"mutants: the scratch tree stays in {tree}")
        else:
            shutil.rmtree(tree, ignore_errors=True)
    print(f"mutants: {len(mutants)} mutants, {failures} not killed, {time.monotonic() - started:.0f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
