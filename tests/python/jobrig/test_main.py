"""The run-time object and its plugin manager."""
import argparse
import logging
import multiprocessing
import sys
import types

import pytest

from vornik.jobrig.base import Component
from vornik.jobrig.main import JobrigRuntime, PluginManager
from vornik.utils.parser import Parser

EVENTS = []


class Plugin(Component):
    def __init__(self, runtime):
        super().__init__(runtime)
        self.index = len(runtime.plugins) + 1
        self.enabled = True
        self.failed = set()
        EVENTS.append(("construct", type(self).__name__, self.index))

    def parse_args(self):
        EVENTS.append(("parse_args", type(self).__name__, self.parser is not None))
        if self.parser:
            self.args, rest = self.parser.parse_known_args(sys.argv[1:])
            sys.argv[1:] = rest

    def run(self, obj, stage, reporter):
        EVENTS.append(("run", type(self).__name__, obj, stage, reporter))

    def has_errors(self, stage=None):
        return stage in self.failed if stage else bool(self.failed)


class Alpha(Plugin):
    @classmethod
    def configure_parser(cls, parser, legacy_cli=True):
        parser.add_argument("-alpha" if legacy_cli else "--alpha", dest="alpha", default=None)


class Beta(Plugin):
    pass


class Gamma(Plugin):
    pass


def make_runtime():
    rt = JobrigRuntime()
    rt.synchro = None
    rt.reporter = types.SimpleNamespace(plugin=lambda plugin, obj: ("ctx", type(plugin).__name__))
    return rt


def table(**entries):
    return {name: {"module": __name__, "enabled": True, **e} for name, e in entries.items()}


def test_construction_order_index_and_parse_args(monkeypatch, caplog):
    EVENTS.clear()
    monkeypatch.setattr(sys, "argv", ["vornik", "run", "job", "x.py", "-alpha", "1", "-other"])
    rt = make_runtime()
    pm = rt.plugins
    with caplog.at_level(logging.WARNING, logger="vornik.jobrig.main"):
        pm.load(table(Gamma={"order": 30}, Alpha={"order": 10, "enabled": False},
                      Nowhere={"order": 1, "module": "no.such.module"}, Beta={"order": 20}))
    assert "Nowhere" in caplog.text and "no.such.module" in caplog.text
    parser = Parser()
    pm.configure_parser(parser, True)
    assert parser.parse_args(["-alpha", "v"]).alpha == "v"
    pm.create()
    assert EVENTS == [
        ("construct", "Alpha", 1), ("construct", "Beta", 2), ("construct", "Gamma", 3),
        ("parse_args", "Alpha", True), ("parse_args", "Beta", False), ("parse_args", "Gamma", False),
    ]
    assert len(pm) == 3 and [type(p).__name__ for p in pm] == ["Alpha", "Beta", "Gamma"]
    assert [p.enabled for p in pm] == [False, True, True]
    assert pm[0].args.alpha == "1"
    assert sys.argv == ["vornik", "run", "job", "x.py", "-other"]  # the plugin took its words


def test_run_and_has_errors():
    EVENTS.clear()
    rt = make_runtime()
    rt.plugins.load(table(Beta={"order": 2}, Gamma={"order": 1}))
    rt.plugins.configure_parser(Parser(), True)
    rt.plugins.create()
    EVENTS.clear()
    rt.plugins.run("JOB", stage="pre_job")
    assert EVENTS == [("run", "Gamma", "JOB", "pre_job", ("ctx", "Gamma")),
                      ("run", "Beta", "JOB", "pre_job", ("ctx", "Beta"))]
    assert not rt.plugins.has_errors(stage="pre_job") and not rt.plugins.has_errors()
    rt.plugins[1].failed.add("pre_job")
    assert rt.plugins.has_errors(stage="pre_job") and rt.plugins.has_errors()
    assert not rt.plugins.has_errors(stage="post_job")


def test_runtime_attributes():
    rt = JobrigRuntime()
    assert isinstance(rt.args, argparse.Namespace)
    assert rt.job is None and rt.testbed is None and rt.details() is None
    assert rt.env.host.name and rt.env.argv.all and rt.env.user
    assert rt.env.python.name and rt.env.python.version and rt.env.python.architecture
    assert rt.env.prefix == sys.prefix
    rt.job = types.SimpleNamespace(testbed="tb")
    assert rt.testbed == "tb"
    rt.reporter = types.SimpleNamespace(details=lambda: "tree")
    assert rt.details() == "tree"
    with pytest.raises(AttributeError):
        rt.no_such_thing


def test_package_names_are_cheap_and_lazy():
    import vornik.jobrig as jobrig
    assert isinstance(jobrig.runtime, JobrigRuntime)
    assert "tasks" not in vars(jobrig.runtime)  # the task manager is made on first use
    with pytest.raises(AttributeError):
        jobrig.no_such_name
