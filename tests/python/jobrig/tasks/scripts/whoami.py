"""Returns its own task id, read from the reporter, after a moment's work."""
import os
import time

from vornik.results import Passed


def main(reporter, delay=0.0, **kwargs):
    time.sleep(delay)
    return Passed.clone(reason=reporter.task_id, data={"pid": os.getpid()})
