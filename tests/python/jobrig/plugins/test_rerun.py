"""The rerun plugin: options, selection, hand-over to the harness, the record and its readers."""
import argparse
import http.server
import io
import logging
import os
import sys
import threading
import zipfile
from types import SimpleNamespace

import pytest
import yaml

from vornik.jobrig.plugins import rerun
from vornik.jobrig.plugins.rerun import Matcher, RerunPlugin

LOGGER = "vornik.jobrig.plugins.rerun"
SCRIPT = "/abs/checks.py"
DEFAULT = ["FAILED", "ABORTED", "BLOCKED", "SKIPPED", "ERRORED"]


def parse(*words, legacy=True):
    parser = argparse.ArgumentParser()
    assert RerunPlugin.configure_parser(parser, legacy) is parser
    return parser.parse_args(list(words))


@pytest.fixture
def make(tmp_path, synchro):
    def factory(*words):
        job = SimpleNamespace(rerun_dict=None, rerun_condition=["OLD"])
        rt = SimpleNamespace(plugins=[], synchro=synchro, args=parse(*words), job=job,
                             dossier=SimpleNamespace(dossier_dir=str(tmp_path)))
        return RerunPlugin(rt)
    return factory


@pytest.fixture
def reader(make):
    return make()


def write_record(tmp_path, record, name="earlier.results"):
    path = tmp_path / name
    path.write_text("# a header line\n" + yaml.safe_dump(record))
    return str(path)


# --- Matcher and options ----------------------------------------------------------------------

@pytest.mark.parametrize("args,expected", [
    (("c",), False), (("c", "a"), True), ((), False), (("b",), True)])
def test_matcher(args, expected):
    assert Matcher(["a", "b"])(*args) is expected


def test_matcher_fields_and_repr():
    m = Matcher(iter(["x", "x"]))
    assert m.args == {"x"} and repr(m) == "Matcher({'x'})"


@pytest.mark.parametrize("legacy,words,expected", [
    (True, [], dict(rerun_file=None, rerun_tasks=[], rerun_condition=DEFAULT)),
    (True, ["-rerun_file", "r.results", "-rerun_condition", "failed errored", "aborted"],
     dict(rerun_file="r.results", rerun_tasks=[], rerun_condition=["FAILED ERRORED", "ABORTED"])),
    (False, ["--rerun-task", "t1", "s.py", "tc", "--rerun-task", "t2", "x.py"],
     dict(rerun_file=None, rerun_tasks=[["t1", "s.py", "tc"], ["t2", "x.py"]],
          rerun_condition=DEFAULT)),
])
def test_options(legacy, words, expected):
    assert vars(parse(*words, legacy=legacy)) == expected


@pytest.mark.parametrize("legacy,words", [
    (True, ["-rerun_file", "-rerun_task", "-rerun_condition"]),
    (False, ["--rerun-file", "--rerun-task", "--rerun-condition"])])
def test_option_words_value_names_and_help(legacy, words):
    parser = argparse.ArgumentParser()
    RerunPlugin.configure_parser(parser, legacy_cli=legacy)
    group = [g for g in parser._action_groups if g.title == "Rerun"][0]
    got = [(a.option_strings, a.dest, a.metavar, a.help) for a in group._group_actions]
    assert got == [
        ([words[0]], "rerun_file", "FILE",
         "rerun.results file that contains the information of tasks and testcases"),
        ([words[1]], "rerun_tasks", "",
         "TASKID TESTSCRIPT [TESTCASES...] Details to identify a specific Task to rerun. Can be "
         "used multiple times for multiple tasks."),
        ([words[2]], "rerun_condition", "", "Results type list for the condition of rerun plugin.")]
    assert "usage:" in parser.format_help()


def test_file_and_task_options_exclude_each_other(capsys):
    with pytest.raises(SystemExit):
        parse("--rerun-file", "f", "--rerun-task", "t", "s", legacy=False)
    assert "not allowed with argument" in capsys.readouterr().err


# --- selection from a record ------------------------------------------------------------------

def tc(name, result=None):
    d = {"name": name}
    if result is not None:
        d["result"] = result
    return d


PASS = {"name": "common_setup", "result": "PASSED"}


@pytest.mark.parametrize("entry,selected", [
    ({"testscript": SCRIPT, "commonSetup": PASS,
      "testcases": [tc("one", "PASSED"), tc("two", "FAILED")]},
     {"sections": ["two", "common_setup", "common_cleanup"], "testscript": SCRIPT}),
    ({"testscript": SCRIPT, "commonSetup": {"name": "common_setup", "result": "FAILED"},
      "testcases": [tc("one", "PASSED")]}, {"testscript": SCRIPT}),
    ({"testscript": SCRIPT}, {"testscript": SCRIPT}),
    ({"testscript": SCRIPT, "commonCleanup": {"result": "FAILED"}}, {"testscript": SCRIPT}),
    ({"testscript": SCRIPT, "testcases": [], "commonCleanup": {"result": "FAILED"}}, None),
    ({"testscript": SCRIPT, "testcases": [tc("loose"), {"result": "FAILED"}]},
     {"sections": ["loose", "common_setup", "common_cleanup"], "testscript": SCRIPT}),
    ({"testscript": SCRIPT, "testcases": [tc("a", "PASSED"), tc("b", "PASSED")]}, None),
], ids=["failed-testcase", "failed-setup", "script-only", "script-and-cleanup",
        "cleanup-only", "no-result-or-no-name", "all-passed"])
def test_selection_from_record(make, tmp_path, entry, selected):
    plugin = make("-rerun_file", write_record(tmp_path, {"T1": entry}))
    plugin.pre_job(plugin.runtime.job)
    expected = None if selected is None else {"T1": selected}
    assert plugin.runtime.job.rerun_dict == expected
    assert plugin.dict == (expected or {})
    assert plugin.runtime.job.rerun_condition is plugin.condition == DEFAULT


def test_order_and_plugin_keys_are_never_selected(make, tmp_path):
    record = {"order": {"testscript": SCRIPT}, "MyPlugin-1": {"testscript": SCRIPT},
              "T1": {"testscript": SCRIPT}}
    plugin = make("-rerun_file", write_record(tmp_path, record))
    plugin.pre_job(plugin.runtime.job)
    assert plugin.runtime.job.rerun_dict == {"T1": {"testscript": SCRIPT}}
    assert yaml.safe_load((tmp_path / "rerun.input.yaml").read_text()) == record


def test_condition_words_select(make, tmp_path):
    record = {"T1": {"testscript": SCRIPT, "testcases": [tc("a", "FAILED"), tc("b", "SKIPPED")]}}
    plugin = make("-rerun_file", write_record(tmp_path, record), "-rerun_condition", "skipped")
    plugin.pre_job(plugin.runtime.job)
    assert plugin.dict["T1"]["sections"] == ["b", "common_setup", "common_cleanup"]


@pytest.mark.parametrize("value", ["passed", "Failed PaSsEd"])
def test_passed_condition_is_refused(make, value):
    plugin = make("-rerun_condition", value)
    with pytest.raises(ValueError) as err:
        plugin.pre_job(plugin.runtime.job)
    assert str(err.value) == '"PASSED" is not an allowed result type for Rerun Plugin.'
    assert plugin.runtime.job.rerun_condition == ["OLD"]


def test_condition_items_that_are_not_texts_are_passed_over(make):
    plugin = make()
    plugin.runtime.args.rerun_condition = ["FAILED  ERRORED", 3, None]
    plugin.pre_job(plugin.runtime.job)
    assert plugin.condition == ["FAILED", "ERRORED"]


def test_entry_without_testscript_fails_after_earlier_entries(make, tmp_path):
    record = {"A": {"testscript": SCRIPT}, "B": {"testscript": None, "testcases": []}}
    plugin = make("-rerun_file", write_record(tmp_path, record))
    with pytest.raises(KeyError, match="B does not contain 'testscript'."):
        plugin.pre_job(plugin.runtime.job)
    assert plugin.dict == {"A": {"testscript": SCRIPT}}
    assert plugin.runtime.job.rerun_dict is None
    assert (tmp_path / "rerun.input.yaml").exists()


@pytest.mark.parametrize("record,message", [
    (["T1", "T2"], "not a mapping of task ids"),
    ({"T1": "oops"}, "entry of T1 is not a mapping"),
    ({1: {"testscript": SCRIPT}}, "key that is not a text: 1"),
    ({"T1": {"testscript": SCRIPT, "testcases": "abc"}}, "testcases of T1"),
])
def test_malformed_record_fails_naming_the_fault(make, tmp_path, record, message):
    plugin = make("-rerun_file", write_record(tmp_path, record))
    with pytest.raises(TypeError, match=message):
        plugin.pre_job(plugin.runtime.job)
    assert plugin.runtime.job.rerun_dict is None


def test_unreadable_record_runs_everything(make, tmp_path, caplog):
    plugin = make("-rerun_file", str(tmp_path / "missing.results"))
    with caplog.at_level(logging.DEBUG, LOGGER):
        plugin.pre_job(plugin.runtime.job)
    assert plugin.runtime.job.rerun_dict is None
    assert yaml.safe_load((tmp_path / "rerun.input.yaml").read_text()) == {}
    assert "Rerun info: {}" in caplog.messages


def test_uids_words_are_removed_only_with_a_selection(make, tmp_path, monkeypatch):
    words = ["vornik", "--uids", "a", "-uids", "b", "x", "--uids", "c", "--uids"]
    monkeypatch.setattr(sys, "argv", list(words))
    plugin = make("-rerun_file", write_record(tmp_path, {"T1": {"testcases": [], "testscript": SCRIPT}}))
    plugin.pre_job(plugin.runtime.job)
    assert sys.argv == words
    plugin = make("-rerun_file", write_record(tmp_path, {"T1": {"testscript": SCRIPT}}))
    argv = sys.argv
    plugin.pre_job(plugin.runtime.job)
    assert sys.argv is argv and argv == ["vornik", "x", "--uids", "c", "--uids"]


def test_trailing_uids_word_is_removed_alone(make, monkeypatch):
    monkeypatch.setattr(sys, "argv", ["vornik", "x", "--uids"])
    plugin = make("-rerun_task", "T1", SCRIPT)
    plugin.pre_job(plugin.runtime.job)
    assert sys.argv == ["vornik", "x"]


# --- selection from --rerun-task --------------------------------------------------------------

@pytest.mark.parametrize("words,selected", [
    (["-rerun_task", "T1", SCRIPT], {"T1": {"testscript": SCRIPT}}),
    (["-rerun_task", "T1", SCRIPT, "a", "b"],
     {"T1": {"testscript": SCRIPT, "sections": ["a", "b", "common_setup", "common_cleanup"]}}),
    (["-rerun_task", "T1", "rel.py"], {"T1": {"testscript": "rel.py"}}),
    (["-rerun_task", "T1", SCRIPT, "a", "-rerun_task", "T1", "/other.py", "-rerun_task", "order",
      "/o.py"], {"T1": {"testscript": "/other.py"}, "order": {"testscript": "/o.py"}}),
])
def test_selection_from_task_lists(make, tmp_path, words, selected):
    plugin = make(*words)
    plugin.pre_job(plugin.runtime.job)
    assert plugin.runtime.job.rerun_dict == selected
    assert not (tmp_path / "rerun.input.yaml").exists()


def test_task_list_of_one_word_warns_and_is_passed_over(make, caplog):
    plugin = make("-rerun_task", "T1", "-rerun_task", "T2", SCRIPT)
    plugin.runtime.args.rerun_tasks.insert(0, ["lonely"])
    with caplog.at_level(logging.WARNING, LOGGER):
        plugin.pre_job(plugin.runtime.job)
    head = ("Missing arguments for --rerun-task. Must be TASKID TESTSCRIPT [OPTIONAL "
            "SECTIONS...] - instead found:")
    tail = "These arguments will not be parsed."
    assert [r.getMessage() for r in caplog.records] == [head, "lonely", tail, head, "T1", tail]
    assert plugin.runtime.job.rerun_dict == {"T2": {"testscript": SCRIPT}}


# --- pre_task ---------------------------------------------------------------------------------

@pytest.mark.parametrize("taskid,script,matched", [
    ("T1", SCRIPT, True), ("T1", "/else.py", False), ("T2", SCRIPT, False), ("W", SCRIPT, False)])
def test_pre_task_hands_sections_to_the_harness(make, taskid, script, matched):
    plugin = make("-rerun_task", "T1", SCRIPT, "tc", "-rerun_task", "W", SCRIPT)
    plugin.pre_job(plugin.runtime.job)
    given = {"uids": "mine", "groups": ["g"], "other": 1}
    task = SimpleNamespace(taskid=taskid, testscript=script, kwargs=dict(given))
    plugin.pre_task(task)
    if matched:
        assert isinstance(task.kwargs["uids"], Matcher)
        assert task.kwargs["uids"].args == {"tc", "common_setup", "common_cleanup"}
        assert task.kwargs["groups"] is None and task.kwargs["other"] == 1
    else:
        assert task.kwargs == given


# --- file reader ------------------------------------------------------------------------------

def make_zip(path, members):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data in members.items():
            zf.writestr(name, data)
    return str(path)


RECORD = {"T1": {"testscript": SCRIPT, "testcases": [tc("a", "FAILED")]}}


@pytest.mark.parametrize("name,members,expected", [
    ("Earlier.ZiP", {"rerun.results": "# h\n" + yaml.safe_dump(RECORD)}, RECORD),
    ("empty.zip", {"rerun.results": ""}, None),
    # A run's archive: the dossier's folder entry first, every file inside it.
    ("run.zip", {"run/": "", "run/rerun.results": yaml.safe_dump(RECORD), "run/x": ""}, RECORD),
])
def test_file_reader_reads_zip_member(reader, tmp_path, name, members, expected):
    path = make_zip(tmp_path / name, members)
    assert reader.get_file_rerun_report(path) == expected


@pytest.mark.parametrize("setup", ["missing", "directory"])
def test_file_reader_missing_file(reader, tmp_path, caplog, setup):
    path = tmp_path / "rec"
    if setup == "directory":
        path.mkdir()
    with caplog.at_level(logging.WARNING, LOGGER):
        assert reader.get_file_rerun_report(str(path)) == {}
    assert caplog.messages == ["Rerun file: %s does not exist.\nEverything will run." % path]


@pytest.mark.parametrize("kind", ["bad-yaml", "not-a-zip", "no-member", "escaping-member",
                                  "nested-member"])
def test_file_reader_unreadable(reader, tmp_path, caplog, kind):
    if kind == "bad-yaml":
        path = tmp_path / "r.results"
        path.write_text("a: [1, 2\n")
    elif kind == "not-a-zip":
        path = tmp_path / "r.zip"
        path.write_text(yaml.safe_dump(RECORD))
    else:
        member = {"no-member": "other.txt", "escaping-member": "../rerun.results",
                  "nested-member": "run/rerun.results"}[kind]
        path = make_zip(tmp_path / "r.ZIP", {member: yaml.safe_dump(RECORD)})
    with caplog.at_level(logging.WARNING, LOGGER):
        assert reader.get_file_rerun_report(str(path)) == {}
    assert caplog.messages == [
        "Unable to read rerun file: %s. There might be a problem with the yaml format or the "
        "archive that contains it." % path, "Everything will run."]
    assert caplog.records[0].exc_info is not None
    assert not (tmp_path / "rerun.results").exists()


def test_file_reader_refuses_oversized_member(reader, tmp_path, caplog):
    path = make_zip(tmp_path / "bomb.zip", {"rerun.results": b"\n" * (64 * 1024 * 1024 + 1)})
    with caplog.at_level(logging.WARNING, LOGGER):
        assert reader.get_file_rerun_report(path) == {}
    assert "larger than" in str(caplog.records[0].exc_info[1])


def test_file_reader_builds_no_objects_from_tags(reader, tmp_path, caplog):
    path = tmp_path / "r.results"
    path.write_text("!!python/object/apply:os.system ['touch %s']\n" % (tmp_path / "ran"))
    with caplog.at_level(logging.WARNING, LOGGER):
        assert reader.get_file_rerun_report(str(path)) == {}
    assert not (tmp_path / "ran").exists()


# --- web reader -------------------------------------------------------------------------------

class Served:
    """A loopback web server answering each request with the next body; records the requests."""

    def __init__(self, *bodies):
        self.bodies = list(bodies)
        self.requests = []
        served = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                served.requests.append((self.path, self.headers.get("Authorization")))
                status, body = served.bodies.pop(0)
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_port
        self.thread = threading.Thread(target=self.server.serve_forever)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


@pytest.fixture
def tmpdir_checked(tmp_path, monkeypatch):
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setenv("TMPDIR", str(scratch))
    monkeypatch.setattr("tempfile.tempdir", None)
    yield scratch
    assert list(scratch.iterdir()) == []  # the download never stays behind


def zip_bytes(members):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as zf:
        for name, data in members.items():
            zf.writestr(name, data)
    return buf.getvalue()


@pytest.mark.parametrize("body,logged", [
    (zip_bytes({"rerun.results": yaml.safe_dump(RECORD)}),
     ["Downloading rerun results file", "Extracting rerun.results file"]),
    (yaml.safe_dump(RECORD).encode(), ["Downloading rerun results file"]),
], ids=["zip", "plain"])
def test_web_reader_reads_the_download(reader, tmpdir_checked, caplog, body, logged):
    srv = Served((200, body))
    try:
        with caplog.at_level(logging.INFO, LOGGER):
            got = reader.get_http_rerun_report("http://127.0.0.1:%d/r" % srv.port)
    finally:
        srv.close()
    assert got == RECORD and caplog.messages == logged


@pytest.mark.parametrize("status,body,reason", [
    (404, b"gone", "HTTP Error 404"),
    (200, b"", "Empty file - no bytes downloaded"),
    (200, b"a: [1, 2\n", "expected"),
])
def test_web_reader_failures_run_everything(reader, tmpdir_checked, caplog, status, body, reason):
    srv = Served((status, body))
    url = "http://127.0.0.1:%d/r" % srv.port
    try:
        with caplog.at_level(logging.WARNING, LOGGER):
            assert reader.get_http_rerun_report(url) == {}
    finally:
        srv.close()
    assert caplog.messages == ["Unable to fetch/read rerun from address %s." % url,
                               "Everything will run."]
    assert reason in str(caplog.records[0].exc_info[1])


@pytest.mark.parametrize("token", ["tok3n", "a+b.c(d)"])
def test_web_reader_takes_the_token_out_of_the_address(reader, tmpdir_checked, monkeypatch, token):
    calls = []

    def download(url, filename, auth_token):
        calls.append((url, auth_token))
        with open(filename, "w") as f:
            f.write(yaml.safe_dump(RECORD))
        return True

    monkeypatch.setattr("vornik.jobrig.utils.download_file_contents", download)
    got = reader.get_http_rerun_report("https://%s@example.test/r/%s@x" % (token, token))
    # The token goes to the host it was written for; the path keeps its own "@".
    assert got == RECORD and calls == [("https://example.test/r/%s@x" % token, token)]


def test_web_reader_keeps_an_address_with_port_or_password(reader, tmpdir_checked, monkeypatch, caplog):
    calls = []

    def download(url, filename, auth_token):
        calls.append((url, auth_token))
        raise OSError("cannot reach %s" % url)

    monkeypatch.setattr("vornik.jobrig.utils.download_file_contents", download)
    with caplog.at_level(logging.WARNING, LOGGER):
        for url in ("http://tok@host:8080/r", "https://user:s3cret@host/path/r", "http://*@host/"):
            assert reader.get_http_rerun_report(url) == {}
    assert calls == [("http://tok@host:8080/r", None), ("https://user:s3cret@host/path/r", None),
                     ("http://host/", "*")]
    shown = [m for m in caplog.messages if m.startswith("Unable")]
    assert shown[0].startswith("Unable to fetch/read rerun from address http://host:8080/r.\n")
    assert shown[1].startswith("Unable to fetch/read rerun from address https://host/path/r.\n")
    assert "OSError: cannot reach https://*********@host/path/r" in shown[1]
    assert "s3cret" not in caplog.text and "tok@" not in caplog.text


def test_pre_job_reads_http_only_for_lower_case_scheme(make, monkeypatch):
    seen = []
    monkeypatch.setattr(RerunPlugin, "get_http_rerun_report", lambda self, u: seen.append(("http", u)))
    monkeypatch.setattr(RerunPlugin, "get_file_rerun_report", lambda self, u: seen.append(("file", u)))
    for url in ("https://h/r", "HTTP://h/r"):
        plugin = make("-rerun_file", url)
        plugin.pre_job(plugin.runtime.job)
    assert seen == [("http", "https://h/r"), ("file", "HTTP://h/r")]


# --- the record -------------------------------------------------------------------------------

def section(id_, type_, result="passed"):
    return {"id": id_, "type": type_, "result": result, "sections": [{"id": "child"}]}


class Job:
    def __init__(self, tasks):
        self.tree = {"tasks": tasks}

    def details(self):
        return self.tree


HEADER = ("# rerun.results file that contains the information of each task and their\n"
          "# testcases.\n"
          "# Please Check the following link for more information:\n")


def written(make, tasks):
    plugin = make()
    plugin.post_job(Job(tasks))
    text = (plugin.runtime.dossier.dossier_dir + "/rerun.results")
    with open(text) as f:
        content = f.read()
    lines = content.splitlines(True)
    assert "".join(lines[:3]) == HEADER
    assert lines[3].startswith("# https://") and lines[3].endswith(
        "/media/vornik/docs/jobrig/rerun.html\n")
    return content, yaml.safe_load("".join(lines[4:]))


@pytest.mark.parametrize("tasks,record", [
    ([], {}),
    ([{"id": "T", "testscript": SCRIPT, "sections": [section("x", "Subsection")]}], {}),
    ([{"id": "T", "testscript": SCRIPT, "sections": [section("common_setup", "CommonSetup")]}],
     {"T": {"testcases": [], "testscript": SCRIPT,
            "commonSetup": {"name": "common_setup", "result": "PASSED"}}}),
    ([{"id": "T", "sections": [section("a", "Testcase", "failed"), section("x", "Other"),
                               section("common_cleanup", "CommonCleanup", "errored")]}],
     {"T": {"testcases": [{"name": "a", "result": "FAILED"}], "testscript": None,
            "commonCleanup": {"name": "common_cleanup", "result": "ERRORED"}}}),
    ([{"id": "T", "testscript": SCRIPT, "sections": [section("a", "Testcase")]},
      {"id": "T", "testscript": SCRIPT, "sections": []}], {}),
    ([{"id": "T", "testscript": SCRIPT, "sections": [section("a", "Testcase", "failed"),
                                                     section("a", "Testcase", "passed")]}],
     {"T": {"testcases": [{"name": "a", "result": "PASSED"}], "testscript": SCRIPT}}),
    # a task that died before its harness reported a section stays, whole
    ([{"id": "T", "testscript": SCRIPT, "result": "aborted", "sections": []},
      {"id": "U", "testscript": SCRIPT, "result": "blocked", "sections": []}],
     {"T": {"testscript": SCRIPT}}),
    # a record never closed has no result: null, never the text NONE
    ([{"id": "T", "testscript": SCRIPT, "sections": [section("common_setup", "CommonSetup", None),
                                                     section("a", "Testcase", None)]}],
     {"T": {"testcases": [{"name": "a", "result": None}], "testscript": SCRIPT,
            "commonSetup": {"name": "common_setup", "result": None}}}),
], ids=["no-tasks", "no-known-sections", "setup-only", "no-testscript", "later-task-decides",
        "same-id-twice", "died-before-its-sections", "no-result"])
def test_record_written(make, tasks, record):
    assert written(make, tasks)[1] == record


def test_retried_attempts_fold_into_the_first(make, caplog):
    sections = [section("a", "Testcase", "failed"), section("a[retry-1]", "Testcase", "errored"),
                section("a[retry-2]", "Testcase", "passed"), section("b", "Testcase", "failed"),
                section("a[retry-3]", "Testcase", "passed"), section("b", "Testcase", "skipped")]
    with caplog.at_level(logging.DEBUG, LOGGER):
        _, record = written(make, [{"id": "T", "testscript": SCRIPT, "sections": sections}])
    assert record["T"]["testcases"] == [
        {"name": "a", "result": "PASSED"}, {"name": "b", "result": "FAILED"},
        {"name": "a[retry-3]", "result": "PASSED"}, {"name": "b", "result": "SKIPPED"}]
    pad = " " * 42
    assert caplog.messages == [
        "Overriding result FAILED for \\\n%sa with ERRORED in rerun.results" % pad,
        "Overriding result ERRORED for \\\n%sa with PASSED in rerun.results" % pad]


def test_record_error_leaves_the_header(make):
    plugin = make()
    with pytest.raises(KeyError):
        plugin.post_job(Job([{"id": "T", "sections": [{"type": "Testcase"}]}]))
    with open(os.path.join(plugin.runtime.dossier.dossier_dir, "rerun.results")) as f:
        assert f.read().count("\n") == 4


def test_dead_tasks_in_a_written_record_are_selected_again(make, tmp_path):
    plugin = make()
    plugin.post_job(Job([
        {"id": "T1", "testscript": SCRIPT, "result": "aborted", "sections": []},
        {"id": "T2", "testscript": SCRIPT, "sections": [section("a", "Testcase"),
                                                        section("b", "Testcase", "aborted"),
                                                        section("c", "Testcase", None)]}]))
    assert "NONE" not in (tmp_path / "rerun.results").read_text()
    plugin = make("-rerun_file", str(tmp_path / "rerun.results"))
    plugin.pre_job(plugin.runtime.job)
    assert plugin.runtime.job.rerun_dict == {
        "T1": {"testscript": SCRIPT},
        "T2": {"sections": ["b", "c", "common_setup", "common_cleanup"], "testscript": SCRIPT}}


def test_written_record_reads_back_into_a_selection(make, tmp_path):
    sections = [section("common_setup", "CommonSetup"), section("a", "Testcase"),
                section("b", "Testcase", "failed"), section("common_cleanup", "CommonCleanup")]
    plugin = make()
    plugin.post_job(Job([{"id": "T1", "testscript": SCRIPT, "sections": sections}]))
    plugin = make("-rerun_file", str(tmp_path / "rerun.results"))
    plugin.pre_job(plugin.runtime.job)
    assert plugin.runtime.job.rerun_dict == {
        "T1": {"sections": ["b", "common_setup", "common_cleanup"], "testscript": SCRIPT}}


def test_web_reader_interrupted_leaves_no_download(reader, tmpdir_checked, monkeypatch):
    def download(url, filename, auth_token):
        with open(filename, "w") as f:
            f.write("half")
        raise KeyboardInterrupt

    monkeypatch.setattr("vornik.jobrig.utils.download_file_contents", download)
    with pytest.raises(KeyboardInterrupt):
        reader.get_http_rerun_report("http://127.0.0.1:1/r")
