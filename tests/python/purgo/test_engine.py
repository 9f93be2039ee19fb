"""The clean engine: testbed update, engine construction and the recorded clean."""
import logging

import pytest

from vornik.purgo.engine import PurgoEngine
from vornik.topology import loader as topology


@pytest.fixture
def testbed():
    return topology.load({"devices": {"r1": {}, "r2": {}, "r3": {}}})


class FakeTask:
    taskid = "Task-1"


def test_update_testbed_gives_devices_their_clean_data(testbed):
    PurgoEngine.update_testbed(testbed, r1={"images": ["/a.bin"]}, nosuch={"images": []})
    assert testbed.devices["r1"].clean == {"images": ["/a.bin"]}
    assert testbed.devices["r2"].clean == {}


def test_from_cleandefs_and_clean_testbed(testbed, caplog):
    PurgoEngine.update_testbed(testbed, r1={"images": ["/a.bin"]})
    reporter = object()
    engine = PurgoEngine.from_cleandefs({"devices": ["r1", "r2"], "steps": ["connect", "reload"]},
                                        {"steps": ["verify"]}, debug_=True, reporter=reporter)
    assert engine.debug is True and engine.reporter is reporter
    log = logging.getLogger("test.purgo")
    with caplog.at_level(logging.INFO, logger="test.purgo"):
        engine.clean_testbed(testbed, task=None, lcl_logger=log)
    assert [(h["device"], h["cleaner"], h["steps"]) for h in engine.history] == [
        ("r1", 0, ["connect", "reload"]), ("r1", 1, ["verify"]),
        ("r2", 0, ["connect", "reload"]), ("r2", 1, ["verify"]), ("r3", 1, ["verify"])]
    assert testbed.devices["r1"].clean_history[0]["images"] == ["/a.bin"]
    assert any("Cleaning device r1" in r.getMessage() for r in caplog.records)


def test_clean_goes_group_by_group(testbed, caplog):
    engine = PurgoEngine.from_cleandefs({"devices": ["r1", "r3"]}, debug_=False, reporter=None)
    d = testbed.devices
    with caplog.at_level(logging.INFO, logger="vornik.purgo.engine"):
        engine.clean(devices=[[d["r3"]], [], [d["r1"], d["r2"]]], task=FakeTask(), lcl_logger=None)
    assert [(h["device"], h["task"]) for h in engine.history] == [("r3", "Task-1"), ("r1", "Task-1")]
    assert not hasattr(d["r2"], "clean_history")
    assert any("No cleaner applies to device r2" in r.getMessage() for r in caplog.records)


@pytest.mark.parametrize("cleandef, message", [
    (["r1"], "cleaner definition must be a mapping"),
    ({"devices": "r1"}, "'devices' must be a list"),  # never read "r1" as in "r10"
    ({"steps": "reload"}, "'steps' must be a list"),
])
def test_cleaner_definitions_are_checked(cleandef, message):
    with pytest.raises(TypeError, match=message):
        PurgoEngine.from_cleandefs(cleandef, debug_=False, reporter=None)
