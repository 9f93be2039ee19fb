"""The job component: options, record, run and figures."""
import argparse
import datetime
import importlib
import importlib.util
import logging
import os
import sys
import tempfile
import traceback
import types
from types import SimpleNamespace

import pytest


def _ensure(modname, **names):
    # Framework names this module needs; filled in only where the framework has none yet.
    try:
        mod = importlib.import_module(modname)
    except ImportError:
        mod = types.ModuleType(modname)
        sys.modules[modname] = mod
        parent, _, child = modname.rpartition(".")
        setattr(importlib.import_module(parent), child, mod)
    for key, value in names.items():
        if not hasattr(mod, key):
            setattr(mod, key, value)


class _Component:
    def __init__(self, runtime):
        self.runtime = runtime


class _OrderableDict(dict):
    def insert(self, key, value, position):
        items = [(k, v) for k, v in self.items() if k != key]
        items.insert(position, (key, value))
        self.clear()
        self.update(items)


class _Configuration(dict):
    def get(self, key, default=None):
        return super().get(key, default)


class _FlexImporter:
    def __init__(self, prefix):
        self.prefix = prefix

    def load(self, path):
        name = self.prefix + os.path.splitext(os.path.basename(path))[0]
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module


_ensure("vornik.jobrig.base", Component=_Component)
_ensure("vornik.datastructures", MetaClassFactory=type, OrderableDict=_OrderableDict)
_ensure("vornik.datastructures.logic", logic_str=lambda text: ("logic", text))
_ensure("vornik.utils.utils", get_time=datetime.datetime.now)
_ensure("vornik.configuration", configuration=_Configuration())
_ensure("vornik.utils.import_utils.flex", FlexImporter=_FlexImporter)
_ensure("vornik.jobrig.utils",
        filter_exception=lambda t, v, tb: "".join(traceback.format_exception(t, v, tb)))

from vornik.datastructures import OrderableDict  # noqa: E402
from vornik.jobrig import job as jobmod  # noqa: E402
from vornik.jobrig.job import Job  # noqa: E402
from vornik.jobrig.plugins.stages import PluginStage  # noqa: E402
from vornik.results import Failed, Passed  # noqa: E402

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
    assert isinstance(job, jobmod.Component)
    assert type(Job) is type(jobmod.MetaClassFactory) or isinstance(Job, jobmod.MetaClassFactory)
    assert job.runtime is runtime and job.job_type == "jobrig"
    assert job.file == str(jobfile)
    assert job.rerun_dict is None and job.rerun_condition == []
    assert Job(runtime).rerun_condition is not job.rerun_condition
    assert isinstance(job.results, jobmod.ResultCounter)
    assert isinstance(job.section_results, jobmod.ResultCounter)
    assert job.results is not job.section_results
    for field in ("starttime", "stoptime", "elapsedtime", "testbed", "testbed_file", "image",
                  "release", "branch", "meta", "job_result"):
        assert getattr(job, field) is None, field
    for field in ("component", "label", "file_hash", "formatted_elapsedtime"):
        assert not hasattr(job, field), field
    assert job.report is runtime.mail_report and job.details() == "tree"
    assert jobmod.__jobrig_infra__ is True and jobmod.MODULE_PREFIX == "vornik.jobrig.jobs."
    assert jobmod.logger.name == LOGGER
    assert str(__import__("inspect").signature(Job)) == "(runtime, jobfile=None, job_uid=None)"
