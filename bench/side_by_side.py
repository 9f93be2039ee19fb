"""A whole run through bin/vornik beside pytest, measured side by side in one run (medians).

Rows: trivial tasks one after another with every default plugin on and with every plugin off,
against pytest --forked; 8 side by side against pytest -n 8 --forked; a run with zero tasks
against pytest collecting nothing. Per task or test: the difference between a run of N and a run
of one, spread over the other N - 1, so the start and the end of a run do not count. The runs
of one round are interleaved, so every row sees the same load.

Then the minor page faults of one task's process beside a bare fork, exit and wait made in the
same job process (the floor), and the end of a run with many sections: results.json and the
XML files written by the report server (time, the server's peak memory above what it held
before, the file size), the result tree read into the job process and the HTML log page.

    bench/side_by_side.py [--rounds R] [--tasks N] [--sections 10000,100000] [--only rows|end]
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PY = "/usr/bin/python3"
# The package tree beside this file, also for the runs and measurements started from here.
sys.path.insert(0, os.path.join(ROOT, "python"))
os.environ["PYTHONPATH"] = os.pathsep.join(
    p for p in (os.path.join(ROOT, "python"), os.environ.get("PYTHONPATH")) if p)

# The trivial script and the plugin table of the whole-run benchmark, so both measure the same.
from whole_run import PLUGINS, SCRIPT, VORNIK  # noqa: E402


SERIAL_JOB = '''import json, os, resource
from vornik.jobrig import run

HERE = os.path.dirname(os.path.abspath(__file__))
N = %d


def faults():
    return resource.getrusage(resource.RUSAGE_CHILDREN).ru_minflt


def main(runtime):
    before = faults()
    for i in range(N):
        run(testscript=os.path.join(HERE, "trivial.py"), taskid="t%%04d" %% i, runtime=runtime)
    task = (faults() - before) / N
    out = os.environ.get("BENCH_FAULTS")
    if out:
        # The floor: a bare fork, exit and wait from this very job process.
        before = faults()
        for _ in range(N):
            pid = os.fork()
            if pid == 0:
                os._exit(0)
            os.waitpid(pid, 0)
        with open(out, "w") as f:
            json.dump({"task": task, "fork": (faults() - before) / N}, f)
'''

WIDE_JOB = '''import os
from multiprocessing.connection import wait

HERE = os.path.dirname(os.path.abspath(__file__))
N = %d


def main(runtime):
    started, running = 0, []
    while started < N or running:
        while started < N and len(running) < 8:
            t = runtime.tasks.Task(os.path.join(HERE, "trivial.py"), taskid="t%%04d" %% started)
            t.start()
            running.append(t)
            started += 1
        ready = wait([t.sentinel for t in running])
        for t in [t for t in running if t.sentinel in ready]:
            t.wait()
            running.remove(t)
'''

EMPTY_JOB = "def main(runtime):\n    pass\n"


class Bench:
    def __init__(self, directory):
        self.d = directory
        self.count = 0
        with open(os.path.join(directory, "trivial.py"), "w") as f:
            f.write(SCRIPT)
        self.bare = os.path.join(directory, "bare.yaml")
        with open(self.bare, "w") as f:
            f.write("plugins:\n" + "".join("    %s: {enabled: false}\n" % p for p in PLUGINS))
        self.empty = os.path.join(directory, "empty")
        os.mkdir(self.empty)

    def vornik(self, text, table=None, env=None):
        self.count += 1
        job = os.path.join(self.d, "job%d.py" % self.count)
        with open(job, "w") as f:
            f.write(text)
        dossier = os.path.join(self.d, "runs", str(self.count))
        cmd = [PY, VORNIK, "run", "job", job, "-dossier_dir", dossier, "-no_archive", "-no_mail"]
        if table:
            cmd += ["-jobrig_configuration", table]
        return timed(cmd, self.d, env)

    def pytest(self, n, *options, cwd=None):
        path = os.path.join(self.d, "test_trivial_%d.py" % n)
        if not os.path.exists(path):
            with open(path, "w") as f:
                for i in range(n):
                    f.write("def test_%d():\n    pass\n\n" % i)
        cmd = [PY, "-m", "pytest", "-q", "-p", "no:cacheprovider"] + list(options) + [path]
        return timed(cmd, cwd or self.d, None, passed=n)

    def collect_nothing(self):
        return timed([PY, "-m", "pytest", "-q", "-p", "no:cacheprovider"], self.empty, None,
                     codes=(5,))


def timed(cmd, cwd, env, passed=None, codes=(0,)):
    t0 = time.perf_counter()
    out = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True,
                         env=dict(os.environ, **(env or {})))
    took = time.perf_counter() - t0
    if out.returncode not in codes or (passed and ("%d passed" % passed) not in out.stdout):
        raise SystemExit("failed: %s\n%s%s" % (" ".join(cmd), out.stdout[-3000:],
                                               out.stderr[-3000:]))
    return took


def per_item(one, many, n):
    return (many - one) / (n - 1) * 1e3


def rows(rounds, n):
    with tempfile.TemporaryDirectory() as d:
        b = Bench(d)
        got = {k: [] for k in ("full", "none", "forked", "wide", "xdist", "zero", "nothing")}
        faults = []
        for _ in range(rounds):
            got["full"].append(per_item(b.vornik(SERIAL_JOB % 1), b.vornik(SERIAL_JOB % n), n))
            got["none"].append(per_item(b.vornik(SERIAL_JOB % 1, b.bare),
                                        b.vornik(SERIAL_JOB % n, b.bare), n))
            got["forked"].append(per_item(b.pytest(1, "--forked"), b.pytest(n, "--forked"), n))
            got["wide"].append(per_item(b.vornik(WIDE_JOB % 1), b.vornik(WIDE_JOB % n), n))
            got["xdist"].append(per_item(b.pytest(1, "-n", "8", "--forked"),
                                         b.pytest(n, "-n", "8", "--forked"), n))
            got["zero"].append(b.vornik(EMPTY_JOB))
            got["nothing"].append(b.collect_nothing())
            # Its own run, not timed: the floor's N bare forks are no task's cost.
            fpath = os.path.join(d, "faults.json")
            b.vornik(SERIAL_JOB % n, env={"BENCH_FAULTS": fpath})
            with open(fpath) as f:
                faults.append(json.load(f))
    m = {k: statistics.median(v) for k, v in got.items()}
    print("A whole run beside pytest, medians of %d rounds, N = %d" % (rounds, n))
    print("%-58s %9s %9s %6s" % ("", "jobrig", "pytest", "ratio"))
    line = "%-58s %9.2f %9.2f %6.2f"
    print(line % ("one task after another, every default plugin on, ms/task",
                  m["full"], m["forked"], m["full"] / m["forked"]))
    print(line % ("the same with every plugin off, ms/task", m["none"], m["forked"],
                  m["none"] / m["forked"]))
    print(line % ("8 side by side (pytest -n 8 --forked), ms/task", m["wide"], m["xdist"],
                  m["wide"] / m["xdist"]))
    print(line % ("a run with zero tasks vs collecting nothing, s", m["zero"], m["nothing"],
                  m["zero"] / m["nothing"]))
    task = statistics.median(f["task"] for f in faults)
    fork = statistics.median(f["fork"] for f in faults)
    print()
    print("minor page faults per child: task %.0f, bare fork from the job process %.0f "
          "(ratio %.2f)" % (task, fork, task / fork))
    sys.stdout.flush()


# ---- the end of a run with many sections ---------------------------------------------------

def children_named(name):
    me = str(os.getpid())
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/comm" % p) as f:
                comm = f.read().strip()
        except OSError:
            continue
        if fields[1] == me and name in comm:
            yield int(p)


def rss(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


def sync(path):
    import socket
    import struct
    data = json.dumps({"op": "sync", "t": time.time(), "kw": {}}).encode()
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall(struct.pack("<I", len(data)) + data)
    head = s.recv(4, socket.MSG_WAITALL)
    s.recv(struct.unpack("<I", head)[0], socket.MSG_WAITALL)
    s.close()


def reset_peak(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def step(pid, fn):
    """Time of fn and the peak of pid's resident memory above what it held before."""
    reset_peak(pid)
    before = rss(pid, "VmRSS")
    t0 = time.perf_counter()
    value = fn()
    took = time.perf_counter() - t0
    return took, max(0, rss(pid, "VmHWM") - before), value


def end_of_run(sections):
    """Runs in a process of its own, so that one size's memory does not carry into the next."""
    from types import SimpleNamespace
    from vornik.reporter import Explorer, ReportClient, ReportServer
    from vornik.results import Passed
    from vornik.jobrig.plugins.pagetrail import PagetrailPlugin

    per_case = 10
    out = {}
    me = os.getpid()

    def filled(d):
        """A report server holding one task of `sections` sections, and a client of it."""
        server = ReportServer(runtimedir=d)
        server.start_server()
        (spid,) = children_named("reportd")
        client = ReportClient(socketpath=server._socketpath)
        client.connect()
        log = os.path.join(d, "TaskLog.T")
        client.start_testsuite(name="bench")
        client.start_task(id="T", name="T", testscript="/bench/trivial.py", logfile=log)
        with open(log, "w") as fh:
            for c in range(sections // per_case):
                begin = fh.tell()
                client.start_section(id="tc%d" % c, name="tc%d" % c, type="Testcase",
                                     logfile=log, logs={"file": log, "begin": begin})
                for s in range(per_case - 1):
                    b = fh.tell()
                    client.start_section(id="s%d" % s, name="s%d" % s, type="Test", logfile=log,
                                         logs={"file": log, "begin": b})
                    fh.write("2024-01-01 00:00:00,000: INFO: case %d section %d <x>\n" % (c, s))
                    client.stop_section(id="s%d" % s, result=Passed,
                                        logs={"size": fh.tell() - b})
                client.stop_section(id="tc%d" % c, result=Passed,
                                    logs={"size": fh.tell() - begin})
        client.stop_task(id="T", result=Passed)
        client.stop_testsuite()
        sync(server._socketpath)  # answered once the server holds every record
        return server, spid, client

    # Each file from a server of its own: memory a step freed stays with the process and would
    # hide the next step's peak.
    for key, make, name in (("json", "generate_report", "results.json"),
                            ("xml", "generate_xml", "ResultsDetails.xml")):
        with tempfile.TemporaryDirectory() as d:
            server, spid, client = filled(d)
            out[key + "_s"], out[key + "_peak"], _ = step(spid, getattr(client, make))
            out[key + "_size"] = os.path.getsize(os.path.join(d, name))
            if key == "xml":
                out["tree_s"], out["tree_peak"], tree = step(me, lambda: Explorer(client))
                del tree
                runtime = SimpleNamespace(plugins=[], synchro=SimpleNamespace(dict=dict),
                                          args=argparse.Namespace(html_logs=True), directory=d)
                plugin = PagetrailPlugin(runtime)
                job = SimpleNamespace(name="bench", details=lambda: Explorer(client))
                out["html_s"], out["html_peak"], _ = step(me, lambda: plugin.post_job(job))
                out["html_size"] = os.path.getsize(os.path.join(d, "TaskLog.bench.html"))
            client.close()
            server.stop_server()
    print(json.dumps(out))


def end(sizes):
    mb = 1024.0 * 1024.0
    print("The end of a run with many sections (one task; time s, peak MB above the process's "
          "memory before the step):")
    print("%9s  %-34s %8s %9s %9s %8s" % ("sections", "step", "s", "peak MB", "file MB",
                                          "peak/file"))
    for n in sizes:
        out = subprocess.run([PY, os.path.abspath(__file__), "--end-of-run", str(n)],
                             capture_output=True, text=True)
        if out.returncode != 0:
            raise SystemExit("the end-of-run measurement failed:\n" + out.stderr[-3000:])
        r = json.loads(out.stdout.strip().splitlines()[-1])
        for key, what, size in (("json", "results.json (report server)", "json_size"),
                                ("xml", "XML files (report server)", "xml_size"),
                                ("tree", "result tree read by the job", None),
                                ("html", "HTML log page (job process)", "html_size")):
            fsize = r[size] / mb if size else 0.0
            ratio = "%8.2f" % (r[key + "_peak"] / r[size]) if size else "%8s" % "-"
            print("%9d  %-34s %8.2f %9.1f %9.1f %s" % (n, what, r[key + "_s"],
                                                      r[key + "_peak"] / mb, fsize, ratio))
    sys.stdout.flush()


def zero(rounds):
    """The start-up row alone, interleaved as in the full table."""
    with tempfile.TemporaryDirectory() as d:
        b = Bench(d)
        got = {"zero": [], "nothing": []}
        for _ in range(rounds):
            got["zero"].append(b.vornik(EMPTY_JOB))
            got["nothing"].append(b.collect_nothing())
    m = {k: statistics.median(v) for k, v in got.items()}
    print("A run with zero tasks beside pytest collecting nothing, medians of %d rounds" % rounds)
    print("%-58s %9.2f %9.2f %6.2f" % ("a run with zero tasks vs collecting nothing, s", m["zero"],
                                       m["nothing"], m["zero"] / m["nothing"]))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rounds", type=int, default=int(os.environ.get("BENCH_ROUNDS", "3")))
    p.add_argument("--tasks", type=int, default=int(os.environ.get("BENCH_TASKS", "500")))
    p.add_argument("--sections", default=os.environ.get("BENCH_SECTIONS", "10000,100000"))
    p.add_argument("--only", choices=("rows", "end", "zero"))
    p.add_argument("--end-of-run", type=int, help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.end_of_run:
        return end_of_run(a.end_of_run)
    if a.only == "zero":
        return zero(a.rounds)
    if a.only != "end":
        rows(a.rounds, a.tasks)
        print()
    if a.only != "rows":
        end([int(s) for s in a.sections.split(",") if s])


if __name__ == "__main__":
    main()
