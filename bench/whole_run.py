"""Per-task cost of a whole run through bin/vornik with every plugin of the default table, beside
the same run with every plugin switched off and beside pytest --forked running as many trivial
tests, all measured in this run. Per task: the difference between a run of N tasks and a run of
one task, spread over the other N - 1, so the start and end of a run do not count."""
import os
import subprocess
import sys
import tempfile
import time

from tasks import pytest_forked  # the same reference as the tasks benchmark

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VORNIK = os.path.join(ROOT, "bin", "vornik")
N = int(os.environ.get("WHOLE_RUN_TASKS", "200"))

SCRIPT = '''from vornik.vextrial import test, testcase


@testcase
class Trivial:
    @test
    def check(self):
        pass
'''

JOB = '''import os
from vornik.jobrig import run

HERE = os.path.dirname(os.path.abspath(__file__))


def main(runtime):
    for i in range(%d):
        run(testscript=os.path.join(HERE, "trivial.py"), taskid="t%%04d" %% i, runtime=runtime)
'''

PLUGINS = ["LogWarnings", "DossierSymlinkPlugin", "CopyJobfileToDossier",
           "CopyManifestFileToDossier", "LiveviewPlugin", "JobLogPlugin", "TaskLogPlugin",
           "ArchiveConfigPlugin", "TestbedPlugin", "EnvironmentDebugPlugin", "PurgoPlugin",
           "TaskResultsPlugin", "RerunPlugin", "RetryPlugin", "TestxmlPlugin", "PagetrailPlugin",
           "ReplayPlugin", "TipsPlugin"]


def run_job(directory, n, table):
    job = os.path.join(directory, "job%d.py" % n)
    with open(job, "w") as f:
        f.write(JOB % n)
    dossier = os.path.join(directory, "runs", "%s-%d" % (os.path.basename(table or "all"), n))
    cmd = [sys.executable, VORNIK, "run", "job", job, "-dossier_dir", dossier, "-no_archive",
           "-no_mail"]
    if table:
        cmd += ["-jobrig_configuration", table]
    start = time.perf_counter()
    out = subprocess.run(cmd, cwd=directory, capture_output=True, text=True)
    took = time.perf_counter() - start
    if out.returncode != 0:
        raise SystemExit("the run failed:\n" + out.stdout[-3000:] + out.stderr[-3000:])
    return took


def per_task(one, many, n):
    return (many - one) / (n - 1) * 1000.0


def main():
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "trivial.py"), "w") as f:
            f.write(SCRIPT)
        bare = os.path.join(d, "bare.yaml")
        with open(bare, "w") as f:
            f.write("plugins:\n" + "".join("    %s: {enabled: false}\n" % p for p in PLUGINS))
        full = per_task(run_job(d, 1, None), run_job(d, N, None), N)
        none = per_task(run_job(d, 1, bare), run_job(d, N, bare), N)
        forked = per_task(pytest_forked(d, 1), pytest_forked(d, N), N)
    print("%d tasks one after another through bin/vornik (ms per task):" % N)
    print("  every default plugin on:  %8.2f" % full)
    print("  every plugin off:         %8.2f" % none)
    print("  pytest --forked per test: %8.2f" % forked)
    print("ratio all plugins / pytest --forked: %6.2f" % (full / forked))
    print("ratio no plugins / pytest --forked:  %6.2f" % (none / forked))


if __name__ == "__main__":
    main()
