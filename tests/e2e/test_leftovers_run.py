"""Whole runs through bin/vornik: no helper process outlives a run that was killed."""
import os
import signal
import subprocess
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VORNIK = os.path.join(ROOT, "bin", "vornik")

# Notes the shared manager's process id, then waits to be killed.
JOB = '''
import os
import time


def main(runtime):
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "manager.pid.tmp"), "w") as f:
        f.write(str(runtime.synchro._process.pid))
    os.rename(os.path.join(here, "manager.pid.tmp"), os.path.join(here, "manager.pid"))
    time.sleep(600)
'''


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except FileNotFoundError:
        return False


def test_shared_manager_goes_with_a_killed_run(tmp_path):
    (tmp_path / "job.py").write_text(JOB)
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"), VORNIK_LEGACY_CLI="1")
    env.pop("JOBRIG_CONFIGURATION", None)
    with open(tmp_path / "out.txt", "w") as out:
        proc = subprocess.Popen([VORNIK, "run", "job", str(tmp_path / "job.py"), "-dossier_dir",
                                 str(tmp_path / "d"), "-no_archive", "-no_mail"],
                                cwd=tmp_path, env=env, stdout=out, stderr=subprocess.STDOUT)
    manager = None
    try:
        deadline = time.monotonic() + 60
        while not (tmp_path / "manager.pid").exists():
            assert proc.poll() is None, (tmp_path / "out.txt").read_text()
            assert time.monotonic() < deadline
            time.sleep(0.02)
        manager = int((tmp_path / "manager.pid").read_text())
        assert alive(manager)
        proc.kill()
        proc.wait()
        deadline = time.monotonic() + 30
        while alive(manager) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not alive(manager), "the shared manager outlived the killed run"
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        if manager and alive(manager):
            os.kill(manager, signal.SIGKILL)


def test_rejected_job_file_leaves_no_dossier_directory(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"), VORNIK_LEGACY_CLI="1")
    env.pop("JOBRIG_CONFIGURATION", None)
    kept = tmp_path / "kept"
    kept.mkdir()
    for extra in ([], ["-dossier_dir", str(tmp_path / "given")], ["-dossier_dir", str(kept)]):
        res = subprocess.run([VORNIK, "run", "job", "missing.py", *extra], cwd=tmp_path,
                             env=env, capture_output=True, text=True, timeout=60)
        assert res.returncode == 2 and "'missing.py' does not exist" in res.stderr, res.stderr
    runs = tmp_path / "runs"
    assert not runs.exists() or [p.name for p in runs.iterdir()] == []
    assert not (tmp_path / "given").exists()
    assert kept.is_dir()  # a directory that was there before stays
