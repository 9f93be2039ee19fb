from vornik.results._results import (  # noqa: F401
    Aborted, Blocked, Errored, Failed, Passed, Passx, RESULTS, ResultCounter, Skipped, TestResult)
