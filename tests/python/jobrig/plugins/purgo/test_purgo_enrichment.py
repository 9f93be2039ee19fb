"""Clean data enrichment: default images from the testbed devices and TFTP recovery data."""
import ipaddress
import types

import pytest

from purgo_fakes import Device


def iface(text):
    i = ipaddress.ip_interface(text)
    return types.SimpleNamespace(ip=i.ip, netmask=i.netmask)


@pytest.fixture
def plugin(make_plugin):
    p = make_plugin()
    p.runtime.job.testbed = types.SimpleNamespace(name="tb", devices={}, servers={})
    return p


def add(plugin, device):
    plugin.runtime.testbed.devices[device.name] = device
    return device


def tftp(config, name="R1"):
    return config["devices"][name]["device_recovery"]["tftp_boot"]


@pytest.mark.parametrize("testbed", [None, types.SimpleNamespace(name="bare", servers={})])
def test_no_testbed_devices(plugin, testbed):
    plugin.runtime.job.testbed = testbed
    config = {"devices": {"R1": {}}}
    assert plugin._update_clean_data(clean_config=config) is config
    assert config == {"devices": {"R1": {}}}


@pytest.mark.parametrize("config", [{}, {"devices": {}}])
def test_lookups_happen_without_device_entries(plugin, config):
    dev = add(plugin, Device("R1", images=[{"attributes": {"default_image_branch": "main"}}]))
    plugin._update_clean_data(clean_config=config)
    assert dev.lookups == [("main", "", "")]
    assert config in ({}, {"devices": {}})


def test_default_images_and_recovery(plugin):
    dev = add(plugin, Device("R1", images=[
        {"attributes": {"default_image_branch": "rel7"}}, "/plain/path.bin",
        {"attributes": {}}, {"no": "attributes"},
        {"attributes": {"default_image_branch": "b", "default_image_build_target": "t",
                        "default_image_pattern": "p.*"}}],
        management={"address": {"ipv4": [iface("10.0.0.5/24"), iface("10.0.1.5/16")],
                                "ipv6": iface("2001:db8::5/64")},
                    "gateway": {"ipv4": ipaddress.ip_address("10.0.0.1")}}))
    plugin.runtime.testbed.servers["tftp"] = {"address": "10.9.9.9"}
    config = {"devices": {"R1": {"images": None}, "GHOST": {"images": None}}}
    plugin._update_clean_data(clean_config=config)
    assert dev.lookups == [("rel7", "", ""), ("b", "t", "p.*")]
    entry = config["devices"]["R1"]
    assert entry["images"] == ["/images/R1/rel7.bin", "/images/R1/b.bin"]
    boot = tftp(config)
    assert list(boot) == ["image", "ip_address", "gateway", "subnet_mask", "tftp_server"]
    assert boot["image"] is entry["images"]
    assert boot == {"image": entry["images"], "ip_address": ["10.0.0.5"], "gateway": "10.0.0.1",
                    "subnet_mask": "255.255.255.0", "tftp_server": "10.9.9.9"}
    assert config["devices"]["GHOST"] == {"images": None}  # no testbed device of that name


def test_own_images_are_kept(plugin):
    add(plugin, Device("R1", images=[{"attributes": {"default_image_branch": "x"}}]))
    own = ["/mine.bin"]
    config = {"devices": {"R1": {"images": own}}}
    plugin._update_clean_data(clean_config=config)
    assert config["devices"]["R1"]["images"] is own and tftp(config)["image"] is own


def test_device_without_images_or_management(plugin):
    add(plugin, Device("R1"))
    config = {"devices": {"R1": {}}}
    plugin._update_clean_data(clean_config=config)
    assert config["devices"]["R1"]["images"] == []
    assert tftp(config) == {"image": [], "ip_address": [], "gateway": "", "subnet_mask": "",
                            "tftp_server": ""}


@pytest.mark.parametrize("management,ip,mask,gateway", [
    ({"address": {"ipv6": [iface("2001:db8::7/64")]}}, ["2001:db8::7"], "ffff:ffff:ffff:ffff::",
     ""),
    ({"address": {"ipv4": iface("192.0.2.1/30")}}, ["192.0.2.1"], "255.255.255.252", ""),
    ({"address": {"ipv4": []}, "gateway": {"ipv6": ["fe80::1"]}}, [], "", "fe80::1"),
    ({"address": None, "gateway": None}, [], "", ""),
    ({}, [], "", ""),
])
def test_management_forms(plugin, management, ip, mask, gateway):
    add(plugin, Device("R1", management=management))
    config = {"devices": {"R1": {"images": ["a"]}}}
    plugin._update_clean_data(clean_config=config)
    boot = tftp(config)
    assert (boot["ip_address"], boot["subnet_mask"], boot["gateway"]) == (ip, mask, gateway)


def test_existing_recovery_data(plugin):
    add(plugin, Device("R1"))
    plugin.runtime.testbed.servers["tftp"] = {"name": "no address"}
    config = {"devices": {"R1": {"images": ["a"], "device_recovery": {
        "console_activity_pattern": "x", "tftp_boot": {
            "image": ["old"], "ip_address": ["1.1.1.1"], "gateway": "g", "subnet_mask": "m",
            "tftp_server": "s", "recovery_password": "keep"}}}}}
    plugin._update_clean_data(clean_config=config)
    recovery = config["devices"]["R1"]["device_recovery"]
    assert recovery["console_activity_pattern"] == "x"
    assert recovery["tftp_boot"] == {"image": ["a"], "ip_address": [], "gateway": "",
                                     "subnet_mask": "", "tftp_server": "",
                                     "recovery_password": "keep"}


def test_recovery_info_directly(plugin):
    dev = Device("R1", management={"address": {"ipv4": iface("10.1.1.1/8")}})
    data = {}
    assert plugin._update_device_recovery_info(dev, data) is None
    assert tftp({"devices": {"R1": data}}) == {"image": [], "ip_address": ["10.1.1.1"],
                                              "gateway": "", "subnet_mask": "255.0.0.0",
                                              "tftp_server": ""}


def test_a_failing_lookup_stops_at_that_device(plugin):
    def boom(**kw):
        raise LookupError("no build")

    add(plugin, Device("R1"))
    add(plugin, Device("R2", images=[{"attributes": {"default_image_branch": "x"}}], lookup=boom))
    add(plugin, Device("R3"))
    config = {"devices": {"R1": {}, "R2": {}, "R3": {}}}
    with pytest.raises(LookupError):
        plugin._update_clean_data(clean_config=config)
    assert "device_recovery" in config["devices"]["R1"]
    assert config["devices"]["R2"] == {} and config["devices"]["R3"] == {}
