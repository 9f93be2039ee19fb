"""The clean plugin module, its class and its options."""
import contextlib
import inspect
import logging
import io
import os
import subprocess
import sys
import textwrap

import pytest

from purgo_fakes import parse, purgo_module as purgo
from vornik.jobrig.plugins.bases import BasePlugin
from vornik.utils.parser import ArgumentParser

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), *[".."] * 5))

DESTS_NONE = ["clean_files", "clean_devices", "device_image_deprecated", "os_image_deprecated",
              "device_image", "os_image", "group_image", "platform_image", "image_set",
              "logical_testbed_file"]


def test_module_level():
    assert (purgo.JOB_SCOPE, purgo.TASK_SCOPE) == ("job", "task")
    assert (purgo.IGNORE_TEMPLATE, purgo.MERGE_TEMPLATE, purgo.OVERRIDE_TEMPLATE) == (
        "ignore", "merge", "override")
    assert purgo.BRENVIK_WORKER_ENTRYPOINT == "brenvik.worker"
    assert purgo.logger.name == "vornik.jobrig.plugins.purgo"
    assert purgo.PurgoPlugin.__module__ == "vornik.jobrig.plugins.purgo"
    assert issubclass(purgo.PurgoPlugin, BasePlugin)
    assert purgo.BasePlugin is BasePlugin
    # neither optional module is installed here
    assert purgo.grapher_available is False and purgo.INTERNAL is False
    assert not hasattr(purgo, "TopologyGrapher") and not hasattr(purgo, "add_clean_usage_data")


def test_operations_in_order_with_signatures():
    ops = [n for n in vars(purgo.PurgoPlugin) if not n.startswith("__") or n == "__init__"]
    assert ops == ["configure_parser", "__init__", "prepare_clean", "pre_job", "post_job",
                   "pre_task", "post_task", "_update_device_recovery_info", "_update_clean_data",
                   "do_bringup_clean_logic", "do_bringup_if_required",
                   "load_actual_testbed_configuration", "create_topology_graph",
                   "undo_bringup_if_required", "do_clean"]
    sig = {n: str(inspect.signature(getattr(purgo.PurgoPlugin, n))) for n in ops}
    assert sig["configure_parser"] == "(parser, legacy_cli=True)"
    assert sig["pre_job"] == "(self, job, reporter)"
    assert sig["post_job"] == "(self, job)"
    assert sig["pre_task"] == "(self, task, reporter)"
    assert sig["post_task"] == "(self, task)"
    assert sig["prepare_clean"] == "(self, job=None, task=None, reporter=None)"
    assert sig["do_bringup_clean_logic"] == "(self, task=None, reporter=None)"
    assert sig["create_topology_graph"] == "(self, taskid='')"


@pytest.mark.parametrize("legacy,word,other", [
    (True, "-clean_scope", "--clean-scope"),
    (False, "--clean-scope", "-clean_scope"),
])
def test_one_option_form(legacy, word, other):
    assert parse(word, "task", legacy=legacy).clean_scope == "task"
    with contextlib.redirect_stderr(io.StringIO()), pytest.raises(SystemExit):
        parse(other, "task", legacy=legacy)


@pytest.mark.parametrize("legacy", [True, False])
def test_defaults(legacy):
    args = vars(parse(legacy=legacy))
    assert {k: args[k] for k in ("clean_scope", "clean_template_action", "clean_separator",
                                 "invoke_clean", "skip_teardown", "skip_teardown_on_failure")} == {
        "clean_scope": "job", "clean_template_action": "override", "clean_separator": ":",
        "invoke_clean": False, "skip_teardown": False, "skip_teardown_on_failure": False}
    assert {k: args[k] for k in DESTS_NONE} == dict.fromkeys(DESTS_NONE)
    assert len(args) == 16


@pytest.mark.parametrize("words,dest,value", [
    (["--clean-device-image", "a", "b", "--clean-device-image", "c"], "device_image",
     [["a", "b"], ["c"]]),
    (["--clean-devices"], "clean_devices", []),
    (["--clean-devices", "[[R1,", "R2],", "R3]"], "clean_devices", ["[[R1,", "R2],", "R3]"]),
    (["--clean-file", "a.yaml", "b.yaml"], "clean_files", ["a.yaml", "b.yaml"]),
    (["--clean-image", "r1:/x"], "device_image_deprecated", [["r1:/x"]]),
    (["--clean-platform", "ios:/x"], "os_image_deprecated", [["ios:/x"]]),
    (["--clean-separator", "="], "clean_separator", "="),
    (["--clean-image-json", '{"a": 1}'], "image_set", [['{"a": 1}']]),
    (["--clean-template-action", "merge"], "clean_template_action", "merge"),
    (["--logical-testbed-file", "l.yaml"], "logical_testbed_file", "l.yaml"),
    (["--invoke-clean", "--skip-teardown", "--skip-teardown-on-failure"], "skip_teardown", True),
])
def test_option_values(words, dest, value):
    assert getattr(parse(*words), dest) == value


@pytest.mark.parametrize("words", [["--clean-scope", "both"], ["--clean-template-action", "x"]])
def test_choices_are_enforced(words):
    with contextlib.redirect_stderr(io.StringIO()) as err, pytest.raises(SystemExit):
        parse(*words)
    assert "invalid choice" in err.getvalue()


def test_help_hides_the_deprecated_and_separator_options():
    parser = ArgumentParser()
    purgo.PurgoPlugin.configure_parser(parser, legacy_cli=False)
    text = " ".join(parser.format_help().split())
    for hidden in ("--clean-image ", "--clean-platform ", "--clean-separator"):
        assert hidden not in text
    assert "Clean:" in text and "Bringup:" in text
    assert "--clean-device-image" in text and "--clean-platform-image" in text
    assert "only if success rate is not 100%" in text
    assert "[[dev1, dev2], dev3]" in text


@pytest.mark.parametrize("legacy", [True, False])
def test_returns_the_parser(legacy):
    parser = ArgumentParser()
    assert purgo.PurgoPlugin.configure_parser(parser, legacy) is parser


@pytest.fixture
def workers(tmp_path, monkeypatch):
    """Installs a package whose entry points in `brenvik.worker` name three workers: one that
    cannot be loaded, one whose configure_parser fails after adding an option, one that works."""
    site = tmp_path / "site"
    dist = site / "brenvik_workers-1.0.dist-info"
    dist.mkdir(parents=True)
    (dist / "METADATA").write_text("Metadata-Version: 2.1\nName: brenvik-workers\nVersion: 1.0\n")
    (dist / "entry_points.txt").write_text(textwrap.dedent("""\
        [brenvik.worker]
        missing = purgo_missing_worker_mod:Worker
        broken = purgo_test_workers:Broken
        good = purgo_test_workers:Good
        """))
    (site / "purgo_test_workers.py").write_text(textwrap.dedent("""\
        calls = []

        class Broken:
            @staticmethod
            def configure_parser(parser, legacy_cli):
                parser.add_argument("-broken_opt" if legacy_cli else "--broken-opt")
                raise RuntimeError("worker bug")

        class Good:
            @staticmethod
            def configure_parser(parser, legacy_cli):
                calls.append((parser, legacy_cli))
                parser.add_argument("-good_opt" if legacy_cli else "--good-opt")
        """))
    monkeypatch.syspath_prepend(str(site))
    yield
    sys.modules.pop("purgo_test_workers", None)


@pytest.mark.parametrize("legacy,words", [(True, ["-good_opt", "1", "-broken_opt", "2"]),
                                          (False, ["--good-opt", "1", "--broken-opt", "2"])])
def test_bringup_workers_add_options(workers, legacy, words):
    parser = ArgumentParser()
    assert purgo.PurgoPlugin.configure_parser(parser, legacy) is parser
    import purgo_test_workers
    assert purgo_test_workers.calls == [(parser, legacy)]  # the parser itself, not a group
    args = parser.parse_args(words)
    assert (args.good_opt, args.broken_opt) == ("1", "2")


def test_reader_failure_leaves_configure_parser(monkeypatch):
    import importlib.metadata

    def broken(**kw):
        raise OSError("unreadable site directory")

    monkeypatch.setattr(importlib.metadata, "entry_points", broken)
    with pytest.raises(OSError):
        purgo.PurgoPlugin.configure_parser(ArgumentParser(), True)


@pytest.mark.parametrize("argv,debug", [
    (["vornik", "run", "job", "j.py", "-pdb"], True),
    (["vornik", "run", "job", "j.py", "--pdb"], False),
    (["vornik", "-pdbx"], False),
])
def test_constructor(make_plugin, argv, debug):
    plugin = make_plugin(argv=argv)
    assert plugin.debug is debug
    assert (plugin.bringup, plugin.clean_config, plugin.clean_devices) == (None, None, None)
    assert plugin.index == 1 and plugin.enabled is True
    assert not hasattr(plugin, "logfile") and not hasattr(plugin, "engine")


def test_constructor_passes_every_argument_to_the_base(make_plugin, synchro):
    seen = []

    class Base(BasePlugin):
        def __init__(self, *args, **kwargs):
            seen.append((args, dict(kwargs)))
            super().__init__(kwargs.pop("runtime"))

    class Plugin(purgo.PurgoPlugin, Base):
        pass

    runtime = make_plugin().runtime
    plugin = Plugin(runtime=runtime, extra=1)
    assert seen == [((), {"runtime": runtime, "extra": 1})]
    assert plugin.clean_config is None


def run_python(code):
    env = dict(os.environ, PYTHONPATH=os.path.join(REPO, "python") + os.pathsep +
               os.path.dirname(__file__))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True)


OPTIONAL_PRELUDE = """
    import sys, types
    import purgo_outside  # the clean framework modules, where none is installed
"""


def test_optional_modules_found_at_import():
    out = run_python(OPTIONAL_PRELUDE + """
    plot = types.ModuleType("plotvane"); plot.TopologyGrapher = object
    tele = types.ModuleType("velmar.libs.halvern.telemetry")
    tele.add_clean_usage_data = len
    sys.modules.update({"plotvane": plot, "velmar.libs.halvern.telemetry": tele})
    from vornik.jobrig.plugins import purgo
    print(purgo.grapher_available, purgo.INTERNAL, purgo.TopologyGrapher is object,
          purgo.add_clean_usage_data is len)
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True"] * 4


@pytest.mark.parametrize("setup,ok", [
    ('plot = types.ModuleType("plotvane"); sys.modules["plotvane"] = plot', True),  # no such name
    ('class F:\n        def find_spec(self, name, *a):\n            if name == "plotvane": raise RuntimeError("broken")\n'
     '    sys.meta_path.insert(0, F())', False),
])
def test_optional_import_errors(setup, ok):
    out = run_python(OPTIONAL_PRELUDE + "    " + setup + """
    try:
        from vornik.jobrig.plugins import purgo
        print("imported", purgo.grapher_available)
    except Exception as e:  # the module's import fails with the grapher's own error
        print("failed", type(e).__name__, e)
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == (["imported", "False"] if ok else ["failed", "RuntimeError",
                                                                    "broken"])


class RecordingParser:
    """Notes every group and option registration, with its exact keywords."""

    def __init__(self):
        self.calls = []

    def add_argument_group(self, *args, **kwargs):
        self.calls.append(("group", args, kwargs))
        parser = self

        class Group:
            def add_argument(self, *args, **kwargs):
                parser.calls.append(("option", args, kwargs))

        return Group()


SUPPRESS = object()  # stands for the parser module's marker in the table below
TEXT = str
IMAGES = dict(action="append", type=TEXT, nargs="+", default=None, metavar="")
REGISTRATIONS = [
    ("group", "Clean", None, {}),
    ("option", "-clean_file", "--clean-file", dict(
        dest="clean_files", nargs="+", metavar="FILE",
        help="Specify clean file location(s). Multiple clean files can be specified by "
             "separating them with spaces.")),
    ("option", "-clean_devices", "--clean-devices", dict(
        dest="clean_devices", type=TEXT, nargs="*", default=None, metavar="",
        help='Specify list of devices to clean, separated by spaces.  To clean groups of '
             'devices sequentially, specify as "[[dev1, dev2], dev3]".')),
    ("option", "-clean_scope", "--clean-scope", dict(
        dest="clean_scope", choices=("job", "task"), default="job",
        help="Specify whether clean runs before job or per task")),
    ("option", "-invoke_clean", "--invoke-clean", dict(
        dest="invoke_clean", action="store_true",
        help="Clean is only invoked if this parameter is specified.")),
    ("option", "-clean_template_action", "--clean-template-action", dict(
        dest="clean_template_action", choices=("merge", "override", "ignore"), default="override",
        help="Specify whether to merge the user clean configuration on top of the template,"
             "override the user clean configuration with the template or ignore the template.")),
    ("option", "-clean_image", "--clean-image", dict(
        dest="device_image_deprecated", help=SUPPRESS, **IMAGES)),
    ("option", "-clean_platform", "--clean-platform", dict(
        dest="os_image_deprecated", help=SUPPRESS, **IMAGES)),
    ("option", "-clean_separator", "--clean-separator", dict(
        dest="clean_separator", type=TEXT, default=":", metavar="", help=SUPPRESS)),
    ("option", "-clean_device_image", "--clean-device-image", dict(
        dest="device_image", help="list of clean images per device in format "
                                  "device:/path/to/image.bin", **IMAGES)),
    ("option", "-clean_os_image", "--clean-os-image", dict(
        dest="os_image", help="list of clean images per OS in format os:/path/to/image.bin",
        **IMAGES)),
    ("option", "-clean_group_image", "--clean-group-image", dict(
        dest="group_image", help="list of clean images per group in format "
                                 "group:/path/to/image.bin", **IMAGES)),
    ("option", "-clean_platform_image", "--clean-platform-image", dict(
        dest="platform_image", help="list of clean images per platform in format "
                                    "platform:/path/to/image.bin", **IMAGES)),
    ("option", "-clean_image_json", "--clean-image-json", dict(
        dest="image_set", help="dictionary of clean images in JSON string", **IMAGES)),
    ("group", "Bringup", None, {}),
    ("option", "-logical_testbed_file", "--logical-testbed-file", dict(
        dest="logical_testbed_file", action="store", type=TEXT, metavar="",
        help="Specify logical testbed file location")),
    ("option", "-skip_teardown", "--skip-teardown", dict(
        dest="skip_teardown", action="store_true", default=False,
        help="Skip teardown of the topology")),
    ("option", "-skip_teardown_on_failure", "--skip-teardown-on-failure", dict(
        dest="skip_teardown_on_failure", action="store_true", default=False,
        help="Skip teardown of the topology only if success rate is not 100%%")),
]


@pytest.mark.parametrize("legacy", [True, False])
def test_every_option_is_registered_with_exactly_its_keywords(legacy):
    from vornik.utils import parser as parser_module
    parser = RecordingParser()
    assert purgo.PurgoPlugin.configure_parser(parser, legacy) is parser
    expected = []
    for kind, old, new, kw in REGISTRATIONS:
        word = old if kind == "group" or legacy else new
        kw = {k: (parser_module.SUPPRESS if v is SUPPRESS else v) for k, v in kw.items()}
        expected.append((kind, (word,), kw))
    assert parser.calls == expected


def test_a_failing_worker_is_dropped_without_a_message(workers, caplog):
    caplog.set_level(logging.DEBUG)
    parser = ArgumentParser()
    purgo.PurgoPlugin.configure_parser(parser, False)
    assert caplog.records == []
