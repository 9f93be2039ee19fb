"""Returns what the harness handed over, as the result's data."""
import os
import sys

from vornik.results import Passx


def main(reporter, **kwargs):
    plain = {k: v for k, v in kwargs.items() if v is None or isinstance(v, (str, int, float))}
    data = {
        "keys": sorted(kwargs),
        "plain": plain,
        "reporter": [reporter.dossier_dir, reporter.task_id, reporter.client is not None],
        "stdin": sys.stdin.fileno(),
        "pid": os.getpid(),
    }
    if "uid" in kwargs:
        data["uid"] = None if kwargs["uid"] is None else str(kwargs["uid"])
    if "runtime" in kwargs:
        rt = kwargs["runtime"]
        data["runtime"] = None if rt is None else rt.directory
    return Passx.clone(reason="echo", data=data)
