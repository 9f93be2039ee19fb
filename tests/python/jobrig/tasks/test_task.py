"""Task construction: identity, filters, shared result and error."""
import inspect
import multiprocessing
import os

import pytest

import vornik.jobrig
from vornik.jobrig import tasks
from vornik.results import Passed, Failed
from vornik.results.context import TestableId

from conftest import Job, script

H = "tasks_harness"


def make(runtime, *args, **kwargs):
    kwargs.setdefault("test_harness", H)
    return tasks.Task(script("passing.py"), *args, runtime=runtime, **kwargs)


class Uids:
    """A task-uid predicate as the option gives it: callable, with a text form."""

    def __init__(self, *accepted):
        self.accepted = accepted
        self.seen = []

    def __call__(self, taskid):
        self.seen.append(taskid)
        return taskid in self.accepted

    def __str__(self):
        return "Or(%s)" % ", ".join(self.accepted)


def test_module_binds_fork_context_marker_and_logger():
    assert tasks.multiprocessing is multiprocessing.get_context("fork")
    assert issubclass(tasks.Task, multiprocessing.get_context("fork").Process)
    assert type(tasks.Task) is type
    assert tasks.__jobrig_infra__ is True
    assert tasks.logger.name == "vornik.jobrig.tasks"
    assert str(inspect.signature(tasks.Task)) == (
        "(testscript, taskid=None, test_harness='vornik.vextrial', runtime=None, **kwargs)")
    members = [n for n in vars(tasks.Task) if n in (
        "__init__", "kwargs", "taskid", "uid", "result", "error", "run", "error_handler", "_run",
        "start", "wait", "terminate")]
    assert members == ["__init__", "kwargs", "taskid", "uid", "result", "error", "run",
                       "error_handler", "_run", "start", "wait", "terminate"]


def test_default_ids_count_registered_and_skipped_tasks(runtime):
    runtime.args.task_uids = Uids("Task-1", "Task-3", "mine", "a_b_c", "")
    first = make(runtime)
    assert first.taskid == "Task-1" and first.name == "Task-1"
    skipped = make(runtime)                      # Task-2, rejected by the filter
    assert runtime.tasks.skipped_task_count == 1
    third = make(runtime, "")                    # empty id: the default again
    assert third.taskid == "Task-3"
    mine = make(runtime, "mine")
    again = make(runtime, "mine")                # the same explicit id twice is accepted
    slashed = make(runtime, "a/b/c")
    assert slashed.taskid == "a_b_c" and slashed.name == "a_b_c"
    assert runtime.args.task_uids.seen == ["Task-1", "Task-2", "Task-3", "mine", "mine", "a_b_c"]
    assert list(runtime.tasks) == [first, third, mine, again, slashed]
    assert runtime.tasks["mine"] is mine
    assert runtime.tasks.skipped_task_count == 1
    assert runtime.tasks.count == 5
    del skipped


def test_a_second_task_of_the_same_id_is_accepted_with_one_warning(runtime, tasklog):
    first = make(runtime, "dup")
    make(runtime, "other")
    second = make(runtime, "dup")
    third = make(runtime, "dup")
    warnings = [line for line in tasklog() if line.startswith("WARNING|")]
    assert warnings == ["WARNING|Task id dup is already used by another task of this run; each "
                        "is recorded as a task of its own and both write to the same task log"] * 2
    assert runtime.tasks["dup"] is first and list(runtime.tasks)[2:] == [second, third]


def test_task_uid_filter_rejects_without_initialising_the_process(runtime, tasklog):
    runtime.args.task_uids = Uids("other")
    t = make(runtime, "a/b")
    assert "DEBUG|Task ID a_b not matching Or(other), not executing task a_b" in tasklog()
    assert runtime.tasks.count == 0 and runtime.tasks.skipped_task_count == 1
    assert t.start is t.wait is t.join
    assert t.start() is None and t.wait(5, max_runtime=1) is None and t.join(timeout=3) is None
    assert t.result == Passed and t.error is None
    assert not hasattr(t, "rerun_skip")
    for name in ("taskid", "uid", "kwargs"):
        with pytest.raises(AttributeError):
            getattr(t, name)
    with pytest.raises(AttributeError):
        t.is_alive()
    # Without the option, or with a false one, nothing is rejected.
    runtime.args.task_uids = None
    assert make(runtime).taskid == "Task-2"
    del runtime.args.task_uids
    assert make(runtime).taskid == "Task-3"
    assert runtime.tasks.count == 2


PASSING = script("passing.py")


@pytest.mark.parametrize("rerun,taskid,skipped", [
    (None, "T", False),
    ({}, "T", True),
    ({"T": {"testscript": PASSING, "sections": ["tc", "common_setup", "common_cleanup"]}}, "T", False),
    ({"U": {"testscript": PASSING}, "T": {"testscript": PASSING}}, "T", False),
    ({"T": {"testscript": script("other.py")}}, "T", True),
    ({"T": {"testscript": os.path.relpath(PASSING)}}, "T", True),
    ({"U": {"testscript": PASSING}}, "T", True),
    ({"a_b": {"testscript": PASSING}}, "a/b", False),
])
def test_rerun_selection(runtime, tasklog, rerun, taskid, skipped):
    runtime.job.rerun_dict = rerun
    t = make(runtime, taskid, extra=1)
    assert t.rerun_skip is skipped
    assert t.kwargs == {"extra": 1} and t.taskid == taskid.replace("/", "_")
    assert runtime.tasks.count == (0 if skipped else 1)
    assert runtime.tasks.skipped_task_count == (1 if skipped else 0)
    line = "INFO|%s does not meet rerun conditions. Therefore, it will be skipped." % t.taskid
    assert (line in tasklog()) is skipped
    if skipped:
        assert t.start is t.wait is t.join and t.start(1, x=2) is None
        assert t.is_alive() is False and t.result == Passed
    else:
        assert "start" not in vars(t)


@pytest.mark.parametrize("case", ["no job", "no harness", "bad id", "bad script", "no testscript"])
def test_failed_construction_leaves_nothing_behind(runtime, case):
    args, kwargs = [script("passing.py")], {"test_harness": H, "runtime": runtime}
    if case == "no job":
        runtime.job = None
        err, text = RuntimeError, "Cannot start a task when no job is running."
    elif case == "no harness":
        kwargs["test_harness"] = "no_such_harness_module"
        err, text = ImportError, "no_such_harness_module"
    elif case == "bad id":
        kwargs["taskid"] = 42
        err, text = TypeError, "task id must be text, not int"
    elif case == "bad script":
        args = [b"/x.py"]
        err, text = TypeError, "testscript must be a text path, not bytes"
    else:
        runtime.job.rerun_dict = {"T": {"sections": []}}
        err, text = KeyError, "testscript"
    with pytest.raises(err, match=text):
        tasks.Task(*args, **kwargs)
    assert runtime.tasks.count == 0 and runtime.tasks.skipped_task_count == 0
    if case == "no job":
        runtime.job = Job()
    runtime.job.rerun_dict = None
    assert make(runtime).taskid == "Task-1"  # no id was used up


def test_testscript_is_made_absolute_at_construction(runtime, tmp_path, monkeypatch):
    (tmp_path / "sub").mkdir()
    monkeypatch.chdir(tmp_path / "sub")
    t = tasks.Task("../x//./y/../s.py", test_harness=H, runtime=runtime)
    assert t.testscript == str(tmp_path / "x" / "s.py")
    t2 = tasks.Task(tmp_path / "p.py", test_harness=H, runtime=runtime)
    assert t2.testscript == str(tmp_path / "p.py")
    monkeypatch.chdir("/")
    assert t.testscript == str(tmp_path / "x" / "s.py")
    assert t.harness.__name__ == H and t.runtime is runtime and t.manager is runtime.tasks


def test_package_level_runtime_is_looked_up_at_every_construction(runtime, synchro, monkeypatch):
    monkeypatch.setattr(vornik.jobrig, "runtime", runtime, raising=False)
    assert tasks.Task(PASSING, test_harness=H).runtime is runtime
    other = type(runtime)(**vars(runtime))
    other.tasks = tasks.TaskManager(other)
    monkeypatch.setattr(vornik.jobrig, "runtime", other)
    t = tasks.Task(PASSING, test_harness=H)
    assert t.runtime is other and other.tasks[0] is t


def test_identity_result_and_error(runtime):
    t = make(runtime, "one", a=1)
    assert t.kwargs is t._kwargs
    t.kwargs["b"] = 2
    assert t.kwargs == {"a": 1, "b": 2}
    uid = t.uid
    assert isinstance(uid, TestableId) and str(uid) == "one" and uid.parent is None
    assert t.uid is not uid
    t.name = "renamed"
    assert t.taskid == "renamed" and str(t.uid) == "renamed"
    assert t.result == Passed and t.error is None
    assert not hasattr(t._shared_ns, "result")  # Passed is a default of the read, not stored
    t.result = Failed.clone("why")
    t.error = "trace"
    assert t.result == Failed and t.result.reason == "why" and t.error == "trace"
    # Once made, the namespace holds the values: a handle on it sees the store.
    assert t._shared_ns.result == Failed


def in_child(fn):
    """Runs fn in a forked child; its return value (or error text) comes back through a pipe."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            out = repr(fn())
        except BaseException as e:  # noqa: B902 - everything goes back to the test
            out = "error: %r" % e
        os.write(w, out.encode())
        os._exit(0)
    os.close(w)
    with os.fdopen(r) as f:
        text = f.read()
    os.waitpid(pid, 0)
    return text


def test_a_store_in_any_process_is_what_every_later_read_gives(runtime):
    cases = []
    # The task process stores, the job process reads afterwards (no namespace made).
    t = make(runtime)
    in_child(lambda: setattr(t, "result", Failed.clone("in child")))
    cases.append((t.result == Failed and t.result.reason == "in child", True))
    cases.append((t.error, None))
    # The job process stores, a process forked later reads; a store back from it is seen here.
    t.error = "trace"
    cases.append((in_child(lambda: (t.error, str(t.result))), repr(("trace", "failed"))))
    in_child(lambda: setattr(t, "error", "second"))
    cases.append((t.error, "second"))
    # A namespace made in a task process is the one every process finds, holding what was stored.
    u = make(runtime)
    u.result = Failed
    in_child(lambda: setattr(u._shared_ns, "error", "via namespace"))
    cases.append((u._shared_ns.error, "via namespace"))
    cases.append((u.error, "via namespace"))
    cases.append((u.result == Failed, True))
    u.result = Passed
    cases.append((in_child(lambda: str(u._shared_ns.result)), repr("passed")))
    cases.append((in_child(lambda: str(u.result)), repr("passed")))
    # A task's own stores never reach another task.
    v = make(runtime)
    cases.append((v.result == Passed and v.error is None, True))
    for got, want in cases:
        assert got == want


def test_a_broken_shared_namespace_does_not_read_as_passed(runtime):
    t = make(runtime)

    class Broken:
        def __getattr__(self, name):
            raise ConnectionError("manager gone")

    t._shared_ns = Broken()
    with pytest.raises(ConnectionError):
        t.result
    with pytest.raises(ConnectionError):
        t.error
