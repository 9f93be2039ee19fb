"""The clean file loader: merging, device names of the testbed, templates and image options."""
import textwrap

import pytest
import yaml

from vornik.clean.loader import PurgoFileLoader
from vornik.clean.utils import get_image_sets
from vornik.topology import loader as topology

CLEAN = textwrap.dedent("""\
    cleaners:
      PurgoClean: {devices: [r1, lr], steps: [connect, reload]}
    devices:
      r1: {images: [/img/r1.bin]}
      lr: {template: small}
    templates:
      small: {images: [/img/small.bin], timeout: 10}
    bringup:
      Worker: {size: 2}
    clean_devices: [[r1], lr]
    """)


@pytest.fixture
def testbed():
    return topology.load({"devices": {
        "r1": {"os": "iosxe", "platform": "cat9k", "groups": ["core"]},
        "lr-job": {"alias": "lr", "os": "nxos", "groups": ["core"]},
    }})


def write(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    return str(path)


def test_files_merge_in_order_and_keys_pass_through(tmp_path):
    a = write(tmp_path, "a.yaml", CLEAN)
    b = write(tmp_path, "b.yaml", "devices: {r1: {images: [/img/new.bin]}, r3: {}}\nextra: 1\n")
    config = PurgoFileLoader(testbed=None, logical_testbed_file=None, invoke_clean=True).load(
        a, b, image_sets=None, clean_separator=":")
    assert config["devices"]["r1"] == {"images": ["/img/new.bin"]}
    assert config["devices"]["r3"] == {}
    assert config["devices"]["lr"] == {"template": "small"}  # no action: templates untouched
    assert config["bringup"] == {"Worker": {"size": 2}}
    assert config["clean_devices"] == [["r1"], "lr"]
    assert config["extra"] == 1


def test_no_files_give_an_empty_configuration():
    assert PurgoFileLoader().load(image_sets={}, clean_separator=":") == {}


def test_a_mapping_is_loaded_as_a_copy():
    given = {"cleaners": {"C": {"devices": ["r1"]}}, "devices": {"r1": None}}
    config = PurgoFileLoader(testbed=None, invoke_clean=True).load(given)
    assert config == {"cleaners": {"C": {"devices": ["r1"]}}, "devices": {"r1": {}}}
    config["cleaners"]["C"]["devices"].append("x")
    assert given["cleaners"]["C"]["devices"] == ["r1"]


def test_device_entries_take_the_testbed_names(tmp_path, testbed):
    config = PurgoFileLoader(testbed=testbed, logical_testbed_file="l.yaml").load(
        write(tmp_path, "c.yaml", CLEAN), image_sets=None, clean_template_action="ignore")
    assert list(config["devices"]) == ["r1", "lr-job"]
    assert config["devices"]["lr-job"] == {}
    assert "templates" not in config


@pytest.mark.parametrize("action, expected", [
    ("merge", {"images": ["/img/mine.bin"], "timeout": 10}),
    ("override", {"images": ["/img/small.bin"], "timeout": 10}),
    ("ignore", {"images": ["/img/mine.bin"]}),
])
def test_template_actions(tmp_path, action, expected):
    path = write(tmp_path, "c.yaml", CLEAN.replace("lr: {template: small}",
                                                   "lr: {template: small, images: [/img/mine.bin]}"))
    config = PurgoFileLoader().load(path, clean_template_action=action)
    assert config["devices"]["lr"] == expected


@pytest.mark.parametrize("text, message", [
    ("devices: {r1: {template: nope}}\n", "names template 'nope'"),
    ("cleaners: [a]\n", "'cleaners' must be a mapping"),
    ("devices: {r1: 5}\n", "devices r1 must be a mapping"),
    ("- 1\n", "must hold a mapping"),
])
def test_bad_clean_files_are_refused_by_name(tmp_path, text, message):
    with pytest.raises(ValueError, match=message):
        PurgoFileLoader().load(write(tmp_path, "c.yaml", text), clean_template_action="merge")


def test_bad_template_action(tmp_path):
    with pytest.raises(ValueError, match="merge, override or ignore"):
        PurgoFileLoader().load({"devices": {}}, clean_template_action="replace")


def test_unsafe_yaml_is_refused(tmp_path):
    path = write(tmp_path, "c.yaml", "cleaners: !!python/object/apply:os.system ['true']\n")
    with pytest.raises(yaml.YAMLError):
        PurgoFileLoader().load(path)


class Args:
    def __init__(self, **kw):
        for dest in ("device_image", "os_image", "group_image", "platform_image", "image_set"):
            setattr(self, dest, kw.get(dest))


def test_image_options_narrower_wins(testbed):
    sets = get_image_sets(Args(
        os_image=[["nxos:/img/os.bin"]],
        group_image=[["core:/img/g1.bin", "core:/img/g2.bin"]],
        image_set=['{"lr": "/img/json.bin"}'],
        device_image=[["r1:/img/dev.bin"]],
        platform_image=[["cat9k:/img/p.bin"]]))
    config = PurgoFileLoader(testbed=testbed).load({"devices": {"r1": {"x": 1}}},
                                                   image_sets=sets, clean_separator=":")
    assert config["devices"]["r1"] == {"x": 1, "images": ["/img/dev.bin"]}
    assert config["devices"]["lr-job"] == {"images": ["/img/json.bin"]}


def test_image_separator_and_bad_image_text(testbed):
    sets = get_image_sets(Args(device_image=[["r1=/a:b.bin"]]))
    config = PurgoFileLoader(testbed=testbed).load(image_sets=sets, clean_separator="=")
    assert config["devices"]["r1"]["images"] == ["/a:b.bin"]
    sets = get_image_sets(Args(device_image=[["r1/a.bin"]]))
    with pytest.raises(ValueError, match="not in the form name:image"):
        PurgoFileLoader(testbed=testbed).load(image_sets=sets, clean_separator=":")
