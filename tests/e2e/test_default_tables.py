"""A run with the default component and plugin tables, once the real components exist."""
import glob
import importlib.util
import os

import pytest

REAL = ("vornik.jobrig.job", "vornik.jobrig.reporter.vx", "vornik.jobrig.tasks")


def _present(name):
    try:
        return importlib.util.find_spec(name) is not None
    except ModuleNotFoundError:
        return False


def _report_service():
    # Read the package's files: another test may have put a stand-in into sys.modules.
    spec = importlib.util.find_spec("vornik.reporter")
    return any(glob.glob(os.path.join(p, "*.so")) for p in spec.submodule_search_locations)


pytestmark = pytest.mark.skipif(not (all(map(_present, REAL)) and _report_service()),
                                reason="needs the real job, reporter, task and report modules")


def test_default_run(runner):
    runner.config.write_text("")
    job = runner.job(body="def main(runtime):\n    pass\n")
    res = runner.run("run", "job", job)
    assert res.returncode == 0, res.stdout[-3000:] + res.stderr[-3000:]
    assert "Starting job run" in res.stdout + res.stderr
    dossiers = glob.glob(str(runner.dir / "runs" / "myjob.*"))
    assert len(dossiers) == 1
    assert os.path.isfile(runner.dir / "runs" / "archive" / (os.path.basename(dossiers[0]) + ".zip"))
