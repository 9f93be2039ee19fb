"""Example test script: sections that pass, fail, error and skip."""
import logging

from vornik.vextrial import common_setup, fail, skip, subsection, test, testcase

log = logging.getLogger(__name__)


@common_setup
class CommonSetup:
    @subsection
    def connect(self, parameters):
        parameters["routes"] = {"10.0.0.0/8": "r1", "192.168.0.0/16": "r2"}


@testcase(groups=["sanity"])
class RouteTable:
    @test
    def has_default(self, routes):
        # A failed check: this section ends Failed, its siblings still run.
        assert "0.0.0.0/0" in routes, "no default route"

    @test
    def private_ranges(self, routes):
        assert "10.0.0.0/8" in routes

    @test
    def ipv6(self):
        skip("no IPv6 on this testbed")


@testcase(groups=["regression"])
def neighbour_lookup(routes):
    # Any other error: this testcase ends Errored, with the traceback in the task log.
    return routes["172.16.0.0/12"]


@testcase
def link_state():
    fail("link r1-r2 is down")
