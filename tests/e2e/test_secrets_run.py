"""Whole runs through bin/vornik: secrets on the command line stay out of the run's records."""
import os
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
