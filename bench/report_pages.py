"""Cost of the HTML log page's excerpt walk (PagetrailPlugin.post_job, excerpts cut in C++)
against the same stage written in plain Python in this file (open, seek, read per excerpt, the
same template), measured in the same run on one task log of many sections."""
import argparse
import datetime
import os
import tempfile
import time
from types import SimpleNamespace

import jinja2

from vornik.jobrig.plugins.pagetrail import PagetrailPlugin, convert_seconds_to_hhmmss
from vornik.reporter import Record
from vornik.results import Passed

SECTIONS = 2000
LINES = 40
ROUNDS = 5


def make_tree(directory):
    path = os.path.join(directory, "TaskLog.T")
    children = []
    with open(path, "w") as fh:
        for i in range(SECTIONS):
            begin = fh.tell()
            fh.write("".join("2024-01-01 00:00:00,000: INFO: section %d line %d <x>\n" % (i, j)
                             for j in range(LINES)))
            children.append(Record(name="s%d" % i, fullid="tc.s%d" % i, result=Passed,
                                   runtime=0.5, sections=[], extra={},
                                   logs=Record(file="TaskLog.T", begin=begin,
                                               size=fh.tell() - begin)))
    top = Record(name="tc", fullid="tc", result=Passed, runtime=1.0, sections=children,
                 extra={"swversion": "1"})
    task = Record(id="T", name="t", result=Passed, sections=[top])
    summary = Record(passed=SECTIONS, passx=0, failed=0, errored=0, aborted=0, blocked=0,
                     skipped=0, success_rate=100.0)
    return Record(name="bench", tasks=[task], summary=summary,
                  stoptime=datetime.datetime(2024, 1, 1))


def reference_post_job(directory, ts, name):
    logs = {}
    for task in ts.tasks:
        for top in task.sections:
            for child in top.sections:
                if "logs" not in child:
                    continue
                with open(os.path.join(directory, child.logs["file"])) as fh:
                    fh.seek(child.logs["begin"])
                    entry = logs.setdefault(child.fullid, {})
                    entry["data"] = fh.read(child.logs["size"])
                    entry["height"] = (entry["data"].count("\n") + 2) * 14
    env = jinja2.Environment(loader=jinja2.PackageLoader("vornik.jobrig", "templates"),
                             autoescape=True)
    env.filters["runtime_formatter"] = convert_seconds_to_hhmmss
    text = env.get_template("log_view_template.html").render(
        testsuite=ts, logs=logs, date="2024-01-01", overall_result="PASSED",
        total_pass=SECTIONS, total_fail=0)
    with open(os.path.join(directory, "TaskLog.%s.ref.html" % name), "w") as fh:
        fh.write(text)


def best(fn):
    times = []
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    with tempfile.TemporaryDirectory() as d:
        ts = make_tree(d)
        runtime = SimpleNamespace(plugins=[], synchro=SimpleNamespace(dict=dict),
                                  args=argparse.Namespace(html_logs=True), directory=d)
        plugin = PagetrailPlugin(runtime)
        job = SimpleNamespace(name="bench", details=lambda: ts)
        ours = best(lambda: plugin.post_job(job))
        ref = best(lambda: reference_post_job(d, ts, "bench"))
        size = os.path.getsize(os.path.join(d, "TaskLog.T")) / 1e6
    print("HTML log page, %d excerpts from a %.1f MB log, best of %d:" % (SECTIONS, size, ROUNDS))
    print("  PagetrailPlugin.post_job   %8.1f ms" % (ours * 1e3))
    print("  plain-Python reference     %8.1f ms" % (ref * 1e3))
    print("  ratio (reference / ours)   %8.2f" % (ref / ours))


if __name__ == "__main__":
    main()
