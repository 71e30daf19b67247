#!/usr/bin/env python3
"""Runs the tests CTest would run, GoogleTest cases several to a process.

    scripts/run_batched.py BUILD_DIR [CTEST_SELECTION_ARGS]...

takes the tests `ctest --test-dir BUILD_DIR CTEST_SELECTION_ARGS` selects
(e.g. -E REGEX -LE LABEL) and runs them on every core: the cases of each
GoogleTest executable in processes of up to BATCH cases (a filter naming
each), every other test as CTest would. Under a sanitizer a process starts
in a tenth of a second while most cases take less: one process a case
spends more on starting than on the cases.

Each case is still a test of its own. Its time runs from the end of the
case before it in the process (or the process's start) to its own end, and
past its CTest timeout (the build directory's default for a test without
one) the process is ended and the case fails by name; a process that ends
while a case runs (a crash, an exit) fails that case; either way the cases
it had not run yet run in a new process. A case is judged by its own output
(GoogleTest's lines for it), and skipped where a SKIP_REGULAR_EXPRESSION
matches that output. The CTest properties a test may have are honoured:
WORKING_DIRECTORY, ENVIRONMENT, TIMEOUT, RESOURCE_LOCK (tests holding a
common lock never run at once), DISABLED, and the ones that judge a
process's exit status or whole output (SKIP_RETURN_CODE, WILL_FAIL,
PASS_REGULAR_EXPRESSION, FAIL_REGULAR_EXPRESSION), for which a case runs in
a process of its own; LABELS and COST change no result. Any other property
is refused before anything runs (exit status 2), since dropping it would
change what the test checks.

A failing test's output is printed with its name and verdict; the last line
counts the tests and names every one that failed. The exit status is 1 if
any failed.
"""
import json
import os
import queue
import re
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

BATCH = 40
# CTest's own default when the build directory gives none.
CTEST_DEFAULT_TIMEOUT = 1500.0
# After a process's main thread exits, how long what it left running may
# hold its output open.
STRAGGLER_SECONDS = 5.0

NO_EFFECT = {"LABELS", "COST"}
PER_PROCESS = {"SKIP_RETURN_CODE", "WILL_FAIL", "PASS_REGULAR_EXPRESSION", "FAIL_REGULAR_EXPRESSION"}
HONOURED = {"WORKING_DIRECTORY", "ENVIRONMENT", "TIMEOUT", "RESOURCE_LOCK", "DISABLED",
            "SKIP_REGULAR_EXPRESSION"} | PER_PROCESS | NO_EFFECT

# GoogleTest's lines for a case (a case's output may end without a line
# feed, so they are found anywhere in a line).
RUN_LINE = re.compile(r"\[ RUN      \] (\S+)$")
END_LINE = re.compile(r"\[(       OK |  FAILED  |  SKIPPED )\] (\S+?)(?:, where .*)? \(\d+ ms\)$")
SUMMARY_LINE = re.compile(r"^\[==========\] \d+ tests? from \d+ test suites? ran\.")


def default_timeout(build):
    try:
        with open(os.path.join(build, "DartConfiguration.tcl")) as f:
            for line in f:
                if line.startswith("TimeOut:"):
                    return float(line.split(":", 1)[1])
    except OSError:
        pass
    return CTEST_DEFAULT_TIMEOUT


def as_list(value):
    return value if isinstance(value, list) else [value]


class Test:
    """One test as CTest lists it, with the properties that decide how it runs."""

    def __init__(self, listed, build, fallback):
        self.name = listed["name"]
        self.command = listed.get("command") or []
        props = {p["name"]: p["value"] for p in listed.get("properties", [])}
        self.props = props
        self.refused = sorted(set(props) - HONOURED)
        self.directory = props.get("WORKING_DIRECTORY", build)
        self.environment = tuple(as_list(props.get("ENVIRONMENT", [])))
        timeout = float(props.get("TIMEOUT", fallback))
        self.timeout = timeout if timeout > 0 else None  # CTest: 0 is none
        self.locks = frozenset(as_list(props.get("RESOURCE_LOCK", [])))
        self.disabled = bool(props.get("DISABLED", False))
        self.skip = [re.compile(r) for r in as_list(props.get("SKIP_REGULAR_EXPRESSION", []))]
        self.passing = [re.compile(r) for r in as_list(props.get("PASS_REGULAR_EXPRESSION", []))]
        self.failing = [re.compile(r) for r in as_list(props.get("FAIL_REGULAR_EXPRESSION", []))]
        self.skip_code = int(props["SKIP_RETURN_CODE"]) if "SKIP_RETURN_CODE" in props else None
        self.will_fail = bool(props.get("WILL_FAIL", False))
        # A GoogleTest case as gtest_discover_tests adds it: the executable,
        # a filter naming the case, then arguments the batch keeps.
        self.case = None
        filters = [a for a in self.command[1:2] if a.startswith("--gtest_filter=")]
        if filters and not set(props) & PER_PROCESS:
            self.case = filters[0][len("--gtest_filter="):]
            self.extra = tuple(self.command[2:])

    def skipped_by(self, output):
        return any(r.search(output) for r in self.skip)

    def judge(self, status, output):
        """The verdict of a process of this test alone that exited, as CTest gives it."""
        if status < 0:
            return "failed", f"ended by signal {-status}"
        if self.skipped_by(output) or status == self.skip_code:
            return "skipped", f"skipped (exit status {status})"
        passed = any(r.search(output) for r in self.passing) if self.passing else status == 0
        if any(r.search(output) for r in self.failing):
            passed = False
        if self.will_fail:
            passed = not passed
        return ("passed" if passed else "failed"), f"exit status {status}"


class Outcome:
    def __init__(self, test, verdict, why, output, seconds):
        self.test, self.verdict, self.why, self.output, self.seconds = test, verdict, why, output, seconds


class Process:
    """A test process whose output lines arrive as they are written, each
    with its time, and which is ended with everything it started."""

    live = set()
    live_lock = threading.Lock()

    def __init__(self, command, directory, environment):
        env = dict(os.environ)
        for item in environment:
            key, _, value = item.partition("=")
            env[key] = value
        self.started = time.monotonic()
        self.lines = queue.Queue()
        try:
            self.proc = subprocess.Popen(command, cwd=directory, env=env, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        except OSError as e:
            self.proc = None
            self.error = f"cannot run {command[0]}: {e}"
            return
        with Process.live_lock:
            Process.live.add(self)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put(raw.decode(errors="replace"))
        self.lines.put(None)

    def next_line(self, deadline):
        """The next line; None at the end of the output; TimeoutError past
        `deadline` (None: no deadline). Once the process has exited, what it
        left running is ended after STRAGGLER_SECONDS."""
        exited_at = None
        while True:
            now = time.monotonic()
            if deadline is not None and now >= deadline:
                raise TimeoutError
            wait = 0.5 if deadline is None else min(0.5, deadline - now)
            try:
                return self.lines.get(timeout=wait)
            except queue.Empty:
                pass
            if self.proc.poll() is not None:
                exited_at = exited_at or time.monotonic()
                if time.monotonic() - exited_at > STRAGGLER_SECONDS:
                    self.kill()

    def kill(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass

    def finish(self):
        """The exit status (negative: the signal), once the output has ended."""
        status = self.proc.wait()
        self.kill()  # anything it left running
        with Process.live_lock:
            Process.live.discard(self)
        return status

    @staticmethod
    def kill_all():
        with Process.live_lock:
            for p in list(Process.live):
                p.kill()


def run_single(test):
    """A test that is not batched, in a process of its own, judged as CTest judges it."""
    process = Process(test.command, test.directory, test.environment)
    if process.proc is None:
        return [Outcome(test, "failed", process.error, "", 0.0)]
    deadline = None if test.timeout is None else process.started + test.timeout
    output = []
    try:
        while (line := process.next_line(deadline)) is not None:
            output.append(line)
    except TimeoutError:
        process.kill()
        process.finish()
        return [Outcome(test, "failed", f"past its timeout of {test.timeout:.0f} s", "".join(output),
                        time.monotonic() - process.started)]
    status = process.finish()
    verdict, why = test.judge(status, "".join(output))
    return [Outcome(test, verdict, why, "".join(output), time.monotonic() - process.started)]


def run_batch_once(cases):
    """One process over `cases` (all of one executable, directory and
    environment): the outcomes of the cases it finished or failed, the cases
    it did not get to, and a failure of the process itself once it had no
    case left to blame, if any."""
    first = cases[0]
    by_case = {t.case: t for t in cases}
    command = [first.command[0], "--gtest_filter=" + ":".join(by_case), *first.extra, "--gtest_brief=0",
               "--gtest_color=no"]
    process = Process(command, first.directory, first.environment)
    if process.proc is None:
        return [Outcome(t, "failed", process.error, "", 0.0) for t in cases], [], None
    outcomes = []
    waiting = dict(by_case)  # not started yet
    running = None  # (test, started, lines)
    since = process.started  # where the next case's time starts
    loose = []  # lines outside any case
    summary = False

    def deadline():
        if running is not None:
            test, started, _ = running
            return None if test.timeout is None else started + test.timeout
        timeouts = [t.timeout for t in waiting.values()]
        if any(t is None for t in timeouts):
            return None
        return since + max(timeouts, default=first.timeout or CTEST_DEFAULT_TIMEOUT)

    try:
        while (line := process.next_line(deadline())) is not None:
            text = line.rstrip("\n")
            if summary:
                loose.append(line)
            elif running is None and (m := RUN_LINE.search(text)) and m.group(1) in waiting:
                running = (waiting.pop(m.group(1)), since, [line])
            elif running is not None and (m := END_LINE.search(text)) and m.group(2) == running[0].case:
                test, started, lines = running
                lines.append(line)
                output = "".join(lines)
                if test.skipped_by(output):
                    verdict, why = "skipped", "skipped"
                elif m.group(1).strip() == "FAILED":
                    verdict, why = "failed", "failed"
                else:
                    verdict, why = "passed", "passed"
                since = time.monotonic()
                outcomes.append(Outcome(test, verdict, why, output, since - started))
                running = None
            elif running is not None:
                running[2].append(line)
            else:
                summary = bool(SUMMARY_LINE.search(text))
                loose.append(line)
    except TimeoutError:
        process.kill()
        process.finish()
        now = time.monotonic()
        if running is not None:
            test, started, lines = running
            outcomes.append(Outcome(test, "failed", f"past its timeout of {test.timeout:.0f} s", "".join(lines),
                                    now - started))
            return outcomes, list(waiting.values()), None
        why = f"no case started within {now - since:.0f} s" if waiting else \
            f"still running {now - since:.0f} s after its last case"
        return outcomes, list(waiting.values()), (why, "".join(loose))
    status = process.finish()
    now = time.monotonic()
    ended = f"ended by signal {-status}" if status < 0 else f"exit status {status}"
    if running is not None:
        test, started, lines = running
        outcomes.append(Outcome(test, "failed", f"its process ended while it ran: {ended}", "".join(lines),
                                now - started))
        return outcomes, list(waiting.values()), None
    # GoogleTest exits with 1 when a case failed, and with 0 otherwise.
    expected = 1 if any(o.verdict == "failed" for o in outcomes) else 0
    if status != expected and not waiting:
        return outcomes, [], (f"{ended} after its cases", "".join(loose))
    if status != expected:
        return outcomes, list(waiting.values()), (f"{ended} between cases", "".join(loose))
    # A case the executable never started: its filter named no case.
    outcomes += [Outcome(t, "failed", "not run by its executable", "".join(loose), 0.0) for t in waiting.values()]
    return outcomes, [], None


def run_batch(cases):
    """The cases of one batch, the ones a failed process did not get to in a
    new process each time; where a process ended before its first case
    started, each case left in a process of its own, so that the one at
    fault is named."""
    outcomes, processes, failures = [], 0, []
    pending = [cases]
    while pending:
        part = pending.pop(0)
        done, left, failure = run_batch_once(part)
        processes += 1
        outcomes += done
        if failure is not None:
            why, output = failure
            if len(part) == 1 and left:
                outcomes.append(Outcome(part[0], "failed", why, output, 0.0))
                left = []
            else:
                failures.append((part, why, output))
        if left:
            pending[:0] = [left] if done else [[t] for t in left]
    return outcomes, processes, failures


def main():
    build, selection = sys.argv[1], sys.argv[2:]
    listing = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1", *selection],
                             check=True, capture_output=True, text=True).stdout
    fallback = default_timeout(build)
    tests = [Test(t, build, fallback) for t in json.loads(listing)["tests"]]
    refused = [t for t in tests if t.refused]
    if refused:
        for t in refused:
            print(f"{t.name}: CTest property {', '.join(t.refused)} is not honoured here; run it with ctest",
                  file=sys.stderr)
        return 2

    groups = {}  # (executable, extra arguments, directory, environment, locks) -> [test]
    jobs = []  # (locks, run, argument)
    outcomes = []
    for t in tests:
        if t.disabled:
            outcomes.append(Outcome(t, "skipped", "disabled", "", 0.0))
        elif t.case is not None:
            groups.setdefault((t.command[0], t.extra, t.directory, t.environment, t.locks), []).append(t)
        else:
            jobs.append((t.locks, "single", t))  # fuzz runs and the like first
    for key, cases in groups.items():
        # Every count-th case to a process, so that the heavy rows of one
        # table, declared side by side, share out.
        count = -(-len(cases) // BATCH)
        jobs += [(key[4], "batch", cases[i::count]) for i in range(count)]

    locks = {name: threading.Lock() for job in jobs for name in job[0]}

    def run(job):
        held = [locks[name] for name in sorted(job[0])]
        for lock in held:
            lock.acquire()
        try:
            if job[1] == "single":
                return run_single(job[2]), 1, []
            return run_batch(job[2])
        finally:
            for lock in reversed(held):
                lock.release()

    started = time.monotonic()
    processes, failed = 0, []
    try:
        with ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0))) as pool:
            for done, count, process_failures in pool.map(run, jobs):
                processes += count
                for o in done:
                    outcomes.append(o)
                    if o.verdict == "failed":
                        failed.append(o.test.name)
                        print(f"---- {o.test.name}: {o.why} ({o.seconds:.1f} s)\n{o.output}", flush=True)
                for part, why, output in process_failures:
                    names = ", ".join(t.name for t in part)
                    failed.append(f"the process of {names}")
                    print(f"---- the process of {names}: {why}\n{output}", flush=True)
    except BaseException:
        Process.kill_all()
        raise
    skipped = sum(o.verdict == "skipped" for o in outcomes)
    print(f"{len(tests)} tests in {processes} processes, {time.monotonic() - started:.0f} s; {skipped} skipped, "
          f"{len(failed)} failed" + (": " + ", ".join(failed) if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
