"""Log handlers and helpers."""
import logging
import os
import warnings

import pytest

from vornik.log import ManagedFileHandler, ScreenHandler, TaskLogHandler, managed_handlers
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


class _Upper(logging.Formatter):
    def format(self, record):
        return super().format(record).upper()


def _set(attr, value):
    def f(record):
        setattr(record, attr, value)
        return True
    return f


def _grow(record):
    record.args[0].append("b")
    return True


PLAIN = "%(levelname)s|%(name)s|%(message)s"


@pytest.mark.parametrize("second_fmt, second_filter, args, lines", [
    # Equal formatters: one text, both lines the same.
    (PLAIN, None, ("x",), ["INFO|t.once|v=x", "INFO|t.once|v=x"]),
    # What a filter of the second handler changes shows in its line only.
    (PLAIN, _set("msg", "w=%s"), ("x",), ["INFO|t.once|v=x", "INFO|t.once|w=x"]),
    (PLAIN, _set("levelname", "NOTE"), ("x",), ["INFO|t.once|v=x", "NOTE|t.once|v=x"]),
    (PLAIN, _set("args", ("y",)), ("x",), ["INFO|t.once|v=x", "INFO|t.once|v=y"]),
    # An argument changed in place renders anew.
    (PLAIN, _grow, (["a"],), ["INFO|t.once|v=['a']", "INFO|t.once|v=['a', 'b']"]),
    # Other formatters make their own text.
    ("%(name)s:%(message)s", None, ("x",), ["INFO|t.once|v=x", "t.once:v=x"]),
    (_Upper(PLAIN), None, ("x",), ["INFO|t.once|v=x", "INFO|T.ONCE|V=X"]),
])
def test_a_text_made_once_is_what_each_handler_would_make(tmp_path, capsys, second_fmt,
                                                          second_filter, args, lines):
    first = TaskLogHandler(str(tmp_path / "first.log"))
    first.setFormatter(logging.Formatter(PLAIN))
    second = ScreenHandler()
    second.setFormatter(second_fmt if isinstance(second_fmt, logging.Formatter)
                        else logging.Formatter(second_fmt))
    if second_filter:
        second.addFilter(second_filter)
    log = logging.getLogger("t.once")
    log.propagate, log.level = False, logging.INFO
    log.handlers = [first, second]
    try:
        log.info("v=%s", *args)
    finally:
        log.handlers = []
        first.close()
    assert (tmp_path / "first.log").read_text().splitlines() == lines[:1]
    assert capsys.readouterr().out.splitlines() == lines[1:]


def test_handlers_with_the_run_format_write_the_same_line(tmp_path, capsys):
    # The format with the time: both lines are one text, and a later record gets its own.
    task = TaskLogHandler(str(tmp_path / "task.log"))
    managed = ManagedFileHandler(str(tmp_path / "managed.log"))
    log = logging.getLogger("t.runformat")
    log.propagate, log.level = False, logging.INFO
    log.handlers = [task, ScreenHandler(), managed]
    try:
        for i in range(3):
            log.info("line %d", i)
    finally:
        log.handlers = []
        task.close()
        managed.close()
    screen = capsys.readouterr().out.splitlines()
    assert [line.split(": ", 3)[1:] for line in screen] == [
        ["INFO", "t.runformat", "line %d" % i] for i in range(3)]
    assert (tmp_path / "task.log").read_text().splitlines() == screen
    assert (tmp_path / "managed.log").read_text().splitlines() == screen


class _Broken:
    def write(self, text):
        raise ValueError("stream gone")


def test_a_failing_screen_write_is_reported_as_the_interpreter_does(monkeypatch, capsys):
    log = logging.getLogger("t.broken")
    log.propagate, log.level = False, logging.INFO
    log.handlers = [ScreenHandler()]
    monkeypatch.setattr("sys.stdout", _Broken())
    try:
        log.info("lost %s", "line")  # the caller's line
    finally:
        log.handlers = []
    err = capsys.readouterr().err
    assert err.startswith("--- Logging error ---\nTraceback")
    assert "ValueError: stream gone" in err and "Call stack:" in err
    assert 'log.info("lost %s", "line")  # the caller\'s line' in err
    assert "Message: 'lost %s'\nArguments: ('line',)" in err


def test_replaced_interpreter_methods_are_called(monkeypatch, tmp_path, capsys):
    seen = []
    orig_emit, orig_flush = logging.StreamHandler.emit, logging.StreamHandler.flush
    monkeypatch.setattr(logging.StreamHandler, "emit",
                        lambda self, record: (seen.append("emit"), orig_emit(self, record)))
    monkeypatch.setattr(logging.StreamHandler, "flush",
                        lambda self: (seen.append("flush"), orig_flush(self)))
    monkeypatch.setattr(logging.Formatter, "formatTime", lambda self, record, datefmt=None: "T")
    handler = TaskLogHandler(str(tmp_path / "t.log"))
    log = logging.getLogger("t.replaced")
    log.propagate, log.level = False, logging.INFO
    log.handlers = [handler, ScreenHandler()]
    try:
        log.info("one")
        assert seen == ["emit", "flush", "emit", "flush"]
    finally:
        log.handlers = []
        handler.close()
    assert (tmp_path / "t.log").read_text() == "T: INFO: t.replaced: one\n"
    assert capsys.readouterr().out == "T: INFO: t.replaced: one\n"


def test_handle_keeps_the_interpreter_s_steps(monkeypatch, tmp_path, capsys):
    class Counting(ScreenHandler):
        def emit(self, record):
            self.seen = getattr(self, "seen", 0) + 1
            super().emit(record)

    record = logging.makeLogRecord({"msg": "m", "levelno": logging.INFO, "levelname": "INFO",
                                    "name": "t.handle"})
    counting = Counting()
    assert counting.handle(record) is True and counting.seen == 1
    counting.addFilter(lambda r: False)
    assert counting.handle(record) is False and counting.seen == 1

    class Quiet(ScreenHandler):  # its own filter, and no filter list
        def filter(self, record):
            return 0

    quiet = Quiet()
    del quiet.filters
    assert quiet.handle(record) == 0
    # A replaced Handler.handle (or lock) is what runs.
    calls = []
    orig = logging.Handler.handle
    monkeypatch.setattr(logging.Handler, "handle",
                        lambda self, r: (calls.append(type(self).__name__), orig(self, r))[1])
    managed = ManagedFileHandler(str(tmp_path / "m.log"))
    monkeypatch.setattr(managed, "acquire", lambda: calls.append("acquire"))
    monkeypatch.setattr(managed, "release", lambda: calls.append("release"))
    assert managed.handle(record) is True and ScreenHandler().handle(record) is True
    # The record's lock, then the flush's.
    assert calls == ["ManagedFileHandler", "acquire", "acquire", "release", "release",
                     "ScreenHandler"]
    managed.close()
    assert capsys.readouterr().out.count(": INFO: t.handle: m\n") == 2
    assert (tmp_path / "m.log").read_text().endswith(": INFO: t.handle: m\n")
