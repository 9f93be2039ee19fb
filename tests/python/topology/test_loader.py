"""The topology loader: testbed files, web addresses, mappings and loader sources."""
import http.server
import ipaddress
import os
import sys
import textwrap
import threading

import pytest
import yaml

from vornik.topology import loader

TESTBED = textwrap.dedent("""\
    testbed:
      name: lab
    devices:
      r1:
        os: iosxe
        type: router
        platform: cat9k
        groups: [core]
        management:
          address:
            ipv4: 192.0.2.1/24
            ipv6: [2001:db8::1/64]
          gateway: {ipv4: 192.0.2.254}
        clean:
          images:
            - {attributes: {default_image_branch: main}}
      r2:
    servers:
      tftp: {address: 192.0.2.10}
    """)


def write(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    return str(path)


def test_file_gives_testbed_with_devices_servers_and_raw_config(tmp_path):
    tb = loader.load(write(tmp_path, "lab.yaml", TESTBED))
    assert tb.name == "lab"
    assert list(tb.devices) == ["r1", "r2"]
    assert tb.servers == {"tftp": {"address": "192.0.2.10"}}
    assert tb.raw_config == yaml.safe_load(TESTBED)
    r1, r2 = tb.devices["r1"], tb.devices["r2"]
    assert (r1.name, r1.os, r1.type, r1.platform, r1.groups) == ("r1", "iosxe", "router", "cat9k", ["core"])
    assert r1.testbed is tb and r1.alias == "r1"
    assert r1.clean == {"images": [{"attributes": {"default_image_branch": "main"}}]}
    assert r2.clean == {} and r2.os is None
    assert not hasattr(r2, "management")
    addr = r1.management["address"]
    assert addr["ipv4"] == ipaddress.ip_interface("192.0.2.1/24")
    assert str(addr["ipv4"].ip) == "192.0.2.1" and str(addr["ipv4"].netmask) == "255.255.255.0"
    assert addr["ipv6"] == [ipaddress.ip_interface("2001:db8::1/64")]
    assert str(r1.management["gateway"]["ipv4"]) == "192.0.2.254"
    assert tb  # a testbed is true in a truth test


def test_name_defaults_to_file_stem(tmp_path):
    tb = loader.load(write(tmp_path, "bench7.yaml", "devices: {a: {}}\n"))
    assert tb.name == "bench7" and list(tb.devices) == ["a"]


@pytest.mark.parametrize("text, message", [
    ("- a\n- b\n", "must hold a mapping"),
    ("devices: [r1]\n", "'devices' must be a mapping"),
    ("devices: {r1: text}\n", "device r1 must be a mapping"),
    ("servers: {tftp: 3}\n", "server tftp must be a mapping"),
    ("devices: {r1: {management: {address: {ipv4: nonsense}}}}\n", "is not an interface address"),
    ("devices: {r1: {management: {gateway: {ipv5: 1.2.3.4}}}}\n", "unknown family 'ipv5'"),
    ("devices: {r1: {groups: core}}\n", "'groups' must be a list"),
])
def test_bad_testbed_files_are_refused_by_name(tmp_path, text, message):
    with pytest.raises(ValueError, match=message):
        loader.load(write(tmp_path, "bad.yaml", text))


def test_unsafe_yaml_is_not_executed(tmp_path):
    path = write(tmp_path, "evil.yaml", "devices: !!python/object/apply:os.system ['true']\n")
    with pytest.raises(yaml.YAMLError):
        loader.load(path)


def test_missing_file_raises(tmp_path):
    with pytest.raises(FileNotFoundError):
        loader.load(str(tmp_path / "absent.yaml"))


@pytest.fixture
def web(tmp_path):
    """A loopback web server serving tmp_path."""
    handler = lambda *a, **k: http.server.SimpleHTTPRequestHandler(*a, directory=str(tmp_path), **k)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.RequestHandlerClass.log_message = lambda *a: None
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield "http://127.0.0.1:%d" % server.server_address[1]
    server.shutdown()
    server.server_close()


def test_web_address_is_fetched(tmp_path, web):
    write(tmp_path, "remote.yaml", TESTBED)
    tb = loader.load(web + "/remote.yaml")
    assert tb.name == "lab" and list(tb.devices) == ["r1", "r2"]
    assert tb.raw_config == yaml.safe_load(TESTBED)


def test_web_address_error_raises(web):
    with pytest.raises(Exception):
        loader.load(web + "/absent.yaml")


def test_mapping_is_loaded():
    tb = loader.load({"testbed": {"name": "m"}, "devices": {"x": {"alias": "lx"}}})
    assert tb.name == "m" and tb.devices["x"].alias == "lx"


def test_loader_source_calls_the_named_function(tmp_path, monkeypatch):
    (tmp_path / "tb_source_mod.py").write_text(textwrap.dedent("""\
        def make(name, count="1"):
            return {"testbed": {"name": name},
                    "devices": {"d%d" % i: {} for i in range(int(count))}}
        """))
    monkeypatch.syspath_prepend(str(tmp_path))
    tb = loader.load(source="tb_source_mod:make 'my lab' 2")
    assert tb.name == "my lab" and list(tb.devices) == ["d0", "d1"]
    sys.modules.pop("tb_source_mod", None)


@pytest.mark.parametrize("kwargs, error", [
    ({"source": "no_colon"}, ValueError),
    ({"source": ""}, ValueError),
    ({}, TypeError),
    ({"testbed": "x.yaml", "source": "m:f"}, TypeError),
])
def test_bad_loader_calls(kwargs, error):
    with pytest.raises(error):
        loader.load(**kwargs)


@pytest.mark.parametrize("branch, target, regex, expected", [
    ("main", "", "", "main-x86-2.bin"),
    ("main", "arm", "", "main-arm-1.bin"),
    ("", "", r"^dev-.*\.bin$", "dev-x86-1.bin"),
    ("", "", "", "main-x86-2.bin"),
])
def test_lookup_default_image(tmp_path, branch, target, regex, expected):
    images = tmp_path / "images"
    images.mkdir()
    for name in ("dev-x86-1.bin", "main-arm-1.bin", "main-x86-1.bin", "main-x86-2.bin"):
        (images / name).write_text("")
    (images / "main-x99-dir").mkdir()
    tb = loader.load({"devices": {"r1": {}},
                      "servers": {"images": {"directory": str(images)}}})
    found = tb.devices["r1"].api.lookup_default_image(branch=branch, target=target, regex=regex)
    assert found == os.path.join(str(images), expected)


def test_lookup_default_image_without_match_or_directory(tmp_path):
    tb = loader.load({"devices": {"r1": {}}, "servers": {"images": {"directory": str(tmp_path)}}})
    with pytest.raises(LookupError, match="no default image"):
        tb.devices["r1"].api.lookup_default_image(branch="x", target="", regex="")
    tb = loader.load({"devices": {"r1": {}}})
    with pytest.raises(ValueError, match="image directory"):
        tb.devices["r1"].api.lookup_default_image(branch="", target="", regex="")
