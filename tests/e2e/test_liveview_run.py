"""The live log viewer and the end-of-run tip in whole runs through bin/vornik."""
import http.client
import json
import os
import re
import select
import socket
import signal
import subprocess
import time

import pytest

for needed in ("vornik.jobrig.plugins.logs", "vornik.jobrig.plugins.tips", "vornik.log.viewer"):
    pytest.importorskip(needed)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VORNIK = os.path.join(ROOT, "bin", "vornik")

# The job asks the viewer child for the job log while the run goes on.
LIVE_JOB = '''
import http.client
import json
import logging
import os
import time


def fetch(port, path):
    deadline = time.monotonic() + 60
    while True:
        try:
            conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=10)
            conn.request("GET", path)
            resp = conn.getresponse()
            return resp.status, resp.read().decode()
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)  # the viewer is still starting


def main(runtime):
    logging.getLogger("lab.job").info("live line for the viewer")
    [plugin] = [p for p in runtime.plugins if type(p).__name__ == "LiveviewPlugin"]
    port = runtime.args.liveview_port
    status, page = fetch(port, "/")
    status_log, joblog = fetch(port, "/JobLog.livejob")
    with open(os.path.join(os.path.dirname(__file__), "seen.json"), "w") as f:
        json.dump({"pid": plugin.liveview_process.pid, "port": port, "status": status,
                   "page": page, "joblog": joblog, "status_log": status_log}, f)
'''


def env_with_bin():
    return dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"), VORNIK_LEGACY_CLI="1",
                PATH=os.path.join(ROOT, "bin") + os.pathsep + os.environ.get("PATH", ""))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def state(pid):
    try:
        with open("/proc/%s/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return "X"


def get(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        return resp.status, resp.read().decode()
    finally:
        conn.close()


def test_live_viewer_child_serves_the_running_job(tmp_path):
    job = tmp_path / "livejob.py"
    job.write_text(LIVE_JOB)
    port = free_port()
    res = subprocess.run([VORNIK, "run", "job", str(job), "-dossier_dir", str(tmp_path / "d"),
                          "-no_archive", "-liveview", "-liveview_host", "127.0.0.1",
                          "-liveview_port", str(port)], cwd=tmp_path, env=env_with_bin(),
                         capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, res.stdout + res.stderr
    seen = json.loads((tmp_path / "seen.json").read_text())
    assert seen["port"] == str(port) and seen["status"] == 200 and seen["status_log"] == 200
    assert ">JobLog.livejob<" in seen["page"]
    assert "live line for the viewer" in seen["joblog"]
    # Stopped at post_job, without the run waiting for it.
    pid = seen["pid"]
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        fd = None
    if fd is not None:
        try:
            poller = select.poll()
            poller.register(fd, select.POLLIN)
            assert poller.poll(60000), "the viewer child is still running"
        finally:
            os.close(fd)
    assert "Pro Tip\n-------" in res.stdout


@pytest.mark.parametrize("live", [False, True])
def test_keepalive_hands_the_process_over_to_the_viewer_of_the_archive(tmp_path, live):
    job = tmp_path / "livejob.py"
    job.write_text(LIVE_JOB if live else
                   "import logging\n\ndef main(runtime):\n"
                   "    logging.getLogger('lab.job').info('live line for the viewer')\n")
    args = [VORNIK, "run", "job", str(job), "-dossier_dir", str(tmp_path / "d"),
            "-archive_dir", str(tmp_path / "archive"), "-liveview_keepalive",
            "-liveview_host", "127.0.0.1"] + (["-liveview"] if live else [])
    proc = subprocess.Popen(args, cwd=tmp_path, env=env_with_bin(), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    try:
        out = []
        for line in proc.stdout:
            out.append(line)
            if line.startswith("Log viewer: serving the archive"):
                break
        text = "".join(out)
        m = re.search(r"serving the archive (\S+) at http://127\.0\.0\.1:(\d+)/", text)
        assert m, text
        assert m.group(1) == str(tmp_path / "archive" / "d.zip")
        port = int(m.group(2))
        # The tip hook was registered after the hand-over, so it ran before it.
        assert text.index("Pro Tip\n-------") < text.index("Log viewer: serving the archive")
        assert "Archive: " in text  # what the run printed is not lost by the hand-over
        status, joblog = get(port, "/JobLog.livejob")
        assert status == 200 and "live line for the viewer" in joblog
        if live:
            # The child and the hand-over used the same port, found by the plugin.
            seen = json.loads((tmp_path / "seen.json").read_text())
            assert seen["port"] == str(port)
        assert proc.poll() is None  # the run's process is now the viewer
        # Nothing of the run is left running beside it (the shared manager was stopped).
        # (The stopped live child may wait there as a zombie.)
        with open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)) as f:
            assert [pid for pid in f.read().split() if state(pid) != "Z"] == []
    finally:
        proc.terminate()
        proc.wait(timeout=30)


def test_keepalive_without_archive_reports_the_error_and_exits_normally(tmp_path):
    job = tmp_path / "livejob.py"
    job.write_text("def main():\n    pass\n")
    res = subprocess.run([VORNIK, "run", "job", str(job), "-dossier_dir", str(tmp_path / "d"),
                          "-no_archive", "-liveview_keepalive"], cwd=tmp_path, env=env_with_bin(),
                         capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, res.stdout + res.stderr
    assert "the run made no archive" in res.stderr
    assert "Pro Tip" in res.stdout


BROKEN = '''
from vornik.jobrig.plugins.bases import BasePlugin


class Broken(BasePlugin):
    def pre_job(self):
        raise RuntimeError("no lab today")
'''


def viewers_of(dossier):
    """Live processes of 'vornik logs view' on this dossier directory."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if b"view" in words and str(dossier).encode() in words and state(entry) not in "ZX":
            found.append(int(entry))
    return found


# Holds pre_job until the viewer has announced itself: a run that fails fast would otherwise end
# it before it serves.
AWAIT_VIEWER = '''
import os, time
from vornik.jobrig.plugins.bases import BasePlugin


class AwaitViewer(BasePlugin):
    def pre_job(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with open(os.environ["VIEWER_OUT"]) as fh:
                if "Log viewer: serving" in fh.read():
                    return
            time.sleep(0.02)
'''


def test_viewer_child_ends_with_a_run_whose_pre_job_failed(tmp_path):
    # A failed pre_job skips post_job, the stage that stops the viewer.
    job = tmp_path / "job.py"
    job.write_text("def main():\n    pass\n")
    dossier = tmp_path / "d"
    (tmp_path / "await_viewer.py").write_text(AWAIT_VIEWER)
    cfg = tmp_path / "jobrig.yaml"
    cfg.write_text('plugins:\n  AwaitViewer: {order: 36, enabled: true, module: await_viewer}\n')
    env = dict(env_with_bin(), JOBRIG_CONFIGURATION=str(cfg), VIEWER_OUT=str(tmp_path / "out.txt"),
               PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "python"), str(tmp_path)]))
    # Output into a file: a viewer left behind would hold a pipe open.
    with open(tmp_path / "out.txt", "w") as log:
        res = subprocess.run([VORNIK, "run", "job", str(job), "-dossier_dir", str(dossier),
                              "-no_archive", "-no_mail", "-liveview", "-liveview_host",
                              "127.0.0.1", "-testbed_file", str(tmp_path / "missing.yaml")],
                             cwd=tmp_path, env=env, stdout=log,
                             stderr=subprocess.STDOUT, timeout=120)
    out = (tmp_path / "out.txt").read_text()
    assert res.returncode == 0, out
    assert "Log viewer: serving %s" % dossier in out and "does not exist" in out
    deadline = time.monotonic() + 30
    try:
        while viewers_of(dossier) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert viewers_of(dossier) == [], "the viewer child outlived the run"
    finally:
        for pid in viewers_of(dossier):
            os.kill(pid, signal.SIGKILL)


def test_a_failed_pre_job_registers_no_hand_over(tmp_path):
    # post_job registers the hand-over: a run that skips it must not hand over, and its viewer
    # child ends with it.
    (tmp_path / "broken_plugin.py").write_text(BROKEN)
    cfg = tmp_path / "jobrig.yaml"
    cfg.write_text('plugins:\n  Broken: {order: 5, enabled: true, module: broken_plugin}\n')
    job = tmp_path / "livejob.py"
    job.write_text("def main():\n    pass\n")
    dossier = tmp_path / "d"
    env = dict(env_with_bin(), JOBRIG_CONFIGURATION=str(cfg),
               PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "python"), str(tmp_path)]))
    with open(tmp_path / "out.txt", "w") as out:
        res = subprocess.run([VORNIK, "run", "job", str(job), "-dossier_dir", str(dossier),
                              "-no_archive", "-liveview", "-liveview_host", "127.0.0.1",
                              "-liveview_keepalive"], cwd=tmp_path, env=env, stdout=out,
                             stderr=subprocess.STDOUT, timeout=120)
    deadline = time.monotonic() + 30
    try:
        assert res.returncode == 0, (tmp_path / "out.txt").read_text()
        # No hand-over hook (it would report the missing archive).
        assert "made no archive" not in (tmp_path / "out.txt").read_text()
        while viewers_of(dossier) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert viewers_of(dossier) == [], "the viewer child outlived the run"
    finally:
        for pid in viewers_of(dossier):
            os.kill(pid, signal.SIGKILL)
