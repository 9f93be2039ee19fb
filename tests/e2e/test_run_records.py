"""Whole runs with the default tables: the run record's link, folders, copies and environment."""
import glob
import json
import os
import zipfile

import pytest
import yaml

JOB = '''
import json, os

def main(runtime):
    d = runtime.directory
    link = os.path.join(os.path.dirname(d), "records_job")
    seen = {"link": os.path.islink(link) and os.readlink(link) == d,
            "taskresults": os.path.isdir(os.path.join(d, "taskresults")),
            "files": sorted(os.listdir(d))}
    with open(os.environ["SEEN_FILE"], "w") as fh:
        json.dump(seen, fh)
'''

VORNIK_CONFIG = {"secrets": {"string": {"key": "k-999-secret"}, "env": {"hide_pattern": "SECRET_"}},
                 "report": {"xml": False}}


@pytest.fixture
def setup(runner, tmp_path):
    runner.config.write_text("")
    job = runner.job(name="records_job.py", body=JOB)
    (tmp_path / "records_job.tem").write_text("profile: nightly\n")
    conf = tmp_path / "vornik.yaml"
    conf.write_text(yaml.safe_dump(VORNIK_CONFIG))
    runner.env.update(SEEN_FILE=str(tmp_path / "seen.json"), SECRET_TOKEN="tok-123-clear")
    return runner, job, conf


def only_dossier(runner):
    found = glob.glob(str(runner.dir / "runs" / "records_job.*"))
    assert len(found) == 1, found
    return found[0]


def test_run_record_of_a_default_run(setup, tmp_path):
    runner, job, conf = setup
    res = runner.run("run", "job", job, "-vornik_configuration", conf)
    assert res.returncode == 0, res.stdout[-3000:] + res.stderr[-3000:]
    seen = json.loads((tmp_path / "seen.json").read_text())
    assert seen["link"] and seen["taskresults"]
    for name in ("records_job.py", "records_job.tem", "vornik.configuration.yaml",
                 "jobrig.configuration.yaml", "env.txt"):
        assert name in seen["files"]

    d = only_dossier(runner)
    assert not os.path.lexists(runner.dir / "runs" / "records_job")  # removed after the job
    assert not os.path.exists(os.path.join(d, "taskresults"))
    assert open(os.path.join(d, "records_job.py")).read() == JOB
    assert open(os.path.join(d, "records_job.tem")).read() == "profile: nightly\n"

    archived = yaml.safe_load(open(os.path.join(d, "vornik.configuration.yaml")))
    assert archived["secrets"]["string"]["key"] == "*********"
    assert archived["secrets"]["env"] == {"hide_pattern": "SECRET_"}
    tables = yaml.safe_load(open(os.path.join(d, "jobrig.configuration.yaml")))
    assert tables["plugins"]["EnvironmentDebugPlugin"] == {
        "order": 70, "enabled": True, "module": "vornik.jobrig.plugins.debug"}
    assert tables["components"]["dossier"] == {"class": "vornik.jobrig.dossier.Dossier"}

    env = open(os.path.join(d, "env.txt")).read()
    for title in ("Runtime Values", "Environment Variables", "Pip Installed Packages",
                  "Jobrig Configuration", "Tcl Packages"):
        assert "%s\n%s\n" % (title, "=" * len(title)) in env
    assert "SECRET_TOKEN             : ENC(" in env and "tok-123-clear" not in env
    assert "SEEN_FILE                : %s\n" % (tmp_path / "seen.json") in env
    assert "'EnvironmentDebugPlugin': {'enabled': True," in env
    assert env.endswith("Not in a Tcl environment: teacup does not exist")
    for name in os.listdir(d):
        if os.path.isfile(os.path.join(d, name)):
            assert "k-999-secret" not in open(os.path.join(d, name), errors="replace").read(), name

    archive = runner.dir / "runs" / "archive" / (os.path.basename(d) + ".zip")
    with zipfile.ZipFile(archive) as zf:
        names = zf.namelist()
    top = os.path.basename(d)
    assert {top + "/env.txt", top + "/records_job.py", top + "/vornik.configuration.yaml"} <= set(names)


def test_failed_installation_check_keeps_link_and_folder(setup, tmp_path):
    runner, job, conf = setup
    fake = tmp_path / "fakebin"
    fake.mkdir()
    (fake / "vornik").write_text("#!/bin/sh\necho 'report server program missing'\nexit 1\n")
    (fake / "vornik").chmod(0o755)
    runner.env["PATH"] = str(fake) + os.pathsep + runner.env.get("PATH", "")
    res = runner.run("run", "job", job, "-vornik_configuration", conf)
    out = res.stdout + res.stderr
    assert res.returncode == 0, out[-3000:]
    assert "Caught error in plugin 'EnvironmentDebugPlugin'" in out
    assert "InstallationError: report server program missing" in out
    assert not (tmp_path / "seen.json").exists()  # the job file did not run
    d = only_dossier(runner)
    assert not os.path.exists(os.path.join(d, "env.txt"))
    assert os.readlink(runner.dir / "runs" / "records_job") == d  # no post_job: both stay
    assert os.path.isdir(os.path.join(d, "taskresults"))
    assert os.path.isfile(os.path.join(d, "records_job.py"))


@pytest.mark.parametrize("options", [["-archive_file", "{out}/ci.zip"], ["-no_archive"]])
def test_ci_run_record_leaves_no_temporary_directory(setup, tmp_path, options):
    runner, job, conf = setup
    comps = {"components": {"dossier": {"class": "vornik.jobrig.dossier.cihost.CihostDossier"}}}
    runner.config.write_text(yaml.safe_dump(comps))
    area = tmp_path / "tmparea"
    area.mkdir()
    runner.env["TMPDIR"] = str(area)
    out = tmp_path / "out"
    words = [w.format(out=out) for w in options]
    res = runner.run("run", "job", job, "-vornik_configuration", conf, *words)
    assert res.returncode == 0, res.stdout[-3000:] + res.stderr[-3000:]
    seen = json.loads((tmp_path / "seen.json").read_text())
    assert seen["link"] and "env.txt" in seen["files"]
    assert os.listdir(area) == []
    assert not (runner.dir / "runs").exists()
    if "-no_archive" in options:
        assert not out.exists()
    else:
        with zipfile.ZipFile(out / "ci.zip") as zf:
            assert {"dossier/env.txt", "dossier/records_job.py"} <= set(zf.namelist())
