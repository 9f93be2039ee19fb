"""Whole runs through bin/vornik with the clean plugin: clean, bring-up, tear-down, records."""
import json
import os
import subprocess
import textwrap

import pytest
import yaml

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VORNIK = os.path.join(ROOT, "bin", "vornik")
HERE = os.path.dirname(os.path.abspath(__file__))

for needed in ("vornik.jobrig.plugins.purgo", "vornik.jobrig.plugins.testbed", "vornik.bringup"):
    pytest.importorskip(needed)

try:
    import vornik.jobrig.plugins.logs  # noqa: F401
    LOG_PLUGINS = {}
except ImportError:
    LOG_PLUGINS = {"JobLogStandIn": {"order": 40, "enabled": True, "module": "purgo_e2e_plugins"}}

TESTBED = """\
testbed: {name: lab}
devices:
  r1:
    os: iosxe
    management:
      address: {ipv4: 10.0.0.1/24}
      gateway: {ipv4: 10.0.0.254}
  r2: {os: nxos}
servers:
  tftp: {address: 192.0.2.10}
"""

LOGICAL = """\
testbed: {name: dyn}
devices:
  r1: {os: iosxe, logical: true}
  r2: {os: nxos}
servers:
  tftp: {address: 192.0.2.20}
"""

CLEAN = """\
cleaners:
  BasicClean:
    devices: [r1, r2]
    steps: [connect, reload]
devices:
  r1: {images: [/img/r1.bin]}
  r2: {}
"""

SCRIPT = '''\
import json, os
from vornik.vextrial import common_setup, fail, subsection

@common_setup
class Setup:
    @subsection
    def record(self, testbed, runtime):
        tid = os.path.basename(runtime.directory)
        devices = {name: {"history": len(getattr(d, "clean_history", [])),
                          "tftp": d.clean.get("device_recovery", {}).get("tftp_boot", {})
                                   .get("tftp_server") if isinstance(d.clean, dict) else None}
                   for name, d in testbed.devices.items()}
        out = os.path.join(runtime.directory, "seen-%d.json" % os.getpid())
        with open(out, "w") as f:
            json.dump({"name": testbed.name, "devices": devices}, f)
        if os.environ.get("PURGO_E2E_FAIL"):
            fail("asked to fail")
'''

JOB_ONE = '''\
import os
from vornik.jobrig import run

def main(runtime):
    run(testscript=os.path.join(os.path.dirname(__file__), "script.py"), taskid="t1",
        runtime=runtime)
'''

JOB_TWO = '''\
import os
from vornik.jobrig import Task

def main(runtime):
    script = os.path.join(os.path.dirname(__file__), "script.py")
    a = Task(testscript=script, taskid="a", runtime=runtime,
             clean_files=[os.path.join(os.path.dirname(__file__), "clean_a.yaml")])
    b = Task(testscript=script, taskid="b", runtime=runtime, clean_files=None)
    a.start(); b.start()
    a.wait(); b.wait()
'''


def vornik(tmp_path, job_body, *options, env=None, path=()):
    (tmp_path / "bed.yaml").write_text(TESTBED)
    (tmp_path / "logical.yaml").write_text(LOGICAL)
    (tmp_path / "clean.yaml").write_text(CLEAN)
    (tmp_path / "script.py").write_text(SCRIPT)
    job = tmp_path / "job.py"
    job.write_text(job_body)
    config = tmp_path / "jobrig.yaml"
    config.write_text(yaml.safe_dump({"plugins": LOG_PLUGINS}))
    dossier = tmp_path / "dossier"
    e = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "python"), HERE, *path]),
             VORNIK_LEGACY_CLI="0", JOBRIG_CONFIGURATION=str(config), **(env or {}))
    res = subprocess.run([VORNIK, "run", "job", str(job), "--dossier-dir", str(dossier),
                          "--no-archive", "--testbed-file", "bed.yaml", *options],
                         cwd=tmp_path, env=e, capture_output=True, text=True, timeout=120)
    return res, dossier


def seen(dossier):
    return sorted((json.loads(p.read_text()) for p in dossier.glob("seen-*.json")),
                  key=lambda s: s["name"])


def records(dossier, name="PurgoPlugin"):
    """The clean plugin's records in the report server's result file, job and task level."""
    results = json.loads((dossier / "results.json").read_text())
    found = [s for s in results["sections"] if s["name"] == name]
    for task in results["tasks"]:
        found += [dict(s, task=task["id"]) for s in task["sections"] if s["name"] == name]
    return results, found


def test_job_scope_clean(tmp_path):
    res, dossier = vornik(tmp_path, JOB_ONE, "--clean-file", "clean.yaml", "--invoke-clean")
    out = res.stdout + res.stderr
    assert res.returncode == 0, out
    assert (dossier / "testbed.clean.yaml").read_text() == CLEAN
    extended = yaml.safe_load((dossier / "testbed.clean.extended.yaml").read_text())
    assert extended["devices"]["r1"]["device_recovery"]["tftp_boot"] == {
        "image": ["/img/r1.bin"], "ip_address": ["10.0.0.1"], "gateway": "10.0.0.254",
        "subnet_mask": "255.255.255.0", "tftp_server": "192.0.2.10"}
    # the task inherited the cleaned testbed with its clean data
    assert seen(dossier) == [{"name": "lab", "devices": {
        "r1": {"history": 1, "tftp": "192.0.2.10"}, "r2": {"history": 1, "tftp": "192.0.2.10"}}}]
    results, recs = records(dossier)
    assert [(r["type"], r["extra"], r["logfile"]) for r in recs] == [
        ("PreJobPlugin", {"clean_files": ["clean.yaml"]}, "JobLog.job")]
    assert results["summary"]["passed"] == 1
    assert "Cleaning device r1: cleaner 0, steps ['connect', 'reload']" in out


def test_job_scope_without_invoke_clean_opens_no_record(tmp_path):
    res, dossier = vornik(tmp_path, JOB_ONE, "--clean-file", "clean.yaml")
    assert res.returncode == 0, res.stdout + res.stderr
    assert records(dossier)[1] == []
    assert seen(dossier)[0]["devices"]["r1"]["history"] == 0
    assert (dossier / "testbed.clean.extended.yaml").exists()


@pytest.mark.parametrize("failing", [False, True])
def test_bringup_and_teardown_in_job_scope(tmp_path, failing):
    clean = CLEAN + "bringup:\n  LabWorker:\n    jit_clean:\n      devices:\n        r1: {images: [/img/jit.bin]}\n"
    (tmp_path / "clean_jit.yaml").write_text(clean)
    res, dossier = vornik(tmp_path, JOB_ONE, "--clean-file", "clean_jit.yaml",
                          "--logical-testbed-file", "logical.yaml", "--invoke-clean",
                          "--skip-teardown-on-failure",
                          env={"PURGO_E2E_FAIL": "1"} if failing else None)
    out = res.stdout + res.stderr
    assert res.returncode == 0, out
    assert (dossier / "testbed.logical.yaml").read_text() == LOGICAL
    jit = yaml.safe_load((dossier / "testbed.jit_clean.yaml").read_text())
    assert jit["devices"]["r1-job"] == {"images": ["/img/jit.bin"]}
    # the script runs against the actual testbed the bring-up produced
    assert seen(dossier) == [{"name": "dyn-job", "devices": {
        "r1-job": {"history": 1, "tftp": "192.0.2.20"}, "r2": {"history": 1, "tftp": "192.0.2.20"}}}]
    extended = yaml.safe_load((dossier / "testbed.clean.extended.yaml").read_text())
    assert "r1-job" in extended["devices"]
    assert "Just-in-time clean configuration detected.  Merging ..." in out
    if failing:
        assert "Skipping teardown due to failure(s) in the job. Success rate: 0.0" in out
        assert "Leaving the dynamic topology of testbed.dynamic.yaml up" in out
        assert "torn down" not in out
    else:
        assert "Skipping teardown" not in out
        assert "Dynamic topology of testbed.dynamic.yaml torn down" in out


def test_task_scope_side_by_side(tmp_path):
    (tmp_path / "clean_a.yaml").write_text(CLEAN)
    res, dossier = vornik(tmp_path, JOB_TWO, "--clean-scope", "task", "--clean-file",
                          "clean.yaml", "--logical-testbed-file", "logical.yaml",
                          "--invoke-clean", "--loglevel", "DEBUG")
    out = res.stdout + res.stderr
    assert res.returncode == 0, out
    names = set(os.listdir(dossier))
    assert {"testbed_a.clean.yaml", "testbed_a.clean.extended.yaml", "testbed_a.logical.yaml",
            "testbed_b.clean.extended.yaml", "testbed_b.logical.yaml",
            "testbed_a.dynamic.yaml", "testbed_b.dynamic.yaml"} <= names
    assert "testbed_b.clean.yaml" not in names and "testbed.clean.extended.yaml" not in names
    got = seen(dossier)
    assert [s["name"] for s in got] == ["dyn-a", "dyn-b"]
    assert got[0]["devices"]["r1-a"]["history"] == 1
    # task b has no clean file: nothing to clean, no record
    assert got[1]["devices"]["r1-b"]["history"] == 0
    assert "Skipping clean since no cleaners have been defined in the clean_file." in out
    _, recs = records(dossier)
    assert [(r["task"], r["type"], r["extra"]) for r in recs] == [
        ("a", "PreTaskPlugin", {"clean_files": [str(tmp_path / "clean_a.yaml")]})]
    assert recs[0]["logfile"] == str(dossier / "TaskLog.a")
    for t in "ab":
        assert f"Dynamic topology of testbed_{t}.dynamic.yaml torn down" in out
    # the job process brought nothing up of its own
    assert "testbed.dynamic.yaml" not in names


def test_missing_clean_file_stops_the_job(tmp_path):
    res, dossier = vornik(tmp_path, JOB_ONE, "--clean-file", "absent.yaml", "--invoke-clean")
    out = res.stdout + res.stderr
    assert res.returncode == 0, out
    assert "the provided clean file absent.yaml does not exist" in out
    assert seen(dossier) == []  # the job file did not run
    results, recs = records(dossier)
    assert [(r["type"], r["result"]["result"], r["result"]["reason"]) for r in recs] == [
        ("PreJobPlugin", "errored", "Caught error in Plugin")]
    assert "FileNotFoundError: the provided clean file absent.yaml" in recs[0]["result"]["data"]
    assert results["tasks"] == []


GRAPHER = """\
import os

class TopologyGrapher:
    def __init__(self, testbed, task_id=None, view_graph=None, save_dir=None, clean_dot=None,
                 file_format=None):
        self.line = "%s %s %s %s %s" % (task_id, testbed.name, view_graph, clean_dot, file_format)
        self.path = os.path.join(save_dir, "drawings.txt")

    def topo_grapher(self):
        with open(self.path, "a") as f:
            f.write(self.line + "\\n")
"""


@pytest.mark.parametrize("scope,expected", [
    ("job", ["None dyn-job None True pdf", " dyn-job False True pdf"]),
    ("task", ["None lab None True pdf", "a dyn-a False True pdf", "b dyn-b False True pdf"]),
])
def test_actual_topology_is_drawn(tmp_path, scope, expected):
    site = tmp_path / "site"
    site.mkdir()
    (site / "plotvane.py").write_text(GRAPHER)
    (tmp_path / "clean_a.yaml").write_text(CLEAN)
    res, dossier = vornik(tmp_path, JOB_TWO if scope == "task" else JOB_ONE,
                          "--clean-scope", scope, "--logical-testbed-file", "logical.yaml",
                          path=[str(site)])
    assert res.returncode == 0, res.stdout + res.stderr
    # the testbed plugin draws the job's testbed as the job process holds it; the clean plugin
    # draws the topology it brought up, per task in task scope
    assert sorted((dossier / "drawings.txt").read_text().splitlines()) == sorted(expected)


def test_side_by_side_tasks_leave_one_whole_jit_file(tmp_path):
    jit = CLEAN + "bringup:\n  LabWorker:\n    jit_clean:\n      devices:\n        r1: {images: [/img/jit.bin]}\n"
    (tmp_path / "clean_a.yaml").write_text(jit)
    (tmp_path / "clean_jit.yaml").write_text(jit)
    res, dossier = vornik(tmp_path, JOB_TWO.replace("clean_files=None", "clean_files=[\n"
                          "             os.path.join(os.path.dirname(__file__), 'clean_jit.yaml')]"),
                          "--clean-scope", "task", "--logical-testbed-file", "logical.yaml",
                          "--invoke-clean")
    assert res.returncode == 0, res.stdout + res.stderr
    merged = yaml.safe_load((dossier / "testbed.jit_clean.yaml").read_text())
    assert sorted(merged["devices"]) in (["r1", "r1-a", "r2"], ["r1", "r1-b", "r2"])
    assert not list(dossier.glob("*.tmp"))
    for t in "ab":
        ext = yaml.safe_load((dossier / f"testbed_{t}.clean.extended.yaml").read_text())
        assert f"r1-{t}" in ext["devices"]  # reloaded from the clean files under actual names


def test_clean_failure_after_the_bringup_tears_down_and_stops_the_job(tmp_path):
    res, dossier = vornik(tmp_path, JOB_ONE, "--clean-file", "clean.yaml",
                          "--logical-testbed-file", "logical.yaml", "--invoke-clean",
                          "--clean-devices", "[[r1,")
    out = res.stdout + res.stderr
    assert res.returncode == 0, out
    assert "Dynamic topology of testbed.dynamic.yaml torn down" in out
    assert out.count("torn down") == 1  # by the failed clean; post_job did not run
    assert seen(dossier) == []  # the job file did not run
    _, recs = records(dossier)
    assert [(r["type"], r["result"]["result"], r["result"]["reason"]) for r in recs] == [
        ("PreJobPlugin", "errored", "Caught error in Plugin")]
    assert "ValueError: clean devices '[[r1,'" in recs[0]["result"]["data"]


def test_jit_clean_data_merges_with_the_clean_file_entry_of_the_logical_device(tmp_path):
    # The clean file names the logical router by its logical name, the bring-up's
    # just-in-time data by its actual name: both describe one device.
    jit = CLEAN.replace("r1: {images: [/img/r1.bin]}",
                        "r1: {images: [/img/r1.bin], timeout: 30, retries: 2}")
    jit += "bringup:\n  LabWorker:\n    jit_clean:\n      devices:\n        r1: {timeout: 5}\n"
    (tmp_path / "clean_jit.yaml").write_text(jit)
    res, dossier = vornik(tmp_path, JOB_ONE, "--clean-file", "clean_jit.yaml",
                          "--logical-testbed-file", "logical.yaml", "--invoke-clean",
                          "--loglevel", "DEBUG")
    out = res.stdout + res.stderr
    assert res.returncode == 0, out
    assert "Just-in-time clean configuration detected." in out
    assert "could not be merged" not in out and "Merged Clean Information" in out
    merged = out[out.index("Merged Clean Information"):]
    assert "'r1-job': {'images': ['/img/r1.bin'], 'retries': 2, 'timeout': 5}" in merged
    ext = yaml.safe_load((dossier / "testbed.clean.extended.yaml").read_text())
    assert sorted(ext["devices"]) == ["r1-job", "r2"]
