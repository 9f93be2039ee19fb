"""The job component: options, record, run and figures."""
import argparse
import datetime
import inspect
import logging
import multiprocessing
import os
import tempfile
from types import SimpleNamespace

import pytest

from vornik.configuration import Configuration
from vornik.datastructures import MetaClassFactory, OrderableDict
from vornik.jobrig import job as jobmod
from vornik.jobrig import tasks
from vornik.jobrig.base import Component
from vornik.jobrig.job import Job
from vornik.results import Failed, Passed, ResultCounter

FIXED = datetime.datetime(2024, 3, 5, 7, 8, 9, 123456)
LOGGER = "vornik.jobrig.job"


class Exit(Exception):
    pass


class Parser:
    """Records the message and ends construction, as the real parser's error would."""

    def __init__(self):
        self.messages = []

    def error(self, message):
        self.messages.append(message)
        raise Exit(message)


def make_args(**kw):
    base = dict(jobfile=None, job_uid=None, test_suite=None, suite_name=None)
    base.update(kw)
    return SimpleNamespace(**base)


def make_runtime(**args):
    return SimpleNamespace(args=make_args(**args), parser=Parser())


@pytest.fixture
def jobfile(tmp_path):
    path = tmp_path / "regress.py"
    path.write_text("def main():\n    pass\n")
    return path


@pytest.fixture(autouse=True)
def fixed_time(monkeypatch):
    monkeypatch.setattr(jobmod, "get_time", lambda: FIXED)


# --- options ---------------------------------------------------------------------------------

LEGACY = ["-job_uid", "-vornik_configuration", "-test_suite", "-suite_name", "-task_uids"]
CURRENT = ["--job-uid", "--vornik-configuration", "--test-suite", "--suite-name", "--task-uids"]


@pytest.mark.parametrize("legacy_cli,words,other", [(True, LEGACY, CURRENT), (False, CURRENT, LEGACY)])
def test_option_forms(legacy_cli, words, other):
    parser = argparse.ArgumentParser()
    assert Job.configure_parser(parser, legacy_cli=legacy_cli) is parser
    groups = [g for g in parser._action_groups if g.title in ("Job Information", "Suite Info", "Tasks")]
    assert [g.title for g in groups] == ["Job Information", "Suite Info", "Tasks"]
    shown = [(g.title, a.dest, a.option_strings) for g in groups for a in g._group_actions]
    assert shown == [
        ("Job Information", "jobfile", []),
        ("Job Information", "job_uid", [words[0]]),
        ("Job Information", "vornik_configuration", [words[1]]),
        ("Suite Info", "test_suite", [words[2]]),
        ("Suite Info", "suite_name", [words[3]]),
        ("Tasks", "task_uids", [words[4]]),
    ]
    registered = set(parser._option_string_actions)
    assert not registered & set(other)

    args = parser.parse_args(["my.py", words[0], "U1", words[1], "cfg.yaml",
                              words[2], "TS", words[3], "SN"])
    assert (args.jobfile, args.job_uid, args.vornik_configuration, args.test_suite,
            args.suite_name) == ("my.py", "U1", "cfg.yaml", "TS", "SN")
    assert not hasattr(args, "task_uids")

    helps = {a.dest: a.help for g in groups for a in g._group_actions}
    assert helps == {
        "jobfile": "target jobfile to be launched",
        "job_uid": "Unique ID identifiying this job run",
        "vornik_configuration": "vornik configuration override file",
        "test_suite": argparse.SUPPRESS,
        "suite_name": "the suite name of the script.",
        "task_uids": "Logic string to match task UIDs to run eg: \"Or('Task-[12]')\"",
    }
    assert words[2] not in parser.format_help()  # the deprecated option stays out of the help

    empty = parser.parse_args([])
    assert (empty.jobfile, empty.job_uid, empty.vornik_configuration, empty.test_suite,
            empty.suite_name) == (None,) * 5


def test_task_uids_converted_by_logic_str(monkeypatch):
    monkeypatch.setattr(jobmod, "logic_str", lambda text: ("predicate", text))
    parser = Job.configure_parser(argparse.ArgumentParser(), False)
    args = parser.parse_args(["--task-uids", "Or('Task-[12]')"])
    assert args.task_uids == ("predicate", "Or('Task-[12]')")


# --- job file checks -------------------------------------------------------------------------

def test_jobfile_messages(tmp_path, jobfile):
    cases = [
        (None, "Did you forget to provide a jobfile?"),
        ("", "Did you forget to provide a jobfile?"),
        (str(tmp_path), "The provided jobfile '%s' does not exist." % tmp_path),
        ("nowhere/../x.py", "The provided jobfile 'nowhere/../x.py' does not exist."),
    ]
    for path, message in cases:
        runtime = make_runtime(jobfile=path)
        with pytest.raises(Exit):
            Job(runtime)
        assert runtime.parser.messages == [message], path


def _as_nobody(fn):
    """Runs fn in a forked child under an unprivileged uid; returns what it returned."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(r)
            os.setgid(65534)
            os.setuid(65534)
            os.write(w, repr(fn()).encode())
        finally:
            os._exit(0)
    os.close(w)
    with os.fdopen(r) as f:
        out = f.read()
    os.waitpid(pid, 0)
    return out


def test_unreadable_jobfile_message():
    base = tempfile.mkdtemp()
    try:
        os.chmod(base, 0o755)
        path = os.path.join(base, "locked.py")
        with open(path, "w") as f:
            f.write("def main(): pass\n")
        os.chmod(path, 0o000)

        def construct():
            runtime = make_runtime()
            try:
                Job(runtime, jobfile=path)
            except Exit:
                pass
            return runtime.parser.messages

        if os.geteuid() == 0:
            messages = _as_nobody(construct)
        else:
            messages = repr(construct())
        assert messages == repr(["Jobfile '%s' cannot be read: invalid permissions" % path])
    finally:
        os.chmod(os.path.join(base, "locked.py"), 0o644)
        os.remove(os.path.join(base, "locked.py"))
        os.rmdir(base)


def test_error_that_returns_lets_construction_go_on(tmp_path):
    runtime = make_runtime()
    runtime.parser = SimpleNamespace(messages=[])
    runtime.parser.error = runtime.parser.messages.append
    job = Job(runtime, jobfile=str(tmp_path / "gone.py"))
    assert runtime.parser.messages == ["The provided jobfile '%s' does not exist." % (tmp_path / "gone.py")]
    assert job.name == "gone"


# --- record ----------------------------------------------------------------------------------

def test_arguments_win_over_run_arguments(tmp_path, jobfile):
    other = tmp_path / "other.py"
    other.write_text("")
    runtime = make_runtime(jobfile=str(other), job_uid="from-args")
    cases = [
        (dict(jobfile=str(jobfile), job_uid="given"), "regress", "given"),
        (dict(jobfile="", job_uid=""), "other", "from-args"),
        (dict(), "other", "from-args"),
    ]
    for kw, name, uid in cases:
        job = Job(runtime, **kw)
        assert (job.name, job.uid) == (name, uid), kw


def test_suite_name_rules(jobfile, caplog):
    warning = "DeprecationWarning: --test-suite is deprecated. Use --suite-name instead"
    cases = [
        # test_suite, suite_name, -> args.suite_name, job.suite_name, warned
        ("TS", None, "TS", "TS", True),
        ("TS", "SN", "TS", "TS", True),
        (None, "SN", "SN", "SN", False),
        (None, None, None, "regress", False),
        ("", "", "", "regress", False),
    ]
    for test_suite, suite_name, want_args, want_job, warned in cases:
        caplog.clear()
        runtime = make_runtime(jobfile=str(jobfile), test_suite=test_suite, suite_name=suite_name)
        with caplog.at_level(logging.WARNING, logger=LOGGER):
            job = Job(runtime)
        assert runtime.args.suite_name == want_args
        assert job.suite_name == want_job
        assert ([r.getMessage() for r in caplog.records if r.name == LOGGER] == [warning]) is warned


def test_name_file_and_uid_rules(tmp_path, monkeypatch):
    (tmp_path / "jobs").mkdir()
    monkeypatch.chdir(tmp_path)
    stamp = FIXED.strftime("%Y%b%d_%H:%M:%S.%f")
    cases = [
        # relative path, name, uid name part
        ("jobs/regress.py", "regress", "regress"),
        ("jobs/suite.tar.gz", "suite.tar", "suite.tar"),
        ("jobs/.hidden", ".hidden", ".hidden"),
        ("jobs/trailing.", "trailing", "trailing."),
        ("jobs/plain", "plain", "plain"),
        ("jobs//./x.py", "x", "x"),
    ]
    for rel, name, stem in cases:
        target = tmp_path / "jobs" / os.path.basename(rel)
        target.write_text("")
        job = Job(make_runtime(jobfile=rel))
        assert job.name == name, rel
        assert job.file == os.path.normpath(os.path.join(str(tmp_path), rel)), rel
        assert job.uid == "%s.%s" % (stem, stamp), rel
    assert stamp == "2024Mar05_07:08:09.123456"
    assert Job.generate_uid("a/b/c.py/") == "c.%s" % stamp


def test_given_uid_skips_generation(jobfile, monkeypatch):
    def boom():
        raise AssertionError("get_time called")
    monkeypatch.setattr(jobmod, "get_time", boom)
    assert Job(make_runtime(jobfile=str(jobfile), job_uid="exact uid")).uid == "exact uid"


def test_file_does_not_resolve_links(tmp_path):
    real = tmp_path / "real.py"
    real.write_text("")
    link = tmp_path / "link.py"
    link.symlink_to(real)
    job = Job(make_runtime(jobfile=str(link)))
    assert (job.file, job.name) == (str(link), "link")


def test_initial_record(jobfile):
    runtime = make_runtime(jobfile=str(jobfile))
    runtime.mail_report = object()
    runtime.details = lambda: "tree"
    job = Job(runtime)
    assert isinstance(job, Component) and type(Job) is MetaClassFactory
    assert job.runtime is runtime and job.job_type == "jobrig"
    assert job.file == str(jobfile)
    assert job.rerun_dict is None and job.rerun_condition == []
    assert Job(runtime).rerun_condition is not job.rerun_condition
    assert isinstance(job.results, ResultCounter)
    assert isinstance(job.section_results, ResultCounter)
    assert job.results is not job.section_results
    for field in ("starttime", "stoptime", "elapsedtime", "testbed", "testbed_file", "image",
                  "release", "branch", "meta", "job_result"):
        assert getattr(job, field) is None, field
    for field in ("component", "label", "file_hash", "formatted_elapsedtime"):
        assert not hasattr(job, field), field
    assert job.report is runtime.mail_report and job.details() == "tree"
    assert jobmod.__jobrig_infra__ is True and jobmod.MODULE_PREFIX == "vornik.jobrig.jobs."
    assert jobmod.logger.name == LOGGER
    assert str(inspect.signature(Job)) == "(runtime, jobfile=None, job_uid=None)"


# --- run -------------------------------------------------------------------------------------

HYPHENS = "-" * 80


class Plugins:
    def __init__(self, events, pre_job_fails=False):
        self.events = events
        self.pre_job_fails = pre_job_fails

    def run(self, obj, stage):
        self.events.append(("plugins", stage.value))

    def has_errors(self, stage):
        self.events.append(("has_errors", stage.value))
        return self.pre_job_fails


class Context:
    def __init__(self, events):
        self.events = events

    def start(self, job):
        self.events.append(("context.start", job.name))

    def stop(self):
        self.events.append(("context.stop",))


class Tasks:
    def __init__(self, events, active=(), errors=()):
        self.events = events
        self._active = list(active)
        self.errors = tuple(errors)

    @property
    def active(self):
        return [t for t in self._active]

    def terminate(self):
        self.events.append(("terminate",))
        self._active = []


def task(n, error=None):
    return SimpleNamespace(taskid="Task-%d" % n, name="Task-%d" % n,
                           testscript="/scripts/s%d.py" % n, error=error)


def run_job(tmp_path, body, pre_job_fails=False, active=(), errors=(), tree=None):
    """Runs a job file made of `body`; returns the job, its events and the mail report."""
    events = []
    path = tmp_path / "nightly.py"
    path.write_text(body)
    runtime = make_runtime(jobfile=str(path))
    runtime.events = events
    runtime.directory = str(tmp_path / "dossier")
    runtime.plugins = Plugins(events, pre_job_fails)
    runtime.reporter = SimpleNamespace(child=lambda: Context(events))
    runtime.tasks = Tasks(events, active, errors)
    contents = OrderableDict()
    contents["Jobrig Report"] = "body"
    runtime.mail_report = SimpleNamespace(contents=contents)

    def details():
        events.append(("details",))
        return tree
    runtime.details = details
    job = Job(runtime)
    return job, events, contents


def job_lines(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def test_run_order_of_events(tmp_path, caplog):
    body = "import sys\ndef main(runtime):\n    runtime.events.append(('main', __name__))\n"
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        job, events, contents = run_job(tmp_path, body)
        assert job.run() is None
    assert events == [
        ("plugins", "pre_job"),
        ("context.start", "nightly"),
        ("has_errors", "pre_job"),
        ("main", "vornik.jobrig.jobs.nightly"),
        ("context.stop",),
        ("details",),
        ("plugins", "post_job"),
    ]
    assert [l for l in job_lines(caplog) if l[0] != "DEBUG"] == [
        ("INFO", "Starting job run: nightly"),
        ("INFO", "Dossier directory: %s" % (tmp_path / "dossier")),
        ("INFO", HYPHENS),
        ("INFO", HYPHENS),
        ("INFO", "Job finished. Wrapping up..."),
    ]
    assert list(contents) == ["Jobrig Report"]


def test_pre_job_failure_skips_job_file_and_post_job(tmp_path, caplog):
    body = "raise AssertionError('imported')\n"
    with caplog.at_level(logging.INFO, logger=LOGGER):
        job, events, contents = run_job(tmp_path, body, pre_job_fails=True,
                                        active=[task(1)], errors=[task(2, "tb")])
        job.run()
    assert events == [("plugins", "pre_job"), ("context.start", "nightly"),
                      ("has_errors", "pre_job"), ("context.stop",), ("details",)]
    assert [m for _, m in job_lines(caplog)] == [
        "Starting job run: nightly", "Dossier directory: %s" % (tmp_path / "dossier"), HYPHENS,
        HYPHENS, "Job finished. Wrapping up..."]
    assert list(contents) == ["Jobrig Report"]


@pytest.mark.parametrize("signature,gets_runtime", [
    ("runtime", True),
    ("runtime=None", True),
    ("*, runtime", True),
    ("other=1, *, runtime=2", True),
    ("", False),
    ("*args, **kwargs", False),
    ("*runtime", False),
])
def test_main_receives_runtime_when_declared(tmp_path, signature, gets_runtime):
    body = ("import vornik.jobrig.job as j\nCALLS = []\n"
            "def main(%s):\n    j._test_calls.append(dict(locals()))\n" % signature)
    jobmod._test_calls = calls = []
    try:
        job, events, contents = run_job(tmp_path, body)
        job.run()
    finally:
        del jobmod._test_calls
    assert len(calls) == 1 and list(contents) == ["Jobrig Report"]
    got = calls[0].get("runtime")
    assert (got is job.runtime) is gets_runtime


@pytest.mark.parametrize("body,needle", [
    ("x = 1\n", "RuntimeError: Jobfile 'nightly' did not define main().\n"
                "Each jobfile must define a main() function as entry point"),
    ("def main():\n    raise ValueError('bad value 42')\n", "ValueError: bad value 42"),
    ("import nowhere_to_be_found\n", "No module named 'nowhere_to_be_found'"),
    ("def main(:\n", "SyntaxError"),
    ("main = 5\n", "TypeError"),
])
def test_job_file_errors(tmp_path, caplog, body, needle):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        job, events, contents = run_job(tmp_path, body)
        job.run()
    assert list(contents) == ["!!! Exception Occurred !!!", "Jobrig Report"]
    text = contents["!!! Exception Occurred !!!"]
    assert text.startswith("Caught error in jobfile '%s':\n\n" % job.file)
    assert needle in text
    assert ("ERROR", text) in job_lines(caplog)
    assert events[-3:] == [("context.stop",), ("details",), ("plugins", "post_job")]
    assert job_lines(caplog)[-1] == ("INFO", "Job finished. Wrapping up...")


@pytest.mark.parametrize("body", [
    "def main():\n    raise KeyboardInterrupt()\n",
    # a real Ctrl+C: the interpreter's own handler raises the interrupt
    "import os, signal\ndef main():\n    os.kill(os.getpid(), signal.SIGINT)\n"
    "    for _ in range(10 ** 8):\n        pass\n",
])
def test_ctrl_c_with_live_task(tmp_path, caplog, body):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        job, events, contents = run_job(tmp_path, body, active=[task(1)])
        job.run()
    assert list(contents) == ["!!! Dangling Tasks Detected !!!", "Execution Interrupted",
                              "Jobrig Report"]
    assert contents["Execution Interrupted"] == "Jobfile aborted due to Ctrl+C input"
    lines = job_lines(caplog)
    assert ("WARNING", "Ctrl+C keyboard interrupt detected...") in lines
    i = lines.index(("WARNING", "Ctrl+C keyboard interrupt detected..."))
    assert lines[i + 1] == ("WARNING", "Aborting run & cleaning up as fast as possible...")
    assert ("terminate",) in events and events[-1] == ("plugins", "post_job")


def test_mail_report_order(tmp_path, caplog):
    body = "def main():\n    raise OSError('disk')\n"
    errors = [task(1, "tb one"), task(2, "tb two")]
    with caplog.at_level(logging.INFO, logger=LOGGER):
        job, events, contents = run_job(tmp_path, body, active=[task(3), task(4)], errors=errors)
        job.run()
    assert list(contents) == [
        "!!! Exception in Task - Task-1 !!!",
        "!!! Exception in Task - Task-2 !!!",
        "!!! Dangling Tasks Detected !!!",
        "!!! Exception Occurred !!!",
        "Jobrig Report",
    ]
    assert contents["!!! Exception in Task - Task-1 !!!"] == "tb one"
    dangling = ("The following dangling tasks have been found:\n"
                "    - Task-3: /scripts/s3.py\n"
                "    - Task-4: /scripts/s4.py\n"
                "\nThese tasks have been forcifully terminated. Did you forget to call task.wait()?")
    assert contents["!!! Dangling Tasks Detected !!!"] == dangling
    assert ("ERROR", dangling) in job_lines(caplog)
    assert events.count(("terminate",)) == 1


def test_no_live_task_no_terminate(tmp_path):
    job, events, contents = run_job(tmp_path, "def main():\n    pass\n", errors=[task(1, "tb")])
    job.run()
    assert ("terminate",) not in events
    assert list(contents) == ["!!! Exception in Task - Task-1 !!!", "Jobrig Report"]


@pytest.mark.parametrize("exc", ["SystemExit(3)", "GeneratorExit()"])
def test_exit_request_leaves_after_clean_up(tmp_path, caplog, exc):
    body = "def main():\n    raise %s\n" % exc
    with caplog.at_level(logging.INFO, logger=LOGGER):
        job, events, contents = run_job(tmp_path, body, active=[task(1)], errors=[task(2, "tb")])
        with pytest.raises(BaseException) as info:
            job.run()
    assert type(info.value).__name__ == exc.split("(")[0]
    assert list(contents) == ["!!! Exception in Task - Task-2 !!!",
                              "!!! Dangling Tasks Detected !!!", "Jobrig Report"]
    assert events[-1] == ("terminate",)
    assert ("INFO", "Job finished. Wrapping up...") not in job_lines(caplog)


def test_failing_handler_still_cleans_up(tmp_path):
    class Contents(OrderableDict):
        def insert(self, title, text, position):
            if title == "!!! Exception Occurred !!!":
                raise RuntimeError("mail report broken")
            super().insert(title, text, position)

    job, events, contents = run_job(tmp_path, "def main():\n    1/0\n", active=[task(1)])
    job.runtime.mail_report.contents = Contents()
    with pytest.raises(RuntimeError, match="mail report broken"):
        job.run()
    assert ("terminate",) in events and ("context.stop",) not in events
    assert list(job.runtime.mail_report.contents) == ["!!! Dangling Tasks Detected !!!"]


# --- figures ---------------------------------------------------------------------------------

def section(type_, result=None, children=()):
    return SimpleNamespace(type=type_, result=result, sections=list(children))


def suite(runtime=12.5, tasks=()):
    return SimpleNamespace(summary={"passed": 2, "failed": 1}, starttime="t0", stoptime="t1",
                           runtime=runtime, tasks=list(tasks))


def figures_job(tmp_path, tree, monkeypatch, sections=None):
    configuration = Configuration()
    if sections is not None:
        configuration.set("report.sections", sections)
    monkeypatch.setattr(jobmod, "configuration", configuration)
    job, events, contents = run_job(tmp_path, "", tree=tree)
    job.update_job()
    return job


def test_update_job_without_tree(tmp_path, monkeypatch):
    job = figures_job(tmp_path, None, monkeypatch)
    assert job.starttime is None and job.job_result is None
    assert not hasattr(job, "formatted_elapsedtime")


@pytest.mark.parametrize("elapsed,text", [
    (0.2, "0:00:01"),
    (59.2, "0:01:00"),
    (3600, "1:00:00"),
    (3725, "1:02:05"),
    ("3725.0", "1:02:05"),
    (86399.5, "1 day, 0:00:00"),
    (90000, "1 day, 1:00:00"),
    (172800, "2 days, 0:00:00"),
    (0, "0:00:00"),
])
def test_formatted_elapsed_time(tmp_path, monkeypatch, elapsed, text):
    job = figures_job(tmp_path, suite(runtime=elapsed), monkeypatch)
    assert (job.starttime, job.stoptime, job.elapsedtime) == ("t0", "t1", elapsed)
    assert job.formatted_elapsedtime == text


@pytest.mark.parametrize("elapsed,error", [(None, TypeError), ("soon", ValueError),
                                           (float("inf"), OverflowError), (float("nan"), ValueError)])
def test_bad_elapsed_time_fails_after_times(tmp_path, monkeypatch, elapsed, error):
    with pytest.raises(error):
        figures_job(tmp_path, suite(runtime=elapsed), monkeypatch)


@pytest.mark.parametrize("results,want", [
    ([], "0"),
    ([None], "0"),
    ([Passed, Passed], "PASSED"),
    ([Passed, Failed, None], "FAILED"),
])
def test_job_result(tmp_path, monkeypatch, results, want):
    tasks = [SimpleNamespace(result=r, sections=[]) for r in results]
    job = figures_job(tmp_path, suite(tasks=tasks), monkeypatch)
    assert job.job_result == want


class Counter:
    def __init__(self):
        self.updates = []

    def update(self, counts):
        self.updates.append(counts)


TREE = [
    SimpleNamespace(result=Passed, sections=[
        section("TestCase", Passed, [
            section("TestSection", Passed),
            section("SetupSection", Passed, [section("TestSection", Failed)]),  # third level
            section("Loop", Failed),
        ]),
        section("TestSection", Failed),  # top level: never counted
    ]),
    SimpleNamespace(result=Failed, sections=[
        section("CommonSetup", Passed, [section("testsection", Failed)]),
    ]),
]


@pytest.mark.parametrize("configured,counts,names", [
    (None, {"passed": 2, "failed": 2}, "[]"),
    ("", {"passed": 2, "failed": 2}, "[]"),
    ("  TestSECTION   other ", {"passed": 1, "failed": 1}, "['testsection', 'other']"),
    ("loop", {"failed": 1}, "['loop']"),
    ("nothing", {}, "['nothing']"),
])
def test_section_counts(tmp_path, monkeypatch, caplog, configured, counts, names):
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        job = figures_job(tmp_path, suite(tasks=TREE), monkeypatch, sections=configured)
    job.section_results = Counter()
    job.results = Counter()
    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        job.update_job()
    assert job.section_results.updates == [counts]
    assert job.results.updates == [{"passed": 2, "failed": 1}]
    lines = [m for _, m in job_lines(caplog)]
    assert lines == ["Reporting section names: " + names,
                     "Section type: TestSection, section result: passed",
                     "Section type: SetupSection, section result: passed",
                     "Section type: Loop, section result: failed",
                     "Section type: testsection, section result: failed"]


def test_section_counts_reach_result_counter(tmp_path, monkeypatch):
    tree = suite(tasks=[SimpleNamespace(result=Passed, sections=[section("TestCase", Passed, [
        section("TestSection", Passed), section("TestSection", Passed),
        section("TestSection", Failed)])])])
    job = figures_job(tmp_path, tree, monkeypatch)
    assert job.section_results["passed"] == 2 and job.section_results["failed"] == 1
    assert job.results["passed"] == 2 and job.results["failed"] == 1


# --- with real tasks -------------------------------------------------------------------------

HARNESS = '''
import runpy


class VXReporter:
    def __init__(self, client, dossier_dir, task_id):
        pass


class Main:
    def run(self, testable, reporter, **kwargs):
        return runpy.run_path(testable)["main"]()
'''

REAL_TASKS_JOB = '''
def main(runtime):
    sleeper = runtime.tasks.Task(%(sleeper)r, taskid="sleepy", test_harness="job_test_harness",
                                 runtime=runtime)
    sleeper.start()
    for n in (1, 2):
        boom = runtime.tasks.Task(%(boom)r, taskid="boom" + str(n), test_harness="job_test_harness",
                                  runtime=runtime)
        boom.start()
        boom.wait()
    raise KeyboardInterrupt()
'''


def test_run_with_real_tasks(tmp_path, monkeypatch):
    (tmp_path / "job_test_harness.py").write_text(HARNESS)
    monkeypatch.syspath_prepend(str(tmp_path))
    sleeper = tmp_path / "sleeper.py"
    sleeper.write_text("import time\ndef main():\n    time.sleep(60)\n")
    boom = tmp_path / "boom.py"
    boom.write_text("def main():\n    raise ZeroDivisionError('boom in the script')\n")

    body = REAL_TASKS_JOB % dict(sleeper=str(sleeper), boom=str(boom))
    job, events, contents = run_job(tmp_path, body)
    runtime = job.runtime
    runtime.job = job
    runtime.args = argparse.Namespace(**vars(runtime.args))
    runtime.synchro = multiprocessing.get_context("fork").Manager()
    runtime.reporter.client = SimpleNamespace(add_detail=lambda **kw: None)
    runtime.tasks = tasks.TaskManager(runtime)
    try:
        job.run()
        assert list(contents) == [
            "!!! Exception in Task - sleepy !!!",  # swept: it reads Aborted
            "!!! Exception in Task - boom1 !!!",
            "!!! Exception in Task - boom2 !!!",
            "!!! Dangling Tasks Detected !!!",
            "Execution Interrupted",
            "Jobrig Report",
        ]
        assert contents["!!! Dangling Tasks Detected !!!"].startswith(
            "The following dangling tasks have been found:\n    - sleepy: %s\n" % sleeper)
        assert "ZeroDivisionError: boom in the script" in contents["!!! Exception in Task - boom1 !!!"]
        assert contents["!!! Exception in Task - sleepy !!!"] == (
            "Task 'sleepy' was terminated as a dangling task")
        assert not any(t.is_alive() for t in runtime.tasks)
        assert events[-1] == ("plugins", "post_job")
    finally:
        runtime.tasks.terminate()
        runtime.synchro.shutdown()
