"""The testbed plugin: loading the testbed onto the job record, its static copy, the drawing."""
import http.server
import inspect
import logging
import os
import subprocess
import sys
import textwrap
import threading
from types import SimpleNamespace

import pytest
import yaml

from vornik.jobrig.plugins import testbed as tbmod
from vornik.jobrig.plugins.bases import BasePlugin
from vornik.jobrig.plugins.testbed import TestbedPlugin
from vornik.utils.parser import ArgumentParser

LOGGER = "vornik.jobrig.plugins.testbed"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))))
TESTBED = "testbed:\n  name: lab\ndevices:\n  r1: {os: iosxe}\n"


@pytest.fixture
def dossier(tmp_path):
    path = tmp_path / "dossier"
    path.mkdir()
    return path


def make(synchro, dossier, value):
    runtime = SimpleNamespace(plugins=[], synchro=synchro, directory=str(dossier),
                              args=SimpleNamespace(testbed_file=value),
                              job=SimpleNamespace(testbed=None, testbed_file=None))
    return TestbedPlugin(runtime), runtime


class RecordingLoader:
    """Stands in for the topology loader module, recording its calls."""

    def __init__(self, raw=None, fail=None):
        self.calls = []
        self.raw = raw if raw is not None else {"devices": {"x": {}}}
        self.fail = fail

    def load(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.fail:
            raise self.fail
        return SimpleNamespace(name="t", raw_config=self.raw)


def test_module_names_and_signatures():
    assert tbmod.logger.name == LOGGER
    from vornik.topology import loader
    assert tbmod.loader is loader
    assert tbmod.grapher_available is False  # no grapher installed here
    assert not hasattr(tbmod, "TopologyGrapher")
    assert issubclass(TestbedPlugin, BasePlugin)
    assert TestbedPlugin.__module__ == LOGGER
    assert str(inspect.signature(TestbedPlugin.pre_job)) == "(self, job)"
    assert str(inspect.signature(TestbedPlugin.post_job)) == "(self, job)"
    assert str(inspect.signature(TestbedPlugin.configure_parser)) == "(parser, legacy_cli=True)"


@pytest.mark.parametrize("legacy, words, absent", [
    (True, ["-testbed_file"], ["-t", "--testbed-file"]),
    (False, ["-t", "--testbed-file"], ["-testbed_file"]),
])
def test_configure_parser(legacy, words, absent):
    parser = ArgumentParser()
    group = TestbedPlugin.configure_parser(parser, legacy_cli=legacy)
    assert group.title == "Testbed"
    (action,) = group._group_actions
    assert action.option_strings == words
    assert (action.dest, action.metavar, action.help, action.default) == (
        "testbed_file", "", "Specify testbed file location", None)
    for word in words:
        assert parser.parse_args([word, "tb.yaml"]).testbed_file == "tb.yaml"
    assert parser.parse_args([]).testbed_file is None
    registered = set(parser._option_string_actions)
    assert not registered & set(absent)


@pytest.mark.parametrize("value", [None, ""])
def test_no_testbed(synchro, dossier, value, caplog, monkeypatch):
    rec = RecordingLoader()
    monkeypatch.setattr(tbmod, "loader", rec)
    plugin, runtime = make(synchro, dossier, value)
    runtime.job.testbed = "stale"
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        plugin.pre_job(runtime.job)
    assert runtime.job.testbed is None and runtime.job.testbed_file is None
    assert "Verifying testbed file..." not in caplog.text
    assert rec.calls == [] and os.listdir(dossier) == []


@pytest.mark.parametrize("value, source", [
    ("source:mod:make a b", "mod:make a b"),
    ("source:mod:make source:x", "mod:make x"),
])
def test_loader_source(synchro, dossier, caplog, monkeypatch, value, source):
    rec = RecordingLoader()
    monkeypatch.setattr(tbmod, "loader", rec)
    plugin, runtime = make(synchro, dossier, value)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        plugin.pre_job(runtime.job)
    assert rec.calls == [((), {"source": source})]
    assert runtime.job.testbed.name == "t" and runtime.job.testbed_file is None
    assert os.listdir(dossier) == []
    msgs = [r.getMessage() for r in caplog.records]
    assert msgs == ["Verifying testbed file...", "Using testbed loader '%s'." % source]


def test_loader_source_through_the_real_loader(synchro, dossier, tmp_path, monkeypatch):
    (tmp_path / "tb_plugin_src.py").write_text(
        "def make(name):\n    return {'testbed': {'name': name}, 'devices': {'r9': {}}}\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    plugin, runtime = make(synchro, dossier, "source:tb_plugin_src:make srcbed")
    plugin.pre_job(runtime.job)
    assert runtime.job.testbed.name == "srcbed" and list(runtime.job.testbed.devices) == ["r9"]
    sys.modules.pop("tb_plugin_src", None)


def test_local_file_is_copied_byte_for_byte_and_loaded(synchro, dossier, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "lab.yaml").write_text("# comment kept\n" + TESTBED)
    (dossier / "testbed.static.yaml").write_text("older copy")
    plugin, runtime = make(synchro, dossier, "lab.yaml")
    plugin.pre_job(runtime.job)
    assert (dossier / "testbed.static.yaml").read_text() == "# comment kept\n" + TESTBED
    assert runtime.job.testbed_file == "lab.yaml"  # as typed, not made absolute
    assert runtime.job.testbed.name == "lab" and list(runtime.job.testbed.devices) == ["r1"]


def test_loader_gets_the_path_itself(synchro, dossier, tmp_path, monkeypatch):
    rec = RecordingLoader()
    monkeypatch.setattr(tbmod, "loader", rec)
    path = tmp_path / "lab.yaml"
    path.write_text(TESTBED)
    plugin, runtime = make(synchro, dossier, str(path))
    plugin.pre_job(runtime.job)
    assert rec.calls == [((str(path),), {})]
    assert (dossier / "testbed.static.yaml").read_text() == TESTBED  # not a re-dump


@pytest.mark.parametrize("name", ["absent.yaml", "HTTP_absent.yaml"])
def test_missing_local_file(synchro, dossier, tmp_path, monkeypatch, name):
    rec = RecordingLoader()
    monkeypatch.setattr(tbmod, "loader", rec)
    value = str(tmp_path / name)
    plugin, runtime = make(synchro, dossier, value)
    with pytest.raises(FileNotFoundError) as info:
        plugin.pre_job(runtime.job)
    assert str(info.value) == "the provided testbed file %s does not exist" % value
    assert rec.calls == [] and os.listdir(dossier) == []
    assert runtime.job.testbed is None and runtime.job.testbed_file is None


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads every file")
def test_unreadable_local_file(synchro, dossier, tmp_path):
    path = tmp_path / "secret.yaml"
    path.write_text(TESTBED)
    path.chmod(0)
    plugin, runtime = make(synchro, dossier, str(path))
    with pytest.raises(PermissionError, match="the provided testbed file .* is not readable"):
        plugin.pre_job(runtime.job)


def test_unreadable_check_uses_access(synchro, dossier, tmp_path, monkeypatch):
    # Root reads every file, so the readability test is shown through the access check itself.
    path = tmp_path / "secret.yaml"
    path.write_text(TESTBED)
    monkeypatch.setattr(os, "access", lambda p, mode: False)
    plugin, runtime = make(synchro, dossier, str(path))
    with pytest.raises(PermissionError) as info:
        plugin.pre_job(runtime.job)
    assert str(info.value) == "the provided testbed file %s is not readable" % path
    assert os.listdir(dossier) == []


def test_directory_passes_the_checks_and_fails_at_the_copy(synchro, dossier, tmp_path):
    plugin, runtime = make(synchro, dossier, str(tmp_path))
    with pytest.raises(OSError):
        plugin.pre_job(runtime.job)
    assert runtime.job.testbed is None


def test_failing_load_keeps_the_copy(synchro, dossier, tmp_path, monkeypatch):
    monkeypatch.setattr(tbmod, "loader", RecordingLoader(fail=ValueError("bad testbed")))
    path = tmp_path / "lab.yaml"
    path.write_text(TESTBED)
    plugin, runtime = make(synchro, dossier, str(path))
    with pytest.raises(ValueError, match="bad testbed"):
        plugin.pre_job(runtime.job)
    assert (dossier / "testbed.static.yaml").read_text() == TESTBED
    assert runtime.job.testbed is None and runtime.job.testbed_file is None


@pytest.fixture
def web(tmp_path):
    served = tmp_path / "served"
    served.mkdir()
    handler = lambda *a, **k: http.server.SimpleHTTPRequestHandler(*a, directory=str(served), **k)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.RequestHandlerClass.log_message = lambda *a: None
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield served, "http://127.0.0.1:%d" % server.server_address[1]
    server.shutdown()
    server.server_close()


def test_web_address_writes_raw_config(synchro, dossier, web):
    served, base = web
    (served / "remote.yaml").write_text("# not kept\n" + TESTBED)
    plugin, runtime = make(synchro, dossier, base + "/remote.yaml")
    plugin.pre_job(runtime.job)
    assert runtime.job.testbed.name == "lab"
    assert runtime.job.testbed_file == base + "/remote.yaml"
    assert yaml.safe_load((dossier / "testbed.static.yaml").read_text()) == yaml.safe_load(TESTBED)
    assert "not kept" not in (dossier / "testbed.static.yaml").read_text()


def test_web_address_keeps_an_existing_copy(synchro, dossier, monkeypatch):
    rec = RecordingLoader()
    monkeypatch.setattr(tbmod, "loader", rec)
    (dossier / "testbed.static.yaml").write_text("earlier")
    plugin, runtime = make(synchro, dossier, "https://example.invalid/tb.yaml")
    plugin.pre_job(runtime.job)
    assert rec.calls == [(("https://example.invalid/tb.yaml",), {})]
    assert (dossier / "testbed.static.yaml").read_text() == "earlier"


def test_http_named_local_file_is_not_checked(synchro, dossier, tmp_path, monkeypatch):
    rec = RecordingLoader(raw={"a": 1})
    monkeypatch.setattr(tbmod, "loader", rec)
    plugin, runtime = make(synchro, dossier, "httpbed.yaml")  # does not exist: not tested
    plugin.pre_job(runtime.job)
    assert rec.calls == [(("httpbed.yaml",), {})]
    assert yaml.safe_load((dossier / "testbed.static.yaml").read_text()) == {"a": 1}


class FakeGrapher:
    calls = []
    fail = False

    def __init__(self, *args, **kwargs):
        FakeGrapher.calls.append(("init", args, kwargs))

    def topo_grapher(self, *args):
        FakeGrapher.calls.append(("draw", args))
        if FakeGrapher.fail:
            raise RuntimeError("cannot draw")


@pytest.fixture
def grapher(monkeypatch):
    FakeGrapher.calls = []
    FakeGrapher.fail = False
    monkeypatch.setattr(tbmod, "grapher_available", True)
    monkeypatch.setattr(tbmod, "TopologyGrapher", FakeGrapher, raising=False)
    return FakeGrapher


def test_post_job_draws_the_current_testbed(synchro, dossier, grapher):
    plugin, runtime = make(synchro, dossier, None)
    runtime.job.testbed = SimpleNamespace(name="actual")
    plugin.post_job(runtime.job)
    assert grapher.calls == [
        ("init", (runtime.job.testbed,), {"save_dir": str(dossier), "clean_dot": True,
                                          "file_format": "pdf"}),
        ("draw", ())]


def test_post_job_without_testbed_draws_nothing(synchro, dossier, grapher):
    plugin, runtime = make(synchro, dossier, None)
    plugin.post_job(runtime.job)
    assert grapher.calls == []


def test_post_job_grapher_failure_is_a_warning(synchro, dossier, grapher, caplog):
    grapher.fail = True
    plugin, runtime = make(synchro, dossier, None)
    runtime.job.testbed = SimpleNamespace(name="actual")
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        plugin.post_job(runtime.job)
    (record,) = caplog.records
    assert record.levelno == logging.WARNING and record.exc_info is None
    assert record.getMessage() == ("The grapher has failed, if any files are created, they are "
                                   "corrupted")


def test_post_job_without_grapher_is_silent(synchro, dossier, caplog):
    plugin, runtime = make(synchro, dossier, None)
    runtime.job.testbed = SimpleNamespace(name="actual")
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        plugin.post_job(runtime.job)
    assert caplog.records == []


GRAPHER_PROBE = textwrap.dedent("""\
    import sys, types
    mode = sys.argv[1]
    if mode == "present":
        mod = types.ModuleType("plotvane")
        class TopologyGrapher:
            pass
        mod.TopologyGrapher = TopologyGrapher
        sys.modules["plotvane"] = mod
    elif mode == "without-the-class":
        sys.modules["plotvane"] = types.ModuleType("plotvane")
    elif mode == "broken":
        mod = types.ModuleType("plotvane")
        def __getattr__(name):
            raise RuntimeError("broken grapher")
        mod.__getattr__ = __getattr__
        sys.modules["plotvane"] = mod
    try:
        from vornik.jobrig.plugins import testbed
    except Exception as e:
        print("import failed:", repr(e))
    else:
        print(testbed.grapher_available, getattr(testbed, "TopologyGrapher", None) is not None)
    """)


@pytest.mark.parametrize("mode, out", [
    ("present", "True True"),
    ("absent", "False False"),
    ("without-the-class", "False False"),
    ("broken", "import failed: RuntimeError('broken grapher')"),
])
def test_grapher_is_tried_once_at_import(mode, out):
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    res = subprocess.run([sys.executable, "-c", GRAPHER_PROBE, mode], env=env,
                         capture_output=True, text=True, timeout=60)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == out
