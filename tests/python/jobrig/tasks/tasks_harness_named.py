"""A harness whose run declares runtime and uid by name."""
import runpy

from tasks_harness import VXReporter  # noqa: F401


class Main:
    def run(self, testable, reporter, runtime=None, *, uid=None, **kwargs):
        return runpy.run_path(testable)["main"](reporter=reporter, runtime=runtime, uid=uid, **kwargs)
