"""The harness run: sections, results, selection, retries and log positions."""
import inspect
import logging
import sys
import types

import pytest

from vornik.log import managed_handlers
from vornik.results import Aborted, Blocked, Errored, Failed, Passed, Skipped
from vornik.vextrial import Main, VXReporter
from vornik.vextrial.datafile.loader import DatafileLoader
from vornik.vextrial.datafile.schema import retry_datafile_schema
from vornik.vextrial.retry import RETRY_PATTERN


def shape(sections):
    """(id, type, result text, children) of every section, for comparing trees."""
    return [(s.id, s.type, str(s.result), shape(s.sections)) for s in sections]

MIXED = """
    from vornik.vextrial import *

    @common_setup
    class Setup:
        @subsection
        def connect(self, parameters):
            parameters["device"] = "r1"

    @testcase(groups=["sanity"])
    class Checks:
        @test
        def good(self, device):
            assert device == "r1"

        @test
        def bad(self):
            assert 1 == 2, "one is not two"

        @test
        def later(self):
            skip("not today")

    @testcase(groups=["regression"])
    def broken():
        {}["missing"]

    @testcase
    def failing():
        fail("link down")

    @common_cleanup
    class Cleanup:
        @subsection
        def disconnect(self, device):
            pass
"""


def run(path, client, task_id="Task-1", directory=None, **kw):
    """The harness call a task makes; `directory` is the run's dossier directory."""
    reporter = VXReporter(client=client, dossier_dir=directory, task_id=task_id)
    return Main().run(testable=path, reporter=reporter, **kw)


def test_run_declares_runtime_and_uid_by_name():
    params = inspect.signature(Main().run).parameters
    assert {"testable", "reporter", "runtime", "uid"} <= set(params)
    assert params["runtime"].kind is inspect.Parameter.POSITIONAL_OR_KEYWORD


def test_sections_run_in_order_and_results_roll_up(script, client):
    path = script(MIXED)
    result = run(path, client)
    assert result == Errored
    [task] = client.tree().tasks
    assert (task["id"], task["name"], task["testscript"]) == ("Task-1", "script", str(path))
    assert task["result"] == Errored
    assert shape(task["sections"]) == [
        ("common_setup", "CommonSetup", "passed", [("connect", "Subsection", "passed", [])]),
        ("Checks", "Testcase", "failed", [
            ("good", "TestSection", "passed", []),
            ("bad", "TestSection", "failed", []),
            ("later", "TestSection", "skipped", []),
        ]),
        ("broken", "Testcase", "errored", []),
        ("failing", "Testcase", "failed", []),
        ("common_cleanup", "CommonCleanup", "passed", [("disconnect", "Subsection", "passed", [])]),
    ]
    checks = task["sections"][1]["sections"]
    assert checks[1]["result"].reason == "one is not two"
    assert checks[2]["result"].reason == "not today"
    broken = task["sections"][2]["result"]
    assert broken.reason == "KeyError: 'missing'" and "Traceback" in broken.data
    assert task["sections"][3]["result"].reason == "link down"


@pytest.mark.parametrize("body, want", [
    ("@testcase\ndef t():\n    assert False\n", Failed),
    ("@testcase\ndef t():\n    raise RuntimeError('x')\n", Errored),
    ("@testcase\ndef t():\n    skip('later')\n", Skipped),
    ("@testcase\ndef t():\n    pass\n", Passed),
    ("x = 1\n", Skipped),  # nothing to run
])
def test_task_result(script, client, body, want):
    path = script("from vornik.vextrial import *\n" + body)
    assert run(path, client) == want
    assert client.tree().tasks[0]["result"] == want


def test_bare_assert_names_its_line(script, client):
    path = script("from vornik.vextrial import testcase\n@testcase\ndef t():\n    assert 0\n")
    run(path, client)
    assert client.tree().tasks[0]["sections"][0]["result"].reason == "assertion failed (%s:4)" % path


def test_failed_setup_blocks_testcases_but_cleanup_runs(script, client):
    path = script("""
        from vornik.vextrial import *
        @common_setup
        class Setup:
            @subsection
            def first(self):
                raise OSError("no route to host")
            @subsection
            def second(self):
                pass
        @testcase
        def t():
            pass
        @common_cleanup
        def cleanup():
            pass
    """)
    assert run(path, client) == Errored
    assert shape(client.tree().tasks[0]["sections"]) == [
        ("common_setup", "CommonSetup", "errored", [
            ("first", "Subsection", "errored", []),
            ("second", "Subsection", "blocked", []),
        ]),
        ("t", "Testcase", "blocked", []),
        ("common_cleanup", "CommonCleanup", "passed", []),
    ]


def test_every_cleanup_step_runs(script, client):
    path = script("""
        from vornik.vextrial import *
        @common_cleanup
        class Cleanup:
            @subsection
            def first(self):
                assert False, "could not release"
            @subsection
            def second(self):
                pass
    """)
    assert run(path, client) == Failed
    assert shape(client.tree().tasks[0].sections) == [
        ("common_cleanup", "CommonCleanup", "failed", [
            ("first", "Subsection", "failed", []),
            ("second", "Subsection", "passed", []),
        ]),
    ]


def test_child_sections_follow_definition_order_through_subclasses(script, client):
    path = script("""
        from vornik.vextrial import *
        class Base:
            @test
            def a(self):
                pass
            @test
            def b(self):
                pass
            def helper(self):
                pass
        @testcase
        class Derived(Base):
            @test
            def c(self):
                pass
            @test
            def a(self):
                assert False, "overridden"
        @testcase
        class Misplaced:
            @testcase
            def inner(self):
                pass
        @testcase
        class Broken:
            def __init__(self):
                raise ValueError("no instance")
            @test
            def never(self):
                pass
    """)
    assert run(path, client) == Errored
    derived, misplaced, broken = client.tree().tasks[0].sections
    assert shape([derived]) == [("Derived", "Testcase", "failed", [
        ("a", "TestSection", "failed", []),
        ("b", "TestSection", "passed", []),
        ("c", "TestSection", "passed", []),
    ])]
    assert misplaced.result == Errored and misplaced.sections == []
    assert "use @subsection or @test" in misplaced.result.reason
    assert broken.result == Errored and broken.result.reason == "ValueError: no instance"


def test_import_error_ends_task_errored_and_reaches_the_caller(script, client):
    path = script("import no_such_module_here\n")
    with pytest.raises(ModuleNotFoundError) as info:
        run(path, client)
    [task] = client.tree().tasks
    assert task["result"] == Errored and task["sections"] == []
    assert "no_such_module_here" in task["result"].data
    assert info.value.__traceback__ is not None
    assert not [m for m in sys.modules if m.startswith("vornik.vextrial.scripts.")]


@pytest.mark.parametrize("body, error, text", [
    ("@common_setup\ndef a(): pass\n@common_setup\ndef b(): pass\n", ValueError,
     "more than one common_setup: a and b"),
    ("raise SystemError('boom')\n", SystemError, "boom"),
])
def test_broken_script_is_an_error_of_the_run(script, client, body, error, text):
    path = script("from vornik.vextrial import *\n" + body)
    with pytest.raises(error, match=text):
        run(path, client)
    assert client.tree().tasks[0]["result"] == Errored


def test_missing_script_is_an_error_of_the_run(tmp_path, client):
    with pytest.raises(FileNotFoundError):
        run(tmp_path / "absent.py", client)
    assert client.tree().tasks[0]["result"] == Errored


def test_section_bound_to_two_names_runs_once(script, client):
    path = script("from vornik.vextrial import testcase\n@testcase\ndef t():\n    pass\nalias = t\n")
    run(path, client)
    assert [s.id for s in client.tree().tasks[0].sections] == ["t"]


def test_script_named_like_a_module_leaves_that_module_alone(script, client):
    import json
    path = script("from vornik.vextrial import testcase\n@testcase\ndef t():\n    pass\n",
                  name="json.py")
    assert run(path, client) == Passed
    assert sys.modules["json"] is json


def test_script_is_imported_fresh_each_run(script, client):
    path = script("""
        from vornik.vextrial import testcase
        import itertools
        runs = itertools.count()
        @testcase
        def once():
            assert next(runs) == 0
    """)
    assert run(path, client) == Passed
    assert run(path, client) == Passed


class Matcher:
    """A callable set of section uids, as a rerun hands it over."""

    def __init__(self, *uids):
        self.uids = set(uids)

    def __call__(self, *args):
        return any(a in self.uids for a in args)


@pytest.mark.parametrize("keywords, ran", [
    ({}, ["common_setup", "Checks", "broken", "failing", "common_cleanup"]),
    ({"uids": Matcher("failing", "common_setup", "common_cleanup")},
     ["common_setup", "failing", "common_cleanup"]),
    ({"uids": Matcher("broken")}, ["broken"]),
    ({"groups": ["sanity"]}, ["common_setup", "Checks", "common_cleanup"]),
    ({"groups": "regression"}, ["common_setup", "broken", "common_cleanup"]),
    ({"groups": lambda *g: "regression" in g or "sanity" in g},
     ["common_setup", "Checks", "broken", "common_cleanup"]),
    ({"uids": Matcher("Checks", "broken"), "groups": ["regression"]}, ["broken"]),
    ({"uids": None, "groups": None}, ["common_setup", "Checks", "broken", "failing", "common_cleanup"]),
])
def test_uids_and_groups_select_sections(script, client, keywords, ran):
    path = script(MIXED)
    run(path, client, **keywords)
    assert [s["id"] for s in client.tree().tasks[0]["sections"]] == ran


@pytest.mark.parametrize("keywords, error", [
    ({"uids": ["a"]}, "uids must be a callable"),
    ({"groups": [1]}, "groups must be texts"),
])
def test_bad_selection_keywords(script, client, keywords, error):
    with pytest.raises(TypeError, match=error):
        run(script(MIXED), client, **keywords)
    assert client.tree().tasks == []


def test_keywords_are_parameters(script, client):
    path = script("""
        from vornik.vextrial import *
        @testcase
        def t(testbed, runtime, uid, custom="default", **rest):
            assert testbed == "tb" and runtime == "rt" and uid == "Task-1" and custom == "default"
            assert rest == {"dossier_dir": "/d"}
        @testcase
        def needs_missing(not_given):
            pass
    """)
    assert run(path, client, testbed="tb", runtime="rt", uid="Task-1", dossier_dir="/d") == Errored
    t, missing = client.tree().tasks[0]["sections"]
    assert t["result"] == Passed
    assert missing["result"] == Errored
    assert "asks for the parameter 'not_given'" in missing["result"].reason


def retry_runtime(**settings):
    return types.SimpleNamespace(retry_data=DatafileLoader(retry_datafile_schema).load(settings))


FLAKY = """
    from vornik.vextrial import *
    attempts = {"flaky": 0, "never": 0}
    @common_setup
    def setup():
        pass
    @testcase
    def flaky():
        attempts["flaky"] += 1
        assert attempts["flaky"] >= 3, "attempt %d" % attempts["flaky"]
    @testcase
    def never():
        attempts["never"] += 1
        raise RuntimeError("always")
    @testcase
    def fine():
        pass
"""


@pytest.mark.parametrize("settings, ids, result", [
    ({"retry_wait": 0},
     ["common_setup", "flaky", "flaky[retry-1]", "flaky[retry-2]",
      "never", "never[retry-1]", "never[retry-2]", "never[retry-3]", "fine"], Errored),
    ({"retry_wait": 0, "retries": 1, "sections": ["flaky"]},
     ["common_setup", "flaky", "flaky[retry-1]", "never", "fine"], Errored),
    ({"retry_wait": 0, "section_results": ["ERRORED"]},
     ["common_setup", "flaky", "never", "never[retry-1]", "never[retry-2]", "never[retry-3]",
      "fine"], Errored),
    ({"retry_wait": 0, "sections": ["flaky"], "retries": 5},
     ["common_setup", "flaky", "flaky[retry-1]", "flaky[retry-2]", "never", "fine"], Errored),
    ({"retry_wait": 0, "retries": 0}, ["common_setup", "flaky", "never", "fine"], Errored),
])
def test_retry_reruns_sections_as_set(script, client, settings, ids, result):
    assert run(script(FLAKY), client, runtime=retry_runtime(**settings)) == result
    sections = client.tree().tasks[0]["sections"]
    assert [s["id"] for s in sections] == ids
    assert all(s["name"] == RETRY_PATTERN.sub("", s["id"]) for s in sections)


def test_hand_made_retry_settings(script, client):
    runtime = types.SimpleNamespace(retry_data={"retry_wait": 0, "retries": 1,
                                                "sections": "never", "section_results": "errored"})
    run(script(FLAKY), client, runtime=runtime)
    assert [s.id for s in client.tree().tasks[0].sections] == [
        "common_setup", "flaky", "never", "never[retry-1]", "fine"]


def test_retried_section_counts_its_last_attempt(script, client):
    path = script(FLAKY.replace("raise RuntimeError", "return #"))
    assert run(path, client, runtime=retry_runtime(retry_wait=0, sections=["flaky"])) == Passed
    flaky = [s for s in client.tree().tasks[0]["sections"] if s["name"] == "flaky"]
    assert [str(s["result"]) for s in flaky] == ["failed", "failed", "passed"]


def test_retry_mark():
    assert RETRY_PATTERN.sub("", "test_one[retry-12]") == "test_one"
    assert RETRY_PATTERN.sub("", "test_one") == "test_one"
    assert RETRY_PATTERN.search("retry-1") is None


def test_interrupt_aborts_section_and_task(script, client):
    path = script("""
        from vornik.vextrial import *
        @testcase
        class T:
            @test
            def stop(self):
                raise KeyboardInterrupt
            @test
            def never(self):
                pass
    """)
    with pytest.raises(KeyboardInterrupt):
        run(path, client)
    [task] = client.tree().tasks
    assert task["result"] == Aborted
    assert shape(task["sections"]) == [("T", "Testcase", "aborted", [("stop", "TestSection", "aborted", [])])]


class StopsFail:
    """A report client whose stop records cannot be sent (the report server went away)."""

    def __init__(self, client):
        self._client = client

    def __getattr__(self, name):
        if name.startswith("stop_"):
            def fail(*args, **kwargs):
                raise ConnectionError("report server gone")
            return fail
        return getattr(self._client, name)


@pytest.mark.parametrize("exc", ["KeyboardInterrupt", "SystemExit(3)"])
def test_interrupt_goes_on_unchanged_when_it_cannot_be_recorded(script, client, exc, caplog):
    path = script(f"""
        from vornik.vextrial import *
        @testcase
        class T:
            @test
            def stop(self):
                raise {exc}
    """)
    with pytest.raises((KeyboardInterrupt, SystemExit)) as raised:
        run(path, StopsFail(client))
    assert type(raised.value).__name__ == exc.split("(")[0]
    assert "Could not record the interruption" in caplog.text


@pytest.fixture
def info_level():
    root = logging.getLogger()
    old = root.level
    root.setLevel(logging.INFO)
    yield
    root.setLevel(old)


@pytest.fixture
def tasklog(tmp_path, info_level):
    """The run's task-log handler pointed at a task log, as the log plugins do in a task."""
    handler = managed_handlers.tasklog
    handler.changeFile(tmp_path / "logs" / "TaskLog.Task-1")
    (tmp_path / "logs").mkdir()
    logging.getLogger().addHandler(handler)
    yield handler.logfile
    logging.getLogger().removeHandler(handler)
    handler.close()
    handler.changeFile(None)


LOGGING = """
    import logging
    from vornik.vextrial import *
    log = logging.getLogger("script")
    @testcase
    class First:
        @test
        def one(self):
            log.info("line of one")
        @test
        def two(self):
            log.info("line of two")
    @testcase
    def second():
        log.info("line of second")
"""


def check_positions(task, logfile):
    data = open(logfile, "rb").read()
    assert task["logfile"] == logfile

    def lines(section):
        logs = section["logs"]
        assert section["logfile"] == logs["file"] == logfile
        return data[logs["begin"]:logs["begin"] + logs["size"]].decode()

    first, second = task["sections"]
    one, two = first["sections"]
    assert "line of one" in lines(one) and "line of two" not in lines(one)
    assert "line of two" in lines(two) and "line of one" not in lines(two)
    assert "line of one" in lines(first) and "line of two" in lines(first)
    assert "line of second" in lines(second) and "line of" not in lines(second).replace(
        "line of second", "")
    assert "before the task" not in lines(first)


def test_sections_report_where_their_lines_are(script, client, tasklog, tmp_path):
    logging.getLogger("before").info("a line before the task")
    run(script(LOGGING), client, directory=tmp_path)
    check_positions(client.tree().tasks[0], tasklog)
    assert not (tmp_path / "TaskLog.Task-1").exists()  # the run's own task log is used


def test_without_a_task_log_the_harness_writes_one(script, client, tmp_path, info_level):
    assert managed_handlers.tasklog.logfile is None
    logging.getLogger("before").info("a line before the task")
    handlers = list(logging.getLogger().handlers)
    run(script(LOGGING), client, directory=tmp_path, task_id="T-9")
    check_positions(client.tree().tasks[0], str(tmp_path / "TaskLog.T-9"))
    assert logging.getLogger().handlers == handlers
    logging.getLogger("after").info("a line after the task")
    assert "after the task" not in (tmp_path / "TaskLog.T-9").read_text()


def test_no_log_positions_without_a_log_file(script, client):
    run(script(MIXED), client, directory=None)
    [task] = client.tree().tasks
    assert "logfile" not in task
    assert all("logs" not in s and s.logfile is None for s in task.sections)


EDITED = """
    from vornik.vextrial import *

    @testcase
    def check():
        {}
"""


@pytest.mark.parametrize("steps,want", [
    # compiled ahead and unchanged since: that code runs
    (["compile", "pass"], "passed"),
    # edited after it was compiled ahead: the new text runs
    (["compile", "fail"], "edited"),
    (["compile", "fail", "compile"], "edited"),
    # an edit of the same size whose modification time was put back
    (["compile", "fail", "compile", "same-size"], "EDITED"),
    (["compile", "fail", "compile", "same-size", "compile"], "EDITED"),
    (["compile", "fail", "compile", "pass", "compile"], "passed"),
    # a script deleted and written again is another file
    (["compile", "recreate-fail", "compile"], "edited"),
])
def test_a_script_compiled_ahead_runs_as_the_file_reads_now(script, client, steps, want):
    import os
    from vornik import vextrial
    bodies = {"pass": EDITED.format("pass"), "fail": EDITED.format("fail('edited')")}
    path = script(bodies["pass"], name="edited.py")
    for step in steps:
        if step == "compile":
            vextrial._precompile(str(path))
        elif step == "same-size":
            st = os.stat(path)
            path.write_text(path.read_text().replace("edited", "EDITED"))
            os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
        elif step.startswith("recreate-"):
            os.unlink(path)
            script(bodies[step.split("-", 1)[1]], name="edited.py")
        else:
            script(bodies[step], name="edited.py")
    result = run(path, client)
    assert (str(result) if result == Passed else result.reason) == want
