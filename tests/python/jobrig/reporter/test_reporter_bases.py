"""Reporter bases: Reporter, ContextReporter and report_func."""
import getpass
import types

import pytest

from vornik.jobrig.reporter import report_func
from vornik.jobrig.reporter.base import Reporter
from vornik.jobrig.reporter.context import ContextReporter
from vornik.results import Errored, Failed, Passed
from vornik.utils.parser import Parser


def test_reporter_keeps_runtime_and_submitter():
    rt = types.SimpleNamespace(args=types.SimpleNamespace())
    r = Reporter(rt)
    assert r.runtime is rt and r.submitter == getpass.getuser()
    rt.args.submitter = "alice"
    assert Reporter(rt).submitter == "alice"
    parser = Parser()
    group = Reporter.configure_parser(parser, False)
    group.add_argument("--image", dest="image")
    ns = parser.parse_args(["--submitter", "bob", "--image", "i"])
    assert (ns.submitter, ns.image) == ("bob", "i")


def test_context_reads_missing_attributes_up_the_chain():
    top = types.SimpleNamespace(client="C", runtime="R")
    mid = ContextReporter(parent=top)
    mid.logfile = "mid.log"
    leaf = ContextReporter(parent=mid)
    assert (leaf.client, leaf.runtime, leaf.logfile) == ("C", "R", "mid.log")
    assert getattr(ContextReporter(parent=top), "logfile", None) is None
    with pytest.raises(AttributeError):
        ContextReporter().anything


class Recorder:
    def __init__(self):
        self.calls = []

    def child(self, section):
        rec = self

        class Ctx:
            def start(self):
                rec.calls.append(("start", section.name, section.type))

            def stop(self, *exc):
                rec.calls.append(("stop", section.name, section.result))
        return Ctx()


@pytest.mark.parametrize("body, suppress, want, raises", [
    (lambda: 5, None, Passed, None),
    (lambda: (_ for _ in ()).throw(AssertionError("no")), None, Failed, AssertionError),
    (lambda: 1 / 0, None, Errored, ZeroDivisionError),
    (lambda: 1 / 0, True, Errored, None),
])
def test_report_func_reports_a_section(body, suppress, want, raises):
    rec = Recorder()

    @report_func("check", suppress, "Step")
    def step(reporter):
        return body()

    if raises:
        with pytest.raises(raises):
            step(reporter=rec)
    else:
        step(rec)
    assert rec.calls == [("start", "check", "Step"), ("stop", "check", want)]
    assert step.__name__ == "step"


def test_report_func_on_a_method():
    rec = Recorder()

    class Plugin:
        @report_func("m")
        def stage(self, job, reporter):
            return (self, job)

    p = Plugin()
    assert p.stage("J", rec) == (p, "J")
    assert rec.calls == [("start", "m", "Section"), ("stop", "m", Passed)]
