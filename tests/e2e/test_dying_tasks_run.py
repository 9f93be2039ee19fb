"""Whole runs through bin/vornik with tasks that die: each reads Aborted everywhere downstream."""
import json
import os
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

import pytest
import yaml

for needed in ("vornik.jobrig.tasks", "vornik.vextrial", "vornik.jobrig.plugins.rerun",
               "vornik.jobrig.plugins.testxml", "vornik.jobrig.plugins.pagetrail"):
    pytest.importorskip(needed)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VORNIK = os.path.join(ROOT, "bin", "vornik")

# `first` passes; `dies` ends the task process as $HOW says, unless a rerun asks it to pass.
SCRIPT = '''
import os
import signal
import time

from vornik.vextrial import testcase


@testcase
def first(marker):
    with open(marker, "a") as f:
        f.write("first\\n")


@testcase
def dies(marker, pidfile):
    with open(marker, "a") as f:
        f.write("dies\\n")
    how = os.environ.get("HOW", "")
    if how == "stubborn":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    with open(pidfile + ".tmp", "w") as f:
        f.write(str(os.getpid()))
    os.rename(pidfile + ".tmp", pidfile)
    if how == "exit":
        os._exit(0)
    if how == "kill":
        os.kill(os.getpid(), signal.SIGKILL)
    if how in ("hang", "sigint", "stubborn"):
        time.sleep(600)
'''

JOB = '''
import json
import os
import time

from vornik.jobrig import Task

HERE = os.path.dirname(os.path.abspath(__file__))


def main(runtime):
    t = Task(testscript=os.path.join(HERE, "checks.py"), taskid="victim", runtime=runtime,
             marker=os.environ["MARKER"], pidfile=os.path.join(HERE, "task.pid"))
    t.start()
    if os.environ["HOW"] in ("hang", "stubborn"):  # the time-out counts from the hanging test
        while not os.path.exists(os.path.join(HERE, "task.pid")):
            time.sleep(0.01)
    seen = {}
    try:
        t.wait(max_runtime=int(os.environ["MAX_RUNTIME"]) if os.environ.get("MAX_RUNTIME")
               else None)
    except TimeoutError as e:
        seen["raised"] = str(e)
        seen["alive_after_raise"] = t.is_alive()
    seen.update(result=str(t.result), reason=getattr(t.result, "reason", None), error=t.error,
                exitcode=t.exitcode, errors=[x.taskid for x in runtime.tasks.errors],
                error_str=runtime.tasks.error_str)
    with open(os.path.join(HERE, "seen.json"), "w") as f:
        json.dump(seen, f)
'''

# A pre_task plugin that kills its own task process before the harness starts.
PLUGIN = '''
import os
import signal

from vornik.jobrig.plugins.bases import BasePlugin


class KillsPreTask(BasePlugin):
    def pre_task(self, task):
        if os.environ.get("HOW") == "pre_task":
            os.kill(os.getpid(), signal.SIGKILL)
'''


def started(tmp_path, proc):
    pidfile = tmp_path / "task.pid"
    deadline = time.monotonic() + 60
    while not pidfile.exists():
        assert proc.poll() is None and time.monotonic() < deadline
        time.sleep(0.02)
    return int(pidfile.read_text())


def run_job(tmp_path, how, *options, max_runtime=None, interrupt=False, dossier="d"):
    (tmp_path / "checks.py").write_text(SCRIPT)
    (tmp_path / "job.py").write_text(JOB)
    (tmp_path / "killer.py").write_text(PLUGIN)
    (tmp_path / "jobrig.yaml").write_text(yaml.safe_dump({"plugins": {
        "KillsPreTask": {"order": 45, "enabled": True, "module": "killer"}}}))
    marker = tmp_path / ("marks-" + dossier)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "python"),
                                                        str(tmp_path)]),
               VORNIK_LEGACY_CLI="1", HOW=how, MARKER=str(marker),
               JOBRIG_CONFIGURATION=str(tmp_path / "jobrig.yaml"),
               MAX_RUNTIME="" if max_runtime is None else str(max_runtime))
    (tmp_path / "task.pid").unlink(missing_ok=True)
    (tmp_path / "seen.json").unlink(missing_ok=True)
    cmd = [sys.executable, VORNIK, "run", "job", str(tmp_path / "job.py"), "-dossier_dir",
           str(tmp_path / dossier), "-no_archive", "-testxml", "-html_logs", *map(str, options)]
    proc = subprocess.Popen(cmd, cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    try:
        task_pid = None
        if interrupt:
            task_pid = started(tmp_path, proc)
            proc.send_signal(signal.SIGINT)  # the job process alone, not its group
        out, _ = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, out
    ran = marker.read_text().split() if marker.exists() else []
    return tmp_path / dossier, out, ran, task_pid


def aborted_reason(record):
    result = record["result"]
    assert isinstance(result, dict) and result["result"] == "aborted", result
    return result["reason"]


TIMEOUT = ("Task 'victim' has exceeded its max runtime of '2' seconds. It has been terminated "
           "forcefully.")
ENDED_OPEN = "the task process ended before this record was closed"

CASES = [
    # how, job process's cause (what the job file reads), reason of the open section
    ("exit", "Task 'victim' exited with status 0 before reporting a result", ENDED_OPEN),
    ("kill", "Task 'victim' ended by signal 9 before reporting a result", ENDED_OPEN),
    ("hang", TIMEOUT, TIMEOUT),
    ("sigint", "Task 'victim' was terminated as a dangling task",
     "Task 'victim' was terminated as a dangling task"),
    ("pre_task", "Task 'victim' ended by signal 9 before reporting a result", None),
]


@pytest.mark.parametrize("how,cause,section_reason", CASES, ids=[c[0] for c in CASES])
def test_a_dying_task_reads_aborted_everywhere(tmp_path, how, cause, section_reason):
    dossier, out, ran, _ = run_job(tmp_path, how, max_runtime=2 if how == "hang" else None,
                                   interrupt=how == "sigint")

    # what the job file reads (an interrupted job file reads nothing: its report entry shows it)
    if how != "sigint":
        seen = json.loads((tmp_path / "seen.json").read_text())
        assert seen["result"] == "aborted" and seen["reason"] == cause, seen
        assert seen["error"] == cause and seen["errors"] == ["victim"], seen
        assert seen["error_str"] == "(1 failed to run)"
        if how == "hang":
            assert seen["raised"] == TIMEOUT and seen["alive_after_raise"] is False
    else:
        assert "Execution Interrupted" in out
    assert "!!! Exception in Task - victim !!!" in out
    assert ("!!! Dangling Tasks Detected !!!" in out) == (how == "sigint")

    # results.json: the task and its open section Aborted, counted
    with open(dossier / "results.json") as f:
        suite = json.load(f)
    [task] = suite["tasks"]
    assert task["id"] == "victim"
    assert suite["archivefile"] is None  # -no_archive: no zip is made
    if how == "pre_task":
        assert ran == []
        assert aborted_reason(task) == cause
        assert [s["type"] for s in task["sections"]] in ([], ["Plugin"])
        assert suite["summary"]["success_rate"] < 100 or not task["sections"]
    else:
        assert ran == ["first", "dies"]
        assert aborted_reason(task) == section_reason
        first, dies = task["sections"]
        assert first["result"] == "passed"
        assert aborted_reason(dies) == section_reason
        assert dies["stoptime"] is not None and dies["runtime"] >= 0
        assert suite["summary"]["aborted"] == 1 and suite["summary"]["passed"] == 1
        assert suite["summary"]["success_rate"] == 50.0

    # the report mail (logged, as no mail server is configured)
    assert "    Result       : ABORTED\n" in out
    if how != "pre_task":
        assert "Success Rate   : 50.00 %" in out

    # ResultsDetails.xml and ResultsSummary.xml
    details = ET.parse(dossier / "ResultsDetails.xml").getroot()
    xtask = details.find("testsuite/task")
    assert xtask.get("result") == "aborted"
    assert xtask.findtext("reason") == (cause if how == "pre_task" else section_reason)
    counts = ET.parse(dossier / "ResultsSummary.xml").getroot()
    if how != "pre_task":
        assert (counts.findtext("aborted"), counts.findtext("passed")) == ("1", "1")

    # testxml.xml: an error mark for the dead testcase
    root = ET.parse(dossier / "testxml.xml").getroot()
    cases = {c.get("name"): c for c in root.iter("testcase")}
    if how == "pre_task":
        assert cases["001_checks"].find("error").get("message") == "Test aborted"
    else:
        assert cases["001_first"].find("error") is None
        assert cases["002_dies"].find("error").get("message") == "Test aborted"

    # rerun.results: ABORTED, never NONE
    text = (dossier / "rerun.results").read_text()
    assert "NONE" not in text
    record = yaml.safe_load(text)
    if how == "pre_task":
        assert record["victim"]["testscript"] == str(tmp_path / "checks.py")
        assert not record["victim"].get("testcases")
    else:
        assert record["victim"]["testcases"] == [{"name": "first", "result": "PASSED"},
                                                 {"name": "dies", "result": "ABORTED"}]

    # the HTML log page is written and shows the run as aborted
    page = (dossier / "TaskLog.job.html").read_text()
    assert 'id="overall-result" class="result aborted">ABORTED<' in page or how == "pre_task"
    assert "Generating HTML report file" in out


def test_a_timed_out_task_that_ignores_sigterm_is_gone_when_wait_raises(tmp_path):
    dossier, out, ran, _ = run_job(tmp_path, "stubborn", max_runtime=2)
    seen = json.loads((tmp_path / "seen.json").read_text())
    assert seen["raised"] == TIMEOUT and seen["alive_after_raise"] is False
    assert seen["exitcode"] == -signal.SIGKILL
    assert seen["result"] == "aborted" and seen["reason"] == TIMEOUT
    assert "!!! Dangling Tasks Detected !!!" not in out


def test_a_rerun_from_a_run_with_a_dead_task_reruns_the_dead_test(tmp_path):
    first, _, ran, _ = run_job(tmp_path, "kill")
    assert ran == ["first", "dies"]
    _, out, ran, _ = run_job(tmp_path, "pass", "-rerun_file", first / "rerun.results",
                             dossier="again")
    assert ran == ["dies"]
