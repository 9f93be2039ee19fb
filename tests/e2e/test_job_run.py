"""Whole runs of the job component through bin/vornik."""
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
