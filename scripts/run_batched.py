#!/usr/bin/env python3
"""Runs the tests CTest would run, GoogleTest cases several to a process.

    scripts/run_batched.py BUILD_DIR [CTEST_SELECTION_ARGS]...

takes the tests `ctest --test-dir BUILD_DIR CTEST_SELECTION_ARGS` selects
(e.g. -E REGEX -LE LABEL) and runs them on every core: the cases of each
GoogleTest executable in processes of up to BATCH cases (a filter naming
each), every other test as CTest would. Each process keeps the working
directory and environment CTest gives its tests, and is ended past twice
the longest timeout of its tests (the build directory's default for a test
without one): a process of cases takes seconds, so one that runs that long
holds a case that hangs. Under a sanitizer a process starts in a tenth of a
second while most cases take less: one process a case spends more on
starting than on the cases. A failing process's output is printed in full;
the exit status is 1 if any failed.
"""
import json
import os
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

BATCH = 40


def default_timeout(build):
    try:
        with open(os.path.join(build, "DartConfiguration.tcl")) as f:
            for line in f:
                if line.startswith("TimeOut:"):
                    return float(line.split(":", 1)[1])
    except OSError:
        pass
    return 1500.0


def main():
    build, selection = sys.argv[1], sys.argv[2:]
    listing = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1", *selection],
                             check=True, capture_output=True, text=True).stdout
    fallback = default_timeout(build)
    groups = {}  # (executable, directory, environment) -> [(case, timeout)]
    singles = []  # (name, command, directory, environment, timeout)
    missing = []
    for test in json.loads(listing)["tests"]:
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        command = test.get("command")
        if not command:
            missing.append(test["name"])  # CTest could not run it either
            continue
        directory = props.get("WORKING_DIRECTORY", build)
        environment = tuple(props.get("ENVIRONMENT", []))
        timeout = float(props.get("TIMEOUT", fallback))
        gtest = [a for a in command[1:] if a.startswith("--gtest_filter=")]
        if len(command) == 3 and len(gtest) == 1 and command[2] == "--gtest_also_run_disabled_tests":
            case = gtest[0][len("--gtest_filter="):]
            groups.setdefault((command[0], directory, environment), []).append((case, timeout))
        else:
            singles.append((test["name"], command, directory, environment, timeout))

    jobs = []  # (label, command, directory, environment, timeout, cases)
    for (exe, directory, environment), cases in groups.items():
        # Every count-th case to a process, so that the heavy rows of one
        # table, declared side by side, share out.
        count = -(-len(cases) // BATCH)
        for index in range(count):
            part = cases[index::count]
            names = [c for c, _ in part]
            jobs.append((f"{os.path.basename(exe)} [{index + 1} of {count}]",
                         [exe, "--gtest_brief=1", "--gtest_filter=" + ":".join(names)],
                         directory, environment, 2 * max(t for _, t in part), len(part)))
    # The other tests (fuzz runs and the like, each a process) first.
    jobs[:0] = [(name, command, directory, environment, timeout, 1)
                for name, command, directory, environment, timeout in singles]

    def run(job):
        label, command, directory, environment, timeout, _ = job
        env = dict(os.environ)
        for item in environment:
            key, _, value = item.partition("=")
            env[key] = value
        started = time.monotonic()
        with tempfile.TemporaryFile() as out:
            try:
                status = subprocess.run(command, cwd=directory, env=env, stdout=out, stderr=subprocess.STDOUT,
                                        timeout=timeout).returncode
                failed = status != 0
                verdict = f"exit status {status}"
            except subprocess.TimeoutExpired:
                failed, verdict = True, f"timed out after {timeout:.0f} s"
            out.seek(0)
            text = out.read().decode(errors="replace")
        return label, failed, verdict, text, time.monotonic() - started

    cases = sum(job[5] for job in jobs)
    failures = [f"{name} (no command)" for name in missing]
    started = time.monotonic()
    with ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0))) as pool:
        for label, failed, verdict, text, seconds in pool.map(run, jobs):
            if failed:
                failures.append(label)
                print(f"---- {label}: {verdict} after {seconds:.1f} s\n{text}", flush=True)
    print(f"{cases} tests in {len(jobs)} processes, {time.monotonic() - started:.0f} s; "
          f"{len(failures)} processes failed" + (": " + ", ".join(failures) if failures else ""))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
