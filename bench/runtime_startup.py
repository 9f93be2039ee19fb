"""Cost of the run-time around a job: a whole `vornik run job` of an empty job file (recording
components, no plugins) against the bare interpreter starting and importing the same modules."""
import os
import subprocess
import sys
import tempfile
import time

import yaml

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUNS = 10


def timed(cmd, env, cwd):
    best = None
    for _ in range(RUNS):
        t = time.perf_counter()
        subprocess.run(cmd, env=env, cwd=cwd, check=True, capture_output=True)
        d = time.perf_counter() - t
        best = d if best is None else min(best, d)
    return best


def main():
    from vornik.jobrig.config.defaults import DEFAULT_CONFIGURATION
    plugins = {name: None for name in yaml.safe_load(DEFAULT_CONFIGURATION)["plugins"]}
    with tempfile.TemporaryDirectory() as tmp:
        cfg = os.path.join(tmp, "jobrig.yaml")
        with open(cfg, "w") as fh:
            yaml.safe_dump({"plugins": plugins, "components": {
                "dossier": {"class": "rt_fakes.RecordingDossier"},
                "reporter": {"class": "rt_fakes.RecordingReporter"},
                "job": {"class": "rt_fakes.RecordingJob"}}}, fh)
        job = os.path.join(tmp, "empty.py")
        with open(job, "w") as fh:
            fh.write("def main(runtime):\n    pass\n")
        env = dict(os.environ, JOBRIG_CONFIGURATION=cfg, RT_EVENTS=os.path.join(tmp, "ev"),
                   PYTHONPATH=os.path.join(ROOT, "python") + os.pathsep + os.path.join(ROOT, "tests", "e2e"))
        run = timed([os.path.join(ROOT, "bin", "vornik"), "run", "job", job, "-no_archive"], env, tmp)
        ref = timed([sys.executable, "-c", "import multiprocessing, yaml, vornik.jobrig, rt_fakes"], env, tmp)
    print("whole run of an empty job: %.1f ms (best of %d)" % (run * 1e3, RUNS))
    print("reference, interpreter start with the same imports: %.1f ms" % (ref * 1e3))
    print("ratio: %.2f" % (run / ref))


if __name__ == "__main__":
    main()
