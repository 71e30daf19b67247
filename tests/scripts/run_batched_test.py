#!/usr/bin/env python3
"""The test of scripts/run_batched.py, run by CTest (tests/CMakeLists.txt):

    run_batched_test.py RUN_BATCHED FIXTURE

lists the cases of FIXTURE (run_batched_fixture.cc) as gtest_discover_tests
lists cases, in a CTest directory of its own, one of them with a timeout of
2 s and a plain command beside them with a timeout of 1 s, and runs the
batched runner over it: the case that crashes and the ones that time out
fail by name, every case after the crash and the timeout runs in a new
process and is judged on its own (the failing one fails by name, the
skipped one is skipped), and a property the runner does not honour is
refused before anything runs.
"""
import os
import re
import subprocess
import sys
import tempfile
import time

CASES = ["Passes", "Crashes", "PassesAfterTheCrash", "SleepsPastItsTimeout", "FailsAfterTheSleep", "Skips"]


def write_ctest_dir(directory, fixture, extra_properties=""):
    with open(os.path.join(directory, "DartConfiguration.tcl"), "w") as f:
        f.write("TimeOut: 30\n")
    lines = []
    for case in CASES:
        name = f"Fixture.{case}"
        timeout = " TIMEOUT 2" if case == "SleepsPastItsTimeout" else ""
        lines.append(f"add_test([=[{name}]=] {fixture} [==[--gtest_filter={name}]==] --gtest_also_run_disabled_tests)")
        lines.append(f"set_tests_properties([=[{name}]=] PROPERTIES WORKING_DIRECTORY {directory}{timeout} "
                     f"SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]{extra_properties})")
    lines.append("add_test(Plain.SleepsPastItsTimeout sleep 60)")
    lines.append("set_tests_properties(Plain.SleepsPastItsTimeout PROPERTIES TIMEOUT 1)")
    with open(os.path.join(directory, "CTestTestfile.cmake"), "w") as f:
        f.write("\n".join(lines) + "\n")


def run(runner, directory):
    started = time.monotonic()
    done = subprocess.run([sys.executable, runner, directory], capture_output=True, text=True, timeout=100)
    return done, time.monotonic() - started


def main():
    runner, fixture = sys.argv[1], sys.argv[2]
    problems = []

    def expect(ok, what):
        if not ok:
            problems.append(what)

    with tempfile.TemporaryDirectory() as directory:
        write_ctest_dir(directory, fixture)
        done, seconds = run(runner, directory)
        out = done.stdout
        expect(done.returncode == 1, f"exit status {done.returncode}, not 1")
        expect(re.search(r"^---- Fixture\.Crashes: its process ended while it ran: ", out, re.M),
               "the crash is not reported by its case's name")
        expect(re.search(r"^---- Fixture\.SleepsPastItsTimeout: past its timeout of 2 s \([0-9.]+ s\)$", out, re.M),
               "the case past its timeout is not reported by its name")
        expect(re.search(r"^---- Plain\.SleepsPastItsTimeout: past its timeout of 1 s ", out, re.M),
               "the plain command past its timeout is not reported by its name")
        expect("the failure this case is made to report" in out, "the failing case's own output is not printed")
        for case in CASES:
            expect(os.path.exists(os.path.join(directory, case)), f"Fixture.{case} did not run")
        summary = out.strip().splitlines()[-1] if out.strip() else ""
        m = re.match(r"^7 tests in 4 processes, \d+ s; 1 skipped, 4 failed: (.*)$", summary)
        expect(m is not None, f"summary: {summary!r}")
        if m:
            failed = sorted(m.group(1).split(", "))
            expect(failed == ["Fixture.Crashes", "Fixture.FailsAfterTheSleep", "Fixture.SleepsPastItsTimeout",
                              "Plain.SleepsPastItsTimeout"], f"failed: {failed}")
        # The sleeping case's process is ended at its timeout, not at the
        # end of its sleep.
        expect(seconds < 30, f"the run took {seconds:.0f} s")
        if problems:
            print(out + done.stderr)

    with tempfile.TemporaryDirectory() as directory:
        write_ctest_dir(directory, fixture, " RUN_SERIAL ON")
        done, _ = run(runner, directory)
        expect(done.returncode == 2, f"a refused property: exit status {done.returncode}, not 2")
        expect("Fixture.Passes: CTest property RUN_SERIAL is not honoured here" in done.stderr,
               f"a refused property: {done.stderr!r}")
        expect(not any(os.path.exists(os.path.join(directory, c)) for c in CASES),
               "a refused property: cases ran")

    for problem in problems:
        print("FAILED:", problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
