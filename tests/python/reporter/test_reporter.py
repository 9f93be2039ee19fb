"""The report service through its Python interface: a real server process, real forks."""
import datetime
import os
import pathlib
import xml.etree.ElementTree as ET

import pytest

from vornik.reporter import Explorer, ReportClient, ReportServer
from vornik.results import Aborted, Blocked, Errored, Failed, Passed, Passx, Skipped
from vornik.results.context import TestableId


def in_child(fn):
    """Runs fn in a forked child and waits for it; the child's exit status must be 0."""
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            fn()
        except BaseException:
            import traceback
            traceback.print_exc()
            code = 1
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0


class Opaque:
    def __str__(self):
        return "opaque-text"


@pytest.mark.parametrize("value, check", [
    ("text", lambda v: v == "text"),
    ("snow ☃ \"q\" \\ \n\t\x01", lambda v: v == "snow ☃ \"q\" \\ \n\t\x01"),
    (42, lambda v: v == 42 and type(v) is int),
    (2 ** 80, lambda v: v == 2 ** 80),
    (-1.5, lambda v: v == -1.5),
    (float("inf"), lambda v: v == float("inf")),
    (None, lambda v: v is None),
    (True, lambda v: v is True),
    ([1, "a", [None]], lambda v: v == [1, "a", [None]]),
    ((1, 2), lambda v: v == [1, 2]),
    ({"a": {"b": 1}, 3: "x"}, lambda v: v == {"a": {"b": 1}, "3": "x"}),
    ({"$vornik": "result", "name": "passed"},
     lambda v: v == {"$vornik": "result", "name": "passed"} and type(v) is dict),
    (Failed.clone("why", data={"k": [1]}),
     lambda v: v == Failed and v.reason == "why" and v.data == {"k": [1]}),
    (Passed, lambda v: v == Passed and v.reason is None),
    (TestableId("job.t1"), lambda v: isinstance(v, TestableId) and str(v) == "job.t1"),
    (pathlib.Path("/a/b c"), lambda v: isinstance(v, pathlib.Path) and v == pathlib.Path("/a/b c")),
    (Opaque(), lambda v: v == "opaque-text"),
    ({1, 2} and frozenset(), lambda v: v == "frozenset()"),
])
def test_values_come_back_unchanged(client, value, check):
    client.start_section(id="s", payload=value)
    got = client.get_section()["payload"]
    assert check(got), got
    client.stop_section()


def test_a_record_too_large_is_refused(client):
    with pytest.raises(ValueError, match="report record too large"):
        client.add_detail(detail="x" * (65 << 20))
    client.start_section(id="after")
    assert client.get_section().id == "after"


def test_a_value_that_contains_itself_is_refused(client):
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="nested too deeply"):
        client.start_section(id="s", payload=loop)
    client.start_section(id="ok")  # the connection is still usable
    assert client.get_section().id == "ok"


def test_placement_of_records(client):
    c = client
    c.start_plugin(id="pre", name="LogPlugin", type="PreJob")
    c.stop_plugin(result=Errored.clone("Caught error in Plugin", data="tb"))
    c.start_testsuite(name="job", id="job-uid", suite_name="suite")
    c.start_section(id="job-section", type="PluginSection")
    c.stop_section()

    def task_process():
        # a pre_task plugin names its task before the harness opens it
        c.start_plugin(id="tplug", name="TaskLog", type="PreTask", task_id="Task-1")
        c.start_section(id="inner", type="PluginSection")
        assert c.get_section().fullid == "tplug.inner"
        c.stop_section(result=Passed)
        c.stop_plugin()
        c.start_task(id="Task-1", name="first", testscript="/s/one.py")
        c.start_section(id="common_setup", type="CommonSetup", logfile="/l",
                        logs={"file": "/l", "begin": 10})
        c.start_section(id="sub", type="Subsection")
        c.stop_section(result=Passed)
        c.stop_section(id="common_setup", result=Passed, logs={"size": 5})
        c.start_section(id="tc", type="Testcase")
        c.add_detail(detail="inside tc")
        c.stop_section(result=Failed)
        c.stop_task()
        c.add_detail(detail="after the task")
        c.start_plugin(id="post", name="TaskLog", type="PostTask", task_id="Task-1")
        c.stop_plugin()

    in_child(task_process)
    c.stop_testsuite(name="job", num_tasks=1)

    e = Explorer(c)
    assert (e.name, e.suite_name, e["id"]) == ("job", "suite", "job-uid")
    assert [s.id for s in e.sections] == ["pre", "job-section"]
    assert e.sections[0].result == Errored and e.sections[0].result.data == "tb"
    assert e.sections[0].type == "PreJob"
    (task,) = e.tasks
    assert (task.id, task.name, task.testscript) == ("Task-1", "first", "/s/one.py")
    assert [s.id for s in task.sections] == ["tplug", "common_setup", "tc", "post"]
    assert task.details == ["after the task"]
    cs = task.sections[1]
    assert cs.logs == {"file": "/l", "begin": 10, "size": 5} and cs.logs.size == 5
    assert cs.logfile == "/l" and cs.type == "CommonSetup"
    assert [(s.id, s.fullid, s.result) for s in cs.sections] == [("sub", "common_setup.sub", Passed)]
    assert task.sections[2].details == ["inside tc"]
    assert task.result == Failed  # the roll-up: nothing was reported for the task itself
    assert isinstance(e.starttime, datetime.datetime) and e.stoptime >= e.starttime
    assert e.runtime == pytest.approx((e.stoptime - e.starttime).total_seconds(), abs=1e-3)
    assert isinstance(cs.runtime, float) and cs.runtime >= 0
    # plugin records without a result are not counted
    assert e.summary == {"passed": 1, "passx": 0, "failed": 1, "errored": 0, "aborted": 0,
                         "blocked": 0, "skipped": 0, "success_rate": 50.0}


@pytest.mark.parametrize("results, reported, want_task, rate", [
    ([Passed, Passed, Failed, Skipped], None, Failed, 50.0),
    ([Passed, Passx], None, Passx, 100.0),
    ([Passed, Blocked], None, Blocked, 50.0),
    ([Passed, Aborted, Errored], None, Aborted, 100 / 3),
    ([Passed], Errored.clone("boom"), Errored, 100.0),
    ([], None, None, 0.0),
])
def test_task_result_and_summary(client, results, reported, want_task, rate):
    client.start_task(id="T", testscript="/s.py")
    for i, r in enumerate(results):
        client.start_section(id=f"s{i}")
        client.start_section(id="child")
        client.stop_section(result=Failed)  # children do not count in the summary
        client.stop_section(result=r)
    client.stop_task(result=reported)
    e = Explorer(client)
    assert e.tasks[0].result == want_task
    if reported is not None:
        assert e.tasks[0].result.reason == "boom"
    counts = {k: 0 for k in ("passed", "passx", "failed", "errored", "aborted", "blocked", "skipped")}
    for r in results:
        counts[str(r)] += 1
    assert {k: v for k, v in e.summary.items() if k != "success_rate"} == counts
    assert e.summary.success_rate == pytest.approx(rate)


def test_sections_nest_per_connection(client):
    """Two processes with sections open at once: each stop without id closes its own."""
    client.start_section(id="parent-outer")
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        client.start_section(id="child-outer")
        client.start_section(id="child-inner")
        os.write(w, b"x")
        ok = client.get_section().id == "child-inner"
        client.stop_section(result=Passed)
        ok = ok and client.get_section().id == "child-outer"
        client.stop_section(result=Failed)
        os._exit(0 if ok else 1)
    os.close(w)
    os.read(r, 1)
    assert client.get_section().id == "parent-outer"
    _, status = os.waitpid(pid, 0)
    assert status == 0
    assert client.get_section(id="child-inner").result == Passed
    client.stop_section(result=Skipped)
    e = Explorer(client)
    assert [(s.id, s.result) for s in e.sections] == [("parent-outer", Skipped), ("child-outer", Failed)]
    assert e.sections[1].sections[0].id == "child-inner"


def test_get_section_errors(client):
    with pytest.raises(LookupError, match="no section is open"):
        client.get_section()
    with pytest.raises(LookupError, match="no section 'nope'"):
        client.get_section(id="nope")


def test_stop_of_what_is_not_open_is_logged(server, client, tmp_path):
    client.stop_section()
    client.stop_task(id="ghost")
    client.stop_plugin(id="ghost-plugin")
    client.start_section(id="s")
    client.stop_section(id="other")
    assert client.get_section().id == "s"  # still open, still serving
    client.stop_section(result=Passed)
    assert Explorer(client).sections[0].result == Passed
    log = (tmp_path / "reportserver.log").read_text()
    assert "stop_section: no section is open on this connection" in log
    assert "stop_task: task 'ghost' is not open on this connection" in log
    assert "stop_plugin: plugin 'ghost-plugin' is not open on this connection" in log
    assert "stop_section: section 'other' is not open on this connection" in log


def test_stop_open_contexts_closes_everything(client):
    client.start_testsuite(name="j")
    client.start_task(id="T")
    client.start_section(id="a")
    client.stop_open_contexts()
    e = Explorer(client)
    assert e.stoptime is not None and e.tasks[0].stoptime is not None
    assert e.tasks[0].sections[0].stoptime is not None
    client.stop_section()  # nothing open any more: logged, ignored
    assert Explorer(client).tasks[0].sections[0].id == "a"


def test_extras_and_stop_keys_update_records(client):
    client.start_testsuite(name="j", image="i1")
    client.add_testsuite_extra(request_id="r1", backend=None)
    client.add_testsuite_extra(suite_id="s1")
    client.start_plugin(id="clean", name="Purgo", type="PreJob", logfile="/c.log")
    client.add_extra(devices={"R1": "ok"})
    client.add_extra(devices={"R2": "ok"}, note=1)
    client.stop_plugin(logfile="/c2.log", custom=[1])
    client.stop_testsuite(name="j", num_tasks=0, meta={"k": "v"})
    e = Explorer(client)
    assert e.extra == {"request_id": "r1", "backend": None, "suite_id": "s1"}
    assert (e.image, e.num_tasks, e.meta) == ("i1", 0, {"k": "v"})
    p = e.sections[0]
    assert p.extra == {"devices": {"R1": "ok", "R2": "ok"}, "note": 1}
    assert (p.logfile, p.custom, p.name) == ("/c2.log", [1], "Purgo")


def test_forked_child_needs_enable_forked(server):
    c = ReportClient(socketpath=server._socketpath)
    c.connect()

    def child():
        with pytest.raises(RuntimeError, match="enable_forked"):
            c.start_section(id="x")
    in_child(child)
    c.enable_forked()
    in_child(lambda: c.start_section(id="from-child"))
    c.disable_forked()
    assert [s.id for s in Explorer(c).sections] == ["from-child"]
    c.close()
    with pytest.raises(RuntimeError, match="not connected"):
        c.start_section(id="late")


def get_results_summary(path):
    """Reads a summary file the way the run's results helper does."""
    counts = dict.fromkeys(["passed", "aborted", "passx", "failed", "blocked", "skipped",
                            "errored", "unknown", "never_ran"], 0)
    for child in ET.parse(path).getroot():
        if child.tag in counts:
            counts[child.tag] = int(child.text)
    return counts


def test_generated_files(server, client, tmp_path):
    import json
    client.start_testsuite(name="job")
    client.start_task(id="T1", testscript="/t.py")
    client.add_detail(detail="colour \x1b[31mred\x1b[0m")
    for r in (Passed, Passed, Failed.clone("bad <&> reason"), Passx):
        client.start_section(id=f"s-{r}", type="Testcase")
        client.stop_section(result=r)
    client.stop_task()
    client.stop_testsuite(name="job")
    client.generate_report()
    client.generate_xml()
    summary = get_results_summary(tmp_path / "ResultsSummary.xml")
    assert summary == {"passed": 2, "aborted": 0, "passx": 1, "failed": 1, "blocked": 0,
                       "skipped": 0, "errored": 0, "unknown": 0, "never_ran": 0}
    root = ET.parse(tmp_path / "ResultsSummary.xml").getroot()
    assert [c.tag for c in root] == ["passed", "failed", "errored", "aborted", "blocked",
                                     "skipped", "passx", "total"]
    assert root.find("total").text == "4"
    details = ET.parse(tmp_path / "ResultsDetails.xml").getroot()
    task = details.find("testsuite/task")
    assert task.get("id") == "T1" and task.get("result") == "failed"
    assert [s.get("result") for s in task.findall("section")] == ["passed", "passed", "failed", "passx"]
    assert task.findall("section")[2].find("reason").text == "bad <&> reason"
    assert task.find("detail").text == "colour \\x1b[31mred\\x1b[0m"
    data = json.loads((tmp_path / "results.json").read_text())
    assert data["name"] == "job" and data["summary"]["passed"] == 2
    assert data["tasks"][0]["sections"][2]["result"] == {
        "result": "failed", "reason": "bad <&> reason", "data": None}
    assert data["tasks"][0]["sections"][0]["result"] == "passed"
    datetime.datetime.fromisoformat(data["starttime"])


def test_deep_run_directory(tmp_path):
    deep = tmp_path
    while len(str(deep)) < 200:
        deep = deep / "a-rather-long-directory-name"
    deep.mkdir(parents=True)
    srv = ReportServer(runtimedir=str(deep))
    srv.start_server()
    try:
        c = ReportClient(socketpath=srv._socketpath)
        c.connect()
        c.start_section(id="s")
        c.generate_report()
        c.close()
    finally:
        srv.stop_server()
    assert (deep / "results.json").exists()
    assert not os.path.exists(srv._socketpath)


def test_bad_runtime_directory(tmp_path):
    srv = ReportServer(runtimedir=str(tmp_path / "missing"))
    with pytest.raises(ValueError, match="not a directory"):
        srv.start_server()


def test_server_stops_and_is_reaped(tmp_path):
    srv = ReportServer(runtimedir=str(tmp_path))
    srv.start_server()
    c = ReportClient(socketpath=srv._socketpath)
    c.connect()
    c.start_section(id="queued")
    srv.stop_server()
    with pytest.raises(ConnectionError):
        c2 = ReportClient(socketpath=srv._socketpath)
        c2.connect()
    # stopped at once after its start, it still read what was queued
    assert "2 nodes in the tree" in (tmp_path / "reportserver.log").read_text()


def test_threads_share_one_connection_safely(client):
    import threading

    def sender(n):
        for i in range(300):
            client.add_testsuite_extra(**{f"t{n}-{i}": i})

    def reader():
        for _ in range(20):
            Explorer(client)

    threads = [threading.Thread(target=sender, args=(n,)) for n in range(4)]
    threads.append(threading.Thread(target=reader))
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads)
    assert len(Explorer(client).extra) == 4 * 300


def test_server_outlives_no_starter(tmp_path):
    """A starter that dies without stopping the server: the server takes what was sent and goes."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        srv = ReportServer(runtimedir=str(tmp_path))
        srv.start_server()
        c = ReportClient(socketpath=srv._socketpath)
        c.connect()
        c.start_section(id="last-words")
        os.write(w, srv._socketpath.encode())
        os._exit(0)  # no stop_server, no exit hooks
    os.close(w)
    path = os.read(r, 4096).decode()
    os.close(r)
    os.waitpid(pid, 0)
    log = tmp_path / "reportserver.log"
    import time
    for _ in range(1000):  # the server is not our child: watch for its last line
        if log.exists() and "report server stopping" in log.read_text() and not os.path.exists(path):
            break
        time.sleep(0.01)
    assert "2 nodes in the tree" in log.read_text()
    assert not os.path.exists(os.path.dirname(path))


@pytest.mark.parametrize("op, name", [("generate_report", "results.json"),
                                      ("generate_xml", "ResultsDetails.xml")])
def test_a_result_file_that_cannot_be_written_is_named_and_leaves_nothing(client, tmp_path, op,
                                                                          name):
    client.start_section(id="kept")
    client.stop_section(result=Passed)
    (tmp_path / (name + ".tmp")).symlink_to("/dev/full")  # as a full disk does
    with pytest.raises(RuntimeError) as err:
        getattr(client, op)()
    assert f"cannot write {tmp_path / name}: No space left on device" in str(err.value)
    assert not (tmp_path / (name + ".tmp")).exists() and not (tmp_path / name).exists()
    assert [s.id for s in Explorer(client).sections] == ["kept"]  # nothing recorded is lost
    getattr(client, op)()  # room again: the file is written
    assert (tmp_path / name).is_file()
