"""Small components and plugins for whole runs through bin/vornik; each records what happens
to it in the file named by $RT_EVENTS, one event a line."""
import os
import sys

from vornik.jobrig.base import Component
from vornik.jobrig.dossier.base import Dossier
from vornik.jobrig.reporter.base import Reporter
from vornik.results import ResultCounter
from vornik.utils.import_utils.flex import FlexImporter


def event(text):
    with open(os.environ["RT_EVENTS"], "a") as fh:
        fh.write(text + "\n")


class RecordingDossier(Dossier):
    @classmethod
    def configure_parser(cls, parser, legacy_cli=True):
        event("configure_parser dossier legacy=%s" % legacy_cli)
        return super().configure_parser(parser, legacy_cli)

    def __init__(self, runtime, **kwargs):
        super().__init__(runtime, **kwargs)
        event("construct dossier synchro=%s" % (runtime.synchro is not None))

    def cleanup(self):
        event("cleanup archive_exists=%s" % bool(self.runtime.archive and os.path.exists(self.runtime.archive)))


class Context:
    def __init__(self, plugin, obj):
        self.plugin, self.obj, self.started = plugin, obj, False

    def start(self):
        self.started = True

    def stop(self):
        self.started = False


class RecordingReporter(Reporter):
    @classmethod
    def configure_parser(cls, parser, legacy_cli=True):
        event("configure_parser reporter")
        group = super().configure_parser(parser, legacy_cli)
        group.add_argument("-image" if legacy_cli else "--image", dest="image", default=None)
        return group

    def __init__(self, runtime):
        super().__init__(runtime)
        event("construct reporter dir_exists=%s" % os.path.isdir(runtime.directory))
        self.client = None

    def start(self):
        event("reporter start")

    def stop(self):
        event("reporter stop")

    def plugin(self, plugin, obj):
        return Context(plugin, obj)

    def details(self):
        return {"tree": True}


class RecordingJob(Component):
    @classmethod
    def configure_parser(cls, parser, legacy_cli=True):
        event("configure_parser job")
        group = parser.add_argument_group("Job Information")
        group.add_argument("jobfile", nargs="?", metavar="JOBFILE", default=None)
        return parser

    def __init__(self, runtime):
        jobfile = runtime.args.jobfile
        if not jobfile:
            runtime.parser.error("Did you forget to provide a jobfile?")
        if not os.path.isfile(jobfile):
            runtime.parser.error("The provided jobfile '%s' does not exist." % jobfile)
        if not os.access(jobfile, os.R_OK):
            runtime.parser.error("Jobfile '%s' cannot be read: invalid permissions" % jobfile)
        super().__init__(runtime)
        self.file = os.path.abspath(jobfile)
        self.name = os.path.splitext(os.path.basename(jobfile))[0]
        # The figures the report mail shows.
        self.results, self.section_results = ResultCounter(), ResultCounter()
        self.job_result = self.starttime = self.stoptime = self.formatted_elapsedtime = None
        event("construct job plugins=%d" % len(runtime.plugins))

    def run(self):
        event("job run")
        self.runtime.plugins.run(self, stage="pre_job")
        event("has_errors pre_job=%s" % self.runtime.plugins.has_errors(stage="pre_job"))
        module = FlexImporter("vornik.jobrig.jobs.").load(self.file)
        module.main(runtime=self.runtime)
        self.runtime.plugins.run(self, stage="post_job")
        event("has_errors any=%s" % self.runtime.plugins.has_errors())


class MiniPlugin(Component):
    """What the plugin manager relies on of a plugin, kept to the bone."""

    def __init__(self, runtime):
        super().__init__(runtime)
        self.index = len(runtime.plugins) + 1
        self.enabled = True
        self.errors = runtime.synchro.dict()
        event("construct %s index=%d" % (type(self).__name__, self.index))

    def parse_args(self):
        event("parse_args %s parser=%s" % (type(self).__name__, self.parser is not None))
        if self.parser:
            self.args, rest = self.parser.parse_known_args(sys.argv[1:])
            sys.argv[1:] = rest
            event("args %s %s" % (type(self).__name__, sorted(vars(self.args).items())))

    def run(self, obj, stage, reporter):
        if not self.enabled:
            event("skip %s %s" % (type(self).__name__, stage))
            return
        method = getattr(self, stage, None)
        if method is None:
            return
        try:
            method()
        except Exception as e:
            self.errors[stage] = repr(e)
        event("ran %s %s" % (type(self).__name__, stage))

    def has_errors(self, stage=None):
        if stage is None:
            return bool(self.errors)
        return bool(self.errors.get(stage))


class FirstPlugin(MiniPlugin):
    @classmethod
    def configure_parser(cls, parser, legacy_cli=True):
        event("configure_parser FirstPlugin")
        parser.add_argument_group("First").add_argument(
            "-first_opt" if legacy_cli else "--first-opt", dest="first_opt", default="none",
            help="first plugin's option")

    def pre_job(self):
        pass

    def post_job(self):
        pass


class SecondPlugin(MiniPlugin):
    def pre_job(self):
        raise ValueError("second fails")


class OffPlugin(MiniPlugin):
    def pre_job(self):
        pass


class BrokenOnPurpose(MiniPlugin):
    pass
