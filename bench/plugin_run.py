"""Cost of one plugin stage run through BasePlugin.run, against the same dispatch written in
plain Python in this file (signature count, guarded call, context check, the two debug lines), measured in the same
run. The stage method does nothing, so the figures are the dispatch overhead alone."""
import inspect
import logging
import multiprocessing
import time
from types import SimpleNamespace

from vornik.jobrig.plugins.bases import BasePlugin
from vornik.jobrig.plugins.stages import PluginStage
from vornik.results.context import TestableId

N = 20000
log = logging.getLogger("bench.reference")


class Context:
    started = False

    def start(self):
        self.started = True

    def stop(self):
        self.started = False


class Plugin(BasePlugin):
    def pre_task(self, task, reporter):
        pass


def reference_run(plugin, obj, stage, reporter):
    """The same steps in Python: normalise, fields, look-up, count, guarded call, stop."""
    if not plugin.enabled:
        return
    stage = PluginStage(stage)
    plugin.context_type = "%s%sPlugin" % ("Pre" if stage.is_pre else "Post",
                                          stage.scope.value.capitalize())
    plugin.uid = TestableId("%s-%d" % (plugin.context_type, plugin.index), parent=obj)
    method = getattr(plugin, stage.value, None)
    if not method:
        return
    log.debug("Running plugin %r: %s", plugin, stage.name)
    try:
        n = sum(1 for p in inspect.signature(method.__func__).parameters.values()
                if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD))
        if n >= 3:
            method(obj, reporter)
        elif n == 2:
            method(obj)
        else:
            method()
    except Exception:
        pass
    finally:
        if reporter.started:
            reporter.stop()
    log.debug("Finished running plugin %r: %s", plugin, stage.name)


def timed(fn):
    start = time.perf_counter()
    for _ in range(N):
        fn()
    return (time.perf_counter() - start) / N * 1e6


def main():
    manager = multiprocessing.get_context("fork").Manager()
    runtime = SimpleNamespace(plugins=[], synchro=manager)
    plugin = Plugin(runtime)
    task = SimpleNamespace(uid="Task-1")
    ctx = Context()
    stage = PluginStage.pre_task
    for _ in range(500):  # warm-up
        plugin.run(task, stage, ctx)
        reference_run(plugin, task, stage, ctx)
    ours = timed(lambda: plugin.run(task, stage, ctx))
    ref = timed(lambda: reference_run(plugin, task, stage, ctx))
    print("BasePlugin.run, succeeding stage:       %8.2f us/run" % ours)
    print("reference (same dispatch in Python):    %8.2f us/run" % ref)
    print("ratio ours/reference:                   %8.2f" % (ours / ref))
    manager.shutdown()


if __name__ == "__main__":
    main()
