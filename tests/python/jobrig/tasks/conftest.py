"""Fixtures for the task tests: a run-time made of small fakes around a real shared manager."""
import argparse
import logging
import multiprocessing
import os
import signal
import sys
import types

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "scripts")
sys.path.insert(0, HERE)  # the fake harness modules

from vornik.jobrig import tasks  # noqa: E402


def script(name):
    return os.path.join(SCRIPTS, name)


class Plugins:
    """Records every stage it is asked to run, from whichever process asks."""

    def __init__(self, events):
        self.events = events
        self.failing = set()
        self.dying = set()  # stages that kill the task process

    def __len__(self):
        return 0

    def run(self, obj, stage):
        self.events.append((stage.value, obj.taskid, os.getpid()))
        if stage.value in self.dying:
            os.kill(os.getpid(), signal.SIGKILL)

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
