"""A run with the default component and plugin tables."""
import glob
import os


def test_default_run(runner):
    runner.config.write_text("")
    job = runner.job(body="def main(runtime):\n    pass\n")
    res = runner.run("run", "job", job)
    assert res.returncode == 0, res.stdout[-3000:] + res.stderr[-3000:]
    assert "Starting job run" in res.stdout + res.stderr
    dossiers = glob.glob(str(runner.dir / "runs" / "myjob.*"))
    assert len(dossiers) == 1
    assert os.path.isfile(runner.dir / "runs" / "archive" / (os.path.basename(dossiers[0]) + ".zip"))
