"""Whole runs through bin/vornik that something around them stops or kills: signals to the job
process or its process group, a killed job process, a killed or stopped report server, a daemon
left behind by a task. Each row checks the dossier left behind and that no process of the run
remains; every process of a run carries the row's marker in its command line."""
import json
import os
import signal
import subprocess
import sys
import time
import uuid
import zipfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VORNIK = os.path.join(ROOT, "bin", "vornik")

QUICK = '''
from vornik.vextrial import testcase


@testcase
def quick():
    pass
'''

# Starts a grandchild (marked like the rest of the run), says so, then takes its time.
SLOW = '''
import os
import subprocess
import sys
import time

from vornik.vextrial import testcase


@testcase
def slow(uid):
    marker = os.environ["SURVIVE_MARKER"]
    subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)", marker])
    with open(os.path.join(os.environ["SURVIVE_DIR"], str(uid) + ".child"), "w"):
        pass
    time.sleep(40)
'''

# Leaves a daemon (double fork, new session) that ignores the termination signal, and ends.
DAEMON = '''
import os
import signal
import sys

from vornik.vextrial import testcase


@testcase
def leave_a_daemon():
    marker = os.environ["SURVIVE_MARKER"]
    if os.fork() == 0:
        os.setsid()
        if os.fork() == 0:
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            os.execv(sys.executable, [sys.executable, "-c",
                                      "import signal, time; signal.signal(signal.SIGTERM, "
                                      "signal.SIG_IGN); time.sleep(120)", marker])
        os._exit(0)
    os.wait()
'''

JOB = '''
import os
import time

from vornik.jobrig import Task, run


def main(runtime):
    here = os.environ["SURVIVE_DIR"]
    mode = os.environ["SURVIVE_MODE"]

    def flag(name):
        open(os.path.join(here, name), "w").close()

    run(os.path.join(here, "quick.py"), taskid="quick")
    if mode == "server":
        flag("ready")
        while not os.path.exists(os.path.join(here, "go")):
            time.sleep(0.05)
        run(os.path.join(here, "quick.py"), taskid="later")
        return
    if mode == "daemon":
        run(os.path.join(here, "daemon.py"), taskid="daemon")
        return
    tasks = [Task(os.path.join(here, "slow.py"), taskid="slow%d" % i) for i in (1, 2)]
    for t in tasks:
        t.start()
    flag("ready")
    try:
        for t in tasks:
            t.wait()
    except KeyboardInterrupt:
        if mode != "stubborn":
            raise
        flag("caught")  # and does not end: only a later signal ends the run
        time.sleep(60)
'''


def run_processes(marker):
    """Process ids of live processes whose command line holds the marker."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmd = f.read()
        except OSError:
            continue
        if marker.encode() in cmd and int(entry) != os.getpid():
            found.append((int(entry), cmd.replace(b"\0", b" ").decode(errors="replace")))
    return found


def wait_for(cond, what, proc, out, limit=60):
    deadline = time.monotonic() + limit
    while not cond():
        assert proc.poll() is None, f"the run ended before {what}:\n{out.read_text()}"
        assert time.monotonic() < deadline, f"no {what} after {limit} s:\n{out.read_text()}"
        time.sleep(0.05)


def signal_job(sig):
    return lambda run: os.kill(run.proc.pid, sig)


def signal_group(sig):
    return lambda run: os.killpg(run.proc.pid, sig)


def hang_up_after_the_terminal_went(run):
    os.close(run.terminal)
    run.terminal = None
    os.kill(run.proc.pid, signal.SIGHUP)


def signal_thrice(run):
    os.kill(run.proc.pid, signal.SIGTERM)
    first = time.monotonic()
    wait_for(lambda: (run.tmp / "caught").exists(), "the job file's catch", run.proc, run.out)
    os.kill(run.proc.pid, signal.SIGTERM)  # within 5 s: ignored
    wait_for(lambda: "ignored" in run.joblog(), "the ignored signal's line", run.proc, run.out)
    time.sleep(max(0.0, first + 5.5 - time.monotonic()))
    os.kill(run.proc.pid, signal.SIGINT)  # later: ends every process at once


def kill_server(run):
    os.kill(run.server_pid(), signal.SIGKILL)


def stop_server(run):
    os.kill(run.server_pid(), signal.SIGSTOP)


class Run:
    def __init__(self, tmp_path, mode, marker, reply_timeout, tty=False):
        self.tmp = tmp_path
        self.dossier = tmp_path / f"dossier-{marker}"
        self.archive = tmp_path / "archive" / f"{self.dossier.name}.zip"
        self.out = tmp_path / "out.txt"
        for name, text in (("job.py", JOB), ("quick.py", QUICK), ("slow.py", SLOW),
                           ("daemon.py", DAEMON)):
            (tmp_path / name).write_text(text)
        (tmp_path / "vornik.yaml").write_text(f"reporter:\n  client:\n    timeout: {reply_timeout}\n")
        env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"), VORNIK_LEGACY_CLI="1",
                   SURVIVE_DIR=str(tmp_path), SURVIVE_MODE=mode, SURVIVE_MARKER=marker)
        env.pop("JOBRIG_CONFIGURATION", None)
        self.terminal = None
        with open(self.out, "w") as out:
            if tty:  # the run writes to a terminal, which goes away later
                self.terminal, screen = os.openpty()
                out = screen
            # A session of its own: a signal to the run's process group reaches nothing else.
            self.proc = subprocess.Popen(
                [sys.executable, VORNIK, "run", "job", str(tmp_path / "job.py"), "-dossier_dir",
                 str(self.dossier), "-archive_dir", str(tmp_path / "archive"), "-no_mail",
                 "-vornik_configuration", str(tmp_path / "vornik.yaml")],
                cwd=tmp_path, env=env, stdout=out, stderr=subprocess.STDOUT,
                start_new_session=True)
            if tty:
                os.close(screen)

    def server(self):
        found = [(pid, cmd) for pid, cmd in run_processes(str(self.dossier))
                 if "vornik-reportd" in cmd]
        assert len(found) == 1, found
        return found[0]

    def server_pid(self):
        return self.server()[0]

    def journal(self):
        words = self.server()[1].split()
        return words[words.index("--journal") + 1]

    def results(self):
        return json.loads((self.dossier / "results.json").read_text())

    def task_results(self):
        return {t["id"]: t["result"] for t in self.results()["tasks"]}

    def joblog(self):
        return (self.dossier / "JobLog.job").read_text()


def end_steps_ran(run):
    for name in ("results.json", "ResultsDetails.xml", "ResultsSummary.xml", "rerun.results"):
        assert (run.dossier / name).is_file(), name
    with zipfile.ZipFile(run.archive) as z:
        assert f"{run.dossier.name}/results.json" in z.namelist()
    assert run.task_results()["quick"] == "passed"


def interrupted_by(name):
    def check(run):
        end_steps_ran(run)
        log = run.joblog()
        assert "Ctrl+C keyboard interrupt detected..." in log
        assert log.count(f"Interrupted by {name}") == 1
        results = run.task_results()
        for task in ("slow1", "slow2"):
            result = results[task]
            assert isinstance(result, dict) and result["result"] == "aborted", results
    return check


def ended_at_once(run):
    nothing_written(run)
    log = run.joblog()
    assert log.count("SIGTERM received within 5 s of SIGTERM: ignored") == 1
    assert "SIGINT received again: ending every process of the run at once" in log


def nothing_written(run):
    assert not (run.dossier / "results.json").exists()


def server_replaced(run):
    end_steps_ran(run)
    assert run.task_results() == {"quick": "passed", "later": "passed"}
    assert run.joblog().count("The report server was lost mid-run") == 1
    assert "replayed" in (run.dossier / "reportserver.log").read_text()


def server_wedged(run):
    end_steps_ran(run)
    assert "did not answer" in run.joblog()
    assert run.joblog().count("The report server was lost mid-run") == 1


def daemon_swept(run):
    end_steps_ran(run)
    lines = [ln for ln in run.joblog().splitlines() if "left behind by the run" in ln]
    assert len(lines) == 1 and "WARNING" in lines[0] and "time.sleep(120)" in lines[0], lines


ROWS = [
    # id, job mode, when to act, action, exit status (None: killed), dossier check
    ("sigterm", "slow", "ready", signal_job(signal.SIGTERM), 128 + signal.SIGTERM,
     interrupted_by("SIGTERM")),
    ("sighup", "slow", "ready", signal_job(signal.SIGHUP), 128 + signal.SIGHUP,
     interrupted_by("SIGHUP")),
    ("sigterm-to-the-group", "slow", "ready", signal_group(signal.SIGTERM),
     128 + signal.SIGTERM, interrupted_by("SIGTERM")),
    ("sighup-terminal-gone", "slow", "ready", hang_up_after_the_terminal_went,
     128 + signal.SIGHUP, interrupted_by("SIGHUP")),
    ("second-and-third-signal", "stubborn", "ready", signal_thrice, 128 + signal.SIGINT,
     ended_at_once),
    ("job-killed", "slow", "ready", signal_job(signal.SIGKILL), -signal.SIGKILL,
     nothing_written),
    ("server-killed", "server", "ready", kill_server, 0, server_replaced),
    ("server-stopped", "server", "ready", stop_server, 0, server_wedged),
    ("daemon-left-behind", "daemon", None, None, 0, daemon_swept),
]


@pytest.mark.parametrize("mode, when, act, status, check",
                         [pytest.param(*row[1:], id=row[0]) for row in ROWS])
def test_the_run_survives_and_leaves_nothing_running(tmp_path, mode, when, act, status, check):
    marker = uuid.uuid4().hex
    # A short bound on replies only where the server is stopped: a loaded machine may be slow.
    run = Run(tmp_path, mode, marker, 2 if act is stop_server else 60,
              tty=act is hang_up_after_the_terminal_went)
    journal = None
    try:
        if when:
            wait_for(lambda: (tmp_path / when).exists(), when, run.proc, run.out)
            journal = run.journal()
            assert os.path.isfile(journal)
            if mode == "slow":  # both grandchildren are up
                wait_for(lambda: len(list(tmp_path.glob("*.child"))) == 2, "grandchildren",
                         run.proc, run.out)
            act(run)
            (tmp_path / "go").touch()
        assert run.proc.wait(timeout=120) == status, run.out.read_text()
        deadline = time.monotonic() + 10
        while run_processes(marker) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert run_processes(marker) == [], run.out.read_text()
        check(run)
        assert journal is None or not os.path.exists(journal)  # removed when the server stops
    finally:
        for pid, _ in run_processes(marker):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if run.proc.poll() is None:
            run.proc.kill()
            run.proc.wait()
        if run.terminal is not None:
            os.close(run.terminal)
