"""Whole runs through bin/vornik: the rerun record, reruns from it, section retries, replay extras."""
import http.server
import json
import os
import subprocess
import threading
import zipfile

import pytest
import yaml

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VORNIK = os.path.join(ROOT, "bin", "vornik")

for needed in ("vornik.jobrig.plugins.rerun", "vornik.jobrig.plugins.retry",
               "vornik.jobrig.tasks", "vornik.jobrig.reporter.vx", "vornik.jobrig.job"):
    pytest.importorskip(needed)

# Each section notes its id in the marker file of its task, so a test sees what really ran.
CHECKS = '''
import os
from vornik.vextrial import common_cleanup, common_setup, subsection, testcase


def note(marker, what):
    with open(marker, "a") as f:
        f.write(what + "\\n")


@common_setup
class CommonSetup:
    @subsection
    def connect(self, marker):
        note(marker, "common_setup")


@testcase
def good(marker):
    note(marker, "good")


@testcase
def flaky(marker, flaky_passes_on=0):
    note(marker, "flaky")
    with open(marker) as f:
        runs = f.read().split().count("flaky")
    assert flaky_passes_on and runs >= flaky_passes_on, "flaky failed on run %d" % runs


@common_cleanup
class CommonCleanup:
    @subsection
    def release(self, marker):
        note(marker, "common_cleanup")
'''

JOB = '''
import os
from vornik.jobrig import Task


def main(runtime):
    here = os.path.dirname(os.path.abspath(__file__))
    marks = os.environ["MARKS"]
    extra = {}
    if os.environ.get("FLAKY_PASSES_ON"):
        extra["flaky_passes_on"] = int(os.environ["FLAKY_PASSES_ON"])
    for tid in ("alpha", "beta"):
        t = Task(testscript=os.path.join(here, "checks.py"), taskid=tid, runtime=runtime,
                 marker=os.path.join(marks, tid), **extra)
        t.start()
        t.wait()
    g = Task(testscript=os.path.join(here, "passing.py"), taskid="gamma", runtime=runtime,
             marker=os.path.join(marks, "gamma"))
    g.start()
    g.wait()
'''

PASSING = '''
from vornik.vextrial import testcase


@testcase
def fine(marker):
    with open(marker, "a") as f:
        f.write("fine\\n")
'''


class Workspace:
    def __init__(self, tmp_path):
        self.dir = tmp_path
        (tmp_path / "checks.py").write_text(CHECKS)
        (tmp_path / "passing.py").write_text(PASSING)
        (tmp_path / "job.py").write_text(JOB)
        self.runs = 0

    def run(self, *options, env=None, archive_dir=None):
        self.runs += 1
        dossier = self.dir / ("run%d" % self.runs)
        marks = self.dir / ("marks%d" % self.runs)
        marks.mkdir()
        e = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"), VORNIK_LEGACY_CLI="1",
                 MARKS=str(marks), **(env or {}))
        e.pop("JOBRIG_CONFIGURATION", None)
        res = subprocess.run([VORNIK, "run", "job", str(self.dir / "job.py"), "-dossier_dir",
                              str(dossier), *(["-archive_dir", str(archive_dir)] if archive_dir
                                               else ["-no_archive"]),
                              *map(str, options)], cwd=self.dir,
                             env=e, capture_output=True, text=True, timeout=120)
        assert res.returncode == 0, res.stdout + res.stderr
        ran = {p.name: p.read_text().split() for p in marks.iterdir()}
        return dossier, ran, res.stdout + res.stderr


def record_of(dossier):
    text = (dossier / "rerun.results").read_text()
    assert text.startswith("# rerun.results file that contains the information of each task")
    return yaml.safe_load(text)


def suite_of(dossier):
    with open(dossier / "results.json") as f:
        return json.load(f)


@pytest.fixture
def ws(tmp_path):
    return Workspace(tmp_path)


@pytest.fixture
def first_run(ws):
    dossier, ran, _ = ws.run()
    both = ["common_setup", "good", "flaky", "common_cleanup"]
    assert ran == {"alpha": both, "beta": both, "gamma": ["fine"]}
    return dossier


def test_every_run_writes_its_record(ws, first_run):
    script = str(ws.dir / "checks.py")
    record = record_of(first_run)
    for tid in ("alpha", "beta"):
        assert record[tid] == {
            "testscript": script,
            "commonSetup": {"name": "common_setup", "result": "PASSED"},
            "commonCleanup": {"name": "common_cleanup", "result": "PASSED"},
            "testcases": [{"name": "good", "result": "PASSED"},
                          {"name": "flaky", "result": "FAILED"}]}
    assert record["gamma"] == {"testscript": str(ws.dir / "passing.py"),
                                "testcases": [{"name": "fine", "result": "PASSED"}]}


class Serve:
    """The record on a loopback web server, as a zip archive."""

    def __init__(self, body):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever)
        self.thread.start()
        self.url = "http://127.0.0.1:%d/earlier/rerun.zip" % self.server.server_port

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


@pytest.mark.parametrize("source", ["file", "zip", "web"])
def test_second_run_reruns_only_what_failed(ws, first_run, source):
    record = first_run / "rerun.results"
    server = None
    if source == "file":
        location = record
    else:
        location = ws.dir / "earlier.zip"
        with zipfile.ZipFile(location, "w") as zf:
            zf.write(record, "rerun.results")
        if source == "web":
            server = Serve(location.read_bytes())
            location = server.url
    try:
        dossier, ran, out = ws.run("-rerun_file", location)
    finally:
        if server:
            server.close()
    # The failed testcase of both tasks runs again between common setup and cleanup; the task
    # that passed does not run at all.
    assert ran == {t: ["common_setup", "flaky", "common_cleanup"] for t in ("alpha", "beta")}
    assert "gamma does not meet rerun conditions. Therefore, it will be skipped." in out
    assert yaml.safe_load((dossier / "rerun.input.yaml").read_text()) == record_of(first_run)
    # The record of the rerun holds what this run ran.
    again = record_of(dossier)
    assert sorted(again) == ["alpha", "beta"]
    assert again["alpha"]["testcases"] == [{"name": "flaky", "result": "FAILED"}]


def test_rerun_from_the_archive_the_earlier_run_made(ws, tmp_path):
    # The run's own archive keeps its files under the dossier's folder name.
    first, _, _ = ws.run(archive_dir=tmp_path / "archive")
    archive = tmp_path / "archive" / (first.name + ".zip")
    with zipfile.ZipFile(archive) as zf:
        assert first.name + "/rerun.results" in zf.namelist()
    dossier, ran, out = ws.run("-rerun_file", archive)
    assert "Everything will run." not in out
    assert ran == {t: ["common_setup", "flaky", "common_cleanup"] for t in ("alpha", "beta")}
    assert yaml.safe_load((dossier / "rerun.input.yaml").read_text()) == record_of(first)


def test_rerun_condition_and_task_option(ws, first_run):
    _, ran, _ = ws.run("-rerun_file", first_run / "rerun.results", "-rerun_condition", "errored")
    assert sorted(ran) == ["alpha", "beta", "gamma"]  # nothing errored: everything runs
    _, ran, _ = ws.run("-rerun_task", "beta", ws.dir / "checks.py", "good")
    assert ran == {"beta": ["common_setup", "good", "common_cleanup"]}


def test_rerun_task_with_a_relative_script_path_runs_nothing(ws):
    # The path is compared as given: even run from its own directory, it matches no task.
    _, ran, out = ws.run("-rerun_task", "beta", "checks.py")
    assert ran == {}
    assert "beta does not meet rerun conditions. Therefore, it will be skipped." in out


@pytest.mark.parametrize("content,warning", [
    (None, "does not exist."),
    ("key: [unclosed\n", "Unable to read rerun file"),
])
def test_missing_or_unreadable_record_runs_everything(ws, content, warning):
    location = ws.dir / "old.results"
    if content is not None:
        location.write_text(content)
    _, ran, out = ws.run("-rerun_file", location)
    assert warning in out and "Everything will run." in out
    assert sorted(ran) == ["alpha", "beta", "gamma"]


def test_malformed_record_stops_the_job_naming_the_fault(ws):
    location = ws.dir / "old.results"
    location.write_text(yaml.safe_dump({"alpha": ["not", "a", "mapping"]}))
    dossier, ran, out = ws.run("-rerun_file", location)
    assert ran == {}
    assert "the rerun record entry of alpha is not a mapping, it is a list" in out
    assert not (dossier / "rerun.results").exists()  # post_job does not run after pre_job failed


def test_retry_reruns_the_failing_section_as_set(ws):
    dossier, ran, _ = ws.run("-retry", "retries=2", "retry_wait=0", "sections=flaky",
                             env={"FLAKY_PASSES_ON": "2"})
    # alpha's flaky passes on its second attempt; beta's marker file is its own, so it does too.
    assert ran["alpha"] == ["common_setup", "good", "flaky", "flaky", "common_cleanup"]
    ids = [s["id"] for s in suite_of(dossier)["tasks"][0]["sections"]]
    assert ids == ["common_setup", "good", "flaky", "flaky[retry-1]", "common_cleanup"]
    # The record folds the attempts into one testcase with the last attempt's result.
    assert record_of(dossier)["alpha"]["testcases"] == [
        {"name": "good", "result": "PASSED"}, {"name": "flaky", "result": "PASSED"}]


def test_retry_settings_that_cannot_be_read_leave_retries_off(ws):
    _, ran, _ = ws.run("-retry", "retries=-1", env={"FLAKY_PASSES_ON": "2"})
    assert ran["alpha"] == ["common_setup", "good", "flaky", "common_cleanup"]


def test_replay_extras_reach_the_suite_record(ws):
    dossier, _, _ = ws.run(env={"LAB_REQUEST_ID": "r-42",
                                "meta": "wyl_sanity=s1,wyl_source_id=,instance_url=http://i"})
    extra = suite_of(dossier).get("extra", {})
    assert {k: extra.get(k) for k in ("request_id", "backend", "suite_id", "source_id",
                                      "instance_url")} == {
        "request_id": "r-42", "backend": "lab", "suite_id": "s1", "source_id": None,
        "instance_url": "http://i"}
