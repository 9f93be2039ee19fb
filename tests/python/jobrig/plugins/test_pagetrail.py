"""The HTML log page plugin, on result trees from a real report server."""
import html.parser
import inspect
import logging
import os
from types import SimpleNamespace

import pytest

from vornik.jobrig.plugins import pagetrail
from vornik.jobrig.plugins.bases import BasePlugin
from vornik.jobrig.plugins.pagetrail import (PagetrailPlugin, convert_seconds_to_hhmmss,
                                             get_overall_result)
from vornik.results import Aborted, Blocked, Errored, Failed, Passed, Skipped
from vornik.utils.parser import ArgumentParser

LOGGER = "vornik.jobrig.plugins.pagetrail"


def counts(**kw):
    base = dict(passed=0, passx=0, failed=0, errored=0, aborted=0, blocked=0, skipped=0)
    base.update(kw)
    return SimpleNamespace(**base)


def test_module_shape():
    assert issubclass(PagetrailPlugin, BasePlugin)
    assert PagetrailPlugin.__module__ == LOGGER
    assert str(inspect.signature(PagetrailPlugin.post_job)) == "(self, job)"
    assert str(inspect.signature(convert_seconds_to_hhmmss)) == "(seconds)"
    assert pagetrail.jinja2 is not None


@pytest.mark.parametrize("seconds, want", [
    (0, "0:00:00"), (59.4, "0:00:59"), (59.9999996, "0:01:00"), (3661.7, "1:01:01"),
    (90000, "1 day, 1:00:00"), (2 * 86400 + 7 * 3600 + 33 * 60 + 20, "2 days, 7:33:20"),
    (-1, "-1 day, 23:59:59")])
def test_convert_seconds_to_hhmmss(seconds, want):
    assert convert_seconds_to_hhmmss(seconds) == want


def test_convert_rejects_text():
    with pytest.raises(TypeError):
        convert_seconds_to_hhmmss("12")


@pytest.mark.parametrize("summary, want", [
    (counts(), Passed), (counts(passed=5, passx=2), Passed),
    (counts(failed=1, blocked=2), Failed), (counts(skipped=3), Passed + Skipped),
    (counts(errored=1, aborted=1), Aborted), (counts(blocked=1, skipped=1), Blocked),
    (counts(failed=1, errored=1), Errored)])
def test_overall_result(summary, want):
    assert get_overall_result(summary) == want


@pytest.mark.parametrize("legacy, argv, want", [
    (True, [], False), (True, ["-html_logs"], None), (True, ["-html_logs", "d"], "d"),
    (False, [], False), (False, ["--html-logs"], None), (False, ["--html-logs", "x/y"], "x/y")])
def test_option(legacy, argv, want):
    parser = ArgumentParser()
    assert PagetrailPlugin.configure_parser(parser, legacy) is parser
    [group] = [g for g in parser._action_groups if g.title == "HTML Logging"]
    [action] = group._group_actions
    assert action.option_strings == (["-html_logs"] if legacy else ["--html-logs"])
    assert (action.metavar, action.nargs, action.dest) == ("DIR", "?", "html_logs")
    assert action.help == ("Directory to generate HTML logs in addition to any existing log "
                           "files. \nNote - will increase archive size due to log duplication.")
    assert parser.parse_args(argv).html_logs == want


class Page(html.parser.HTMLParser):
    """The text of every element with an id, and every excerpt with its style."""

    def __init__(self, text):
        super().__init__()
        self.ids, self.excerpts, self._stack = {}, [], []
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        self._stack.append((tag, a, []))

    def handle_endtag(self, tag):
        while self._stack:
            t, a, buf = self._stack.pop()
            text = "".join(buf)
            if self._stack:
                self._stack[-1][2].append(text)
            if "id" in a:
                self.ids[a["id"]] = text
            if t == "pre":
                self.excerpts.append((text, a.get("style")))
            if t == tag:
                break

    def handle_data(self, data):
        if self._stack:
            self._stack[-1][2].append(data)


def build_run(tree):
    tree.task("Task-1", "first", [
        {"id": "common_setup", "type": "CommonSetup", "result": Passed,
         "extra": {"tstversion": "t1", "other": 1, "hwversion": "h2"},
         "log": "top-level log is not shown\n",
         "children": [
             {"id": "connect", "type": "Subsection", "result": Passed,
              "log": "line <1> & 'a'\nline 2\nline 3\n"},
             {"id": "nolog", "type": "Subsection", "result": Passed},
         ]},
        {"id": "tc", "result": Failed, "extra": {"note": "x"},
         "children": [
             {"id": "step", "type": "TestSection", "result": Failed, "log": "no line feed",
              "children": [{"id": "deep", "type": "TestSection", "result": Failed,
                            "log": "deeper log is not shown\n"}]},
             {"id": "empty", "type": "TestSection", "result": Passed, "log": ""},
         ]},
    ])
    tree.task("Task-2", "second", [])
    return tree.job()


def plugin(tree, synchro, directory, html_logs):
    return PagetrailPlugin(tree.runtime(synchro, directory, html_logs=html_logs))


def test_page_with_excerpts_metadata_and_figures(synchro, tree, tmp_path, caplog):
    job = build_run(tree)
    p = plugin(tree, synchro, tmp_path, None)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        p.post_job(job)
    assert p.html_logs is True
    assert "Generating HTML report file" in caplog.messages
    text = (tmp_path / "TaskLog.myjob.html").read_text()
    page = Page(text)
    ts = job.details()
    assert page.ids["overall-result"] == "FAILED"
    assert page.ids["run-date"] == ts.stoptime.date().isoformat()
    assert (page.ids["total-pass"], page.ids["total-fail"]) == ("1", "1")
    # second-level excerpts only, escaped for HTML, each with its height
    assert page.excerpts == [("line <1> & 'a'\nline 2\nline 3\n", "height: 70px"),
                             ("no line feed", "height: 28px"), ("", "height: 28px")]
    assert "line &lt;1&gt; &amp;" in text and "line <1>" not in text
    assert "top-level log is not shown" not in text and "deeper log" not in text
    # metadata on the in-memory tree, in the fixed key order, only where a key is there
    cs, tc = ts.tasks[0].sections
    assert list(cs.metadata.items()) == [("hwversion", "h2"), ("tstversion", "t1")]
    assert cs["metadata"] is cs.metadata
    assert "metadata" not in tc
    assert "hwversion: h2" in text


@pytest.mark.parametrize("sub", ["out", "a/b/c", "a/b/c/"])
def test_copy_into_the_named_directory(synchro, tree, tmp_path, monkeypatch, sub):
    monkeypatch.chdir(tmp_path)  # a relative directory is taken from the working directory
    job = build_run(tree)
    p = plugin(tree, synchro, tmp_path, sub)
    p.post_job(job)
    page = tmp_path / "TaskLog.myjob.html"
    assert (tmp_path / sub.rstrip("/") / "TaskLog.myjob.html").read_text() == page.read_text()


@pytest.mark.parametrize("value", [False, ""])
def test_no_page_without_the_option(synchro, tree, tmp_path, caplog, value):
    job = build_run(tree)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        plugin(tree, synchro, tmp_path, value).post_job(job)
    assert not list(tmp_path.glob("*.html"))
    assert not [r for r in caplog.records if r.name == LOGGER]


def test_begin_past_the_end_and_shared_fullid(synchro, tree, tmp_path):
    log = tmp_path / "TaskLog.T"
    log.write_text("abc\ndef\n")
    tree.task("T", "t", [{"id": "tc", "result": Passed, "children": [
        {"id": "same", "result": Passed, "logs": {"file": "TaskLog.T", "begin": 0, "size": 4}},
        {"id": "same", "result": Passed, "logs": {"file": "TaskLog.T", "begin": 4, "size": 99}},
        {"id": "past", "result": Passed, "logs": {"file": "TaskLog.T", "begin": 500, "size": 9}},
    ]}])
    plugin(tree, synchro, tmp_path, True).post_job(tree.job())
    page = Page((tmp_path / "TaskLog.myjob.html").read_text())
    # both "same" rows show the later excerpt; the one past the end is empty
    assert page.excerpts == [("def\n", "height: 42px"), ("def\n", "height: 42px"),
                             ("", "height: 28px")]


def test_records_never_closed_still_give_the_page(synchro, tree, tmp_path):
    (tmp_path / "TaskLog.T").write_text("abc\ndef\n")
    tree.task("Done", "done", [{"id": "ok", "result": Passed}])
    tree.left_open("T", "t", [{"id": "tc", "children": [
        {"id": "step", "logs": {"file": "TaskLog.T", "begin": 4}}]}])
    job = tree.job()
    tc = job.details().tasks[1].sections[0]
    assert tc.result is None and tc.runtime is None and tc.stoptime is None
    plugin(tree, synchro, tmp_path, True).post_job(job)
    page = Page((tmp_path / "TaskLog.myjob.html").read_text())
    assert page.excerpts == [("def\n", "height: 42px")]  # to the end of the log
    assert page.ids["overall-result"] == "PASSED"


@pytest.mark.parametrize("logs", [
    {"file": "missing.log", "begin": 0, "size": 3},
])
def test_bad_excerpt_means_no_page(synchro, tree, tmp_path, logs):
    (tmp_path / "TaskLog.T").write_text("abc\n")
    tree.task("T", "t", [{"id": "tc", "result": Passed, "extra": {"swversion": "1"},
                          "children": [{"id": "a", "result": Passed, "log": "fine\n"},
                                       {"id": "b", "result": Passed, "logs": logs}]}])
    job = tree.job()
    with pytest.raises((FileNotFoundError, KeyError)):
        plugin(tree, synchro, tmp_path, True).post_job(job)
    assert not list(tmp_path.glob("*.html"))
    assert job.details().tasks[0].sections[0].metadata == {"swversion": "1"}


def test_copy_onto_itself_fails_after_the_page(synchro, tree, tmp_path):
    tree.task("T", "t", [])
    with pytest.raises(OSError):
        plugin(tree, synchro, tmp_path, str(tmp_path)).post_job(tree.job())
    assert (tmp_path / "TaskLog.myjob.html").exists()


def test_excerpts_follow_the_byte_positions_of_the_log(synchro, tree, tmp_path):
    tree.task("T", "t", [{"id": "tc", "result": Passed, "children": [
        {"id": "a", "result": Passed, "log": "\u00e9\u00e9\u00e9 \u2603\n"},
        {"id": "b", "result": Passed, "log": "after\n"}]}])
    plugin(tree, synchro, tmp_path, True).post_job(tree.job())
    page = Page((tmp_path / "TaskLog.myjob.html").read_text())
    assert [e for e, _ in page.excerpts] == ["\u00e9\u00e9\u00e9 \u2603\n", "after\n"]


def test_totals_leave_skipped_out_but_the_result_counts_it(synchro, tree, tmp_path):
    from vornik.results import Passx
    results = [Passed] * 3 + [Passx, Failed, Errored] + [Blocked] * 2 + [Skipped] * 4
    tree.task("T", "t", [{"id": "s%d" % i, "result": r} for i, r in enumerate(results)])
    job = tree.job()
    summary = job.details().summary
    assert [summary[k] for k in ("passed", "passx", "failed", "errored", "aborted", "blocked",
                                 "skipped")] == [3, 1, 1, 1, 0, 2, 4]
    plugin(tree, synchro, tmp_path, True).post_job(job)
    page = Page((tmp_path / "TaskLog.myjob.html").read_text())
    assert (page.ids["total-pass"], page.ids["total-fail"]) == ("4", "4")
    assert page.ids["overall-result"] == str(get_overall_result(summary)).upper() == "ERRORED"


def test_option_without_value_writes_the_page_only(synchro, tree, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    d = tmp_path / "dossier"
    d.mkdir()
    tree.task("T", "t", [])
    job = tree.job()
    job.details()
    before = sorted(os.listdir(tmp_path))
    plugin(tree, synchro, d, None).post_job(job)
    assert os.listdir(d) == ["TaskLog.myjob.html"]
    assert sorted(os.listdir(tmp_path)) == before  # no directory made elsewhere
