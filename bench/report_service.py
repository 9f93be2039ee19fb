"""Records per second into the report server: ReportClient against a raw socket sender.

Each measurement forks N processes that send their share of the records at the same moment and
then exit; the time ends when the server has taken every record (a query answered only after it
has read every connection dry). The raw sender writes the same frames, already encoded, with
one send per record: what the socket and the server allow (the floor). Each figure is the
best of BENCH_ROUNDS runs, client and raw runs interleaved.
"""
import json
import os
import socket
import struct
import sys
import tempfile
import time

from vornik.reporter import ReportClient, ReportServer
from vornik.results import Passed

TOTAL = int(os.environ.get("BENCH_RECORDS", "256000"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))  # best of: the machine is shared


def frame(op, kw):
    data = json.dumps({"op": op, "t": time.time(), "kw": kw}, separators=(",", ":")).encode()
    return struct.pack("<I", len(data)) + data


def sync(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall(frame("sync", {}))
    head = s.recv(4, socket.MSG_WAITALL)
    s.recv(struct.unpack("<I", head)[0], socket.MSG_WAITALL)
    s.close()


def client_worker(path, n, count):
    c = ReportClient(socketpath=path)
    c.connect()
    for i in range(count // 2):
        c.start_section(id=f"p{n}-s{i}", type="Testcase", logfile="/run/TaskLog.Task-1")
        c.stop_section(result=Passed)
    c.close()


def raw_worker(path, n, count):
    result = {"$vornik": "result", "name": "passed"}
    frames = []
    for i in range(count // 2):
        frames.append(frame("start_section", {"id": f"p{n}-s{i}", "type": "Testcase",
                                              "logfile": "/run/TaskLog.Task-1"}))
        frames.append(frame("stop_section", {"result": result}))
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    return s, frames


def measure(kind, procs):
    with tempfile.TemporaryDirectory() as d:
        srv = ReportServer(runtimedir=d)
        srv.start_server()
        path = srv._socketpath
        per = TOTAL // procs
        r, w = os.pipe()
        ready_r, ready_w = os.pipe()
        pids = []
        for n in range(procs):
            pid = os.fork()
            if pid == 0:
                os.close(w)
                if kind == "raw":
                    s, frames = raw_worker(path, n, per)
                os.write(ready_w, b"x")
                os.read(r, 1)  # everyone starts together
                if kind == "raw":
                    for f in frames:
                        s.sendall(f)
                    s.close()
                else:
                    client_worker(path, n, per)
                os._exit(0)
            pids.append(pid)
        got = 0
        while got < procs:
            got += len(os.read(ready_r, procs))
        t0 = time.perf_counter()
        os.write(w, b"x" * procs)
        for pid in pids:
            os.waitpid(pid, 0)
        sync(path)
        elapsed = time.perf_counter() - t0
        for fd in (r, w, ready_r, ready_w):
            os.close(fd)
        srv.stop_server()
        return per * procs / elapsed


def main():
    print(f"{'procs':>5} {'ReportClient rec/s':>20} {'raw socket rec/s':>18} {'ratio':>6}")
    for procs in (1, 8, 64):
        client = raw = 0.0
        for _ in range(ROUNDS):  # interleaved, so both see the same load
            client = max(client, measure("client", procs))
            raw = max(raw, measure("raw", procs))
        print(f"{procs:>5} {client:>20,.0f} {raw:>18,.0f} {client / raw:>6.2f}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
