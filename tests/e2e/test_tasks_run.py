"""Tasks in whole runs through bin/vornik with the default tables."""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

pytest.importorskip("vornik.jobrig.tasks")
pytest.importorskip("vornik.vextrial")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VORNIK = os.path.join(ROOT, "bin", "vornik")

SCRIPT = '''
import os
import time

from vornik.vextrial import fail, testcase


@testcase
def outcome(outcome, delay, pidfile=None):
    if pidfile:
        with open(pidfile + ".tmp", "w") as f:
            f.write(str(os.getpid()))
        os.rename(pidfile + ".tmp", pidfile)
    time.sleep(delay)
    if outcome == "fail":
        fail("asked to fail")
'''

SIDE_BY_SIDE = '''
import os

from vornik.jobrig import Task

HERE = os.path.dirname(os.path.abspath(__file__))


def main(runtime):
    tasks = [Task(testscript=os.path.join(HERE, "check.py"), taskid="t%02d" % i, runtime=runtime,
                  outcome="fail" if i % 3 == 0 else "pass", delay=0.2)
             for i in range(32)]
    for t in tasks:
        t.start()
    alive = len(runtime.tasks.active)
    for t in tasks:
        t.wait()
    with open(os.path.join(HERE, "results.txt"), "w") as f:
        f.write("alive %d\\n" % alive)
        for t in tasks:
            f.write("%s %s %s\\n" % (t.taskid, t.result, t.exitcode))
'''

INTERRUPTED = '''
import os

from vornik.jobrig import Task

HERE = os.path.dirname(os.path.abspath(__file__))


def main(runtime):
    quick = Task(testscript=os.path.join(HERE, "check.py"), taskid="quick", runtime=runtime,
                 outcome="pass", delay=0)
    quick.start()
    quick.wait()
    slow = Task(testscript=os.path.join(HERE, "check.py"), taskid="slow", runtime=runtime,
                outcome="pass", delay=600, pidfile=os.path.join(HERE, "slow.pid"))
    slow.start()
    slow.wait()
'''


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except FileNotFoundError:
        return False


def results_json(dossier):
    with open(os.path.join(dossier, "results.json")) as f:
        return json.load(f)


def command(tmp_path, job):
    return [sys.executable, VORNIK, "run", "job", str(job), "-dossier_dir", str(tmp_path / "d"),
            "-no_archive"]


def test_32_tasks_side_by_side_end_with_their_own_result(tmp_path):
    (tmp_path / "check.py").write_text(SCRIPT)
    job = tmp_path / "wide.py"
    job.write_text(SIDE_BY_SIDE)
    res = subprocess.run(command(tmp_path, job), cwd=tmp_path, capture_output=True, text=True,
                         timeout=120)
    assert res.returncode == 0, res.stdout + res.stderr
    lines = (tmp_path / "results.txt").read_text().splitlines()
    assert int(lines[0].split()[1]) > 1  # they did run side by side
    want = {"t%02d" % i: "failed" if i % 3 == 0 else "passed" for i in range(32)}
    assert [line.split() for line in lines[1:]] == [[k, v, "0"] for k, v in want.items()]
    report = results_json(tmp_path / "d")
    results = {t["id"]: t["result"] for t in report["tasks"]}
    assert {k: v["result"] if isinstance(v, dict) else v for k, v in results.items()} == want
    assert report["num_tasks"] == 32
    for tid in want:
        assert "Finished task execution: %s" % tid in res.stdout + res.stderr


def test_interrupt_while_waiting_terminates_and_lists_the_dangling_task(tmp_path):
    (tmp_path / "check.py").write_text(SCRIPT)
    job = tmp_path / "interrupted.py"
    job.write_text(INTERRUPTED)
    pidfile = tmp_path / "slow.pid"
    proc = subprocess.Popen(command(tmp_path, job), cwd=tmp_path, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    try:
        deadline = time.monotonic() + 60
        while not pidfile.exists():
            assert proc.poll() is None and time.monotonic() < deadline
            time.sleep(0.02)
        task_pid = int(pidfile.read_text())
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, out
    assert "Execution Interrupted" in out
    dangling = out[out.index("!!! Dangling Tasks Detected !!!"):]
    assert "slow" in dangling and "quick" not in dangling.split("Execution Interrupted")[0]
    assert not alive(task_pid)
    report = results_json(tmp_path / "d")
    assert [t["id"] for t in report["tasks"]][0] == "quick"


SAME_ID = '''
import os

from vornik.jobrig import Task

HERE = os.path.dirname(os.path.abspath(__file__))


def main(runtime):
    a = Task(testscript=os.path.join(HERE, "check.py"), taskid="dup", runtime=runtime,
             outcome="pass", delay=0.5)
    b = Task(testscript=os.path.join(HERE, "check.py"), taskid="dup", runtime=runtime,
             outcome="fail", delay=0.5)
    a.start()
    b.start()
    a.wait()
    b.wait()
'''


def test_two_tasks_of_one_id_keep_their_own_records_and_one_log(tmp_path):
    (tmp_path / "check.py").write_text(SCRIPT)
    job = tmp_path / "same.py"
    job.write_text(SAME_ID)
    res = subprocess.run(command(tmp_path, job), cwd=tmp_path, capture_output=True, text=True,
                         timeout=120)
    assert res.returncode == 0, res.stdout + res.stderr
    out = res.stdout + res.stderr
    assert out.count("Task id dup is already used by another task of this run") == 1
    report = results_json(tmp_path / "d")
    tasks = report["tasks"]
    assert [t["id"] for t in tasks] == ["dup", "dup"]
    # each task record holds its own testcase, plugin records included, whatever the order
    for t in tasks:
        assert [s["id"] for s in t["sections"] if s["type"] == "Testcase"] == ["outcome"]
    results = [t["result"]["result"] if isinstance(t["result"], dict) else t["result"]
               for t in tasks]
    assert sorted(results) == ["failed", "passed"]
    log = (tmp_path / "d" / "TaskLog.dup").read_text()
    # both tasks' lines, the first's kept when the second opened the log
    assert log.count("Running test script %s" % (tmp_path / "check.py")) == 2
    assert log.count("check.py result: passed") == 1 and log.count("check.py result: failed") == 1


EDITED_JOB = '''
import os

from vornik.jobrig import Task

HERE = os.path.dirname(os.path.abspath(__file__))


def main(runtime):
    script = os.path.join(HERE, "edited.py")
    first = Task(testscript=script, taskid="first", runtime=runtime)
    first.start()
    first.wait()
    second = Task(testscript=script, taskid="second", runtime=runtime)
    # Changed after the task was made and before it starts: the task runs the new text.
    with open(script, "w") as f:
        f.write(open(os.path.join(HERE, "later.py")).read())
    second.start()
    second.wait()
    with open(os.path.join(HERE, "results.txt"), "w") as f:
        for t in (first, second):
            f.write("%s %s\\n" % (t.taskid, t.result))
'''

PASSING = "from vornik.vextrial import testcase\n\n\n@testcase\ndef check():\n    pass\n"
FAILING = ('from vornik.vextrial import fail, testcase\n\n\n@testcase\ndef check():\n'
           '    fail("the new text ran")\n')
WARNING = ('from vornik.vextrial import testcase\n\n\n@testcase\ndef check():\n'
           '    assert (1, "compiled")\n')


@pytest.mark.parametrize("first,later,want,in_log", [
    (PASSING, FAILING, ["first passed", "second failed"], "the new text ran"),
    (PASSING, "def broken(:\n", ["first passed", "second errored"], "SyntaxError"),
    # A warning the compiler gives still reaches each task's own log.
    (WARNING, WARNING, ["first passed", "second passed"], "SyntaxWarning"),
])
def test_a_task_runs_the_script_text_it_finds_at_its_start(tmp_path, first, later, want, in_log):
    (tmp_path / "edited.py").write_text(first)
    (tmp_path / "later.py").write_text(later)
    job = tmp_path / "edited_job.py"
    job.write_text(EDITED_JOB)
    # No bytecode files: each task process meets the script's text itself.
    res = subprocess.run(command(tmp_path, job), cwd=tmp_path, capture_output=True, text=True,
                         timeout=120, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    assert res.returncode == 0, res.stdout + res.stderr
    assert (tmp_path / "results.txt").read_text().split("\n")[:2] == want
    assert in_log in (tmp_path / "d" / "TaskLog.second").read_text()
    if first == WARNING:
        assert in_log in (tmp_path / "d" / "TaskLog.first").read_text()
