"""The task manager: registry, sums, shortcuts and termination of every task."""
import logging
import os
import resource
import signal
import time

import pytest

import vornik.jobrig
from vornik.jobrig import tasks
from vornik.results import Blocked, Errored, Passed

from conftest import script

H = "tasks_harness"
WARNING = ("Attempting to run task with testbed argument inside jobfile. This may result in "
           "pre-job plugins using a different testbed than intended.\n"
           "Use --testbed-file argument to ensure consistency.")


def test_empty_manager(runtime):
    m = runtime.tasks
    assert m.runtime is runtime and m._tasks == [] and m.skipped_task_count == 0
    assert m.count == 0 and len(m) == 0 and list(m) == []
    assert m.result == 0 and type(m.result) is int
    assert m.active == () and m.errors == () and m.error_str == ""
    with pytest.raises(IndexError):
        m[0]
    with pytest.raises(ValueError, match="^No such task known: Task-1$"):
        m["Task-1"]


def test_index_count_errors_and_result(runtime):
    m = runtime.tasks
    a = m.Task(script("passing.py"), "a", test_harness=H)
    b = m.Task(script("passing.py"), "b", test_harness=H)
    b2 = m.Task(script("passing.py"), "b", test_harness=H)
    assert (m[0], m[-1], m["b"], m[1:]) == (a, b2, b, [b, b2])
    assert type(m[1:]) is list
    assert m.count == len(m) == 3 and list(m) == [a, b, b2]
    assert m.result == Passed
    a.error, b2.error, b.error = "trace a", "trace b2", ""
    assert m.errors == (a, b2) and m.error_str == "(2 failed to run)"
    b.result = Blocked
    assert m.result == Blocked
    a.result = Errored
    assert m.result == Errored
    with pytest.raises(ValueError, match="^No such task known: 3.5$"):
        m[3.5]


def test_task_shortcut_binds_the_run_time(runtime, monkeypatch):
    monkeypatch.setattr(vornik.jobrig, "runtime", None, raising=False)
    m = runtime.tasks
    t = m.Task(script("passing.py"), test_harness=H)
    assert t.runtime is runtime and not t.is_alive() and t.exitcode is None
    # The run-time given by position is not doubled by the keyword.
    t2 = m.Task(script("passing.py"), "x", H, runtime)
    assert t2.runtime is runtime and m.count == 2


def test_run_returns_the_result_and_times_out(runtime):
    m = runtime.tasks
    r = m.run(script("whoami.py"), "quick", test_harness=H, max_runtime=30)
    assert r == Passed and r.reason == "quick"
    with pytest.raises(TimeoutError, match="'slow' has exceeded its max runtime of '0.2' seconds"):
        m.run(script("sleeper.py"), "slow", test_harness=H, max_runtime=0.2)
    assert m["slow"] is m[1] and m.count == 2
    m["slow"].join()
    assert m["slow"].exitcode == -signal.SIGTERM


def test_run_of_a_skipped_task_starts_no_process(runtime):
    runtime.job.rerun_dict = {}
    assert runtime.tasks.run(script("sleeper.py"), test_harness=H) == Passed
    assert runtime.tasks.count == 0 and runtime.tasks.skipped_task_count == 1
    runtime.job.rerun_dict = None
    assert runtime.tasks.Task(script("passing.py"), test_harness=H).taskid == "Task-2"


@pytest.mark.parametrize("via_module", [True, False])
def test_testbed_keyword_warning(runtime, monkeypatch, caplog, via_module):
    monkeypatch.setattr(vornik.jobrig, "runtime", runtime, raising=False)
    caplog.set_level(logging.WARNING, logger="vornik.jobrig.tasks")
    run = tasks.run if via_module else runtime.tasks.run
    r = run(script("echo.py"), test_harness=H, testbed="mine", max_runtime=None)
    assert r.data["plain"]["testbed"] == "mine"
    warnings = [rec.getMessage() for rec in caplog.records if rec.name == "vornik.jobrig.tasks"]
    assert warnings == ([WARNING] if via_module else [])
    assert runtime.tasks[0].runtime is runtime


def test_terminate_treats_every_task_in_order(runtime):
    m = runtime.tasks
    done = m.Task(script("passing.py"), "done", test_harness=H)
    done.start()
    done.wait()
    never = m.Task(script("passing.py"), "never", test_harness=H)
    running = [m.Task(script("sleeper.py"), "run-%d" % i, test_harness=H) for i in range(3)]
    for t in running:
        t.start()
    assert m.active == tuple(running)
    m.terminate()
    assert m.active == ()
    assert [t.exitcode for t in running] == [-signal.SIGTERM] * 3
    assert done.exitcode == 0 and never.exitcode is None


def test_terminate_kills_a_task_that_ignores_the_termination_signal(runtime):
    m = runtime.tasks
    t = m.Task(script("stubborn.py"), "stubborn", test_harness=H)
    t.start()
    pid = t.pid
    # Wait until the script runs (and so ignores the signal).
    for _ in range(3000):
        with open("/proc/%d/status" % pid) as f:
            ignored = int([l for l in f if l.startswith("SigIgn:")][0].split()[1], 16)
        if ignored & (1 << (signal.SIGTERM - 1)):
            break
        time.sleep(0.01)
    m.terminate()
    assert t.exitcode == -signal.SIGKILL
    assert m.active == ()


def test_register_message_is_logged(runtime, caplog):
    caplog.set_level(logging.WARNING, logger="vornik.jobrig.tasks")
    runtime.tasks.register_message("Topology tear-down failed")
    runtime.tasks.register_message("Graph failed", "details here")
    assert [r.getMessage() for r in caplog.records] == [
        "Topology tear-down failed", "Graph failed\ndetails here"]


def test_many_tasks_do_not_run_out_of_descriptors(runtime):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    in_use = len(os.listdir("/proc/self/fd"))
    resource.setrlimit(resource.RLIMIT_NOFILE, (in_use + 40, hard))
    try:
        for _ in range(60):
            assert runtime.tasks.run(script("passing.py"), test_harness=H) == Passed
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert runtime.tasks.count == 60
