"""Per-task overhead of vornik.jobrig.tasks beside the fork floor and pytest --forked.

Runs 1, 100 and 1000 trivial tasks one after another and 8 at a time (batches of eight started
together, then waited for). The reference figures are measured in the same run: a loop of
fork, exit and wait in this interpreter (the floor), and pytest --forked running as many
trivial tests (per test: the difference to a one-test run, spread over the others)."""
import argparse
import multiprocessing
import os
import subprocess
import sys
import tempfile
import time
import types

from vornik.jobrig import tasks
from vornik.results import Passed

HARNESS = '''
from vornik.results import Passed


class VXReporter:
    def __init__(self, client, dossier_dir, task_id):
        pass


class Main:
    def run(self, testable, reporter, **kwargs):
        return Passed
'''


class Plugins:
    def run(self, obj, stage):
        pass

    def has_errors(self, stage):
        return False


class Job:
    testbed = None
    rerun_dict = None


def make_runtime(synchro, directory):
    rt = types.SimpleNamespace(synchro=synchro, job=Job(), plugins=Plugins(),
                               reporter=types.SimpleNamespace(client=None),
                               directory=directory, args=argparse.Namespace())
    rt.tasks = tasks.TaskManager(rt)
    return rt


def one_after_another(rt, script, n):
    t0 = time.perf_counter()
    for _ in range(n):
        if rt.tasks.run(script, test_harness="bench_trivial_harness") != Passed:
            raise SystemExit("a trivial task did not pass")
    return time.perf_counter() - t0


def eight_at_a_time(rt, script, n):
    t0 = time.perf_counter()
    left = n
    while left:
        batch = [rt.tasks.Task(script, test_harness="bench_trivial_harness")
                 for _ in range(min(8, left))]
        for t in batch:
            t.start()
        for t in batch:
            t.wait()
            if t.result != Passed:
                raise SystemExit("a trivial task did not pass")
        left -= len(batch)
    return time.perf_counter() - t0


def fork_floor(n):
    t0 = time.perf_counter()
    for _ in range(n):
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
    return (time.perf_counter() - t0) / n


def pytest_forked(directory, n):
    path = os.path.join(directory, "test_trivial_%d.py" % n)
    with open(path, "w") as f:
        for i in range(n):
            f.write("def test_%d():\n    pass\n\n" % i)
    cmd = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--forked", path]
    t0 = time.perf_counter()
    out = subprocess.run(cmd, cwd=directory, capture_output=True, text=True)
    elapsed = time.perf_counter() - t0
    if out.returncode != 0 or ("%d passed" % n) not in out.stdout:
        raise SystemExit("pytest --forked failed:\n" + out.stdout + out.stderr)
    return elapsed


def main():
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "bench_trivial_harness.py"), "w") as f:
            f.write(HARNESS)
        sys.path.insert(0, d)
        script = os.path.join(d, "trivial.py")
        open(script, "w").close()
        synchro = multiprocessing.get_context("fork").Manager()
        try:
            rows = []
            for n in (1, 100, 1000):
                seq = one_after_another(make_runtime(synchro, d), script, n)
                par = eight_at_a_time(make_runtime(synchro, d), script, n)
                rows.append((n, seq, par))
            floor = fork_floor(1000)
        finally:
            synchro.shutdown()
        py1 = pytest_forked(d, 1)
        py1000 = pytest_forked(d, 1000)
    per_test = (py1000 - py1) / 999

    print("%-6s %16s %16s %16s %16s" % ("tasks", "serial total s", "serial ms/task",
                                        "8-wide total s", "8-wide ms/task"))
    for n, seq, par in rows:
        print("%-6d %16.3f %16.2f %16.3f %16.2f" % (n, seq, seq / n * 1e3, par, par / n * 1e3))
    serial = rows[-1][1] / 1000
    wide = rows[-1][2] / 1000
    print()
    print("fork floor (fork, exit, wait):   %8.2f ms" % (floor * 1e3))
    print("pytest --forked per test:        %8.2f ms  (1 test %.2f s, 1000 tests %.2f s)"
          % (per_test * 1e3, py1, py1000))
    print("task, one after another:         %8.2f ms" % (serial * 1e3))
    print("task, 8 at a time (per task):    %8.2f ms" % (wide * 1e3))
    print()
    print("ratio serial task / fork floor:        %6.2f" % (serial / floor))
    print("ratio serial task / pytest --forked:   %6.2f" % (serial / per_test))
    print("ratio 8-wide task / pytest --forked:   %6.2f" % (wide / per_test))


if __name__ == "__main__":
    main()
