"""The legacy Tcl and Ixia variables added to a manifest runtime's environment."""
import logging

import pytest

from vornik.datastructures import NestedAttrDict
from vornik.jobrig.manifest.sandrun import update_runtime_ixia

LOGGER = "vornik.jobrig.manifest.sandrun"


def runtime(environment=None, ixia=None):
    rt = NestedAttrDict({"source": [], "environment": {}})
    rt.update({"environment": dict(environment or {}), "source": ["/etc/profile.d/x.sh"]})
    if ixia is not None:
        rt.update({"ixia": ixia})
    return rt


def test_neither_package_installed_leaves_the_environment(packages):
    rt = runtime({"A": "1"}, {"hltapi_version": "9.10"})
    assert update_runtime_ixia(rt) is rt
    assert rt.environment == {"A": "1"} and rt.source == ["/etc/profile.d/x.sh"]


@pytest.mark.parametrize("given, tcllibpath", [
    ({}, "{auto}/lib"),
    ({"TCLLIBPATH": "  /mine/lib"}, "/mine/lib {auto}/lib"),
])
def test_tcl_kyr_alone_without_a_requested_version(packages, caplog, given, tcllibpath):
    d = packages.install("tcl_kyr", ["kyr-4.2"])
    packages.install("ixia_tcl", ["9.10"])
    rt = runtime(dict(given, FIRST="x"), {"other": 1})
    with caplog.at_level(logging.DEBUG, LOGGER):
        assert update_runtime_ixia(rt) is rt
    auto = d + "/kyr-4.2"
    expected = dict(given, FIRST="x", AUTOTEST=auto, TCLLIBPATH=tcllibpath.format(auto=auto),
                    ITCL_LIBRARY=auto + "/lib/itcl3.4")
    assert list(rt.environment.items()) == list(expected.items())  # a given one keeps its place
    assert not caplog.records


def test_both_packages_give_tcl_then_ixia_paths(packages, caplog):
    tcl = packages.install("tcl_kyr", ("kyr-4.2",))
    ixia = packages.install("ixia_tcl", ["8.40", "9.10.2", "9.20"])
    # An existing variable keeps its place and takes the new value.
    rt = runtime({"IXIA_HOME": "old", "KEEP": "k"}, {"hltapi_version": "9.10"})
    with caplog.at_level(logging.DEBUG, LOGGER):
        update_runtime_ixia(rt)
    auto, home = tcl + "/kyr-4.2", ixia + "/9.10.2"
    assert list(rt.environment.items()) == [
        ("IXIA_HOME", home), ("KEEP", "k"), ("AUTOTEST", auto),
        ("TCLLIBPATH", auto + "/lib " + home + "/lib"), ("ITCL_LIBRARY", auto + "/lib/itcl3.4"),
        ("IXIA_VERSION", "9.10"), ("IXIA_HLTAPI_LIBRARY", home + "/lib")]
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        (LOGGER, "INFO", "Using IXIA path " + home)]


@pytest.mark.parametrize("given, requested, expected_version", [
    ({}, 9.2, 9.2),                          # a number: matched by its text, stored unconverted
    ({"IXIA_VERSION": "mine"}, "9.20", "mine"),  # the manifest's own wins
])
def test_ixia_version_variable(packages, given, requested, expected_version):
    ixia = packages.install("ixia_tcl", ["9.10", "9.20"])
    rt = runtime(given, {"hltapi_version": requested})
    update_runtime_ixia(rt)
    assert rt.environment["IXIA_VERSION"] == expected_version
    assert type(rt.environment["IXIA_VERSION"]) is type(expected_version)
    assert rt.environment["IXIA_HOME"] == ixia + "/9.20"
    assert rt.environment["TCLLIBPATH"] == ixia + "/9.20/lib"  # no Tcl-KYR part, no leading space


@pytest.mark.parametrize("versions, requested, message", [
    (["9.1", "9.10", "9.20"], "9.1",
     "Multiple matches for ixia HLTAPI version 9.1: ['9.1', '9.10']"),
    (["9.10", "9.20"], "8", "No matches for ixia HLTAPI version 8. Available versions: "
                            "['9.10', '9.20']"),
    (("9.10", "9.20"), 9, "Multiple matches for ixia HLTAPI version 9: ['9.10', '9.20']"),
    (("9.10", "9.20"), 8.5, "No matches for ixia HLTAPI version 8.5. Available versions: "
                            "('9.10', '9.20')"),
])
def test_ixia_version_that_is_not_one_match(packages, versions, requested, message):
    tcl = packages.install("tcl_kyr", ["k1"])
    packages.install("ixia_tcl", versions)
    rt = runtime({}, {"hltapi_version": requested})
    with pytest.raises(ValueError) as e:
        update_runtime_ixia(rt)
    assert str(e.value) == message
    assert rt.environment == {"AUTOTEST": tcl + "/k1", "TCLLIBPATH": tcl + "/k1/lib",
                              "ITCL_LIBRARY": tcl + "/k1/lib/itcl3.4"}


@pytest.mark.parametrize("versions", [[], ["k1", "k2"]])
def test_tcl_kyr_needs_exactly_one_version(packages, versions):
    packages.install("tcl_kyr", versions)
    packages.install("ixia_tcl", ["9.10"])
    rt = runtime({"A": "1"}, {"hltapi_version": "9.10"})
    with pytest.raises(ValueError, match="^Multiple TCL-KYR versions found$"):
        update_runtime_ixia(rt)
    assert rt.environment == {"A": "1"}


def test_requested_version_without_ixia_package(packages):
    tcl = packages.install("tcl_kyr", ["k1"])
    rt = runtime({}, {"hltapi_version": "9.10"})
    update_runtime_ixia(rt)
    assert set(rt.environment) == {"AUTOTEST", "TCLLIBPATH", "ITCL_LIBRARY"}
    assert rt.environment["AUTOTEST"] == tcl + "/k1"


def test_a_package_that_fails_otherwise_than_by_import_error(packages):
    packages.install("tcl_kyr", body="raise RuntimeError('broken install')\n")
    with pytest.raises(RuntimeError, match="broken install"):
        update_runtime_ixia(runtime({}, {}))


def test_a_package_whose_own_import_fails_counts_as_absent(packages):
    packages.install("tcl_kyr", body="import no_such_module_for_tcl_kyr\n")
    rt = runtime({"A": "1"}, {})
    update_runtime_ixia(rt)
    assert rt.environment == {"A": "1"}


def test_an_ixia_section_that_is_not_a_mapping_is_named(packages):
    packages.install("ixia_tcl", ["9.10"])
    with pytest.raises(TypeError, match="ixia section must be a mapping, not str"):
        update_runtime_ixia(runtime({}, "9.10"))
