"""Whole runs through bin/vornik with the testbed option: the loaded testbed reaches the script."""
import json
import os
import subprocess
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VORNIK = os.path.join(ROOT, "bin", "vornik")

for needed in ("vornik.jobrig.tasks", "vornik.jobrig.job", "vornik.jobrig.plugins.testbed"):
    pytest.importorskip(needed)

TESTBED = textwrap.dedent("""\
    testbed:
      name: e2e-bed
    devices:
      r1: {os: iosxe}
      r2: {os: nxos}
    servers:
      tftp: {address: 192.0.2.10}
    """)

SCRIPT = textwrap.dedent('''\
    import json, os
    from vornik.vextrial import common_setup, subsection

    @common_setup
    class Setup:
        @subsection
        def record(self, testbed, runtime):
            with open(os.path.join(runtime.directory, "seen.json"), "w") as f:
                json.dump({"type": type(testbed).__name__, "name": testbed.name,
                           "devices": list(testbed.devices),
                           "os": testbed.devices["r1"].os,
                           "tftp": testbed.servers["tftp"]["address"],
                           "same": testbed is runtime.job.testbed}, f)
    ''')

JOB = textwrap.dedent('''\
    import os
    from vornik.jobrig import run

    def main(runtime):
        result = run(testscript=os.path.join(os.path.dirname(__file__), "script.py"),
                     taskid="t1", runtime=runtime)
        with open(os.path.join(runtime.directory, "job.json"), "w") as f:
            f.write('{"result": "%s", "testbed_file": "%s"}' % (result, runtime.job.testbed_file))
    ''')


def run(tmp_path, *options, legacy=True, path=()):
    (tmp_path / "script.py").write_text(SCRIPT)
    job = tmp_path / "job.py"
    job.write_text(JOB)
    dossier = tmp_path / "dossier"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "python"), *path]))
    env["VORNIK_LEGACY_CLI"] = "1" if legacy else "0"
    dossier_opt = "-dossier_dir" if legacy else "--dossier-dir"
    archive_opt = "-no_archive" if legacy else "--no-archive"
    res = subprocess.run([VORNIK, "run", "job", str(job), dossier_opt, str(dossier), archive_opt,
                          *options], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=120)
    return res, dossier


@pytest.mark.parametrize("legacy, option", [(True, "-testbed_file"), (False, "--testbed-file"),
                                            (False, "-t")])
def test_testbed_reaches_the_script(tmp_path, legacy, option):
    (tmp_path / "bed.yaml").write_text(TESTBED)
    res, dossier = run(tmp_path, option, "bed.yaml", legacy=legacy)
    assert res.returncode == 0, res.stdout + res.stderr
    seen = json.loads((dossier / "seen.json").read_text())
    assert seen == {"type": "Testbed", "name": "e2e-bed", "devices": ["r1", "r2"], "os": "iosxe",
                    "tftp": "192.0.2.10", "same": True}
    job = json.loads((dossier / "job.json").read_text())
    assert job == {"result": "passed", "testbed_file": "bed.yaml"}
    assert (dossier / "testbed.static.yaml").read_text() == TESTBED


def test_loader_source_reaches_the_script(tmp_path):
    (tmp_path / "e2e_bed_maker.py").write_text(textwrap.dedent("""\
        import yaml
        def make(text):
            return yaml.safe_load(text)
        """))
    res, dossier = run(tmp_path, "-testbed_file", "source:e2e_bed_maker:make '%s'" % TESTBED,
                       path=[str(tmp_path)])
    assert res.returncode == 0, res.stdout + res.stderr
    seen = json.loads((dossier / "seen.json").read_text())
    assert seen["name"] == "e2e-bed" and seen["devices"] == ["r1", "r2"] and seen["same"]
    assert json.loads((dossier / "job.json").read_text())["testbed_file"] == "None"
    assert not (dossier / "testbed.static.yaml").exists()


def test_missing_testbed_file_stops_the_job(tmp_path):
    res, dossier = run(tmp_path, "-testbed_file", "absent.yaml")
    out = res.stdout + res.stderr
    assert "the provided testbed file absent.yaml does not exist" in out
    assert not (dossier / "job.json").exists()  # the job file did not run
    assert not (dossier / "testbed.static.yaml").exists()


def test_demo_loads_the_example_testbed(tmp_path):
    dossier = tmp_path / "demo"
    env = dict(os.environ, DEMO_DOSSIER=str(dossier), PYTHONPATH=os.path.join(ROOT, "python"))
    res = subprocess.run([os.path.join(ROOT, "examples", "run-demo"), "-no_archive"], env=env,
                         capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, res.stdout + res.stderr
    with open(os.path.join(ROOT, "examples", "testbed.yaml"), "rb") as f:
        assert (dossier / "testbed.static.yaml").read_bytes() == f.read()
    assert "  task basic      passed" in res.stdout.splitlines()


GRAPHER = textwrap.dedent("""\
    import os

    class TopologyGrapher:
        def __init__(self, testbed, save_dir, clean_dot, file_format):
            self.testbed, self.path = testbed, os.path.join(save_dir, "drawn." + file_format)
            self.clean_dot = clean_dot

        def topo_grapher(self):
            with open(self.path, "w") as f:
                f.write("%s %s %s" % (self.testbed.name, sorted(self.testbed.devices),
                                      self.clean_dot))
    """)


def test_installed_grapher_draws_after_the_job(tmp_path):
    grapher_dir = tmp_path / "site"
    grapher_dir.mkdir()
    (grapher_dir / "plotvane.py").write_text(GRAPHER)
    (tmp_path / "bed.yaml").write_text(TESTBED)
    res, dossier = run(tmp_path, "-testbed_file", "bed.yaml", path=[str(grapher_dir)])
    assert res.returncode == 0, res.stdout + res.stderr
    assert (dossier / "drawn.pdf").read_text() == "e2e-bed ['r1', 'r2'] True"
