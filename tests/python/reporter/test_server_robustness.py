"""Bad input on the wire and many processes at once: the server keeps every good record."""
import json
import os
import signal
import socket
import struct

import pytest

from vornik.reporter import Explorer
from vornik.results import Passed


def frame(payload):
    data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
    return struct.pack("<I", len(data)) + data


def record(op, **kw):
    return frame({"op": op, "t": 1.0, "kw": kw})


def raw(server):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(server._socketpath)
    return s


def wait_dropped(client, log, count):
    """The tree query reads every connection dry, so the drop is logged once it returns."""
    Explorer(client)
    return log.read_text().count("dropped:") == count


@pytest.mark.parametrize("bad, logged", [
    (struct.pack("<I", 0), "bad frame length 0"),
    (struct.pack("<I", 0xFFFFFFFF) + b"xx", "bad frame length 4294967295"),
    (frame(b"{not json"), "malformed record"),
    (frame([1, 2]), "a record without an operation"),
    (frame({"kw": {}}), "a record without an operation"),
    (frame({"op": 5}), "a record without an operation"),
    (frame(b'{"op": "start_section", "kw": {"id": "x"}')[:-4], "closed in the middle of a record"),
    (struct.pack("<I", 100)[:2], "closed in the middle of a record"),
])
def test_bad_frames_close_only_their_connection(server, client, tmp_path, bad, logged):
    bystander = raw(server)
    bystander.sendall(record("start_section", id="bystander-open"))
    s = raw(server)
    s.sendall(record("start_section", id="before-the-bad-one") + bad)
    s.shutdown(socket.SHUT_WR)
    client.start_section(id="still-served")
    assert wait_dropped(client, tmp_path / "reportserver.log", 1)
    bystander.sendall(record("stop_section", result={"$vornik": "result", "name": "passed"}))
    sections = {sec.id: sec for sec in Explorer(client).sections}
    assert sorted(sections) == ["before-the-bad-one", "bystander-open", "still-served"]
    assert sections["bystander-open"].result == Passed
    log = (tmp_path / "reportserver.log").read_text()
    assert logged in log and "dropped" in log
    s.close()
    bystander.close()


def test_client_killed_in_the_middle_of_a_record(server, client, tmp_path):
    pid = os.fork()
    if pid == 0:
        s = raw(server)
        whole = record("start_section", id="complete", payload="x" * 1000)
        s.sendall(whole + whole[:700])
        os.kill(os.getpid(), signal.SIGKILL)
    os.waitpid(pid, 0)
    client.start_section(id="after")
    e = Explorer(client)
    assert sorted(s.id for s in e.sections) == ["after", "complete"]  # two connections: no order between them
    log = (tmp_path / "reportserver.log").read_text()
    assert "closed in the middle of a record, 700 bytes left unread" in log
    assert f"(pid {pid})" in log


def test_unknown_operation_is_logged_and_the_connection_kept(server, client, tmp_path):
    s = raw(server)
    s.sendall(record("frobnicate", id="x") + record("start_section", id="after-unknown"))
    Explorer(client)
    s.sendall(record("stop_section"))
    s.close()
    e = Explorer(client)
    assert [x.id for x in e.sections] == ["after-unknown"]
    assert e.sections[0].stoptime is not None
    assert "unknown operation 'frobnicate' ignored" in (tmp_path / "reportserver.log").read_text()


@pytest.mark.parametrize("extra", ["text", [1, 2]])
def test_record_the_tree_cannot_take_is_refused_alone(server, client, tmp_path, extra):
    client.start_testsuite(name="job", extra=extra)
    client.add_testsuite_extra(k=1)  # keys for a mapping that is not one
    client.start_section(id="after")
    client.stop_section(result=Passed)
    tree = Explorer(client)
    assert tree.extra == extra
    assert [(s.id, s.result) for s in tree.sections] == [("after", Passed)]
    log = (tmp_path / "reportserver.log").read_text()
    assert "add_testsuite_extra from connection" in log and "not applied" in log


def test_records_of_exited_processes_are_all_in_the_tree(client):
    children, per_child = 64, 1000
    pids = []
    for n in range(children):
        pid = os.fork()
        if pid == 0:
            for i in range(per_child):
                client.start_section(id=f"c{n}-s{i}", type="Testcase")
                client.stop_section(result=None)
            if n % 2:
                os._exit(0)  # gone at once after its last record, connection never closed
            client.close()
            os._exit(0)
        pids.append(pid)
    for pid in pids:
        _, status = os.waitpid(pid, 0)
        assert status == 0
    e = Explorer(client)
    assert len(e.sections) == children * per_child
    assert len({s.id for s in e.sections}) == children * per_child
    assert all(s.stoptime is not None for s in e.sections)
