"""The dynamic topology bring-up."""
import logging

import pytest
import yaml

from vornik.bringup import BringUp
from vornik.topology import loader

LOGICAL = """\
testbed: {name: logical}
devices:
  lr1: {logical: true, os: iosxe}
  r2: {os: nxos}
servers:
  tftp: {address: 192.0.2.10}
"""


@pytest.fixture
def logical(tmp_path):
    path = tmp_path / "logical.yaml"
    path.write_text(LOGICAL)
    return str(path)


def keywords(tmp_path, logical, **more):
    kw = dict(taskid=None, skip_teardown=False, jobrig=True, bringup_clean_config={},
              clean_config=None, testbed_file=None, logical_testbed_file=logical,
              dossier_dir=str(tmp_path), debug=False, cli_args=None)
    kw.update(more)
    return kw


def test_enter_writes_topology_with_actual_names(tmp_path, logical, caplog):
    ctx = BringUp(**keywords(tmp_path, logical, extra_key=1))
    assert ctx.kwargs["extra_key"] == 1
    with caplog.at_level(logging.INFO, logger="vornik.bringup"):
        ctx.__enter__()
    assert ctx.topology_config == str(tmp_path / "testbed.dynamic.yaml")
    assert not ctx.output_clean_config
    tb = loader.load(ctx.topology_config)
    assert tb.name == "logical-job"
    assert list(tb.devices) == ["lr1-job", "r2"]
    assert tb.devices["lr1-job"].alias == "lr1" and tb.devices["lr1-job"].os == "iosxe"
    assert tb.servers["tftp"]["address"] == "192.0.2.10"
    assert ctx.devices == {"lr1": "lr1-job"}
    assert "is up" in caplog.text
    with caplog.at_level(logging.INFO, logger="vornik.bringup"):
        ctx.__exit__(None, None, None)
    assert ctx.up is False and "torn down" in caplog.text


def test_task_scope_names_and_jit_clean(tmp_path, logical):
    settings = {"jit_clean": {"devices": {"lr1": {"images": ["/jit.bin"]}}, "cleaners": {}}}
    ctx = BringUp(**keywords(tmp_path, logical, taskid="Task-1", bringup_clean_config=settings))
    ctx.__enter__()
    assert ctx.topology_config == str(tmp_path / "testbed_Task-1.dynamic.yaml")
    assert list(loader.load(ctx.topology_config).devices) == ["lr1-Task-1", "r2"]
    assert ctx.output_clean_config == {"devices": {"lr1-Task-1": {"images": ["/jit.bin"]}},
                                       "cleaners": {}}
    assert settings["jit_clean"]["devices"] == {"lr1": {"images": ["/jit.bin"]}}


@pytest.mark.parametrize("how", ["keyword", "call"])
def test_skip_teardown_leaves_topology_up(tmp_path, logical, caplog, how):
    ctx = BringUp(**keywords(tmp_path, logical, skip_teardown=(how == "keyword")))
    if how == "call":
        ctx.set_skip_teardown()
    ctx.__enter__()
    with caplog.at_level(logging.INFO, logger="vornik.bringup"):
        ctx.__exit__(None, None, None)
    assert ctx.up is True and "teardown skipped" in caplog.text


def test_exit_without_enter_and_bad_input(tmp_path, logical):
    BringUp(**keywords(tmp_path, logical)).__exit__(None, None, None)  # nothing up: no error
    with pytest.raises(ValueError, match="logical_testbed_file"):
        BringUp(**keywords(tmp_path, None))
    bad = tmp_path / "bad.yaml"
    bad.write_text("devices: !!python/object/apply:os.system ['true']\n")
    with pytest.raises(yaml.YAMLError):
        BringUp(**keywords(tmp_path, str(bad))).__enter__()


def test_actual_name_taken_by_another_device(tmp_path):
    path = tmp_path / "clash.yaml"
    path.write_text("devices:\n  lr1-job: {}\n  lr1: {logical: true}\n")
    with pytest.raises(ValueError, match="lr1-job would be there twice"):
        BringUp(**keywords(tmp_path, str(path))).__enter__()
