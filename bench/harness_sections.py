"""Cost of the harness per section: a script of many small testcases run by `Main().run` with
a real report server, against the floor of the same work done by hand (compiling and running
the script, calling its functions and sending the same start and stop records straight through
the client)."""
import logging
import os
import tempfile
import time

from vornik.reporter import Explorer, ReportClient, ReportServer
from vornik.results import Passed
from vornik.vextrial import Main, VXReporter

SECTIONS = 2000
RUNS = 5

SCRIPT = "from vornik.vextrial import testcase\n" + "".join(
    "@testcase\ndef t%d():\n    assert %d >= 0\n" % (i, i) for i in range(SECTIONS))


def by_hand(client, path):
    # The same work without the harness: compile and run the script, call each function and
    # send its two records.
    with open(path) as f:
        ns = {}
        exec(compile(f.read(), path, "exec"), ns)
    client.start_task(id="Hand", name="hand", testscript=path)
    for i in range(SECTIONS):
        name = "t%d" % i
        client.start_section(id=name, name=name, type="Testcase")
        ns[name]()
        client.stop_section(id=name, result=Passed)
    client.stop_task(id="Hand", result=Passed)


def best(fn):
    times = []
    for _ in range(RUNS):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    logging.getLogger("vornik.vextrial").setLevel(logging.WARNING)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "many.py")
        with open(path, "w") as f:
            f.write(SCRIPT)

        server = ReportServer(runtimedir=tmp)
        server.start_server()
        client = ReportClient(socketpath=server._socketpath)
        client.connect()
        try:
            reporter = VXReporter(client=client, dossier_dir=None, task_id="Bench")
            harness = best(lambda: Main().run(testable=path, reporter=reporter))
            hand = best(lambda: by_hand(client, path))
            assert len(Explorer(client).tasks) == 2 * RUNS
        finally:
            client.close()
            server.stop_server()

    print("harness: %d sections in %.1f ms, %.1f us per section "
          % (SECTIONS, harness * 1e3, harness / SECTIONS * 1e6))
    print("by hand: %d sections in %.1f ms, %.1f us per section"
          % (SECTIONS, hand * 1e3, hand / SECTIONS * 1e6))
    print("ratio harness / by hand: %.2f" % (harness / hand))


if __name__ == "__main__":
    main()
