"""Example test script: every section passes."""
import logging

from vornik.vextrial import testcase, test

log = logging.getLogger(__name__)


@testcase(groups=["sanity"])
class Ping:
    @test
    def loopback(self):
        log.info("ping 127.0.0.1: ok")

    @test
    def neighbours(self, neighbours=("r1", "r2")):
        for n in neighbours:
            log.info("ping %s: ok", n)
