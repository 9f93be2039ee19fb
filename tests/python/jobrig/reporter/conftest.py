"""Stand-ins for report-service names that are not built yet; a real module always wins.

The tests replace these names on the reporter module anyway; they only have to exist so that
the module imports.
"""
import importlib
import sys
import types


def _module(path):
    mod = sys.modules.get(path)
    if mod is None:
        try:
            mod = importlib.import_module(path)
        except ImportError:
            mod = types.ModuleType(path)
            sys.modules[path] = mod
            parent, _, leaf = path.rpartition(".")
            setattr(_module(parent), leaf, mod)
    return mod


class _Unavailable:
    def __init__(self, *args, **kwargs):
        raise RuntimeError("the report service is not built in this tree")


for _path, _names in [("vornik.reporter", ["ReportServer", "ReportClient", "Explorer"]),
                      ("vornik.reporter.utils", ["source_hash", "get_git_info"])]:
    _mod = _module(_path)
    for _name in _names:
        if not hasattr(_mod, _name):
            setattr(_mod, _name, _Unavailable)
