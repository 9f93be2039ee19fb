"""The clean run: reload against the actual testbed, enrichment, save, engine and device groups."""
import os
import types

import pytest
import yaml

from purgo_fakes import make_testbed, messages
from vornik.log.utils import banner

TEMPLATE_BANNER = banner("Bringup/Clean Information after applying clean templates")


@pytest.fixture
def ready(make_plugin, fakes, tmp_path):
    """make(*words) -> a plugin in the state clean preparation leaves it in."""
    def make(*words):
        clean = tmp_path / "clean.yaml"
        clean.write_text("cleaners: {}\n")
        p = make_plugin("--clean-file", str(clean), *words)
        p.runtime.job.testbed = make_testbed("R1", "R2", "R3")
        p.prepare_clean()
        fakes.events.clear()
        return p
    return make


def test_job_scope_clean(ready, fakes, context, caplog_purgo):
    plugin = ready("--invoke-clean")
    tb = plugin.runtime.testbed
    fakes.configs = [{"devices": {"R1": {"images": ["r1.bin"]}}, "cleaners": {"X": {}}}]
    definitions = list(plugin.clean_config["cleaners"].values())
    assert plugin.do_bringup_clean_logic(reporter=context) is None
    assert fakes.names() == ["update_cleandefs", "loader", "load", "save", "update_testbed",
                             "start", "add_extra", "from_cleandefs", "clean_testbed"]
    assert fakes.of("update_cleandefs")[0][1] is tb
    assert fakes.of("update_cleandefs")[0][2] == tuple(definitions)
    assert fakes.of("loader")[0][1] == {"testbed": tb,
                                        "logical_testbed_file": plugin.logical_testbed_file}
    assert fakes.of("load")[0][1:] == (tuple(plugin.clean_files), {
        "image_sets": plugin.image_sets, "clean_template_action": "override"})
    (_, saved, directory, name), = fakes.of("save")
    assert saved is plugin.clean_config and name == "testbed.clean.extended.yaml"
    assert fakes.of("update_testbed")[0][1:] == (tb, {"R1": plugin.clean_config["devices"]["R1"]})
    assert fakes.of("add_extra")[0][1] == {"clean_files": plugin.clean_files}
    defs, kw = fakes.of("from_cleandefs")[0][1:]
    assert defs == tuple(definitions) and all(d["renamed"] for d in defs)  # the rewritten ones
    assert kw == {"debug_": False, "reporter": context}
    assert plugin.engine.defs == defs
    assert fakes.of("clean_testbed")[0][1:] == (tb, {"task": None, "lcl_logger": _logger()})
    # enriched: the device entry got its recovery data
    assert plugin.clean_config["devices"]["R1"]["device_recovery"]["tftp_boot"]["image"] == [
        "r1.bin"]
    saved_file = os.path.join(plugin.runtime.directory, "testbed.clean.extended.yaml")
    with open(saved_file) as f:
        assert "device_recovery" in yaml.safe_load(f)["devices"]["R1"]
    info = messages(caplog_purgo, "INFO")
    assert info[-2] == TEMPLATE_BANNER and info[-1].endswith("\n")
    assert banner("Clean Information") in messages(caplog_purgo, "DEBUG")


def _logger():
    from purgo_fakes import purgo_module
    return purgo_module.logger


def test_without_invoke_clean(ready, fakes, context, caplog_purgo):
    plugin = ready()
    plugin.do_bringup_clean_logic(reporter=context)
    assert fakes.names() == ["update_cleandefs", "loader", "load", "save", "update_testbed"]
    assert "Skipping clean since the -invoke_clean parameter was not specified." in messages(
        caplog_purgo, "DEBUG")
    assert not hasattr(plugin, "engine") and context.started is False


@pytest.mark.parametrize("action,logged", [("ignore", False), ("merge", True),
                                           ("override", True)])
def test_template_banner(ready, fakes, context, caplog_purgo, action, logged):
    plugin = ready("--clean-template-action", action)
    plugin.do_bringup_clean_logic(reporter=context)
    assert (TEMPLATE_BANNER in messages(caplog_purgo, "INFO")) is logged
    assert fakes.of("load")[0][2]["clean_template_action"] == action


def test_no_clean_files_no_extra(ready, fakes, context):
    plugin = ready("--invoke-clean")
    plugin.clean_files = []
    plugin.do_bringup_clean_logic(reporter=context)
    assert "add_extra" not in fakes.names() and "clean_testbed" in fakes.names()
    assert fakes.of("load")[0][1] == ()


@pytest.mark.parametrize("groups,expected", [
    ([["R1", "R2"], ["R3"]], [["R1", "R2"], ["R3"]]),
    ([["R1", "R9"], ["R3"]], [["R1"], ["R3"]]),
    ([["R8", "R9"], ("R2",)], [[], ["R2"]]),
])
def test_device_groups(ready, fakes, context, groups, expected):
    plugin = ready("--invoke-clean", "--clean-devices", "[[R1,", "R2],", "R3]")
    fakes.groups = groups
    plugin.do_bringup_clean_logic(task=None, reporter=context)
    assert fakes.of("validate")[0][1] == "[[R1, R2], R3]"
    (_, kw), = fakes.of("clean")
    devices = plugin.runtime.testbed.devices
    assert kw["devices"] == [[devices[n] for n in g] for g in expected]
    assert kw["task"] is None and kw["lcl_logger"] is _logger()
    assert "clean_testbed" not in fakes.names()


def test_device_groups_refused(ready, fakes, context, caplog_purgo):
    plugin = ready("--invoke-clean", "--clean-devices", "junk")
    fakes.groups = None
    plugin.do_bringup_clean_logic(reporter=context)
    assert "clean" not in fakes.names() and "clean_testbed" not in fakes.names()


def test_no_testbed(ready, fakes, context, caplog_purgo):
    plugin = ready("--invoke-clean")
    plugin.runtime.job.testbed = None
    plugin.do_bringup_clean_logic(reporter=context)
    assert "Skipping clean since no testbed was found." in messages(caplog_purgo, "DEBUG")
    assert "clean_testbed" not in fakes.names()


SKIP = "Skipping clean since no cleaners have been defined in the clean_file."


@pytest.mark.parametrize("setup,traceback", [
    (lambda p, f: setattr(p, "clean_config", {"devices": {}}), False),          # no cleaners
    (lambda p, f: setattr(p, "clean_config", None), False),                     # no configuration
    (lambda p, f: f.configs.append({"cleaners": {}}), True),                    # reload, no devices
    (lambda p, f: f.configs.append({"cleaners": {}, "devices": None}), True),   # not a mapping
    (lambda p, f: f.raise_on.update(clean_testbed=KeyError("R1")), True),       # the engine's
    (lambda p, f: f.raise_on.update(update_testbed=AttributeError("x")), True),
])
def test_key_type_attribute_errors_skip_the_clean(ready, fakes, context, caplog_purgo, setup,
                                                  traceback):
    plugin = ready("--invoke-clean", "--logical-testbed-file", __file__)
    plugin.bringup = "kept"  # noqa: a topology brought up stays up
    setup(plugin, fakes)
    plugin.undo_bringup_if_required = lambda: fakes.events.append(("undo",))
    fakes.logical_routers = False
    assert plugin.do_bringup_clean_logic(reporter=context) is None
    assert messages(caplog_purgo, "DEBUG")[-1] == SKIP
    exc_info = caplog_purgo.records[-1].exc_info
    if traceback:  # an error after the cleaners were found is not hidden
        assert isinstance(exc_info[1], (KeyError, TypeError, AttributeError))
    else:
        assert exc_info is None
    assert "undo" not in fakes.names()


@pytest.mark.parametrize("where", ["clean_testbed", "save", "BringUp", "enter", "load"])
def test_other_errors_tear_down_and_leave(ready, fakes, context, where):
    plugin = ready("--invoke-clean", "--logical-testbed-file", __file__)
    plugin.logical_testbed_file = __file__
    fakes.topology_testbed = make_testbed("R1")
    fakes.raise_on[where] = RuntimeError(where)
    with pytest.raises(RuntimeError) as info:
        plugin.do_bringup_clean_logic(reporter=context)
    assert str(info.value) == where and info.value is fakes.raise_on[where]  # the same error
    exits = fakes.of("exit")
    assert exits == ([] if where == "BringUp" else [("exit", (None, None, None))])


def test_bringup_key_error_tears_down_too(ready, fakes, context):
    plugin = ready("--invoke-clean")
    plugin.logical_testbed_file = __file__
    fakes.raise_on["enter"] = KeyError("worker")
    with pytest.raises(KeyError):
        plugin.do_bringup_clean_logic(reporter=context)
    assert len(fakes.of("exit")) == 1


def test_teardown_error_wins(ready, fakes, context):
    plugin = ready()
    plugin.logical_testbed_file = __file__
    fakes.raise_on.update(enter=RuntimeError("up"), exit=OSError("down"))
    with pytest.raises(OSError):
        plugin.do_bringup_clean_logic(reporter=context)


def test_interrupt_passes_without_teardown(ready, fakes, context):
    plugin = ready("--invoke-clean")
    plugin.logical_testbed_file = __file__
    fakes.topology_testbed = make_testbed("R1")
    fakes.raise_on["clean_testbed"] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        plugin.do_bringup_clean_logic(reporter=context)
    assert fakes.of("exit") == []


def test_after_a_bringup_the_actual_testbed_is_used(ready, fakes, context):
    plugin = ready("--invoke-clean")
    plugin.logical_testbed_file = __file__
    fakes.topology_testbed = actual = make_testbed("ACT1")
    task = types.SimpleNamespace(taskid="Task-1", kwargs={})
    plugin.do_bringup_clean_logic(task=task, reporter=context)
    assert fakes.of("update_cleandefs")[0][1] is actual
    assert fakes.of("loader")[-1][1]["testbed"] is actual
    assert fakes.of("clean_testbed")[0][1:] == (actual, {"task": task, "lcl_logger": _logger()})
    assert fakes.of("BringUp")[0][1]["taskid"] == "Task-1"


def test_credentials_in_web_addresses_stay_out_of_the_record(ready, fakes, context):
    plugin = ready("--invoke-clean")
    plugin.clean_files = ["https://ci:s3cr3t@files.example/clean.yaml",
                          "http://tok3n@files.example/b.yaml", "https://files.example/c@d.yaml",
                          "local.yaml"]
    plugin.do_bringup_clean_logic(reporter=context)
    assert fakes.of("add_extra")[0][1] == {"clean_files": [
        "https://*********@files.example/clean.yaml", "http://*********@files.example/b.yaml",
        "https://files.example/c@d.yaml", "local.yaml"]}
    assert fakes.of("load")[0][1][0] == "https://ci:s3cr3t@files.example/clean.yaml"


@pytest.mark.parametrize("groups,expected", [(None, None), ([], []), ([[]], [[]])])
def test_device_groups_without_names_touch_neither_engine_nor_devices(make_plugin, fakes, groups,
                                                                      expected):
    plugin = make_plugin()
    plugin.runtime.job.testbed = types.SimpleNamespace(name="bare", servers={})  # no `devices`
    plugin.clean_config, plugin.clean_devices = {}, ["junk"]
    fakes.groups = groups
    if groups is not None:  # refused groups need no engine at all
        plugin.engine = types.SimpleNamespace(clean=lambda **kw: fakes.events.append(("clean", kw)))
    assert plugin.do_clean() is None
    assert [e[1]["devices"] for e in fakes.of("clean")] == ([] if expected is None else [expected])


@pytest.mark.parametrize("error,skipped", [(KeyError("R1"), True), (RuntimeError("lost"), False)])
def test_group_clean_errors_after_a_bringup(ready, fakes, context, caplog_purgo, error, skipped):
    plugin = ready("--invoke-clean", "--clean-devices", "R1")
    plugin.logical_testbed_file = __file__
    fakes.topology_testbed = make_testbed("R1")
    fakes.groups = [["R1"]]
    fakes.raise_on["clean"] = error
    if skipped:
        plugin.do_bringup_clean_logic(reporter=context)
        assert messages(caplog_purgo, "DEBUG")[-1] == SKIP
        assert fakes.of("exit") == []
    else:
        with pytest.raises(RuntimeError):
            plugin.do_bringup_clean_logic(reporter=context)
        assert fakes.names()[-2:] == ["clean", "exit"]


def test_task_without_clean_files_reloads_the_run_arguments_files(make_plugin, fakes, context,
                                                                   tmp_path):
    clean = tmp_path / "job_clean.yaml"
    clean.write_text("cleaners: {}\n")
    plugin = make_plugin("--clean-scope", "task", "--clean-file", str(clean), "--invoke-clean")
    plugin.runtime.job.testbed = tb = make_testbed("R1")
    task = types.SimpleNamespace(taskid="Task-7", kwargs={})
    plugin.pre_task(task, context)
    prepared, reloaded = fakes.of("load")
    assert prepared[1] == reloaded[1] == (str(clean),)
    assert fakes.of("loader")[-1][1] == {"testbed": tb, "logical_testbed_file": None}
    assert fakes.of("save")[-1][3] == "testbed_Task-7.clean.extended.yaml"
    assert fakes.of("add_extra")[0][1] == {"clean_files": [str(clean)]}
    assert fakes.of("clean_testbed")[0][2]["task"] is task


def test_a_password_holding_an_at_sign_is_masked_whole(ready, fakes, context):
    # the address's user part ends at its last "@" before the host
    plugin = ready("--invoke-clean")
    plugin.clean_files = ["https://ci:p@ss@files.example/a@b.yaml"]
    plugin.do_bringup_clean_logic(reporter=context)
    assert fakes.of("add_extra")[0][1] == {"clean_files": [
        "https://*********@files.example/a@b.yaml"]}
