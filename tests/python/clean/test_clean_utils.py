"""The clean helpers."""
import os

import pytest
import yaml

from vornik.clean import utils
from vornik.topology import loader as topology


def test_logical_routers(tmp_path):
    logical = tmp_path / "logical.yaml"
    logical.write_text("devices: {lr1: {logical: true}, r2: {}}\n")
    plain = tmp_path / "plain.yaml"
    plain.write_text("devices: {r1: {}, r2: {logical: false}}\n")
    empty = tmp_path / "empty.yaml"
    empty.write_text("")
    assert utils.testbed_config_contains_logical_routers(str(logical)) is True
    assert utils.testbed_config_contains_logical_routers(str(plain)) is False
    assert utils.testbed_config_contains_logical_routers(str(empty)) is False
    with pytest.raises(FileNotFoundError):
        utils.testbed_config_contains_logical_routers(str(tmp_path / "absent.yaml"))


def test_cleandefs_rewritten_in_place():
    tb = topology.load({"devices": {"lr1-job": {"alias": "lr1"}, "r2": {}}})
    first = {"devices": ["lr1", "r2", "other"]}
    names = first["devices"]
    second = {"steps": ["x"]}
    assert utils.update_cleandefs_with_actual_device_names(tb, first, second) is None
    assert first["devices"] is names and names == ["lr1-job", "r2", "other"]
    assert second == {"steps": ["x"]}
    with pytest.raises(TypeError):
        utils.update_cleandefs_with_actual_device_names(tb, "text")


@pytest.mark.parametrize("text, groups", [
    ("[[dev1, dev2], dev3]", [["dev1", "dev2"], ["dev3"]]),
    ("[['R1', 'R2'], 'R3']", [["R1", "R2"], ["R3"]]),
    ("r1 r2", [["r1", "r2"]]),
    ("r1", [["r1"]]),
    ("", None),
    ("   ", None),
    ("[]", None),
    ("[[no, 1e3], 'on']", [["no", "1e3"], ["on"]]),  # names stay texts
])
def test_validate_clean_devices(text, groups):
    assert utils.validate_clean_devices(text) == groups


@pytest.mark.parametrize("text", ["[[dev1, dev2]", "[[a, [b]]]", "[{a: 1}]"])
def test_validate_clean_devices_refuses_bad_syntax(text):
    with pytest.raises(ValueError, match="clean devices"):
        utils.validate_clean_devices(text)


def test_get_image_sets():
    class Args:
        device_image = [["r1:/a.bin", "r2:/b.bin"], ["r3:/c.bin"]]
        os_image = None
        image_set = [['{"r1": ["/x.bin"]}']]
    sets = utils.get_image_sets(Args())
    assert sets == {"device": ["r1:/a.bin", "r2:/b.bin", "r3:/c.bin"], "os": [], "group": [],
                    "platform": [], "json": [{"r1": ["/x.bin"]}]}
    Args.image_set = [["not json"]]
    with pytest.raises(ValueError, match="clean image JSON"):
        utils.get_image_sets(Args())


def test_save_clean_config_to_file(tmp_path):
    (tmp_path / "c.yaml").write_text("old")
    config = {"devices": {"r1": {"images": ["/a.bin"]}}, "cleaners": {}}
    utils.save_clean_config_to_file(config, str(tmp_path), file_name="c.yaml")
    assert yaml.safe_load((tmp_path / "c.yaml").read_text()) == config


@pytest.mark.parametrize("name", ["../x.yaml", "sub/x.yaml", "", ".."])
def test_save_clean_config_to_file_keeps_to_the_directory(tmp_path, name):
    with pytest.raises(ValueError, match="bare file name"):
        utils.save_clean_config_to_file({}, str(tmp_path), file_name=name)
    assert os.listdir(tmp_path) == []
