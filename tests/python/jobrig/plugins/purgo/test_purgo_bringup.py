"""Bring-up and tear-down: the keyword set, the actual testbed, the just-in-time merge, graphs."""
import logging
import os
import types

import pytest
import yaml

from purgo_fakes import make_testbed, messages
from vornik.log.utils import banner

CORE = ["taskid", "skip_teardown", "jobrig", "bringup_clean_config", "clean_config",
        "testbed_file", "logical_testbed_file", "dossier_dir", "debug", "cli_args"]


@pytest.fixture
def plugin(make_plugin, fakes, tmp_path):
    logical = tmp_path / "logical.yaml"
    logical.write_text("devices: {}\n")
    p = make_plugin("--logical-testbed-file", str(logical))
    p.logical_testbed_file = str(logical)
    p.clean_files = None
    p.clean_config = {"bringup": {"XrWorker": {"image": "x.bin"}, "Other": {"image": "y"}},
                      "cleaners": {}}
    p.runtime.job.testbed_file = "/tb/static.yaml"
    fakes.topology_testbed = make_testbed("R1", "R2", name="actual")
    return p


def task(taskid="Task-1", **kwargs):
    return types.SimpleNamespace(taskid=taskid, kwargs=kwargs)


@pytest.mark.parametrize("logical,routers,line", [
    (None, True, "Skipping dynamic bringup since no logical testbed has been specified."),
    ("", True, "Skipping dynamic bringup since no logical testbed has been specified."),
    ("set", False, "Skipping dynamic bringup since the logical testbed contains no logical devices."),
])
def test_no_bringup(plugin, fakes, caplog_purgo, logical, routers, line):
    if logical != "set":
        plugin.logical_testbed_file = logical
    fakes.logical_routers = routers
    before = plugin.runtime.job.testbed = object()
    assert plugin.do_bringup_if_required() is None
    assert messages(caplog_purgo) == [line]
    assert fakes.of("BringUp") == [] and plugin.bringup is None
    assert plugin.runtime.job.testbed is before


def test_job_scope_bringup(plugin, fakes, caplog_purgo):
    plugin.do_bringup_if_required()
    assert fakes.names() == ["contains_logical_routers", "BringUp", "enter", "topology_load"]
    assert fakes.events[0][1] == plugin.logical_testbed_file
    kw = fakes.of("BringUp")[0][1]
    assert list(kw) == CORE
    rt = plugin.runtime
    assert kw == {"taskid": None, "skip_teardown": False, "jobrig": True,
                  "bringup_clean_config": {"image": "x.bin"}, "clean_config": plugin.clean_config,
                  "testbed_file": "/tb/static.yaml",
                  "logical_testbed_file": plugin.logical_testbed_file,
                  "dossier_dir": rt.directory, "debug": False, "cli_args": rt.args}
    assert fakes.of("topology_load")[0][1] == {"topology": "actual"}
    assert rt.job.testbed is fakes.topology_testbed and rt.testbed.name == "actual"
    assert plugin.bringup is not None
    assert messages(caplog_purgo) == [
        "BringUp kwargs: " + str(kw),
        "Bringup phase complete. Now loading testbed config."]


@pytest.mark.parametrize("config", [
    {"cleaners": {}},                 # no bringup key
    {"bringup": {}},                  # no worker
    None,                             # no clean configuration at all
    {"bringup": ["XrWorker"]},        # not a mapping
])
def test_missing_bringup_settings(plugin, fakes, caplog_purgo, config):
    plugin.clean_config = config
    plugin.do_bringup_if_required()
    assert "Could not find bringup configuration." in messages(caplog_purgo, "DEBUG")
    kw = fakes.of("BringUp")[0][1]
    assert kw["bringup_clean_config"] == {} and kw["clean_config"] == config


def test_task_scope_override_keywords(plugin, fakes):
    override = {"extra": 1, "skip_teardown": "ignored", "debug": "ignored",
                "bringup_clean_config": {"nested": 2}, "clean_config": {"mine": 3}}
    plugin.do_bringup_if_required(task("Task-4", bringup_override_kwargs=override))
    kw = fakes.of("BringUp")[0][1]
    assert kw["taskid"] == "Task-4" and kw["extra"] == 1
    assert kw["skip_teardown"] is False and kw["debug"] is False
    assert kw["bringup_clean_config"] == {"nested": 2, "image": "x.bin"}
    assert kw["clean_config"]["mine"] == 3 and "bringup" in kw["clean_config"]
    assert "mine" not in plugin.clean_config  # the plugin's own configuration is not changed


def test_debug_and_skip_teardown_reach_the_bringup(make_plugin, fakes, tmp_path):
    logical = tmp_path / "l.yaml"
    logical.write_text("x: 1\n")
    p = make_plugin("--skip-teardown", argv=["vornik", "-pdb"])
    p.logical_testbed_file, p.clean_files, p.clean_config = str(logical), None, {}
    p.do_bringup_if_required()
    kw = fakes.of("BringUp")[0][1]
    assert kw["debug"] is True and kw["skip_teardown"] is True


def test_enter_failure_leaves_a_context_to_exit(plugin, fakes):
    fakes.raise_on["enter"] = ConnectionError("no lab")
    with pytest.raises(ConnectionError):
        plugin.do_bringup_if_required()
    assert plugin.bringup is not None
    plugin.undo_bringup_if_required()
    assert fakes.of("exit") == [("exit", (None, None, None))]


def test_undo_without_bringup_does_nothing(plugin, fakes):
    plugin.undo_bringup_if_required()
    assert fakes.events == []


@pytest.mark.parametrize("output", [None, {}])
def test_no_just_in_time_configuration(plugin, fakes, caplog_purgo, output):
    fakes.output_clean_config = output
    config = plugin.clean_config
    plugin.do_bringup_if_required()
    assert plugin.clean_config is config
    assert not os.path.exists(os.path.join(plugin.runtime.directory, "testbed.jit_clean.yaml"))
    assert not any("Just-in-time" in m for m in messages(caplog_purgo))


def test_just_in_time_merge(plugin, fakes, tmp_path, caplog_purgo):
    a, b = tmp_path / "a.yaml", tmp_path / "b.yaml"
    a.write_text("cleaners: {C1: {devices: [R1]}}\ndevices: {R1: {images: [a.bin]}}\n")
    b.write_text("devices: {R2: {images: [b.bin]}}\n")
    plugin.clean_files = [str(a), str(b)]
    fakes.output_clean_config = {"devices": {"R1": {"images": ["jit.bin"]}, "R3": {"x": 1}}}
    fakes.configs = [{"reloaded": True}]
    plugin.do_bringup_if_required()
    merged = {"cleaners": {"C1": {"devices": ["R1"]}},
              "devices": {"R1": {"images": ["jit.bin"]}, "R2": {"images": ["b.bin"]},
                          "R3": {"x": 1}}}
    path = os.path.join(plugin.runtime.directory, "testbed.jit_clean.yaml")
    with open(path) as f:
        assert yaml.safe_load(f) == merged
    assert fakes.of("loader")[-1][1] == {"testbed": fakes.topology_testbed, "invoke_clean": False}
    assert fakes.of("load")[-1][1:] == ((merged,), {})
    assert plugin.clean_config == {"reloaded": True}
    assert messages(caplog_purgo, "INFO") == [
        "Just-in-time clean configuration detected.  Merging ..."]
    assert messages(caplog_purgo, "DEBUG")[-2:] == [banner("Merged Clean Information"),
                                                    "{'reloaded': True}\n"]
    assert sorted(os.listdir(plugin.runtime.directory)) == ["testbed.jit_clean.yaml"]


def test_just_in_time_with_a_broken_clean_file_fails(plugin, fakes, tmp_path):
    bad = tmp_path / "bad.yaml"
    bad.write_text("devices: [unclosed\n")
    plugin.clean_files = [str(bad)]
    fakes.output_clean_config = {"devices": {}}
    with pytest.raises(yaml.YAMLError):
        plugin.do_bringup_if_required()


def test_just_in_time_loader_failure_is_logged(plugin, fakes, caplog_purgo):
    fakes.output_clean_config = {"devices": {"R1": {}}}
    fakes.raise_on["load"] = ValueError("bad device R1")
    config = plugin.clean_config
    assert plugin.do_bringup_if_required() is None
    assert plugin.clean_config is config
    assert os.path.exists(os.path.join(plugin.runtime.directory, "testbed.jit_clean.yaml"))
    err = [r for r in caplog_purgo.records if r.levelno == logging.ERROR]
    assert [r.getMessage() for r in err] == [
        "Just-in-time clean configuration could not be merged : bad device R1."]
    assert isinstance(err[0].exc_info[1], ValueError)


def test_just_in_time_dump_failure_leaves_no_file(plugin, fakes, caplog_purgo, monkeypatch):
    fakes.output_clean_config = {"devices": {"R1": {}}}

    def broken_dump(data, stream):
        stream.write("devices:\n")
        raise yaml.representer.RepresenterError("cannot represent")

    monkeypatch.setattr(yaml, "dump", broken_dump)
    plugin.do_bringup_if_required()
    assert os.listdir(plugin.runtime.directory) == []  # neither the file nor a partial one
    assert messages(caplog_purgo, "ERROR") == [
        "Just-in-time clean configuration could not be merged : cannot represent."]


class Grapher:
    calls = []

    def __init__(self, testbed, **kw):
        Grapher.calls.append(("init", testbed, kw))

    def topo_grapher(self):
        Grapher.calls.append(("draw",))
        if getattr(Grapher, "fail", None):
            raise Grapher.fail


@pytest.fixture
def grapher(monkeypatch, purgo):
    Grapher.calls, Grapher.fail = [], None
    monkeypatch.setattr(purgo, "grapher_available", True)
    monkeypatch.setattr(purgo, "TopologyGrapher", Grapher, raising=False)
    return Grapher


def test_topology_graph(plugin, grapher):
    plugin.runtime.job.testbed = tb = make_testbed("R1")
    plugin.create_topology_graph("Task-2")
    plugin.create_topology_graph()
    kw = {"view_graph": False, "save_dir": plugin.runtime.directory, "clean_dot": True,
          "file_format": "pdf"}
    assert grapher.calls == [("init", tb, dict(task_id="Task-2", **kw)), ("draw",),
                             ("init", tb, dict(task_id="", **kw)), ("draw",)]


def test_topology_graph_without_grapher_or_testbed(plugin, grapher, purgo, monkeypatch,
                                                   caplog_purgo):
    plugin.create_topology_graph()  # no testbed
    monkeypatch.setattr(purgo, "grapher_available", False)
    plugin.runtime.job.testbed = make_testbed("R1")
    plugin.create_topology_graph()
    assert grapher.calls == [] and messages(caplog_purgo) == []


def test_topology_graph_failure_is_a_warning(plugin, grapher, caplog_purgo):
    plugin.runtime.job.testbed = make_testbed("R1", name="lab7")
    grapher.fail = RuntimeError("dot missing")
    plugin.create_topology_graph()
    where = os.path.join(plugin.runtime.directory, "lab7")
    assert messages(caplog_purgo, "WARNING") == [
        f"The grapher has failed, if any files named {where} were created, they are corrupted"]


def test_credentials_stay_out_of_the_bringup_line(plugin, fakes, caplog_purgo):
    plugin.runtime.args.clean_files = ["https://ci:s3cr3t@files.example/clean.yaml"]
    plugin.runtime.job.testbed_file = "https://tok3n@tb.example/bed.yaml"
    plugin.runtime.args.liveview_callback_token = "cb-T0KEN"
    plugin.do_bringup_if_required()
    line = messages(caplog_purgo, "DEBUG")[0]
    assert line.startswith("BringUp kwargs: ")
    for secret in ("s3cr3t", "tok3n", "cb-T0KEN"):
        assert secret not in line
    assert "https://*********@files.example/clean.yaml" in line
    assert "liveview_callback_token='*********'" in line
    # What BringUp gets is the real thing.
    handed = fakes.of("BringUp")[0][1]
    assert handed["testbed_file"] == "https://tok3n@tb.example/bed.yaml"
    assert handed["cli_args"].liveview_callback_token == "cb-T0KEN"


def test_topology_graph_failure_without_a_testbed_name_propagates(plugin, grapher):
    # the warning names the drawing after the testbed: without a name there is nothing to name
    plugin.runtime.job.testbed = types.SimpleNamespace(devices={})
    grapher.fail = RuntimeError("dot missing")
    with pytest.raises(AttributeError):
        plugin.create_topology_graph()
    assert grapher.calls[-1] == ("draw",)
