"""The end-of-run tip in whole runs through bin/vornik."""
import os
import subprocess

import pytest
import yaml

pytest.importorskip("vornik.jobrig.plugins.tips")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VORNIK = os.path.join(ROOT, "bin", "vornik")

BROKEN = '''
from vornik.jobrig.plugins.bases import BasePlugin


class Broken(BasePlugin):
    def pre_job(self):
        raise RuntimeError("no lab today")
'''

TIPS = {"abstraction": "Did you hear?", "logs": "vornik logs view"}


@pytest.mark.parametrize("plugins, printed", [
    ({}, True),
    ({"TipsPlugin": {"enabled": False}}, False),
    ({"Broken": {"order": 5, "enabled": True, "module": "broken_plugin"}}, False),
])
def test_one_tip_at_the_end_of_a_run(tmp_path, plugins, printed):
    (tmp_path / "broken_plugin.py").write_text(BROKEN)
    cfg = tmp_path / "jobrig.yaml"
    cfg.write_text(yaml.safe_dump({"plugins": plugins}))
    job = tmp_path / "tipjob.py"
    job.write_text("def main():\n    print('job ran', flush=True)\n")
    env = dict(os.environ, VORNIK_LEGACY_CLI="1", JOBRIG_CONFIGURATION=str(cfg),
               PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "python"), str(tmp_path)]))
    res = subprocess.run([VORNIK, "run", "job", str(job), "-dossier_dir", str(tmp_path / "d"),
                          "-no_archive"], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=120)
    assert res.returncode == 0, res.stdout + res.stderr
    assert res.stdout.count("\nPro Tip\n-------") == (1 if printed else 0)
    if printed:
        tail = res.stdout[res.stdout.index("\nPro Tip\n-------"):]
        assert any(text in tail for text in TIPS.values())
        # Printed at process exit, after everything the run itself printed.
        assert "Job finished. Wrapping up..." not in tail and "job ran" not in tail
