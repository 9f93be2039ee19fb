"""Log routing plugins and the live log viewer plugin, through their Python interface."""
import argparse
import inspect
import logging
import multiprocessing
import os
import socket
import sys
from types import SimpleNamespace

import pytest

from vornik.jobrig.plugins import logs
from vornik.jobrig.plugins.bases import BasePlugin
from vornik.log import ManagedFileHandler


@pytest.fixture
def runtime(synchro, tmp_path):
    dossier = tmp_path / "dossier"
    dossier.mkdir()
    return SimpleNamespace(plugins=[], synchro=synchro, directory=str(dossier),
                           dossier=SimpleNamespace(dossier_dir=str(dossier)),
                           args=argparse.Namespace(job_uid=None), archive=None)


@pytest.fixture
def handlers(monkeypatch, tmp_path):
    """A fresh shared task-log handler and a screen written to a file, as the plugins see them."""
    screen_file = open(tmp_path / "screen.txt", "a")
    screen = logging.StreamHandler(screen_file)
    screen.setFormatter(logging.Formatter("%(name)s|%(message)s"))
    h = SimpleNamespace(tasklog=ManagedFileHandler(), screen=screen)
    monkeypatch.setattr(logs, "managed_handlers", h)
    root = logging.getLogger()
    runner = logging.getLogger("vornik.jobrig")
    saved = (root.level, list(root.handlers), runner.propagate, list(runner.handlers))
    root.setLevel(logging.INFO)
    for old in list(root.handlers):
        root.removeHandler(old)
    yield h
    root.setLevel(saved[0])
    for extra in list(root.handlers):
        root.removeHandler(extra)
    for old in saved[1]:
        root.addHandler(old)
    runner.propagate = saved[2]
    runner.handlers[:] = saved[3]
    h.tasklog.close()
    screen_file.close()


def test_classes_and_stage_signatures():
    for cls in (logs.LogWarnings, logs.JobLogPlugin, logs.TaskLogPlugin, logs.LiveviewPlugin):
        assert issubclass(cls, BasePlugin) and cls.__module__ == "vornik.jobrig.plugins.logs"
    sig = lambda f: str(inspect.signature(f))  # noqa: E731
    assert sig(logs.LogWarnings.pre_job) == "(self)"
    for stage in ("pre_job", "pre_task", "post_task", "post_job"):
        assert sig(getattr(logs.JobLogPlugin, stage)) in ("(self, job)", "(self, task)")
    assert sig(logs.TaskLogPlugin.pre_task) == "(self, task)"
    assert sig(logs.LiveviewPlugin.pre_job) == "(self)"
    assert sig(logs.LiveviewPlugin.hijack_main) == "(self)"


def test_task_log_plugin_passes_its_arguments_to_the_base(runtime):
    runtime.plugins = [object()] * 2
    plugin = logs.TaskLogPlugin(runtime)
    assert plugin.tasklog_handler is None and plugin.index == 3 and plugin.runtime is runtime
    with pytest.raises(TypeError):
        logs.TaskLogPlugin()


def test_log_warnings_routes_warnings_into_the_log(monkeypatch):
    calls = []
    monkeypatch.setattr(logs, "warnings", SimpleNamespace(
        enable_deprecation_warnings=lambda: calls.append("deprecation"),
        enable_warnings_to_log=lambda: calls.append("to_log")))
    logs.LogWarnings(_rt()).pre_job()
    assert calls == ["deprecation", "to_log"]


def _rt():
    return SimpleNamespace(plugins=[], synchro=SimpleNamespace(dict=dict))


def child_stages(joblog_plugin, tasklog_plugin, task):
    run = logging.getLogger("vornik.jobrig.tasks")
    other = logging.getLogger("lab.script")
    run.info("child before pre_task")
    joblog_plugin.pre_task(task)
    run.info("child between the pre stages")
    other.info("child other between the pre stages")
    tasklog_plugin.pre_task(task)
    run.info("child runner")
    other.info("child other")
    joblog_plugin.post_task(task)
    tasklog_plugin.post_task(task)
    other.info("child after the post stages")
    for h in logging.getLogger().handlers + logging.getLogger("vornik.jobrig").handlers:
        h.flush()


def test_records_go_to_the_job_log_and_the_task_log(runtime, handlers, tmp_path):
    job = SimpleNamespace(name="nightly")
    task = SimpleNamespace(taskid="Task-1")
    jl, tl = logs.JobLogPlugin(runtime), logs.TaskLogPlugin(runtime)
    jl.pre_job(job)
    assert jl.joblog == os.path.join(runtime.directory, "JobLog.nightly")
    assert jl.tasklog_handler is handlers.tasklog and handlers.tasklog.logfile == jl.joblog
    logging.getLogger("vornik.jobrig.job").info("job runner")
    logging.getLogger("lab.job").info("job other")

    proc = multiprocessing.get_context("fork").Process(target=child_stages, args=(jl, tl, task))
    proc.start()
    proc.join()
    assert proc.exitcode == 0
    # The child's changes stayed in the child.
    assert handlers.tasklog.logfile == jl.joblog and tl.tasklog_handler is None
    assert logging.getLogger("vornik.jobrig").propagate is True

    jl.post_job(job)
    logging.getLogger("lab.job").info("after post_job")
    assert handlers.tasklog not in logging.getLogger().handlers

    def lines(name):
        with open(os.path.join(runtime.directory, name)) as f:
            return [line.split(": ", 3)[-1].rstrip("\n") for line in f]

    assert lines("JobLog.nightly") == [
        "job runner", "job other", "child before pre_task", "child between the pre stages",
        "child other between the pre stages", "child runner"]
    assert lines("TaskLog.Task-1") == ["child other"]
    screen = (tmp_path / "screen.txt").read_text().splitlines()
    assert screen == ["vornik.jobrig.tasks|child between the pre stages",
                      "vornik.jobrig.tasks|child runner"]


def child_post_stages(joblog_plugin, tasklog_plugin, task, framework_screen):
    # A root handler of the framework's own, beside the shared one.
    logging.getLogger().addHandler(logging.FileHandler(framework_screen))
    run = logging.getLogger("vornik.jobrig.plugins.bases")
    joblog_plugin.pre_task(task)
    if tasklog_plugin:
        tasklog_plugin.pre_task(task)
    joblog_plugin.post_task(task)
    run.info("runner between the post stages")
    if tasklog_plugin:
        tasklog_plugin.post_task(task)
    run.info("runner after the post stages")
    for h in logging.getLogger().handlers:
        h.flush()


LATE = ["runner between the post stages", "runner after the post stages"]


@pytest.mark.parametrize("with_task_log, joblog_lines, framework_lines", [
    # The task log stays free of runner records, and the job log was closed for the task at
    # its post stage; once the task log is detached they reach the framework's handlers.
    (True, [], LATE[1:]),
    # Without a task log the shared handler still writes the job log: the late lines land there.
    (False, LATE, LATE),
])
def test_runner_records_after_the_job_log_post_task_never_reach_the_task_log(
        runtime, handlers, tmp_path, with_task_log, joblog_lines, framework_lines):
    job, task = SimpleNamespace(name="nightly"), SimpleNamespace(taskid="Task-1")
    jl = logs.JobLogPlugin(runtime)
    tl = logs.TaskLogPlugin(runtime) if with_task_log else None
    jl.pre_job(job)
    framework_screen = tmp_path / "framework-screen.txt"
    proc = multiprocessing.get_context("fork").Process(target=child_post_stages,
                                                       args=(jl, tl, task, framework_screen))
    proc.start()
    proc.join()
    assert proc.exitcode == 0
    jl.post_job(job)

    def lines(name):
        path = os.path.join(runtime.directory, name)
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [line.split(": ", 3)[-1].rstrip("\n") for line in f]

    assert lines("TaskLog.Task-1") == []
    assert [line for line in lines("JobLog.nightly") if "post stages" in line] == joblog_lines
    screen = (tmp_path / "screen.txt").read_text().splitlines()
    assert "vornik.jobrig.plugins.bases|runner between the post stages" not in screen
    assert framework_screen.read_text().splitlines() == framework_lines


# ------------------------------------------------------------------------- LiveviewPlugin

OPTIONS = [
    ("liveview", "-liveview", "--liveview"),
    ("liveview_host", "-liveview_host", "--liveview-host"),
    ("liveview_port", "-liveview_port", "--liveview-port"),
    ("liveview_hostname", "-liveview_hostname", "--liveview-hostname"),
    ("liveview_displayed_url", "-liveview_displayed_url", "--liveview-displayed-url"),
    ("liveview_keepalive", "-liveview_keepalive", "--liveview-keepalive"),
    ("liveview_callback_url", "-liveview_callback_url", "--liveview-callback-url"),
    ("liveview_callback_token", "-liveview_callback_token", "--liveview-callback-token"),
]


@pytest.mark.parametrize("legacy", [True, False])
def test_liveview_options(legacy):
    parser = argparse.ArgumentParser()
    logs.LiveviewPlugin.configure_parser(parser, legacy)
    [group] = [g for g in parser._action_groups if g.title == "Liveview"]
    words = [a.option_strings for a in group._group_actions]
    assert words == [[o[1] if legacy else o[2]] for o in OPTIONS]
    assert [a.dest for a in group._group_actions] == [o[0] for o in OPTIONS]
    defaults = vars(parser.parse_args([]))
    assert defaults == {"liveview": False, "liveview_host": "localhost", "liveview_port": "",
                        "liveview_hostname": "", "liveview_displayed_url": "",
                        "liveview_keepalive": False, "liveview_callback_url": None,
                        "liveview_callback_token": None}
    helps = {a.dest: a.help for a in group._group_actions}
    assert helps["liveview"] == "Starts a liveview server in a separate process"
    assert helps["liveview_displayed_url"].startswith("Displayed url for liveview, for example, ")
    assert "<liveview_hostname>" in helps["liveview_displayed_url"]
    assert "<port>" in helps["liveview_displayed_url"]
    word = (lambda o: o[1] if legacy else o[2])
    parsed = parser.parse_args([word(OPTIONS[0]), word(OPTIONS[2]), "8080"])
    assert parsed.liveview is True and parsed.liveview_port == "8080"
    # The legacy form registers the legacy words only, and the other way round.
    with pytest.raises(SystemExit):
        parser.parse_args([OPTIONS[0][2] if legacy else OPTIONS[0][1]])


class Recorder:
    def __init__(self):
        self.calls = []

    def Popen(self, argv, env=None):
        self.calls.append(list(argv))
        self.env = env
        return SimpleNamespace(terminate=lambda: self.calls.append("terminate"))

    def register(self, fn):
        self.calls.append(("atexit", fn))


def liveview(runtime, monkeypatch, **options):
    parser = argparse.ArgumentParser()
    logs.LiveviewPlugin.configure_parser(parser, True)
    ns = parser.parse_args([])
    for k, v in options.items():
        setattr(ns, k, v)
    ns.job_uid = options.get("job_uid")
    runtime.args = ns
    rec = Recorder()
    monkeypatch.setattr(logs, "subprocess", rec)
    monkeypatch.setattr(logs, "atexit", rec)
    plugin = logs.LiveviewPlugin(runtime)
    return plugin, rec


HEAD = ["vornik", "logs", "view", "<dir>", "--liveview", "--host", "localhost"]


@pytest.mark.parametrize("options, tail", [
    ({}, ["-q"]),
    ({"liveview_port": "8123", "liveview_keepalive": True}, ["--port", "8123", "-q"]),
    ({"liveview_callback_url": "http://dash/cb", "liveview_callback_token": "t0k"},
     ["--callback-url", "http://dash/cb", "--no-browser", "-q"]),
    ({"liveview_hostname": "lab7", "liveview_displayed_url": "http://<liveview_hostname>:<port>/x",
      "job_uid": "nightly.1"},
     ["--hostname", "lab7", "--displayed-url", "http://<liveview_hostname>:<port>/x",
      "--job-uid", "nightly.1", "-q"]),
    ({"liveview_hostname": "", "liveview_displayed_url": "", "liveview_callback_url": "",
      "liveview_callback_token": "", "job_uid": ""}, ["-q"]),
])
def test_liveview_child_arguments(runtime, monkeypatch, options, tail):
    plugin, rec = liveview(runtime, monkeypatch, liveview=True, **options)
    plugin.pre_job()
    assert rec.calls == [[w.replace("<dir>", runtime.directory) for w in HEAD] + tail]
    plugin.post_job()
    keep = options.get("liveview_keepalive", False)
    assert rec.calls[1:] == ["terminate"] + ([("atexit", plugin.hijack_main)] if keep else [])
    # A token goes to the child in its own environment only, never on its command line.
    if options.get("liveview_callback_token"):
        assert rec.env == dict(os.environ, VORNIK_LIVEVIEW_CALLBACK_TOKEN="t0k")
        assert "VORNIK_LIVEVIEW_CALLBACK_TOKEN" not in os.environ
    else:
        assert rec.env is None


def test_liveview_keepalive_without_port_probes_a_free_one(runtime, monkeypatch):
    plugin, rec = liveview(runtime, monkeypatch, liveview=True, liveview_keepalive=True,
                           liveview_host="127.0.0.1")
    plugin.pre_job()
    port = runtime.args.liveview_port
    assert isinstance(port, str) and port.isdigit() and int(port) > 0
    argv = rec.calls[0]
    assert argv[-4:] == ["--port", port, "--reuse-port", "-q"]
    # The probe socket is closed: the port can be bound again.
    with socket.socket() as s:
        s.bind(("127.0.0.1", int(port)))


def test_liveview_free_port_search_on_a_host_that_cannot_be_bound_fails_the_stage(
        runtime, monkeypatch):
    # 192.0.2.1 is a documentation address: no interface of this machine holds it.
    plugin, rec = liveview(runtime, monkeypatch, liveview=True, liveview_keepalive=True,
                           liveview_host="192.0.2.1")
    with pytest.raises(OSError):
        plugin.pre_job()
    assert rec.calls == [] and runtime.args.liveview_port == ""


@pytest.mark.parametrize("port", ["8123", ""])
def test_liveview_child_and_hand_over_use_the_same_port(runtime, monkeypatch, tmp_path, port):
    plugin, rec = liveview(runtime, monkeypatch, liveview=True, liveview_keepalive=True,
                           liveview_host="127.0.0.1", liveview_port=port)
    plugin.pre_job()
    plugin.post_job()
    [child, terminate, (hook, fn)] = rec.calls
    assert (terminate, hook, fn) == ("terminate", "atexit", plugin.hijack_main)
    used = runtime.args.liveview_port
    assert used == port or (not port and used.isdigit())
    # The given port goes to the child alone; a probed one comes with port reuse.
    assert child[7:] == ["--port", used] + ([] if port else ["--reuse-port"]) + ["-q"]
    bindir, prog = fake_vornik(tmp_path)
    monkeypatch.setenv("PATH", str(bindir))
    runtime.archive = "/runs/a.zip"
    runtime.synchro = SimpleNamespace(shutdown=lambda: None)
    execs = []
    monkeypatch.setattr(logs, "os", SimpleNamespace(execv=lambda *a: execs.append(a)))
    plugin.hijack_main()
    assert execs == [(str(prog), ["vornik logs view", "logs", "view", "--archive", "/runs/a.zip",
                                  "--host", "127.0.0.1", "--port", used, "--no-browser",
                                  "--reuse-port"])]


@pytest.mark.parametrize("options", [{}, {"liveview_keepalive": True}])
def test_liveview_off_starts_nothing(runtime, monkeypatch, options):
    plugin, rec = liveview(runtime, monkeypatch, **options)
    plugin.pre_job()
    assert plugin.liveview_process is None and runtime.args.liveview_port == ""
    plugin.post_job()
    assert rec.calls == ([("atexit", plugin.hijack_main)] if options else [])


def test_liveview_child_that_cannot_start_fails_the_stage(runtime, monkeypatch):
    plugin, _ = liveview(runtime, monkeypatch, liveview=True)
    monkeypatch.setattr(logs, "subprocess", __import__("subprocess"))
    monkeypatch.setenv("PATH", str(runtime.directory))
    with pytest.raises(FileNotFoundError):
        plugin.pre_job()


def test_missing_liveview_arguments_fail_the_stage(runtime, monkeypatch):
    plugin, _ = liveview(runtime, monkeypatch)
    runtime.args = argparse.Namespace()
    with pytest.raises(AttributeError):
        plugin.pre_job()


def test_post_job_on_an_ended_child_is_no_error(runtime, monkeypatch):
    plugin, _ = liveview(runtime, monkeypatch)
    plugin.liveview_process = __import__("subprocess").Popen(["true"])
    plugin.liveview_process.wait()
    plugin.post_job()


def fake_vornik(tmp_path):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    prog = bindir / "vornik"
    prog.write_text("#!/bin/sh\nexit 0\n")
    prog.chmod(0o755)
    return bindir, prog


@pytest.mark.parametrize("port", ["", "8123"])
def test_hijack_main_replaces_the_process_with_the_viewer(runtime, monkeypatch, tmp_path, port):
    plugin, _ = liveview(runtime, monkeypatch, liveview_port=port, liveview_host="0.0.0.0")
    bindir, prog = fake_vornik(tmp_path)
    monkeypatch.setenv("PATH", str(bindir))
    runtime.archive = "/runs/archive/nightly.zip"
    calls = []
    # The shared manager's own exit hook never runs after the hand-over: it is stopped first.
    runtime.synchro = SimpleNamespace(shutdown=lambda: calls.append("shutdown"))
    monkeypatch.setattr(logs, "os", SimpleNamespace(execv=lambda *a: calls.append(a)))
    plugin.hijack_main()
    assert calls == ["shutdown", (str(prog), ["vornik logs view", "logs", "view", "--archive",
                                  "/runs/archive/nightly.zip", "--host", "0.0.0.0", "--port",
                                  port, "--no-browser", "--reuse-port"])]


@pytest.mark.parametrize("archive, path_has_vornik", [(None, True), ("/a.zip", False)])
def test_hijack_main_fails_without_program_or_archive(runtime, monkeypatch, tmp_path, archive,
                                                      path_has_vornik):
    plugin, _ = liveview(runtime, monkeypatch)
    bindir, _ = fake_vornik(tmp_path)
    monkeypatch.setenv("PATH", str(bindir) if path_has_vornik else str(tmp_path))
    runtime.archive = archive
    runtime.synchro = SimpleNamespace(shutdown=lambda: pytest.fail("stopped"))
    monkeypatch.setattr(logs, "os", SimpleNamespace(execv=lambda *a: pytest.fail("exec'd")))
    with pytest.raises(Exception, match="vornik|archive"):
        plugin.hijack_main()


def child_task_handler(joblog_plugin, task, out):
    joblog_plugin.pre_task(task)
    handler = joblog_plugin.task_handler
    logging.getLogger("vornik.jobrig.tasks").info("child runner")
    joblog_plugin.post_task(task)
    with open(out, "w") as f:
        f.write("%s %s %s" % (type(handler).__name__, handler.baseFilename,
                              getattr(handler, "made_in", None) == os.getpid()))


class RecordingTaskLogHandler(logs.TaskLogHandler):
    def __init__(self, path):
        self.made_in = os.getpid()
        super().__init__(path)


@pytest.mark.parametrize("replace", [False, True])
def test_each_task_gets_a_job_log_handler_of_the_class_bound_at_its_start(
        runtime, handlers, tmp_path, monkeypatch, replace):
    job, task = SimpleNamespace(name="nightly"), SimpleNamespace(taskid="Task-1")
    jl = logs.JobLogPlugin(runtime)
    jl.pre_job(job)
    if replace:  # after the job log is open, before the task starts
        monkeypatch.setattr(logs, "TaskLogHandler", RecordingTaskLogHandler)
    out = tmp_path / "child.txt"
    proc = multiprocessing.get_context("fork").Process(target=child_task_handler,
                                                       args=(jl, task, out))
    proc.start()
    proc.join()
    assert proc.exitcode == 0
    # A replacement is made in the task process.
    name = "RecordingTaskLogHandler" if replace else "TaskLogHandler"
    assert out.read_text() == "%s %s %s" % (name, jl.joblog, replace)

    # A task stage run in the job process itself makes its own handler each time.
    made = []
    for _ in range(2):
        jl.pre_task(task)
        made.append(jl.task_handler)
        logging.getLogger("vornik.jobrig.tasks").info("in process")
        jl.post_task(task)
    assert made[0] is not made[1]
    assert all(type(h) is (RecordingTaskLogHandler if replace else logs.TaskLogHandler)
               for h in made)
    jl.post_job(job)
    with open(jl.joblog) as f:
        lines = [line.split(": ", 3)[-1].rstrip("\n") for line in f]
    assert lines == ["child runner", "in process", "in process"]
