"""Whole runs of test scripts through bin/vornik, the harness and the report server."""
import json
import os
import subprocess
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VORNIK = os.path.join(ROOT, "bin", "vornik")
EXAMPLES = os.path.join(ROOT, "examples")

for needed in ("vornik.jobrig.tasks", "vornik.jobrig.reporter.vx", "vornik.jobrig.job"):
    pytest.importorskip(needed)
if not hasattr(pytest.importorskip("vornik.reporter"), "ReportServer"):
    pytest.skip("no report server yet", allow_module_level=True)

# Appended to every job file: the result tree as plain data, read after the tasks ended.
DUMP = '''
import json as _json

def _section(s):
    return {"id": s.id, "name": s.name, "type": s.type, "result": str(s.result),
            "logs": dict(s.logs) if "logs" in s else None,
            "sections": [_section(c) for c in s.sections]}

def dump(runtime, **extra):
    tree = runtime.details()
    tasks = [{"id": t.id, "result": str(t.result), "testscript": t.testscript,
              "sections": [_section(s) for s in t.sections]} for t in tree.tasks]
    with open(os.path.join(runtime.directory, "tree.json"), "w") as f:
        _json.dump(dict(extra, tasks=tasks), f)
'''


def run_job(tmp_path, body):
    job = tmp_path / "job.py"
    job.write_text("import os\n" + textwrap.dedent(body) + DUMP)
    dossier = tmp_path / "dossier"
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"), VORNIK_LEGACY_CLI="1")
    res = subprocess.run([VORNIK, "run", "job", str(job), "-dossier_dir", str(dossier),
                          "-no_archive"], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=120)
    assert res.returncode == 0, res.stdout + res.stderr
    with open(dossier / "tree.json") as f:
        return json.load(f), dossier


def shape(sections):
    return [(s["id"], s["type"], s["result"], shape(s["sections"])) for s in sections]


def test_demo_job_records_three_tasks(tmp_path):
    tree, dossier = run_job(tmp_path, '''
        import runpy
        demo = runpy.run_path(%r)

        def main(runtime):
            demo["main"](runtime)
            dump(runtime)
    ''' % os.path.join(EXAMPLES, "demo_job.py"))
    tasks = {t["id"]: t for t in tree["tasks"]}
    assert sorted(tasks) == ["basic", "ping", "routing"]
    assert tasks["basic"]["testscript"] == os.path.join(EXAMPLES, "basic_checks.py")
    assert [tasks[t]["result"] for t in ("basic", "routing", "ping")] == [
        "passed", "errored", "passed"]
    assert shape(tasks["basic"]["sections"]) == [
        ("common_setup", "CommonSetup", "passed", [
            ("check_testbed", "Subsection", "passed", []),
            ("prepare", "Subsection", "passed", []),
        ]),
        ("DeviceCount", "Testcase", "passed", [
            ("two_devices", "TestSection", "passed", []),
            ("names", "TestSection", "passed", []),
        ]),
        ("optional_feature", "Testcase", "skipped", []),
        ("common_cleanup", "CommonCleanup", "passed", [("release", "Subsection", "passed", [])]),
    ]
    assert shape(tasks["routing"]["sections"]) == [
        ("common_setup", "CommonSetup", "passed", [("connect", "Subsection", "passed", [])]),
        ("RouteTable", "Testcase", "failed", [
            ("has_default", "TestSection", "failed", []),
            ("private_ranges", "TestSection", "passed", []),
            ("ipv6", "TestSection", "skipped", []),
        ]),
        ("neighbour_lookup", "Testcase", "errored", []),
        ("link_state", "Testcase", "failed", []),
    ]
    assert shape(tasks["ping"]["sections"]) == [
        ("Ping", "Testcase", "passed", [
            ("loopback", "TestSection", "passed", []),
            ("neighbours", "TestSection", "passed", []),
        ]),
    ]
    # Each task has its own log; a section's lines are where its record says.
    for task_id, section, line in [("routing", 3, "link r1-r2 is down"),
                                   ("ping", 0, "ping 127.0.0.1: ok"),
                                   ("basic", 2, "feature not present on this testbed")]:
        logs = tasks[task_id]["sections"][section]["logs"]
        assert logs["file"] == str(dossier / ("TaskLog." + task_id))
        with open(logs["file"], "rb") as f:
            data = f.read()
        lines = data[logs["begin"]:logs["begin"] + logs["size"]].decode()
        assert line in lines and data.count(line.encode()) == 1
        assert "Starting section %s" % tasks[task_id]["sections"][section]["id"] in lines


def test_script_that_raises_at_import_ends_its_task_errored(tmp_path):
    bad = tmp_path / "bad_script.py"
    bad.write_text("raise ImportError('cannot reach the lab')\n")
    tree, _ = run_job(tmp_path, '''
        from vornik.jobrig import Task

        def main(runtime):
            task = Task(testscript=%r, taskid="bad", runtime=runtime)
            task.start()
            task.wait()
            dump(runtime, result=str(task.result), error=task.error)
    ''' % str(bad))
    assert tree["result"] == "errored"
    assert "Traceback" in tree["error"] and "cannot reach the lab" in tree["error"]
    assert "bad_script.py" in tree["error"]
    [task] = tree["tasks"]
    assert (task["id"], task["result"], task["sections"]) == ("bad", "errored", [])


def test_uids_skip_the_sections_they_reject(tmp_path):
    tree, _ = run_job(tmp_path, '''
        from vornik.jobrig import run

        def main(runtime):
            keep = {"common_setup", "link_state"}
            result = run(testscript=%r, taskid="some", runtime=runtime,
                         uids=lambda *uids: any(u in keep for u in uids))
            dump(runtime, result=str(result))
    ''' % os.path.join(EXAMPLES, "routing_checks.py"))
    assert tree["result"] == "failed"
    [task] = tree["tasks"]
    assert [(s["id"], s["result"]) for s in task["sections"]] == [
        ("common_setup", "passed"), ("link_state", "failed")]


def test_retry_settings_rerun_failed_testcases(tmp_path):
    tree, _ = run_job(tmp_path, '''
        from vornik.jobrig import run
        from vornik.vextrial.datafile.loader import DatafileLoader
        from vornik.vextrial.datafile.schema import retry_datafile_schema

        def main(runtime):
            runtime.retry_data = DatafileLoader(retry_datafile_schema).load(
                {"retries": 1, "retry_wait": 0, "sections": ["link_state"]})
            run(testscript=%r, taskid="retry", runtime=runtime)
            dump(runtime)
    ''' % os.path.join(EXAMPLES, "routing_checks.py"))
    [task] = tree["tasks"]
    assert [s["id"] for s in task["sections"]] == [
        "common_setup", "RouteTable", "neighbour_lookup", "link_state", "link_state[retry-1]"]


def test_run_demo_ends_with_the_dossier_and_the_summary(tmp_path):
    dossier = tmp_path / "demo"
    env = dict(os.environ, DEMO_DOSSIER=str(dossier), VORNIK_LEGACY_CLI="0")
    res = subprocess.run([os.path.join(EXAMPLES, "run-demo"), "-no_archive"], env=env,
                         capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, res.stdout + res.stderr
    tail = res.stdout[res.stdout.rindex("\nDossier directory: ") + 1:].splitlines()
    assert tail[0] == "Dossier directory: %s" % dossier
    assert tail[1] == "Result summary:"
    assert "  passed       5" in tail and "  task routing    errored (KeyError: '172.16.0.0/12')" in tail
    for name in ("results.json", "ResultsSummary.xml", "ResultsDetails.xml"):
        assert (dossier / name).is_file()
