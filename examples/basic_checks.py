"""Example test script: a common setup, testcases that pass and skip, a common cleanup."""
import logging

from vornik.vextrial import common_cleanup, common_setup, skip, subsection, test, testcase

log = logging.getLogger(__name__)


@common_setup
class CommonSetup:
    @subsection
    def check_testbed(self, testbed=None):
        name = testbed.get("name") if isinstance(testbed, dict) else getattr(testbed, "name", None)
        log.info("testbed: %s", name)

    @subsection
    def prepare(self, parameters):
        # A value stored here is a parameter of every later section.
        parameters["devices"] = ["r1", "r2"]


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
