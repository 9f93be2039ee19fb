"""Whole runs of the job component through bin/vornik."""
import os

import pytest

COMPONENTS = {"job": {"class": "vornik.jobrig.job.Job"},
              "reporter": {"class": "job_fakes.TreeReporter"}}

REPORT = '''
import os

def main(runtime):
    job = runtime.job
    with open(os.environ["RT_EVENTS"], "a") as fh:
        fh.write("main %s %s %s\\n" % (job.name, job.suite_name, runtime.args.job_uid))
'''


@pytest.fixture
def job_runner(runner):
    runner.write_config(plugins={
        "PassingPlugin": {"order": 10, "enabled": True, "module": "job_fakes"},
    }, components=COMPONENTS)
    return runner


def test_clean_run(job_runner):
    job = job_runner.job("nightly.py", REPORT)
    res = job_runner.run("run", "job", job, "-job_uid", "U-1", "-test_suite", "TS")
    assert res.returncode == 0, res.stdout + res.stderr
    assert job_runner.events()[-8:] == [
        "reporter start",
        "ran PassingPlugin pre_job",
        "context start nightly suite=TS",
        "main nightly TS U-1",
        "context stop",
        "ran PassingPlugin post_job",
        "reporter stop",
        "cleanup archive_exists=True",
    ]
    out = res.stdout + res.stderr
    for line in ("Starting job run: nightly", "Job finished. Wrapping up...",
                 "DeprecationWarning: --test-suite is deprecated. Use --suite-name instead"):
        assert line in out, line


def test_failing_job_file_and_pre_job(job_runner):
    job = job_runner.job("broken.py", "def main():\n    raise ValueError('no luck')\n")
    res = job_runner.run("run", "job", job)
    assert res.returncode == 0, res.stdout + res.stderr
    assert "!!! Exception Occurred !!!" in res.stdout
    assert "Caught error in jobfile '%s'" % job in res.stdout and "ValueError: no luck" in res.stdout

    job_runner.write_config(plugins={
        "FailingPlugin": {"order": 10, "enabled": True, "module": "job_fakes"},
    }, components=COMPONENTS)
    job_runner.events_file.unlink()
    res = job_runner.run("run", "job", job)
    assert res.returncode == 0, res.stdout + res.stderr
    events = job_runner.events()
    assert "ran FailingPlugin pre_job" in events and "context stop" in events
    assert "ran FailingPlugin post_job" not in events
    assert "!!! Exception Occurred !!!" not in res.stdout


def test_current_forms_and_task_uids(job_runner):
    job = job_runner.job("uids.py", "import os\ndef main(runtime):\n"
                         "    open(os.environ['RT_EVENTS'], 'a').write("
                         "'uids %s\\n' % runtime.args.task_uids('Task-1'))\n")
    res = job_runner.run("run", "job", job, "--task-uids", "Or('Task-[12]')",
                         env={"VORNIK_LEGACY_CLI": "0"})
    assert res.returncode == 0, res.stdout + res.stderr
    assert "uids True" in job_runner.events()


# --- the whole stack: real reporter, report server, tasks and harness -------------------------

FIGURES_PLUGIN = '''
import os
from vornik.jobrig.plugins.bases import BasePlugin


class Figures(BasePlugin):
    def post_job(self, job):
        counts = lambda c: sorted((k, c[k]) for k in ("passed", "failed", "errored") if c[k])
        with open(os.environ["RT_EVENTS"], "a") as fh:
            fh.write("figures results=%s sections=%s job_result=%s elapsed=%s\\n" % (
                counts(job.results), counts(job.section_results), job.job_result,
                job.formatted_elapsedtime))
'''

CHECKS = '''
from vornik.vextrial import common_setup, subsection, test, testcase


@common_setup
class CommonSetup:
    @subsection
    def ready(self):
        pass


@testcase()
class Checks:
    @test
    def one(self):
        pass

    @test
    def two(self):
        assert False, "two fails"
'''

SLEEPER = '''
import time
from vornik.vextrial import testcase


@testcase()
def sleeps():
    time.sleep(60)
'''

FULL_JOB = '''
import os
from vornik.jobrig import Task

def main(runtime):
    here = os.path.dirname(__file__)
    checks = Task(testscript=os.path.join(here, "checks.py"), taskid="checks", runtime=runtime)
    checks.start()
    checks.wait()
    Task(testscript=os.path.join(here, "sleeper.py"), taskid="sleepy", runtime=runtime).start()
'''


@pytest.mark.parametrize("sections,counted", [
    (None, "[('failed', 1), ('passed', 2)]"),
    ("testSECTION", "[('failed', 1), ('passed', 1)]"),
])
def test_full_stack_figures_and_dangling_task(runner, tmp_path, sections, counted):
    (tmp_path / "job_e2e_plugins.py").write_text(FIGURES_PLUGIN)
    (tmp_path / "checks.py").write_text(CHECKS)
    (tmp_path / "sleeper.py").write_text(SLEEPER)
    env = {"PYTHONPATH": os.path.dirname(os.path.abspath(__file__)) + os.pathsep + str(tmp_path)}
    if sections:
        (tmp_path / "vornik.yaml").write_text("report:\n    sections: %s\n" % sections)
        env["VORNIK_CONFIGURATION"] = str(tmp_path / "vornik.yaml")
    runner.write_config(
        plugins={"Figures": {"order": 10, "enabled": True, "module": "job_e2e_plugins"}},
        components={"reporter": {"class": "vornik.jobrig.reporter.vx.VXReporter"},
                    "job": {"class": "vornik.jobrig.job.Job"}})
    job = runner.job("full.py", FULL_JOB)
    res = runner.run("run", "job", job, "-dossier_dir", tmp_path / "d", env=env)
    assert res.returncode == 0, res.stdout[-3000:] + res.stderr[-3000:]
    [figures] = [e for e in runner.events() if e.startswith("figures ")]
    # the swept task's open section and its record end Aborted, and so does the job result
    assert figures.startswith("figures results=[('failed', 1), ('passed', 1)] sections=%s "
                              "job_result=ABORTED elapsed=0:" % counted), figures
    assert not figures.endswith("elapsed=0:00:00")  # rounded up to whole seconds
    out = res.stdout
    assert "!!! Dangling Tasks Detected !!!" in out
    assert "    - sleepy: %s\n" % (tmp_path / "sleeper.py") in out
    assert "Did you forget to call task.wait()?" in out
