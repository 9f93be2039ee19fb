"""Stand-ins for framework modules that are not built yet; a real module always wins."""
import importlib
import sys
import traceback
import types


def _missing(module, name=None):
    try:
        mod = importlib.import_module(module)
    except ImportError:
        return True
    return name is not None and not hasattr(mod, name)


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


if _missing("vornik.jobrig.base", "Component"):
    class Component:
        def __init__(self, runtime):
            self.runtime = runtime

    Component.__module__ = "vornik.jobrig.base"
    _module("vornik.jobrig.base").Component = Component

if _missing("vornik.jobrig.utils", "filter_exception"):
    def filter_exception(etype, value, tb):
        return "".join(traceback.format_exception(etype, value, tb))

    _module("vornik.jobrig.utils").filter_exception = filter_exception
