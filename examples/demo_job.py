"""Example job: one test script run to its end, then two more side by side."""
import logging
import os

import yaml

from vornik.jobrig import Task, run

log = logging.getLogger(__name__)
HERE = os.path.dirname(os.path.abspath(__file__))


def script(name):
    return os.path.join(HERE, name)


def main(runtime):
    # The testbed the run was given, else the example one (read as plain data).
    testbed = runtime.job.testbed
    if testbed is None:
        with open(script("testbed.yaml")) as f:
            testbed = yaml.safe_load(f)

    # One after another: run() starts the task, waits for it and gives its result.
    result = run(testscript=script("basic_checks.py"), taskid="basic", runtime=runtime,
                 testbed=testbed)
    log.info("basic checks: %s", result)

    # Side by side: each task runs in its own process with its own task log.
    routing = Task(testscript=script("routing_checks.py"), taskid="routing", runtime=runtime)
    ping = Task(testscript=script("ping_checks.py"), taskid="ping", runtime=runtime,
                groups=["sanity"])
    routing.start()
    ping.start()
    routing.wait()
    ping.wait()
    log.info("routing checks: %s, ping checks: %s", routing.result, ping.result)
