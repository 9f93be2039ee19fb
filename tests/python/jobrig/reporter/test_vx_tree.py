"""Whole result trees: the real report server, the real plugin manager, real forked tasks."""
import argparse
import multiprocessing
import os
import sys
import textwrap
from types import SimpleNamespace

import pytest

from vornik.jobrig.plugins.stages import PluginStage
from vornik.jobrig.reporter import vx
from vornik.results import Blocked, Errored, Failed, Passed, Passx
from vornik.results.context import TestableId

from vornik.jobrig.main import JobrigRuntime

PLUGINS = textwrap.dedent('''
    from vornik.jobrig.plugins.bases import BasePlugin


    class FailsPreJob(BasePlugin):
        def pre_job(self, job):
            raise RuntimeError("testbed file missing")


    class Quiet(BasePlugin):
        def pre_job(self):
            pass

        def pre_task(self, task, reporter):
            pass

        def post_job(self, job, reporter):
            pass


    class FailsPreTask(BasePlugin):
        def pre_task(self, task):
            if task.taskid == "Task-bad":
                raise ValueError("device busy")


    class Sectioned(BasePlugin):
        def post_job(self, job, reporter):
            with reporter.report("collect-logs") as section:
                section.failed("missing file", data=["a.log"])
            with reporter.report("upload"):
                pass
            with reporter.report("crash", suppress=True):
                raise KeyError("gone")


    class OpensItsRecord(BasePlugin):
        def post_job(self, job, reporter):
            reporter.start()
''')

TABLE = {
    "FailsPreJob": {"order": 10, "enabled": True, "module": "vxtree_plugins"},
    "Quiet": {"order": 20, "enabled": True, "module": "vxtree_plugins"},
    "FailsPreTask": {"order": 30, "enabled": True, "module": "vxtree_plugins"},
    "Sectioned": {"order": 40, "enabled": True, "module": "vxtree_plugins"},
    "OpensItsRecord": {"order": 50, "enabled": True, "module": "vxtree_plugins"},
}


@pytest.fixture
def run(tmp_path, monkeypatch):
    (tmp_path / "vxtree_plugins.py").write_text(PLUGINS)
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "vxtree_plugins", raising=False)
    joblog = str(tmp_path / "JobLog.myjob")
    monkeypatch.setattr(vx, "managed_handlers",
                        SimpleNamespace(tasklog=SimpleNamespace(logfile=joblog)))

    runtime = JobrigRuntime()
    runtime.args = argparse.Namespace(
        image="img-1", release=None, branch=None, component=None, label=None, meta=None,
        source_id=None, no_xml_report=False, submitter="alice")
    runtime.directory = str(tmp_path)
    runtime.synchro = multiprocessing.get_context("fork").Manager()
    runtime.dossier = SimpleNamespace(archive_file=None)
    runtime.tasks = SimpleNamespace(count=0)
    runtime.plugins.load(TABLE)
    runtime.plugins.create()
    runtime.reporter = vx.VXReporter(runtime)
    runtime.reporter.start()
    jobfile = tmp_path / "myjob.py"
    jobfile.write_text("def main():\n    pass\n")
    job = SimpleNamespace(job_type="jobrig", name="myjob", uid="myjob.uid", suite_name=None,
                          file=str(jobfile), testbed_file=None, testbed=None)
    yield SimpleNamespace(runtime=runtime, job=job, joblog=joblog, dir=tmp_path)
    runtime.reporter.server.stop_server()  # a failed test leaves no server behind
    runtime.synchro.shutdown()


def run_task(runtime, taskid):
    """A task's child process as the task machinery runs it: pre_task, then blocked or run."""
    def child():
        vx.managed_handlers.tasklog.logfile = os.path.join(runtime.directory, "TaskLog." + taskid)
        client = runtime.reporter.client
        task = SimpleNamespace(taskid=taskid, uid=TestableId(taskid))
        client.start_task(id=taskid, name=taskid, testscript="/scripts/t.py")
        runtime.plugins.run(task, stage=PluginStage.pre_task)
        blocked = runtime.plugins.has_errors(stage=PluginStage.pre_task)
        client.stop_task(id=taskid, result=Blocked if blocked else Passed)

    proc = multiprocessing.get_context("fork").Process(target=child, name=taskid)
    proc.start()
    proc.join(60)
    assert proc.exitcode == 0


def plugin_records(sections):
    return {s.name: s for s in sections if str(s.type).endswith("Plugin")}


def test_failed_stages_and_sections_in_the_tree(run):
    runtime, job = run.runtime, run.job
    job_ctx = runtime.reporter.child()
    job_ctx.start(job)
    runtime.plugins.run(job, stage=PluginStage.pre_job)
    assert runtime.plugins.has_errors(stage=PluginStage.pre_job)
    run_task(runtime, "Task-ok")
    run_task(runtime, "Task-bad")
    runtime.plugins.run(job, stage=PluginStage.post_job)
    job_ctx.stop()

    tree = runtime.details()
    assert tree.name == "myjob" and tree.stoptime
    assert {"request_id", "backend", "suite_id"} <= set(tree.extra)
    assert (tree["image"], tree["jobfile"], tree["submitter"]) == ("img-1", job.file, "alice")
    suite_plugins = plugin_records(tree.sections)
    assert sorted(suite_plugins) == ["FailsPreJob", "OpensItsRecord"]
    failed = suite_plugins["FailsPreJob"]
    assert failed.type == "PreJobPlugin" and failed.id == "PreJobPlugin-1"
    assert failed.result == Errored
    assert failed.result.reason == "Caught error in Plugin"
    assert "RuntimeError: testbed file missing" in failed.result.data
    assert "Traceback" in failed.result.data
    assert failed.logfile == run.joblog
    opened = suite_plugins["OpensItsRecord"]
    assert opened.type == "PostJobPlugin" and opened.result in (None, Passed)

    sections = {s.name if s.name else s.id: s for s in tree.sections
                if s.type == "PluginSection"}
    assert sections["collect-logs"].result == Failed
    assert sections["collect-logs"].result.reason == "missing file"
    assert sections["collect-logs"].result.data == {"value": ["a.log"]}
    assert sections["upload"].result == Passed
    assert sections["crash"].result == Errored
    assert sections["crash"].result.reason == "KeyError: 'gone'"

    tasks = {t.id: t for t in tree.tasks}
    assert tasks["Task-ok"].result == Passed
    assert plugin_records(tasks["Task-ok"].sections) == {}
    bad = tasks["Task-bad"]
    assert bad.result == Blocked
    [record] = plugin_records(bad.sections).values()
    assert (record.name, record.type, record.id) == (
        "FailsPreTask", "PreTaskPlugin", "Task-bad.PreTaskPlugin-3")
    assert record.result == Errored and record.result.reason == "Caught error in Plugin"
    assert "ValueError: device busy" in record.result.data
    assert record.logfile == os.path.join(run.dir, "TaskLog.Task-bad")

    everything = [s.name for s in tree.sections] + [
        s.name for t in tree.tasks for s in t.sections]
    assert "Quiet" not in everything and "Sectioned" not in everything
    runtime.reporter.stop()


def test_passx_on_fail_rewrites_plugin_sections(run, monkeypatch):
    runtime, job = run.runtime, run.job
    monkeypatch.setattr(vx, "configuration",
                        SimpleNamespace(get=lambda key, *d: key == "reporter.plugin.passx_on_fail"
                                        or (d[0] if d else None)))
    job_ctx = runtime.reporter.child()
    job_ctx.start(job)
    runtime.plugins.run(job, stage=PluginStage.post_job)
    job_ctx.stop()
    sections = {s.name if s.name else s.id: s for s in runtime.details().sections
                if s.type == "PluginSection"}
    assert [sections[n].result for n in ("collect-logs", "upload", "crash")] == [
        Passx, Passed, Passx]
    runtime.reporter.stop()


@pytest.mark.parametrize("no_xml,xml_files", [(False, True), (True, False)])
def test_stop_writes_the_reports(run, no_xml, xml_files):
    runtime = run.runtime
    rep = runtime.reporter
    rep.generate_xml = not no_xml
    job_ctx = rep.child()
    job_ctx.start(run.job)
    job_ctx.stop()
    rep.stop()
    names = set(os.listdir(run.dir))
    assert "results.json" in names
    assert {"ResultsDetails.xml", "ResultsSummary.xml"} <= names if xml_files else not (
        {"ResultsDetails.xml", "ResultsSummary.xml"} & names)
