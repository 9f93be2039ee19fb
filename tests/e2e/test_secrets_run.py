"""Whole runs through bin/vornik: secrets on the command line stay out of the run's records."""
import os
import re
import subprocess
import zipfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VORNIK = os.path.join(ROOT, "bin", "vornik")

TOKEN, URL_TOKEN = "cb-T0KEN-4711", "url-T0KEN-0815"


@pytest.mark.parametrize("legacy, words", [
    ("1", ["-liveview_callback_token", TOKEN,
           "-rerun_file", "https://%s@127.0.0.1:9/earlier.zip" % URL_TOKEN]),
    ("0", ["--liveview-callback-token=" + TOKEN,
           "--rerun-file", "https://user:%s@127.0.0.1:9/earlier.zip" % URL_TOKEN]),
])
def test_command_line_secrets_are_masked_in_mail_env_and_results(tmp_path, legacy, words):
    job = tmp_path / "job.py"
    job.write_text("def main():\n    pass\n")
    dossier, archive = tmp_path / "d", tmp_path / "a"
    form = (lambda w: w) if legacy == "1" else (lambda w: "-" + w.replace("_", "-"))
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"), VORNIK_LEGACY_CLI=legacy)
    env.pop("JOBRIG_CONFIGURATION", None)
    res = subprocess.run([VORNIK, "run", "job", str(job), form("-dossier_dir"), str(dossier),
                          form("-archive_dir"), str(archive), form("-no_mail"), *words],
                         cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    out = res.stdout + res.stderr
    assert res.returncode == 0, out
    assert "CLI Arguments" in out and "127.0.0.1:9/earlier.zip" in out
    with zipfile.ZipFile(archive / "d.zip") as zf:
        stored = {n: zf.read(n).decode(errors="replace") for n in zf.namelist()}
    assert "d/env.txt" in stored and "d/results.json" in stored
    for name, text in [("output", out)] + sorted(stored.items()):
        assert TOKEN not in text and URL_TOKEN not in text, name


LOGICAL = """\
testbed: {name: dyn}
devices:
  r1: {os: iosxe, logical: true}
  r2: {os: nxos}
servers:
  tftp: {address: 192.0.2.20}
"""

BED = """\
testbed: {name: lab}
devices:
  r1: {os: iosxe}
  r2: {os: nxos}
servers:
  tftp: {address: 192.0.2.10}
"""

SCRIPT = '''\
import json, os
from vornik.vextrial import testcase

@testcase
def environment():
    with open(os.path.join(os.path.dirname(__file__), "task.json"), "w") as f:
        json.dump({"names": sorted(os.environ)}, f)
'''

# The job looks at the viewer child while it runs: its command line and its environment.
JOB = '''\
import json, os
from vornik.jobrig import run

def main(runtime):
    [plugin] = [p for p in runtime.plugins if type(p).__name__ == "LiveviewPlugin"]
    pid = plugin.liveview_process.pid
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        cmdline = f.read().decode().rstrip("\\0").split("\\0")
    with open("/proc/%d/environ" % pid, "rb") as f:
        environ = f.read().decode().rstrip("\\0").split("\\0")
    here = os.path.dirname(__file__)
    run(testscript=os.path.join(here, "script.py"), taskid="t1", runtime=runtime)
    with open(os.path.join(here, "job.json"), "w") as f:
        json.dump({"cmdline": cmdline, "child_environ": environ, "names": sorted(os.environ)}, f)
'''

PASSWORD = "pw-S3CRET-2718"
VARIABLE = "VORNIK_LIVEVIEW_CALLBACK_TOKEN"


def test_no_secret_in_any_record_output_or_command_line(tmp_path):
    import json
    for name, text in [("logical.yaml", LOGICAL), ("bed.yaml", BED), ("script.py", SCRIPT),
                       ("job.py", JOB), ("clean.yaml", "devices:\n  r2: {}\n")]:
        (tmp_path / name).write_text(text)
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"), VORNIK_LEGACY_CLI="1",
               MY_PASSWORD=PASSWORD)
    for name in ("JOBRIG_CONFIGURATION", "VORNIK_CONFIGURATION", VARIABLE):
        env.pop(name, None)
    res = subprocess.run(
        [VORNIK, "run", "job", "job.py", "-dossier_dir", "d", "-archive_dir", "a", "-no_mail",
         "-loglevel", "DEBUG", "-testbed_file", "bed.yaml", "-clean_file", "clean.yaml",
         "-logical_testbed_file", "logical.yaml", "-liveview", "-liveview_host", "127.0.0.1",
         "-liveview_callback_token", TOKEN],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=180)
    out = res.stdout + res.stderr
    assert res.returncode == 0, out
    seen = json.loads((tmp_path / "job.json").read_text())
    # The viewer child has the token in its environment alone; no other process gets it.
    assert seen["cmdline"][-1] == "-q" and "--callback-token" not in seen["cmdline"]
    assert "%s=%s" % (VARIABLE, TOKEN) in seen["child_environ"]
    assert VARIABLE not in seen["names"]
    assert VARIABLE not in json.loads((tmp_path / "task.json").read_text())["names"]
    stored = {}
    for path in (tmp_path / "d").rglob("*"):
        if path.is_file():
            stored[str(path)] = path.read_bytes().decode(errors="replace")
    with zipfile.ZipFile(tmp_path / "a" / "d.zip") as zf:
        stored.update({"zip:" + n: zf.read(n).decode(errors="replace") for n in zf.namelist()})
    joblog = stored[str(tmp_path / "d" / "JobLog.job")]
    # The lines that would show them are there, masked.
    assert "BringUp kwargs: " in joblog and "liveview_callback_token='*********'" in joblog
    assert "-liveview_callback_token '*********'" in stored[str(tmp_path / "d" / "env.txt")]
    assert re.search(r"MY_PASSWORD +: ENC\(", stored[str(tmp_path / "d" / "env.txt")])
    for name, text in [("output", out), ("viewer command line", " ".join(seen["cmdline"]))] + \
            sorted(stored.items()):
        assert TOKEN not in text and PASSWORD not in text, name
