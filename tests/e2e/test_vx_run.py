"""Whole runs through bin/vornik with the default reporter and plugins built on the plugin base."""
import glob
import importlib.util
import json
import os

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

PLUGINS = '''
from vornik.jobrig.plugins.bases import BasePlugin


class Broken(BasePlugin):
    def pre_job(self, job):
        raise RuntimeError("no testbed given")


class Steps(BasePlugin):
    @classmethod
    def configure_parser(cls, parser, legacy_cli=True):
        parser.add_argument("-steps_label" if legacy_cli else "--steps-label", dest="steps_label",
                            default="none")

    def post_job(self, job, reporter):
        with reporter.report("step-" + self.args.steps_label):
            pass


class Quiet(BasePlugin):
    def pre_job(self):
        pass
'''

JOB = '''
import os

def main(runtime):
    r = runtime.reporter
    with open(os.environ["RT_EVENTS"], "a") as fh:
        fh.write("reporter image=%s meta=%s xml=%s client=%s\\n" % (
            r.image, sorted(r.meta.items()), bool(r.generate_xml), r.client is not None))
'''


def find(records, **want):
    return [r for r in records if all(r.get(k) == v for k, v in want.items())]


@pytest.mark.parametrize("xml_option", [[], ["-no_xml_report"]])
def test_run_records_failed_stages_and_sections(runner, tmp_path, xml_option):
    (tmp_path / "vx_e2e_plugins.py").write_text(PLUGINS)
    runner.write_config(
        plugins={name: {"order": order, "enabled": True, "module": "vx_e2e_plugins"}
                 for order, name in ((10, "Broken"), (20, "Steps"), (30, "Quiet"))},
        components={"reporter": {"class": "vornik.jobrig.reporter.vx.VXReporter"}})
    job = runner.job(body=JOB)
    res = runner.run("run", "job", job, "-dossier_dir", tmp_path / "d", "-image", "img-7",
                     "-meta", "a=1", "-meta", "b=2", "-steps_label", "one", *xml_option,
                     env={"PYTHONPATH": HERE + os.pathsep + str(tmp_path)})
    assert res.returncode == 0, res.stdout + res.stderr
    assert "Caught error in plugin 'Broken'" in res.stdout + res.stderr
    xml = not xml_option
    [line] = [e for e in runner.events() if e.startswith("reporter ")]
    assert line == "reporter image=img-7 meta=[('a', '1'), ('b', '2')] xml=%s client=True" % xml

    dossier = tmp_path / "d"
    tree = json.loads((dossier / "results.json").read_text())
    sections = tree["sections"]
    [broken] = find(sections, name="Broken")
    assert broken["type"] == "PreJobPlugin"
    assert "errored" in json.dumps(broken["result"])
    assert "Caught error in Plugin" in json.dumps(broken["result"])
    assert "RuntimeError: no testbed given" in json.dumps(broken["result"])
    [step] = find(sections, id="step-one")
    assert step["type"] == "PluginSection" and "passed" in json.dumps(step["result"])
    assert not find(sections, name="Quiet") and not find(sections, name="Steps")
    assert bool(glob.glob(str(dossier / "Results*.xml"))) is xml


TASK_PLUGINS = '''
from vornik.jobrig.plugins.bases import BasePlugin


class BlocksBad(BasePlugin):
    def pre_task(self, task):
        if task.taskid == "bad":
            raise ValueError("device busy for %s" % task.taskid)


class FailsPreJob(BasePlugin):
    def pre_job(self, job):
        raise RuntimeError("testbed unreachable")


class Sections(BasePlugin):
    def post_job(self, job, reporter):
        with reporter.report("gather") as section:
            section.failed("one log missing")
'''

SCRIPT = '''
from vornik.vextrial import testcase


@testcase()
def passes():
    pass
'''

TASK_JOB = '''
import os
from vornik.jobrig import Task

def main(runtime):
    script = os.path.join(os.path.dirname(__file__), "script.py")
    for name in ("ok", "bad"):
        task = Task(testscript=script, taskid=name, runtime=runtime)
        task.start()
        task.wait()
        with open(os.environ["RT_EVENTS"], "a") as fh:
            fh.write("task %s %s\\n" % (name, task.result))
'''

REAL = pytest.mark.skipif(
    not all(importlib.util.find_spec(m) for m in (
        "vornik.jobrig.job", "vornik.jobrig.tasks", "vornik.vextrial")),
    reason="needs the real job, task and harness modules")


@REAL
@pytest.mark.parametrize("plugins", [["BlocksBad", "Sections"], ["FailsPreJob", "BlocksBad"]])
def test_real_job_and_tasks(runner, tmp_path, plugins):
    (tmp_path / "vx_e2e_task_plugins.py").write_text(TASK_PLUGINS)
    (tmp_path / "script.py").write_text(SCRIPT)
    runner.write_config(
        plugins={name: {"order": 10 * (i + 1), "enabled": True, "module": "vx_e2e_task_plugins"}
                 for i, name in enumerate(plugins)},
        components={"reporter": {"class": "vornik.jobrig.reporter.vx.VXReporter"},
                    "job": {"class": "vornik.jobrig.job.Job"}})
    job = runner.job(body=TASK_JOB)
    res = runner.run("run", "job", job, "-dossier_dir", tmp_path / "d",
                     env={"PYTHONPATH": HERE + os.pathsep + str(tmp_path)})
    assert res.returncode == 0, res.stdout[-3000:] + res.stderr[-3000:]
    tree = json.loads((tmp_path / "d" / "results.json").read_text())
    if "FailsPreJob" in plugins:
        # the job file never runs after a failed pre_job
        [record] = find(tree["sections"], name="FailsPreJob")
        assert record["type"] == "PreJobPlugin" and record["id"] == "PreJobPlugin-1"
        assert record["result"]["result"] == "errored"
        assert record["result"]["reason"] == "Caught error in Plugin"
        assert "RuntimeError: testbed unreachable" in record["result"]["data"]
        assert tree["tasks"] == [] and not [e for e in runner.events() if e.startswith("task ")]
        return
    assert [e for e in runner.events() if e.startswith("task ")] == [
        "task ok passed", "task bad blocked"]
    tasks = {t["id"]: t for t in tree["tasks"]}
    assert find(tasks["ok"]["sections"], type="PreTaskPlugin") == []
    [record] = find(tasks["bad"]["sections"], name="BlocksBad")
    assert (record["type"], record["id"], record["task_id"]) == (
        "PreTaskPlugin", "bad.PreTaskPlugin-1", "bad")
    assert record["result"]["result"] == "errored"
    assert record["result"]["reason"] == "Caught error in Plugin"
    assert "ValueError: device busy for bad" in record["result"]["data"]
    assert find(tasks["bad"]["sections"], type="Testcase") == []  # the harness never ran
    [gather] = find(tree["sections"], id="gather")
    assert gather["type"] == "PluginSection"
    assert (gather["result"]["result"], gather["result"]["reason"]) == ("failed", "one log missing")
    assert not find(tree["sections"], name="Sections") and not find(tree["sections"], name="BlocksBad")
