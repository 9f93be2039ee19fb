"""A plugin and components for runs around the installation check; $CHECK_ACTION says what the
plugin does before the environment plugin's pre_job, and each step is recorded in $CHECK_EVENTS."""
import os
import time

from vornik.jobrig.email import MailBot
from vornik.jobrig.plugins import debug
from vornik.jobrig.plugins.bases import BasePlugin
from vornik.jobrig.reporter.vx import VXReporter


def event(text):
    with open(os.environ["CHECK_EVENTS"], "a") as fh:
        fh.write(text + "\n")


def ended(marker):
    """Whether the process whose id the marker file holds has ended (gone, or not yet reaped)."""
    try:
        with open(marker) as fh:
            pid = int(fh.read())
    except (OSError, ValueError):
        return False
    try:
        with open("/proc/%d/stat" % pid) as fh:
            return fh.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def replaced_check():
    event("replaced check")


class BeforeCheckPlugin(BasePlugin):
    def __init__(self, runtime):
        super().__init__(runtime)
        if os.environ.get("CHECK_ACTION") == "replace_at_start":
            debug.check_vornik_version = replaced_check

    def pre_job(self, job):
        action = os.environ.get("CHECK_ACTION")
        if action == "replace_in_pre_job":
            debug.check_vornik_version = replaced_check
        elif action == "set_environment":
            os.environ["FAKE_CHECK"] = "sound"
        elif action == "change_directory":
            elsewhere = os.path.join(os.path.dirname(os.environ["CHECK_EVENTS"]), "check_fakes_cwd")
            os.makedirs(elsewhere, exist_ok=True)
            os.chdir(elsewhere)
        elif action == "wait_for_the_signalled_check":
            # The fake check ends itself by a signal the first time; here it has already ended.
            marker = os.path.join(os.path.dirname(os.environ["CHECK_EVENTS"]), "signalled")
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and not ended(marker):
                time.sleep(0.01)
        elif action == "interrupt":
            raise KeyboardInterrupt
        elif action == "disable":
            for plugin in self.runtime.plugins:
                if isinstance(plugin, debug.EnvironmentDebugPlugin):
                    plugin.enabled = False


class FailingMailBot(MailBot):
    def __init__(self, runtime):
        raise RuntimeError("no mail today")


class FailingReporter(VXReporter):
    def start(self):
        raise RuntimeError("no reporter today")
