"""A manifest profile run: the generated script runs a whole job through bin/vornik as its child."""
import json
import os

import pytest

from vornik.jobrig.manifest import sandrun
from vornik.jobrig.manifest.system import main

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

JOB = '''
import os
from vornik.jobrig import run

HERE = os.path.dirname(os.path.abspath(__file__))

def main(runtime):
    result = run(testscript=os.path.join(HERE, "checks.py"), taskid="checks", runtime=runtime)
    with open(os.path.join(runtime.directory, "seen.json"), "w") as f:
        import json
        json.dump({"suite_name": runtime.args.suite_name, "result": str(result),
                   "greeting": os.environ.get("GREETING"), "cwd": os.getcwd()}, f)
'''

CHECKS = '''
from vornik.vextrial import testcase

@testcase
def greeting_is_set():
    import os
    assert os.environ["GREETING"] == "hello $(world)"
'''


@pytest.fixture
def job_dir(tmp_path, monkeypatch):
    for name in ("JOBRIG_CONFIGURATION", "VORNIK_CONFIGURATION", "VORNIK_LEGACY_CLI"):
        monkeypatch.delenv(name, raising=False)
    d = tmp_path / "nightly jobs"
    d.mkdir()
    (d / "smoke.py").write_text(JOB)
    (d / "checks.py").write_text(CHECKS)
    return d


def manifest(dossier, **more):
    environment = {
        "PATH": os.path.join(ROOT, "bin") + ":$PATH",  # finds the default job command "vornik"
        "PYTHONPATH": os.path.join(ROOT, "python"),
        "GREETING": "hello $(world)",
    }
    return dict({"name": "Nightly smoke", "type": "job",
                 "runtimes": {"system": {"environment": environment}},
                 "arguments": {"dossier-dir": str(dossier), "no-archive": True}}, **more)


@pytest.mark.parametrize("runtime_env, words", [
    ({}, ["-dossier_dir", "-no_archive", "-suite_name"]),
    ({"VORNIK_LEGACY_CLI": "0"}, ["--dossier-dir", "--no-archive", "--suite-name"]),
    ({"VORNIK_CONFIGURATION": "current.yaml"}, ["--dossier-dir", "--no-archive", "--suite-name"]),
])
def test_every_default_runs_the_job_in_the_form_it_accepts(job_dir, tmp_path, monkeypatch,
                                                           caplog, runtime_env, words):
    # The default command and runtime: "vornik" and the interpreter's path come from the caller.
    monkeypatch.setenv("PATH", os.path.join(ROOT, "bin") + os.pathsep + os.environ["PATH"])
    monkeypatch.setenv("PYTHONPATH", os.path.join(ROOT, "python"))
    monkeypatch.setenv("GREETING", "hello $(world)")
    (job_dir / "current.yaml").write_text("cli: {legacy: false}\n")
    dossier = tmp_path / "dossier"
    man = {"name": "Nightly smoke", "arguments": {"dossier-dir": str(dossier), "no-archive": True}}
    if runtime_env:
        man["runtimes"] = {"system": {"environment": runtime_env}}
    with caplog.at_level("INFO", "vornik.jobrig.manifest.sandrun"):
        assert sandrun.main({}, man, str(job_dir / "smoke.tem"), []) == 0
    executing = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Executing:")]
    assert executing == ["Executing: vornik run job smoke.py %s %s %s %s 'Nightly smoke'"
                         % (words[0], dossier, words[1], words[2])]
    seen = json.loads((dossier / "seen.json").read_text())
    assert seen["suite_name"] == "Nightly smoke" and seen["result"] == "passed"
    results = json.loads((dossier / "results.json").read_text())
    assert results["suite_name"] == "Nightly smoke"
    assert [(t["id"], t["result"]) for t in results["tasks"]] == [("checks", "passed")]
    assert not list(tmp_path.rglob("*.zip"))  # the switch reached the run


def test_script_mode_runs_the_job_through_vornik(job_dir, tmp_path):
    dossier = tmp_path / "dossier"
    assert main({}, manifest(dossier), str(job_dir / "smoke.tem"), []) == 0
    seen = json.loads((dossier / "seen.json").read_text())
    assert seen == {"suite_name": "Nightly smoke", "result": "passed",
                    "greeting": "hello $(world)", "cwd": str(job_dir)}
    results = json.loads((dossier / "results.json").read_text())
    assert [(t["id"], t["result"]) for t in results["tasks"]] == [("checks", "passed")]


def test_the_child_runs_exit_status_is_returned(job_dir, tmp_path):
    dossier = tmp_path / "dossier"
    assert main({}, manifest(dossier), str(job_dir / "smoke.tem"), ["-no_such_option"]) == 2
    assert not (dossier / "seen.json").exists()


def test_save_mode_runs_nothing(job_dir, tmp_path):
    dossier, out = tmp_path / "dossier", tmp_path / "smoke.json"
    text = main({}, manifest(dossier, SAVE_JOB_JSON=str(out)), str(job_dir / "smoke.tem"), [])
    desc = json.loads(out.read_text())
    assert text == out.read_text() and desc["job_path"] == str(job_dir)
    assert desc["command"] == ("vornik run job smoke.py -dossier_dir %s -no_archive "
                               "-suite_name 'Nightly smoke'" % dossier)
    assert desc["environment_vars"]["GREETING"] == "hello $(world)"
    assert not dossier.exists()
