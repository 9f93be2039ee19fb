"""Whole runs through bin/vornik with small recording components."""
import glob
import os
import pathlib
import shutil
import tempfile
import zipfile

import pytest
import yaml

JOB = '''
import os
from vornik.jobrig.base import Component

def main(runtime):
    with open(os.environ["RT_EVENTS"], "a") as fh:
        fh.write("main first_opt=%s image=%s\\n" % (runtime.plugins[0].args.first_opt, runtime.args.image))
    with open(os.path.join(runtime.directory, "note.txt"), "w") as fh:
        fh.write("kept")
    runtime.mail_report.contents.insert("Second", "later", 0)
    runtime.mail_report.contents.insert("First", "job {runtime.job.name}", 0)
'''


def test_order_of_a_whole_run(runner):
    job = runner.job(body=JOB)
    res = runner.run("run", "job", job, "-first_opt", "x", "-image", "img1")
    assert res.returncode == 0, res.stderr + res.stdout
    assert runner.events() == [
        "configure_parser dossier legacy=True",
        "configure_parser reporter",
        "configure_parser job",
        "configure_parser FirstPlugin",  # the run's parser
        "configure_parser FirstPlugin",  # the plugin's own parser
        "construct dossier synchro=True",
        "construct reporter dir_exists=True",
        "construct job plugins=0",
        "construct FirstPlugin index=1",
        "construct SecondPlugin index=2",
        "construct OffPlugin index=3",
        "parse_args FirstPlugin parser=True",
        "args FirstPlugin [('first_opt', 'x')]",
        "parse_args SecondPlugin parser=False",
        "parse_args OffPlugin parser=False",
        "reporter start",
        "job run",
        "ran FirstPlugin pre_job",
        "ran SecondPlugin pre_job",
        "skip OffPlugin pre_job",
        "has_errors pre_job=True",
        "main first_opt=x image=img1",
        "ran FirstPlugin post_job",
        "skip OffPlugin post_job",
        "has_errors any=True",
        "reporter stop",
        "cleanup archive_exists=True",
    ]
    # The missing plugin is named in a warning; the report mail logged at the end shows the
    # sections the job file inserted, in order, before the run report.
    assert "GhostPlugin" in res.stdout + res.stderr
    out = res.stdout
    assert "Subject: Vornik Report - job: myjob by: " in out
    out = out[out.index("Subject: Vornik Report"):]
    assert out.index("later") < out.index("Jobrig Report")
    assert out.index("First") < out.index("job myjob") < out.index("Second") < out.index("later")


def test_dossier_and_archive_defaults(runner):
    job = runner.job(body=JOB)
    res = runner.run("run", "job", job)
    assert res.returncode == 0, res.stderr
    dossiers = glob.glob(str(runner.dir / "runs" / "myjob.*"))
    assert len(dossiers) == 1 and os.path.isfile(os.path.join(dossiers[0], "note.txt"))
    archive = runner.dir / "runs" / "archive" / (os.path.basename(dossiers[0]) + ".zip")
    with zipfile.ZipFile(archive) as zf:
        assert os.path.basename(dossiers[0]) + "/note.txt" in zf.namelist()


def test_dossier_options_and_no_archive(runner, tmp_path):
    job = runner.job(body=JOB)
    res = runner.run("run", "job", job, "-dossier_dir", tmp_path / "d", "-no_archive")
    assert res.returncode == 0, res.stderr
    assert (tmp_path / "d" / "note.txt").read_text() == "kept"
    assert not (runner.dir / "runs").exists()
    res = runner.run("run", "job", job, "-dossier_dir", tmp_path / "e", "-archive_dir", tmp_path / "a")
    assert res.returncode == 0, res.stderr
    assert (tmp_path / "a" / "e.zip").is_file()


@pytest.mark.parametrize("setting", ["environment", "configuration"])
def test_current_option_forms(runner, setting):
    if setting == "environment":
        env = {"VORNIK_LEGACY_CLI": "0"}
    else:
        cfg = runner.dir / "vornik.yaml"
        cfg.write_text("cli:\n  legacy: false\n")
        env = {"VORNIK_CONFIGURATION": str(cfg)}
    job = runner.job(body=JOB)
    res = runner.run("run", "job", job, "--first-opt", "y", "--image", "i2", env=env)
    assert res.returncode == 0, res.stderr
    assert "main first_opt=y image=i2" in runner.events()
    res = runner.run("run", "job", job, "-first_opt", "y", env=env)
    assert res.returncode == 2 and "unrecognized arguments: -first_opt" in res.stderr


def test_help_lists_every_option(runner):
    res = runner.run("run", "job", "--help")
    assert res.returncode == 0
    for word in ("-dossier_dir", "-archive_dir", "-no_archive", "-submitter", "-image",
                 "-first_opt", "-jobrig_configuration", "JOBFILE"):
        assert word in res.stdout, word


@pytest.mark.parametrize("setup, args, message", [
    ("none", [], "Did you forget to provide a jobfile?"),
    ("none", ["missing.py"], "The provided jobfile 'missing.py' does not exist."),
    ("none", ["x.py", "-no_such_option"], "unrecognized arguments: -no_such_option"),
    ("badconfig", ["x.py"], "jobrig.yaml"),
    ("none", ["x.py", "-jobrig_configuration", "nope.yaml"], "nope.yaml"),
    ("none", ["x.py", "-loglevel", "LOUD"], "invalid log level: 'LOUD'"),
])
def test_bad_input_ends_with_the_parsers_message(runner, setup, args, message):
    runner.job("x.py")
    if setup == "badconfig":
        runner.config.write_text("plugins: [unclosed\n")
    res = runner.run("run", "job", *args)
    assert res.returncode == 2, res.stdout + res.stderr
    assert message in res.stderr
    assert "usage: vornik run job" in res.stderr


def test_broken_configuration_names_file_and_error(runner):
    runner.config.write_text("plugins: [unclosed\n")
    res = runner.run("run", "job", runner.job("x.py"))
    assert res.returncode == 2
    assert str(runner.config) in res.stderr and "expected" in res.stderr


@pytest.mark.parametrize("content, fault", [
    ("cli: [unclosed\n", "did not find expected ',' or ']'"),
    (None, "No such file or directory"),
    ("- cli\n", "does not hold a mapping"),
])
@pytest.mark.parametrize("words", [["x.py"], ["--help"], ["x.py", "-no_archive"]])
def test_broken_framework_configuration_is_a_command_line_error(runner, content, fault, words):
    runner.job("x.py")
    cfg = runner.dir / "vornik.yaml"
    if content is not None:
        cfg.write_text(content)
    before = sorted(os.listdir(runner.dir))
    res = runner.run("run", "job", *words, env={"VORNIK_CONFIGURATION": str(cfg)})
    assert res.returncode == 2, res.stdout + res.stderr
    lines = res.stderr.splitlines()
    assert lines[0] == "usage: vornik run job JOBFILE [options]", res.stderr
    assert [l for l in lines if "error:" in l] == [lines[1]]
    assert str(cfg) in lines[1] and fault in res.stderr
    assert "Traceback" not in res.stderr and "-dossier_dir" not in res.stdout
    assert sorted(os.listdir(runner.dir)) == before and runner.events() == []


@pytest.mark.parametrize("slot", ["dossier", "reporter", "job"])
def test_a_table_without_a_needed_component_names_it(runner, slot):
    runner.config.write_text(yaml.safe_dump({"components": {slot: None}}))
    res = runner.run("run", "job", runner.job("x.py"))
    assert res.returncode == 2, res.stdout + res.stderr
    assert "error: no usable '%s' component" % slot in res.stderr
    assert "unrecognized arguments" not in res.stderr and "Traceback" not in res.stderr
    assert not (runner.dir / "runs").exists()


def test_not_run_job_prints_usage(runner):
    res = runner.run("walk")
    assert res.returncode == 2 and "usage: vornik run job JOBFILE" in res.stderr


def test_interrupt_still_runs_the_end_steps(runner):
    job = runner.job(body="import os, signal\ndef main(runtime):\n    os.kill(os.getpid(), signal.SIGINT)\n")
    res = runner.run("run", "job", job)
    assert res.returncode == 130 and "interrupted" in res.stderr
    assert runner.events()[-2:] == ["reporter stop", "cleanup archive_exists=True"]


def test_loglevel_debug_shows_debug_lines(runner):
    job = runner.job(body="import logging\ndef main(runtime):\n    logging.getLogger('x').debug('deep detail')\n")
    assert "deep detail" not in runner.run("run", "job", job).stdout
    assert "deep detail" in runner.run("run", "job", job, "-loglevel", "debug").stdout


def test_unreadable_jobfile(runner):
    # Root reads every file: then the run is made as an unprivileged user in a scratch directory
    # that user may write.
    prefix = []
    if os.getuid() == 0:
        if not shutil.which("setpriv"):
            pytest.skip("needs setpriv to drop root")
        scratch = tempfile.mkdtemp(prefix="rt_unreadable_", dir="/tmp")
        os.chmod(scratch, 0o777)
        runner.move_to(pathlib.Path(scratch))
        prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    try:
        runner.job("locked.py").chmod(0)
        res = runner.run("run", "job", "locked.py", prefix=prefix)
        assert res.returncode == 2, res.stdout + res.stderr
        assert "Jobfile 'locked.py' cannot be read: invalid permissions" in res.stderr
    finally:
        if prefix:
            shutil.rmtree(runner.dir, ignore_errors=True)
