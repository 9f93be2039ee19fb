"""The plugin base: stage dispatch by declared parameters, error records, option parsing."""
import argparse
import inspect
import logging
import multiprocessing
import os
import sys
from types import SimpleNamespace

import pytest

from vornik import _pyglue_probe as probe
from vornik.jobrig.plugins import bases
from vornik.jobrig.plugins.bases import BasePlugin
from vornik.jobrig.plugins.stages import PluginStage
from vornik.results.context import TestableId

LOGGER = "vornik.jobrig.plugins.bases"


@pytest.fixture
def runtime(synchro):
    return SimpleNamespace(plugins=[object()] * 4, synchro=synchro)


class Context:
    """A plugin context that records what the plugin base does with it."""

    def __init__(self, events=None):
        self.started = False
        self.events = events if events is not None else []

    def start(self):
        self.events.append("start")
        self.started = True

    def stop(self):
        self.events.append("stop")
        self.started = False


def make_plugin(runtime, **methods):
    cls = type("SamplePlugin", (BasePlugin,), methods)
    return cls(runtime)


def test_module_marker_logger_and_signatures():
    assert bases.__jobrig_infra__ is True
    assert BasePlugin.__module__ == "vornik.jobrig.plugins.bases"
    assert str(inspect.signature(BasePlugin.run)) == "(self, obj, stage, reporter)"
    assert str(inspect.signature(BasePlugin)) == "(runtime)"


def test_construction(runtime):
    plugin = make_plugin(runtime)
    assert plugin.runtime is runtime
    assert plugin.index == 5
    assert plugin.enabled is True
    assert len(plugin.errors) == 0
    assert plugin.name == "SamplePlugin"
    assert not hasattr(plugin, "args") and not hasattr(plugin, "logfile")
    other = make_plugin(runtime)
    plugin.errors["pre_job"] = "x"
    assert len(other.errors) == 0  # each plugin has its own shared mapping


@pytest.mark.parametrize("stage,ctype,uid,with_parent", [
    (PluginStage.pre_job, "PreJobPlugin", "PreJobPlugin-5", False),
    (PluginStage.post_job, "PostJobPlugin", "PostJobPlugin-5", False),
    (PluginStage.pre_task, "PreTaskPlugin", "T1.PreTaskPlugin-5", True),
    ("post_task", "PostTaskPlugin", "T1.PostTaskPlugin-5", True),
])
def test_context_type_and_uid(runtime, stage, ctype, uid, with_parent):
    task = SimpleNamespace(uid="T1")
    plugin = make_plugin(runtime)  # no stage method: fields are still set
    ctx = Context()
    plugin.run(task, stage, ctx)
    assert plugin.context_type == ctype
    assert isinstance(plugin.uid, TestableId) and str(plugin.uid) == uid
    assert (plugin.uid.parent is task) is with_parent
    assert ctx.events == []


def test_disabled_plugin_is_skipped(runtime, caplog):
    plugin = make_plugin(runtime, post_job=lambda self: pytest.fail("ran"))
    plugin.enabled = False
    ctx = Context()
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        plugin.run(None, PluginStage.post_job, ctx)
        plugin.run(None, "post_job", ctx)  # a text stage is named as given
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "Plugin %r disabled - skipping post_job" % plugin] * 2
    assert not hasattr(plugin, "context_type") and not hasattr(plugin, "uid")
    assert ctx.events == [] and len(plugin.errors) == 0


def test_unknown_stage_text_fails_before_any_change(runtime):
    plugin = make_plugin(runtime)
    with pytest.raises(ValueError):
        plugin.run(None, "mid_job", Context())
    assert not hasattr(plugin, "context_type")


def py_three(self, job, ctx):
    self.calls.append((job, ctx))


def py_two(self, job):
    self.calls.append((job,))


def py_one(self):
    self.calls.append(())


def py_extra(self, job, ctx, extra):
    self.calls.append("never")


def py_default(self, job, ctx=None):
    self.calls.append((job, ctx))


def py_star(self, *args):
    self.calls.append(args)


def py_kwonly(self, job, *, ctx=None, **kw):
    self.calls.append((job,))


@pytest.mark.parametrize("method,expected,fails", [
    (py_three, [("JOB", "CTX")], False),
    (py_two, [("JOB",)], False),
    (py_one, [()], False),
    (py_default, [("JOB", "CTX")], False),
    (py_star, [()], False),
    (py_kwonly, [("JOB",)], False),
    (py_extra, [], True),
])
def test_python_stage_methods_called_by_declared_parameters(runtime, method, expected, fails):
    ctx = Context()
    plugin = make_plugin(runtime, pre_job=method)
    plugin.calls = []
    plugin.run("JOB", PluginStage.pre_job, ctx)
    assert plugin.calls == [tuple(ctx if a == "CTX" else a for a in c) for c in expected]
    assert plugin.has_errors(PluginStage.pre_job) is fails
    if fails:
        assert "missing 1 required positional argument: 'extra'" in plugin.get_errors(
            PluginStage.pre_job)


class CppStages(BasePlugin):
    """Stage methods written in C++, with text signatures."""
    pre_job = probe.Probe.__dict__["stage"]   # (self, job, reporter)
    post_job = probe.Probe.__dict__["count"]  # (self, fn)
    pre_task = probe.Probe.__dict__["late"]   # (self)

    def name(self):  # the probe's stage method calls name()
        return "cpp"


@pytest.mark.parametrize("stage", [PluginStage.pre_job, PluginStage.post_job,
                                   PluginStage.pre_task])
def test_cpp_stage_methods_called_by_declared_parameters(runtime, stage):
    plugin = CppStages(runtime)
    # count(fn) needs a callable job; the others accept anything
    plugin.run(lambda a: a, stage, Context())
    assert not plugin.has_errors(), plugin.get_errors()


def fails(self, job):
    raise ValueError("boom")


def starts_then_fails(self, job, ctx):
    ctx.start()
    raise ValueError("boom")


def starts_and_succeeds(self, job, ctx):
    ctx.start()


def succeeds(self, job):
    pass


@pytest.mark.parametrize("method,events,errored", [
    (fails, ["start", "error", "stop"], True),
    (starts_then_fails, ["start", "error", "stop"], True),
    (starts_and_succeeds, ["start", "stop"], False),
    (succeeds, [], False),
    (5, ["start", "error", "stop"], True),  # not an operation: counting fails inside the guard
    (None, [], False),
])
def test_context_started_and_stopped_around_failures(runtime, method, events, errored, caplog):
    ctx = Context()

    def error_handler(self, stage, e):
        ctx.events.append("error")
        BasePlugin.error_handler(self, stage, e)

    plugin = make_plugin(runtime, pre_job=method, error_handler=error_handler)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        plugin.run("JOB", PluginStage.pre_job, ctx)
    assert ctx.events == events
    assert ctx.started is False
    assert plugin.has_errors(PluginStage.pre_job) is errored
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    if method is None:
        assert messages == []
    else:
        assert messages[0] == "Running plugin %r: pre_job" % plugin
        assert messages[-1] == "Finished running plugin %r: pre_job" % plugin


def test_error_record_and_log(runtime, caplog):
    plugin = make_plugin(runtime, post_job=fails)
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        plugin.run("JOB", PluginStage.post_job, Context())
    text = plugin.errors["post_job"]
    assert "Traceback" in text and "ValueError: boom" in text and "in fails" in text
    [record] = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert record.getMessage() == "Caught error in plugin 'SamplePlugin':\n\n" + text


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("starts", [False, True])
def test_interrupts_pass_through(runtime, exc, starts, caplog):
    raised = exc()

    def stage(self, job, ctx):
        if starts:
            ctx.start()
        raise raised

    ctx = Context()
    plugin = make_plugin(runtime, pre_job=stage)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        with pytest.raises(exc) as info:
            plugin.run("JOB", PluginStage.pre_job, ctx)
    assert info.value is raised
    assert ctx.events == (["start", "stop"] if starts else [])
    assert len(plugin.errors) == 0
    assert not any(r.getMessage().startswith("Finished") for r in caplog.records)


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, ValueError])
def test_error_in_flight_wins_over_a_failing_context_stop(runtime, exc, caplog):
    raised = exc()

    class BadStop(Context):
        def stop(self):
            super().stop()
            raise ConnectionError("report server gone")

    def stage(self, job, ctx):
        ctx.start()
        raise raised

    def strict(self, stage, error):
        raise error

    ctx = BadStop()
    plugin = make_plugin(runtime, pre_job=stage, error_handler=strict)
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        with pytest.raises(exc) as info:
            plugin.run("JOB", PluginStage.pre_job, ctx)
    assert info.value is raised
    assert ctx.events == ["start", "stop"]
    assert "Could not stop the plugin context" in caplog.text
    assert "report server gone" in caplog.text


def test_failing_context_start_reaches_caller_and_stop_still_runs(runtime):
    class BadStart(Context):
        def start(self):
            self.events.append("start")
            self.started = True
            raise RuntimeError("server down")

    ctx = BadStart()
    plugin = make_plugin(runtime, pre_job=fails)
    with pytest.raises(RuntimeError, match="server down"):
        plugin.run("JOB", PluginStage.pre_job, ctx)
    assert ctx.events == ["start", "stop"]
    assert len(plugin.errors) == 0


def test_has_and_get_errors(runtime):
    plugin = make_plugin(runtime)
    assert plugin.has_errors() is False
    assert plugin.get_errors() is None
    assert plugin.get_errors(PluginStage.pre_job) is None
    plugin.errors["pre_job"] = "boom"
    cases = [
        (plugin.has_errors("pre_job"), True),  # the plugin manager may pass value texts
        (plugin.has_errors(PluginStage.pre_job), True),
        (plugin.has_errors(PluginStage.post_job), False),
        (plugin.get_errors(PluginStage.post_job), None),
        (plugin.get_errors(PluginStage.pre_job), "boom"),
        (plugin.get_errors(), "{'pre_job': 'boom'}"),
    ]
    for got, want in cases:
        assert got == want
    plugin.errors["post_job"] = ""
    assert plugin.has_errors(PluginStage.post_job) is False
    assert plugin.get_errors(PluginStage.post_job) is None
    assert plugin.get_errors() == "{'pre_job': 'boom', 'post_job': ''}"


def test_same_stage_failing_twice_keeps_last_text(runtime):
    count = []

    def stage(self):
        count.append(1)
        raise ValueError("failure %d" % len(count))

    plugin = make_plugin(runtime, post_job=stage)
    plugin.run("JOB", PluginStage.post_job, Context())
    plugin.run("JOB", PluginStage.post_job, Context())
    assert list(plugin.errors.keys()) == ["post_job"]
    assert "failure 2" in plugin.errors["post_job"]


def test_stage_keys(runtime):
    pid = os.getpid()
    assert BasePlugin.fmt_stage_name(PluginStage.pre_task) == "%d-pre_task" % pid
    assert BasePlugin.fmt_stage_name(PluginStage.post_task) == "%d-post_task" % pid
    assert BasePlugin.fmt_stage_name(PluginStage.pre_job) == "pre_job"
    assert make_plugin(runtime).fmt_stage_name(PluginStage.post_job) == "post_job"
    assert BasePlugin.fmt_stage_name("pre_task") == "%d-pre_task" % pid
    with pytest.raises(ValueError):
        BasePlugin.fmt_stage_name("mid_job")


def test_task_stage_error_is_keyed_by_child_process(runtime):
    plugin = make_plugin(runtime, pre_task=fails)
    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()

    def child():
        plugin.run(SimpleNamespace(uid="T"), PluginStage.pre_task, Context())
        queue.put((plugin.has_errors(PluginStage.pre_task), plugin.context_type))

    proc = ctx.Process(target=child)
    proc.start()
    in_child = queue.get(timeout=30)
    proc.join(30)
    assert in_child == (True, "PreTaskPlugin")
    assert list(plugin.errors.keys()) == ["%d-pre_task" % proc.pid]
    assert plugin.has_errors(PluginStage.pre_task) is False  # this process has no entry
    assert plugin.has_errors() is True
    assert not hasattr(plugin, "context_type")  # set in the child's copy only


def test_parse_args_takes_own_options(runtime, monkeypatch):
    argv = ["prog", "-known", "value", "-other", "x"]
    monkeypatch.setattr(sys, "argv", argv)
    plugin = make_plugin(runtime)
    parser = argparse.ArgumentParser()
    parser.add_argument("-known")
    plugin.parser = parser
    plugin.parse_args()
    assert plugin.args.known == "value"
    assert sys.argv == ["prog", "-other", "x"] and sys.argv is argv

    second = make_plugin(runtime)
    second.parser = None
    second.parse_args()
    assert sys.argv == ["prog", "-other", "x"]
    assert not hasattr(second, "args")


def test_errors_map_is_not_taken_again_by_every_forked_child(runtime):
    # A forked task must not open one manager connection per plugin to re-reference its errors.
    import multiprocessing.util as mputil
    p = make_plugin(runtime)
    assert all(obj is not p.errors for obj in list(mputil._afterfork_registry.values()))
    pid = os.fork()
    if pid == 0:
        p.errors["child"] = "written in the child"
        os._exit(0)
    os.waitpid(pid, 0)
    assert p.errors.get("child") == "written in the child"


# Through the plugin manager: the stage's context is made from the run's reporter only when the
# stage needs it, and whatever a plugin class replaces is still what runs.

class Reporter:
    """The run's reporter: hands out a recording context per stage run."""

    def __init__(self):
        self.made = []

    def plugin(self, plugin, obj):
        ctx = Context()
        self.made.append((type(plugin).__name__, obj, ctx))
        return ctx


class Quiet(BasePlugin):
    """No method for any stage."""


class Takes(BasePlugin):
    def pre_task(self, task, ctx):
        self.got = ctx


class Skips(BasePlugin):
    def pre_task(self, task):
        self.ran = True


class Fails(BasePlugin):
    def pre_task(self, task):
        raise ValueError("boom")


class OwnRun(BasePlugin):
    def run(self, obj, stage, reporter):
        self.handed = reporter
        super().run(obj, stage, reporter)

    def pre_task(self, task):
        raise ValueError("boom")


class OwnKey(BasePlugin):
    @classmethod
    def fmt_stage_name(cls, stage):
        return "mine-" + str(getattr(stage, "value", stage))


class OwnHasErrors(BasePlugin):
    def has_errors(self, stage=None):
        return stage == PluginStage.pre_task and getattr(self, "say", False)


@pytest.fixture
def managed(synchro):
    from vornik.jobrig.main import PluginManager
    from vornik.utils.parser import Parser

    names = ["Quiet", "Takes", "Skips", "Fails", "OwnRun", "OwnKey", "OwnHasErrors"]
    rt = SimpleNamespace(synchro=synchro, reporter=Reporter())
    rt.plugins = PluginManager(rt)
    rt.plugins.load({n: {"module": __name__, "order": i} for i, n in enumerate(names)})
    rt.plugins.configure_parser(Parser(), True)
    rt.plugins.create()
    return rt, {type(p).__name__: p for p in rt.plugins}


def test_manager_makes_a_context_only_for_a_stage_that_needs_one(managed):
    rt, by_name = managed
    task = SimpleNamespace(uid="T1")
    rt.plugins.run(task, PluginStage.pre_task)
    made = {name: ctx for name, obj, ctx in rt.reporter.made}
    assert all(obj is task for _, obj, _ in rt.reporter.made)
    # Quiet and Skips need none; Takes gets the context itself; a failure is recorded in one.
    assert sorted(made) == ["Fails", "OwnRun", "Takes"]
    assert by_name["Takes"].got is made["Takes"] and made["Takes"].events == []
    assert by_name["Skips"].ran is True
    assert made["Fails"].events == ["start", "stop"] and made["OwnRun"].events == ["start", "stop"]
    for name in ("Fails", "OwnRun"):
        assert by_name[name].has_errors(PluginStage.pre_task) is True
    # A plugin with its own run gets a context made on first use; it stands for the real one.
    handed = by_name["OwnRun"].handed
    assert handed is not made["OwnRun"] and handed == made["OwnRun"]
    assert isinstance(handed, Context)
    for p in rt.plugins:
        assert p.context_type == "PreTaskPlugin"
        assert isinstance(p.uid, TestableId) and p.uid.parent is task
        assert str(p.uid) == "T1.PreTaskPlugin-%d" % p.index
    assert rt.plugins.has_errors(stage=PluginStage.pre_task) is True


def test_manager_keeps_what_a_plugin_replaces(managed):
    rt, by_name = managed
    plugins = rt.plugins
    assert plugins.has_errors(stage="pre_task") is False
    # The key a class computes is the one has_errors reads.
    by_name["OwnKey"].errors["mine-pre_task"] = "text"
    assert plugins.has_errors(stage=PluginStage.pre_task) is True
    del by_name["OwnKey"].errors["mine-pre_task"]
    assert plugins.has_errors(stage=PluginStage.pre_task) is False
    by_name["OwnHasErrors"].say = True
    assert plugins.has_errors(stage=PluginStage.pre_task) is True
    by_name["OwnHasErrors"].say = False
    # A run or has_errors set on one plugin object is the one called.
    calls = []
    quiet = by_name["Quiet"]
    quiet.run = lambda obj, stage, reporter: calls.append((obj, stage, type(reporter)))
    quiet.has_errors = lambda stage=None: calls.append(stage) or True
    plugins.run("JOB", PluginStage.post_job)
    assert calls[0][:2] == ("JOB", PluginStage.post_job) and calls[0][2] is not Reporter
    assert plugins.has_errors(stage=PluginStage.post_job) is True
    assert calls[1] is PluginStage.post_job
    assert rt.reporter.made == []


def test_pre_task_errors_answered_from_the_task_process_own_writes(runtime):
    plugin = make_plugin(runtime)
    proxy_cls = type(plugin.errors).__mro__[1]
    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()
    plugin.errors[BasePlugin.fmt_stage_name(PluginStage.pre_task)] = "the job process's own"

    def child():
        asked = []
        real_get = proxy_cls.get
        proxy_cls.get = lambda self, *a: asked.append(a) or real_get(self, *a)
        answers = [plugin.has_errors(PluginStage.pre_task)]  # nothing written here yet
        plugin.errors[BasePlugin.fmt_stage_name(PluginStage.pre_task)] = "boom"
        answers.append(plugin.has_errors("pre_task"))
        answers.append(plugin.has_errors(PluginStage.post_task))  # asks the manager
        queue.put((answers, len(asked)))

    proc = ctx.Process(target=child)
    proc.start()
    got = queue.get(timeout=30)
    proc.join(30)
    assert got == ([False, True, False], 1)
    assert plugin.errors["%d-pre_task" % proc.pid] == "boom"  # still stored in the shared map
