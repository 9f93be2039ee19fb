"""Fixtures for the task tests: a run-time made of small fakes around a real shared manager.

The framework modules the tasks module calls (the component base, the interrupt-handler
restore, the traceback filter) get stand-ins here only while the real ones are not built."""
import argparse
import importlib
import logging
import multiprocessing
import os
import signal
import sys
import traceback
import types

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "scripts")
sys.path.insert(0, HERE)  # the fake harness modules


def _stand_in(name, **attrs):
    try:
        importlib.import_module(name)
        return
    except ImportError:
        pass
    mod = types.ModuleType(name)
    mod.__dict__.update(attrs)
    sys.modules[name] = mod
    parent, _, leaf = name.rpartition(".")
    setattr(importlib.import_module(parent), leaf, mod)


class _Component:
    def __init__(self, runtime):
        self.runtime = runtime


def _restore_sigint_handler():
    signal.signal(signal.SIGINT, signal.default_int_handler)


def _filter_exception(etype, value, tb):
    return "".join(traceback.format_exception(etype, value, tb))


_stand_in("vornik.jobrig.base", Component=_Component)
_stand_in("vornik.utils.sig_handlers", restore_sigint_handler=_restore_sigint_handler)
_stand_in("vornik.jobrig.utils", filter_exception=_filter_exception)

from vornik.jobrig import tasks  # noqa: E402


def script(name):
    return os.path.join(SCRIPTS, name)


class Plugins:
    """Records every stage it is asked to run, from whichever process asks."""

    def __init__(self, events):
        self.events = events
        self.failing = set()

    def __len__(self):
        return 0

    def run(self, obj, stage):
        self.events.append((stage.value, obj.taskid, os.getpid()))

    def has_errors(self, stage):
        return stage.value in self.failing


class Client:
    def __init__(self, events):
        self.events = events

    def add_detail(self, detail):
        self.events.append(("detail", detail))


class Job:
    def __init__(self):
        self.testbed = "job-testbed"
        self.rerun_dict = None

    def __bool__(self):
        return True


@pytest.fixture(scope="session")
def synchro():
    manager = multiprocessing.get_context("fork").Manager()
    yield manager
    manager.shutdown()


@pytest.fixture
def runtime(synchro, tmp_path):
    events = synchro.list()
    rt = types.SimpleNamespace(
        synchro=synchro,
        job=Job(),
        plugins=Plugins(events),
        reporter=types.SimpleNamespace(client=Client(events)),
        directory=str(tmp_path),
        args=argparse.Namespace(),
        events=events,
    )
    rt.tasks = tasks.TaskManager(rt)
    return rt


@pytest.fixture
def tasklog(tmp_path):
    """Lines the tasks logger writes, from the job process and from every task process."""
    path = tmp_path / "tasks.log"
    handler = logging.FileHandler(path)
    handler.setFormatter(logging.Formatter("%(levelname)s|%(message)s"))
    logger = logging.getLogger("vornik.jobrig.tasks")
    old = logger.level
    logger.setLevel(logging.DEBUG)
    logger.addHandler(handler)

    def read():
        handler.flush()
        return path.read_text().split("\n")[:-1] if path.exists() else []

    yield read
    logger.removeHandler(handler)
    logger.setLevel(old)
    handler.close()
