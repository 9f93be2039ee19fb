"""The default reporter: its options, its server and client, and every record it sends.

A recording client keeps each call with its keywords in the order they were given, so the key
order and presence rules of every record can be checked exactly.
"""
import argparse
import getpass
import inspect
import logging
import sys
from types import SimpleNamespace

import pytest

from vornik.jobrig.plugins.stages import PluginStage
from vornik.jobrig.reporter import vx
from vornik.results import Errored, Failed, Passed, Passx, Skipped
from vornik.results.context import TestableId

LOGGER = "vornik.jobrig.reporter.vx"


class RecordingClient:
    """Records every operation as (name, [(key, value), ...]); keywords only."""

    def __init__(self, section_result=None, fail=()):
        self.calls = []
        self.section_result = section_result
        self.fail = dict(fail)

    def __getattr__(self, op):
        if op.startswith("__"):
            raise AttributeError(op)

        def call(*args, **kwargs):
            assert not args, "%s got positional arguments" % op
            self.calls.append((op, list(kwargs.items())))
            if op in self.fail:
                raise self.fail[op]
            if op == "get_section":
                return {"result": self.section_result}
            return None
        return call

    def ops(self):
        return [op for op, _ in self.calls]

    def record(self, op):
        [kw] = [kw for name, kw in self.calls if name == op]
        return kw


class Config:
    def __init__(self, values=None):
        self.values = dict(values or {})
        self.asked = []

    def get(self, key, *default):
        self.asked.append((key,) + default)
        return self.values.get(key, default[0] if default else None)


@pytest.fixture
def config(monkeypatch):
    cfg = Config()
    monkeypatch.setattr(vx, "configuration", cfg)
    return cfg


@pytest.fixture
def tasklog(monkeypatch):
    handler = SimpleNamespace(logfile="/dossier/JobLog.myjob")
    monkeypatch.setattr(vx, "managed_handlers", SimpleNamespace(tasklog=handler))
    return handler


def run_args(**over):
    base = dict(image=None, release=None, branch=None, component=None, label=None, meta=None,
                source_id=None, no_xml_report=False, submitter="alice")
    base.update(over)
    return argparse.Namespace(**base)


def make_runtime(tmp_path, **args):
    return SimpleNamespace(
        args=run_args(**args), directory=str(tmp_path),
        env=SimpleNamespace(argv=SimpleNamespace(all="vornik run job myjob.py"),
                            host=SimpleNamespace(name="lab-host")),
        dossier=SimpleNamespace(archive_file="/archive/myjob.zip"),
        tasks=SimpleNamespace(count=3))


def test_module_constants_and_class_order():
    assert (vx.XML_CONFIG, vx.MAX_WAIT_TIME, vx.MAX_WAIT_TIME_DEFAULT_SECS, vx.REPORT_GIT_INFO) == (
        "report.xml", "interaction.max_wait_time", 3, "report.git_info")
    names = [n for n in vars(vx) if n.startswith("VX")]
    assert names == ["VXReporter", "VXPluginReporter", "VXPluginSectionReporter",
                     "VXPluginContext", "VXJobReporter"]
    assert vx.VXPluginContext.__bases__ == (object,)
    for cls in (vx.VXPluginReporter, vx.VXPluginSectionReporter, vx.VXJobReporter):
        assert issubclass(cls, vx.ContextReporter)
    assert issubclass(vx.VXReporter, vx.Reporter)
    assert str(inspect.signature(vx.VXPluginContext)) == (
        "(name, client, suppress=False, passx_on_fail=False, type_='PluginSection')")


# ---------------------------------------------------------------- reporter component

OPTIONS = [
    # legacy, current, dest, given words, parsed value
    ("-image", "--image", "image", ["img1"], "img1"),
    ("-release", "--release", "release", ["r1"], "r1"),
    ("-branch", "--branch", "branch", ["b1"], "b1"),
    ("-component", "--component", "component", ["c1"], "c1"),
    ("-label", "--label", "label", ["l1"], "l1"),
    ("-meta", "--meta", "meta", ["a=1", "{FORM} b=2"], ["a=1", "b=2"]),
    ("-source_id", "--source-id", "source_id", ["s1"], "s1"),
    ("-no_xml_report", "--no-xml-report", "no_xml_report", [], True),
]


@pytest.mark.parametrize("legacy", [True, False])
def test_options_in_both_forms(legacy):
    parser = argparse.ArgumentParser(prog="vornik")
    group = vx.VXReporter.configure_parser(parser, legacy)
    dests = [a.dest for a in group._group_actions]
    assert dests[-8:] == [o[2] for o in OPTIONS]
    words = []
    for old, new, dest, given, _ in OPTIONS:
        form = old if legacy else new
        words.append(form)
        for w in given:
            words.extend(w.replace("{FORM}", form).split())
    args = parser.parse_args(words)
    for _, _, dest, _, value in OPTIONS:
        assert getattr(args, dest) == value
    defaults = parser.parse_args([])
    assert [getattr(defaults, o[2]) for o in OPTIONS] == [None] * 7 + [False]
    other = [o[1] if legacy else o[0] for o in OPTIONS]
    for word in other:
        with pytest.raises(SystemExit):
            parser.parse_args([word, "x"] if word.lstrip("-") != "no_xml_report" else [word])
    helps = {a.dest: a for a in group._group_actions}
    assert helps["image"].help == "Specify the image under test"
    assert helps["no_xml_report"].help == "Disable generation of the XML Report"
    assert helps["meta"].help == (
        'Specify some meta information as a dict. Supports a JSON string, a base64 encoded '
        'string, a URL, a file path, or an individual ("=" separated) key=value pair. Can be '
        'used multiple times in one command.')
    assert helps["source_id"].help.startswith("CYNDER source - eg. ")
    assert all(helps[o[2]].metavar == "" for o in OPTIONS[:7])


def test_fields_from_keywords_and_run_arguments(tmp_path, config, monkeypatch):
    read = []
    monkeypatch.setattr(vx, "load_dict_from_cli", lambda texts: read.append(texts) or {"a": 1})
    runtime = make_runtime(tmp_path, image="arg-img", release="arg-rel", label="arg-label",
                           meta=["a=1", "b=2"], source_id="arg-src")
    rep = vx.VXReporter(runtime, image="kw-img", release="", branch="kw-br")
    assert (rep.runtime, rep.submitter) == (runtime, "alice")
    assert (rep.image, rep.release, rep.branch, rep.component, rep.label, rep.source_id) == (
        "kw-img", "arg-rel", "kw-br", None, "arg-label", "arg-src")
    assert rep.meta == {"a": 1} and read == [["a=1", "b=2"]]
    assert (rep.server, rep.client) == (None, None)
    assert rep.details() is None

    read.clear()
    rep = vx.VXReporter(runtime, meta={"given": True})
    assert rep.meta == {"given": True} and read == []
    rep = vx.VXReporter(make_runtime(tmp_path))
    assert rep.meta is None and read == []


@pytest.mark.parametrize("configured,no_xml,expected", [
    ({}, False, True),
    ({}, True, False),
    ({"report.xml": False}, False, False),
    ({"report.xml": True}, True, False),
])
def test_generate_xml_setting(tmp_path, config, configured, no_xml, expected):
    config.values.update(configured)
    rep = vx.VXReporter(make_runtime(tmp_path, no_xml_report=no_xml))
    assert bool(rep.generate_xml) is expected
    assert ("report.xml", True) in config.asked


@pytest.fixture
def fake_service(monkeypatch):
    events = []

    class Server:
        def __init__(self, **kw):
            events.append(("server", kw))
            self._socketpath = "/tmp/sock"

        def start_server(self):
            events.append(("start_server",))

        def stop_server(self):
            events.append(("stop_server",))

    class Client(RecordingClient):
        def __init__(self, **kw):
            super().__init__()
            events.append(("client", kw))

        def __getattr__(self, op):
            call = super().__getattr__(op)

            def logged(*a, **kw):
                events.append((op,))
                return call(*a, **kw)
            return logged

    monkeypatch.setattr(vx, "ReportServer", Server)
    monkeypatch.setattr(vx, "ReportClient", Client)
    monkeypatch.setattr(vx, "Explorer", lambda client: ("tree", client))
    return events


@pytest.mark.parametrize("xml,xml_error,tail", [
    (True, None, ["generate_report", "generate_xml", "disable_forked", "close", "stop_server"]),
    (False, None, ["generate_report", "disable_forked", "close", "stop_server"]),
    (True, ValueError("bad xml"),
     ["generate_report", "generate_xml", "disable_forked", "close", "stop_server"]),
])
def test_start_and_stop(tmp_path, config, fake_service, caplog, xml, xml_error, tail):
    rep = vx.VXReporter(make_runtime(tmp_path, no_xml_report=not xml))
    rep.start()
    assert fake_service == [("server", {"runtimedir": str(tmp_path)}), ("start_server",),
                            ("client", {"socketpath": "/tmp/sock"}), ("connect",),
                            ("enable_forked",)]
    assert rep.socketpath == "/tmp/sock"
    assert rep.details() == ("tree", rep.client)
    assert rep.details() is not rep.details()
    if xml_error:
        rep.client.fail["generate_xml"] = xml_error
    del fake_service[:]
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        rep.stop()
    assert [e[0] for e in fake_service] == tail
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    if xml_error:
        [rec] = errors
        assert rec.getMessage() == "Error when generating XML:" and rec.exc_info[1] is xml_error
    else:
        assert errors == []
    assert rep.server is not None and rep.client is not None


def test_stop_lets_interrupts_of_xml_generation_through(tmp_path, config, fake_service):
    rep = vx.VXReporter(make_runtime(tmp_path))
    rep.start()
    rep.client.fail["generate_xml"] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        rep.stop()
    assert "close" not in [e[0] for e in fake_service]


def test_contexts_made_by_the_component(tmp_path, config):
    rep = vx.VXReporter(make_runtime(tmp_path))
    plugin, obj = object(), object()
    ctx = rep.plugin(plugin, obj)
    assert type(ctx) is vx.VXPluginReporter
    assert (ctx.parent, ctx.plugin, ctx.obj, ctx.started) == (rep, plugin, obj, False)
    job_ctx = rep.child()
    assert type(job_ctx) is vx.VXJobReporter and job_ctx.parent is rep
    assert job_ctx.child() is None


# ---------------------------------------------------------------- job context

FIXED_START_KEYS = ["job_type", "name", "id", "suite_name", "cli", "jobfile", "jobfile_hash",
                    "vornikpath", "vornikversion", "host", "submitter", "user", "archivefile"]


def make_job(tmp_path, **over):
    job = SimpleNamespace(job_type="jobrig", name="myjob", uid="myjob.20261219", suite_name=None,
                          file=str(tmp_path / "myjob.py"), testbed_file=None, testbed=None)
    for k, v in over.items():
        setattr(job, k, v)
    return job


@pytest.fixture
def job_env(tmp_path, config, monkeypatch):
    calls = []
    monkeypatch.setattr(vx, "source_hash", lambda path: calls.append(("hash", path)) or "H1")
    monkeypatch.setattr(vx, "get_git_info",
                        lambda path, h: calls.append(("git", path, h)) or {"commit": "abc"})
    monkeypatch.setattr(vx, "get_request_id", lambda: ("req-7", "backend-x"))
    monkeypatch.setattr(vx, "get_suite_id",
                        lambda **kw: calls.append(("suite", sorted(kw))) or "suite-9")
    runtime = make_runtime(tmp_path)
    rep = vx.VXReporter(runtime)
    rep.client = RecordingClient()
    return SimpleNamespace(rep=rep, runtime=runtime, calls=calls, client=rep.client)


@pytest.mark.parametrize("fields,job_over,git,start_extra,stop_extra", [
    ({}, {}, {"commit": "abc"}, ["xref"], []),
    ({"meta": {}, "label": ""}, {}, None, [], []),
    ({"image": "i", "release": "r", "branch": "b", "component": "c", "label": "l",
      "meta": {"k": 1}, "source_id": "s"},
     {"testbed_file": "tb.yaml", "testbed": SimpleNamespace(name="lab")}, {"commit": "abc"},
     ["testbed", "image", "release", "branch", "component", "label", "meta", "source_id", "xref"],
     ["image", "release", "branch", "component", "label", "meta", "testbed"]),
    ({}, {"testbed": SimpleNamespace(name="from-source")}, {"commit": "abc"}, ["xref"],
     ["testbed"]),
    ({}, {"testbed": SimpleNamespace(name="")}, {"commit": "abc"}, ["xref"], []),
])
def test_suite_records(tmp_path, job_env, monkeypatch, fields, job_over, git, start_extra,
                       stop_extra):
    monkeypatch.setattr(vx, "get_git_info", lambda path, h: git)
    for k, v in fields.items():
        setattr(job_env.rep, k, v)
    job = make_job(tmp_path, **job_over)
    ctx = job_env.rep.child()
    ctx.start(job)
    assert ctx.job is job
    start = dict(job_env.client.record("start_testsuite"))
    assert list(start) == FIXED_START_KEYS + start_extra
    assert start["suite_name"] == "myjob" and start["id"] == "myjob.20261219"
    assert start["jobfile_hash"] == "H1" == job.file_hash
    assert start["vornikpath"] == sys.prefix and start["vornikversion"] == vx.vornik_version
    assert (start["cli"], start["host"], start["submitter"], start["user"],
            start["archivefile"]) == ("vornik run job myjob.py", "lab-host", "alice",
                                      getpass.getuser(), "/archive/myjob.zip")
    for k in ("image", "release", "branch", "component", "label", "meta"):
        assert getattr(job, k) == getattr(job_env.rep, k)

    ctx.stop()
    assert job_env.client.ops() == ["start_testsuite", "add_testsuite_extra",
                                    "add_testsuite_extra", "stop_testsuite"]
    extras = [kw for op, kw in job_env.client.calls if op == "add_testsuite_extra"]
    assert extras == [[("request_id", "req-7"), ("backend", "backend-x")],
                      [("suite_id", "suite-9")]]
    stop = dict(job_env.client.record("stop_testsuite"))
    assert list(stop) == ["name", "num_tasks"] + stop_extra
    assert stop["num_tasks"] == 3
    if "testbed" in stop_extra:
        assert stop["testbed"] == job.testbed.name
    assert ctx.job is None


@pytest.mark.parametrize("no_archive,want", [(False, "/archive/myjob.zip"), (True, None)])
def test_suite_record_names_no_archive_that_is_never_made(tmp_path, job_env, no_archive, want):
    job_env.runtime.dossier.no_archive = no_archive
    ctx = job_env.rep.child()
    ctx.start(make_job(tmp_path))
    start = dict(job_env.client.record("start_testsuite"))
    assert "archivefile" in start and start["archivefile"] == want


def test_suite_name_and_values_changed_by_the_job(tmp_path, job_env):
    ctx = job_env.rep.child()
    job = make_job(tmp_path, suite_name="nightly")
    ctx.start(job)
    assert dict(job_env.client.record("start_testsuite"))["suite_name"] == "nightly"
    job.label = "set-by-job"
    ctx.stop()
    assert dict(job_env.client.record("stop_testsuite"))["label"] == "set-by-job"


def test_git_info_switched_off(tmp_path, job_env, config):
    config.values["report.git_info"] = False
    ctx = job_env.rep.child()
    ctx.start(make_job(tmp_path))
    assert "xref" not in dict(job_env.client.record("start_testsuite"))
    assert not [c for c in job_env.calls if c[0] == "git"]
    assert ("report.git_info", True) in config.asked


def test_request_id_none_still_sent(tmp_path, job_env, monkeypatch):
    monkeypatch.setattr(vx, "get_request_id", lambda: (None, None))
    ctx = job_env.rep.child()
    ctx.start(make_job(tmp_path))
    ctx.stop()
    extras = [kw for op, kw in job_env.client.calls if op == "add_testsuite_extra"]
    assert extras[0] == [("request_id", None), ("backend", None)]
    assert ("suite", ["jobfile", "runtime"]) in job_env.calls


@pytest.mark.parametrize("exc", [RuntimeError("server gone"), KeyboardInterrupt()])
def test_stop_testsuite_failure_stops_open_contexts(tmp_path, job_env, caplog, exc):
    ctx = job_env.rep.child()
    ctx.start(make_job(tmp_path))
    job_env.client.fail["stop_testsuite"] = exc
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        ctx.stop()
    assert job_env.client.ops()[-2:] == ["stop_testsuite", "stop_open_contexts"]
    [rec] = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert rec.getMessage() == "Problem stopping testsuite... Stopping all contexts."
    assert rec.exc_info[1] is exc
    assert ctx.job is None


def test_bad_request_id_fails_before_the_stop_record(tmp_path, job_env, monkeypatch):
    monkeypatch.setattr(vx, "get_request_id", lambda: ("a", "b", "c"))
    ctx = job_env.rep.child()
    job = make_job(tmp_path)
    ctx.start(job)
    with pytest.raises(ValueError):
        ctx.stop()
    assert "stop_testsuite" not in job_env.client.ops() and ctx.job is job


# ---------------------------------------------------------------- plugin context

class Plugin:
    def __init__(self, errors=None, logfile=None, ctype="PreJobPlugin"):
        self.uid = TestableId("%s-3" % ctype)
        self.name = "SamplePlugin"
        self.context_type = ctype
        self._errors = errors
        if logfile is not None:
            self.logfile = logfile

    def get_errors(self):
        return self._errors


def plugin_ctx(client, plugin, obj):
    return vx.VXPluginReporter(parent=SimpleNamespace(client=client), plugin=plugin, obj=obj)


TASK = SimpleNamespace(taskid="Task-1", uid=TestableId("Task-1"))
JOB = SimpleNamespace(uid="myjob.20261219")


@pytest.mark.parametrize("obj,plugin_logfile,errors,start_keys,stop_record", [
    (JOB, None, None, ["id", "name", "type", "job_id", "logfile"], []),
    (TASK, None, None, ["id", "name", "type", "task_id", "job_id", "logfile"], []),
    (SimpleNamespace(), "", None, ["id", "name", "type", "logfile"], []),
    (JOB, "clean.log", "{'pre_job': 'boom'}", ["id", "name", "type", "job_id", "logfile"],
     ["logfile", "result"]),
    (TASK, None, "{'1-pre_task': 'tb'}", ["id", "name", "type", "task_id", "job_id", "logfile"],
     ["result"]),
])
def test_plugin_records(config, tasklog, obj, plugin_logfile, errors, start_keys, stop_record):
    client = RecordingClient()
    plugin = Plugin(errors=errors, logfile=plugin_logfile)
    ctx = plugin_ctx(client, plugin, obj)
    ctx.start()
    assert ctx.started is True
    start = dict(client.record("start_plugin"))
    assert list(start) == start_keys
    assert start["id"] == "PreJobPlugin-3" and isinstance(start["id"], str)
    assert (start["name"], start["type"]) == ("SamplePlugin", "PreJobPlugin")
    assert start["logfile"] == (plugin_logfile or "/dossier/JobLog.myjob")
    if "job_id" in start:
        assert start["job_id"] is obj.uid
    if "task_id" in start:
        assert start["task_id"] == "Task-1"
    ctx.stop()
    assert ctx.started is False
    stop = dict(client.record("stop_plugin"))
    assert list(stop) == stop_record
    if "result" in stop:
        assert stop["result"] == Errored
        assert stop["result"] is not Errored
        assert (stop["result"].reason, stop["result"].data) == ("Caught error in Plugin", errors)
    if "logfile" in stop:
        assert stop["logfile"] == plugin_logfile


def test_plugin_context_without_client(config, tasklog):
    ctx = plugin_ctx(None, Plugin(errors="{'pre_job': 'x'}"), JOB)
    ctx.start()
    assert ctx.started is True
    ctx.stop()
    assert ctx.started is False


def test_plugin_context_requires_plugin_and_obj(config):
    with pytest.raises(TypeError, match="obj"):
        vx.VXPluginReporter(parent=None, plugin=Plugin())


@pytest.mark.parametrize("configured,expected", [({}, None), (
    {"reporter.plugin.passx_on_fail": True}, True)])
def test_passx_setting_read_at_construction(config, configured, expected):
    config.values.update(configured)
    ctx = plugin_ctx(RecordingClient(), Plugin(), JOB)
    assert ctx.passx_on_fail is expected
    assert ("reporter.plugin.passx_on_fail",) in config.asked
    config.values["reporter.plugin.passx_on_fail"] = "changed"
    assert ctx.report("s").passx_on_fail is expected


def test_report_makes_with_block_sections(config, tasklog):
    client = RecordingClient()
    ctx = plugin_ctx(client, Plugin(), JOB)
    section = ctx.report("clean-device", "dropped", 42, suppress=True, type_="CleanSection")
    assert type(section) is vx.VXPluginContext
    assert (section.name, section.client, section.suppress, section.type, section.result,
            section.passx_on_fail) == ("clean-device", client, True, "CleanSection", None, None)
    assert client.calls == [] and ctx.started is False
    for dup in ("client", "passx_on_fail"):
        with pytest.raises(TypeError, match=dup):
            ctx.report("s", **{dup: 1})


def test_report_func_delegates(monkeypatch):
    seen = []
    monkeypatch.setattr(vx, "report_func", lambda *a, **kw: seen.append((a, kw)) or "deco")
    assert vx.VXPluginReporter.report_func("sec") == "deco"
    assert vx.VXPluginReporter.report_func("sec", True, "T") == "deco"
    assert seen == [(("sec", None, None), {}), (("sec", True, "T"), {})]


# ---------------------------------------------------------------- plugin section context

class Section:
    def __init__(self, uid="sec-1", **attrs):
        self.uid = TestableId(uid)
        self.source = SimpleNamespace(name="/scripts/clean.py", location=12)
        for k, v in attrs.items():
            setattr(self, k, v)


@pytest.mark.parametrize("attrs,start_keys,stop_keys", [
    ({}, ["id", "xref", "type"], ["id"]),
    ({"name": "", "description": None, "result": None}, ["id", "xref", "type"],
     ["id", "result"]),
    ({"name": "setup", "description": 7, "logfile": "/s.log", "result": Failed},
     ["id", "xref", "type", "name", "description", "logfile"],
     ["id", "result", "name", "description"]),
])
def test_section_records(attrs, start_keys, stop_keys):
    client = RecordingClient()
    parent = plugin_ctx(client, Plugin(), JOB)
    section = Section(**attrs)
    rep = parent.child(section)
    assert type(rep) is vx.VXPluginSectionReporter and rep.parent is parent
    rep.start()
    start = dict(client.record("start_section"))
    assert list(start) == start_keys
    assert start["id"] == "sec-1" and start["type"] == "Section"
    assert list(start["xref"].items()) == [("file", "/scripts/clean.py"), ("line", 12)]
    if "description" in start:
        assert start["description"] == "7"
    rep.stop(ValueError, ValueError("x"), None)
    stop = dict(client.record("stop_section"))
    assert list(stop) == stop_keys
    if "result" in stop:
        assert stop["result"] is attrs["result"]


def test_nested_sections_report_the_nearest_logfile():
    client = RecordingClient()
    top = plugin_ctx(client, Plugin(), JOB)
    outer = top.child(Section("outer", logfile="/outer.log"))
    outer.start()
    inner = outer.child(Section("inner"))
    inner.start()
    innermost = inner.child(Section("innermost", logfile="/own.log"))
    innermost.start()
    starts = [dict(kw) for op, kw in client.calls if op == "start_section"]
    assert [s.get("logfile") for s in starts] == ["/outer.log", "/outer.log", "/own.log"]
    assert inner.parent is outer and "logfile" not in vars(inner)


# ---------------------------------------------------------------- with-block section

def section_run(client, body, passx=False, suppress=False):
    section = vx.VXPluginContext("sec", client, suppress=suppress, passx_on_fail=passx)
    with section as entered:
        assert entered is section
        body(section)
    return section


def raise_value_error(s):
    raise ValueError("disk full")


def fail_then_raise(s):
    s.failed("first")
    raise KeyError("k")


class Silent(Exception):
    def __str__(self):
        return ""


def raise_silent(s):
    raise Silent()


@pytest.mark.parametrize("body,passx,held,expected,reason,asks", [
    (lambda s: None, False, None, Passed, None, True),
    (lambda s: None, True, None, Passed, None, True),
    (lambda s: None, False, Failed, None, None, True),  # the server's own result stands
    (lambda s: None, True, Failed, None, None, True),
    (lambda s: s.failed("why"), False, None, Failed, "why", False),
    (lambda s: s.failed("why"), True, None, Passx, None, False),
    (lambda s: s.errored("e"), True, None, Passx, None, False),
    (lambda s: s.skipped("later"), True, None, Skipped, "later", False),
    (lambda s: (s.failed("a"), s.skipped("b")), False, None, Skipped, "b", False),
    (raise_value_error, False, None, Errored, "ValueError: disk full", False),
    (raise_value_error, True, None, Passx, None, False),
    (fail_then_raise, False, None, Errored, "KeyError: 'k'", False),
    (raise_silent, False, None, Errored, "Silent: ", False),
])
def test_with_block_result_rule(tasklog, body, passx, held, expected, reason, asks):
    client = RecordingClient(section_result=held)
    section = section_run(client, body, passx=passx, suppress=True)
    assert client.calls[0] == ("start_section", [("id", "sec"), ("type", "PluginSection"),
                                                 ("logfile", "/dossier/JobLog.myjob")])
    assert client.ops()[1:] == (["get_section"] if asks else []) + ["stop_section"]
    stop = client.calls[-1][1]
    if expected is None:
        assert stop == [] and section.result is None
    else:
        [(key, value)] = stop
        assert key == "result" and value == expected and section.result is value
        assert value.reason == reason


def test_with_block_passes_exceptions_on_unless_suppressed(tasklog):
    client = RecordingClient()
    err = ValueError("x")

    def raiser(s):
        raise err

    with pytest.raises(ValueError) as info:
        section_run(client, raiser)
    assert info.value is err
    assert client.ops() == ["start_section", "stop_section"]
    assert section_run(RecordingClient(), raiser, suppress=True).result == Errored


@pytest.mark.parametrize("data,sent", [
    (None, None), ([1, 2], {"value": [1, 2]}), ({"k": 1}, {"k": 1}), ("t", {"value": "t"}),
])
@pytest.mark.parametrize("op,result", [("failed", Failed), ("errored", Errored),
                                       ("skipped", Skipped)])
def test_result_data_wrapping(tasklog, op, result, data, sent):
    client = RecordingClient()
    section = section_run(client, lambda s: getattr(s, op)("reason", data))
    [(_, value)] = client.calls[-1][1]
    assert value == result and value.reason == "reason" and value.data == sent
    if isinstance(data, dict):
        assert value.data is data
    assert section.result is value


def test_start_record_uses_task_log_even_with_plugin_logfile(config, tasklog):
    client = RecordingClient()
    ctx = plugin_ctx(client, Plugin(logfile="/clean.log"), TASK)
    tasklog.logfile = "/dossier/TaskLog.Task-1"
    with ctx.report("step"):
        pass
    assert dict(client.calls[0][1])["logfile"] == "/dossier/TaskLog.Task-1"


def test_plugin_stage_reporter_through_plugin_base(tmp_path, config, tasklog):
    """The plugin base and the plugin context together: a failing stage leaves an Errored record."""
    from vornik.jobrig.plugins.bases import BasePlugin

    class Broken(BasePlugin):
        def pre_job(self, job):
            raise RuntimeError("no testbed")

    runtime = SimpleNamespace(plugins=[], synchro=SimpleNamespace(dict=dict))
    plugin = Broken(runtime)
    client = RecordingClient()
    ctx = plugin_ctx(client, plugin, JOB)
    plugin.run(JOB, PluginStage.pre_job, ctx)
    assert client.ops() == ["start_plugin", "stop_plugin"]
    assert dict(client.record("start_plugin"))["id"] == "PreJobPlugin-1"
    [(key, result)] = client.record("stop_plugin")
    assert key == "result" and result == Errored and "no testbed" in result.data
    assert result.data == plugin.get_errors()


def test_report_func_section_under_a_plugin_context(config, tasklog):
    from vornik.jobrig.reporter import report_func
    client = RecordingClient()

    class Sample:
        @report_func("check_links")
        def stage(self, job, reporter):
            """Checks the links."""
            return "done"

    ctx = plugin_ctx(client, Plugin(), JOB)
    assert Sample().stage(JOB, ctx) == "done"
    start = dict(client.record("start_section"))
    assert start["id"] == "check_links" and start["name"] == "check_links"
    assert start["xref"] == {"file": __file__,
                             "line": Sample.stage.__wrapped__.__code__.co_firstlineno}
    assert start["description"] == "Checks the links."
    assert dict(client.record("stop_section"))["result"] == Passed
    assert "start_plugin" not in client.ops()
