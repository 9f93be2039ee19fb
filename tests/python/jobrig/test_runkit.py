"""The run kit: stand-alone run-time set-up and the file and results helpers."""
import getpass
import multiprocessing.util
import os
import sys
import types
from types import SimpleNamespace

import pytest

from vornik.datastructures import OrderableDict
from vornik.jobrig import runkit

STANDALONE = [
    ("archive_dir", None), ("archive_name", None), ("bg_upload", False), ("branch", None),
    ("component", None), ("suite_name", None), ("test_suite", None), ("label", None),
    ("clean_devices", None), ("clean_files", None), ("clean_scope", "job"), ("html_logs", False),
    ("image", None), ("invoke_clean", False), ("source_id", None), ("job_uid", None),
    ("jobfile", None), ("logical_testbed_file", None), ("loglevel", 20), ("mailhtml", False),
    ("meta", None), ("no_archive", False), ("no_archive_subdir", False), ("no_upload", False),
    ("no_upload_quorvel", False), ("no_upload_zentaph", False), ("no_xml_report", False),
    ("nomail", False), ("release", None),
    ("rerun_condition", ["FAILED", "ABORTED", "BLOCKED", "SKIPPED", "ERRORED"]),
    ("rerun_file", None), ("rerun_tasks", []), ("dossier_dir", None), ("subject", None),
    ("submitter", getpass.getuser()), ("testbed_file", None), ("to_addrs", None),
    ("testxml", False),
]


@pytest.fixture
def runtimes():
    made = []

    def make(**args):
        rt = SimpleNamespace(args=SimpleNamespace(**args))
        made.append(rt)
        return rt
    yield make
    for rt in made:
        if hasattr(rt, "synchro"):
            rt.synchro.shutdown()


def test_import_effects():
    assert multiprocessing.util.abstract_sockets_supported is False
    assert runkit.multiprocessing.get_start_method() == "fork"


def test_init_runtime_arguments(runtimes):
    rt = runtimes(task_uids="keep", clean_scope="task", jobfile="old")
    assert runkit.init_runtime(rt) is None
    values = vars(rt.args)
    assert [(k, values[k]) for k, _ in STANDALONE] == STANDALONE
    assert len(STANDALONE) == 38
    assert values["task_uids"] == "keep" and not hasattr(rt.args, "never_there")

    other = runtimes()
    runkit.init_runtime(other, jobfile="jobs/regress.py")
    assert other.args.jobfile == "jobs/regress.py"
    assert other.args.rerun_tasks is not rt.args.rerun_tasks
    assert other.args.rerun_condition is not rt.args.rerun_condition
    assert other.synchro is not rt.synchro


def test_init_runtime_manager_and_placeholder(runtimes):
    rt = runtimes()
    runkit.init_runtime(rt)
    first = rt.synchro
    shared = rt.synchro.dict()
    ns = rt.synchro.Namespace()
    pid = os.fork()
    if pid == 0:
        try:
            shared["child"] = os.getpid()
            ns.result = "set in child"
        finally:
            os._exit(0)
    os.waitpid(pid, 0)
    assert shared["child"] == pid and ns.result == "set in child"
    # the listener is a socket file, not an abstract name
    assert not rt.synchro.address.startswith("\0") and os.path.exists(rt.synchro.address)

    contents = rt.mail_report.contents
    assert type(contents) is OrderableDict and len(contents) == 0
    placeholder = rt.mail_report.subject
    assert not isinstance(placeholder, str)
    assert placeholder.anything("x", y=1).further() is not None
    contents.insert("title", "text", 0)
    assert list(rt.mail_report.contents) == ["title"]

    runkit.init_runtime(rt)
    assert rt.synchro is not first and len(rt.mail_report.contents) == 0
    first.shutdown()


def test_init_runtime_without_args_changes_nothing():
    rt = SimpleNamespace()
    with pytest.raises(AttributeError):
        runkit.init_runtime(rt)
    assert vars(rt) == {}


def test_init_runtime_login_name_failure(monkeypatch, runtimes):
    def fail():
        raise OSError("no login name")
    monkeypatch.setattr(getpass, "getuser", fail)
    rt = runtimes(jobfile="kept")
    with pytest.raises(OSError, match="no login name"):
        runkit.init_runtime(rt)
    assert vars(rt.args) == {"jobfile": "kept"} and not hasattr(rt, "synchro")


def test_reset_global_jobrig(monkeypatch):
    import vornik.jobrig as pkg

    class TaskManager:
        def Task(self):
            pass

        def run(self):
            pass

    made = []

    class JobrigRuntime:
        def __init__(self):
            self.tasks = TaskManager()
            made.append(self)

    fake_main = types.ModuleType("vornik.jobrig.main")
    fake_main.JobrigRuntime = JobrigRuntime
    monkeypatch.setitem(sys.modules, "vornik.jobrig.main", fake_main)
    for name in ("runtime", "Task", "run"):
        monkeypatch.setattr(pkg, name, "before", raising=False)

    assert runkit.reset_global_jobrig() is None
    assert pkg.runtime is made[0]
    assert pkg.Task == made[0].tasks.Task and pkg.Task.__self__ is made[0].tasks
    assert pkg.run == made[0].tasks.run and pkg.run.__self__ is made[0].tasks

    def broken(self):
        raise ValueError("cannot build")
    monkeypatch.setattr(JobrigRuntime, "__init__", broken)
    with pytest.raises(ValueError, match="cannot build"):
        runkit.reset_global_jobrig()
    assert pkg.runtime is made[0]

    monkeypatch.delitem(sys.modules, "vornik.jobrig.main")
    with pytest.raises(LookupError):
        runkit.reset_global_jobrig()


# --- searches --------------------------------------------------------------------------------

@pytest.fixture
def textfile(tmp_path):
    path = tmp_path / "log.txt"
    path.write_bytes(b"alpha PASSED\r\nbeta FAILED\rgamma PASSED\nend PASSED")
    return str(path)


@pytest.mark.parametrize("needle,want", [
    ("PASSED", True), ("passed", False), ("", True), ("FAILED\ngamma", True),
    ("\r", False), ("missing", False),
])
def test_file_contains_str(textfile, needle, want):
    assert runkit.file_contains_str(textfile, needle) is want


@pytest.mark.parametrize("regex,n_times,want", [
    ("PASSED", "unlimited", True),
    ("PASSED", 3, True),
    ("PASSED", 2, False),
    ("PASSED", "3", False),
    ("(PASS)(ED)", 3, True),  # groups: matches still counted once each
    ("nothing", "unlimited", False),
    ("nothing", 0, True),
    ("^alpha", 1, True),
    ("^beta", 0, True),  # the start anchor matches only at the start of the text
    ("FAILED.gamma", 0, True),  # the wildcard does not match a line feed
    ("FAILED\ngamma", 1, True),  # every line end reads as a line feed
    ("x*", 49, True),  # 48 characters: 49 empty matches
])
def test_file_contains_regex(textfile, regex, n_times, want):
    assert runkit.file_contains_regex(textfile, regex, n_times) is want


def test_searches_fail_with_file_errors(tmp_path, textfile):
    with pytest.raises(FileNotFoundError):
        runkit.file_contains_str(str(tmp_path / "missing"), "x")
    with pytest.raises(FileNotFoundError):
        runkit.file_contains_regex(str(tmp_path / "missing"), "x")
    import re
    with pytest.raises(re.error):
        runkit.file_contains_regex(textfile, "(unclosed")
    binary = tmp_path / "bin"
    binary.write_bytes(b"\xff\xfe\x00bad")
    with pytest.raises(UnicodeDecodeError):
        runkit.file_contains_str(str(binary), "x")


# --- directories -----------------------------------------------------------------------------

def test_empty_dir(tmp_path):
    d = tmp_path / "d"
    (d / "sub").mkdir(parents=True)
    (d / "sub" / "inner.txt").write_text("x")
    (d / "file.txt").write_text("x")
    outside = tmp_path / "target.txt"
    outside.write_text("x")
    (d / "link").symlink_to(outside)
    (d / "dirlink").symlink_to(d / "sub")
    (d / "dangling").symlink_to(tmp_path / "nowhere")
    assert runkit.empty_dir(str(d)) is None
    assert sorted(os.listdir(d)) == ["dangling", "dirlink", "sub"]
    assert outside.exists() and (d / "sub" / "inner.txt").exists()
    with pytest.raises(FileNotFoundError):
        runkit.empty_dir(str(tmp_path / "missing"))
    with pytest.raises(NotADirectoryError):
        runkit.empty_dir(str(outside))


def test_empty_dir_prints_errors_and_goes_on(tmp_path, monkeypatch, capsys):
    d = tmp_path / "d"
    d.mkdir()
    for name in ("a", "b", "c"):
        (d / name).write_text("x")
    real_remove = os.remove

    def remove(path):
        if path.endswith("/b"):
            raise PermissionError(13, "Permission denied", path)
        real_remove(path)
    monkeypatch.setattr(os, "remove", remove)
    runkit.empty_dir(str(d))
    assert os.listdir(d) == ["b"]
    assert capsys.readouterr().out == "[Errno 13] Permission denied: '%s'\n" % (d / "b")


def test_copytree_merges(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    (src / "sub").mkdir(parents=True)
    (src / "a.txt").write_text("new a")
    (src / "sub" / "b.txt").write_text("new b")
    (src / "into").write_text("file for a directory")
    os.chmod(src / "a.txt", 0o640)
    os.utime(src / "a.txt", (1000000000, 1000000000))
    outside = tmp_path / "linked.txt"
    outside.write_text("linked")
    (src / "link.txt").symlink_to(outside)
    (dst / "sub").mkdir(parents=True)
    (dst / "into").mkdir()
    (dst / "a.txt").write_text("old a")
    (dst / "only.txt").write_text("kept")
    (dst / "sub" / "c.txt").write_text("kept too")

    assert runkit.copytree(str(src), str(dst)) is None
    assert (dst / "a.txt").read_text() == "new a"
    assert os.stat(dst / "a.txt").st_mode & 0o777 == 0o640
    assert os.stat(dst / "a.txt").st_mtime == 1000000000
    assert (dst / "only.txt").read_text() == "kept"
    assert (dst / "sub" / "b.txt").read_text() == "new b"
    assert (dst / "sub" / "c.txt").read_text() == "kept too"
    assert (dst / "into" / "into").read_text() == "file for a directory"
    assert not (dst / "link.txt").is_symlink() and (dst / "link.txt").read_text() == "linked"

    fresh = tmp_path / "deep" / "er" / "dst"
    runkit.copytree(str(src), str(fresh), symlinks=True, ignore=lambda *a: ["a.txt"])
    assert (fresh / "a.txt").exists() and not (fresh / "link.txt").is_symlink()


def test_copytree_errors(tmp_path):
    dst = tmp_path / "made"
    with pytest.raises(FileNotFoundError):
        runkit.copytree(str(tmp_path / "missing"), str(dst))
    assert dst.is_dir()
    src = tmp_path / "src"
    src.mkdir()
    (src / "dangling").symlink_to(tmp_path / "nowhere")
    with pytest.raises(FileNotFoundError):
        runkit.copytree(str(src), str(tmp_path / "out"))


# --- results summary -------------------------------------------------------------------------

ZEROS = dict.fromkeys(["passed", "aborted", "passx", "failed", "blocked", "skipped", "errored",
                       "unknown", "never_ran"], 0)


@pytest.mark.parametrize("xml,counts", [
    ("<summary><passed>5</passed><failed> 1 </failed><other>9</other></summary>",
     dict(passed=5, failed=1)),
    ("<summary><passed>5</passed><passed>7</passed></summary>", dict(passed=7)),
    ("<summary/>", {}),
    ("<summary><group><passed>3</passed></group><never_ran>2</never_ran></summary>",
     dict(never_ran=2)),
    ("<summary><Passed>3</Passed><!-- c --><unknown>4</unknown></summary>", dict(unknown=4)),
])
def test_get_results_summary(tmp_path, xml, counts):
    path = tmp_path / "results.xml"
    path.write_text(xml)
    got = runkit.get_results_summary(str(path))
    assert list(got) == list(ZEROS)
    assert got == dict(ZEROS, **counts)


def test_get_results_summary_errors(tmp_path):
    import xml.etree.ElementTree as ET
    cases = [("<summary><passed>", ET.ParseError),
             ("<summary><passed/></summary>", TypeError),
             ("<summary><failed>many</failed></summary>", ValueError)]
    for xml, error in cases:
        path = tmp_path / "r.xml"
        path.write_text(xml)
        with pytest.raises(error):
            runkit.get_results_summary(str(path))
    with pytest.raises(AssertionError) as info:
        runkit.get_results_summary(str(tmp_path / "missing.xml"))
    assert info.value.args == ()


def test_reset_global_jobrig_with_the_real_runtime(monkeypatch):
    import vornik.jobrig as pkg
    from vornik.jobrig.main import JobrigRuntime
    for name in ("runtime", "Task", "run"):
        monkeypatch.setattr(pkg, name, getattr(pkg, name, None), raising=False)
    before = pkg.runtime
    runkit.reset_global_jobrig()
    assert isinstance(pkg.runtime, JobrigRuntime) and pkg.runtime is not before
    assert pkg.Task.__self__ is pkg.runtime.tasks and pkg.run.__self__ is pkg.runtime.tasks
