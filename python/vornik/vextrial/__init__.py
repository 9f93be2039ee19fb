# The test harness. Extension modules are built beside these files.
from vornik.vextrial._vextrial import (  # noqa: F401
    Main, SectionFailed, SectionSkipped, VXReporter, common_cleanup, common_setup, fail, skip,
    subsection, test, testcase, _precompile)
