"""The job runner: the run's default run-time and the job file's shortcuts Task and run."""
import vornik.log  # noqa: F401  (gives loggers their traceback operation)
from vornik.jobrig.main import JobrigRuntime as _JobrigRuntime

runtime = _JobrigRuntime()


def __getattr__(name):
    # Task and run belong to the task manager of the current run-time; resolving them late keeps
    # this import cheap and free of cycles with vornik.jobrig.tasks.
    if name in ("Task", "run"):
        return getattr(runtime.tasks, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
