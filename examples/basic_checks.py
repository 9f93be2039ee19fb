"""Example test script: a common setup, testcases that pass and skip, a common cleanup."""
import logging

from vornik.vextrial import common_cleanup, common_setup, skip, subsection, test, testcase

log = logging.getLogger(__name__)


@common_setup
class CommonSetup:
    @subsection
    def check_testbed(self, parameters, testbed=None):
        if testbed is None:
            skip("no testbed given")
        devices = testbed["devices"] if isinstance(testbed, dict) else testbed.devices
        # A value stored in parameters is a parameter of every later section.
        parameters["devices"] = sorted(devices)

    @subsection
    def prepare(self, parameters):
        parameters.setdefault("devices", ["r1", "r2"])
        log.info("devices: %s", ", ".join(parameters["devices"]))


@testcase(groups=["sanity"])
class DeviceCount:
    @test
    def two_devices(self, devices):
        assert len(devices) == 2

    @test
    def names(self, devices):
        assert all(d.startswith("r") for d in devices), devices


@testcase(groups=["sanity", "slow"])
def optional_feature():
    skip("feature not present on this testbed")


@common_cleanup
class CommonCleanup:
    @subsection
    def release(self, devices):
        log.info("releasing %s", ", ".join(devices))
