"""Job log and task logs in whole runs through bin/vornik with the default plugin table."""
import os
import subprocess
import textwrap

import pytest
import yaml

for needed in ("vornik.jobrig.plugins.logs", "vornik.jobrig.tasks", "vornik.vextrial"):
    pytest.importorskip(needed)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VORNIK = os.path.join(ROOT, "bin", "vornik")

SCRIPT = '''
import logging

from vornik.vextrial import testcase

log = logging.getLogger("lab.script")


@testcase
def talk(word):
    log.info("script says %s", word)
'''

# A plugin after the task log: its own records go to the task log, the runner's to the job log.
LATE_PLUGIN = '''
import logging
import warnings

from vornik.jobrig.plugins.bases import BasePlugin


class LatePlugin(BasePlugin):
    def pre_job(self):
        warnings.warn("old knob used", DeprecationWarning)

    def pre_task(self, task):
        logging.getLogger("lab.device").info("device ready for %s", task.taskid)
        logging.getLogger("vornik.jobrig.plugins.late").info("late plugin in %s", task.taskid)
'''


def run(tmp_path, body, plugins=None, args=()):
    (tmp_path / "talk.py").write_text(SCRIPT)
    job = tmp_path / "logjob.py"
    job.write_text("import os\nimport logging\n" + textwrap.dedent(body))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "python"),
                                                        str(tmp_path)]),
               VORNIK_LEGACY_CLI="1")
    env.pop("JOBRIG_CONFIGURATION", None)
    if plugins:
        (tmp_path / "late_plugin.py").write_text(LATE_PLUGIN)
        cfg = tmp_path / "jobrig.yaml"
        cfg.write_text(yaml.safe_dump({"plugins": plugins}))
        env["JOBRIG_CONFIGURATION"] = str(cfg)
    dossier = tmp_path / "d"
    res = subprocess.run([VORNIK, "run", "job", str(job), "-dossier_dir", str(dossier),
                          "-no_archive", *args], cwd=tmp_path, env=env, capture_output=True,
                         text=True, timeout=120)
    assert res.returncode == 0, res.stdout + res.stderr
    return res, dossier


def read(path):
    with open(path) as f:
        return f.read()


def test_job_without_tasks_writes_only_the_job_log(tmp_path):
    res, dossier = run(tmp_path, '''
        def main(runtime):
            logging.getLogger("lab.job").info("job body ran")
            logging.getLogger(__name__).info("job module logger")
    ''')
    joblog = read(dossier / "JobLog.logjob")
    # Opened at pre_job, so the job's opening lines are not in it.
    assert "Starting job run: " not in joblog
    assert "job body ran" in joblog and "vornik.jobrig.jobs.logjob: job module logger" in joblog
    assert not [n for n in os.listdir(dossier) if n.startswith("TaskLog.")]
    # The job log is closed at post_job: the job's closing line goes to the screen only.
    assert "Job finished. Wrapping up..." not in joblog
    assert "Job finished. Wrapping up..." in res.stdout


def test_two_tasks_side_by_side_each_write_their_own_log(tmp_path):
    res, dossier = run(tmp_path, '''
        from vornik.jobrig import Task

        HERE = os.path.dirname(os.path.abspath(__file__))

        def main(runtime):
            tasks = [Task(testscript=os.path.join(HERE, "talk.py"), taskid=t, runtime=runtime,
                          word="word-" + t) for t in ("a", "b")]
            for t in tasks:
                t.start()
            for t in tasks:
                t.wait()
    ''', plugins={"LatePlugin": {"order": 60, "enabled": True, "module": "late_plugin"}})
    joblog = read(dossier / "JobLog.logjob")
    logs = {t: read(dossier / ("TaskLog." + t)) for t in ("a", "b")}
    for me, other in (("a", "b"), ("b", "a")):
        mine = logs[me]
        # Everything outside the runner's loggers lands in the task's own log, once.
        assert mine.count("script says word-%s" % me) == 1
        assert "word-%s" % other not in mine
        assert mine.count("Running test script") == 1
        assert mine.count("device ready for %s" % me) == 1
        # The runner's records of the task child (the start line logged before the task's
        # plugins ran included) go to the job log and never to the task log.
        for line in ("Starting task execution: %s" % me, "late plugin in %s" % me):
            assert line not in mine
            assert joblog.count(line) == 1
        assert "script says" not in joblog and "device ready" not in joblog
        # Shown once on the screen, not once per handler.
        assert res.stdout.count("late plugin in %s" % me) == 1
        assert res.stdout.count("script says word-%s" % me) == 1
        # The harness reports its lines in the task's own log.
    # Warnings are routed into the log.
    assert "DeprecationWarning: old knob used" in joblog
    assert sorted(n for n in os.listdir(dossier) if n.startswith("TaskLog.")) == [
        "TaskLog.a", "TaskLog.b"]


def test_task_log_disabled_leaves_task_records_in_the_job_log(tmp_path):
    res, dossier = run(tmp_path, '''
        from vornik.jobrig import run

        HERE = os.path.dirname(os.path.abspath(__file__))

        def main(runtime):
            run(testscript=os.path.join(HERE, "talk.py"), taskid="solo", runtime=runtime,
                word="hello")
    ''', plugins={"TaskLogPlugin": {"enabled": False}})
    joblog = read(dossier / "JobLog.logjob")
    assert not os.path.exists(dossier / "TaskLog.solo")
    assert joblog.count("script says hello") == 1
    assert joblog.count("Starting task execution: solo") == 1


def test_no_runner_record_reaches_the_task_log_at_debug_level(tmp_path):
    # At debug level the plugin framework logs around every stage, the post stages included.
    res, dossier = run(tmp_path, '''
        from vornik.jobrig import run

        HERE = os.path.dirname(os.path.abspath(__file__))

        def main(runtime):
            run(testscript=os.path.join(HERE, "talk.py"), taskid="solo", runtime=runtime,
                word="hello")
    ''', args=("-loglevel", "DEBUG"))
    tasklog = read(dossier / "TaskLog.solo")
    assert tasklog.count("script says hello") == 1
    assert ": vornik.jobrig" not in tasklog
    # The task's closing line, logged after its post stages, still reaches the screen.
    assert "Finished task execution: solo" in res.stdout
    # The child's stage lines before the job log closes for it are there.
    assert "Running plugin <TaskLogPlugin>: pre_task" in read(dossier / "JobLog.logjob")
