"""A reporter and plugins for whole runs of the real job component: they record the job
context's start and stop and the stages in $RT_EVENTS, and the reporter serves a small result
tree."""
from vornik.datastructures import AttrDict
from vornik.jobrig.reporter.base import Reporter
from vornik.results import Passed

from rt_fakes import Context, MiniPlugin, event


class JobContext:
    def start(self, job):
        event("context start %s suite=%s" % (job.name, job.suite_name))

    def stop(self):
        event("context stop")


class TreeReporter(Reporter):
    def __init__(self, runtime):
        super().__init__(runtime)
        self.client = None

    def start(self):
        event("reporter start")

    def stop(self):
        event("reporter stop")

    def child(self):
        return JobContext()

    def plugin(self, plugin, obj):
        return Context(plugin, obj)

    def details(self):
        leaf = AttrDict(type="TestSection", result=Passed, sections=[])
        top = AttrDict(type="TestCase", result=Passed, sections=[leaf])
        task = AttrDict(result=Passed, sections=[top])
        return AttrDict(summary={"passed": 1}, starttime="t0", stoptime="t1", runtime=61.5,
                        tasks=[task])


class StagePlugin(MiniPlugin):
    """Takes the stage as the job component hands it over: a PluginStage member."""

    def run(self, obj, stage, reporter):
        super().run(obj, stage.value, reporter)

    def has_errors(self, stage=None):
        return super().has_errors(None if stage is None else stage.value)


class PassingPlugin(StagePlugin):
    def pre_job(self):
        pass

    def post_job(self):
        pass


class FailingPlugin(StagePlugin):
    def pre_job(self):
        raise ValueError("pre_job fails")

    def post_job(self):
        pass
