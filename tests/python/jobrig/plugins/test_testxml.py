"""The unit-test XML report plugin, on result trees from a real report server."""
import inspect
import logging
import os
import sys
import xml.etree.ElementTree as ET

import pytest

from vornik.jobrig.plugins import testxml
from vornik.jobrig.plugins.bases import BasePlugin
from vornik.jobrig.plugins.testxml import TestxmlPlugin, pad_number
from vornik.results import Aborted, Blocked, Errored, Failed, Passed, Passx, Skipped
from vornik.utils.parser import SUPPRESS, ArgumentParser

LOGGER = "vornik.jobrig.plugins.testxml"
STDERR = "# FIXME: fill this with the STDERR of the test run"


def plugin(tree, synchro, directory, **kw):
    args = dict(testxml=False, testxml_include_logs=False)
    args.update(kw)
    log_url = args.pop("log_url", None)
    return TestxmlPlugin(tree.runtime(synchro, directory, log_url=log_url, **args))


def test_module_shape():
    assert issubclass(TestxmlPlugin, BasePlugin)
    assert TestxmlPlugin.__module__ == "vornik.jobrig.plugins.testxml"
    assert str(inspect.signature(TestxmlPlugin.generate_testxml_report_data)) == \
        "(self, ts, quorvel_url)"
    assert str(inspect.signature(TestxmlPlugin.post_job)) == "(self, job)"
    assert not hasattr(TestxmlPlugin, "pre_job") and not hasattr(TestxmlPlugin, "post_task")


@pytest.mark.parametrize("number, want", [
    (1, "001"), (42, "042"), (999, "999"), (1000, "1000"), (-5, "-05"), (0, "000")])
def test_pad_number(number, want):
    assert pad_number(number) == want


@pytest.mark.parametrize("legacy, argv, want", [
    (True, [], dict(testxml=False, testxml_include_logs=False)),
    (True, ["-testxml"], dict(testxml=True, testxml_include_logs=False)),
    (True, ["-testxml", "-testxml_dir", "out"],
     dict(testxml=True, testxml_directory="out", testxml_include_logs=False)),
    (True, ["-testxml_include_logs"], dict(testxml=False, testxml_include_logs=True)),
    (False, [], dict(testxml=False, testxml_include_logs=False)),
    (False, ["--testxml"], dict(testxml=None, testxml_include_logs=False)),
    (False, ["--testxml", "d/x", "--testxml-include-logs"],
     dict(testxml="d/x", testxml_include_logs=True)),
])
def test_options_in_both_forms(legacy, argv, want):
    parser = ArgumentParser()
    assert TestxmlPlugin.configure_parser(parser, legacy_cli=legacy) is parser
    [group] = [g for g in parser._action_groups if g.title == "Testxml"]
    words = [w for a in group._group_actions for w in a.option_strings]
    assert words == (["-testxml", "-testxml_dir", "-testxml_include_logs"] if legacy
                     else ["--testxml", "--testxml-include-logs"])
    assert vars(parser.parse_args(argv)) == want
    if legacy:
        [d] = [a for a in group._group_actions if a.dest == "testxml_directory"]
        assert d.default is SUPPRESS and d.metavar == ""
    else:
        [t] = [a for a in group._group_actions if a.dest == "testxml"]
        assert t.metavar == "DIR" and t.nargs == "?"


def tasks_tree(tree):
    tree.task("Task-1", "first", [
        {"id": "common_setup", "type": "CommonSetup", "result": Passed, "log": "setup line\n",
         "children": [{"id": "connect", "type": "Subsection", "result": Passed}]},
        {"id": "tc & one", "result": Failed, "log": "fail line 1\nfail line 2\n"},
        {"id": "tc_err", "result": Errored, "log": "boom\n"},
        {"id": "tc_ab", "result": Aborted, "log": "ab\n"},
        {"id": "tc_skip", "result": Skipped, "log": "sk\n"},
        {"id": "tc_block", "result": Blocked, "log": "bl\n"},
        {"id": "tc_px", "result": Passx, "log": "px\n"},
    ])
    tree.task("Task-2", "second", [])
    return tree.job()


def cases_of(root):
    return {ts.get("name"): ts.findall("testcase") for ts in root.findall("testsuite")}


def test_report_suites_cases_marks_and_links(synchro, tree, tmp_path):
    job = tasks_tree(tree)
    p = plugin(tree, synchro, tmp_path, testxml_include_logs=True)
    url = "https://q.example/resultsviewer.faces?id=1"
    text = p.generate_testxml_report_data(job.details(), url)
    assert p.testxml_include_logs is True
    assert text.startswith('<?xml version="1.0" encoding="UTF-8"?>')
    root = ET.fromstring(text.encode())
    suites = cases_of(root)
    assert list(suites) == ["1_first", "2_second"]
    assert suites["2_second"] == []
    cases = suites["1_first"]
    assert [c.get("name") for c in cases] == [
        "001_common_setup", "002_tc & one", "003_tc_err", "004_tc_ab", "005_tc_skip",
        "006_tc_block", "007_tc_px"]
    assert all(c.get("classname") in (None, "") for c in cases)
    assert [c.findtext("system-out") for c in cases[:2]] == ["setup line\n",
                                                             "fail line 1\nfail line 2\n"]
    assert all(c.findtext("system-err") == STDERR for c in cases)
    link = ("https://q.example/CLLogViewer.jsp?id=1&t=Task-1&tc=%s&top=tc")
    marks = {c.get("name"): [(m.tag, m.get("message"), m.text) for m in c
                             if m.tag in ("failure", "error", "skipped")] for c in cases}
    msg = " Please see the quorvel link to view the log: "
    assert marks == {
        "001_common_setup": [],
        "002_tc & one": [("failure", "Test failed", msg + link % "tc & one")],
        "003_tc_err": [("error", "Test errored", msg + link % "tc_err")],
        "004_tc_ab": [("error", "Test aborted", msg + link % "tc_ab")],
        "005_tc_skip": [("skipped", "Test skipped", msg + link % "tc_skip")],
        "006_tc_block": [("skipped", "Test blocked", msg + link % "tc_block")],
        "007_tc_px": [],
    }
    # the section's own run time, and no case for a child section
    t0 = job.details().tasks[0].sections[0].runtime
    assert float(cases[0].get("time")) == pytest.approx(t0, abs=1e-5)


@pytest.mark.parametrize("url, want_link", [
    ("", ""),
    ("httpX://x/resultsviewer.faces", "httpX://x/CLLogViewer.jsp&t=T&tc=s1&top=tc"),
    ("HTTP://x/resultsviewer.faces", "HTTP://x/resultsviewer.faces"),
    ("ftp://x", "ftp://x"),
])
def test_link_base_forms(synchro, tree, tmp_path, url, want_link):
    tree.task("T", "t", [{"id": "s1", "result": Failed}])
    p = plugin(tree, synchro, tmp_path)
    root = ET.fromstring(p.generate_testxml_report_data(tree.details(), url).encode())
    [case] = root.iter("testcase")
    assert case.find("failure").text in (
        " Please see the quorvel link to view the log: " + want_link,
        # the writer may drop trailing blanks of an element's text
        (" Please see the quorvel link to view the log: " + want_link).rstrip())
    # without logs no output is taken
    assert case.find("system-out") is None


def test_numbers_past_ten(synchro, tree, tmp_path):
    for i in range(1, 11):
        tree.task("T%d" % i, "t%d" % i, [{"id": "s%d" % j, "result": Passed}
                                         for j in range(1, 11 if i == 10 else 2)])
    p = plugin(tree, synchro, tmp_path)
    suites = cases_of(ET.fromstring(p.generate_testxml_report_data(tree.details(), "").encode()))
    assert list(suites)[1] == "2_t2" and list(suites)[9] == "10_t10"
    assert suites["10_t10"][9].get("name") == "010_s10"


def test_unreadable_log_leaves_a_gap_and_warns(synchro, tree, tmp_path, caplog):
    tree.task("T", "t", [
        {"id": "a", "result": Passed, "log": "a-log\n"},
        {"id": "b", "result": Passed, "logs": {"file": "gone", "begin": 0, "size": 3},
         "logfile": str(tmp_path / "missing.log")},
        {"id": "c", "result": Passed, "log": "c-log\n"},
    ])
    p = plugin(tree, synchro, tmp_path, testxml_include_logs=True)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        text = p.generate_testxml_report_data(tree.details(), "")
    cases = list(ET.fromstring(text.encode()).iter("testcase"))
    assert [c.get("name") for c in cases] == ["001_a", "003_c"]
    warnings = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert warnings[0] == "Could not access the log file of b testcase due to following reasons:"
    assert "missing.log" in warnings[1] and "No such file" in warnings[1]


def test_logs_without_begin_or_size(synchro, tree, tmp_path):
    log = tmp_path / "whole.log"
    log.write_text("first\nsecond\n")
    tree.task("T", "t", [
        {"id": "nosize", "result": Passed, "logs": {"file": str(log), "begin": 6}},
        {"id": "nobegin", "result": Passed, "logs": {"file": str(log), "size": 5}},
    ])
    p = plugin(tree, synchro, tmp_path, testxml_include_logs=True)
    cases = list(ET.fromstring(
        p.generate_testxml_report_data(tree.details(), "").encode()).iter("testcase"))
    assert [c.findtext("system-out") for c in cases] == ["second\n", "first"]


def test_a_task_that_failed_before_any_section_is_its_own_case(synchro, tree, tmp_path):
    for tid, result in (("dead", Aborted.clone("killed")), ("noimport", Errored), ("quiet", None)):
        tree.client.start_task(id=tid, name=tid + "_script", testscript="/s/x.py")
        tree.client.stop_task(result=result)
    p = plugin(tree, synchro, tmp_path, testxml_include_logs=False)
    root = ET.fromstring(p.generate_testxml_report_data(tree.details(), "").encode())
    suites = {s.get("name"): s.findall("testcase") for s in root.iter("testsuite")}
    [dead] = suites["1_dead_script"]
    assert dead.get("name") == "001_dead_script"
    assert dead.find("error").get("message") == "Test aborted"
    [noimport] = suites["2_noimport_script"]
    assert noimport.find("error").get("message") == "Test errored"
    assert suites["3_quiet_script"] == []  # nothing reported, nothing to mark


def test_a_record_never_closed_is_no_pass(synchro, tree, tmp_path):
    tree.task("P", "p", [{"id": "plugin", "type": "PreTask", "result": None}])
    tree.left_open("T", "t", [{"id": "tc"}])
    p = plugin(tree, synchro, tmp_path, testxml_include_logs=False)
    closed, never = ET.fromstring(p.generate_testxml_report_data(tree.details(), "").encode()).iter(
        "testcase")
    assert closed.get("name") == "001_plugin" and closed.find("error") is None  # closed, no result
    assert never.get("name") == "001_tc"
    assert never.find("error").get("message") == "Test has no result"


def test_arguments_are_required():
    with pytest.raises(TypeError):
        TestxmlPlugin.generate_testxml_report_data(object(), ts=None)


def run_post_job(synchro, tree, directory, **kw):
    tree.task("Task-1", "first", [{"id": "tc", "result": Failed},
                                  {"id": "tc2", "result": Passed}])
    p = plugin(tree, synchro, directory, **kw)
    job = tree.job()
    p.post_job(job)
    return p, job


SUMMARY_LINES = [
    "<style type='text/css'>",
    "    div#main-panel-content>table table{min-width:580px;}",
    "    div#main-panel-content>table table tbody td.tdFirst{width:141px;}",
    "    div#main-panel-content>table.tblReport {margin-top: 1em; margin-left: 1em;}",
    "</style>",
    "<table class='tblReport'>",
    "    <tbody>",
    "        <tr>",
    "            <td class='tdFirst'>",
    '                <img style="width: 48px; height: 48px;',
    '                           "src=',
    '                           "%s"' % testxml.REPORT_IMAGE_URL,
    "                />",
    "            </td>",
    "            <td>",
    "                %s (P: 1, Px: 0,",
    "                         F: 1,",
    "                         S: 0, B: 0,",
    "                         E: 0, A: 0)",
    "                <br /><b>Success Rate</b>: 50.00%%",
    "            </td>",
    "        </tr>",
    "    </tbody>",
    "</table>",
]


@pytest.mark.parametrize("log_url, title", [
    (None, "suite-a"), ("", "suite-a"),
    ("http://q/x?a=1", "<a href=http://q/x?a=1>suite-a</a>")])
def test_post_job_writes_both_files(synchro, tree, tmp_path, caplog, log_url, title):
    d = tmp_path / "dossier"
    d.mkdir()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        p, job = run_post_job(synchro, tree, d, testxml=True, log_url=log_url)
    assert p.testxml is True
    assert "Generating Testxml report files" in caplog.messages
    assert (d / "testxml.xml").read_text() == p.generate_testxml_report_data(
        job.details(), log_url or "")
    assert (d / "report.html").read_text() == "\n".join(SUMMARY_LINES) % title
    assert sorted(os.listdir(d)) == ["report.html", "testxml.xml"]


@pytest.mark.parametrize("args, copied", [
    (dict(testxml=None), None),
    (dict(testxml="OUT/a/b"), "OUT/a/b"),
    (dict(testxml="OUT/a/b/"), "OUT/a/b"),
    (dict(testxml=True, testxml_directory="OUT/legacy"), "OUT/legacy"),
])
def test_post_job_copies_into_the_named_directory(synchro, tree, tmp_path, monkeypatch,
                                                  args, copied):
    d = tmp_path / "dossier"
    d.mkdir()
    monkeypatch.chdir(tmp_path)  # a relative directory is taken from the working directory
    p, _ = run_post_job(synchro, tree, d, **args)
    assert p.testxml == (True if copied is None else args.get("testxml_directory",
                                                              args["testxml"]))
    if copied is None:
        assert not (tmp_path / "OUT").exists()
        return
    out = tmp_path / copied
    for name in ("testxml.xml", "report.html"):
        assert (out / name).read_bytes() == (d / name).read_bytes()


def test_post_job_replaces_files_and_keeps_permission_bits(synchro, tree, tmp_path):
    d = tmp_path / "dossier"
    d.mkdir()
    out = tmp_path / "out"
    out.mkdir()
    (out / "testxml.xml").write_text("old")
    (out / "report.html").write_text("old")
    run_post_job(synchro, tree, d, testxml=str(out))
    assert (out / "testxml.xml").read_text() == (d / "testxml.xml").read_text()
    assert (out / "report.html").stat().st_mode == (d / "report.html").stat().st_mode


@pytest.mark.parametrize("args", [
    dict(testxml=False), dict(testxml=""), dict(testxml=True, testxml_directory=""),
    dict(testxml=False, testxml_directory="somewhere"), dict(testxml=False,
                                                             testxml_include_logs=True)])
def test_no_report_requested(synchro, tree, tmp_path, caplog, monkeypatch, args):
    d = tmp_path / "dossier"
    d.mkdir()
    monkeypatch.chdir(tmp_path)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        p = plugin(tree, synchro, d, **args)
        p.post_job(tree.job())
    assert os.listdir(d) == [] and not (tmp_path / "somewhere").exists()
    assert not [r for r in caplog.records if r.name == LOGGER]


def test_missing_writer_is_logged_once_and_writes_nothing(synchro, tree, tmp_path, caplog,
                                                         monkeypatch):
    monkeypatch.setitem(sys.modules, "junit_xml", None)  # the import then fails
    d = tmp_path / "dossier"
    d.mkdir()
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        plugin(tree, synchro, d, testxml=str(tmp_path / "out")).post_job(tree.job())
    assert os.listdir(d) == [] and not (tmp_path / "out").exists()
    [rec] = [r for r in caplog.records if r.name == LOGGER]
    assert rec.levelno == logging.ERROR
    assert rec.getMessage() == (
        "Cannot enable Testxml xml generation when python3-junit.xml package is not installed."
        "\n(hint: apt-get install python3-junit.xml)")


def test_unwritable_dossier_and_target(synchro, tree, tmp_path):
    # the dossier is missing: nothing at all is written
    p = plugin(tree, synchro, tmp_path / "nodossier", testxml=str(tmp_path / "out"))
    tree.task("T", "t", [])
    with pytest.raises(FileNotFoundError):
        p.post_job(tree.job())
    assert not (tmp_path / "out").exists()


def test_target_that_is_a_file_is_an_error_and_stays(synchro, tree, tmp_path):
    d = tmp_path / "dossier"
    d.mkdir()
    target = tmp_path / "notes.txt"
    target.write_text("keep me")
    with pytest.raises(NotADirectoryError):
        run_post_job(synchro, tree, d, testxml=str(target))
    assert target.read_text() == "keep me"
    assert sorted(os.listdir(d)) == ["report.html", "testxml.xml"]


def test_suite_name_is_text_in_the_summary(synchro, tree, tmp_path):
    tree.client.stop_testsuite(name="<b>R&D</b>")
    d = tmp_path / "dossier"
    d.mkdir()
    plugin(tree, synchro, d, testxml=True).post_job(tree.job())
    assert "                &lt;b&gt;R&amp;D&lt;/b&gt; (P: 0," in (d / "report.html").read_text()


def test_excerpts_follow_the_byte_positions_of_the_log(synchro, tree, tmp_path):
    # the harness records byte positions; multi-byte text must not spill into the next case
    tree.task("T", "t", [{"id": "a", "result": Passed, "log": "h\u00e9llo \u2603 w\u00f6rld\n"},
                         {"id": "b", "result": Passed, "log": "next\r\nline\n"}])
    p = plugin(tree, synchro, tmp_path, testxml_include_logs=True)
    cases = list(ET.fromstring(
        p.generate_testxml_report_data(tree.details(), "").encode()).iter("testcase"))
    assert [c.findtext("system-out") for c in cases] == ["h\u00e9llo \u2603 w\u00f6rld\n",
                                                         "next\nline\n"]


@pytest.mark.parametrize("results, rate", [
    ([Passed, Passed], "100.00%"), ([Passed, Passed, Failed], "66.67%")])
def test_success_rate_has_two_decimals(synchro, tree, tmp_path, results, rate):
    tree.task("T", "t", [{"id": "s%d" % i, "result": r} for i, r in enumerate(results)])
    d = tmp_path / "dossier"
    d.mkdir()
    plugin(tree, synchro, d, testxml=True).post_job(tree.job())
    text = (d / "report.html").read_text()
    assert "<br /><b>Success Rate</b>: %s\n" % rate in text
    assert text.endswith("</table>")


def test_job_without_tasks_gives_no_suites(synchro, tree, tmp_path):
    p = plugin(tree, synchro, tmp_path)
    root = ET.fromstring(p.generate_testxml_report_data(tree.details(), "").encode())
    assert root.findall("testsuite") == []


def test_logs_left_out_opens_no_log_file(synchro, tree, tmp_path, caplog):
    # the excerpt names a file that is not there: without logs it is never opened
    tree.task("T", "t", [{"id": "a", "result": Passed,
                          "logs": {"file": "gone", "begin": 0, "size": 3},
                          "logfile": str(tmp_path / "missing.log")}])
    p = plugin(tree, synchro, tmp_path, testxml_include_logs=False)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        text = p.generate_testxml_report_data(tree.details(), "")
    [case] = ET.fromstring(text.encode()).iter("testcase")
    assert case.get("name") == "001_a" and case.find("system-out") is None
    assert p.testxml_include_logs is False
    assert not [r for r in caplog.records if r.name == LOGGER]


def test_target_that_cannot_be_created_fails_after_both_files(synchro, tree, tmp_path):
    d = tmp_path / "dossier"
    d.mkdir()
    blocker = tmp_path / "plain-file"
    blocker.write_text("in the way")
    with pytest.raises(OSError):
        run_post_job(synchro, tree, d, testxml=str(blocker / "sub" / "dir"))
    assert sorted(os.listdir(d)) == ["report.html", "testxml.xml"]
    assert blocker.read_text() == "in the way"
