"""The clean plugin's four stages: scope, order of the steps and what each one catches."""
import logging
import types

import pytest

from purgo_fakes import messages
from vornik.log import managed_handlers


@pytest.fixture
def joblog(tmp_path):
    handler = managed_handlers.tasklog
    before = handler.logfile
    path = tmp_path / "logs" / "JobLog.sample"
    path.parent.mkdir()
    handler.changeFile(str(path))
    yield str(path)
    handler.changeFile(before)


class Results(dict):
    """A results counter that notes whether it was read."""

    def __init__(self, *a, **kw):
        super().__init__(*a, **kw)
        self.reads = 0

    def get(self, key, default=None):
        self.reads += 1
        return super().get(key, default)


def record_calls(plugin, events, *names, fail=None):
    fail = fail or {}
    for name in names:
        def call(*args, _name=name, **kwargs):
            events.append((_name, args, kwargs))
            if _name in fail:
                raise fail[_name]
        setattr(plugin, name, call)


STEPS = ("prepare_clean", "do_bringup_clean_logic", "create_topology_graph",
         "undo_bringup_if_required")


class Manager:
    def __init__(self, fail=None):
        self.messages = []
        self.fail = fail

    def register_message(self, *args):
        self.messages.append(args)
        if self.fail:
            raise self.fail


def a_task(taskid="Task-1", manager=None):
    return types.SimpleNamespace(taskid=taskid, kwargs={}, manager=manager or Manager())


def test_job_scope_pre_job(make_plugin, joblog):
    plugin = make_plugin()
    events = []
    record_calls(plugin, events, *STEPS)
    job, reporter = plugin.runtime.job, object()
    seen = []
    plugin.do_bringup_clean_logic = lambda **kw: seen.append((plugin.logfile, kw))
    assert plugin.pre_job(job, reporter) is None
    assert events == [("prepare_clean", (), {"job": job, "reporter": reporter})]
    assert seen == [("JobLog.sample", {"reporter": reporter})]  # the name only, set before


def test_task_scope_pre_task(make_plugin, joblog):
    plugin = make_plugin("--clean-scope", "task")
    events = []
    record_calls(plugin, events, *STEPS)
    task, reporter = a_task(), object()
    plugin.pre_task(task, reporter)
    assert events == [("prepare_clean", (), {"task": task, "reporter": reporter}),
                      ("do_bringup_clean_logic", (), {"task": task, "reporter": reporter})]
    assert plugin.logfile == joblog  # the full path in a task


def test_job_scope_leaves_tasks_alone_but_telemetry(make_plugin, monkeypatch, purgo):
    plugin = make_plugin()
    events = []
    record_calls(plugin, events, *STEPS)
    monkeypatch.setattr(purgo, "INTERNAL", True)
    monkeypatch.setattr(purgo, "add_clean_usage_data",
                        lambda *a: events.append(("telemetry", a)), raising=False)
    task = a_task()
    plugin.pre_task(task, object())
    plugin.post_task(task)
    assert events == [("telemetry", (plugin, task))]
    assert not hasattr(plugin, "logfile") and task.manager.messages == []


def test_task_scope_leaves_the_job_alone(make_plugin):
    plugin = make_plugin("--clean-scope", "task", "--skip-teardown-on-failure")
    events = []
    record_calls(plugin, events, *STEPS)
    plugin.runtime.job.results = results = Results()
    plugin.pre_job(plugin.runtime.job, object())
    plugin.post_job(plugin.runtime.job)
    assert events == [] and results.reads == 0


WARNING = "Skipping teardown due to failure(s) in the job. Success rate: "


@pytest.mark.parametrize("words,results,with_bringup,warning,skip", [
    (["--skip-teardown-on-failure"], {"success_rate": 100}, True, None, False),
    (["--skip-teardown-on-failure"], {"success_rate": 100.0}, True, None, False),
    (["--skip-teardown-on-failure"], {"success_rate": 66.66666666666667}, True,
     WARNING + "66.66666666666667", True),
    (["--skip-teardown-on-failure"], {}, True, WARNING + "0", True),
    (["--skip-teardown-on-failure"], {"success_rate": 50}, False, WARNING + "50", False),
    ([], {"success_rate": 50}, True, None, False),
])
def test_post_job_skip_rule(make_plugin, fakes, caplog_purgo, words, results, with_bringup,
                            warning, skip):
    plugin = make_plugin(*words)
    plugin.runtime.job.results = counter = Results(results)
    if with_bringup:
        plugin.bringup = bringup = types.SimpleNamespace(
            set_skip_teardown=lambda: fakes.events.append(("set_skip_teardown",)),
            __bool__=lambda: True)
    plugin.undo_bringup_if_required = lambda: fakes.events.append(("undo",))
    plugin.post_job(plugin.runtime.job)
    assert counter.reads == 1
    assert messages(caplog_purgo, "WARNING") == ([warning] if warning else [])
    assert fakes.names() == (["set_skip_teardown"] if skip else []) + ["undo"]
    if with_bringup:
        assert plugin.bringup is bringup


def test_post_job_drawing_failure_is_logged_and_the_rest_runs(make_plugin, caplog_purgo):
    plugin = make_plugin("--skip-teardown-on-failure")
    events = []
    record_calls(plugin, events, *STEPS, fail={"create_topology_graph": ValueError("no dot")})
    plugin.runtime.job.results = Results(success_rate=10)
    plugin.post_job(plugin.runtime.job)
    assert [e[0] for e in events] == ["create_topology_graph", "undo_bringup_if_required"]
    assert events[0][1:] == ((), {})
    err = [r for r in caplog_purgo.records if r.levelno == logging.ERROR]
    assert [r.getMessage() for r in err] == ["!!! UNABLE TO MAP NETWORK TOPOLOGY !!!"]
    assert isinstance(err[0].exc_info[1], ValueError)
    assert WARNING + "10" in messages(caplog_purgo, "WARNING")


def test_post_job_teardown_error_leaves_the_stage(make_plugin):
    plugin = make_plugin()
    record_calls(plugin, [], *STEPS, fail={"undo_bringup_if_required": OSError("stuck")})
    plugin.runtime.job.results = Results()
    with pytest.raises(OSError):
        plugin.post_job(plugin.runtime.job)


def test_post_task_in_task_scope(make_plugin):
    plugin = make_plugin("--clean-scope", "task")
    events = []
    record_calls(plugin, events, *STEPS)
    task = a_task("Task-7")
    assert plugin.post_task(task) is None
    assert events == [("create_topology_graph", ("Task-7",), {}),
                      ("undo_bringup_if_required", (), {})]
    assert task.manager.messages == []


@pytest.mark.parametrize("fail,expected", [
    ({"create_topology_graph": ValueError("bad graph")},
     [("!!! UNABLE TO MAP NETWORK TOPOLOGY - EXCEPTION bad graph !!!",)]),
    ({"undo_bringup_if_required": RuntimeError("stuck")}, [("!!! Bringup Teardown Failed !!!", "")]),
    ({"create_topology_graph": ValueError("g"), "undo_bringup_if_required": KeyError("t")},
     [("!!! UNABLE TO MAP NETWORK TOPOLOGY - EXCEPTION g !!!",),
      ("!!! Bringup Teardown Failed !!!", "")]),
])
def test_post_task_hands_failures_to_the_task_manager(make_plugin, fail, expected):
    plugin = make_plugin("--clean-scope", "task")
    events = []
    record_calls(plugin, events, *STEPS, fail=fail)
    task = a_task()
    assert plugin.post_task(task) is None
    assert [e[0] for e in events] == ["create_topology_graph", "undo_bringup_if_required"]
    assert task.manager.messages == expected


def test_post_task_message_refused_leaves_the_stage(make_plugin):
    plugin = make_plugin("--clean-scope", "task")
    record_calls(plugin, [], *STEPS, fail={"undo_bringup_if_required": RuntimeError("x")})
    with pytest.raises(LookupError):
        plugin.post_task(a_task(manager=Manager(fail=LookupError("full"))))


def test_post_task_telemetry_failure_is_a_debug_line(make_plugin, monkeypatch, purgo,
                                                     caplog_purgo):
    plugin = make_plugin("--clean-scope", "task")
    events = []
    record_calls(plugin, events, *STEPS)

    def telemetry(plugin_, task_):
        raise ConnectionError("collector down")

    monkeypatch.setattr(purgo, "INTERNAL", True)
    monkeypatch.setattr(purgo, "add_clean_usage_data", telemetry, raising=False)
    plugin.post_task(a_task())
    assert messages(caplog_purgo, "DEBUG") == [
        "Encountered an unexpected error while adding clean telemetry data: collector down"]
    assert len(events) == 2


def test_interrupts_pass_every_guard(make_plugin):
    plugin = make_plugin("--clean-scope", "task")
    record_calls(plugin, [], *STEPS, fail={"create_topology_graph": KeyboardInterrupt()})
    task = a_task()
    with pytest.raises(KeyboardInterrupt):
        plugin.post_task(task)
    assert task.manager.messages == []


class Context:
    def __init__(self):
        self.started = False
        self.events = []

    def start(self):
        self.started = True
        self.events.append("start")

    def stop(self):
        self.started = False
        self.events.append("stop")


def test_stages_through_the_plugin_base(make_plugin, joblog):
    """The plugin base hands pre_job the job and the context; a failure is recorded there."""
    plugin = make_plugin()
    events = []
    record_calls(plugin, events, "prepare_clean", fail={"prepare_clean": FileNotFoundError("x")})
    ctx = Context()
    plugin.run(plugin.runtime.job, "pre_job", ctx)
    assert events[0][2]["reporter"] is ctx and events[0][2]["job"] is plugin.runtime.job
    assert plugin.has_errors("pre_job") and ctx.events == ["start", "stop"]


def test_pre_job_without_a_job_log(make_plugin):
    """With the job-log plugin switched off the handler names no file; the job still runs."""
    handler = managed_handlers.tasklog
    before = handler.logfile
    handler.changeFile(None)
    try:
        plugin = make_plugin()
        events = []
        record_calls(plugin, events, *STEPS)
        plugin.pre_job(plugin.runtime.job, object())
    finally:
        handler.changeFile(before)
    assert plugin.logfile is None
    assert [e[0] for e in events] == ["prepare_clean", "do_bringup_clean_logic"]


def test_no_telemetry_without_the_module(make_plugin, monkeypatch, purgo, caplog_purgo):
    """INTERNAL false: the telemetry function is never called, even when one is bound."""
    plugin = make_plugin("--clean-scope", "task")
    events = []
    record_calls(plugin, events, *STEPS)
    monkeypatch.setattr(purgo, "add_clean_usage_data",
                        lambda *a: events.append(("telemetry", a)), raising=False)
    plugin.post_task(a_task())
    assert [e[0] for e in events] == ["create_topology_graph", "undo_bringup_if_required"]
    assert messages(caplog_purgo) == []
