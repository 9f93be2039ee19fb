"""The binding helpers, through a small class built with them."""
import inspect
import logging
import os
import shutil
import subprocess
import sys

import pytest

from vornik import _pyglue_probe as probe


class Child(probe.Probe):
    def __init__(self, runtime):
        super().__init__(runtime, size=2)
        self.extra = True

    def stage(self, job):
        return ("child", job)


def test_signatures_are_inspectable():
    cases = [
        (probe.Probe.__init__, "(self, runtime, size=0)"),
        (probe.Probe, "(runtime, size=0)"),
        (probe.Probe(None).stage, "(job, reporter)"),
        (probe.Probe.stage, "(self, job, reporter)"),
        (probe.Probe.configure_parser, "(parser, legacy_cli=True)"),
        (Child, "(runtime)"),
        (Child(None).stage, "(job)"),
    ]
    for obj, want in cases:
        assert str(inspect.signature(obj)) == want, obj


def test_python_subclass_keeps_cpp_bodies():
    c = Child("rt")
    assert c.items == [0, 1] and c.extra and c.runtime == "rt"
    assert c.name() == "Child"
    assert Child.configure_parser("p", False) == (Child, "p", False)
    assert type(probe.Probe) is type
    assert probe.Probe.__module__ == "vornik._pyglue_probe"


def test_ordinary_errors_are_caught_and_logged(caplog):
    p = probe.Probe(None)
    err = ValueError("boom")

    def raiser():
        raise err

    with caplog.at_level(logging.ERROR, logger="vornik.probe"):
        assert p.guarded(raiser) is err
    assert "boom" in caplog.text and "raiser" in caplog.text  # traceback logged
    assert p.guarded(lambda: None) is None


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_interrupts_pass_unchanged(exc):
    p = probe.Probe(None)
    raised = exc()

    def raiser():
        raise raised

    with pytest.raises(exc) as info:
        p.guarded(raiser)
    assert info.value is raised


def test_late_lookup_sees_replacement(monkeypatch):
    p = probe.Probe(None)
    assert p.late() == "original"
    monkeypatch.setattr(probe, "TARGET", "replaced")
    assert p.late() == "replaced"


def test_declared_parameters_of_python_and_cpp_callables():
    p = probe.Probe(None)
    assert p.count(lambda: 0) == 0
    assert p.count(lambda a, b: 0) == 2
    assert p.count(p.stage) == 2
    assert p.count(Child(None).stage) == 1


@pytest.mark.skipif(not shutil.which("valgrind"), reason="valgrind not installed")
def test_many_constructions_without_memory_fault(tmp_path):
    script = tmp_path / "churn.py"
    script.write_text(
        "import gc, inspect\n"
        "from vornik import _pyglue_probe as probe\n"
        "class C(probe.Probe):\n"
        "    pass\n"
        "for i in range(1500):\n"
        "    o = C(i, size=3) if i % 2 else probe.Probe(i)\n"
        "    o.stage(1, 2); o.name(); inspect.signature(o.stage)\n"
        "gc.collect()\n"
        "print('ok')\n"
    )
    env = dict(os.environ, PYTHONMALLOC="malloc")
    proc = subprocess.run(
        ["valgrind", "--error-exitcode=99", "--errors-for-leak-kinds=none", "-q",
         sys.executable, str(script)],
        capture_output=True, text=True, env=env, timeout=600)
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert proc.stdout.strip() == "ok"
