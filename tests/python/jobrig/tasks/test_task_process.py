"""The task process: the child's run, waiting with a time-out and termination of its tree."""
import os
import signal
import subprocess
import sys
import time

import pytest

import vornik.utils.sig_handlers as sig_handlers
from vornik.jobrig import tasks
from vornik.results import Aborted, Blocked, Errored, Passed, Passx

from conftest import script


def task(runtime, name, *args, harness="tasks_harness", **kwargs):
    return tasks.Task(script(name), *args, test_harness=harness, runtime=runtime, **kwargs)


def stages(runtime):
    return [e for e in runtime.events if e[0] in ("pre_task", "post_task")]


def alive(pid):
    """A process that can still run: present and not a zombie (nothing reaps orphans here)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return False
    return state not in ("Z", "X")


def gone_within(pid, seconds):
    deadline = time.monotonic() + seconds
    while alive(pid):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def test_child_runs_harness_between_task_stages(runtime, tasklog):
    t = task(runtime, "echo.py", "T1", flag=7)
    t.start()
    assert t.wait() is None
    result = t.result
    assert result == Passx and result.reason == "echo"
    data = result.data
    assert data["keys"] == ["dossier_dir", "flag", "testbed"]
    assert data["plain"] == {"flag": 7, "testbed": "job-testbed", "dossier_dir": runtime.directory}
    assert data["reporter"] == [runtime.directory, "T1", True]
    assert stages(runtime) == [("pre_task", "T1", data["pid"]), ("post_task", "T1", data["pid"])]
    assert data["pid"] != os.getpid()
    assert t.kwargs == {"flag": 7}  # the child's additions stay in the child
    assert t.error is None
    assert tasklog() == [
        "INFO|Starting task execution: T1",
        "INFO|    test harness = tasks_harness",
        "INFO|    testscript   = " + script("echo.py"),
        "INFO|Finished task execution: T1",
    ]


@pytest.mark.parametrize("harness,kwargs,want", [
    # a given testbed wins, even None
    ("tasks_harness", {"testbed": None}, {"testbed": None}),
    # a given dossier_dir reaches run; the reporter still gets the run's directory
    ("tasks_harness", {"dossier_dir": "/elsewhere"}, {"dossier_dir": "/elsewhere"}),
    # run declares runtime and uid: both handed over
    ("tasks_harness_named", {}, {"uid": "T1", "runtime": "<dir>"}),
    # a given uid wins over the task's own
    ("tasks_harness_named", {"uid": None}, {"uid": None, "runtime": "<dir>"}),
    # only a catch-all: neither
    ("tasks_harness", {}, {"no uid": True, "no runtime": True}),
])
def test_keywords_handed_to_the_harness(runtime, harness, kwargs, want):
    t = task(runtime, "echo.py", "T1", harness=harness, **kwargs)
    t.start()
    t.wait()
    data = t.result.data
    assert data["reporter"][0] == runtime.directory
    for key, value in want.items():
        if key.startswith("no "):
            assert key[3:] not in data
            continue
        got = data.get(key, data["plain"].get(key, "missing"))
        assert got == (runtime.directory if value == "<dir>" else value), key


@pytest.mark.parametrize("own", ["testable", "reporter"])
def test_keyword_colliding_with_the_harness_call_errors_the_task(runtime, own):
    t = task(runtime, "passing.py", **{own: 1})
    t.start()
    t.wait()
    assert t.result == Errored
    assert "TypeError" in t.error and own in t.error


def test_pre_task_failure_blocks_the_task(runtime, tasklog, tmp_path):
    runtime.plugins.failing.add("pre_task")
    marker = tmp_path / "marker"
    t = task(runtime, "marker.py", marker=str(marker))
    t.start()
    t.wait()
    assert t.result == Blocked and t.error is None
    assert not marker.exists()
    assert [e[0] for e in stages(runtime)] == ["pre_task"]
    assert tasklog()[-1] == "INFO|Finished task execution: Task-1"


def test_harness_error_becomes_errored_with_traceback(runtime, tasklog):
    t = task(runtime, "boom.py")
    t.start()
    t.wait()
    reason = "Caught error during task execution: Task-1: boom.py"
    result, error = t.result, t.error
    assert result == Errored and result.reason == reason and result.data == error
    assert error.startswith("Traceback") and "ZeroDivisionError: boom in the script" in error
    details = [e[1] for e in runtime.events if e[0] == "detail"]
    assert details == [reason + "\n" + error]
    assert [e[0] for e in stages(runtime)] == ["pre_task", "post_task"]
    log = "\n".join(tasklog())
    assert "ERROR|" + reason + "\n" + error in log
    assert log.endswith("INFO|Finished task execution: Task-1")


@pytest.mark.parametrize("kw,argv,reopened", [
    ({}, ["job"], False),
    ({"pdb": True}, ["job"], True),
    ({}, ["job", "-pdb"], True),
    ({}, ["job", "--pdb"], True),
    ({"pdb": False}, ["job", "-pdb"], True),
    ({}, ["job", "x-pdb", "--pdb=1"], False),
])
def test_debugger_input_on_descriptor_0(runtime, monkeypatch, kw, argv, reopened):
    monkeypatch.setattr(sys, "argv", argv)
    t = task(runtime, "echo.py", **kw)
    t.start()
    t.wait()
    assert (t.result.data["stdin"] == 0) is reopened


def test_debugger_input_that_cannot_be_opened_is_warned_about(runtime, monkeypatch, tasklog):
    monkeypatch.setattr(sys, "argv", ["job", "-pdb"])
    restore = sig_handlers.restore_sigint_handler

    def restore_then_close_stdin():
        restore()
        os.close(0)

    monkeypatch.setattr(sig_handlers, "restore_sigint_handler", restore_then_close_stdin)
    t = task(runtime, "echo.py")
    t.start()
    t.wait()
    assert t.result == Passx and t.result.data["stdin"] != 0
    assert "WARNING|stdin could not be opened for pdb" in tasklog()


def test_wait_times_out_terminates_and_raises(runtime):
    t = task(runtime, "sleeper.py", "slow")
    t.start()
    with pytest.raises(TimeoutError) as info:
        t.wait(0)
    assert str(info.value) == (
        "Task 'slow' has exceeded its max runtime of '0' seconds. It has been terminated forcefully.")
    # the task process is gone by the time the error is raised
    assert not t.is_alive() and t.exitcode == -signal.SIGTERM
    assert t.result == Aborted and t.result.reason == str(info.value)
    assert t.error == str(info.value)


@pytest.mark.parametrize("name,kwargs,dying,want,traceback", [
    # ends soundly: read as before
    ("passing.py", {}, None, Passed, False),
    # no result stored: the exit status or the signal is the cause
    ("dies.py", {"how": "exit0"}, None, "Task 'T' exited with status 0 before reporting a result",
     False),
    ("dies.py", {"how": "exit3"}, None, "Task 'T' exited with status 3 before reporting a result",
     False),
    ("dies.py", {"how": "kill"}, None, "Task 'T' ended by signal 9 before reporting a result",
     False),
    # a stored result, then killed in post_task: rolled up with the Aborted
    ("passing.py", {}, "post_task", "Task 'T' ended by signal 9 before reporting a result", False),
    # a stored traceback is kept, the cause follows after a blank line
    ("boom.py", {}, "post_task", "Task 'T' ended by signal 9 before reporting a result", True),
    # killed in pre_task: the harness never ran
    ("passing.py", {}, "pre_task", "Task 'T' ended by signal 9 before reporting a result", False),
])
def test_a_task_process_that_ends_unsoundly_reads_aborted(runtime, name, kwargs, dying, want,
                                                           traceback):
    if dying:
        runtime.plugins.dying.add(dying)
    t = task(runtime, name, "T", **kwargs)
    t.start()
    t.wait()
    if want is Passed:
        assert t.result == Passed and t.error is None and runtime.tasks.errors == ()
        return
    assert t.result == Aborted and t.result.reason == want
    if traceback:
        assert t.error.startswith("Traceback") and "ZeroDivisionError: boom in the script" in t.error
        assert t.error.endswith("boom in the script\n\n" + want)
    else:
        assert t.error == want
    assert runtime.tasks.errors == (t,) and runtime.tasks.error_str == "(1 failed to run)"
    assert t.result.reason == want  # read again: settled once, not rolled up twice


def test_a_terminated_task_reads_aborted(runtime):
    t = task(runtime, "sleeper.py", "T")
    t.start()
    t.terminate()
    t.join()
    assert t.result == Aborted and t.error == t.result.reason == "Task 'T' was terminated"
    never = task(runtime, "passing.py", "N")
    never.terminate()  # never started: nothing to end, nothing to report
    assert never.result == Passed and never.error is None


def test_a_timed_out_task_that_ignores_sigterm_is_gone_when_wait_raises(runtime, tmp_path):
    ready = tmp_path / "ready"
    t = task(runtime, "stubborn_ready.py", "S", ready=str(ready))
    t.start()
    while not ready.exists():
        assert t.is_alive()
        time.sleep(0.01)
    with pytest.raises(TimeoutError):
        t.wait(0.1)
    assert not t.is_alive() and t.exitcode == -signal.SIGKILL
    assert t.result == Aborted and runtime.tasks.active == ()


@pytest.mark.parametrize("name", ["grandchild.py", "daemon.py"])
def test_timed_out_task_leaves_no_process_behind(runtime, tasklog, tmp_path, name):
    """The grandchild ignores SIGTERM (and, as a daemon, has lost its parent); within 2 seconds
    of the time-out nothing is left."""
    pidfile = tmp_path / "grandchild.pid"
    t = task(runtime, name, "tree", pidfile=str(pidfile))
    t.start()
    while not pidfile.exists():
        assert t.is_alive()
        time.sleep(0.01)
    grandchild = int(pidfile.read_text())
    with pytest.raises(TimeoutError):
        t.wait(0.05)
    assert gone_within(grandchild, 2.0)
    assert gone_within(t.pid, 2.0)
    lines = tasklog()
    name = open("/proc/%d/comm" % os.getpid()).read().strip()  # the grandchild runs this interpreter
    assert "DEBUG|terminating task tree child process: " + name in lines
    assert "DEBUG|killing task tree child process: " + name in lines


@pytest.mark.parametrize("start_time_known", [True, False])
def test_terminate_without_descendants_signals_only_the_task(runtime, tasklog, start_time_known):
    t = task(runtime, "sleeper.py")
    t.start()
    if not start_time_known:
        t._proc.start_time = None  # no identity to check: the process class's own terminate decides
    t.terminate()
    t.join()
    assert t.exitcode == -signal.SIGTERM
    assert not [line for line in tasklog() if line.startswith("DEBUG|")]


def test_terminate_never_reaches_another_process(runtime):
    bystander = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    try:
        never = task(runtime, "passing.py")
        never.terminate()  # never started: nothing to act on
        assert never.pid is None

        ended = task(runtime, "passing.py")
        ended.start()
        ended.wait()
        ended.terminate()  # reaped already: nothing to act on
        # Someone else reaped it and its id now belongs to the bystander.
        ended._popen.returncode = None
        ended._popen.pid = bystander.pid
        ended.terminate()
        # Reaped behind the task's back, by a process started in the same clock tick: the start
        # time cannot tell them apart, the process handle held since the start can.
        reaped = task(runtime, "passing.py")
        reaped.start()
        reaped._popen.wait()
        reaped._popen.returncode = None
        reaped._popen.pid = bystander.pid
        with open("/proc/%d/stat" % bystander.pid) as stat:
            reaped._proc.start_time = int(stat.read().rsplit(")", 1)[1].split()[19])
        reaped.terminate()
        time.sleep(0.05)
        assert bystander.poll() is None
    finally:
        bystander.kill()
        bystander.wait()
    runtime.tasks.terminate()


def test_tasks_side_by_side_each_get_their_own_result(runtime):
    started = [task(runtime, "whoami.py", "side-%02d" % i, delay=0.05) for i in range(32)]
    for t in started:
        t.start()
    assert len(runtime.tasks.active) > 1
    for t in started:
        t.wait()
    pids = set()
    for t in started:
        assert t.result == Passed and t.result.reason == t.taskid and t.exitcode == 0
        pids.add(t.result.data["pid"])
    assert len(pids) == 32
    assert runtime.tasks.result == Passed and runtime.tasks.errors == ()
