"""Result values, the result counter and testable identifiers."""
import pickle

import pytest

from vornik.results import (Aborted, Blocked, Errored, Failed, Passed, Passx, ResultCounter,
                            Skipped, TestResult)
from vornik.results.context import TestableId

ORDER = [Skipped, Passed, Passx, Blocked, Failed, Errored, Aborted]


def test_text_forms():
    assert [str(r) for r in ORDER] == [
        "skipped", "passed", "passx", "blocked", "failed", "errored", "aborted"]
    assert str(Failed).upper() == "FAILED"
    assert f"{Passed:>8}" == "  passed"


@pytest.mark.parametrize("a,b,want", [
    (Passed, Blocked, Blocked),
    (Blocked, Passed, Blocked),
    (Skipped, Passed, Passed),
    (Passed, Failed, Failed),
    (Failed, Errored, Errored),
    (Errored, Aborted, Aborted),
    (Passx, Passed, Passx),
    (Blocked, Failed, Failed),
])
def test_rollup_order(a, b, want):
    assert a + b == want and b + a == want


def test_zero_is_identity_on_both_sides():
    for r in ORDER:
        assert 0 + r is r and r + 0 is r
    assert sum([]) == 0
    assert sum([Passed, Passed, Skipped]) == Passed
    assert sum(ORDER) == Aborted
    with pytest.raises(TypeError):
        Passed + 1


def test_clone_keeps_kind_reason_and_data():
    for args, kwargs in [(("why",), {"data": {"k": 1}}), ((), {"reason": "why", "data": [1]})]:
        c = Failed.clone(*args, **kwargs)
        assert c == Failed and c != Passed and c is not Failed
        assert c.reason == "why" and c.data == kwargs["data"]
        assert Failed.reason is None
        assert Blocked + c is c
        back = pickle.loads(pickle.dumps(c))
        assert back == Failed and back.reason == "why" and back.data == kwargs["data"]
    assert hash(Failed.clone("x")) == hash(Failed)


def test_results_are_one_class_and_bad_names_fail():
    assert all(isinstance(r, TestResult) for r in ORDER)
    assert TestResult("PASSED") == Passed
    with pytest.raises(ValueError, match="pass"):
        TestResult("pass")


def test_counter():
    c = ResultCounter()
    assert c["passed"] == 0 and c["total"] == 0
    assert c.get("success_rate", 0) == 0 and c["success_rate"] == 0
    c.update({"passed": 3, "failed": 1, "success_rate": 12.0, "other": 9})
    c.update(Passx)

    class Summary:
        passed = 1
        errored = 1
        skipped = 0
    c.update(Summary())
    assert [c[k] for k in ("passed", "passx", "failed", "errored", "aborted", "blocked",
                           "skipped")] == [4, 1, 1, 1, 0, 0, 0]
    assert c["total"] == 7 and c.total == 7
    assert c.get("success_rate", 0) == pytest.approx(100 * 5 / 7)
    assert f"{c['success_rate']:.2f}" == "71.43"
    assert c.get("nothing", "dflt") == "dflt"
    with pytest.raises(KeyError):
        c["nothing"]


def test_testable_id():
    task = TestableId("Task-1")
    plugin = TestableId("PreTaskPlugin-3", parent=task)
    assert str(task) == "Task-1"
    assert str(plugin) == "Task-1.PreTaskPlugin-3"
    assert plugin == "Task-1.PreTaskPlugin-3"

    class FakeTask:
        uid = TestableId("Task-2")
    assert str(TestableId("x", parent=FakeTask())) == "Task-2.x"
    assert pickle.loads(pickle.dumps(plugin)) == plugin
    assert {plugin: 1}[TestableId("Task-1.PreTaskPlugin-3")] == 1
