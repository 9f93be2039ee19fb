"""Result trees for the report plugins, built on a real report server."""
import argparse
import multiprocessing
import os
from types import SimpleNamespace

import pytest

from vornik.reporter import Explorer, ReportClient, ReportServer


@pytest.fixture(scope="session")
def synchro():
    manager = multiprocessing.get_context("fork").Manager()
    yield manager
    manager.shutdown()


class Tree:
    """Sends tasks and sections to the report server and reads the tree back as a job would."""

    def __init__(self, client, logdir):
        self.client = client
        self.logdir = logdir
        client.start_testsuite(name="suite-a", id="job-uid")
        self.logs = {}
        self.others = []

    def log(self, task_id, text):
        """Appends text to the task's log file; gives (file, begin, size) of what was added."""
        path = os.path.join(self.logdir, "TaskLog." + task_id)
        data = text.encode()
        begin = os.path.getsize(path) if os.path.exists(path) else 0
        with open(path, "ab") as fh:
            fh.write(data)
        return path, begin, len(data)

    def task(self, task_id, name, sections):
        self.client.start_task(id=task_id, name=name, testscript="/s/%s.py" % name)
        for s in sections:
            self.section(task_id, s)
        self.client.stop_task()

    def section(self, task_id, desc):
        """desc: a dict with id, result, optional log (text), extra, children, logs (override)."""
        start = {"id": desc["id"], "name": desc.get("name", desc["id"]),
                 "type": desc.get("type", "Testcase")}
        if "extra" in desc:
            start["extra"] = desc["extra"]
        stop_logs = None
        if "logs" in desc:
            start["logs"] = desc["logs"]
            start["logfile"] = desc.get("logfile", desc["logs"].get("file"))
        elif "log" in desc:
            path, begin, size = self.log(task_id, desc["log"])
            start["logfile"] = path
            start["logs"] = {"file": os.path.basename(path), "begin": begin}
            stop_logs = {"size": size}
        self.client.start_section(**start)
        for child in desc.get("children", ()):
            self.section(task_id, child)
        stop = {"result": desc["result"]}
        if stop_logs:
            stop["logs"] = stop_logs
        self.client.stop_section(**stop)

    def left_open(self, task_id, name, sections):
        """A task and its sections opened on a connection of their own that stays open: they
        have no result and no stop time (as from a server that went down)."""
        other = ReportClient(socketpath=self.client.socketpath)
        other.connect()
        self.others.append(other)
        other.start_task(id=task_id, name=name, testscript="/s/%s.py" % name)

        def open_(desc):
            other.start_section(id=desc["id"], name=desc["id"], type=desc.get("type", "Testcase"),
                                **({"logs": desc["logs"], "logfile": desc["logs"]["file"]}
                                   if "logs" in desc else {}))
            for child in desc.get("children", ()):
                open_(child)
        for s in sections:
            open_(s)

    def runtime(self, synchro, directory, log_url=None, **args):
        return _make_runtime(synchro, directory, log_url=log_url, **args)

    def job(self, name="myjob"):
        return _make_job(self, name)

    def details(self):
        self.client.stop_testsuite()
        return Explorer(self.client)


@pytest.fixture
def tree(tmp_path):
    srv = ReportServer(runtimedir=str(tmp_path))
    srv.start_server()
    c = ReportClient(socketpath=srv._socketpath)
    c.connect()
    t = Tree(c, str(tmp_path))
    yield t
    for other in t.others:
        other.close()
    c.close()
    srv.stop_server()


def _make_runtime(synchro, directory, log_url=None, **args):
    dossier = SimpleNamespace(dossier_dir=str(directory))
    if log_url is not None:
        dossier.log_url = log_url
    return SimpleNamespace(plugins=[], synchro=synchro, args=argparse.Namespace(**args),
                           dossier=dossier, directory=str(directory))


def _make_job(tree, name="myjob"):
    cache = {}

    def details():
        if "tree" not in cache:
            cache["tree"] = tree.details()
        return cache["tree"]
    return SimpleNamespace(name=name, details=details)

