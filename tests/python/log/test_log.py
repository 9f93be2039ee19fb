"""Log handlers and helpers."""
import logging
import os
import warnings

import pytest

from vornik.log import ManagedFileHandler, TaskLogHandler, managed_handlers
from vornik.log import warnings as vwarnings
from vornik.log.colour import FgColour
from vornik.log.utils import banner


def test_tasklog_is_repointed_and_forks_get_their_own(tmp_path):
    h = type(managed_handlers.tasklog)()
    log = logging.getLogger("test.tasklog")
    log.propagate = False
    log.addHandler(h)
    try:
        log.warning("nowhere")  # not pointed at a file yet: dropped
        h.changeFile(str(tmp_path / "job.log"))
        assert h.logfile == str(tmp_path / "job.log")
        log.warning("one")
        h.changeFile(str(tmp_path / "task.log"))
        log.warning("two")
        h.enableForked()
        pid = os.fork()
        if pid == 0:
            log.warning("child")
            os._exit(0)
        os.waitpid(pid, 0)
        log.warning("parent")
        h.disableForked()
        h.close()
        log.warning("reopens")
    finally:
        log.removeHandler(h)
        h.close()
    assert "one" in (tmp_path / "job.log").read_text()
    task = (tmp_path / "task.log").read_text()
    assert "two" in task and "parent" in task and "reopens" in task and "child" not in task
    assert "child" in (tmp_path / ("task.log.%d" % pid)).read_text()


def test_task_log_handler_appends(tmp_path):
    p = tmp_path / "j.log"
    p.write_text("before\n")
    h = TaskLogHandler(str(p))
    h.emit(logging.makeLogRecord({"msg": "after", "levelno": 20, "levelname": "INFO"}))
    h.close()
    assert p.read_text().startswith("before\n") and "after" in p.read_text()


def test_warnings_to_log(caplog):
    vwarnings.enable_deprecation_warnings()
    vwarnings.enable_warnings_to_log()
    try:
        with caplog.at_level(logging.WARNING, logger="py.warnings"):
            warnings.warn("old api", DeprecationWarning)
        assert "DeprecationWarning: old api" in caplog.text
    finally:
        logging.captureWarnings(False)


def test_traceback_operation(caplog):
    log = logging.getLogger("test.tb")
    try:
        raise RuntimeError("deep")
    except RuntimeError:
        with caplog.at_level(logging.ERROR, logger="test.tb"):
            log.traceback("it failed")
    assert "it failed" in caplog.text and "RuntimeError: deep" in caplog.text


def test_banner_and_colour():
    b = banner("Title")
    lines = b.splitlines()
    assert len(lines) == 3 and "Title" in lines[1] and len(set(map(len, lines))) == 1
    assert FgColour.paint("x", FgColour.YELLOW) == FgColour.YELLOW + "x" + FgColour.RESET


@pytest.mark.parametrize("make", [
    lambda path: TaskLogHandler(path),
    lambda path: ManagedFileHandler(path),
], ids=["TaskLogHandler", "ManagedFileHandler"])
def test_a_full_disk_is_reported_once_and_not_retried(make, tmp_path, capsys):
    handler = make("/dev/full")  # every write: No space left on device
    logger = logging.getLogger("test.full.disk")
    logger.addHandler(handler)
    logger.propagate = False
    try:
        for i in range(200):
            logger.error("record %d", i)
    finally:
        logger.removeHandler(handler)
        handler.close()
    err = capsys.readouterr().err
    assert "Logging error" not in err and "Traceback" not in err
    assert err.splitlines() == [
        "vornik.log: cannot write /dev/full: No space left on device; its further records are "
        "dropped"]
    if isinstance(handler, ManagedFileHandler):  # pointed elsewhere, it writes again
        handler.changeFile(tmp_path / "fine.log")
        handler.emit(logging.makeLogRecord({"msg": "back", "levelno": logging.INFO,
                                            "levelname": "INFO", "name": "x"}))
        handler.close()
        assert "back" in (tmp_path / "fine.log").read_text()
